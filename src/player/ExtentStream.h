// Reads a found file through its extents on the device: the bytes of the
// extents in order, cut at the file's length. The player's stream reads
// through this; nothing is copied aside.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/PlayerApi.h"

class ExtentStream {
public:
    ExtentStream() = default;
    ~ExtentStream();
    ExtentStream(const ExtentStream&) = delete;
    ExtentStream& operator=(const ExtentStream&) = delete;

    // Opens the device read-only. dataSize 0 (or above the extents' whole
    // length) reads the extents whole. false when the device does not open or
    // an extent is empty or lies past the device's end.
    bool Open(const std::string& devicePath, std::vector<MediaExtent> extents, uint64_t dataSize);
    uint64_t Size() const { return m_size; }
    // Reads at the current position; the count read, 0 at the end, -1 on a
    // read error.
    int64_t Read(void* buffer, uint64_t count);
    // false for a position past the end.
    bool Seek(uint64_t position);
    uint64_t Position() const { return m_position; }

private:
    int m_fd = -1;
    std::vector<MediaExtent> m_extents;
    std::vector<uint64_t> m_starts; // file byte where each extent begins
    uint64_t m_size = 0;
    uint64_t m_position = 0;
};
