// The program's side of the player plug-in: finds and loads libkvplayer.so
// beside the program, binds its entry points and hands out players; fills
// the open record. Without the library there are no players and the
// program previews as before.
#pragma once

#include <string>

#include "player/PlayerApi.h"
#include "platform/Utf.h"

// The library's full path: the folder of the program's own file.
std::string PlayerLibraryPath();

class PlayerFactory {
public:
    explicit PlayerFactory(std::string libraryPath = PlayerLibraryPath()) : m_path(std::move(libraryPath)) {}
    virtual ~PlayerFactory() { Unload(); }
    PlayerFactory(const PlayerFactory&) = delete;
    PlayerFactory& operator=(const PlayerFactory&) = delete;

    // Loads the library and starts it once; false when it is missing or lacks
    // an entry point (the next call tries again).
    virtual bool LoadPlayerLibrary();
    // A new player, or null without the library.
    virtual MediaPlayer* GetPlayer();
    void* Fetch();
    // Stops and unloads the library. Every player it gave must be released.
    void Unload();
    // Another library file (tests); unloads the current one first.
    void SetLibraryPath(std::string path);
    const std::string& LibraryPath() const { return m_path; }

private:
    std::string m_path;
    void* m_module = nullptr;
    PlayerStartFn m_start = nullptr;
    PlayerGetFn m_get = nullptr;
    PlayerStopFn m_stop = nullptr;
    PlayerFetchFn m_fetch = nullptr;
    bool m_started = false;
};

// The process's one factory: the library is started once and stopped at exit.
PlayerFactory& ThePlayerFactory();

// Copies the name into the record (false for a null name or one of 260
// characters or more, which is left out) and sets the file size from the
// named file; false when it names no file (the size stays -1).
bool SetMediaPath(MediaOpenParams* record, const char16_t* name);

// Fills a zeroed record: the fixed values, the name, and with extents their
// count, table and device path. false when the device path does not fit
// (it is never cut: a cut path names another file).
bool FillMediaOpenParams(MediaOpenParams& record, WStringView name, int32_t extentCount,
                         const MediaExtent* extents, const std::string& devicePath, uint64_t dataSize);
