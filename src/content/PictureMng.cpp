// MNG and JNG through libmng: the first frame of an animation, drawn onto
// our canvas. The library allocates through us, so its own buffers count
// against the same limit as the canvas.
#include "content/Picture.h"

#include <algorithm>
#include <cstdio> // libmng.h includes jpeglib.h, which needs FILE
#include <cstdlib>
#include <cstring>

#include <libmng.h>

namespace kv {

namespace {

constexpr uint64_t kMngMemoryLimit = uint64_t(256) << 20;
// An animation whose first frame takes this many refreshes is given up.
constexpr uint32_t kMaxRefreshes = 4096;

thread_local uint64_t t_mngAllocated = 0;

struct MngState {
    const uint8_t* data;
    size_t size;
    size_t pos;
    const DecodeLimits* limits;
    Picture* out;
    uint32_t sourceWidth, sourceHeight;
    uint32_t ticks;
    uint32_t refreshes;
    bool refused;
};

MngState& State(mng_handle h) { return *static_cast<MngState*>(mng_get_userdata(h)); }

mng_ptr MNG_DECL Alloc(mng_size_t n)
{
    if (n == 0 || n > kMngMemoryLimit - std::min(t_mngAllocated, kMngMemoryLimit))
        return nullptr;
    void* p = std::calloc(1, n); // the library expects zeroed blocks
    if (p)
        t_mngAllocated += n;
    return p;
}

void MNG_DECL Free(mng_ptr p, mng_size_t n)
{
    if (!p)
        return;
    std::free(p);
    t_mngAllocated -= std::min<uint64_t>(n, t_mngAllocated);
}

mng_bool MNG_DECL OpenStream(mng_handle) { return MNG_TRUE; }
mng_bool MNG_DECL CloseStream(mng_handle) { return MNG_TRUE; }

mng_bool MNG_DECL ReadData(mng_handle h, mng_ptr buf, mng_uint32 len, mng_uint32p read)
{
    MngState& s = State(h);
    const size_t n = std::min<size_t>(len, s.size - s.pos);
    std::memcpy(buf, s.data + s.pos, n);
    s.pos += n;
    *read = mng_uint32(n);
    return MNG_TRUE;
}

mng_bool MNG_DECL ProcessHeader(mng_handle h, mng_uint32 w, mng_uint32 ht)
{
    MngState& s = State(h);
    if (!PictureSizeAllowed(w, ht, *s.limits) || uint64_t(w) * ht * 4 > kMngMemoryLimit ||
        !s.out->Create(int(w), int(ht), false)) {
        s.refused = true;
        return MNG_FALSE;
    }
    s.sourceWidth = w;
    s.sourceHeight = ht;
    return mng_set_canvasstyle(h, MNG_CANVAS_BGRA8) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
}

mng_ptr MNG_DECL CanvasLine(mng_handle h, mng_uint32 line)
{
    Picture& p = *State(h).out;
    return line < mng_uint32(p.height) ? p.Row(int(line)) : nullptr;
}

mng_bool MNG_DECL Refresh(mng_handle h, mng_uint32, mng_uint32, mng_uint32, mng_uint32)
{
    return ++State(h).refreshes <= kMaxRefreshes ? MNG_TRUE : MNG_FALSE;
}

mng_uint32 MNG_DECL TickCount(mng_handle h) { return State(h).ticks += 10; }
mng_bool MNG_DECL SetTimer(mng_handle, mng_uint32) { return MNG_TRUE; }

} // namespace

bool DecodeMng(std::span<const uint8_t> bytes, const DecodeLimits& limits, Picture& out)
{
    out = Picture();
    MngState state{bytes.data(), bytes.size(), 0, &limits, &out, 0, 0, 0, 0, false};
    t_mngAllocated = 0;
    mng_handle h = mng_initialize(&state, Alloc, Free, MNG_NULL);
    if (!h)
        return false;
    mng_setcb_openstream(h, OpenStream);
    mng_setcb_closestream(h, CloseStream);
    mng_setcb_readdata(h, ReadData);
    mng_setcb_processheader(h, ProcessHeader);
    mng_setcb_getcanvasline(h, CanvasLine);
    mng_setcb_refresh(h, Refresh);
    mng_setcb_gettickcount(h, TickCount);
    mng_setcb_settimer(h, SetTimer);
    // An animation stops at its first frame with a timer wait.
    const mng_retcode rc = mng_readdisplay(h);
    mng_cleanup(&h);
    const bool ok = !state.refused && !out.Empty() && state.refreshes > 0;
    if (!ok) {
        out = Picture();
        return false;
    }
    out.partial = rc != MNG_NOERROR && rc != MNG_NEEDTIMERWAIT;
    out.sourceWidth = int(state.sourceWidth);
    out.sourceHeight = int(state.sourceHeight);
    return true;
}

} // namespace kv
