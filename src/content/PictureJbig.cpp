// JBIG through JBIG-KIT: bi-level pictures (and grey ones of several bit
// planes), with the library's size limit set to ours.
#include "content/Picture.h"

#include <algorithm>

extern "C" {
#include <jbig.h>
}

namespace kv {

namespace {

constexpr uint64_t kJbigMemoryLimit = uint64_t(256) << 20;

struct MergeSink {
    Picture* out;
    size_t pos;
    int planes;
};

void OnMergedBytes(unsigned char* start, size_t len, void* file)
{
    auto* sink = static_cast<MergeSink*>(file);
    // One byte a pixel for up to eight planes; 0 is black as in a grey map.
    const uint32_t maxValue = (1u << sink->planes) - 1;
    for (size_t i = 0; i < len && sink->pos < sink->out->pixels.size(); ++i)
        sink->out->pixels[sink->pos++] = uint8_t(std::min<uint32_t>(start[i], maxValue) * 255 / maxValue);
}

} // namespace

bool DecodeJbig(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    uint32_t w, h;
    if (!ProbePictureSize(bytes, PIC_JBIG, w, h) || !PictureSizeAllowed(w, h, limits))
        return false;
    const int planes = bytes[2];
    if (planes > 8 || uint64_t((w + 7) / 8) * h * uint64_t(planes) > kJbigMemoryLimit)
        return false;
    jbg_dec_state s;
    jbg_dec_init(&s);
    jbg_dec_maxsize(&s, w, h);
    size_t used = 0;
    // The decoder only reads its input.
    const int rc = jbg_dec_in(&s, const_cast<unsigned char*>(bytes.data()), bytes.size(), &used);
    const bool complete = rc == JBG_EOK || rc == JBG_EOK_INTR;
    const unsigned long dw = jbg_dec_getwidth(&s), dh = jbg_dec_getheight(&s);
    // After an error the decoder's stripe counters may never have been set:
    // it is not asked for an image then.
    const unsigned char* plane0 = complete || rc == JBG_EAGAIN ? jbg_dec_getimage(&s, 0) : nullptr;
    bool ok = plane0 && dw == w && dh > 0 && dh <= h && out.Create(int(dw), int(dh), true);
    if (ok && jbg_dec_getplanes(&s) == 1) {
        const size_t stride = (dw + 7) / 8;
        for (unsigned long y = 0; y < dh; ++y) {
            uint8_t* row = out.Row(int(y));
            for (unsigned long x = 0; x < dw; ++x)
                row[x] = (plane0[y * stride + x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
        }
    } else if (ok) {
        MergeSink sink{&out, 0, jbg_dec_getplanes(&s)};
        jbg_dec_merge_planes(&s, 1, OnMergedBytes, &sink);
    }
    jbg_dec_free(&s);
    if (!ok) {
        out = Picture();
        return false;
    }
    out.partial = !complete;
    out.sourceWidth = int(w);
    out.sourceHeight = int(h);
    return true;
}

} // namespace kv
