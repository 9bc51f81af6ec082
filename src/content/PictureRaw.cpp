// Camera RAW files: the sensor data needs a camera's own processing, but
// every common RAW format carries a full-size or reduced JPEG preview, which
// is what the preview and the thumbnails show. Most RAW formats are TIFF
// structures (CR2, NEF, ARW, SR2, DNG, PEF, ORF, RW2): their directories
// point at the JPEG; Fujifilm's RAF names it in its own header.
#include "content/Picture.h"

#include "Base/ByteOrder.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace kv {

namespace {

constexpr int kMaxDirectories = 64;
constexpr uint32_t kMaxEntries = 1024;

struct TiffWalker {
    std::span<const uint8_t> b;
    bool le = true;
    std::span<const uint8_t> best;

    uint32_t U16(uint64_t at) const { return Read16(b, at, !le); }
    uint32_t U32(uint64_t at) const { return Read32(b, at, !le); }

    void Offer(uint64_t offset, uint64_t length)
    {
        if (length < 4 || offset > b.size() || length > b.size() - offset || length <= best.size())
            return;
        if (b[size_t(offset)] != 0xFF || b[size_t(offset + 1)] != 0xD8)
            return;
        best = b.subspan(size_t(offset), size_t(length));
    }

    void Walk(uint64_t first)
    {
        std::vector<uint64_t> pending{first};
        std::set<uint64_t> seen;
        while (!pending.empty() && int(seen.size()) < kMaxDirectories) {
            const uint64_t ifd = pending.back();
            pending.pop_back();
            if (ifd < 8 || ifd + 2 > b.size() || !seen.insert(ifd).second)
                continue;
            const uint32_t count = std::min(U16(ifd), kMaxEntries);
            uint64_t jpegAt = 0, jpegLength = 0, stripAt = 0, stripLength = 0;
            uint32_t compression = 0;
            for (uint32_t i = 0; i < count; ++i) {
                const uint64_t e = ifd + 2 + uint64_t(i) * 12;
                if (e + 12 > b.size())
                    break;
                const uint32_t tag = U16(e), type = U16(e + 2), n = U32(e + 4);
                const uint32_t value = type == 3 ? U16(e + 8) : U32(e + 8);
                switch (tag) {
                case 0x103: compression = value; break;
                case 0x111: if (n == 1) stripAt = value; break;
                case 0x117: if (n == 1) stripLength = value; break;
                case 0x201: jpegAt = value; break;
                case 0x202: jpegLength = value; break;
                case 0x8769: pending.push_back(value); break; // EXIF directory
                case 0x14A: // sub-directories: one inline, several through a pointer
                    if (n == 1) {
                        pending.push_back(value);
                    } else {
                        for (uint32_t k = 0; k < n && k < 16 && uint64_t(value) + 4 * (k + 1) <= b.size(); ++k)
                            pending.push_back(U32(uint64_t(value) + 4 * k));
                    }
                    break;
                default: break;
                }
            }
            Offer(jpegAt, jpegLength);
            if (compression == 6 || compression == 7)
                Offer(stripAt, stripLength);
            const uint64_t next = ifd + 2 + uint64_t(U16(ifd)) * 12;
            if (next + 4 <= b.size())
                pending.push_back(U32(next));
        }
    }
};

} // namespace

std::span<const uint8_t> FindRawPreviewJpeg(std::span<const uint8_t> b)
{
    if (b.size() >= 92 && std::memcmp(b.data(), "FUJIFILMCCD-RAW ", 16) == 0) {
        TiffWalker raf{b, false, {}};
        raf.Offer(raf.U32(84), raf.U32(88));
        return raf.best;
    }
    if (b.size() < 8)
        return {};
    TiffWalker w{b, b[0] == 'I' && b[1] == 'I', {}};
    if (!(w.le || (b[0] == 'M' && b[1] == 'M')))
        return {};
    // The second pair is 42, or another maker's mark (Olympus, Panasonic).
    w.Walk(w.U32(4));
    return w.best;
}

bool DecodeRawPreview(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    const std::span<const uint8_t> jpeg = FindRawPreviewJpeg(bytes);
    return !jpeg.empty() && DecodeJpeg(jpeg, limits, out);
}

} // namespace kv
