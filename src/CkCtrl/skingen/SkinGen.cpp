// Draws the program's skin pictures into the brand folder of resources/:
//   kv_skingen resources/SkinImages.txt resources/Korvane
// Every picture of the list gets a real drawing: the dialog frame set, the
// state buttons, the banner and splash, and the device panel pieces. Key
// colours: 0x00FF00 outside a dialog's window, 0xFF00FF outside buttons.
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

// Key colour outside a dialog's rounded corners; CutCorners writes it as an exact value.
const QColor kGreen(0, 255, 0);
const QColor kMagenta(255, 0, 255);
// The caption band's two gradient stops, the page body colour and the outline colour, shared by
// the dialogs, banner, splash and icons so that their edges match.
const QColor kBandTop(0x2F, 0x6C, 0xB5), kBandBottom(0x22, 0x55, 0x96), kBody(0xF5, 0xF7, 0xFA), kEdge(0x1D, 0x4A, 0x84);

// Pixels outside a rounded rectangle get the key colour, with no blending,
// so the key stays exact.
void CutCorners(QImage& img, int radius, QColor key)
{
    // Only the radius x radius square at each corner is tested, and each hit is mirrored to all
    // four corners, so radius must not exceed half the width or height. With radius 5 the limit is
    // 25 + 2 = 27, so rows 0 to 4 lose 4, 2, 1, 1 and 0 pixels: (0,0) gives 5*5 + 5*5 = 50 and is
    // keyed, while (4,0) gives 1 + 25 = 26 and stays.
    const int w = img.width(), h = img.height();
    for (int y = 0; y < radius; ++y)
        for (int x = 0; x < radius; ++x) {
            const int dx = radius - x, dy = radius - y;
            // The radius / 2 term keeps a little more than the exact circle; integer division
            // makes it 0 for radius 1.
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
    // The body colour goes in first; the band and the outline are painted over it, and the corners
    // are keyed last.
    img.fill(kBody);
    QPainter p(&img);
    QLinearGradient band(0, 0, 0, 35);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    // The band covers rows 0 to 34 with the same stops as the banner and the file dialog, so the
    // caption bands line up.
    p.fillRect(0, 0, 41, 35, band);
    p.setPen(QColor(0xD5, 0xDC, 0xE6));
    // The separator sits on row 35, just under the band.
    p.drawLine(0, 35, 40, 35);
    p.setPen(kEdge);
    // With the default one-pixel pen, drawRect(0, 0, 40, 80) covers columns 0 and 40 and rows 0
    // and 80, the outermost pixels.
    p.drawRect(0, 0, 40, 80);
    p.end();
    // Keyed after painting, so the green overwrites the outline where it crosses the corners.
    CutCorners(img, 5, kGreen);
    return img;
}

QImage FrameButton(char glyph, int state)
{
    // Any pixel that a hover background does not cover keeps magenta, the button key colour.
    QImage img(30, 24, QImage::Format_RGB32);
    img.fill(kMagenta);
    QPainter p(&img);
    // Hover (1) and pressed (2) fill the whole picture, red behind the close glyph and blue behind
    // the others. Pressed is that colour passed through darker(125).
    if (state > 0) {
        QColor bg = glyph == 'x' ? QColor(0xE0, 0x48, 0x48) : QColor(0x4A, 0x84, 0xC8);
        if (state == 2)
            bg = bg.darker(125);
        p.fillRect(img.rect(), bg);
    }
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255), 1.6, Qt::SolidLine, Qt::RoundCap));
    // Glyphs are centred on (15, 12), the middle of the 30 x 24 picture.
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
        // The normal state starts from a fresh magenta picture, so nothing from the antialiased
        // pass above is kept.
        QImage flat(30, 24, QImage::Format_RGB32);
        flat.fill(kMagenta);
        QPainter q(&flat);
        // A 2-pixel pen on integer coordinates, with no antialiasing, leaves only pure white and
        // pure magenta pixels.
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
    // Any state other than 1 or 2 keeps the normal colours.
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
    // The gradient spans the full height, so the fill leaves no key pixels until the corners are
    // cut.
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.fillRect(img.rect(), g);
    p.setPen(bottom.darker(130));
    p.drawRect(0, 0, w - 1, h - 1);
    // A lighter line one pixel inside the top edge, over the outline's inner row.
    p.setPen(top.lighter(125));
    p.drawLine(1, 1, w - 2, 1);
    p.end();
    // Corner radius is a quarter of the shorter side, capped at 6: an 80 x 24 button gets 6 and a
    // 40 x 16 button gets 4.
    CutCorners(img, std::min(6, std::min(w, h) / 4), kMagenta);
    return img;
}

// ---- Banner, splash and page backgrounds --------------------------------

const QColor kSeparator(0xD5, 0xDC, 0xE6), kAccent(0x3A, 0x7B, 0xC8), kInk(0x5E, 0x6B, 0x7C);

QFont BrandFont(int pixelSize)
{
    // A pixel size rather than a point size, so the text is the same size in pixels whatever the
    // screen resolution.
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(true);
    return f;
}

// The product mark: a white platter with a blue circular "bring back" arrow
// round the hub.
void DrawLogo(QPainter& p, QPointF c, qreal r)
{
    // The painter is saved here and restored at the end, so callers keep their own pen, brush and
    // hints.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    // A translucent disc moved down by 6% of the radius forms the shadow under the platter.
    p.drawEllipse(c + QPointF(0, r * 0.06), r, r);
    // Radial light comes from up and to the left of the centre and reaches 1.6 radii.
    QRadialGradient platter(c - QPointF(r * 0.35, r * 0.35), r * 1.6);
    platter.setColorAt(0, QColor(255, 255, 255));
    platter.setColorAt(1, QColor(0xDC, 0xE7, 0xF4));
    p.setBrush(platter);
    p.drawEllipse(c, r, r);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccent, r * 0.14, Qt::SolidLine, Qt::RoundCap));
    // The arrow's radius is 55% of the platter's. drawArc takes sixteenths of a degree, so the arc
    // starts at 110 degrees and sweeps 290 counter-clockwise. It ends at 400, that is 40 degrees,
    // which leaves a 70-degree gap.
    const qreal a = r * 0.55;
    const QRectF arc(c.x() - a, c.y() - a, 2 * a, 2 * a);
    p.drawArc(arc, 110 * 16, 290 * 16);
    // Arrowhead at the arc's end (40 degrees), pointing on into the gap.
    const qreal rad = 40 * 3.14159265358979 / 180;
    // Screen y grows downwards, so the sine is negated to put the tip on the arc's end at 40
    // degrees.
    const QPointF tip = c + QPointF(a * std::cos(rad), -a * std::sin(rad));
    const QPointF along(-std::sin(rad), -std::cos(rad)); // counter-clockwise on screen
    const QPointF out(std::cos(rad), -std::sin(rad));
    QPolygonF head;
    // The triangle has one point 0.34 r ahead along the direction of travel and two base corners
    // 0.27 r to either side, across the arc.
    head << tip + along * (r * 0.34) << tip + out * (r * 0.27) << tip - out * (r * 0.27);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawPolygon(head);
    p.setBrush(kEdge);
    // The hub disc, 13% of the radius, is drawn last so it sits over everything else.
    p.drawEllipse(c, r * 0.13, r * 0.13);
    p.restore();
}

// Faint platter rings for the blue bands.
void DrawRings(QPainter& p, QPointF c, qreal from, qreal to, qreal step)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Qt::NoBrush);
    // Rings run from 'from' to 'to' inclusive in steps of 'step': 60 to 200 by 14 gives 11 rings.
    for (qreal r = from; r <= to; r += step) {
        // White at alpha 20 of 255, so the rings only faintly lighten what lies under them.
        p.setPen(QPen(QColor(255, 255, 255, 20), 1.2));
        p.drawEllipse(c, r, r);
    }
    p.restore();
}

// The line beside the product name on an edition's banner
// ("Banner/<Version>.bmp"); none on the standard edition's.
QString EditionLine(const QString& version)
{
    // An exact match on the banner file's base name; any other name gets an empty string and no
    // edition line.
    if (version == QLatin1String("MovVideo"))
        return QStringLiteral("MOV and MP4 Video Recovery");
    if (version == QLatin1String("MtsVideo"))
        return QStringLiteral("MTS Video Recovery");
    if (version == QLatin1String("DiskClone"))
        return QStringLiteral("Disk Clone");
    return QString();
}

// Main window header, drawn over the window's own background at (0, 0).
// Rows 0-34 repeat the dialog's caption band exactly, and the blue bottom
// edge sweeps up into that band at the right, so a window wider than the
// picture continues without a seam. Green keeps the rounded top-left corner.
QImage Banner(int w, int h, const QString& edition)
{
    // Body colour first; everything outside the blue shape stays that colour.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The blue shape runs across the full width and down to row 35 at the right edge. A cubic
    // curve then falls to the bottom at x = w - 430, and the edge runs straight along the bottom
    // to the left. For widths of 430 or less the curve ends at or left of x 0.
    QPainterPath shape;
    shape.moveTo(0, 0);
    shape.lineTo(w, 0);
    shape.lineTo(w, 35);
    shape.cubicTo(w - 170, 35, w - 250, h, w - 430, h);
    shape.lineTo(0, h);
    shape.closeSubpath();
    QLinearGradient band(0, 0, 0, 35);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    p.fillPath(shape, band);
    p.save();
    p.setClipPath(shape);
    // Clipped to the blue shape, so the rings never reach the body colour.
    DrawRings(p, QPointF(w - 360, 150), 60, 200, 14);
    p.restore();
    QPainterPath edge;
    // The separator follows the shape's edge half a pixel in, so the antialiased 1-pixel line
    // lands on pixel centres.
    edge.moveTo(w, 35.5);
    edge.cubicTo(w - 170, 35.5, w - 250, h - 0.5, w - 430, h - 0.5);
    edge.lineTo(0, h - 0.5);
    p.strokePath(edge, QPen(kSeparator, 1));
    // The logo, radius 22 at (46, 41), ends left of the product name, which starts at x 80.
    DrawLogo(p, QPointF(46, 41), 22);
    p.setFont(BrandFont(30));
    p.setPen(QColor(255, 255, 255));
    const QString product = QStringLiteral("Korvane");
    p.drawText(QRect(80, 19, 600, 45), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, product);
    if (!edition.isEmpty()) {
        // The edition text starts 14 pixels after the name's measured width, and its box ends at x
        // 680, so a wider name leaves it less room.
        const int x = 80 + QFontMetrics(p.font()).horizontalAdvance(product) + 14;
        QFont line = BrandFont(19);
        line.setBold(false);
        p.setFont(line);
        p.setPen(QColor(0xDC, 0xE7, 0xF4));
        p.drawText(QRect(x, 23, 680 - x, 45), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, edition);
    }
    // The top and left edges get an exact 1-pixel outline without antialiasing; the right and
    // bottom edges get none.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(kEdge);
    p.drawLine(0, 0, w - 1, 0);
    p.drawLine(0, 0, 0, h - 1);
    p.end();
    // Only the top-left corner lies on the window's outline: the picture is
    // narrower than the smallest window, whose own band goes on at its right.
    QImage cut = img.copy(0, 0, 2 * 5 + 1, 2 * 5 + 1);
    CutCorners(cut, 5, kGreen);
    QPainter q(&img);
    // Both images are opaque RGB32, so this copies the keyed pixels unchanged, green included.
    q.drawImage(QRect(0, 0, 5, 5), cut, QRect(0, 0, 5, 5));
    q.end();
    return img;
}

// A white arrow for "go on" and a ring buoy for help: the splash carries no
// words but the product name.
void DrawArrowGlyph(QPainter& p, QPointF c, qreal s, QColor colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, s * 0.16, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, s * 0.5, s * 0.5);
    p.drawLine(c + QPointF(-s * 0.22, 0), c + QPointF(s * 0.2, 0));
    p.drawPolyline(QPolygonF{c + QPointF(s * 0.02, -s * 0.18), c + QPointF(s * 0.2, 0), c + QPointF(s * 0.02, s * 0.18)});
    p.restore();
}

void DrawHelpGlyph(QPainter& p, QPointF c, qreal s, QColor colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const qreal ro = s * 0.5, ri = s * 0.24;
    QPainterPath ring;
    ring.addEllipse(c, ro, ro);
    ring.addEllipse(c, ri, ri);
    p.fillPath(ring, colour);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255));
    for (int i = 0; i < 4; ++i) {
        p.save();
        p.translate(c);
        p.rotate(45 + 90 * i);
        p.drawRect(QRectF(ri - 0.5, -s * 0.09, ro - ri + 1, s * 0.18));
        p.restore();
    }
    p.restore();
}

void DrawClockGlyph(QPainter& p, QPointF c, qreal r, QColor colour)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r, r);
    p.drawLine(c, c + QPointF(0, -r * 0.6));
    p.drawLine(c, c + QPointF(r * 0.45, r * 0.2));
    p.restore();
}

// Splash picture. The program draws the countdown digit (yellow) in
// (210, 458)-(227, 486), and the clicks go to the close area (91, 364)-
// (345, 433) and the help area (373, 364)-(626, 433): the art puts a button
// face under each area and a dark strip under the digit.
QImage Splash(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Rows 0 to 329 form the blue upper area; row 330 carries the separator.
    const int heroBottom = 330;
    // The gradient runs diagonally, from the top-left to 30% of the width at row 330.
    QLinearGradient hero(0, 0, w * 0.3, heroBottom);
    hero.setColorAt(0, kBandTop);
    hero.setColorAt(1, kBandBottom);
    p.fillRect(0, 0, w, heroBottom, hero);
    p.save();
    p.setClipRect(0, 0, w, heroBottom);
    // The ring centre lies below the blue area near the right, so the clip lets only the rings'
    // upper arcs show.
    DrawRings(p, QPointF(w - 60, heroBottom + 40), 60, 420, 22);
    p.restore();
    // The logo has radius 56, centred across the width at y 130. The name fills the band from row
    // 205 to 275, and a faint 80-pixel rule sits on row 285.
    DrawLogo(p, QPointF(w / 2.0, 130), 56);
    p.setFont(BrandFont(50));
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRect(0, 205, w, 70), Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("Korvane"));
    p.setPen(QPen(QColor(255, 255, 255, 90), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(w / 2.0 - 40, 285), QPointF(w / 2.0 + 40, 285));
    p.setPen(kSeparator);
    p.drawLine(0, heroBottom, w, heroBottom);

    // These are the program's click areas: 91 + 254 = 345 and 364 + 69 = 433 for close, and 373 +
    // 253 = 626 for help, the bounds named above.
    const QRectF closeArea(91, 364, 254, 69), helpArea(373, 364, 253, 69);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 22));
    // The shadows are the same rounded rectangles moved 2 pixels down, at alpha 22.
    p.drawRoundedRect(closeArea.translated(0, 2), 10, 10);
    p.drawRoundedRect(helpArea.translated(0, 2), 10, 10);
    QLinearGradient face(0, closeArea.top(), 0, closeArea.bottom());
    face.setColorAt(0, QColor(0x3B, 0x82, 0xD6));
    face.setColorAt(1, QColor(0x2A, 0x66, 0xB2));
    p.setBrush(face);
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 1));
    // Moved half a pixel inwards, so the 1-pixel border lies on pixel centres inside the click
    // area.
    p.drawRoundedRect(closeArea.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setBrush(QColor(255, 255, 255));
    p.setPen(QPen(QColor(0xA8, 0xC4, 0xE6), 1.2));
    // The help face is white with a light blue border; the close face beside it is blue.
    p.drawRoundedRect(helpArea.adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    DrawArrowGlyph(p, closeArea.center(), 36, QColor(255, 255, 255));
    DrawHelpGlyph(p, helpArea.center(), 36, kAccent);

    p.setPen(Qt::NoPen);
    p.setBrush(kEdge);
    // A dark strip from row 450 to the bottom, under the countdown digit whose box starts at row
    // 458.
    p.drawRect(0, 450, w, h - 450);
    // A clock of radius 9 at (190, 472) sits left of the digit's box, which starts at x 210.
    DrawClockGlyph(p, QPointF(190, 472), 9, QColor(0xFF, 0xF8, 0x3D));
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setBrush(Qt::NoBrush);
    p.setPen(kEdge);
    // The outline goes on last, over the dark strip's edges.
    p.drawRect(0, 0, w - 1, h - 1);
    p.end();
    return img;
}

// Drawn at its own size at (right - 536, bottom - 100) of a page: a small
// corner bracket that opens the button area, on the page colour.
QImage DialogCorner(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath bracket;
    // The bracket runs up the left side from the bottom to row 5, turns a quadratic corner, and
    // runs right along row 1. With a 2-pixel flat-capped pen its open ends run off the picture.
    bracket.moveTo(1, h);
    bracket.lineTo(1, 5);
    bracket.quadTo(1, 1, 5, 1);
    bracket.lineTo(w, 1);
    p.strokePath(bracket, QPen(kAccent, 2, Qt::SolidLine, Qt::FlatCap));
    p.end();
    return img;
}

// Description strip: a white card with an accent bar, on the page colour.
QImage DescriptionBackground(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The card is inset half a pixel so its 1-pixel outline is crisp; its corners have radius 6.
    const QRectF card(0.5, 0.5, w - 1, h - 1);
    QLinearGradient fill(0, 0, 0, h);
    fill.setColorAt(0, QColor(255, 255, 255));
    fill.setColorAt(1, QColor(0xF7, 0xF9, 0xFC));
    p.setBrush(fill);
    p.setPen(QPen(kSeparator, 1));
    p.drawRoundedRect(card, 6, 6);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    // The accent bar is 4 wide at x 6 and runs from row 10 to h - 10, so it needs a height above
    // 20.
    p.drawRoundedRect(QRectF(6, 10, 4, h - 20), 2, 2);
    p.end();
    return img;
}

// File dialog background: the dialog look (caption band, green outside the
// rounded corners) with a button strip along the bottom. Centre row and
// column are flat so a nine-grid stretch keeps it clean.
QImage FileDialogBackground(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kBody);
    QPainter p(&img);
    QLinearGradient band(0, 0, 0, 35);
    band.setColorAt(0, kBandTop);
    band.setColorAt(1, kBandBottom);
    p.fillRect(0, 0, w, 35, band);
    p.setPen(kSeparator);
    p.drawLine(0, 35, w - 1, 35);
    // The button strip takes the bottom 52 rows: a height of 400 puts its top line on row 348.
    const int strip = h - 52;
    p.fillRect(0, strip, w, h - strip, QColor(0xEC, 0xEF, 0xF4));
    p.drawLine(0, strip, w - 1, strip);
    p.setPen(kEdge);
    p.drawRect(0, 0, w - 1, h - 1);
    p.end();
    // The same radius-5 green corners as DialogBackground.
    CutCorners(img, 5, kGreen);
    return img;
}

// ---- Device panel ---------------------------------------------------------
// The panel (white, 0xCFCCCA outline) copies these at fixed sizes, so they
// are drawn at those sizes: tiles 253 x 60, the capacity trough 189 x 15
// with the used bar (185 x 11, stretched) 2 pixels inside, the group
// header's ends 91 x 27 and 31 x 27, and four 10 x 10 expand glyphs.

const QColor kPanel(255, 255, 255), kHeaderLine(0xCA, 0xCC, 0xCF); // 0xCFCCCA as RGB

// 0 normal, 1 hover, 2 selected or pressed.
QImage DeviceTile(int state)
{
    // state indexes the two three-entry colour tables, so it must be 0, 1 or 2.
    QImage img(253, 60, QImage::Format_RGB32);
    img.fill(kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor fills[] = {QColor(0xFA, 0xFB, 0xFD), QColor(0xEC, 0xF4, 0xFD), QColor(0xD9, 0xE8, 0xFA)};
    const QColor borders[] = {QColor(0xE1, 0xE6, 0xED), QColor(0xA6, 0xC6, 0xEC), kAccent};
    // The card is inset 2.5 pixels on each side, 248 x 55 inside 253 x 60; the half pixel keeps
    // its border on pixel centres.
    const QRectF card(2.5, 2.5, 248, 55);
    QLinearGradient fill(0, 2, 0, 58);
    // The top of the gradient is the state's fill lightened by 2%.
    fill.setColorAt(0, fills[state].lighter(102));
    fill.setColorAt(1, fills[state]);
    p.setBrush(fill);
    // The selected state gets a 1.5-pixel border, the others 1 pixel.
    p.setPen(QPen(borders[state], state == 2 ? 1.5 : 1));
    p.drawRoundedRect(card, 5, 5);
    p.end();
    return img;
}

QImage CapacityTrough()
{
    QImage img(189, 15, QImage::Format_RGB32);
    img.fill(QColor(0xE6, 0xEA, 0xF0));
    QPainter p(&img);
    p.setPen(QColor(0xB9, 0xC2, 0xCE));
    // The grey outline and the white one inside it leave columns 2 to 186 and rows 2 to 12 open.
    // That is the 185 x 11 area the used bar is drawn into.
    p.drawRect(0, 0, 188, 14);
    p.setPen(QColor(255, 255, 255));
    p.drawRect(1, 1, 186, 12);
    p.end();
    return img;
}

// Only a vertical gradient: the bar is stretched sideways to the used width.
// No key-green pixels, so the stretch cannot blend green into the edges.
QImage CapacityUsed()
{
    QImage img(185, 11, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 11);
    g.setColorAt(0, QColor(0x6C, 0xA8, 0xE8));
    g.setColorAt(0.45, QColor(0x3A, 0x7B, 0xC8));
    g.setColorAt(1, QColor(0x2A, 0x62, 0xA8));
    // The image is not filled when it is made; this fillRect covers every pixel.
    p.fillRect(img.rect(), g);
    p.setPen(QColor(0x9C, 0xC5, 0xF0));
    // A light highlight on row 1, across the full width.
    p.drawLine(0, 1, 184, 1);
    p.end();
    return img;
}

// Cells: expanded normal, expanded hover, collapsed normal, collapsed hover.
QImage ExpandGlyphs()
{
    QImage img(40, 10, QImage::Format_RGB32);
    img.fill(kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor idle(0x7A, 0x84, 0x91);
    for (int cell = 0; cell < 4; ++cell) {
        // Odd cells are the hover states and take the band colour; even cells take the grey idle
        // colour.
        p.setPen(QPen(cell % 2 ? kBandTop : idle, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const qreal x = cell * 10;
        // Cells 0 and 1 hold a downward chevron (expanded) and cells 2 and 3 a rightward one
        // (collapsed), each inside its own 10-pixel column.
        if (cell < 2)
            p.drawPolyline(QPolygonF{{x + 1.8, 3.2}, {x + 5, 6.6}, {x + 8.2, 3.2}});
        else
            p.drawPolyline(QPolygonF{{x + 3.4, 1.8}, {x + 6.8, 5}, {x + 3.4, 8.2}});
    }
    p.end();
    return img;
}

// One end of the group header's hover outline; the program draws the
// straight top and bottom lines between the ends in the same colour.
QImage HeaderEnd(int w, bool left)
{
    // The height of 27 and the arc radius of 10 are fixed; w is 91 for the left end and 31 for the
    // right.
    const int h = 27, r = 10;
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(kPanel);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    if (left) {
        // The straight runs start one pixel past the open side, so no stroke end shows where the
        // program's own lines continue.
        path.moveTo(w + 1, 0.5);
        path.lineTo(r, 0.5);
        // Half of an ellipse 20 wide and 26 tall: starting at 90 degrees and sweeping
        // counter-clockwise through 180, it forms the left side.
        path.arcTo(QRectF(0.5, 0.5, 2 * r, h - 1), 90, 180);
        path.lineTo(w + 1, h - 0.5);
    } else {
        path.moveTo(-1, 0.5);
        path.lineTo(w - r, 0.5);
        // A sweep of -180 goes clockwise from the top and forms the right side.
        path.arcTo(QRectF(w - 0.5 - 2 * r, 0.5, 2 * r, h - 1), 90, -180);
        path.lineTo(-1, h - 0.5);
    }
    // The shape is filled with the panel colour first and then outlined.
    p.setBrush(kPanel);
    p.setPen(Qt::NoPen);
    p.drawPath(path);
    p.strokePath(path, QPen(kHeaderLine, 1));
    p.end();
    return img;
}

// ---- Source icons (PNG with alpha) ----------------------------------------

QImage IconCanvas(int w, int h)
{
    // Premultiplied ARGB, fully transparent to start with, because these icons are saved as PNG
    // with alpha.
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

QLinearGradient Vertical(qreal top, qreal bottom, QColor a, QColor b)
{
    // The gradient varies along y only, in the coordinates of whichever painter uses it.
    QLinearGradient g(0, top, 0, bottom);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    return g;
}

const QColor kIconLine(0x5E, 0x6B, 0x7C);

// A sheet of paper with a folded corner, the base of the file icons.
void DrawPage(QPainter& p, QRectF r)
{
    // The fold is 30% of the width: a 19-wide page folds 5.7 units at its top-right.
    const qreal fold = r.width() * 0.3;
    QPainterPath page;
    page.moveTo(r.left(), r.top());
    page.lineTo(r.right() - fold, r.top());
    page.lineTo(r.right(), r.top() + fold);
    page.lineTo(r.right(), r.bottom());
    page.lineTo(r.left(), r.bottom());
    page.closeSubpath();
    p.setBrush(Vertical(r.top(), r.bottom(), QColor(255, 255, 255), QColor(0xEE, 0xF2, 0xF7)));
    p.setPen(QPen(QColor(0x7A, 0x86, 0x99), 1.2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    p.drawPath(page);
    // The folded triangle is drawn separately, in a darker fill, over the page's cut corner.
    QPainterPath corner;
    corner.moveTo(r.right() - fold, r.top());
    corner.lineTo(r.right() - fold, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    p.setBrush(QColor(0xD5, 0xDC, 0xE6));
    p.drawPath(corner);
}

// A round blue badge with a white rim in the lower right of an icon (a
// 32-unit drawing), under a white glyph the caller adds.
void DrawBadge(QPainter& p, QPointF c, qreal r)
{
    p.setPen(QPen(QColor(255, 255, 255), 1.2));
    // The gradient spans y 16 to 31 of the 32-unit drawing, so it only grades across badges in the
    // lower half.
    p.setBrush(Vertical(16, 31, QColor(0x4A, 0x90, 0xE2), QColor(0x22, 0x55, 0x96)));
    p.drawEllipse(c, r, r);
}

QImage IconVolume(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Every icon draws in a 32 x 32 unit space scaled to s, so s = 64 doubles all coordinates and
    // pen widths.
    p.scale(s / 32.0, s / 32.0);
    const QRectF body(2.5, 9.5, 27, 15);
    p.setBrush(Vertical(body.top(), body.bottom(), QColor(0xE4, 0xEA, 0xF1), QColor(0xB3, 0xBF, 0xCD)));
    p.setPen(QPen(kIconLine, 1.2));
    p.drawRoundedRect(body, 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(5, 12, 13, 4), 1.5, 1.5);
    p.setPen(QPen(QColor(0x8A, 0x96, 0xA6), 1));
    p.drawLine(QPointF(5, 20.5), QPointF(18, 20.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3A, 0x9A, 0x5B));
    p.drawEllipse(QPointF(25, 19.5), 1.8, 1.8);
    p.end();
    return img;
}

// Partition or unallocated region: a disc cut into slices, one taken out.
QImage IconPartition(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    const QPointF c(15, 17);
    const qreal r = 12;
    const QRectF box(c.x() - r, c.y() - r, 2 * r, 2 * r);
    p.setPen(QPen(kIconLine, 1.2));
    p.setBrush(Vertical(box.top(), box.bottom(), QColor(0xEC, 0xF0, 0xF5), QColor(0xC6, 0xCF, 0xDA)));
    // Three quarters of the disc run from 90 degrees round to 360. The missing quarter is drawn
    // 2.5 units up and to the right as the slice taken out.
    p.drawPie(box, 90 * 16, 270 * 16);
    p.setBrush(Vertical(box.top(), box.bottom(), QColor(0x6C, 0xA8, 0xE8), QColor(0x2A, 0x62, 0xA8)));
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 1.2));
    p.drawPie(box.translated(2.5, -2.5), 0, 90 * 16);
    p.end();
    return img;
}

// Physical disk seen from above: case, platter, hub and head arm.
QImage IconDisk(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    const QRectF body(5.5, 1.5, 21, 29);
    p.setBrush(Vertical(body.top(), body.bottom(), QColor(0xD3, 0xDB, 0xE5), QColor(0x9C, 0xA9, 0xBA)));
    p.setPen(QPen(kIconLine, 1.2));
    p.drawRoundedRect(body, 3, 3);
    // The platter centre sits in the upper part of the case, and the head arm reaches towards it
    // from (22.5, 26).
    const QPointF c(16, 12.5);
    QRadialGradient shine(c - QPointF(3, 3), 12);
    shine.setColorAt(0, QColor(255, 255, 255));
    shine.setColorAt(1, QColor(0xC9, 0xD6, 0xE6));
    p.setBrush(shine);
    p.setPen(QPen(QColor(0x7A, 0x86, 0x99), 1));
    p.drawEllipse(c, 8.5, 8.5);
    p.setBrush(kIconLine);
    p.setPen(Qt::NoPen);
    p.drawEllipse(c, 2, 2);
    p.setPen(QPen(QColor(0x3E, 0x4A, 0x5A), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(22.5, 26), QPointF(18.5, 16.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3E, 0x4A, 0x5A));
    p.drawEllipse(QPointF(22.5, 26), 2.3, 2.3);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(8, 25, 7, 2.5), 1, 1);
    p.end();
    return img;
}

// Saved scan result: a page of list lines with a blue "load" badge.
QImage IconSavedScan(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    DrawPage(p, QRectF(4.5, 2.5, 19, 25));
    p.setPen(QPen(QColor(0xA9, 0xB6, 0xC8), 1.4, Qt::SolidLine, Qt::RoundCap));
    for (qreal y : {11.0, 15.0, 19.0})
        p.drawLine(QPointF(8, y), QPointF(17, y));
    // A badge of radius 7.5 at (23, 23), holding an upward arrow.
    DrawBadge(p, QPointF(23, 23), 7.5);
    p.setPen(QPen(QColor(255, 255, 255), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(23, 27), QPointF(23, 19.5));
    p.drawPolyline(QPolygonF{{19.8, 22.3}, {23, 19.2}, {26.2, 22.3}});
    p.end();
    return img;
}

// Disk image file: a page carrying a disc.
QImage IconDiskImage(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    DrawPage(p, QRectF(5.5, 2.5, 21, 27));
    const QPointF c(16, 18.5);
    QRadialGradient disc(c - QPointF(2.5, 2.5), 9);
    disc.setColorAt(0, QColor(0x8C, 0xBE, 0xF2));
    disc.setColorAt(1, QColor(0x2F, 0x6C, 0xB5));
    p.setBrush(disc);
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 1));
    p.drawEllipse(c, 7, 7);
    p.setBrush(QColor(255, 255, 255));
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 0.8));
    p.drawEllipse(c, 1.8, 1.8);
    p.end();
    return img;
}

QImage IconFolder(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    const QColor line(0xB8, 0x82, 0x1E);
    // The back panel with its tab comes first, then a white sheet, then the front panel from y
    // 13.5 over both.
    QPainterPath back;
    back.moveTo(2.5, 8);
    back.quadTo(2.5, 5.5, 5, 5.5);
    back.lineTo(11.5, 5.5);
    back.lineTo(14, 8.5);
    back.lineTo(27, 8.5);
    back.quadTo(29.5, 8.5, 29.5, 11);
    back.lineTo(29.5, 25);
    back.lineTo(2.5, 25);
    back.closeSubpath();
    p.setPen(QPen(line, 1.2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    p.setBrush(QColor(0xE8, 0xAE, 0x3C));
    p.drawPath(back);
    p.setBrush(QColor(255, 255, 255));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(5, 10.5, 22, 6));
    QPainterPath front;
    front.moveTo(2.5, 13.5);
    front.lineTo(29.5, 13.5);
    front.lineTo(29.5, 25);
    front.quadTo(29.5, 26.5, 28, 26.5);
    front.lineTo(4, 26.5);
    front.quadTo(2.5, 26.5, 2.5, 25);
    front.closeSubpath();
    p.setPen(QPen(line, 1.2, Qt::SolidLine, Qt::SquareCap, Qt::RoundJoin));
    p.setBrush(Vertical(13, 27, QColor(0xFB, 0xD3, 0x6B), QColor(0xF0, 0xB4, 0x3E)));
    p.drawPath(front);
    p.end();
    return img;
}

QImage IconDesktop(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    p.setPen(QPen(QColor(0x3E, 0x4A, 0x5A), 1.2));
    p.setBrush(QColor(0x4A, 0x55, 0x66));
    p.drawRoundedRect(QRectF(2.5, 4.5, 27, 19), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    QLinearGradient screen(4, 6, 24, 22);
    screen.setColorAt(0, QColor(0x6C, 0xB0, 0xF0));
    screen.setColorAt(1, QColor(0x2A, 0x62, 0xA8));
    p.setBrush(screen);
    p.drawRect(QRectF(4.5, 6.5, 23, 15));
    p.setBrush(QColor(255, 255, 255, 200));
    for (int i = 0; i < 3; ++i)
        p.drawRoundedRect(QRectF(6.5, 8.5 + i * 4.3, 3, 3), 0.8, 0.8);
    p.setBrush(QColor(0x7A, 0x86, 0x99));
    p.drawPolygon(QPolygonF{{13, 23.5}, {19, 23.5}, {20, 27.5}, {12, 27.5}});
    p.setBrush(QColor(0x5E, 0x6B, 0x7C));
    p.drawRoundedRect(QRectF(9, 27, 14, 2.5), 1.2, 1.2);
    p.end();
    return img;
}

QImage IconRecycleBin(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    p.setPen(QPen(kIconLine, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Vertical(9, 30, QColor(0xF0, 0xF3, 0xF7), QColor(0xC3, 0xCC, 0xD8)));
    p.drawPolygon(QPolygonF{{7, 9.5}, {25, 9.5}, {23.2, 29.5}, {8.8, 29.5}});
    p.setPen(QPen(QColor(0x8A, 0x96, 0xA6), 1.4, Qt::SolidLine, Qt::RoundCap));
    for (qreal x : {12.0, 16.0, 20.0})
        p.drawLine(QPointF(x, 13), QPointF(x - (x - 16) * 0.1, 26.5));
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 1.2));
    p.setBrush(Vertical(4, 9, QColor(0x4A, 0x90, 0xE2), QColor(0x2F, 0x6C, 0xB5)));
    p.drawRoundedRect(QRectF(4.5, 5.5, 23, 4), 1.5, 1.5);
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(12.5, 2.5, 7, 3), 1, 1);
    p.end();
    return img;
}

// ---- Menu page buttons ------------------------------------------------------

// A magnifier over a disk: the deep scan.
QImage IconDeepScan(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn before the scale, so this rectangle is in pixels: the disk takes 78% of s, moved down
    // 8%. The magnifier after the scale uses 32-unit coordinates.
    p.drawImage(QRectF(0, s * 0.08, s * 0.78, s * 0.78), IconDisk(s));
    p.scale(s / 32.0, s / 32.0);
    p.setPen(QPen(kEdge, 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(24, 24), QPointF(29.5, 29.5));
    p.setPen(QPen(kEdge, 1.8));
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(QPointF(20, 20), 6.5, 6.5);
    p.end();
    return img;
}

// A page with a blue arrow curving back: deleted files come back.
QImage IconRestoreFile(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    DrawPage(p, QRectF(4.5, 2.5, 19, 25));
    p.setPen(QPen(QColor(0xA9, 0xB6, 0xC8), 1.4, Qt::SolidLine, Qt::RoundCap));
    for (qreal y : {10.0, 14.0})
        p.drawLine(QPointF(8, y), QPointF(17, y));
    DrawBadge(p, QPointF(23, 23), 7.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawArc(QRectF(19.5, 19.5, 7, 7), 200 * 16, 250 * 16);
    p.drawPolyline(QPolygonF{{18.6, 20.5}, {19.6, 23.4}, {22.4, 22.3}});
    p.end();
    return img;
}

// A volume with a circular arrow: a formatted drive brought back.
QImage IconFormatted(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The volume icon fills the canvas in pixel coordinates; the badge that follows uses 32-unit
    // coordinates.
    p.drawImage(QRectF(0, 0, s, s), IconVolume(s));
    p.scale(s / 32.0, s / 32.0);
    DrawBadge(p, QPointF(24, 24), 7);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255), 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawArc(QRectF(20.5, 20.5, 7, 7), 90 * 16, 270 * 16);
    p.drawPolyline(QPolygonF{{22.2, 18.8}, {24.2, 20.6}, {22.2, 22.4}});
    p.end();
    return img;
}

QImage IconUsbStick(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    // The stick is drawn lying along x around the origin, then turned 45 degrees about the centre
    // so it runs diagonally.
    p.translate(16, 16);
    p.rotate(-45);
    p.setPen(QPen(kIconLine, 1.2));
    p.setBrush(Vertical(-6, 6, QColor(0xE4, 0xEA, 0xF1), QColor(0xB3, 0xBF, 0xCD)));
    p.drawRect(QRectF(-10, -4.5, 7, 9)); // metal plug
    p.setBrush(QColor(0x7A, 0x86, 0x99));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(-8.5, -2.5, 2, 1.8));
    p.drawRect(QRectF(-8.5, 0.8, 2, 1.8));
    p.setPen(QPen(QColor(0x22, 0x55, 0x96), 1.2));
    p.setBrush(Vertical(-6, 6, QColor(0x6C, 0xA8, 0xE8), QColor(0x2A, 0x62, 0xA8)));
    p.drawRoundedRect(QRectF(-3, -6, 16, 12), 2.5, 2.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(QPointF(8.5, 0), 1.6, 1.6);
    p.end();
    return img;
}

// A person with a headset: support and the expert service.
QImage IconSupport(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    p.setPen(Qt::NoPen);
    p.setBrush(Vertical(3, 30, QColor(0x6C, 0xA8, 0xE8), QColor(0x2A, 0x62, 0xA8)));
    p.drawEllipse(QPointF(16, 11), 6, 6.5);
    p.drawChord(QRectF(5, 19, 22, 22), 0, 180 * 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kEdge, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(8.5, 2.5, 15, 15), 10 * 16, 160 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(kEdge);
    p.drawRoundedRect(QRectF(6.5, 8.5, 3.5, 6), 1.2, 1.2);
    p.drawRoundedRect(QRectF(22, 8.5, 3.5, 6), 1.2, 1.2);
    p.setPen(QPen(kEdge, 1.5, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(14, 9, 10, 10), 270 * 16, 90 * 16);
    p.end();
    return img;
}

// A tutorial: an open book with a blue question mark.
QImage IconTutorial(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    p.setPen(QPen(kIconLine, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Vertical(6, 28, QColor(255, 255, 255), QColor(0xE6, 0xEC, 0xF3)));
    QPainterPath left, right;
    left.moveTo(16, 9);
    left.cubicTo(12, 6, 7, 6, 2.5, 7.5);
    left.lineTo(2.5, 26);
    left.cubicTo(7, 24.5, 12, 24.5, 16, 27.5);
    left.closeSubpath();
    right.moveTo(16, 9);
    right.cubicTo(20, 6, 25, 6, 29.5, 7.5);
    right.lineTo(29.5, 26);
    right.cubicTo(25, 24.5, 20, 24.5, 16, 27.5);
    right.closeSubpath();
    p.drawPath(left);
    p.drawPath(right);
    p.setPen(QPen(kAccent, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The question mark's hook and stem, with its dot drawn below at y 21.8.
    QPainterPath q;
    q.moveTo(6.5, 13);
    q.cubicTo(6.5, 9.5, 12.5, 9.5, 12.5, 13);
    q.cubicTo(12.5, 15.5, 9.5, 15.5, 9.5, 18);
    p.drawPath(q);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QPointF(9.5, 21.8), 1.4, 1.4);
    p.end();
    return img;
}

QImage IconPhone(int s)
{
    QImage img = IconCanvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(s / 32.0, s / 32.0);
    p.setPen(QPen(QColor(0x3E, 0x4A, 0x5A), 1.2));
    p.setBrush(QColor(0x4A, 0x55, 0x66));
    p.drawRoundedRect(QRectF(8.5, 2.5, 15, 27), 3, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(Vertical(5, 25, QColor(0x6C, 0xB0, 0xF0), QColor(0x2A, 0x62, 0xA8)));
    p.drawRect(QRectF(10.5, 5.5, 11, 19));
    p.setBrush(QColor(0xC9, 0xD3, 0xDF));
    p.drawEllipse(QPointF(16, 27), 1.2, 1.2);
    p.end();
    return img;
}

QImage MenuIconFor(const QString& base, int s)
{
    // The prefix tests run in order and the first match wins; a name that matches none of them
    // gets the phone icon.
    if (base.startsWith(QLatin1String("NewAll")))
        return IconDeepScan(s);
    if (base.startsWith(QLatin1String("NewDel")) || base.startsWith(QLatin1String("DelFile")))
        return IconRestoreFile(s);
    if (base.startsWith(QLatin1String("NewFormat")))
        return IconFormatted(s);
    if (base.startsWith(QLatin1String("NewUsb")))
        return IconUsbStick(s);
    if (base.startsWith(QLatin1String("NewRecycle")))
        return IconRecycleBin(s);
    if (base.startsWith(QLatin1String("NewDisk")) || base.startsWith(QLatin1String("PartFile")))
        return IconPartition(s);
    if (base.startsWith(QLatin1String("DiskFile")))
        return IconDisk(s);
    if (base.startsWith(QLatin1String("NewHelp")))
        return IconSupport(s);
    if (base.startsWith(QLatin1String("SoftHelp")))
        return IconTutorial(s);
    return IconPhone(s);
}

// A mode of the big-button page's left column, 210 x 60; the program writes
// the mode's name from x 60. Normal on the column's colour, the selected and
// hover state white with a blue bar at the left.
QImage ModeTab(const QString& base, int state)
{
    QImage img(210, 60, QImage::Format_RGB32);
    // State 0 takes the column colour. Every other state is white, with a 4-pixel accent bar and
    // lines along the top and bottom.
    img.fill(state == 0 ? QColor(0xF2, 0xF3, 0xF4) : QColor(255, 255, 255));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    if (state != 0) {
        p.fillRect(0, 0, 4, 60, kAccent);
        p.setPen(QColor(0xE4, 0xE2, 0xDF));
        p.drawLine(4, 0, 209, 0);
        p.drawLine(4, 59, 209, 59);
    }
    // The icon is drawn at 72 pixels and scaled into a 36 x 36 box, half its drawn size.
    p.drawImage(QRectF(16, 12, 36, 36), MenuIconFor(base, 72));
    p.end();
    return img;
}

// A large button of the classic page, 139 x 184: a card with the mode's
// picture; the program writes the caption at (0, 136)-(138, 156).
QImage ClassicMenuButton(const QString& base, int state)
{
    // The card is painted onto a transparent ARGB image first, so the rounded corners can later be
    // found by their alpha.
    QImage card(139, 184, QImage::Format_ARGB32);
    card.fill(Qt::transparent);
    QPainter p(&card);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor face = state == 0 ? QColor(255, 255, 255) : state == 1 ? QColor(0xEA, 0xF3, 0xFD) : QColor(0xDC, 0xEA, 0xFA);
    const QColor border = state == 0 ? QColor(0xD5, 0xDC, 0xE6) : kAccent;
    p.setPen(QPen(border, state == 0 ? 1 : 1.6));
    p.setBrush(face);
    p.drawRoundedRect(QRectF(1, 1, 137, 182), 10, 10);
    // The icon is drawn at 160 pixels and placed in an 80 x 80 box; 29.5 + 40 = 69.5 puts it at
    // the card's horizontal middle.
    p.drawImage(QRectF(29.5, 26, 80, 80), MenuIconFor(base, 160));
    p.end();
    // Half-covered edge pixels become the card's, the rest the key colour
    // exactly: no pink fringe where the key is cut out.
    QImage img(139, 184, QImage::Format_RGB32);
    for (int y = 0; y < 184; ++y)
        for (int x = 0; x < 139; ++x) {
            const QColor c = card.pixelColor(x, y);
            // Alpha below 128 becomes magenta; otherwise the colour is kept and its alpha dropped.
            img.setPixelColor(x, y, c.alpha() < 128 ? kMagenta : QColor(c.red(), c.green(), c.blue()));
        }
    return img;
}

// The pictures that are neither dialog frames nor state buttons; a null
// image for any other name.
QImage DrawnPicture(const QString& name, int w, int h)
{
    // completeBaseName drops the folder and the extension, so the edition lookup sees only the
    // file's base name.
    if (name.startsWith(QLatin1String("Banner/")))
        return Banner(w, h, EditionLine(QFileInfo(name).completeBaseName()));
    if (name == QLatin1String("Dlg/DlgCorner.bmp"))
        return DialogCorner(w, h);
    if (name == QLatin1String("Other/Splash.bmp"))
        return Splash(w, h);
    if (name == QLatin1String("Other/DescBg.bmp"))
        return DescriptionBackground(w, h);
    if (name == QLatin1String("Other/FileDlgBg.bmp"))
        return FileDialogBackground(w, h);
    if (name == QLatin1String("Dev/DevNormal.bmp"))
        return DeviceTile(0);
    if (name == QLatin1String("Dev/DevOver.bmp"))
        return DeviceTile(1);
    if (name == QLatin1String("Dev/DevSel.bmp"))
        return DeviceTile(2);
    if (name == QLatin1String("Dev/PartSize.bmp"))
        return CapacityTrough();
    if (name == QLatin1String("Dev/PartUse.bmp"))
        return CapacityUsed();
    if (name == QLatin1String("Dev/ShowDev.bmp"))
        return ExpandGlyphs();
    if (name == QLatin1String("Dev/ShowDevBtnLeft.bmp"))
        return HeaderEnd(91, true);
    if (name == QLatin1String("Dev/ShowDevBtnRight.bmp"))
        return HeaderEnd(31, false);
    using Icon = QImage (*)(int);
    // Each icon is drawn square, at the smaller of the listed width and height.
    static const std::pair<const char*, Icon> icons[] = {
        {"Dev/PartIco.png", IconVolume},         {"Dev/PartSpace.png", IconPartition},
        {"Dev/DiskIco.png", IconDisk},           {"Dev/LoadScanSaveIco.png", IconSavedScan},
        {"Dev/LoadImgIco.png", IconDiskImage},   {"Dev/SetScanLocalIco.png", IconFolder},
        {"Dev/SetScanDesktopIco.png", IconDesktop}, {"Dev/SetScanRecycleIco.png", IconRecycleBin},
    };
    for (const auto& [iconName, draw] : icons)
        if (name == QLatin1String(iconName))
            return draw(std::min(w, h));
    // A null image tells main to try its own rules for the name.
    return {};
}

int StateOf(const QString& base)
{
    // "Down" or a trailing D means pressed (2); "Up", "Move" or a trailing U means hover (1);
    // anything else is 0. CloseD gives 2 and BtnMove gives 1, and the tests are case-sensitive.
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
    // Besides the four words, any base name ending in a capital N, U or D counts as a state
    // button.
    return base.endsWith(QLatin1Char('N')) || base.endsWith(QLatin1Char('U')) || base.endsWith(QLatin1Char('D'));
}

bool Save(const QImage& img, const QString& path)
{
    // Creates the picture's subfolders under the brand folder first.
    QDir().mkpath(QFileInfo(path).path());
    if (path.endsWith(QLatin1String(".png")))
        return img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG", 9);
    // BMPs are written as 24-bit RGB, so the key colours reach the file exactly and without an
    // alpha channel.
    return img.convertToFormat(QImage::Format_RGB888).save(path, "BMP");
}

} // namespace

int main(int argc, char** argv)
{
    // A QGuiApplication has to exist before fonts are used for the banner and splash text.
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: kv_skingen SkinImages.txt BRAND_FOLDER\n");
        // Exits with 2 for bad arguments or an unreadable list, 1 when a picture cannot be saved,
        // and 0 otherwise.
        return 2;
    }
    QFile list(QString::fromLocal8Bit(argv[1]));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return 2;
    const QString out = QString::fromLocal8Bit(argv[2]);
    int written = 0;
    QTextStream in(&list);
    while (!in.atEnd()) {
        // simplified collapses runs of whitespace, so the fields split on single spaces. A line
        // needs at least four fields, and lines starting with # are skipped.
        const QStringList f = in.readLine().simplified().split(QLatin1Char(' '));
        if (f.size() < 4 || f[0].startsWith(QLatin1Char('#')))
            continue;
        const QString name = f[0];
        // toInt gives 0 for a field that is not a number.
        const int w = f[1].toInt(), h = f[2].toInt();
        const QString base = QFileInfo(name).completeBaseName();
        // The named pictures come first; the prefix rules below decide only when DrawnPicture
        // returns a null image.
        QImage img = DrawnPicture(name, w, h);
        if (!img.isNull()) {
            // banner, splash, page backgrounds and device panel pieces
        } else if (!name.endsWith(QLatin1String(".bmp"))) {
            // Names without the .bmp extension that are not in the icon table are skipped.
            continue;
        } else if (name.startsWith(QLatin1String("NewMainBtn/"))) {
            img = ModeTab(base, StateOf(base));
        } else if (name.startsWith(QLatin1String("OldMianBtn/"))) {
            img = ClassicMenuButton(base, StateOf(base));
        } else if (name == QLatin1String("Dlg/ChildDlg.bmp") || name == QLatin1String("Dlg/MainDlg.bmp")) {
            img = DialogBackground();
        } else if (name.startsWith(QLatin1String("Dlg/")) && IsStateButton(base)) {
            // Close, Max and Min pick their glyphs; any other frame button gets the three-line
            // glyph.
            const char glyph = base.startsWith(QLatin1String("Close")) ? 'x'
                               : base.startsWith(QLatin1String("Max")) ? 'o'
                               : base.startsWith(QLatin1String("Min")) ? '_'
                                                                       : 'm';
            img = FrameButton(glyph, StateOf(base));
        } else if ((name.startsWith(QLatin1String("Other/")) || name.contains(QLatin1String("MainBtn/")) ||
                    name.startsWith(QLatin1String("OldMianBtn/"))) &&
                   IsStateButton(base) && w > 0 && h > 0) {
            // Reached only for a positive width and height, since StateButton draws at the listed
            // size.
            img = StateButton(w, h, StateOf(base));
        } else {
            // Names that no rule covers are skipped and not counted.
            continue;
        }
        // Stops at the first failed save; pictures written before it stay on disk.
        if (!Save(img, out + QLatin1Char('/') + name))
            return 1;
        ++written;
    }
    std::printf("%d pictures written\n", written);
    return 0;
}
