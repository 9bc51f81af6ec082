// Device enumeration: gaps, filters, mountinfo, and two real loop devices.
#include "device/DevEnum.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Builds a whole-disk record whose sectorCount and deviceSectors are both `sectors`, so the gap
// code sees one size whichever field it reads.
PartInfo Disk(int32_t number, uint64_t sectors, int removable = 0)
{
    PartInfo d;
    d.kind = PART_KIND_DISK;
    d.diskNumber = number;
    d.sectorCount = d.deviceSectors = sectors;
    d.removable = removable;
    d.devicePath = u"/dev/sdz";
    return d;
}

PartInfo Volume(int32_t disk, uint64_t first, uint64_t count)
{
    PartInfo v;
    v.kind = PART_KIND_VOLUME;
    v.diskNumber = disk;
    v.isVolume = 1;
    v.volumePath = u"/dev/sdz1";
    v.firstSectorOnDisk = first;
    v.sectorCount = count;
    return v;
}

using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;
// Runs ListDiskGaps and reduces each result to (firstSector, sectorCount), checking along the way
// that every gap comes back as a raw region.
Gaps GapsOf(const PartInfo& disk, const PartInfoList& volumes, int scanOp = 0)
{
    PartInfoList gaps;
    ListDiskGaps(disk, volumes, gaps, scanOp);
    Gaps out;
    for (const PartInfo& g : gaps) {
        EXPECT_EQ(g.kind, PART_KIND_RAW_REGION);
        out.emplace_back(g.firstSector, g.sectorCount);
    }
    return out;
}

// A region of disk 0 as the scan's source.
PartInfo DiskRegion(uint64_t first, uint64_t count)
{
    PartInfo r;
    r.firstSector = first;
    r.sectorCount = count;
    return r;
}

TEST(DevEnum, DiskGaps)
{
    // With 3,000,000 sectors and a volume from 2048, a tail of 102400 free sectors is not listed
    // as a gap, but 102401 is (from 2,897,599).
    const PartInfo disk = Disk(1, 3'000'000);
    // Volumes from 2048 leaving exactly 102400 free at the end: no gap.
    EXPECT_EQ(GapsOf(disk, {Volume(1, 2048, 3'000'000 - 2048 - 102400)}), Gaps{});
    // 102401 free at the end, and volumes of another disk do not count.
    EXPECT_EQ(GapsOf(disk, {Volume(1, 2048, 3'000'000 - 2048 - 102401), Volume(2, 0, 3'000'000)}),
              (Gaps{{3'000'000 - 102401, 102401}}));
    // A free stretch of 1'000'000 between volumes; not listed for a deep scan.
    const PartInfoList two = {Volume(1, 1'200'000, 1'800'000), Volume(1, 2048, 197952)};
    // The volumes are given out of order: 2048 + 197952 ends the first at 200000, and the second
    // starts at 1,200,000, so the gap is (200000, 1,000,000); the 2048 leading sectors are not
    // reported.
    EXPECT_EQ(GapsOf(disk, two), (Gaps{{200000, 1'000'000}}));
    // scanOp 1 drops the gap between the volumes.
    EXPECT_EQ(GapsOf(disk, two, 1), Gaps{});
    // A nested range must not open a false gap inside the outer volume.
    EXPECT_EQ(GapsOf(disk, {Volume(1, 2048, 2'900'000), Volume(1, 500'000, 10'000)}), Gaps{});
    // A disk without volumes is one gap.
    EXPECT_EQ(GapsOf(disk, {}), (Gaps{{0, 3'000'000}}));
}

TEST(DevEnum, SmallRemovableDisksKeepTheirGapsAndBareDisksAreListed)
{
    // No partition-table hook installed: gaps stay raw regions.
    const PartInfoList disks = {Disk(0, 4'000'000, 1), Disk(1, 2'000'000)};
    PartInfoList volumes = {Volume(0, 2048, 1'000'000)};
    for (const PartInfo& disk : disks) {
        const PartInfoList found = DiskGapsAndTables(disk, volumes, 0);
        // Found regions join the list before AddBareDisks runs, and the size check of 3 shows disk
        // 1 ends up in the list only once.
        volumes.insert(volumes.end(), found.begin(), found.end());
    }
    AddBareDisks(disks, volumes);
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[1].diskNumber, 0);
    // The tail gap starts where the volume ends: 2048 + 1,000,000 = 1,002,048.
    EXPECT_EQ(volumes[1].firstSector, 1'002'048u);
    EXPECT_EQ(volumes[2].diskNumber, 1);
    EXPECT_EQ(volumes[2].sectorCount, 2'000'000u);
    EXPECT_EQ(volumes[2].kind, PART_KIND_RAW_REGION);
}

TEST(DevEnum, FilterKinds)
{
    {
        // The global lists are seeded under g_DevListLock because FilterDevList reads them.
        std::lock_guard lock(g_DevListLock);
        PartInfo lettered = Volume(0, 2048, 1000);
        PartInfo gap = Volume(0, 5000, 1000);
        // An empty volumePath with isVolume 0 makes this entry unlettered.
        gap.volumePath.clear();
        gap.isVolume = 0;
        PartInfo removable = Volume(1, 2048, 1000);
        removable.removable = 1;
        g_VolumeList = {lettered, gap, removable};
        g_DiskList = {Disk(0, 10), Disk(1, 10, 1)};
    }
    struct Row {
        int kind;
        std::vector<int> usable; // volumes then disks
    } rows[] = {
        {DEV_LIST_LETTERED, {1, 0, 1, 0, 0}},
        {DEV_LIST_UNLETTERED, {0, 1, 0, 1, 1}},
        {DEV_LIST_REMOVABLE, {0, 0, 1, 0, 1}},
        {DEV_LIST_LETTERED_AND_DISKS, {1, 0, 1, 1, 1}},
        {DEV_LIST_ALL, {1, 1, 1, 1, 1}},
        {42, {1, 1, 1, 1, 1}},
    };
    // FilterDevList returns every entry, volumes then disks, and marks with usable which ones
    // match the kind; the flags are cleared before each row so no row inherits another's marks.
    // The unknown kind 42 marks everything, as DEV_LIST_ALL does.
    for (const Row& r : rows) {
        {
            std::lock_guard lock(g_DevListLock);
            for (auto& v : g_VolumeList)
                v.usable = 0;
            for (auto& d : g_DiskList)
                d.usable = 0;
        }
        PartInfoList out;
        FilterDevList(out, r.kind);
        std::vector<int> usable;
        for (const PartInfo& p : out)
            usable.push_back(p.usable);
        EXPECT_EQ(usable, r.usable) << r.kind;
    }
    PartInfoList inRange;
    // A region from 2048 finds only disk 0's volume, although disk 1 also has one at 2048. A
    // region from 2049 finds nothing even though it lies inside that volume, so a part is counted
    // only when it starts at the region's first sector.
    EXPECT_EQ(GetDiskPartsInRange(DiskRegion(2048, 1), inRange), 1);
    ASSERT_EQ(inRange.size(), 1u);
    EXPECT_EQ(inRange[0].firstSectorOnDisk, 2048u);
    EXPECT_EQ(GetDiskPartsInRange(DiskRegion(2049, 100), inRange), 0);
    // The globals are cleared so that later tests start with empty lists.
    std::lock_guard lock(g_DevListLock);
    g_VolumeList.clear();
    g_DiskList.clear();
}

TEST(DevEnum, MountInfoLines)
{
    // The first line's mount point uses the \040 escape for a space. Optional fields vary in
    // number before the " - " separator, and the line without it is skipped.
    const std::string text =
        "36 35 8:17 / /mnt/my\\040disk rw,noatime shared:1 - vfat /dev/sdb1 rw\n"
        "37 35 8:17 / /m rw - vfat /dev/sdb1 rw\n"
        "garbage line\n"
        "38 35 259:3 /sub /home rw master:2 unbindable - ext4 /dev/nvme0n1p3 rw,errors=remount-ro\n";
    const auto mounts = kv::ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPoint, "/mnt/my disk");
    EXPECT_EQ(mounts[0].major, 8u);
    EXPECT_EQ(mounts[0].minor, 17u);
    EXPECT_EQ(mounts[0].fsType, "vfat");
    EXPECT_EQ(mounts[2].fsType, "ext4");
    EXPECT_EQ(mounts[2].source, "/dev/nvme0n1p3");
}

TEST(DevEnum, ImageFileRecord)
{
    kvtest::TempDir dir("img");
    const auto img = dir / "x.img";
    // 16 << 20 bytes / 512 = 32768 sectors.
    kvtest::MakeSparseFile(img, 16 << 20);
    PartInfo rec;
    ASSERT_EQ(MakeImageFilePartInfo(kv::W(img.string()), rec), 1);
    EXPECT_EQ(rec.kind, PART_KIND_IMAGE_FILE);
    EXPECT_EQ(rec.diskNumber, 99);
    EXPECT_EQ(rec.devicePath, rec.sourcePath);
    EXPECT_EQ(rec.sectorCount, 32768u);
    EXPECT_EQ(rec.removable, 1);
    // A missing file yields 0.
    EXPECT_EQ(MakeImageFilePartInfo(kv::W((dir / "missing").string()), rec), 0);
}

} // namespace
