// Shared helpers of the test suites: scratch folders, files, external
// tools, mounts and loop devices. Images made with the real tools are in
// support/Images.h, The Sleuth Kit in support/Oracle.h, byte builders in
// support/Bytes.h and scoped settings in support/Settings.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Shell.h"

namespace kvtest {

namespace fs = std::filesystem;

// A fresh folder below KV_TEST_TMP (or the system temp folder), removed with
// its contents when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "t");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// Environment variables set for a scope: each gets its old value back (or
// is removed again) when the object goes, so no test leaves a variable
// behind, least of all one naming a folder it removed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& Set(const std::string& name, const std::string& value);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

bool HaveTool(const std::string& name);

// An executable of build/bin (KV_BIN_DIR, else the folder of this test).
std::string BinPath(const std::string& name);
// The headless harness.
inline std::string ProbeBin() { return BinPath("kvprobe"); }

// The value of a key in a one-line JSON object: a string (escapes decoded) or
// a bare token. Empty when the key is missing.
std::string JsonField(const std::string& line, const std::string& key);
// The lines of a program's output that are JSON objects (start with '{').
std::vector<std::string> JsonLines(const std::string& output);
bool IsRoot();

// Skips the current test with a printed reason when a tool is missing or the
// test needs root. Use as: KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
#define KV_REQUIRE_TOOLS(...)                                                        \
    do {                                                                             \
        for (const char* kvTool_ : {__VA_ARGS__})                                    \
            if (!::kvtest::HaveTool(kvTool_))                                        \
                GTEST_SKIP() << "tool not installed: " << kvTool_;                  \
    } while (0)
#define KV_REQUIRE_ROOT()                                                            \
    do {                                                                             \
        if (!::kvtest::IsRoot())                                                     \
            GTEST_SKIP() << "needs root (FUSE mounts and loop devices)";             \
    } while (0)

std::vector<uint8_t> ReadAll(const fs::path& file);
// An image's 512-byte sectors against the source's at the same place: the
// sectors that differ (each handed to differs) and the end of the last one
// that is equal, for checking what a cloned image kept.
struct ImageMatch {
    uint64_t differing = 0, readTo = 0;
};
ImageMatch MatchImage(const std::vector<uint8_t>& source, const std::vector<uint8_t>& image,
                      const std::function<void(uint64_t sector, const uint8_t* bytes)>& differs);
void WriteAll(const fs::path& file, const void* data, size_t size);
inline void WriteAll(const fs::path& file, const std::vector<uint8_t>& data)
{
    WriteAll(file, data.data(), data.size());
}
// Writes bytes into an existing file at a byte offset, or at a sector.
void WriteAt(const fs::path& file, uint64_t offset, const void* data, size_t size);
inline void WriteAt(const fs::path& file, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    WriteAt(file, offset, bytes.data(), bytes.size());
}
inline void WriteSector(const fs::path& file, uint64_t lba, const std::vector<uint8_t>& bytes)
{
    WriteAt(file, lba * 512, bytes);
}
// Bytes of a file at an offset (zeros past its end).
std::vector<uint8_t> ReadAt(const fs::path& file, uint64_t offset, size_t size);
// Creates (or truncates) a sparse file of the given size.
void MakeSparseFile(const fs::path& file, uint64_t bytes);
// This process holds the file open (a descriptor of /proc/self/fd leads to
// it): what a test waits for before it changes a file that another of its
// threads reads.
bool ProcessHasOpen(const fs::path& file);
// Every regular file below a folder: path relative to it and size, sorted.
std::vector<std::pair<std::string, uint64_t>> FilesBelow(const fs::path& folder);
// Deterministic pseudo-random bytes for file contents, and a file of them.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);
inline void WritePattern(const fs::path& file, size_t size, uint32_t seed) { WriteAll(file, PatternBytes(size, seed)); }
// A name of `length` characters (ASCII): `tag`, filler letters, then `ext`.
std::string NameOfLength(const std::string& tag, size_t length, const std::string& ext = "");
// A JPEG the scan's reader can measure: start of image, an APP0 segment, a
// scan header, entropy-coded bytes (no FF among them) and the end marker.
std::vector<uint8_t> CarvableJpeg(size_t size, uint32_t seed);

// A file's bytes read through its runs (anything with startSector and
// sectorCount) from an image in memory, cut at its size.
template <typename Run>
std::vector<uint8_t> BytesThroughRuns(const std::vector<uint8_t>& image, const std::vector<Run>& runs, uint64_t size)
{
    std::vector<uint8_t> out;
    for (const Run& r : runs) {
        const uint64_t from = r.startSector * 512;
        if (from >= image.size())
            continue;
        const uint64_t take = std::min<uint64_t>(r.sectorCount * 512, image.size() - from);
        out.insert(out.end(), image.begin() + long(from), image.begin() + long(from + take));
        if (out.size() >= size)
            break;
    }
    if (out.size() > size)
        out.resize(size);
    return out;
}

// A FUSE or kernel mount of an image, unmounted (lazily if busy) on
// destruction. mountCommand must mount onto the given folder.
class Mount {
public:
    // e.g. Mount(img, "ntfs-3g {img} {dir}") — {img} and {dir} are replaced
    // by the quoted paths.
    Mount(const fs::path& image, const std::string& commandTemplate);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const fs::path& dir() const { return m_dir; }
    // Flushes and unmounts now (e.g. before reading the image).
    void Unmount();

private:
    fs::path m_dir;
    bool m_ok = false;
    bool m_mounted = false;
    std::string m_error;
};

// An ext4 volume that takes more than its disk can hold: its image of
// volumeBytes lies on a tmpfs of storeBytes, so that write() takes data whose
// write-back fails later, as on storage that is thin or failing. Needs root,
// mkfs.ext4 and loop devices; unmounted on destruction.
class OvercommittedVolume {
public:
    OvercommittedVolume(uint64_t storeBytes, uint64_t volumeBytes);
    bool ok() const { return m_volume && m_volume->ok(); }
    const std::string& error() const { return m_error; }
    const fs::path& dir() const { return m_volume->dir(); }

private:
    std::unique_ptr<Mount> m_store;
    std::unique_ptr<Mount> m_volume; // after m_store: goes first
    std::string m_error;
};

// A loop device over an image file (read-only unless asked; a byte range of
// it when sizeBytes is not 0), detached on destruction. The object keeps the
// node open for its life, so the number stays its own even when another
// process detaches it by number; the kernel detaches it at the last close,
// also when the test dies. It never touches the number once its own attach
// is gone: another test may have the number by then.
class LoopDevice {
public:
    // sectorBytes: the logical sector size the device shows (0: 512).
    explicit LoopDevice(const fs::path& image, bool partitions = true, bool readOnly = true, uint64_t offsetBytes = 0,
                        uint64_t sizeBytes = 0, uint32_t sectorBytes = 0);
    virtual ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !m_dev.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& device() const { return m_dev; } // "/dev/loopN"
    // Lets the device go and waits (bounded) until the kernel has detached
    // it: a program may hold the node a moment after it ended, and the file
    // below stays busy until then. False when it was still attached at the
    // end of the wait.
    bool Detach();
    // Detaches, then attaches image under the same number, as a card put in
    // the reader the last one left; false when another process took the
    // number meanwhile.
    bool AttachAgain(const fs::path& image);
    // Puts another image of the same size under the read-only device, as a
    // card swapped in its reader: the kernel gives it a new medium number
    // and reports a change, not a removal.
    bool SwapImage(const fs::path& image);
    // Whether the number still holds this object's attach (not one made
    // since by another process).
    bool IsAttached() const;

private:
    bool Attach(const fs::path& image, const std::string& node);
    void Identify();

    std::string m_dev;
    std::string m_error;
    int m_fd = -1;
    bool m_partitions, m_readOnly;
    uint64_t m_offset, m_size;
    uint32_t m_sectorBytes;
    // What tells this attach from a later one under the number: the disk's
    // medium number (diskseq), else (older kernels) the file's path.
    uint64_t m_medium = 0;
    std::string m_backing;
};

} // namespace kvtest
