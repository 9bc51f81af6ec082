// Enumeration of two images attached as loop devices, with the partition
// tables read through the file-system hooks.
#include "ParseFileSystem/DevEnumFs.h"
#include "device/DevEnum.h"
#include "support/FailingSectors.h"
#include "support/HangingDisk.h"
#include "support/ListedDisks.h"
#include "support/Images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Waits for a condition the listing's threads bring about; false when the
// deadline (a bound for a failing test, not a measure) passed first.
bool WaitFor(const std::function<bool()>& done, int seconds = 60)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A listing of the disks the test lists (kvtest::ListedDisks) as the device
// page runs it, once settled: the page's entries of every kind.
PartInfoList SettledListing()
{
    const std::shared_ptr<DevListing> listing = DevListing::Start(0);
    EXPECT_TRUE(WaitFor([&] { return listing->Settled(); }));
    PartInfoList out;
    FilterDevList(out, DEV_LIST_ALL);
    EXPECT_TRUE(WaitFor([&] { return listing->Ended(); }));
    return out;
}

// The listed records of a device path (volumes, regions and the disk).
PartInfoList ListedAt(const std::string& path)
{
    PartInfoList out;
    std::lock_guard lock(g_DevListLock);
    for (const PartInfoList* list : {&g_VolumeList, &g_DiskList})
        for (const PartInfo& p : *list)
            if (p.devicePath == kv::W(path))
                out.push_back(p);
    return out;
}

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
    // Other loop devices of the machine (some may hang) are not listed.
    const kvtest::ListedDisks onlyThese(dir / "block", {loops[0]->device(), loops[1]->device()});

    const PartInfoList out = SettledListing();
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
        const kvtest::ListedDisks onlyThis(dir / "block", {disk.device()});

        const PartInfoList out = SettledListing();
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

// A disk whose partition's first sector hangs (a failing disk that retries
// it) holds up no other: the disk that answers is listed with its file
// system while the other's request hangs, the hanging one is listed as not
// answering once its try has timed out, and it is completed when it answers.
TEST(DevEnum, ADiskThatHangsHoldsUpNoOther)
{
    if (const std::string why = kvtest::HangingDisk::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    kvtest::TempDir dir("hanglist");
    const fs::path answeringImage = dir / "answers.img", hangingImage = dir / "hangs.img";
    for (const fs::path& img : {answeringImage, hangingImage}) {
        KV_ASSERT_MADE(kvtest::MakeMbrDisk(img, 163840, {{2048, 150000, 0x0C}}));
        KV_ASSERT_MADE(kvtest::MakeFatIn(img, 2048, 150000, "-F 32 -i 1234ABCD"));
    }
    kvtest::LoopDevice answering(answeringImage, false);
    if (!answering.ok())
        GTEST_SKIP() << "no loop device: " << answering.error();
    ASSERT_EQ(kvtest::Run("partx -a " + answering.device()).exitCode, 0);
    kvtest::HangingDisk hanging(hangingImage, 2048);
    ASSERT_TRUE(hanging.ok()) << hanging.error();
    // The listing sees these two disks alone.
    kvtest::ListedDisks onlyThese(dir / "block", {answering.device(), hanging.device()}, {answering.device()});
    InstallDevEnumFsHooks();
    kvtest::ShortReadLimits limits({300, 600000});

    const std::shared_ptr<DevListing> listing = DevListing::Start(0);
    const std::string answeringPart = answering.device() + "p1", hangingPart = hanging.Partition(1);
    const auto volumeOf = [](const std::string& path) {
        for (const PartInfo& p : ListedAt(path))
            if (p.kind == PART_KIND_VOLUME)
                return p;
        return PartInfo();
    };
    EXPECT_TRUE(WaitFor([&] { return volumeOf(answeringPart).fileSystem == FS_FAT32 && hanging.HungRequests() > 0; }))
        << "the answering disk was not listed while the other hung";
    const PartInfo found = volumeOf(answeringPart);
    EXPECT_EQ(found.serial, 0x1234ABCDu);
    EXPECT_EQ(found.notAnswering, 0);

    ASSERT_TRUE(WaitFor([&] { return listing->Settled(); }));
    const PartInfo silent = volumeOf(hangingPart);
    EXPECT_EQ(silent.kind, PART_KIND_VOLUME) << "its kernel partition is listed";
    EXPECT_EQ(silent.notAnswering, 1);
    EXPECT_EQ(silent.fileSystem, FS_NONE);
    EXPECT_EQ(silent.sectorCount, 150000u);
    const DevListing::Progress progress = listing->GetProgress();
    EXPECT_EQ(progress.disks, 2);
    EXPECT_EQ(progress.notAnswering, std::vector<WString>{kv::W(hanging.device())});
    EXPECT_FALSE(listing->Ended()) << "the hanging disk is still read";

    // Stopped (the page closed), its reader gives up the wait; the lists
    // keep what they had.
    listing->Stop();
    EXPECT_TRUE(WaitFor([&] { return listing->Ended(); })) << "a stopped listing still reads";
    EXPECT_EQ(volumeOf(hangingPart).notAnswering, 1);

    // A new listing finds the disk not answering; when it answers (with an
    // error), its records are complete, read as far as it allowed.
    const std::shared_ptr<DevListing> again = DevListing::Start(0);
    ASSERT_TRUE(WaitFor([&] { return again->Settled(); }));
    EXPECT_EQ(again->GetProgress().notAnswering, std::vector<WString>{kv::W(hanging.device())});
    hanging.Release();
    EXPECT_TRUE(WaitFor([&] { return again->Ended(); }));
    for (const PartInfo& p : ListedAt(hanging.device()))
        EXPECT_EQ(p.notAnswering, 0) << p.kind;
    EXPECT_EQ(volumeOf(hangingPart).kind, PART_KIND_VOLUME);
    EXPECT_EQ(volumeOf(hangingPart).notAnswering, 0);
    EXPECT_TRUE(again->GetProgress().notAnswering.empty());
    JoinDevEnumWorker();
}

} // namespace
