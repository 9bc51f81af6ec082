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

// A disk of 4096-byte logical sectors (a loop device that shows them, as
// many large USB disks do) keeps its table in those sectors. The kernel
// reads no table of a loop device here, so the listing reads it itself.
TEST(DevEnum, DiskOf4096ByteSectorsListsItsVolumesWhereTheyLie)
{
    KV_ASSERT_MADE(kvtest::Need({"losetup", "sfdisk", "mkfs.fat"}, true));
    const std::string basicData = "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    const struct {
        const char* label;
        std::string script; // in 4096-byte sectors
    } tables[] = {
        {"MBR", "label: dos\nstart=256, size=76800, type=c\nstart=77056, size=51200, type=7\n"},
        {"GPT", "label: gpt\nstart=256, size=76800, " + basicData + "\nstart=77056, size=51200, " + basicData + "\n"},
    };
    // The same volumes in 512-byte sectors.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{2048, 614400}, {616448, 409600}};
    for (const auto& table : tables) {
        SCOPED_TRACE(table.label);
        kvtest::TempDir dir("disk4k");
        const auto img = dir / "disk.img";
        kvtest::MakeSparseFile(img, 600ull << 20);
        {
            kvtest::LoopDevice disk(img, false, false, 0, 0, 4096);
            if (!disk.ok())
                GTEST_SKIP() << "no loop device: " << disk.error();
            KV_ASSERT_MADE(kvtest::Sh("printf '" + table.script + "' | sfdisk -q " + kvtest::Quote(disk.device())));
            // mkfs.fat on the partition takes the device's sector size.
            kvtest::LoopDevice part(img, false, false, 256ull * 4096, 76800ull * 4096, 4096);
            ASSERT_TRUE(part.ok()) << part.error();
            KV_ASSERT_MADE(kvtest::Sh("mkfs.fat -F 32 -i 2468ACE0 " + kvtest::Quote(part.device())));
        }
        kvtest::LoopDevice disk(img, false, true, 0, 0, 4096);
        ASSERT_TRUE(disk.ok()) << disk.error();
        InstallDevEnumFsHooks();

        PartInfoList out;
        ASSERT_EQ(RefreshDevList(out, DEV_LIST_ALL, 0), 1);
        const WString dev = kv::W(disk.device());
        auto rec = std::find_if(out.begin(), out.end(),
                                [&](const PartInfo& p) { return p.kind == PART_KIND_DISK && p.devicePath == dev; });
        ASSERT_NE(rec, out.end());
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        for (const PartInfo& p : out) {
            if (p.diskNumber != rec->diskNumber || p.entryKind != 3)
                continue;
            parts.emplace_back(p.firstSector, p.sectorCount);
            if (p.firstSector == 2048) {
                EXPECT_EQ(p.fileSystem, FS_FAT32);
                EXPECT_EQ(p.serial, 0x2468ACE0u);
            }
        }
        std::sort(parts.begin(), parts.end());
        EXPECT_EQ(parts, expected);
    }
}

} // namespace
