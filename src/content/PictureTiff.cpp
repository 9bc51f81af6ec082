// TIFF through libtiff, from memory: the first picture of the file, through
// the library's RGBA reader, which knows every photometric interpretation.
#include "content/Picture.h"

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <cstring>

#include <tiffio.h>

namespace kv {

namespace {

// Passed to libtiff as the cap for any single allocation, 256 MiB, so a header claiming huge
// strips fails to open instead of allocating.
constexpr tmsize_t kTiffSingleAllocLimit = tmsize_t(256) << 20;

// The I/O callbacks move pos through the client handle, and the error handler counts into errors
// through its user pointer.
struct MemoryFile {
    const uint8_t* data;
    toff_t size;
    toff_t pos;
    int errors;
};

// Short reads near the end and 0 at or past it; pos may lie past size after a seek, which the
// first test catches.
tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t n)
{
    auto* f = static_cast<MemoryFile*>(h);
    if (n <= 0 || f->pos >= f->size)
        return 0;
    const toff_t count = std::min<toff_t>(toff_t(n), f->size - f->pos);
    std::memcpy(buf, f->data + f->pos, size_t(count));
    f->pos += count;
    return tmsize_t(count);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

// Only a sum that would wrap toff_t is refused; seeking past the end is allowed and later reads
// return 0.
toff_t SeekProc(thandle_t h, toff_t off, int whence)
{
    auto* f = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
    if (off > ~toff_t(0) - base)
        return toff_t(-1);
    f->pos = base + off;
    return f->pos;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// No mapping is offered, so libtiff reads everything through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char*, va_list)
{
    ++static_cast<MemoryFile*>(user)->errors;
    return 1; // handled: nothing on stderr
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

} // namespace

bool DecodeTiff(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    MemoryFile file{bytes.data(), toff_t(bytes.size()), 0, 0};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return false;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kTiffSingleAllocLimit);
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, &file);
    TIFF* tif = TIFFClientOpenExt("picture", "rm", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                  MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    if (!tif)
        return false;
    uint32_t w = 0, h = 0;
    uint16_t photometric = 0, samples = 1;
    char message[1024];
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    // TIFFRGBAImageOK refuses layouts the RGBA reader cannot convert; the reason it writes into
    // message is not used.
    bool ok = PictureSizeAllowed(w, h, limits) && TIFFRGBAImageOK(tif, message) && out.Create(int(w), int(h), false);
    if (ok) {
        // With stop-on-error 0 the reader goes on past bad strips, so a successful read during
        // which errors rose marks the picture partial.
        const int errorsBefore = file.errors;
        // Top-left orientation puts the top of the displayed picture at row 0, whatever the file's
        // orientation tag says.
        ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(out.pixels.data()),
                                       ORIENTATION_TOPLEFT, 0) != 0;
        out.partial = file.errors > errorsBefore;
    }
    TIFFClose(tif);
    // Any failure, including one after pixels were written, leaves an empty picture.
    if (!ok) {
        out = Picture();
        return false;
    }
    // The reader gives R, G, B, A bytes.
    for (size_t i = 0; i + 3 < out.pixels.size(); i += 4)
        std::swap(out.pixels[i], out.pixels[i + 2]);
    // Single-sample grey has equal R, G and B after the reader, so byte 0 of each pixel is the
    // grey level; if the grey picture cannot be made, the colour one is kept and still returned.
    if (samples == 1 && (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE)) {
        Picture grey;
        if (grey.Create(out.width, out.height, true)) {
            for (size_t i = 0; i < grey.pixels.size(); ++i)
                grey.pixels[i] = out.pixels[i * 4];
            grey.partial = out.partial;
            out = std::move(grey);
        }
    }
    return true;
}

} // namespace kv
