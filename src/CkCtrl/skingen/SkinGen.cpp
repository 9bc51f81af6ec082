// Draws the program's skin pictures into the brand folder of resources/:
//   kv_skingen resources/SkinImages.txt resources/Korvane
// The dialog frame set and every state button of the list get real
// pictures; the packing tool keeps drawing placeholders for the rest. Key
// colours: 0x00FF00 outside a dialog's window, 0xFF00FF outside buttons.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>

namespace {

const QColor kGreen(0, 255, 0);
const QColor kMagenta(255, 0, 255);
const QColor kBandTop(0x2F, 0x6C, 0xB5), kBandBottom(0x22, 0x55, 0x96), kBody(0xF5, 0xF7, 0xFA), kEdge(0x1D, 0x4A, 0x84);

// Pixels outside a rounded rectangle get the key colour, with no blending,
// so the key stays exact.
void CutCorners(QImage& img, int radius, QColor key)
{
    const int w = img.width(), h = img.height();
    for (int y = 0; y < radius; ++y)
        for (int x = 0; x < radius; ++x) {
            const int dx = radius - x, dy = radius - y;
            if (dx * dx + dy * dy > radius * radius + radius / 2) {
                img.setPixelColor(x, y, key);
                img.setPixelColor(w - 1 - x, y, key);
                img.setPixelColor(x, h - 1 - y, key);
                img.setPixelColor(w - 1 - x, h - 1 - y, key);
            }
        }
}

QImage DialogBackground()
{
    // 41 x 81: the nine-grid keeps 20 columns and 40 rows at each side, so
    // the 35-pixel caption band is drawn 1:1.
    QImage img(41, 81, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    QLinearGradient band(0, 0, 0, 35);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    p.fillRect(0, 0, 41, 35, band);
    p.setPen(QColor(0xD5, 0xDC, 0xE6));
    p.drawLine(0, 35, 40, 35);
    p.setPen(kEdge);
    p.drawRect(0, 0, 40, 80);
    p.end();
    CutCorners(img, 5, kGreen);
    return img;
}

QImage FrameButton(char glyph, int state)
{
    QImage img(30, 24, QImage::Format_RGB32);
    img.fill(kMagenta);
    QPainter p(&img);
    if (state > 0) {
        QColor bg = glyph == 'x' ? QColor(0xE0, 0x48, 0x48) : QColor(0x4A, 0x84, 0xC8);
        if (state == 2)
            bg = bg.darker(125);
        p.fillRect(img.rect(), bg);
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255), 1.6, Qt::SolidLine, Qt::RoundCap));
    const QPointF c(15, 12);
    switch (glyph) {
    case 'x':
        p.drawLine(c + QPointF(-4.5, -4.5), c + QPointF(4.5, 4.5));
        p.drawLine(c + QPointF(-4.5, 4.5), c + QPointF(4.5, -4.5));
        break;
    case 'o':
        p.drawRect(QRectF(c.x() - 4.5, c.y() - 4.5, 9, 9));
        break;
    case '_':
        p.drawLine(c + QPointF(-5, 3), c + QPointF(5, 3));
        break;
    default:
        for (int i = -1; i <= 1; ++i)
            p.drawLine(c + QPointF(-5, 3.5 * i), c + QPointF(5, 3.5 * i));
        break;
    }
    p.end();
    // Antialiased glyph edges over magenta would leave pink fringes: only the
    // hover states (opaque backgrounds) keep them; the normal state redraws
    // without antialiasing.
    if (state == 0) {
        QImage flat(30, 24, QImage::Format_RGB32);
        flat.fill(kMagenta);
        QPainter q(&flat);
        q.setPen(QPen(QColor(255, 255, 255), 2));
        switch (glyph) {
        case 'x':
            q.drawLine(11, 8, 19, 16);
            q.drawLine(11, 16, 19, 8);
            break;
        case 'o': q.drawRect(11, 8, 8, 8); break;
        case '_': q.drawLine(10, 15, 20, 15); break;
        default:
            for (int y : {8, 12, 16})
                q.drawLine(10, y, 20, y);
            break;
        }
        return flat;
    }
    return img;
}

// 0 normal, 1 hover, 2 pressed.
QImage StateButton(int w, int h, int state)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kMagenta);
    QPainter p(&img);
    QColor top(0x3B, 0x82, 0xD6), bottom(0x2A, 0x66, 0xB2);
    if (state == 1) {
        top = top.lighter(115);
        bottom = bottom.lighter(115);
    } else if (state == 2) {
        top = top.darker(120);
        bottom = bottom.darker(120);
    }
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(img.rect(), g);
    p.setPen(bottom.darker(130));
    p.drawRect(0, 0, w - 1, h - 1);
    p.setPen(top.lighter(125));
    p.drawLine(1, 1, w - 2, 1);
    p.end();
    CutCorners(img, std::min(6, std::min(w, h) / 4), kMagenta);
    return img;
}

int StateOf(const QString& base)
{
    if (base.endsWith(QLatin1String("Down")) || base.endsWith(QLatin1Char('D')))
        return 2;
    if (base.endsWith(QLatin1String("Up")) || base.endsWith(QLatin1String("Move")) || base.endsWith(QLatin1Char('U')))
        return 1;
    return 0;
}

bool IsStateButton(const QString& base)
{
    for (const char* s : {"Normal", "Down", "Up", "Move"})
        if (base.endsWith(QLatin1String(s)))
            return true;
    return base.endsWith(QLatin1Char('N')) || base.endsWith(QLatin1Char('U')) || base.endsWith(QLatin1Char('D'));
}

bool Save(const QImage& img, const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    return img.convertToFormat(QImage::Format_RGB888).save(path, "BMP");
}

} // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv_skingen SkinImages.txt BRAND_FOLDER\n");
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return 2;
    const QString out = QString::fromLocal8Bit(argv[2]);
    int written = 0;
    QTextStream in(&list);
    while (!in.atEnd()) {
        const QStringList f = in.readLine().simplified().split(QLatin1Char(' '));
        if (f.size() < 4 || f[0].startsWith(QLatin1Char('#')))
            continue;
        const QString name = f[0];
        const int w = f[1].toInt(), h = f[2].toInt();
        if (!name.endsWith(QLatin1String(".bmp")))
            continue;
        const QString base = QFileInfo(name).completeBaseName();
        QImage img;
        if (name == QLatin1String("Dlg/ChildDlg.bmp") || name == QLatin1String("Dlg/MainDlg.bmp")) {
            img = DialogBackground();
        } else if (name.startsWith(QLatin1String("Dlg/")) && IsStateButton(base)) {
            const char glyph = base.startsWith(QLatin1String("Close")) ? 'x'
                               : base.startsWith(QLatin1String("Max")) ? 'o'
                               : base.startsWith(QLatin1String("Min")) ? '_'
                                                                       : 'm';
            img = FrameButton(glyph, StateOf(base));
        } else if ((name.startsWith(QLatin1String("Other/")) || name.contains(QLatin1String("MainBtn/")) ||
                    name.startsWith(QLatin1String("OldMianBtn/"))) &&
                   IsStateButton(base) && w > 0 && h > 0) {
            img = StateButton(w, h, StateOf(base));
        } else {
            continue;
        }
        if (!Save(img, out + QLatin1Char('/') + name))
            return 1;
        ++written;
    }
    std::printf("%d pictures written\n", written);
    return 0;
}
