// Enumeration of two images attached as loop devices, with the partition
// tables read through the file-system hooks.
#include "ParseFileSystem/DevEnumFs.h"
#include "device/DevEnum.h"
#include "support/Images.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Two images with partition tables attached as loop devices.
TEST(DevEnum, FindsLoopDevicesWithTheirPartitions)
{
    KV_ASSERT_MADE(kvtest::Need({"losetup"}, true));
    kvtest::TempDir dir("loops");
    struct Image {
        uint64_t mib;
        std::vector<kvtest::DiskPart> table;
        std::vector<std::pair<uint64_t, uint64_t>> parts; // start, size
    } images[] = {
        {200, {{2048, 204800, 0x07}, {206848, 102400, 0x0C}}, {{2048, 204800}, {206848, 102400}}},
        {120, {{4096, 153600, 0x06}}, {{4096, 153600}}},
    };
    std::vector<std::unique_ptr<kvtest::LoopDevice>> loops;
    for (size_t i = 0; i < 2; ++i) {
        const auto img = dir / ("d" + std::to_string(i) + ".img");
        KV_ASSERT_MADE(kvtest::MakeMbrDisk(img, images[i].mib << 11, images[i].table));
        if (i == 0)
            KV_ASSERT_MADE(kvtest::MakeFatIn(img, 2048, 204800, "-F 32 -i 1234ABCD"));
        loops.push_back(std::make_unique<kvtest::LoopDevice>(img));
        if (!loops.back()->ok())
            GTEST_SKIP() << "no loop device: " << loops.back()->error();
    }
    kvtest::Run("udevadm settle 2>/dev/null");
    InstallDevEnumFsHooks();

    PartInfoList out;
    ASSERT_EQ(RefreshDevList(out, DEV_LIST_ALL, 0), 1);
    for (size_t i = 0; i < 2; ++i) {
        const WString dev = kv::W(loops[i]->device());
        SCOPED_TRACE(loops[i]->device());
        auto disk = std::find_if(out.begin(), out.end(), [&](const PartInfo& p) {
            return p.kind == PART_KIND_DISK && p.devicePath == dev;
        });
        ASSERT_NE(disk, out.end());
        EXPECT_EQ(disk->deviceSectors, (images[i].mib << 20) / 512);
        EXPECT_NE(disk->name.find(u"d" + kv::W(std::to_string(i)) + u".img"), WString::npos);
        // Kernel partitions when the kernel scanned the loop device, else the
        // entries of its table found in the disk's free space.
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        for (const PartInfo& p : out) {
            if (p.diskNumber != disk->diskNumber || p.kind == PART_KIND_DISK)
                continue;
            if (p.kind == PART_KIND_VOLUME)
                parts.emplace_back(p.firstSectorOnDisk, p.sectorCount);
            else if (p.entryKind == 3)
                parts.emplace_back(p.firstSector, p.sectorCount);
            if (i == 0 && (p.firstSector == 2048 || p.firstSectorOnDisk == 2048)) {
                EXPECT_EQ(p.fileSystem, FS_FAT32);
                EXPECT_EQ(p.fsName, u"FAT32");
                EXPECT_EQ(p.serial, 0x1234ABCDu);
            }
        }
        std::sort(parts.begin(), parts.end());
        EXPECT_EQ(parts, images[i].parts);
    }
}

} // namespace
