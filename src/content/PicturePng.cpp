// PNG through libpng, from memory, with the library's own size limits set
// to ours and damaged checksums tolerated (the picture shows what decodes).
#include "content/Picture.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

namespace kv {

namespace {

// Ancillary chunks (profiles, compressed texts) are never needed here.
constexpr png_alloc_size_t kPngChunkLimit = 8u << 20;

// Cursor that ReadFromMemory advances; every read is checked against size - pos before copying.
struct MemoryReader {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

// libpng asks for exact byte counts; a request past the end raises png_error, which jumps back to
// the setjmp in DecodePngInto, so a truncated file fails like damaged data and keeps the rows
// already read.
void ReadFromMemory(png_structp png, png_bytep out, png_size_t length)
{
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > r->size - r->pos)
        png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

// Must not return to libpng: png_longjmp unwinds to the setjmp point, and the message is dropped.
void OnError(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Plain C data only between setjmp and the last library call.
bool DecodePngInto(MemoryReader& reader, const DecodeLimits& limits, Picture& out, uint32_t& rows)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Reached again, with a nonzero result, whenever OnError jumps here; rows then holds how far
    // the first pass got.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_user_limits(png, limits.maxSide, limits.maxSide);
    png_set_chunk_malloc_max(png, kPngChunkLimit);
    // Bad checksums on critical and ancillary chunks are accepted with no error or warning.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int colourType = png_get_color_type(png, info);
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (!PictureSizeAllowed(w, h, limits)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // Grey without tRNS stays at one byte per pixel; everything else becomes B, G, R and a 0xFF
    // filler, with palettes and low depths expanded and 16-bit samples cut to 8.
    const bool grey = colourType == PNG_COLOR_TYPE_GRAY && !transparency;
    png_set_expand(png);
    png_set_strip_16(png);
    if (!grey) {
        if (colourType == PNG_COLOR_TYPE_GRAY || colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    }
    // Adam7 files report seven passes; reading every row in each pass lets libpng merge later
    // passes into rows already stored.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The transforms must give exactly the row the picture holds, e.g. 100 pixels wide in colour
    // is 400 bytes; anything else is refused before a row is written.
    if (png_get_rowbytes(png, info) != size_t(w) * (grey ? 1 : 4) || !out.Create(int(w), int(h), grey)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y) {
            png_read_row(png, out.Row(int(y)), nullptr);
            // Counts rows whose first-pass read returned; on failure DecodePng keeps that many, so
            // height 100 with damage at row 40 gives a partial picture.
            if (pass == 0)
                rows = y + 1;
        }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

bool DecodePng(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    MemoryReader reader{bytes.data(), bytes.size(), 0};
    uint32_t rows = 0;
    if (!DecodePngInto(reader, limits, out, rows)) {
        if (rows == 0) {
            out = Picture();
            return false;
        }
        out.partial = rows < uint32_t(out.height); // the rows that came before the damage
    }
    return !out.Empty();
}

} // namespace kv
