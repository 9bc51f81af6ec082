// The program's own pictures of the found-file page, drawn in code: 324/326
// the thumbnail toggle (active, normal), 325/327 the details-list toggle
// (active, normal), 380 the Back icon and 390 the video-help icon.
#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"

#include <QPainter>
#include <QPainterPath>

namespace {

const QColor kGlyphGrey(0x6A, 0x6A, 0x6A);
const QColor kActiveBlue(0x3A, 0x7B, 0xC8);

// A 24 x 24 toggle face, magenta outside its rounded corners (the key of
// picture buttons), with the view's glyph drawn by `glyph`.
template <class Glyph>
QImage ToggleFace(bool active, Glyph glyph)
{
    QImage img(24, 24, QImage::Format_RGB32);
    img.fill(FromColorRef(kKeyMagenta));
    QPainter p(&img);
    QPainterPath face;
    face.addRoundedRect(QRectF(0.5, 0.5, 23, 23), 3, 3);
    p.fillPath(face, active ? kActiveBlue : QColor(0xF7, 0xF7, 0xF7));
    p.setPen(active ? kActiveBlue.darker(120) : QColor(0xC8, 0xC8, 0xC8));
    p.drawPath(face);
    glyph(p, active ? QColor(Qt::white) : kGlyphGrey);
    return img;
}

void ListGlyph(QPainter& p, QColor c)
{
    for (int y : {7, 11, 15}) {
        p.fillRect(6, y, 2, 2, c);
        p.fillRect(10, y, 9, 2, c);
    }
}

void GridGlyph(QPainter& p, QColor c)
{
    for (int x : {6, 13})
        for (int y : {6, 13})
            p.fillRect(x, y, 5, 5, c);
}

QImage BackIcon()
{
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(7, 3.5), QPointF(2.5, 8), QPointF(7, 12.5)}));
    p.drawLine(QPointF(3, 8), QPointF(13.5, 8));
    return img;
}

QImage VideoHelpIcon()
{
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kActiveBlue, 1.4));
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(Qt::NoPen);
    p.setBrush(kActiveBlue);
    p.drawPolygon(QPolygonF({QPointF(6.5, 5), QPointF(11.5, 8), QPointF(6.5, 11)}));
    return img;
}

} // namespace

QImage FoundPageBitmap(int id)
{
    switch (id) {
    case 324: return ToggleFace(true, GridGlyph);
    case 325: return ToggleFace(true, ListGlyph);
    case 326: return ToggleFace(false, GridGlyph);
    case 327: return ToggleFace(false, ListGlyph);
    case 380: return BackIcon();
    case 390: return VideoHelpIcon();
    default: return {};
    }
}
