// Photoshop files: the merged picture every file stores after its layers
// (grey, indexed, RGB and CMYK; 8 or 16 bits; raw or PackBits rows).
#include "content/Picture.h"

#include "Base/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace kv {

namespace {

enum PsdMode { PSD_GREY = 1, PSD_INDEXED = 2, PSD_RGB = 3, PSD_CMYK = 4 };

struct Reader {
    std::span<const uint8_t> b;
    uint64_t pos = 0;
    bool Has(uint64_t n) const { return pos <= b.size() && n <= b.size() - pos; }
    uint32_t Be(int n)
    {
        const uint32_t v = uint32_t(ReadBeN(b, pos, unsigned(n)));
        pos += uint64_t(n);
        return v;
    }
    bool Skip(uint64_t n)
    {
        if (!Has(n))
            return false;
        pos += n;
        return true;
    }
    // A section that starts with its 4-byte (or, in large files, 8-byte) length.
    bool SkipSection(int lengthBytes)
    {
        if (!Has(uint64_t(lengthBytes)))
            return false;
        const uint64_t len = ReadBeN(b, pos, unsigned(lengthBytes));
        pos += uint64_t(lengthBytes);
        return Skip(len);
    }
};

// One row of one channel into dst (bytesPerSample 1 or 2, the high byte
// kept); false when the data ends first.
bool ReadRow(Reader& r, bool rle, uint64_t packedLength, uint32_t width, int bytesPerSample, uint8_t* dst,
             size_t step)
{
    const uint64_t rowBytes = uint64_t(width) * bytesPerSample;
    if (!rle) {
        if (!r.Has(rowBytes))
            return false;
        for (uint32_t x = 0; x < width; ++x)
            dst[x * step] = r.b[size_t(r.pos + uint64_t(x) * bytesPerSample)];
        r.pos += rowBytes;
        return true;
    }
    if (!r.Has(packedLength))
        return false;
    const uint64_t end = r.pos + packedLength;
    uint64_t out = 0;
    auto put = [&](uint8_t v) {
        if (out < rowBytes && out % bytesPerSample == 0)
            dst[(out / bytesPerSample) * step] = v;
        ++out;
    };
    while (r.pos < end && out < rowBytes) {
        const int8_t n = int8_t(r.b[size_t(r.pos++)]);
        if (n >= 0) {
            for (int i = 0; i <= n && r.pos < end; ++i)
                put(r.b[size_t(r.pos++)]);
        } else if (n != -128 && r.pos < end) {
            const uint8_t v = r.b[size_t(r.pos++)];
            for (int i = 0; i < 1 - n; ++i)
                put(v);
        }
    }
    r.pos = end;
    return out >= rowBytes;
}

} // namespace

bool DecodePsd(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    uint32_t w, h;
    if (!ProbePictureSize(bytes, PIC_PSD, w, h) || !PictureSizeAllowed(w, h, limits))
        return false;
    Reader r{bytes, 4};
    const bool large = r.Be(2) == 2;
    r.pos = 12;
    const uint32_t channels = r.Be(2);
    r.pos = 22;
    const uint32_t depth = r.Be(2);
    const uint32_t mode = r.Be(2);
    const bool grey = mode == PSD_GREY;
    const uint32_t needed = mode == PSD_CMYK ? 4 : mode == PSD_RGB ? 3 : 1;
    if ((depth != 8 && depth != 16) || channels < needed || channels > 56 ||
        (mode != PSD_GREY && mode != PSD_INDEXED && mode != PSD_RGB && mode != PSD_CMYK) ||
        (mode == PSD_INDEXED && depth != 8))
        return false;
    // The palette of an indexed picture is the colour-mode section.
    const uint64_t paletteAt = r.pos + 4;
    if (mode == PSD_INDEXED) {
        Reader section{bytes, r.pos};
        if (!section.Has(4) || section.Be(4) < 768 || !section.Has(768))
            return false;
    }
    if (!r.SkipSection(4) || !r.SkipSection(4) || !r.SkipSection(large ? 8 : 4) || !r.Has(2))
        return false;
    const uint32_t compression = r.Be(2);
    if (compression > 1)
        return false; // zip-compressed merged data is not read
    const bool rle = compression == 1;
    const int bytesPerSample = int(depth / 8);
    const int countBytes = large ? 4 : 2;
    // Colour pictures take one more plane, their alpha, when there is one.
    const uint32_t planes = mode == PSD_CMYK ? 4 : mode == PSD_RGB ? std::min<uint32_t>(channels, 4) : 1;
    // The row lengths of every channel precede the packed rows.
    const uint64_t countsAt = r.pos;
    if (rle && !r.Skip(uint64_t(channels) * h * countBytes))
        return false;
    if (!out.Create(int(w), int(h), grey))
        return false;
    const size_t step = grey ? 1 : 4;
    // Planes in file order fill R, G, B, alpha (CMYK: C, M, Y, K, converted below).
    static constexpr size_t kSlot[4] = {2, 1, 0, 3};
    std::vector<uint8_t> indexRow(mode == PSD_INDEXED ? w : 0);
    bool complete = true;
    for (uint32_t c = 0; c < planes && complete; ++c) {
        for (uint32_t y = 0; y < h; ++y) {
            uint64_t packed = 0;
            if (rle) {
                Reader counts{bytes, countsAt + (uint64_t(c) * h + y) * countBytes};
                packed = counts.Be(countBytes);
            }
            uint8_t* dst = mode == PSD_INDEXED ? indexRow.data() : out.Row(int(y)) + (grey ? 0 : kSlot[c]);
            if (!ReadRow(r, rle, packed, w, bytesPerSample, dst, mode == PSD_INDEXED ? 1 : step)) {
                complete = false;
                break;
            }
            if (mode == PSD_INDEXED) {
                uint8_t* row = out.Row(int(y));
                for (uint32_t x = 0; x < w; ++x) {
                    const uint8_t i = indexRow[x];
                    row[x * 4 + 2] = bytes[size_t(paletteAt + i)];
                    row[x * 4 + 1] = bytes[size_t(paletteAt + 256 + i)];
                    row[x * 4 + 0] = bytes[size_t(paletteAt + 512 + i)];
                }
            }
        }
    }
    if (mode == PSD_CMYK) {
        // Stored inverted (255 is no ink), K in the alpha slot.
        for (size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
            uint8_t* p = &out.pixels[i];
            const uint32_t k = p[3];
            for (int c = 0; c < 3; ++c)
                p[c] = uint8_t(p[c] * k / 255);
            p[3] = 255;
        }
    }
    out.partial = !complete;
    return true;
}

} // namespace kv
