// What the kvprobe subcommands share: the engine set-up, the tree walk, JSON
// text and the safe output of one found file into an output folder.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "content/PartListSource.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kvprobe {

// Settings, the file-type catalogue and the registrations of every parser
// that is built, as the full product has them.
void SetUpEngine();

// A JSON string literal of the text (UTF-8, escaped).
std::string Json(WStringView text);

struct Entry {
    uint32_t id;
    WString path;
};
// Every visible file and folder below the root, parents before children.
std::vector<Entry> WalkTree(const PartInfo& part);

int OpenDirAt(int parent, const std::string& name);

class FdGuard {
public:
    explicit FdGuard(int fd = -1) : m_fd(fd) {}
    ~FdGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Writes files of one tree below a folder descriptor, making their folders
// from cleaned names without following links.
class Recoverer {
public:
    Recoverer(int volumeDir, const PartInfo& part) : m_root(volumeDir), m_part(part) { m_source.entries.push_back(part); }
    ~Recoverer() { m_dev.Close(); }
    Recoverer(const Recoverer&) = delete;
    Recoverer& operator=(const Recoverer&) = delete;

    // Writes one file; the relative output path in outPath. 1 on success.
    int Recover(uint32_t id, std::string& outPath);

private:
    int m_root;
    const PartInfo& m_part;
    PartListSource m_source;
    DevHandle m_dev;
    std::map<uint32_t, std::string> m_dirNames;
};

// The JSON lines of `kvprobe list`: a volume, and a file of volume `volume`.
void PrintVolume(size_t index, const PartInfo& volume);
void PrintFile(size_t volume, const Entry& entry, const FileNode* node);

// kvprobe scan IMAGE OUTDIR [--list] (ProbeScan.cpp).
int RunScan(const char* image, const char* outDir, bool listOnly);

} // namespace kvprobe
