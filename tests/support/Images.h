// File-system images made at test time with the real tools, each run as a
// user runs it: the tool's default options plus only what the test is about
// (a label, a cluster size, FAT32 on a small volume). A maker says what
// happened; KV_ASSERT_MADE skips the test with the reason when a tool or
// root is missing and fails it when a tool fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

struct Made {
    std::string skip;  // a missing tool or root: the test cannot run here
    std::string error; // a tool failed
    bool ok() const { return skip.empty() && error.empty(); }
    // The reason in one text (for makers called outside a test body).
    std::string why() const { return skip.empty() ? error : skip; }
};

#define KV_ASSERT_MADE(...)                                                          \
    do {                                                                             \
        const ::kvtest::Made kvMade_ = (__VA_ARGS__);                                \
        if (!kvMade_.skip.empty())                                                   \
            GTEST_SKIP() << kvMade_.skip;                                            \
        ASSERT_TRUE(kvMade_.error.empty()) << kvMade_.error;                         \
    } while (0)

// After a helper that used KV_ASSERT_MADE: ends the test when that helper
// skipped or failed it.
#define KV_STOP_IF_NOT_MADE()                                                        \
    do {                                                                             \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())      \
            return;                                                                  \
    } while (0)

// Skip reason for tools that are not installed ("" when all are); root too
// when asked.
Made Need(std::initializer_list<const char*> tools, bool root = false);
// Runs a command line; an error with the command and its output on failure.
Made Sh(const std::string& commandLine);

// A fresh sparse image file of that many MiB formatted by the tool
// ("mkntfs -F -Q", "mkfs.fat", "mkfs.exfat") with the extra options.
Made MakeNtfsImage(const fs::path& image, uint64_t mib, const std::string& options = "");
Made MakeFatImage(const fs::path& image, uint64_t mib, const std::string& options = "");
Made MakeExfatImage(const fs::path& image, uint64_t mib, const std::string& options = "");
// The same tools over an image file that exists, as a user formats a card
// again: what the old volume left outside the new one's structures stays.
Made FormatNtfs(const fs::path& image, const std::string& options = "");
Made FormatFat(const fs::path& image, const std::string& options = "");
Made FormatExfat(const fs::path& image, const std::string& options = "");
// Where an exFAT image keeps its up-case table (as mkfs.exfat lays it out:
// one contiguous run), and the root folder entry that describes it.
struct ExfatUpcaseSpot {
    uint64_t tableOffset = 0; // bytes into the image
    uint64_t tableBytes = 0;
    uint64_t entryOffset = 0; // the 32-byte up-case entry of the root folder
};
Made FindExfatUpcaseTable(const fs::path& image, ExfatUpcaseSpot& out);
// The tool for a test table, by the file system it makes.
using ImageFormatter = Made (*)(const fs::path& image, const std::string& options);

// mtools on a FAT volume in an image, the volume starting at a sector of it:
// Mtools(img)("mcopy", Quote(file) + " ::/docs/").
class Mtools {
public:
    explicit Mtools(const fs::path& image, uint64_t firstSector = 0);
    Made operator()(const std::string& tool, const std::string& args) const;
    // The tree below a folder copied into the root, then the named paths
    // ("docs/gone.txt") deleted.
    Made CopyTree(const fs::path& folder, const std::vector<std::string>& thenDelete = {}) const;

private:
    std::string m_image;
};

// NtfsWindowsNames: ntfs-3g with windows_names, as desktop mounters use it:
// names Windows refuses (CON, nul.txt, a trailing dot) are refused.
enum class MountFs { Ntfs, NtfsWindowsNames, Exfat };

// A read-write mount of an NTFS (ntfs-3g) or exFAT (exfat-fuse) image,
// flushed and unmounted on destruction. exfat-fuse run by root wants a block
// device, so an exFAT image is mounted through a loop device of its own.
class VolumeMount {
public:
    VolumeMount(const fs::path& image, MountFs fs);
    ~VolumeMount();
    VolumeMount(const VolumeMount&) = delete;
    VolumeMount& operator=(const VolumeMount&) = delete;
    const Made& made() const { return m_made; }
    const fs::path& dir() const;
    void Unmount();
    // The tree below a folder copied in, then the named paths deleted (after
    // a flush, so their clusters were written).
    Made CopyTree(const fs::path& folder, const std::vector<std::string>& thenDelete = {});

private:
    Made m_made;
    std::unique_ptr<LoopDevice> m_loop;
    std::unique_ptr<Mount> m_mount;
};

// Partitioned disks. A partition of `sectors` sectors at `start` with an MBR
// type byte (0 sectors: to the end of the disk); on GPT every entry is a
// basic data partition.
struct DiskPart {
    uint64_t start;
    uint64_t sectors;
    uint8_t type = 0x07;
};
// A fresh sparse disk image of that many sectors, partitioned by sfdisk.
Made MakeMbrDisk(const fs::path& image, uint64_t sectors, const std::vector<DiskPart>& parts);
// The same with an sfdisk script of its own (logical partitions, sizes left
// to the tool).
Made MakeMbrDiskByScript(const fs::path& image, uint64_t sectors, const std::string& sfdiskScript);
// A fresh sparse disk image partitioned by sgdisk.
Made MakeGptDisk(const fs::path& image, uint64_t sectors, const std::vector<DiskPart>& parts);

// Copies a volume image into a disk image at a sector, leaving the disk's
// holes where the volume has zeros.
Made PlaceVolume(const fs::path& disk, const fs::path& volume, uint64_t firstSector);
// An NTFS volume in a partition of a disk, made as mkntfs makes it on that
// partition (the partition's start as its hidden sectors).
Made MakeNtfsIn(const fs::path& disk, uint64_t firstSector, uint64_t sectors);
// A FAT volume of mkfs.fat at a sector of a disk image.
Made MakeFatIn(const fs::path& disk, uint64_t firstSector, uint64_t sectors, const std::string& options = "");

} // namespace kvtest
