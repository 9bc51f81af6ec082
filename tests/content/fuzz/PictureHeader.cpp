// Picture bytes from a scanned device: the header checks and the decoders
// behind them must refuse or decode any input without reading outside it,
// and never hand back a picture beyond the limits. The first byte picks a
// format and its signature is put in front, so random input reaches past
// the signature tests.
#include "content/Picture.h"
#include "content/PreviewTypes.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static void Check(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    struct Sig {
        int format;
        const char* bytes;
        size_t length;
    };
    static const Sig kSigs[] = {
        {kv::PIC_JPEG, "\xFF\xD8", 2},      {kv::PIC_PNG, "\x89PNG\r\n\x1A\n", 8},
        {kv::PIC_TIFF, "II*\0", 4},         {kv::PIC_TIFF, "MM\0*", 4},
        {kv::PIC_PSD, "8BPS\0\1", 6},       {kv::PIC_JP2, "\xFF\x4F\xFF\x51", 4},
        {kv::PIC_JP2, "\0\0\0\x0CjP  \r\n\x87\n", 12}, {kv::PIC_MNG, "\x8AMNG\r\n\x1A\n", 8},
        {kv::PIC_JBIG, "", 0},              {kv::PIC_RAW, "II*\0", 4},
        {kv::PIC_NONE, "", 0},
    };
    const Sig& sig = kSigs[data[0] % (sizeof kSigs / sizeof kSigs[0])];
    // An exact-size heap copy, so reads past the end are caught.
    std::vector<uint8_t> bytes(sig.bytes, sig.bytes + sig.length);
    bytes.insert(bytes.end(), data + 1, data + size);

    uint32_t w = 0, h = 0;
    if (kv::ProbePictureSize(bytes, sig.format, w, h))
        Check(w != 0 && h != 0);
    SniffImageFormat(bytes.data(), uint32_t(bytes.size()));
    IsImageHeader(bytes.data(), uint32_t(bytes.size()));
    kv::FindRawPreviewJpeg(bytes);

    kv::DecodeLimits limits;
    limits.maxSide = 512;
    limits.maxPixels = 512 * 512;
    limits.fitSide = data[0] & 0x80 ? 64 : 0;
    kv::Picture p;
    if (kv::DecodePicture(bytes, sig.format, limits, p)) {
        Check(p.width > 0 && p.height > 0 && uint64_t(p.width) * p.height <= limits.maxPixels);
        Check(p.pixels.size() == size_t(p.width) * p.height * p.BytesPerPixel());
    }
    return 0;
}
