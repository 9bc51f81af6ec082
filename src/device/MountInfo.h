// The mounts of /proc/self/mountinfo, read by the device enumeration (mount
// points of volumes) and by the copy-out's output guard (what storage a
// folder's mount writes to).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// One mount: what is mounted, where, and from which device number.
struct MountEntry {
    std::string fsType;
    std::string source;       // escapes decoded
    std::string superOptions; // as written: options carry escapes of their own
    std::string mountPoint;   // escapes decoded
    uint32_t major = 0, minor = 0;
};

// Parses mountinfo text; lines that do not read as a mount are skipped.
std::vector<MountEntry> ParseMountInfo(const std::string& text);
// The mounts listed in a mountinfo file (none when it cannot be read).
std::vector<MountEntry> ReadMountInfo(const std::string& path);
// mountinfo writes blanks and a few other bytes as \ooo.
std::string UnescapeMountField(const std::string& text);

} // namespace kv
