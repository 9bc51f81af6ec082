/*
 * Reads the picture size that each supported format's header claims, guesses a format from the
 * leading bytes, and sends decoding through a per-format table of decoder pointers. It also
 * resamples, fits and flattens decoded pictures. DecodePicture settles the format, either the one
 * given or the one detected, and hands over to DecodeAs. DecodeAs probes the header against the
 * side limit and calls the table's decoder only if that check passes. The table is a
 * function-local static of atomics that starts with the built-in decoders, and SetPictureDecoder
 * can replace any entry. DecodePicture and DecodeAs both reset their output Picture first, so a
 * failure leaves it empty.
 */
#include "content/Picture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "Base/ByteOrder.h"
#include "content/PreviewTypes.h"

namespace kv {

namespace {

// True only when b is at least as long as sig and begins with it; the size check keeps std::equal
// from reading past the span.
bool Starts(ByteSpan b, std::initializer_list<uint8_t> sig)
{
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

bool ProbeJpeg(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (!Starts(b, {0xFF, 0xD8}))
        return false;
    size_t pos = 2;
    // Each pass needs four bytes: a 0xFF, a marker and a two-byte length.
    while (pos + 4 <= b.size()) {
        // A segment must start on 0xFF; any other byte here ends the probe instead of being
        // scanned past.
        if (b[pos] != 0xFF)
            return false;
        while (pos < b.size() && b[pos] == 0xFF)
            ++pos; // fill bytes
        // After the run of 0xFF, the marker and its two length bytes must still fit.
        if (pos + 3 > b.size())
            return false;
        const uint8_t m = b[pos++];
        // These markers carry no length field, so the scan moves straight on to the next byte.
        if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7))
            continue;
        if (m == 0xD9 || m == 0xDA)
            return false; // no frame header before the data
        // The length counts its own two bytes, so a value under 2 cannot be valid; 0 would also
        // leave pos in place and loop forever.
        const uint32_t len = ReadBe16(b, pos);
        if (len < 2)
            return false;
        // Markers C0 through CF count as frame headers, except C4, C8 and CC, whose segments are
        // skipped like any other.
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (len < 8 || pos + 7 > b.size())
                return false;
            // Counting from the length field, one byte follows it, then height and width as
            // big-endian 16-bit values, hence offsets 3 and 5; pos + 7 covers the last width byte.
            h = ReadBe16(b, pos + 3);
            w = ReadBe16(b, pos + 5);
            return w != 0 && h != 0;
        }
        // pos points at the length field, so adding len lands on the next segment's first byte.
        pos += len;
    }
    return false;
}

bool ProbePng(ByteSpan b, uint32_t& w, uint32_t& h)
{
    // The IHDR name must sit at offset 12, after the 8-byte signature and a 4-byte chunk length,
    // so width and height are the big-endian words at 16 and 20.
    if (!Starts(b, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}) || b.size() < 24 ||
        !HasBytes(b, 12, "IHDR", 4))
        return false;
    w = ReadBe32(b, 16);
    h = ReadBe32(b, 20);
    return w != 0 && h != 0;
}

bool ProbeGif(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (b.size() < 10 || !HasBytes(b, 0, "GIF8", 4))
        return false;
    w = ReadLe16(b, 6);
    h = ReadLe16(b, 8);
    return w != 0 && h != 0;
}

bool ProbeBmp(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (b.size() < 26 || b[0] != 'B' || b[1] != 'M')
        return false;
    // The info header's size picks the layout: 12 gives 16-bit sides at 18 and 20, 40 or more
    // gives signed 32-bit sides at 18 and 22, and any other size is refused.
    const uint32_t header = ReadLe32(b, 14);
    if (header == 12) {
        w = ReadLe16(b, 18);
        h = ReadLe16(b, 20);
    } else if (header >= 40 && b.size() >= 26) {
        const int32_t sw = int32_t(ReadLe32(b, 18));
        const int32_t sh = int32_t(ReadLe32(b, 22));
        // INT32_MIN is refused because negating it overflows; for example, sh = -600 gives h =
        // 600.
        if (sw <= 0 || sh == INT32_MIN)
            return false;
        w = uint32_t(sw);
        h = uint32_t(sh < 0 ? -sh : sh); // negative: rows top-down
    } else {
        return false;
    }
    return w != 0 && h != 0;
}

bool ProbeIco(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (!Starts(b, {0, 0, 1, 0}) || b.size() < 6)
        return false;
    const uint32_t count = ReadLe16(b, 4);
    // Each directory entry is 16 bytes after the 6-byte header, and every entry must be present;
    // for example, count 3 needs at least 54 bytes.
    if (count == 0 || b.size() < 6 + size_t(count) * 16)
        return false;
    w = h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = &b[6 + size_t(i) * 16];
        // A stored 0 means 256. The largest area wins and a tie keeps the earlier entry, so
        // entries of 32x32 and 0x0 give 256x256. Every entry is at least 1x1, so the result is
        // always true.
        const uint32_t ew = e[0] ? e[0] : 256, eh = e[1] ? e[1] : 256;
        if (uint64_t(ew) * eh > uint64_t(w) * h) {
            w = ew;
            h = eh;
        }
    }
    return true;
}

bool ProbeTiff(ByteSpan b, uint32_t& w, uint32_t& h)
{
    // le is true for the II order, and every read below passes !le as its byte-order flag.
    const bool le = Starts(b, {'I', 'I', 42, 0});
    if (!le && !Starts(b, {'M', 'M', 0, 42}))
        return false;
    auto u16 = [&](uint64_t at) { return Read16(b, at, !le); };
    auto u32 = [&](uint64_t at) { return Read32(b, at, !le); };
    if (b.size() < 8)
        return false;
    // ifd is 64-bit, so ifd + 2 and the entry offsets below cannot wrap.
    const uint64_t ifd = u32(4);
    if (ifd + 2 > b.size())
        return false;
    const uint32_t count = u16(ifd);
    w = h = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t e = ifd + 2 + uint64_t(i) * 12;
        // A directory that claims more entries than the buffer holds is read only as far as the
        // bytes go.
        if (e + 12 > b.size())
            break;
        const uint32_t tag = u16(e), type = u16(e + 2);
        // Type 3 reads 16 bits and type 4 reads 32 bits from the value field; any other type
        // yields 0, which fails the probe unless a later entry sets that side.
        const uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        if (tag == 256)
            w = value;
        else if (tag == 257)
            h = value;
    }
    return w != 0 && h != 0;
}

bool ProbePsd(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (b.size() < 26 || !HasBytes(b, 0, "8BPS", 4))
        return false;
    const uint32_t version = ReadBe16(b, 4);
    if (version != 1 && version != 2)
        return false;
    // Height comes before width in this header.
    h = ReadBe32(b, 14);
    w = ReadBe32(b, 18);
    return w != 0 && h != 0;
}

bool ProbeJp2(ByteSpan b, uint32_t& w, uint32_t& h)
{
    // In a bare codestream, the size is the extents at 8 and 12 minus the offsets at 16 and 20.
    // Offsets must be smaller than the extents, so both sides are at least 1 and no zero check is
    // needed.
    if (Starts(b, {0xFF, 0x4F, 0xFF, 0x51})) {
        if (b.size() < 24)
            return false;
        const uint32_t xs = ReadBe32(b, 8), ys = ReadBe32(b, 12), xo = ReadBe32(b, 16), yo = ReadBe32(b, 20);
        if (xo >= xs || yo >= ys)
            return false;
        w = xs - xo;
        h = ys - yo;
        return true;
    }
    if (!Starts(b, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}))
        return false;
    // Top-level boxes, then the header box's children, for the image header.
    uint64_t pos = 12, end = b.size();
    bool inHeader = false;
    while (pos + 8 <= end) {
        uint64_t len = ReadBe32(b, pos);
        uint64_t head = 8;
        // A length of 1 means a 64-bit length follows the type, and 0 means the box runs to the
        // end of the current range.
        if (len == 1) {
            if (pos + 16 > end)
                return false;
            len = uint64_t(ReadBe32(b, pos + 8)) << 32 | ReadBe32(b, pos + 12);
            head = 16;
        } else if (len == 0) {
            len = end - pos;
        }
        // Comparing with end - pos avoids overflowing pos + len; a box longer than its range fails
        // the probe.
        if (len < head || len > end - pos)
            return false;
        // Entering the header box narrows end to that box, so only its children are searched for
        // the image header.
        if (!inHeader && HasBytes(b, pos + 4, "jp2h", 4)) {
            inHeader = true;
            end = pos + len;
            pos += head;
            continue;
        }
        if (inHeader && HasBytes(b, pos + 4, "ihdr", 4)) {
            if (len < head + 8)
                return false;
            // Height precedes width in the image header's payload.
            h = ReadBe32(b, pos + head);
            w = ReadBe32(b, pos + head + 4);
            return w != 0 && h != 0;
        }
        pos += len;
    }
    return false;
}

bool ProbeMng(ByteSpan b, uint32_t& w, uint32_t& h)
{
    const bool mng = Starts(b, {0x8A, 'M', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    const bool jng = Starts(b, {0x8B, 'J', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    if ((!mng && !jng) || b.size() < 24 || !HasBytes(b, 12, mng ? "MHDR" : "JHDR", 4))
        return false;
    w = ReadBe32(b, 16);
    h = ReadBe32(b, 20);
    return w != 0 && h != 0;
}

// The 20-byte header of a JBIG stream has no signature: only its fields
// together say whether it can be one.
bool ProbeJbig(ByteSpan b, uint32_t& w, uint32_t& h)
{
    if (b.size() < 20)
        return false;
    const uint8_t dl = b[0], d = b[1], planes = b[2], fill = b[3];
    const uint32_t l0 = ReadBe32(b, 12);
    // Every field must lie in its range: fill byte 0, dl no greater than d, d at most 31, at least
    // one plane, nonzero l0, byte 16 under 128, and the masked high bits of bytes 18 and 19 clear.
    if (fill != 0 || dl > d || d > 31 || planes == 0 || l0 == 0 || b[16] > 127 || (b[18] & 0xF0) != 0 ||
        (b[19] & 0x80) != 0)
        return false;
    w = ReadBe32(b, 4);
    h = ReadBe32(b, 8);
    return w != 0 && h != 0;
}

// Only the built-in formats are stored here; BMP, GIF and ICO get a decoder only through
// SetPictureDecoder.
struct DecoderTableT {
    std::array<std::atomic<PictureDecoder>, PIC_FORMAT_LIMIT> slots{};
    DecoderTableT()
    {
        slots[PIC_JPEG].store(&DecodeJpeg);
        slots[PIC_PNG].store(&DecodePng);
        slots[PIC_TIFF].store(&DecodeTiff);
        slots[PIC_JP2].store(&DecodeJp2);
        slots[PIC_MNG].store(&DecodeMng);
        slots[PIC_JBIG].store(&DecodeJbig);
        slots[PIC_PSD].store(&DecodePsd);
        slots[PIC_RAW].store(&DecodeRawPreview);
    }
};

// Because the table is a function-local static, it is built once, on first use, with thread-safe
// initialisation, before any caller can read it.
std::array<std::atomic<PictureDecoder>, PIC_FORMAT_LIMIT>& DecoderTable()
{
    static DecoderTableT table;
    return table.slots;
}

} // namespace

// Clearing first means a refused size or a failed allocation leaves an empty picture, and
// bad_alloc becomes false; a 10x5 colour picture is 200 bytes of 0xFF.
bool Picture::Create(int w, int h, bool greyPixels)
{
    pixels.clear();
    width = height = 0;
    grey = greyPixels;
    if (w <= 0 || h <= 0)
        return false;
    try {
        pixels.assign(size_t(w) * size_t(h) * (greyPixels ? 1 : 4), 0xFF);
    } catch (const std::bad_alloc&) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

// Outputs are zeroed first, so a failed probe leaves 0x0. RAW probes its embedded JPEG, and an
// empty span fails the JPEG signature check.
bool ProbePictureSize(ByteSpan b, int format, uint32_t& w, uint32_t& h)
{
    w = h = 0;
    switch (format) {
    case PIC_JPEG: return ProbeJpeg(b, w, h);
    case PIC_PNG: return ProbePng(b, w, h);
    case PIC_GIF: return ProbeGif(b, w, h);
    case PIC_BMP: return ProbeBmp(b, w, h);
    case PIC_ICO: return ProbeIco(b, w, h);
    case PIC_TIFF: return ProbeTiff(b, w, h);
    case PIC_PSD: return ProbePsd(b, w, h);
    case PIC_JP2: return ProbeJp2(b, w, h);
    case PIC_MNG: return ProbeMng(b, w, h);
    case PIC_JBIG: return ProbeJbig(b, w, h);
    case PIC_RAW: return ProbeJpeg(FindRawPreviewJpeg(b), w, h);
    default: return false;
    }
}

int DetectPictureFormat(ByteSpan b)
{
    // The sniffer takes a 32-bit length, so a longer buffer is passed as its first UINT32_MAX
    // bytes; a nonzero answer wins over the checks below.
    if (const int f = SniffImageFormat(b.data(), uint32_t(std::min<size_t>(b.size(), UINT32_MAX))))
        return f;
    uint32_t w, h;
    // JPEG is accepted only when a frame header parses, and JBIG only when its whole header
    // passes; JP2 and MNG need just their leading bytes.
    if (ProbeJpeg(b, w, h))
        return PIC_JPEG;
    if (Starts(b, {0xFF, 0x4F, 0xFF, 0x51}) || Starts(b, {0, 0, 0, 0x0C, 'j', 'P', ' ', ' '}))
        return PIC_JP2;
    if (Starts(b, {0x8A, 'M', 'N', 'G'}) || Starts(b, {0x8B, 'J', 'N', 'G'}))
        return PIC_MNG;
    if (ProbeJbig(b, w, h))
        return PIC_JBIG;
    return PIC_NONE;
}

bool PictureSizeAllowed(uint32_t w, uint32_t h, const DecodeLimits& limits)
{
    // The product is taken in 64 bits; 65535 x 65535 exceeds 32 bits but is still compared whole.
    return w != 0 && h != 0 && w <= limits.maxSide && h <= limits.maxSide &&
           uint64_t(w) * h <= limits.maxPixels;
}

namespace {

bool DecodeAs(ByteSpan bytes, int format, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    if (format <= PIC_NONE || format >= PIC_FORMAT_LIMIT)
        return false;
    const PictureDecoder decoder = DecoderTable()[size_t(format)].load();
    if (!decoder)
        return false;
    // Formats that decode reduced check their reduced size themselves; the
    // side limit holds for all.
    uint32_t w, h;
    if (!ProbePictureSize(bytes, format, w, h) || w > limits.maxSide || h > limits.maxSide)
        return false;
    try {
        // A decoder that reports success with no pixels counts as failing; every rejected or
        // throwing decode resets out.
        if (!decoder(bytes, limits, out) || out.Empty()) {
            out = Picture();
            return false;
        }
    } catch (const std::bad_alloc&) {
        out = Picture();
        return false;
    }
    // Decoders that leave the source size unset get the decoded size, so sourceWidth is nonzero
    // after any success.
    if (out.sourceWidth == 0) {
        out.sourceWidth = out.width;
        out.sourceHeight = out.height;
    }
    return true;
}

} // namespace

bool DecodePicture(ByteSpan bytes, int format, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    if (bytes.empty())
        return false;
    if (format != PIC_NONE)
        return DecodeAs(bytes, format, limits, out);
    const int detected = DetectPictureFormat(bytes);
    // If detection returns PIC_NONE, DecodeAs fails at once, so the fallbacks below still run.
    if (DecodeAs(bytes, detected, limits, out))
        return true;
    // Signatures overlap: a RAW file is a TIFF structure, and a JBIG header
    // can read as an icon's.
    for (int other : {int(PIC_RAW), int(PIC_JBIG)})
        if (other != detected && DecodeAs(bytes, other, limits, out))
            return true;
    return false;
}

void SetPictureDecoder(int format, PictureDecoder decoder)
{
    // Out-of-range formats are ignored. The store is atomic, so a concurrent DecodeAs loads either
    // the old pointer or the new one.
    if (format > PIC_NONE && format < PIC_FORMAT_LIMIT)
        DecoderTable()[size_t(format)].store(decoder);
}

PictureDecoder GetPictureDecoder(int format)
{
    if (format <= PIC_NONE || format >= PIC_FORMAT_LIMIT)
        return nullptr;
    return DecoderTable()[size_t(format)].load();
}

bool ResamplePicture(const Picture& in, int w, int h, Picture& out)
{
    if (in.Empty() || w <= 0 || h <= 0)
        return false;
    Picture result;
    if (!result.Create(w, h, in.grey))
        return false;
    const size_t bpp = in.BytesPerPixel();
    // Source column span of every target column, computed once.
    std::vector<int> x0(size_t(w) + 1);
    for (int x = 0; x <= w; ++x)
        x0[size_t(x)] = int(int64_t(x) * in.width / w);
    // Each sum gathers at most 255 per source pixel of one span, held in 32 bits.
    std::vector<uint32_t> sum(size_t(w) * bpp);
    for (int y = 0; y < h; ++y) {
        const int ya = int(int64_t(y) * in.height / h);
        // When enlarging, a span could be empty, so at least one row is used; 2 rows into 5 read
        // rows 0, 0, 0, 1, 1.
        const int yb = std::max(ya + 1, int(int64_t(y + 1) * in.height / h));
        std::fill(sum.begin(), sum.end(), 0);
        for (int sy = ya; sy < yb; ++sy) {
            const uint8_t* row = in.Row(sy);
            for (int x = 0; x < w; ++x) {
                const int xa = x0[size_t(x)];
                const int xb = std::max(xa + 1, x0[size_t(x) + 1]);
                uint32_t* s = &sum[size_t(x) * bpp];
                for (int sx = xa; sx < xb; ++sx)
                    for (size_t c = 0; c < bpp; ++c)
                        s[c] += row[size_t(sx) * bpp + c];
            }
        }
        uint8_t* dst = result.Row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t xa = uint32_t(x0[size_t(x)]);
            // n and area repeat the spans used while summing, so each sum is divided by exactly
            // the pixel count it gathered; adding area / 2 rounds to nearest.
            const uint32_t n = std::max(xa + 1, uint32_t(x0[size_t(x) + 1])) - xa;
            const uint32_t area = n * uint32_t(yb - ya);
            for (size_t c = 0; c < bpp; ++c)
                dst[size_t(x) * bpp + c] = uint8_t((sum[size_t(x) * bpp + c] + area / 2) / area);
        }
    }
    // The result keeps the file's size and the partial flag of the input.
    result.sourceWidth = in.sourceWidth;
    result.sourceHeight = in.sourceHeight;
    result.partial = in.partial;
    out = std::move(result);
    return true;
}

bool FitPicture(Picture& picture, int side)
{
    if (picture.Empty() || side <= 0)
        return false;
    if (picture.width <= side && picture.height <= side)
        return true;
    int w, h;
    // The longer side becomes side and the other scales with it, kept at least 1; 4000x3000 into
    // 256 gives 256x192.
    if (picture.width >= picture.height) {
        w = side;
        h = std::max(1, int(int64_t(picture.height) * side / picture.width));
    } else {
        h = side;
        w = std::max(1, int(int64_t(picture.width) * side / picture.height));
    }
    Picture fitted;
    if (!ResamplePicture(picture, w, h, fitted))
        return false;
    picture = std::move(fitted);
    return true;
}

void ToOpaqueColour(Picture& picture)
{
    if (picture.grey)
        return;
    // Grey pictures have no alpha and are left alone. Colour is blended onto white with rounding:
    // channel 0 at alpha 128 becomes (0 + 255*127 + 127)/255 = 127.
    for (size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
        uint8_t* p = &picture.pixels[i];
        const uint32_t a = p[3];
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t((p[c] * a + 255 * (255 - a) + 127) / 255);
        p[3] = 255;
    }
}

} // namespace kv
