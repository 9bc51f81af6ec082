// Shared helpers of the test suites: scratch folders, external tools, and
// file-system images made at test time with the real tools.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

struct CmdResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs a shell command line; the caller quotes arguments (see Quote).
CmdResult Run(const std::string& commandLine);
std::string Quote(const std::string& arg);

bool HaveTool(const std::string& name);

// An executable of build/bin (KV_BIN_DIR, else the folder of this test).
std::string BinPath(const std::string& name);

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
void WriteAll(const fs::path& file, const void* data, size_t size);
inline void WriteAll(const fs::path& file, const std::vector<uint8_t>& data)
{
    WriteAll(file, data.data(), data.size());
}
// Creates (or truncates) a sparse file of the given size.
void MakeSparseFile(const fs::path& file, uint64_t bytes);
// Deterministic pseudo-random bytes for file contents.
std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed);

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

// A loop device over an image file (read-only unless asked), detached on
// destruction.
class LoopDevice {
public:
    explicit LoopDevice(const fs::path& image, bool partitions = true, bool readOnly = true);
    ~LoopDevice();
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    bool ok() const { return !m_dev.empty(); }
    const std::string& error() const { return m_error; }
    const std::string& device() const { return m_dev; } // "/dev/loopN"
    void Detach();

private:
    std::string m_dev;
    std::string m_error;
};

// One line of The Sleuth Kit's `fls -r -p` (run with TZ=UTC): the path below
// the root, the folder and deleted marks, and the metadata address that icat
// takes. offsetSectors is the volume's first sector in a disk image.
struct FlsEntry {
    std::string path;
    bool dir = false;
    bool deleted = false;
    std::string address;
};
std::vector<FlsEntry> FlsListing(const fs::path& image, uint64_t offsetSectors = 0);
// `icat` of one address: the file's bytes as The Sleuth Kit reads them.
std::vector<uint8_t> IcatBytes(const fs::path& image, const std::string& address, uint64_t offsetSectors = 0);

} // namespace kvtest
