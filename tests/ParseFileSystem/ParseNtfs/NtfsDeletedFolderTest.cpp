// A folder in which half the files were deleted: the split into the live and
// the deleted tree renumbers each without searching the folder per file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "Base/WorkCount.h"
#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/Bytes.h"
#include "support/Options.h"

namespace {

using kvtest::RecordBuilder;

constexpr uint32_t kFolder = 64, kSpc = 8, kMftCluster = 4;

std::u16string FileName(uint32_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "file%06u.txt", i);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::vector<uint8_t> Named(uint32_t number, uint16_t flags, uint64_t parent, const std::u16string& name)
{
    RecordBuilder r(number, flags);
    r.Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0x01DA000000000000ull + number,
                                                                      0x01DA100000000000ull + number)));
    r.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(parent, name, 1)));
    if (!(flags & 2))
        r.Attr(RecordBuilder::Resident(0x80, std::vector<uint8_t>(16, uint8_t(number))));
    return r.Finish();
}

// An NTFS volume in memory whose folder "big" (record 64) holds n files,
// every other one deleted (its record no longer in use).
std::vector<uint8_t> HalfDeletedVolume(uint32_t n)
{
    const uint32_t records = kFolder + 1 + n;
    const uint64_t mftClusters = (uint64_t(records) * 1024 + 4095) / 4096;
    const uint64_t clusters = kMftCluster + mftClusters + 16;
    std::vector<uint8_t> image(clusters * 4096, 0);
    const auto boot = kvtest::NtfsBootSector(
        {.sectors = clusters * kSpc, .sectorsPerCluster = kSpc, .mftCluster = kMftCluster, .mirrorCluster = 2});
    std::copy(boot.begin(), boot.end(), image.begin());
    uint8_t* mft = image.data() + kMftCluster * 4096;
    auto put = [&](uint32_t number, const std::vector<uint8_t>& rec) {
        std::copy(rec.begin(), rec.end(), mft + uint64_t(number) * 1024);
    };
    // $MFT: one run of its clusters (4-byte length, 1-byte offset).
    std::vector<uint8_t> pairs = {0x14};
    for (int b = 0; b < 4; ++b)
        pairs.push_back(uint8_t(mftClusters >> (8 * b)));
    pairs.push_back(uint8_t(kMftCluster));
    RecordBuilder m(0, 1);
    m.Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(1, 1)));
    m.Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, u"$MFT", 3)));
    m.Attr(RecordBuilder::NonResident(0x80, pairs, uint64_t(records) * 1024, 0, mftClusters - 1));
    put(0, m.Finish());
    put(5, Named(5, 3, 5, u"."));
    put(kFolder, Named(kFolder, 3, 5, u"big"));
    for (uint32_t i = 0; i < n; ++i)
        put(kFolder + 1 + i, Named(kFolder + 1 + i, i % 2 ? 0 : 1, kFolder, FileName(i)));
    return image;
}

std::vector<std::u16string> ChildNames(const NodeTable& tree, uint32_t folder)
{
    std::vector<std::u16string> out;
    std::vector<uint32_t> ids;
    tree.GetChildIds(tree.GetNode(folder), ids, 0);
    for (uint32_t id : ids)
        out.emplace_back(tree.GetNode(id)->Name());
    std::sort(out.begin(), out.end());
    return out;
}

// Parses the volume, splits it as a scan's results do and renumbers both
// trees; the child-list work of the split.
uint64_t SplitHalfDeleted(uint32_t n)
{
    const std::vector<uint8_t> image = HalfDeletedVolume(n);
    PartInfo part;
    part.sectorCount = image.size() / 512;
    part.fileSystem = FS_NTFS;
    std::copy(image.begin(), image.begin() + 512, part.bootSector);
    kv::MemorySectorSource src(image);
    std::atomic<int> run{0};
    EXPECT_EQ(kv::ntfs::ParseNtfsVolume(&run, part, src, fstest::Env()), 1);
    part.RebuildTree(1);
    NodeTable deleted;
    kv::ResetWork();
    EXPECT_EQ(PickDeletedNodes(part.Tree(), deleted, FS_NTFS), 1);
    part.CompactNodeIds();
    const uint64_t steps = kv::WorkDone(kv::Work::ChildListSteps);

    std::vector<std::u16string> live, gone;
    for (uint32_t i = 0; i < n; ++i)
        (i % 2 ? gone : live).push_back(FileName(i));
    uint32_t big = 0;
    EXPECT_TRUE(part.Tree().FindChildByName(u"big", NODE_ID_ROOT, big));
    EXPECT_EQ(ChildNames(part.Tree(), big), live);
    uint32_t goneBig = 0;
    EXPECT_TRUE(deleted.FindChildByName(u"big", NODE_ID_ROOT, goneBig));
    EXPECT_EQ(ChildNames(deleted, goneBig), gone);
    EXPECT_LT(part.NodeCount(), n / 2 + kFolder + 16);
    return steps;
}

} // namespace

TEST(NtfsDeletedFolder, HalfDeletedFolderSplitsInWorkThatFollowsItsFiles)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    // Sizes at which the ids shrink by a chunk or more (the trees are renumbered).
    const uint64_t small = SplitHalfDeleted(16000);
    const uint64_t large = SplitHalfDeleted(64000);
    ASSERT_GT(small, 0u);
    EXPECT_LE(large, 4 * small + small / 4);
}
