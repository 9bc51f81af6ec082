// Drawing primitives of the skin: an owned off-screen picture (CBitmapDC),
// the nine-grid stretcher (CStretchDC), window regions from key colours, and
// the copy of a skinned parent's composed background under a child control.
#pragma once

#include <QByteArray>
#include <QFont>
#include <QImage>
#include <QRegion>

#include <cstdint>

class QPainter;
class QWidget;

// Implemented by the skinned dialog bases: the composed background that child
// controls copy under themselves. Null while it cannot be composed.
class CSkinBase {
public:
    virtual ~CSkinBase() = default;
    virtual const QImage* GetBackgroundDC() { return nullptr; }
};

// One owned picture. Empty after construction and after Release.
class CBitmapDC {
public:
    bool LoadFromResource(int bitmapId);
    // BMP or PNG bytes of a skin picture; false (and empty) for no bytes.
    bool LoadFromSkinImage(const QByteArray& bytes, uint32_t keyColorRef = 0xFFFFFFFF);
    bool LoadFromImage(const QImage& image);
    bool Create(int width, int height);
    void Release();
    bool IsEmpty() const { return m_image.isNull(); }
    int Width() const { return m_image.width(); }
    int Height() const { return m_image.height(); }
    QImage& Image() { return m_image; }
    const QImage& Image() const { return m_image; }

private:
    QImage m_image; // ARGB32 premultiplied; key colours already alpha 0
};

// A source picture drawn to any size by nine-grid rules: the corners keep
// (w-1)/2 x (h-1)/2 pixels, the one- or two-pixel middle bands stretch.
class CStretchDC {
public:
    bool LoadFromResource(int bitmapId);
    bool LoadFromImage(const QImage& image);
    bool LoadFromSkinImage(const QByteArray& bytes, uint32_t keyColorRef = 0xFFFFFFFF);
    void Release();
    // Renders the source at width x height into the target. Fails for an
    // empty source or a target side <= 0, leaving the target empty.
    bool Render(int width, int height);
    bool IsSourceEmpty() const { return m_source.IsEmpty(); }
    bool IsTargetEmpty() const { return m_target.isNull(); }
    const QImage& Source() const { return m_source.Image(); }
    const QImage& Target() const { return m_target; }
    QImage& Target() { return m_target; }
    int MarginX() const { return m_marginX; }
    int MarginY() const { return m_marginY; }

private:
    void SetMargins();
    CBitmapDC m_source;
    QImage m_target;
    int m_marginX = 0;
    int m_marginY = 0;
};

// The region of the pixels that are not the key colour (and not transparent),
// built from one rectangle per run of such pixels in each row. An image of
// key pixels only gives an empty region.
QRegion CreateRegionFromBitmap(const QImage& image, uint32_t keyColorRef);

// Sets the window region of a widget. Platforms without window shapes (the
// offscreen one of the tests) keep only the widget's own record of it.
void SetWindowRegion(QWidget* widget, const QRegion& region);
QRegion WindowRegion(const QWidget* widget);

// Fonts are values in Qt; kept for the callers that copy an owner's font.
inline bool CopyFont(const QFont* source, QFont& target)
{
    target = source ? *source : QFont();
    return true;
}

// Draws the part of the skinned parent's composed background that lies under
// the control at (0, 0) of the painter. False when the parent is not skinned
// or has no background.
bool CopyParentBackground(QPainter& painter, const QWidget* control);

// The program's own bitmaps and icons (drawn in code, no files): 128 caption
// icon; 154-158 skin button pictures; 172/173 check box, 176/177 radio
// button, 237 partly checked box; 170 list header background, 236/243 sort
// icons; 336 bullet; 356/361 bottom-row button faces with icons 357 (web
// site), 358 (about), 359 (service); 373/374 blue button faces with icons
// 379 (start), 378 (tutorial), 416 (expert); 400/401 menu button faces with
// icon 404; 393/394 menu item icons (about, web site); the preview's pictures
// (PreviewBitmap) and the found-file page's (FoundPageBitmap).
QImage ProgramBitmap(int id);
// 249-251 tabs, 279 spinner strip, 383/386 Recover and Open icons; a null
// image for other ids.
QImage PreviewBitmap(int id);
// 324-327 the list and thumbnail toggles, 380 Back and 390 video-help icons;
// a null image for other ids.
QImage FoundPageBitmap(int id);
