// The extents of found files by the file system of their tree.
#include <gtest/gtest.h>

#include <cstring>

#include "Base/MemAlloc.h"
#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

// Replaces whatever the caller passed in with one run that begins one sector after the node's data
// start (1000 + 1 = 1001 for builder files). That value differs from the data start, which shows
// whether the FAT32 reader or the built-in path produced the run.
int FakeReader(const PartInfo&, const FileNode& n, std::vector<FileRun>& out)
{
    out.assign(1, FileRun{0, 0, n.dataStart + 1, 8});
    return 1;
}

// A found file's run starts at its data start and covers size / 512 sectors rounded up. Example:
// 513 bytes gives 513 / 512 = 1 with 1 left over, so 2 sectors. Size 0 still yields one run, with
// zero sectors.
TEST(FileRunsTest, SignatureRunsRoundUpToWholeSectors)
{
    struct Case {
        uint64_t size, sectors;
    } cases[] = {{0, 0}, {1, 1}, {512, 1}, {513, 2}, {~0ull, (~0ull / 512) + 1}};
    for (const Case& c : cases) {
        TreeBuilder b(FS_FOUND_FILES, u"F");
        const uint32_t id = b.File(NODE_ID_ROOT, u"x.jpg", c.size, 44);
        std::vector<FileRun> runs;
        ASSERT_EQ(GetNodeRuns(b.part(), id, runs), 1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].startSector, 1000u);
        EXPECT_EQ(runs[0].sectorCount, c.sectors) << "size " << c.size;
    }
}

// Registration is process-wide, so the FAT32 fake is removed again at the end. The NTFS slot is
// cleared so that no reader is registered for NTFS.
TEST(FileRunsTest, DispatchByFileSystem)
{
    RegisterNodeRunsReader(FS_FAT32, FakeReader);
    RegisterNodeRunsReader(FS_NTFS, nullptr);
    struct Case {
        int fs;
        uint8_t spc;
        bool fatCopy;
        int result;
        uint64_t start; // of the first run
    } cases[] = {
        {FS_FAT32, 8, false, 1, 1001},
        {FS_FAT32, 0, false, 0, 0},          // no sectors per cluster: no runs
        {FS_FAT32_REBUILT, 0, true, 1, 1001},
        {FS_FAT32_REBUILT, 0, false, 1, 1000}, // no FAT copy: from the data start
        {FS_EXFAT_REBUILT, 0, false, 1, 1000},
        {FS_NTFS, 0, false, 0, 0},           // no reader registered
        {FS_VIRTUAL, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        TreeBuilder b(c.fs, u"V");
        // Byte 13 of a FAT boot sector holds the sectors per cluster, the value each case sets as
        // spc.
        b.part().bootSector[13] = c.spc;
        if (c.fatCopy) {
            b.part().Tree().fatCopy = static_cast<uint8_t*>(AllocMem(512, 1));
            b.part().Tree().fatBytes = 512;
        }
        const uint32_t id = b.File(NODE_ID_ROOT, u"f.bin", 4096);
        std::vector<FileRun> runs{FileRun{1, 2, 3, 4}};
        EXPECT_EQ(GetNodeRuns(b.part(), id, runs), c.result) << "fs " << c.fs;
        EXPECT_EQ(runs.empty() ? 0 : runs[0].startSector, c.start) << "fs " << c.fs;
        // An id with no node returns 0 and leaves the vector empty.
        EXPECT_EQ(GetNodeRuns(b.part(), 999, runs), 0);
        EXPECT_TRUE(runs.empty());
    }
    RegisterNodeRunsReader(FS_FAT32, nullptr);
}

// With NODE_OWN_RUNS set, an NTFS node's runs come from its own fragment list.
TEST(FileRunsTest, OwnRunsComeFromTheFragments)
{
    TreeBuilder b(FS_NTFS, u"V");
    const uint32_t id = b.File(NODE_ID_ROOT, u"v.mov", 10000, 67);
    FileNode* n = b.part().GetNode(id);
    // The fragments are read as 64-bit pairs of start sector and sector count, two pairs here.
    const uint64_t frags[4] = {100, 8, 500, 12};
    n->fragments = static_cast<uint8_t*>(AllocMem(sizeof frags, 1));
    std::memcpy(n->fragments, frags, sizeof frags);
    // runInfo gives the number of pairs, so both pairs become runs, and the second is {500, 12}
    // with no clusters.
    n->runInfo = 2;
    n->flags = n->flags | NODE_OWN_RUNS;
    std::vector<FileRun> runs;
    ASSERT_EQ(GetNodeRuns(b.part(), id, runs), 1);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].startSector, 500u);
    EXPECT_EQ(runs[1].sectorCount, 12u);
    EXPECT_EQ(runs[1].clusterCount, 0u);
}

} // namespace
