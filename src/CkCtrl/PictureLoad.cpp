/*
 * Holds a read-only stream over a caller's memory, loaders and drawers for pictures held as bytes,
 * and Qt-backed decoders for the picture layer. Each loader assigns its target only on success, so
 * a failed load keeps the earlier picture. DecodeWithQt turns Qt images into kv::Picture rows,
 * InstallQtPictureDecoders registers it for three formats, and PictureToImage converts back with
 * its own copy of the pixels.
 */
#include "CkCtrl/PictureLoad.h"

#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"
#include "Base/ByteOrder.h"
#include "content/Picture.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cstring>

// A position at or past the end reads nothing and still returns kOk with done = 0. With size 10,
// position 8 and count 5, two bytes are copied and the position becomes 10.
CStream::Result CStream::Read(void* buffer, uint32_t count, uint32_t* done)
{
    if (!buffer)
        return kInvalidPointer;
    uint64_t n = 0;
    if (m_position < m_size)
        n = std::min<uint64_t>(count, m_size - m_position);
    if (n)
        std::memcpy(buffer, m_data + m_position, size_t(n));
    m_position += n;
    if (done)
        *done = uint32_t(n);
    return kOk;
}

CStream::Result CStream::Write(const void* buffer, uint32_t, uint32_t*)
{
    return buffer ? kNotImplemented : kInvalidPointer;
}

// An unknown origin keeps the position and still reports kOk. With size 10, kSeekEnd and offset -4
// give 6; offset -11 would be negative, so the position stays. Positions past the end are
// accepted, and Read then yields nothing.
CStream::Result CStream::Seek(int64_t offset, Origin origin, uint64_t* newPosition)
{
    int64_t base = 0;
    bool known = true;
    switch (origin) {
    case kSeekSet: base = 0; break;
    case kSeekCur: base = int64_t(m_position); break;
    case kSeekEnd: base = int64_t(m_size); break;
    default: known = false; break;
    }
    if (known && base + offset >= 0)
        m_position = uint64_t(base + offset);
    if (newPosition)
        *newPosition = m_position;
    return kOk;
}

CStream::Result CStream::GetStat(Stat* out, int flag) const
{
    if (!out)
        return kInvalidPointer;
    if (flag != kStatDefault && flag != kStatNoName)
        return kInvalidFlag;
    out->size = m_size;
    out->name = flag == kStatDefault ? "Memory IStream" : nullptr;
    return kOk;
}

bool LoadSkinImage(QImage& image, const QString& name)
{
    const QByteArray bytes = kv::SkinImageBytes(name);
    QImage loaded;
    // The decode goes into a local image so the target is touched only once it succeeds.
    if (bytes.isEmpty() || !loaded.loadFromData(bytes))
        return false;
    image = loaded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return true;
}

bool LoadPngResource(QImage& image, int resourceId)
{
    QImage loaded = ProgramBitmap(resourceId);
    if (loaded.isNull())
        return false;
    image = loaded;
    return true;
}

bool LoadBitmapFromBmp(QImage& image, std::span<const uint8_t> bytes)
{
    if (bytes.size() < 15 || bytes[0] != 'B' || bytes[1] != 'M')
        return false;
    QImage loaded;
    // loadFromData takes an int length, so a larger span is clamped to INT32_MAX.
    if (!loaded.loadFromData(bytes.data(), int(std::min<size_t>(bytes.size(), INT32_MAX)), "BMP"))
        return false; // refused bitmaps are reported, not attached empty
    image = loaded;
    return true;
}

void DrawPic(QPainter& painter, const QByteArray& picture, int x, int y)
{
    QImage image;
    if (picture.isEmpty() || !image.loadFromData(picture))
        return;
    // save and restore keep the smooth-scaling hint from reaching the caller's painter state.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(x, y, image);
    painter.restore();
}

void DrawThumbnail(QPainter& painter, const QRect& rect, std::span<const uint8_t> entry)
{
    if (entry.size() < 9)
        return;
    const uint32_t jpegSize = kv::ReadLe32(entry, 1);
    // The size comes from a cache entry: never read past the entry.
    if (jpegSize == 0 || jpegSize > entry.size() - 9)
        return;
    QImage image;
    if (!image.loadFromData(entry.data() + 9, int(jpegSize), "JPEG"))
        return;
    // A picture larger than the rectangle gets a negative offset and spills past it equally on
    // both sides.
    const int x = rect.left() + (rect.width() - image.width()) / 2;
    const int y = rect.top() + (rect.height() - image.height()) / 2;
    painter.drawImage(x, y, image);
}

namespace {

// The size the header claims is checked before any pixels are read, and the decoded size after,
// since the two can differ. out is reset first, so every failure leaves it empty.
bool DecodeWithQt(std::span<const uint8_t> bytes, const kv::DecodeLimits& limits, kv::Picture& out, const char* format)
{
    out = kv::Picture();
    // fromRawData wraps the span without copying; buffer and reader end with this function, while
    // the span's bytes are still alive.
    QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                              qsizetype(std::min<size_t>(bytes.size(), INT32_MAX)));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    const QSize claimed = reader.size();
    if (!claimed.isValid() || !kv::PictureSizeAllowed(uint32_t(claimed.width()), uint32_t(claimed.height()), limits))
        return false;
    QImage image;
    if (!reader.read(&image) || image.isNull() ||
        !kv::PictureSizeAllowed(uint32_t(image.width()), uint32_t(image.height()), limits))
        return false;
    // An 8-bit picture whose palette is a plain grey ramp stays grey.
    const bool grey = image.format() == QImage::Format_Grayscale8 ||
                      (image.format() == QImage::Format_Indexed8 && image.colorCount() == 256 && image.allGray());
    // Everything that is not grey becomes 32-bit ARGB, the non-grey format PictureToImage reads
    // back.
    image = image.convertToFormat(grey ? QImage::Format_Grayscale8 : QImage::Format_ARGB32);
    if (!out.Create(image.width(), image.height(), grey))
        return false;
    // Rows are copied one at a time, out.Stride() bytes each, into the picture's own row layout.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(out.Row(y), image.constScanLine(y), out.Stride());
    return true;
}

bool DecodeBmp(std::span<const uint8_t> b, const kv::DecodeLimits& l, kv::Picture& out)
{
    return DecodeWithQt(b, l, out, "bmp");
}
bool DecodeGif(std::span<const uint8_t> b, const kv::DecodeLimits& l, kv::Picture& out)
{
    return DecodeWithQt(b, l, out, "gif");
}
bool DecodeIco(std::span<const uint8_t> b, const kv::DecodeLimits& l, kv::Picture& out)
{
    return DecodeWithQt(b, l, out, "ico");
}

} // namespace

void InstallQtPictureDecoders()
{
    kv::SetPictureDecoder(kv::PIC_BMP, DecodeBmp);
    kv::SetPictureDecoder(kv::PIC_GIF, DecodeGif);
    kv::SetPictureDecoder(kv::PIC_ICO, DecodeIco);
}

QImage PictureToImage(const kv::Picture& picture)
{
    if (picture.Empty())
        return {};
    // This QImage shares picture's pixels; copy() gives the result its own pixels, so it outlives
    // picture.
    const QImage view(picture.pixels.data(), picture.width, picture.height, qsizetype(picture.Stride()),
                      picture.grey ? QImage::Format_Grayscale8 : QImage::Format_ARGB32);
    return view.copy();
}
