// JPEG 2000 through OpenJPEG: JP2 files and bare codestreams, decoded at a
// reduced resolution level when the caller needs less than the full size.
#include "content/Picture.h"

#include <algorithm>
#include <cstring>

#include <openjpeg.h>

namespace kv {

namespace {

// A read cursor over the caller's bytes, used by OpenJPEG's callbacks; pos stays within 0..size,
// and the bytes must outlive the stream.
struct MemoryStream {
    const uint8_t* data;
    OPJ_UINT64 size;
    OPJ_UINT64 pos;
};

// At the end this returns OPJ_SIZE_T(-1), which OpenJPEG treats as end of stream; otherwise it
// copies up to n bytes, fewer near the end.
OPJ_SIZE_T ReadProc(void* buffer, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (s->pos >= s->size)
        return OPJ_SIZE_T(-1);
    const OPJ_SIZE_T count = OPJ_SIZE_T(std::min<OPJ_UINT64>(n, s->size - s->pos));
    std::memcpy(buffer, s->data + s->pos, count);
    s->pos += count;
    return count;
}

// Negative or past-end skips return -1 and leave pos unchanged; comparing against size - pos
// cannot overflow.
OPJ_OFF_T SkipProc(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (n < 0 || OPJ_UINT64(n) > s->size - s->pos)
        return -1;
    s->pos += OPJ_UINT64(n);
    return n;
}

// Seeking to exactly size is allowed, and a later read there reports the end.
OPJ_BOOL SeekProc(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<MemoryStream*>(user);
    if (n < 0 || OPJ_UINT64(n) > s->size)
        return OPJ_FALSE;
    s->pos = OPJ_UINT64(n);
    return OPJ_TRUE;
}

// Discards the library's messages; failures are still seen through its return values.
void Quiet(const char*, void*) {}

// The smallest resolution (a halving per level) that still covers the
// picture fitted into a square of fitSide.
OPJ_UINT32 ChooseReduction(uint32_t w, uint32_t h, uint32_t fitSide)
{
    // With fitSide 0, decoding is full size. Otherwise only the width is compared with need: at
    // 4000x3000 and fitSide 256, halving gives 2000, 1000, 500, 250, so r stops at 3. At most 10
    // levels.
    if (fitSide == 0)
        return 0;
    const uint64_t need = std::max<uint64_t>(1, w >= h ? fitSide : uint64_t(w) * fitSide / h);
    OPJ_UINT32 r = 0;
    while (r < 10 && (w >> (r + 1)) >= need && (h >> (r + 1)) >= 1)
        ++r;
    return r;
}

// Signed samples are shifted up by half their range, wider precisions drop low bits, and narrower
// ones stretch to 0..255; 12-bit 4095 and 1-bit 1 both become 255.
uint8_t To8Bit(OPJ_INT32 v, const opj_image_comp_t& c)
{
    int64_t x = v;
    if (c.sgnd && c.prec > 0)
        x += int64_t(1) << (c.prec - 1);
    if (c.prec > 8)
        x >>= (c.prec - 8);
    else if (c.prec < 8 && c.prec > 0)
        x = x * 255 / ((int64_t(1) << c.prec) - 1);
    return uint8_t(std::clamp<int64_t>(x, 0, 255));
}

bool FillPicture(const opj_image_t& img, Picture& out)
{
    const opj_image_comp_t& c0 = img.comps[0];
    const OPJ_UINT32 n = img.numcomps;
    // With two components, the second is alpha and the picture becomes colour, since grey pictures
    // hold a single byte per pixel.
    const bool grey = n < 3;
    const bool alpha = n == 2 || n >= 4;
    // Only the first four components are read, so only they are checked; a zero size or step would
    // break the sampling below.
    for (OPJ_UINT32 i = 0; i < std::min<OPJ_UINT32>(n, 4); ++i)
        if (!img.comps[i].data || img.comps[i].w == 0 || img.comps[i].h == 0 || img.comps[i].dx == 0 ||
            img.comps[i].dy == 0)
            return false;
    if (!out.Create(int(c0.w), int(c0.h), grey && !alpha))
        return false;
    auto sample = [&](OPJ_UINT32 ci, OPJ_UINT32 x, OPJ_UINT32 y) {
        const opj_image_comp_t& c = img.comps[ci];
        // Sub-sampled components are read at their own grid, nearest sample.
        const OPJ_UINT32 sx = std::min(c.w - 1, uint32_t(uint64_t(x) * c0.dx / c.dx));
        const OPJ_UINT32 sy = std::min(c.h - 1, uint32_t(uint64_t(y) * c0.dy / c.dy));
        return To8Bit(c.data[size_t(sy) * c.w + sx], c);
    };
    for (OPJ_UINT32 y = 0; y < c0.h; ++y) {
        uint8_t* row = out.Row(int(y));
        for (OPJ_UINT32 x = 0; x < c0.w; ++x) {
            if (out.grey) {
                row[x] = sample(0, x, y);
                continue;
            }
            uint8_t* p = row + size_t(x) * 4;
            if (grey) {
                p[0] = p[1] = p[2] = sample(0, x, y);
                p[3] = sample(1, x, y);
                continue;
            }
            int r = sample(0, x, y), g = sample(1, x, y), b = sample(2, x, y);
            // sYCC samples are converted to RGB in integer thousandths and clamped, then stored as
            // B, G, R, A.
            if (img.color_space == OPJ_CLRSPC_SYCC) {
                const int cb = g - 128, cr = b - 128, yy = r;
                r = std::clamp(yy + (1402 * cr) / 1000, 0, 255);
                g = std::clamp(yy - (344 * cb + 714 * cr) / 1000, 0, 255);
                b = std::clamp(yy + (1772 * cb) / 1000, 0, 255);
            }
            p[0] = uint8_t(b);
            p[1] = uint8_t(g);
            p[2] = uint8_t(r);
            p[3] = alpha ? sample(3, x, y) : 255;
        }
    }
    return true;
}

} // namespace

bool DecodeJp2(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    uint32_t w, h;
    if (!ProbePictureSize(bytes, PIC_JP2, w, h) || w > limits.maxSide || h > limits.maxSide)
        return false;
    // The probe has passed, so the first byte separates a bare codestream from a JP2 file.
    const bool codestream = bytes[0] == 0xFF;
    MemoryStream ms{bytes.data(), bytes.size(), 0};
    // The stream reads through ms, which must stay alive until opj_stream_destroy below.
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    if (!stream)
        return false;
    opj_stream_set_read_function(stream, ReadProc);
    opj_stream_set_skip_function(stream, SkipProc);
    opj_stream_set_seek_function(stream, SeekProc);
    opj_stream_set_user_data(stream, &ms, nullptr);
    opj_stream_set_user_data_length(stream, ms.size);
    opj_codec_t* codec = opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_image_t* image = nullptr;
    bool ok = codec != nullptr;
    if (ok) {
        opj_set_error_handler(codec, Quiet, nullptr);
        opj_set_warning_handler(codec, Quiet, nullptr);
        opj_set_info_handler(codec, Quiet, nullptr);
        opj_dparameters_t params;
        opj_set_default_decoder_parameters(&params);
        ok = opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image) && image &&
             image->numcomps > 0 && image->x1 > image->x0 && image->y1 > image->y0;
    }
    if (ok) {
        const uint32_t iw = image->x1 - image->x0, ih = image->y1 - image->y0;
        OPJ_UINT32 r = ChooseReduction(iw, ih, limits.fitSide);
        // If the codec refuses a reduction factor, smaller ones are tried, down to 0.
        while (r > 0 && !opj_set_decoded_resolution_factor(codec, r))
            --r;
        // Sides are checked at full size and pixels at the reduced size, and all components
        // together may take four times the pixel limit; 8000x8000 at r = 2 is 2000x2000.
        ok = iw <= limits.maxSide && ih <= limits.maxSide &&
             PictureSizeAllowed(std::max(1u, iw >> r), std::max(1u, ih >> r), limits) &&
             uint64_t(std::max(1u, iw >> r)) * std::max(1u, ih >> r) * image->numcomps <= limits.maxPixels * 4;
        if (ok) {
            // opj_end_decompress runs even after a failed decode, the picture is filled from
            // whatever the image holds, and partial records the failure.
            const bool decoded = opj_decode(codec, stream, image) != 0;
            opj_end_decompress(codec, stream);
            // A damaged codestream may still have filled what came first.
            ok = FillPicture(*image, out);
            out.partial = !decoded;
            out.sourceWidth = int(iw);
            out.sourceHeight = int(ih);
        }
    }
    // Cleanup runs on every path; the stream, created first, is destroyed last.
    if (image)
        opj_image_destroy(image);
    if (codec)
        opj_destroy_codec(codec);
    opj_stream_destroy(stream);
    if (!ok)
        out = Picture();
    return ok;
}

} // namespace kv
