// Pictures that exist only in memory: skin pictures of the resource package,
// the program's own bitmaps and the JPEG thumbnails of the thumbnail cache.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QRect>

#include <cstdint>
#include <span>

class QPainter;
namespace kv {
struct Picture;
}

// A read-only stream over a caller's memory block (not owned: the caller
// keeps the block alive while the stream lives).
class CStream {
public:
    enum Origin { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
    enum Result { kOk = 0, kInvalidPointer, kNotImplemented, kInvalidFlag };
    enum StatFlag { kStatDefault = 0, kStatNoName = 1 };
    struct Stat {
        const char* name = nullptr; // "Memory IStream" unless kStatNoName
        uint64_t size = 0;
    };

    CStream(const void* data, uint32_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}

    // Copies min(count, size - position) bytes and advances.
    Result Read(void* buffer, uint32_t count, uint32_t* done);
    Result Write(const void* buffer, uint32_t count, uint32_t* done);
    // From the start, the current position or the end (signed offset); a
    // position before the start is refused and leaves the position.
    Result Seek(int64_t offset, Origin origin, uint64_t* newPosition);
    Result GetStat(Stat* out, int flag) const;
    uint64_t Position() const { return m_position; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_position = 0;
};

// A skin picture by name, decoded, with colours premultiplied by alpha.
// False when the name is missing or the bytes do not decode.
bool LoadSkinImage(QImage& image, const QString& name);
// A program picture (ProgramBitmap id).
bool LoadPngResource(QImage& image, int resourceId);
// BMP file bytes: false for fewer than 15 bytes or no "BM"; the target keeps
// its picture then.
bool LoadBitmapFromBmp(QImage& image, std::span<const uint8_t> bytes);
// Draws encoded picture bytes at their own size with the top-left at (x, y).
void DrawPic(QPainter& painter, const QByteArray& picture, int x, int y);
// Draws a cached thumbnail (u32 JPEG size at offset 1, JPEG bytes from 9)
// centred in the rectangle; nothing for a short or damaged entry.
void DrawThumbnail(QPainter& painter, const QRect& rect, std::span<const uint8_t> entry);

// Installs Qt's image readers as the picture layer's decoders of BMP, GIF
// and icons (they run on the preview worker). The size a header claims is
// checked against the layer's limits before a reader decodes.
void InstallQtPictureDecoders();
// A decoded picture as an image (a copy); null for an empty picture.
QImage PictureToImage(const kv::Picture& picture);
