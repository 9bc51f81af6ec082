// The media player plug-in: plays a found file through libmpv from a stream
// that reads the file's extents on the device (ExtentStream), and draws each
// video frame with mpv's software renderer into memory handed to the
// display. Built as libkvplayer.so; the program loads it when it finds it.
#include "player/ExtentStream.h"
#include "player/PlayerApi.h"
#include "platform/Utf.h"

#include <mpv/client.h>
#include <mpv/render.h>
#include <mpv/stream_cb.h>

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

// Gives the entry points C linkage and default visibility, so the program binds them by their
// plain names.
#define KV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kScheme = "kvextents";
// Upper bound on an open record's extent count, checked in Open before the table is copied.
constexpr int32_t kMaxExtents = 1 << 24;
// Frames larger than this are scaled down before they are handed on.
constexpr int kMaxFrameWidth = 1280;
constexpr int kMaxFrameHeight = 720;

// True when the fixed-size array holds a NUL within its N elements, so reading it as a C string
// stays inside the field.
template <size_t N, typename C> bool Terminated(const C (&text)[N])
{
    for (size_t i = 0; i < N; ++i)
        if (text[i] == 0)
            return true;
    return false;
}

class MpvPlayer final : public MediaPlayer {
public:
    void Init() override;
    void Release() override;
    void SetDisplayWindow(PlayerDisplay* display) override { m_display = display; }
    void Open(const MediaOpenParams* params) override;
    void Play() override { SetPause(false); }
    void Stop() override;
    void Pause() override { SetPause(true); }
    void Seek(double seconds) override;
    bool GetPosition(double* seconds) override;

private:
    // What Open was given for extent playback. It is kept under m_lock because OpenStream copies
    // it from a call made by mpv.
    struct Source {
        std::string devicePath;
        std::vector<MediaExtent> extents;
        uint64_t dataSize = 0;
    };

    void Post(uint32_t message, uint64_t wParam, int64_t lParam)
    {
        if (m_display)
            m_display->PostPlayerMessage(message, wParam, lParam);
    }
    // lParam 1 asks the display to name the error type.
    void FormatError(int type) { Post(WM_PLAYER_FORMAT_ERROR, uint64_t(type), 1); }
    void SetPause(bool pause);
    void EventLoop();
    void RenderLoop();
    void OnRenderUpdate();
    static int OpenStream(void* self, char* uri, mpv_stream_cb_info* info);

    PlayerDisplay* m_display = nullptr;
    mpv_handle* m_mpv = nullptr;
    mpv_render_context* m_render = nullptr;
    std::thread m_events;
    std::thread m_renderer;
    std::mutex m_lock; // m_source, m_renderWanted, m_quit
    std::condition_variable m_wake;
    // Set by OnRenderUpdate and cleared by RenderLoop, so several updates that arrive before the
    // renderer wakes collapse into one render.
    bool m_renderWanted = false;
    bool m_quit = false;
    Source m_source;
    // Set when OpenStream cannot open the extents, so the load error that follows is reported as
    // SOURCE_GONE.
    std::atomic<bool> m_sourceFailed{false};
    // True from FILE_LOADED until Stop or a load error; Seek and GetPosition do nothing while it
    // is false.
    std::atomic<bool> m_loaded{false};
    std::atomic<bool> m_atEnd{false};
    // Duration of the last loaded file in whole seconds, rounded up; 0 when unknown.
    std::atomic<int64_t> m_seconds{0};
    // Display size from the dwidth and dheight properties. It stays 0 until mpv reports one, and
    // RenderLoop skips frames until both values are positive.
    std::atomic<int64_t> m_width{0};
    std::atomic<int64_t> m_height{0};
};

void MpvPlayer::Init()
{
    if (m_mpv)
        return;
    // mpv refuses to start unless numbers are formatted the C way.
    std::setlocale(LC_NUMERIC, "C");
    m_mpv = mpv_create();
    if (!m_mpv)
        return;
    // These options keep mpv from reading user config, scripts, key bindings and side files, and
    // send output to the render API with software decoding. keep-open holds the last frame at the
    // end, pause makes each load start paused until Play, and idle keeps the core running with no
    // file.
    const char* options[][2] = {
        {"config", "no"},          {"terminal", "no"},       {"input-default-bindings", "no"},
        {"input-vo-keyboard", "no"}, {"osc", "no"},          {"load-scripts", "no"},
        {"ytdl", "no"},            {"vo", "libmpv"},         {"hwdec", "no"},
        {"keep-open", "yes"},      {"pause", "yes"},         {"idle", "yes"},
        {"audio-display", "no"},   {"sub-auto", "no"},       {"audio-file-auto", "no"},
        {"cover-art-auto", "no"},  {"sw-fast", "yes"},
    };
    for (const auto& o : options)
        mpv_set_option_string(m_mpv, o[0], o[1]);
    // The extent scheme must be registered before any load names it. On failure m_mpv stays null,
    // so every later call returns early and Open reports CANNOT_PLAY.
    if (mpv_initialize(m_mpv) < 0 || mpv_stream_cb_add_ro(m_mpv, kScheme, this, &MpvPlayer::OpenStream) < 0) {
        mpv_terminate_destroy(m_mpv);
        m_mpv = nullptr;
        return;
    }
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char*>(MPV_RENDER_API_TYPE_SW)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (mpv_render_context_create(&m_render, m_mpv, params) < 0)
        m_render = nullptr; // plays without pictures
    // These properties arrive as PROPERTY_CHANGE events in EventLoop, which keeps the frame size
    // and the end flag current.
    mpv_observe_property(m_mpv, 0, "dwidth", MPV_FORMAT_INT64);
    mpv_observe_property(m_mpv, 0, "dheight", MPV_FORMAT_INT64);
    mpv_observe_property(m_mpv, 0, "eof-reached", MPV_FORMAT_FLAG);
    m_events = std::thread([this] { EventLoop(); });
    if (m_render) {
        mpv_render_context_set_update_callback(
            m_render, [](void* self) { static_cast<MpvPlayer*>(self)->OnRenderUpdate(); }, this);
        m_renderer = std::thread([this] { RenderLoop(); });
    }
}

// Threads are told to quit first: m_quit is set under the lock for RenderLoop's wait, and
// mpv_wakeup returns EventLoop from mpv_wait_event. Both threads are joined before the mpv objects
// they use are freed.
void MpvPlayer::Release()
{
    {
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_mpv)
        mpv_wakeup(m_mpv);
    if (m_events.joinable())
        m_events.join();
    if (m_renderer.joinable())
        m_renderer.join();
    // The render context goes before the core it belongs to.
    if (m_render)
        mpv_render_context_free(m_render);
    if (m_mpv)
        mpv_terminate_destroy(m_mpv);
    // The player was made with new in get, so nothing may touch it after Release.
    delete this;
}

void MpvPlayer::Open(const MediaOpenParams* p)
{
    if (!m_mpv) {
        FormatError(PLAYER_ERROR_CANNOT_PLAY);
        return;
    }
    // The record comes from the program, but its texts are checked all the
    // same: an unterminated one would be read past its field.
    if (!p || !Terminated(p->name) || !Terminated(p->devicePath) || p->extentCount < 0 ||
        p->extentCount > kMaxExtents || (p->extentCount > 0 && !p->extents)) {
        FormatError(PLAYER_ERROR_SOURCE_GONE);
        return;
    }
    // Extents take priority over the name. Without them, only a name whose stat succeeded
    // (fileSize not -1) is handed to mpv as a path.
    std::string target;
    if (p->extentCount > 0) {
        std::lock_guard lock(m_lock);
        m_source.devicePath = p->devicePath;
        // The table is copied, so OpenStream reads this copy later rather than the caller's table.
        m_source.extents.assign(p->extents, p->extents + p->extentCount);
        m_source.dataSize = p->dataSize;
        target = std::string(kScheme) + "://extents";
    } else if (p->fileSize >= 0) {
        target = kv::U8(WStringView(p->name)); // a file the name gives, read by mpv itself
    } else {
        FormatError(PLAYER_ERROR_SOURCE_GONE);
        return;
    }
    m_sourceFailed = false;
    m_loaded = false;
    m_atEnd = false;
    // replace drops any current file. The answer comes later, as FILE_LOADED or an error END_FILE,
    // in EventLoop.
    const char* command[] = {"loadfile", target.c_str(), "replace", nullptr};
    if (mpv_command(m_mpv, command) < 0)
        FormatError(PLAYER_ERROR_CANNOT_PLAY);
}

void MpvPlayer::SetPause(bool pause)
{
    if (!m_mpv)
        return;
    int flag = pause ? 1 : 0;
    mpv_set_property(m_mpv, "pause", MPV_FORMAT_FLAG, &flag);
}

void MpvPlayer::Stop()
{
    if (!m_mpv)
        return;
    const char* command[] = {"stop", nullptr};
    mpv_command(m_mpv, command);
    // Clearing m_loaded stops Seek and GetPosition at once, without waiting for mpv's events.
    m_loaded = false;
}

void MpvPlayer::Seek(double seconds)
{
    if (!m_mpv || !m_loaded || !std::isfinite(seconds))
        return;
    // Negative targets become 0. An exact seek goes to the time asked rather than to a nearby key
    // frame.
    const std::string at = std::to_string(std::max(0.0, seconds));
    const char* command[] = {"seek", at.c_str(), "absolute+exact", nullptr};
    mpv_command(m_mpv, command);
}

bool MpvPlayer::GetPosition(double* seconds)
{
    if (!m_mpv || !m_loaded || !seconds)
        return false;
    // At the end the last frame's time lies short of the duration; the end is
    // reported as the whole seconds announced, so the display knows it came.
    if (m_atEnd) {
        *seconds = double(m_seconds.load());
        return true;
    }
    // False while mpv has no position to give.
    return mpv_get_property(m_mpv, "time-pos", MPV_FORMAT_DOUBLE, seconds) >= 0;
}

void MpvPlayer::EventLoop()
{
    for (;;) {
        // Blocks until an event arrives. Release's mpv_wakeup ends the wait, after which m_quit is
        // seen.
        mpv_event* e = mpv_wait_event(m_mpv, -1);
        {
            std::lock_guard lock(m_lock);
            // m_quit is checked before the event is handled, so nothing is posted once Release has
            // begun.
            if (m_quit)
                return;
        }
        switch (e->event_id) {
        case MPV_EVENT_FILE_LOADED: {
            double duration = 0;
            // A failed query, NaN, or a duration that is not positive all give 0, meaning unknown.
            if (mpv_get_property(m_mpv, "duration", MPV_FORMAT_DOUBLE, &duration) < 0 || !(duration > 0))
                duration = 0;
            // Whole seconds, rounded up: the display takes a position at or
            // past them for the end, which must not come before the end.
            m_seconds = int64_t(std::ceil(duration - 0.001));
            m_loaded = true;
            Post(WM_PLAYER_OPENED, uint64_t(m_seconds.load()), 0);
            break;
        }
        case MPV_EVENT_END_FILE: {
            const auto* end = static_cast<mpv_event_end_file*>(e->data);
            // Only error ends are reported. Ends from stop, replace or playing through are ignored
            // here.
            if (end->reason != MPV_END_FILE_REASON_ERROR)
                break;
            // Order decides the type: a failed extent open comes first, then an error after
            // loading means broken data, then an unrecognised format; anything else is
            // CANNOT_PLAY.
            int type = PLAYER_ERROR_CANNOT_PLAY;
            if (m_sourceFailed)
                type = PLAYER_ERROR_SOURCE_GONE;
            else if (m_loaded)
                type = PLAYER_ERROR_BAD_MEDIA;
            else if (end->error == MPV_ERROR_UNKNOWN_FORMAT)
                type = PLAYER_ERROR_NOT_MEDIA;
            m_loaded = false;
            FormatError(type);
            break;
        }
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto* prop = static_cast<mpv_event_property*>(e->data);
            // The format is checked before the data is read as int64. An eof-reached without a
            // flag value reads as false.
            if (prop->format == MPV_FORMAT_INT64 && std::strcmp(prop->name, "dwidth") == 0)
                m_width = *static_cast<int64_t*>(prop->data);
            else if (prop->format == MPV_FORMAT_INT64 && std::strcmp(prop->name, "dheight") == 0)
                m_height = *static_cast<int64_t*>(prop->data);
            else if (std::strcmp(prop->name, "eof-reached") == 0)
                m_atEnd = prop->format == MPV_FORMAT_FLAG && *static_cast<int*>(prop->data) != 0;
            break;
        }
        default:
            break;
        }
    }
}

void MpvPlayer::OnRenderUpdate()
{
    // mpv's own thread: no mpv call here, only a wake-up for the renderer.
    {
        std::lock_guard lock(m_lock);
        m_renderWanted = true;
    }
    m_wake.notify_all();
}

void MpvPlayer::RenderLoop()
{
    std::vector<uint8_t> storage;
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            m_wake.wait(lock, [this] { return m_renderWanted || m_quit; });
            if (m_quit)
                return;
            m_renderWanted = false;
        }
        // Only a new frame is rendered; other update reasons go back to waiting.
        if (!(mpv_render_context_update(m_render) & MPV_RENDER_UPDATE_FRAME))
            continue;
        int64_t w = m_width, h = m_height;
        if (w <= 0 || h <= 0)
            continue;
        // The scale keeps the aspect and never enlarges: 1920x1080 gives min(1, 0.667, 0.667) and
        // so 1280x720, while 640x480 stays as it is.
        const double scale = std::min({1.0, double(kMaxFrameWidth) / double(w), double(kMaxFrameHeight) / double(h)});
        int size[2] = {std::max(1, int(double(w) * scale)), std::max(1, int(double(h) * scale))};
        // Rows are padded to a multiple of 64 bytes: a width of 1000 needs 4000 bytes, giving a
        // stride of 4032. The 64 extra bytes of storage leave room to align the start.
        size_t stride = (size_t(size[0]) * 4 + 63) / 64 * 64;
        storage.resize(stride * size_t(size[1]) + 64);
        // mpv wants the pixels 64-byte aligned.
        auto* pixels = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 63) & ~uintptr_t(63));
        // rgb0 matches the R, G, B, unused layout that PresentFrame takes.
        char format[] = "rgb0";
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_SW_SIZE, size},
            {MPV_RENDER_PARAM_SW_FORMAT, format},
            {MPV_RENDER_PARAM_SW_STRIDE, &stride},
            {MPV_RENDER_PARAM_SW_POINTER, pixels},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        // The pixels are valid only during PresentFrame; storage is reused for the next frame.
        if (mpv_render_context_render(m_render, params) >= 0 && m_display)
            m_display->PresentFrame(pixels, size[0], size[1], stride);
    }
}

// mpv calls this for each kvextents URI. The URI is ignored and the source from the last Open is
// copied under the lock, so an Open running at the same time cannot change it halfway.
int MpvPlayer::OpenStream(void* self, char*, mpv_stream_cb_info* info)
{
    auto* player = static_cast<MpvPlayer*>(self);
    Source source;
    {
        std::lock_guard lock(player->m_lock);
        source = player->m_source;
    }
    auto stream = std::make_unique<ExtentStream>();
    if (!stream->Open(source.devicePath, std::move(source.extents), source.dataSize)) {
        // Lets EventLoop report SOURCE_GONE for the load error that follows.
        player->m_sourceFailed = true;
        return MPV_ERROR_LOADING_FAILED;
    }
    // From here mpv owns the stream, and close_fn deletes it when mpv closes it.
    info->cookie = stream.release();
    info->read_fn = [](void* cookie, char* buffer, uint64_t count) -> int64_t {
        return static_cast<ExtentStream*>(cookie)->Read(buffer, count);
    };
    info->seek_fn = [](void* cookie, int64_t offset) -> int64_t {
        auto* s = static_cast<ExtentStream*>(cookie);
        // Returns the new offset on success; a negative or past-end offset gives an error.
        return offset >= 0 && s->Seek(uint64_t(offset)) ? offset : int64_t(MPV_ERROR_GENERIC);
    };
    info->size_fn = [](void* cookie) -> int64_t { return int64_t(static_cast<ExtentStream*>(cookie)->Size()); };
    info->close_fn = [](void* cookie) { delete static_cast<ExtentStream*>(cookie); };
    return 0;
}

std::atomic<bool> g_started{false};

} // namespace

KV_EXPORT void start(void*)
{
    g_started = true;
}

// Each call makes a new player, or null when allocation fails; the player frees itself in Release.
KV_EXPORT MediaPlayer* get()
{
    return new (std::nothrow) MpvPlayer();
}

KV_EXPORT void stop()
{
    g_started = false;
}

// fetch has nothing to hand out and always returns null.
KV_EXPORT void* fetch()
{
    return nullptr;
}
