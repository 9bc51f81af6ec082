// The program's own pictures of the preview, drawn in code: 249-251 the
// pane's tabs (pressed, normal, hover), 279 the waiting spinner strip (eight
// 48 x 48 frames), 383 the Recover icon, 386 the Open icon, and the play
// button's faces 410 (play) and 411 (pause).
#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// A tab picture, magenta outside its rounded top corners (nine-grid source).
QImage TabPicture(QColor fill)
{
    const int w = 9, h = 28;
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(FromColorRef(kKeyMagenta));
    QPainter p(&img);
    QPainterPath path;
    path.moveTo(0.5, h);
    path.lineTo(0.5, 3.5);
    path.quadTo(0.5, 0.5, 3.5, 0.5);
    path.lineTo(w - 3.5, 0.5);
    path.quadTo(w - 0.5, 0.5, w - 0.5, 3.5);
    path.lineTo(w - 0.5, h);
    p.fillPath(path, fill);
    p.setPen(FromColorRef(0xCFCCCA));
    p.drawPath(path);
    return img;
}

QImage SpinnerStrip()
{
    QImage img(384, 48, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int frame = 0; frame < 8; ++frame) {
        const QPointF centre(frame * 48 + 24, 24);
        for (int dot = 0; dot < 8; ++dot) {
            // The leading dot is darkest; the ones behind it fade.
            const int age = (frame - dot + 8) % 8;
            const double angle = dot * M_PI / 4 - M_PI / 2;
            p.setBrush(QColor(0x2E, 0x9B, 0xE8, 255 - age * 28));
            p.drawEllipse(centre + QPointF(std::cos(angle) * 15, std::sin(angle) * 15), 4.0, 4.0);
        }
    }
    return img;
}

QImage RecoverIcon()
{
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(8, 2), QPointF(8, 10));
    p.drawPolyline(QPolygonF({QPointF(4.5, 7), QPointF(8, 10.5), QPointF(11.5, 7)}));
    p.drawPolyline(QPolygonF({QPointF(2, 10), QPointF(2, 14), QPointF(14, 14), QPointF(14, 10)}));
    return img;
}

QImage OpenIcon()
{
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(9, 2.5), QPointF(13.5, 2.5), QPointF(13.5, 7)}));
    p.drawLine(QPointF(13.5, 2.5), QPointF(7, 9));
    p.drawPolyline(QPolygonF({QPointF(11, 9), QPointF(11, 13.5), QPointF(2.5, 13.5), QPointF(2.5, 5), QPointF(7, 5)}));
    return img;
}

// A round blue face with a play triangle or pause bars, magenta around it.
QImage PlayPicture(bool pause)
{
    QImage img(24, 24, QImage::Format_RGB32);
    img.fill(FromColorRef(kKeyMagenta));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3B, 0x82, 0xD6));
    p.drawEllipse(QRectF(1, 1, 22, 22));
    p.setBrush(Qt::white);
    if (pause) {
        p.drawRect(QRectF(8, 7, 3, 10));
        p.drawRect(QRectF(13, 7, 3, 10));
    } else {
        p.drawPolygon(QPolygonF({QPointF(9, 6.5), QPointF(17.5, 12), QPointF(9, 17.5)}));
    }
    return img;
}

} // namespace

QImage PreviewBitmap(int id)
{
    switch (id) {
    // White like the content under them: the tab whose content shows, where
    // the frame opens, reads as one with it.
    case 249: return TabPicture(FromColorRef(0xEEE8E4));
    case 250: return TabPicture(Qt::white);
    case 251: return TabPicture(FromColorRef(0xFCF5EE));
    case 279: return SpinnerStrip();
    case 383: return RecoverIcon();
    case 386: return OpenIcon();
    case 410: return PlayPicture(false);
    case 411: return PlayPicture(true);
    default: return {};
    }
}
