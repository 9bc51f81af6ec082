// JPEG through libjpeg: decoding (reduced by the library's scaling when the
// caller needs less than the full size) and the thumbnails' encoding.
#include "content/Picture.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace kv {

namespace {

// The library's working memory for one picture. Progressive pictures keep
// coefficients of the whole picture at full size, which is what a hostile
// header would inflate.
constexpr long kJpegMemoryLimit = 256L << 20;
// A progressive picture of thousands of scans costs minutes of work.
constexpr int kMaxJpegScans = 1000;

struct ErrorTrap {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    int warnings = 0;
};

void OnError(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<ErrorTrap*>(cinfo->err)->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level)
{
    if (level < 0) // a warning: damaged or truncated data
        ++reinterpret_cast<ErrorTrap*>(cinfo->err)->warnings;
}

void OnOutput(j_common_ptr) {}

void OnProgress(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans)
        OnError(cinfo);
}

void InitTrap(ErrorTrap& trap)
{
    jpeg_std_error(&trap.mgr);
    trap.mgr.error_exit = OnError;
    trap.mgr.emit_message = OnMessage;
    trap.mgr.output_message = OnOutput;
}

// The smallest eighth-step scale whose result still covers the picture
// fitted into a square of fitSide.
unsigned ChooseScale(uint32_t w, uint32_t h, uint32_t fitSide)
{
    if (fitSide == 0 || (w <= fitSide && h <= fitSide))
        return 8;
    const uint64_t tw = w >= h ? fitSide : std::max<uint64_t>(1, uint64_t(w) * fitSide / h);
    const uint64_t th = w >= h ? std::max<uint64_t>(1, uint64_t(h) * fitSide / w) : fitSide;
    for (unsigned m = 1; m < 8; ++m)
        if ((uint64_t(w) * m + 7) / 8 >= tw && (uint64_t(h) * m + 7) / 8 >= th)
            return m;
    return 8;
}

// Plain C data only between setjmp and the last library call: a longjmp
// must not skip a destructor.
bool DecodeJpegInto(const uint8_t* data, size_t size, const DecodeLimits& limits, Picture& out, bool& partial,
                    uint32_t& rows)
{
    jpeg_decompress_struct cinfo;
    ErrorTrap trap;
    jpeg_progress_mgr progress;
    InitTrap(trap);
    cinfo.err = &trap.mgr;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&cinfo);
        // Rows that decoded before the data broke are kept.
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
    progress.progress_monitor = OnProgress;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || cinfo.image_width > limits.maxSide ||
        cinfo.image_height > limits.maxSide) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    const bool grey = cinfo.num_components == 1;
    const bool cmyk = cinfo.num_components == 4;
    cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    cinfo.scale_num = ChooseScale(cinfo.image_width, cinfo.image_height, limits.fitSide);
    cinfo.scale_denom = 8;
    jpeg_calc_output_dimensions(&cinfo);
    if (!PictureSizeAllowed(cinfo.output_width, cinfo.output_height, limits) ||
        !out.Create(int(cinfo.output_width), int(cinfo.output_height), grey)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    out.sourceWidth = int(cinfo.image_width);
    out.sourceHeight = int(cinfo.image_height);
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.Row(int(cinfo.output_scanline));
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1)
            break;
        rows = cinfo.output_scanline;
        if (cmyk) {
            // Adobe writes inverted CMYK; four bytes a pixel either way.
            for (uint32_t x = 0; x < cinfo.output_width; ++x) {
                uint8_t* p = row + x * 4;
                const uint32_t c = p[0], m = p[1], y = p[2], k = p[3];
                p[0] = uint8_t(y * k / 255);
                p[1] = uint8_t(m * k / 255);
                p[2] = uint8_t(c * k / 255);
                p[3] = 255;
            }
        }
    }
    partial = trap.warnings > 0 || cinfo.output_scanline < cinfo.output_height;
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

bool EncodeJpegInto(const Picture& picture, int quality, unsigned char*& buffer, unsigned long& size)
{
    jpeg_compress_struct cinfo;
    ErrorTrap trap;
    InitTrap(trap);
    cinfo.err = &trap.mgr;
    if (setjmp(trap.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = JDIMENSION(picture.width);
    cinfo.image_height = JDIMENSION(picture.height);
    cinfo.input_components = picture.grey ? 1 : 4;
    cinfo.in_color_space = picture.grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(picture.Row(int(cinfo.next_scanline)));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

bool DecodeJpeg(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    bool partial = false;
    uint32_t rows = 0;
    if (bytes.empty() || !DecodeJpegInto(bytes.data(), bytes.size(), limits, out, partial, rows)) {
        // A picture that broke after its first rows still shows them.
        if (rows == 0) {
            out = Picture();
            return false;
        }
        partial = true;
    }
    out.partial = partial;
    return !out.Empty();
}

bool EncodeJpeg(const Picture& picture, int quality, std::vector<uint8_t>& out)
{
    out.clear();
    if (picture.Empty())
        return false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const bool ok = EncodeJpegInto(picture, quality, buffer, size);
    if (ok && buffer && size)
        out.assign(buffer, buffer + size);
    std::free(buffer);
    return ok && !out.empty();
}

} // namespace kv
