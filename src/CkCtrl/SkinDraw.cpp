#include "CkCtrl/SkinDraw.h"

#include "CkCtrl/SkinGlobals.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QGuiApplication>
#include <QVariant>
#include <QWidget>

bool CBitmapDC::LoadFromImage(const QImage& image)
{
    Release();
    if (image.isNull())
        return false;
    m_image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

bool CBitmapDC::LoadFromResource(int bitmapId)
{
    return LoadFromImage(ProgramBitmap(bitmapId));
}

bool CBitmapDC::LoadFromSkinImage(const QByteArray& bytes, uint32_t keyColorRef)
{
    Release();
    QImage image;
    if (bytes.isEmpty() || !image.loadFromData(bytes))
        return false;
    m_image = kv::KeyToAlpha(image, keyColorRef);
    return true;
}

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
    const int L = m_marginX, T = m_marginY;
    QPainter p(&target);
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
    stretch(L, T, w - 2 * L, h - 2 * T, L, T, W - 2 * L, H - 2 * T); // centre
    stretch(0, T, L, h - 2 * T, 0, T, L, H - 2 * T);                 // left edge
    stretch(w - L, T, L, h - 2 * T, W - L, T, L, H - 2 * T);         // right edge
    stretch(L, h - T, w - 2 * L, T, L, H - T, W - 2 * L, T);         // bottom edge
    copy(0, h - T, 0, H - T);                                        // bottom-left
    copy(w - L, h - T, W - L, H - T);                                // bottom-right
    stretch(L, 0, w - 2 * L, T, L, 0, W - 2 * L, T);                 // top edge
    copy(0, 0, 0, 0);                                                // top-left
    copy(w - L, 0, W - L, 0);                                        // top-right
    p.end();
    m_target = target;
    return true;
}

QRegion CreateRegionFromBitmap(const QImage& image, uint32_t keyColorRef)
{
    if (image.isNull())
        return QRegion();
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb key = qRgb(int(keyColorRef & 0xFF), int((keyColorRef >> 8) & 0xFF), int((keyColorRef >> 16) & 0xFF));
    auto isKey = [&](QRgb px) { return qAlpha(px) == 0 || (qAlpha(px) == 255 && (px & 0xFFFFFF) == (key & 0xFFFFFF)); };
    QList<QRect> rects;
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
    region.setRects(rects.constData(), int(rects.size()));
    return region;
}

void SetWindowRegion(QWidget* widget, const QRegion& region)
{
    widget->setProperty("kvWindowRegion", QVariant::fromValue(region));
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
    auto* skinned = dynamic_cast<CSkinBase*>(parent);
    if (!skinned)
        return false;
    const QImage* background = skinned->GetBackgroundDC();
    if (!background || background->isNull())
        return false;
    const QPoint at = control->mapTo(parent, QPoint(0, 0));
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(0, 0, *background, at.x(), at.y(), control->width(), control->height());
    painter.restore();
    return true;
}

namespace {

// Rounded push-button picture, magenta outside the corners (nine-grid source).
QImage ButtonPicture(int w, int h, QColor top, QColor bottom, QColor border)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(FromColorRef(kKeyMagenta));
    QPainter p(&img);
    QPainterPath path;
    path.addRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 4, 4);
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillPath(path, g);
    p.setPen(border);
    p.drawPath(path);
    return img;
}

QImage CheckPicture(bool checked, bool radio)
{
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

} // namespace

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
    default: break;
    }
    cache.insert(id, img);
    return img;
}
