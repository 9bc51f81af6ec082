/*
 * Provides the picture tools behind the skinned windows: CBitmapDC holds one premultiplied image,
 * and CStretchDC stretches such a source to any size as a nine-grid, keeping corners and
 * stretching bands. CreateRegionFromBitmap turns the non-key pixels of a composed picture into a
 * window region, SetWindowRegion applies it, and CopyParentBackground lets a child draw the
 * parent's composed picture under itself. ProgramBitmap draws the program's built-in pictures and
 * icons on demand and caches each result by id.
 */
#include "CkCtrl/SkinDraw.h"

#include "CkCtrl/SkinGlobals.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>

// Releases first, so a null image leaves the holder empty rather than keeping the previous
// picture.
bool CBitmapDC::LoadFromImage(const QImage& image)
{
    Release();
    if (image.isNull())
        return false;
    // Kept premultiplied, the format the painter draws fastest and the one Create uses.
    m_image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

bool CBitmapDC::LoadFromResource(int bitmapId)
{
    return LoadFromImage(ProgramBitmap(bitmapId));
}

// Empty or undecodable bytes fail and leave the holder empty. A decoded image goes through
// kv::KeyToAlpha with the given key colour.
bool CBitmapDC::LoadFromSkinImage(const QByteArray& bytes, uint32_t keyColorRef)
{
    Release();
    QImage image;
    if (bytes.isEmpty() || !image.loadFromData(bytes))
        return false;
    m_image = kv::KeyToAlpha(image, keyColorRef);
    return true;
}

// Sizes of zero or below fail before any allocation; a successful canvas starts fully transparent.
bool CBitmapDC::Create(int width, int height)
{
    Release();
    if (width <= 0 || height <= 0)
        return false;
    m_image = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    m_image.fill(Qt::transparent);
    return !m_image.isNull();
}

void CBitmapDC::Release() { m_image = QImage(); }

void CStretchDC::SetMargins()
{
    // The margins split the source around its middle pixels: a 100x23 source gives (100 - 1) / 2 =
    // 49 and (23 - 1) / 2 = 11, leaving a centre 2 pixels wide and 1 high that carries the
    // stretch.
    m_marginX = (m_source.Width() - 1) / 2;
    m_marginY = (m_source.Height() - 1) / 2;
}

bool CStretchDC::LoadFromResource(int bitmapId)
{
    Release();
    if (!m_source.LoadFromResource(bitmapId))
        return false;
    SetMargins();
    return true;
}

bool CStretchDC::LoadFromImage(const QImage& image)
{
    Release();
    if (!m_source.LoadFromImage(image))
        return false;
    SetMargins();
    return true;
}

bool CStretchDC::LoadFromSkinImage(const QByteArray& bytes, uint32_t keyColorRef)
{
    Release();
    if (!m_source.LoadFromSkinImage(bytes, keyColorRef))
        return false;
    SetMargins();
    return true;
}

void CStretchDC::Release()
{
    m_source.Release();
    m_target = QImage();
    m_marginX = m_marginY = 0;
}

// m_target is cleared first, so any failure leaves no stale picture from an earlier size.
bool CStretchDC::Render(int W, int H)
{
    m_target = QImage();
    // A side of 0 or below would give negative piece sizes (mirrored copies);
    // such a target cannot show anything, so it fails like an empty source.
    if (W <= 0 || H <= 0 || m_source.IsEmpty())
        return false;
    QImage target(W, H, QImage::Format_ARGB32_Premultiplied);
    if (target.isNull())
        return false;
    target.fill(Qt::transparent);
    const QImage& src = m_source.Image();
    const int w = src.width(), h = src.height();
    // A 1-pixel-wide source gives margin 0: the edge pieces then have width 0 and are skipped, the
    // corners are not drawn, and the centre alone stretches over the whole width.
    const int L = m_marginX, T = m_marginY;
    QPainter p(&target);
    // Source mode copies alpha as is, so transparent key areas of the source stay transparent in
    // the target.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    // Each piece is cut out before scaling: smooth scaling of a sub-rectangle
    // would sample the neighbouring corner pixels into the band.
    auto stretch = [&](int sx, int sy, int sw, int sh, int dx, int dy, int dw, int dh) {
        if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
            return;
        QImage piece = src.copy(sx, sy, sw, sh);
        if (piece.width() != dw || piece.height() != dh)
            piece = piece.scaled(dw, dh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        p.drawImage(dx, dy, piece);
    };
    auto copy = [&](int sx, int sy, int dx, int dy) {
        if (L > 0 && T > 0)
            p.drawImage(dx, dy, src, sx, sy, L, T);
    };
    // Example with the 100x23 source into 300x40: the centre (49, 11, 2x1) is scaled to (49, 11,
    // 202x18), and the left edge (0, 11, 49x1) to (0, 11, 49x18).
    stretch(L, T, w - 2 * L, h - 2 * T, L, T, W - 2 * L, H - 2 * T); // centre
    stretch(0, T, L, h - 2 * T, 0, T, L, H - 2 * T);                 // left edge
    stretch(w - L, T, L, h - 2 * T, W - L, T, L, H - 2 * T);         // right edge
    stretch(L, h - T, w - 2 * L, T, L, H - T, W - 2 * L, T);         // bottom edge
    // Corners are copied at their own size, never scaled. When the target is smaller than both
    // margins together, the bands are skipped and the corners overlap, with the top corners drawn
    // last on top.
    copy(0, h - T, 0, H - T);                                        // bottom-left
    copy(w - L, h - T, W - L, H - T);                                // bottom-right
    stretch(L, 0, w - 2 * L, T, L, 0, W - 2 * L, T);                 // top edge
    copy(0, 0, 0, 0);                                                // top-left
    copy(w - L, 0, W - L, 0);                                        // top-right
    p.end();
    m_target = target;
    return true;
}

// Builds the region row by row from runs of non-key pixels, one rectangle 1 pixel high per run.
QRegion CreateRegionFromBitmap(const QImage& image, uint32_t keyColorRef)
{
    if (image.isNull())
        return QRegion();
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    // keyColorRef keeps red in its lowest byte and blue in its third: 0xFF00FF gives red 0xFF,
    // green 0, blue 0xFF.
    const QRgb key = qRgb(int(keyColorRef & 0xFF), int((keyColorRef >> 8) & 0xFF), int((keyColorRef >> 16) & 0xFF));
    // A pixel is key when fully transparent, or fully opaque with the key's exact RGB; any partly
    // transparent pixel stays inside the region.
    auto isKey = [&](QRgb px) { return qAlpha(px) == 0 || (qAlpha(px) == 255 && (px & 0xFFFFFF) == (key & 0xFFFFFF)); };
    QList<QRect> rects;
    // Example row of width 10 with key pixels at x 0-2 and opaque pixels at 3-9: the run starts at
    // 3 and is closed by the end-of-row check as (3, y, 7x1).
    for (int y = 0; y < img.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        int start = -1;
        for (int x = 0; x < img.width(); ++x) {
            if (!isKey(row[x])) {
                if (start < 0)
                    start = x;
            } else if (start >= 0) {
                rects.append(QRect(start, y, x - start, 1));
                start = -1;
            }
        }
        if (start >= 0)
            rects.append(QRect(start, y, img.width() - start, 1));
    }
    QRegion region;
    // With no runs the list is empty and the region is empty, which UpdateWindowRegion takes as
    // failure.
    region.setRects(rects.constData(), int(rects.size()));
    return region;
}

void SetWindowRegion(QWidget* widget, const QRegion& region)
{
    widget->setProperty("kvWindowRegion", QVariant::fromValue(region));
    // The region is always stored in a property for WindowRegion to read, but it is applied as a
    // mask only on platforms other than Qt's offscreen one.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        widget->setMask(region);
}

QRegion WindowRegion(const QWidget* widget)
{
    return widget->property("kvWindowRegion").value<QRegion>();
}

bool CopyParentBackground(QPainter& painter, const QWidget* control)
{
    if (!control)
        return false;
    QWidget* parent = control->parentWidget();
    // Only a parent that derives from CSkinBase can supply a picture; any other parent, or none,
    // makes the call fail with nothing drawn.
    auto* skinned = dynamic_cast<CSkinBase*>(parent);
    if (!skinned)
        return false;
    const QImage* background = skinned->GetBackgroundDC();
    if (!background || background->isNull())
        return false;
    // The control's top-left in parent coordinates is where the copy is cut from the parent's
    // picture, at the control's own size.
    const QPoint at = control->mapTo(parent, QPoint(0, 0));
    painter.save();
    // Source mode puts the parent's pixels, alpha included, into the target, and save and restore
    // hand the caller's painter back with its mode unchanged.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, *background, at.x(), at.y(), control->width(), control->height());
    painter.restore();
    return true;
}

namespace {

// Rounded push-button picture, magenta outside the corners (nine-grid source).
QImage ButtonPicture(int w, int h, QColor top, QColor bottom, QColor border)
{
    // Without an alpha channel, the area outside the rounded corners is filled with kKeyMagenta so
    // it can be keyed out.
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(FromColorRef(kKeyMagenta));
    QPainter p(&img);
    QPainterPath path;
    // The half-pixel offset puts the 1-pixel border on pixel centres.
    path.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 4, 4);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    // Antialiasing is off so corner pixels are either face or exact magenta; blended pixels would
    // not match the key and would show as fringes.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillPath(path, g);
    p.setPen(border);
    p.drawPath(path);
    return img;
}

QImage CheckPicture(bool checked, bool radio)
{
    // Check boxes are 16 pixels square, radio buttons 12.
    const int s = radio ? 12 : 16;
    QImage img(s, s, QImage::Format_RGB32);
    img.fill(Qt::black); // black is the key of these defaults
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, radio);
    const QColor frame = FromColorRef(0xA09890);
    const QColor mark = QColor(0x1F, 0x6F, 0xC8);
    if (radio) {
        p.setPen(frame);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(0.5, 0.5, s - 1.5, s - 1.5));
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(mark);
            p.drawEllipse(QRectF(3, 3, s - 6.5, s - 6.5));
        }
    } else {
        p.setPen(frame);
        p.setBrush(Qt::white);
        p.drawRect(1, 1, s - 3, s - 3);
        if (checked) {
            QPen pen(mark, 2);
            p.setPen(pen);
            p.setRenderHint(QPainter::Antialiasing, true);
            p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(7, 11), QPointF(12, 4.5)}));
        }
    }
    p.end();
    // Antialiasing never produces pure black, so the key stays exact.
    return img;
}

// A 16x16 picture with a transparent background, which Compose draws into a 16x16 rectangle at the
// icon position.
QImage CaptionIcon()
{
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255), 1.2));
    p.setBrush(QColor(0x2E, 0x9B, 0xE8));
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setBrush(QColor(255, 255, 255));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(5, 4, 2, 8));
    p.drawPolygon(QPolygonF({QPointF(7, 8), QPointF(11.5, 4), QPointF(11.5, 6.5), QPointF(8.5, 8), QPointF(11.5, 9.5),
                             QPointF(11.5, 12)}));
    return img;
}


// A transparent premultiplied base for the icons, so only the drawn shapes cover anything.
QImage Canvas(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// The column header's background (a nine-grid source, margins 49 and 11).
QImage HeaderBackground()
{
    // At 100x23 this source gets margins 49 and 11 from SetMargins, so its middle 2x1 pixels are
    // what stretch across a header.
    QImage img(100, 23, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 23);
    g.setColorAt(0, QColor(0xFF, 0xFF, 0xFF));
    g.setColorAt(1, QColor(0xEE, 0xF1, 0xF5));
    p.fillRect(img.rect(), g);
    p.setPen(QColor(0xD5, 0xDC, 0xE6));
    // The divider is on the last row, inside the bottom margin band (rows 12 to 22), so the band
    // keeps it on the last row at any header height.
    p.drawLine(0, 22, 99, 22);
    return img;
}

// Sort direction: a small triangle pointing up (ascending) or down.
QImage SortIcon(bool up)
{
    QImage img = Canvas(16, 16);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x6A, 0x77, 0x88));
    if (up)
        p.drawPolygon(QPolygonF({QPointF(4, 10), QPointF(12, 10), QPointF(8, 5)}));
    else
        p.drawPolygon(QPolygonF({QPointF(4, 6), QPointF(12, 6), QPointF(8, 11)}));
    return img;
}

// A check box that is partly checked (some files of a folder).
QImage PartCheckPicture()
{
    QImage img(16, 16, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setPen(FromColorRef(0xA09890));
    p.setBrush(Qt::white);
    p.drawRect(1, 1, 13, 13);
    p.fillRect(4, 4, 8, 8, QColor(0x1F, 0x6F, 0xC8));
    return img;
}

QImage Bullet()
{
    QImage img = Canvas(6, 6);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x3A, 0x7B, 0xC8));
    p.drawEllipse(QRectF(0, 0, 6, 6));
    return img;
}

const QColor kIconBlue(0x3A, 0x7B, 0xC8);

QImage GlobeIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Line width grows with the size: s / 12 + 0.6 gives about 2.27 at size 20 and 1.93 at size
    // 16.
    p.setPen(QPen(c, s / 12.0 + 0.6));
    // Each icon is laid out in fractions of s, so the same shape is drawn at sizes 16, 20 or 24.
    const QRectF r(s * 0.1, s * 0.1, s * 0.8, s * 0.8);
    p.drawEllipse(r);
    p.drawEllipse(QRectF(s * 0.32, s * 0.1, s * 0.36, s * 0.8));
    p.drawLine(QPointF(s * 0.1, s * 0.5), QPointF(s * 0.9, s * 0.5));
    p.drawLine(QPointF(s * 0.5, s * 0.1), QPointF(s * 0.5, s * 0.9));
    return img;
}

QImage InfoIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(s * 0.05, s * 0.05, s * 0.9, s * 0.9));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(s * 0.44, s * 0.22, s * 0.13, s * 0.13));
    p.drawRoundedRect(QRectF(s * 0.44, s * 0.42, s * 0.13, s * 0.36), 1, 1);
    return img;
}

// A chat bubble (the service button).
QImage ChatIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(s * 0.08, s * 0.12, s * 0.84, s * 0.6), s * 0.18, s * 0.18);
    bubble.moveTo(s * 0.28, s * 0.68);
    bubble.lineTo(s * 0.24, s * 0.92);
    bubble.lineTo(s * 0.5, s * 0.7);
    p.drawPath(bubble.simplified());
    p.setBrush(Qt::white);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(s * (0.32 + 0.18 * i), s * 0.42), s * 0.06, s * 0.06);
    return img;
}

QImage ArrowCircleIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, s / 12.0));
    p.drawEllipse(QRectF(s * 0.08, s * 0.08, s * 0.84, s * 0.84));
    p.setPen(QPen(c, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(s * 0.3, s * 0.5), QPointF(s * 0.68, s * 0.5));
    p.drawPolyline(QPolygonF({QPointF(s * 0.52, s * 0.34), QPointF(s * 0.68, s * 0.5), QPointF(s * 0.52, s * 0.66)}));
    return img;
}

// An open book (tutorials).
QImage BookIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, s / 14.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    QPainterPath left, right;
    left.moveTo(s * 0.5, s * 0.26);
    left.cubicTo(s * 0.38, s * 0.18, s * 0.2, s * 0.18, s * 0.08, s * 0.22);
    left.lineTo(s * 0.08, s * 0.8);
    left.cubicTo(s * 0.2, s * 0.76, s * 0.38, s * 0.76, s * 0.5, s * 0.84);
    left.closeSubpath();
    right.moveTo(s * 0.5, s * 0.26);
    right.cubicTo(s * 0.62, s * 0.18, s * 0.8, s * 0.18, s * 0.92, s * 0.22);
    right.lineTo(s * 0.92, s * 0.8);
    right.cubicTo(s * 0.8, s * 0.76, s * 0.62, s * 0.76, s * 0.5, s * 0.84);
    right.closeSubpath();
    p.drawPath(left);
    p.drawPath(right);
    return img;
}

// A person with a headset (the expert service).
QImage ExpertIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(QRectF(s * 0.32, s * 0.12, s * 0.36, s * 0.38));
    p.drawChord(QRectF(s * 0.14, s * 0.56, s * 0.72, s * 0.7), 0, 180 * 16);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c, s / 14.0, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(s * 0.22, s * 0.04, s * 0.56, s * 0.56), 20 * 16, 140 * 16);
    p.drawLine(QPointF(s * 0.74, s * 0.36), QPointF(s * 0.6, s * 0.48));
    return img;
}

// A magnifying glass (the Scan button).
QImage MagnifierIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, s / 8.0, Qt::SolidLine, Qt::RoundCap));
    p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.52, s * 0.52));
    p.drawLine(QPointF(s * 0.58, s * 0.58), QPointF(s * 0.88, s * 0.88));
    return img;
}

// Two arrows chasing each other round a circle (the Refresh button).
QImage RefreshIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, s / 9.0, Qt::SolidLine, Qt::RoundCap));
    const QRectF r(s * 0.16, s * 0.16, s * 0.68, s * 0.68);
    p.drawArc(r, 30 * 16, 150 * 16);
    p.drawArc(r, 210 * 16, 150 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(QPolygonF({QPointF(s * 0.62, s * 0.08), QPointF(s * 0.9, s * 0.3), QPointF(s * 0.6, s * 0.38)}));
    p.drawPolygon(QPolygonF({QPointF(s * 0.38, s * 0.92), QPointF(s * 0.1, s * 0.7), QPointF(s * 0.4, s * 0.62)}));
    return img;
}

// An arrow pointing left (the Back button).
QImage BackIcon(int s, QColor c)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(c, s / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(s * 0.18, s * 0.5), QPointF(s * 0.84, s * 0.5));
    p.drawPolyline(QPolygonF({QPointF(s * 0.46, s * 0.2), QPointF(s * 0.16, s * 0.5), QPointF(s * 0.46, s * 0.8)}));
    return img;
}

QImage MenuGlyph(int s)
{
    QImage img = Canvas(s, s);
    QPainter p(&img);
    p.setPen(QPen(QColor(255, 255, 255), 2));
    // At size 16 the three bars are at y 4, 8 and 12 and run from x 2 to 13 (16 / 6 = 2, 16 - 2 -
    // 1 = 13).
    for (int y : {s / 4, s / 2, 3 * s / 4})
        p.drawLine(s / 6, y, s - s / 6 - 1, y);
    return img;
}

} // namespace

// Each id is drawn at most once: every result goes into the static cache, a null one included, and
// later calls return the cached QImage, which shares its data implicitly.
QImage ProgramBitmap(int id)
{
    static QHash<int, QImage> cache;
    auto it = cache.constFind(id);
    if (it != cache.constEnd())
        return *it;
    QImage img;
    switch (id) {
    case 128: img = CaptionIcon(); break;
    case 154: img = ButtonPicture(24, 24, QColor(0xF4, 0xF4, 0xF4), QColor(0xE6, 0xE6, 0xE6), QColor(0xC4, 0xC4, 0xC4)); break;
    case 155: img = ButtonPicture(56, 32, QColor(0xCC, 0xE2, 0xF7), QColor(0xB8, 0xD6, 0xF2), QColor(0x3D, 0x7F, 0xC0)); break;
    case 156: img = ButtonPicture(56, 32, QColor(0xFF, 0xFF, 0xFF), QColor(0xE8, 0xEE, 0xF4), QColor(0x5A, 0x9B, 0xD8)); break;
    case 157: img = ButtonPicture(56, 32, QColor(0xFF, 0xFF, 0xFF), QColor(0xE8, 0xEE, 0xF4), QColor(0x9F, 0xB4, 0xC8)); break;
    case 158: img = ButtonPicture(56, 32, QColor(0xF2, 0xF8, 0xFF), QColor(0xD6, 0xE9, 0xFB), QColor(0x5A, 0x9B, 0xD8)); break;
    case 172: img = CheckPicture(false, false); break;
    case 173: img = CheckPicture(true, false); break;
    case 176: img = CheckPicture(false, true); break;
    case 177: img = CheckPicture(true, true); break;
    case 170: img = HeaderBackground(); break;
    case 236: img = SortIcon(true); break;
    case 237: img = PartCheckPicture(); break;
    case 243: img = SortIcon(false); break;
    case 336: img = Bullet(); break;
    // Bottom-row buttons: a quiet face and its hover face.
    case 356: img = ButtonPicture(24, 24, QColor(0xFA, 0xFB, 0xFD), QColor(0xEC, 0xF0, 0xF5), QColor(0xD0, 0xD7, 0xE1)); break;
    case 361: img = ButtonPicture(24, 24, QColor(0xEA, 0xF3, 0xFD), QColor(0xD6, 0xE7, 0xFA), QColor(0x8D, 0xB4, 0xE2)); break;
    case 357: img = GlobeIcon(20, kIconBlue); break;
    case 358: img = InfoIcon(20, kIconBlue); break;
    case 359: img = ChatIcon(20, kIconBlue); break;
    // The blue buttons (Start, consult) and the menu button on the caption.
    case 374: img = ButtonPicture(56, 32, QColor(0x3B, 0x82, 0xD6), QColor(0x2A, 0x66, 0xB2), QColor(0x22, 0x55, 0x96)); break;
    case 373: img = ButtonPicture(56, 32, QColor(0x52, 0x95, 0xE2), QColor(0x3A, 0x78, 0xC4), QColor(0x22, 0x55, 0x96)); break;
    case 401: img = ButtonPicture(24, 21, QColor(0x35, 0x74, 0xC0), QColor(0x2B, 0x62, 0xA8), QColor(0x5A, 0x8F, 0xD0)); break;
    case 400: img = ButtonPicture(24, 21, QColor(0x4F, 0x8E, 0xD8), QColor(0x3C, 0x78, 0xC2), QColor(0x8A, 0xB4, 0xE6)); break;
    case 404: img = MenuGlyph(16); break;
    case 378: img = BookIcon(24, kIconBlue); break;
    case 379: img = ArrowCircleIcon(24, QColor(255, 255, 255)); break;
    case 416: img = ExpertIcon(24, kIconBlue); break;
    case 393: img = InfoIcon(16, kIconBlue); break;
    // The device page's buttons and the tabs of the scan settings (249
    // marked, 250 quiet, 251 under the pointer).
    case 385: img = MagnifierIcon(16, QColor(255, 255, 255)); break;
    case 384: img = RefreshIcon(16, kIconBlue); break;
    case 380: img = BackIcon(16, kIconBlue); break;
    case 249: img = ButtonPicture(24, 25, QColor(0xFF, 0xFF, 0xFF), QColor(0xFF, 0xFF, 0xFF), QColor(0xCA, 0xCC, 0xCF)); break;
    case 250: img = ButtonPicture(24, 25, QColor(0xF4, 0xF6, 0xF9), QColor(0xE4, 0xE8, 0xEE), QColor(0xCA, 0xCC, 0xCF)); break;
    case 251: img = ButtonPicture(24, 25, QColor(0xEA, 0xF3, 0xFD), QColor(0xD6, 0xE7, 0xFA), QColor(0x8D, 0xB4, 0xE2)); break;
    case 394: img = GlobeIcon(16, kIconBlue); break;
    // An id not drawn here goes to PreviewBitmap and then FoundPageBitmap; if both give a null
    // image, that null is cached and returned.
    default:
        img = PreviewBitmap(id);
        if (img.isNull())
            img = FoundPageBitmap(id);
        break;
    }
    cache.insert(id, img);
    return img;
}
