// The boundary between the program and the media player plug-in
// (libkvplayer.so beside the program): the open record that names what to
// play, the messages the player sends to the display, the player interface
// the program calls, and the four entry points the program binds by name.
// The plug-in is built with this header only; nothing else of the program
// crosses the boundary.
#pragma once

#include <cstddef>
#include <cstdint>

// Messages from the player to its display, with their parameters.
enum PlayerMessage : uint32_t {
    WM_PLAYER_OPENED = 0x5F4,       // wParam: duration in whole seconds (0: unknown)
    WM_PLAYER_RESUME = 0x5F8,       // the player asks to go on playing
    WM_PLAYER_FORMAT_ERROR = 0x5FB, // wParam: error type 0-3; lParam != 0: name the type
};
// The display's notice to the pane: a click on the video, or a format error.
constexpr uint32_t WM_VIDEOWND_NOTIFY = 0x8D28;
constexpr uint32_t VIDEOWND_FORMAT_ERROR = 0x400 + 511;

// Error types of WM_PLAYER_FORMAT_ERROR.
enum PlayerErrorType : int32_t {
    PLAYER_ERROR_SOURCE_GONE = 0,   // the device or file cannot be opened
    PLAYER_ERROR_CANNOT_PLAY = 1,   // the media opened but does not play
    PLAYER_ERROR_NOT_MEDIA = 2,     // no known media format
    PLAYER_ERROR_BAD_MEDIA = 3,     // a media format with broken data
};

// One extent of the media on the device: 512-byte sectors.
struct MediaExtent {
    uint64_t startSector;
    uint64_t sectorCount;
};
static_assert(sizeof(MediaExtent) == 16);

// The open record: 928 bytes, zero-filled by the program, read by the player
// during Open only (the extent table stays valid while the media plays).
struct MediaOpenParams {
    int32_t reserved0;          // 0
    int32_t reserved4;          // -1
    int32_t reserved8;          // -1
    uint8_t pad12[4];
    int64_t fileSize;           // size of the named file; -1 when it cannot be examined
    int32_t reserved24;         // -1
    uint8_t pad28[4];
    uint64_t dataSize;          // exact byte length of the extents' file; 0: their whole length
    double reserved40;          // -1.0
    uint8_t pad48[56];
    int32_t reserved104;        // -1
    uint8_t pad108[20];
    char16_t name[260];         // UTF-16, NUL-terminated
    int32_t extentCount;        // 0 when no extents are given
    uint8_t pad652[4];
    const MediaExtent* extents; // owned by the caller; null when none
    char devicePath[264];       // UTF-8, NUL-terminated; empty when no extents
};
static_assert(sizeof(MediaOpenParams) == 928);
static_assert(offsetof(MediaOpenParams, fileSize) == 16);
static_assert(offsetof(MediaOpenParams, dataSize) == 32);
static_assert(offsetof(MediaOpenParams, reserved40) == 40);
static_assert(offsetof(MediaOpenParams, reserved104) == 104);
static_assert(offsetof(MediaOpenParams, name) == 128);
static_assert(offsetof(MediaOpenParams, extentCount) == 648);
static_assert(offsetof(MediaOpenParams, extents) == 656);
static_assert(offsetof(MediaOpenParams, devicePath) == 664);

// Where the player draws and sends its messages. Both calls come from the
// player's own threads; an implementation hands them to its interface thread
// without waiting for it.
class PlayerDisplay {
public:
    virtual void PostPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    // One video frame, 4 bytes a pixel (R, G, B, unused), valid during the call.
    virtual void PresentFrame(const uint8_t* pixels, int width, int height, size_t stride) = 0;

protected:
    ~PlayerDisplay() = default;
};

// The player object "get" hands out. The program calls SetDisplayWindow, then
// Init, then Open; Stop then Release last (no message arrives after Release).
class MediaPlayer {
public:
    virtual void Init() = 0;
    virtual void Release() = 0;
    virtual void SetDisplayWindow(PlayerDisplay* display) = 0;
    // Answers with WM_PLAYER_OPENED or WM_PLAYER_FORMAT_ERROR.
    virtual void Open(const MediaOpenParams* params) = 0;
    virtual void Play() = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Seek(double seconds) = 0;
    // true when a position was written.
    virtual bool GetPosition(double* seconds) = 0;

protected:
    ~MediaPlayer() = default;
};

// The plug-in's entry points, bound by these names.
extern "C" {
using PlayerStartFn = void (*)(void* host);
using PlayerGetFn = MediaPlayer* (*)();
using PlayerStopFn = void (*)();
using PlayerFetchFn = void* (*)();
}
constexpr const char* kPlayerLibraryName = "libkvplayer.so";
