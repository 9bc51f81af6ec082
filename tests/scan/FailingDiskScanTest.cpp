// Deep scans of failing disks: volumes written by mtools and ntfs-3g, read
// through a device that fails chosen sectors. A thousand scattered bad
// sectors cost the device at most two tries each and the scan still carves
// nearly all it carves from the sound volume; with both boot sectors
// unreadable the volume's files still come back; a stretch that fails every
// read is read last, and a device that dies is asked about at once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "ScanFixture.h"
#include "engine/EngineSetup.h"
#include "device/DeviceIo.h"
#include "device/DeviceRetry.h"
#include "scan/ScanRun.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "support/DamagedDisk.h"
#include "support/FailingSectors.h"

namespace {

namespace fs = std::filesystem;

struct Maker {
    const char* name;
    kvtest::Made (*make)(const fs::path& dir, kvtest::FilledVolume& out, uint64_t mib);
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

class FailingDiskScan : public ::testing::TestWithParam<Maker> {
protected:
    static void SetUpTestSuite() { InstallEngine(); }
    void TearDown() override
    {
        FreeSectorInfoStore();
        g_ScanRun.finds.Clear();
    }

    PartInfoList Scan(const fs::path& image, std::vector<std::string>* texts = nullptr)
    {
        return scantest::ScanToResults(image, texts);
    }

    // The carved files by their first sector.
    static std::set<uint64_t> Carved(const PartInfoList& results)
    {
        std::set<uint64_t> starts;
        for (const PartInfo& p : results)
            if (p.fileSystem == FS_FOUND_FILES)
                for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id)
                    if (const FileNode* f = p.GetNode(id); f && !f->IsDir())
                        starts.insert(uint64_t{f->dataStart}); // a packed field
        return starts;
    }

    kvtest::TempDir dir{"failscan"};
};

TEST_P(FailingDiskScan, AThousandBadSectorsCostAtMostTwoTriesEachAndTheScanStillCarves)
{
    kvtest::FilledVolume v;
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 64));
    const std::set<uint64_t> sound = Carved(Scan(v.image));
    ASSERT_GT(sound.size(), v.pictures / 2);
    FreeSectorInfoStore();
    g_ScanRun.finds.Clear();

    const std::set<uint64_t> bad = kvtest::PickFileSectors(v, 1000, 7);
    ASSERT_EQ(bad.size(), 1000u);
    kvtest::FailingSectors disk(v.image.string(), bad);
    std::vector<std::string> texts;
    const std::set<uint64_t> failing = Carved(Scan(v.image, &texts));
    // A picture whose first sector cannot be read has no signature to carve
    // it by; every other one is carved as from the sound volume. (Where the
    // bad sectors fall among the pictures' first sectors depends on where
    // the driver put the files, which differs from run to run.)
    size_t unreadStarts = 0;
    for (uint64_t start : sound) {
        if (bad.count(start))
            ++unreadStarts;
        else
            EXPECT_TRUE(failing.count(start)) << "the picture at sector " << start << " was not carved";
    }
    EXPECT_LT(unreadStarts * 4, sound.size());
    EXPECT_LE(disk.TriesPerBadSector(), 2.0);
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    EXPECT_EQ(g_ScanRun.unreadSectors.load(), bad.size());
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("could not read 1000 sectors"), std::string::npos) << texts[0];
}

// Where a volume keeps its boot sector and the copy of it.
std::set<uint64_t> BootSectors(const fs::path& image)
{
    const std::vector<uint8_t> boot = kvtest::ReadAt(image, 0, 512);
    if (std::string(boot.begin() + 3, boot.begin() + 7) == "NTFS") {
        // The copy follows the volume's last sector.
        uint64_t total = 0;
        std::memcpy(&total, &boot[0x28], 8);
        return {0, total};
    }
    uint16_t backup = 0;
    std::memcpy(&backup, &boot[0x32], 2); // FAT32: the copy's sector
    return {0, backup};
}

// The first block, with the boot sector in it, is classified all the same:
// the FAT and the MFT records it holds rebuild the volume, as when the boot
// sectors are zeros.
TEST_P(FailingDiskScan, BothBootSectorsUnreadableStillGiveBackTheFiles)
{
    kvtest::FilledVolume v;
    // 320 MiB: mkfs.fat's clusters of 4 KiB, whose root cluster holds enough
    // entries for the FAT rebuild to judge a FAT by (as on a volume with no
    // boot sector at all).
    KV_ASSERT_MADE(GetParam().make(dir.path(), v, 320));
    const std::set<uint64_t> bad = BootSectors(v.image);
    ASSERT_EQ(bad.size(), 2u);
    kvtest::FailingSectors disk(v.image.string(), bad);
    const PartInfoList results = Scan(v.image);
    // Every live file, by its name and size, in a volume of the results.
    std::map<std::string, uint64_t> found;
    for (const PartInfo& p : results)
        if (p.fileSystem != FS_FOUND_FILES)
            for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id)
                if (const FileNode* f = p.GetNode(id); f && !f->IsDir())
                    found[kv::U8(WString(f->Name()))] = f->size;
    size_t live = 0, missing = 0;
    for (const auto& e : fs::recursive_directory_iterator(v.tree)) {
        if (!e.is_regular_file())
            continue;
        const std::string rel = fs::relative(e.path(), v.tree).string();
        if (std::find(v.deleted.begin(), v.deleted.end(), rel) != v.deleted.end())
            continue;
        ++live;
        auto it = found.find(e.path().filename().string());
        if (it == found.end() || it->second != fs::file_size(e.path())) {
            ++missing;
            ADD_FAILURE() << "not given back: " << rel;
        }
    }
    EXPECT_GT(live, 100u);
    EXPECT_EQ(missing, 0u);
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

// A FAT32 volume of mkfs.fat and mtools whose device fails in a stretch of
// blocks, or dies: tries counted by the fault hook.
class FailingStretchScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallEngine(); }
    void SetUp() override { KV_ASSERT_MADE(kvtest::MakeFilledFat32(dir.path(), v, 96)); }
    void TearDown() override
    {
        FreeSectorInfoStore();
        g_ScanRun.finds.Clear();
    }
    kvtest::TempDir dir{"failstretch"};
    kvtest::FilledVolume v;
};

// 32000 sectors in free space across blocks 4 to 6 fail every read: the
// scan's first pass passes them with a few tries at growing skips and reads
// the blocks behind them first; then it comes back and reads the stretch to
// its last readable sector, each sector tried at most twice.
TEST_F(FailingStretchScan, AStretchWhereEveryReadFailsIsPassedAndReadAtTheEnd)
{
    const kv::SectorRange zone{70000, 32000};
    const uint64_t behind = 7 * uint64_t(kBlockSectors); // the blocks after the stretch
    std::set<uint64_t> bad;
    for (uint64_t s = zone.first; s < zone.End(); ++s)
        bad.insert(s);
    kvtest::FailingSectors disk(v.image.string(), bad);
    std::vector<std::string> texts;
    scantest::ScanToResults(v.image, &texts);
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    EXPECT_EQ(g_ScanRun.unreadSectors.load(), zone.count) << "every readable sector is read";
    // The tries of the stretch made before the reader was done with the
    // blocks behind it: a few, where a sector-by-sector rescue in place
    // makes one per sector.
    const std::vector<kv::SectorRange> log = disk.Log();
    size_t lastBehind = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].first >= behind && log[i].count >= kLargeReadPiece)
            lastBehind = i;
    ASSERT_NE(lastBehind, 0u);
    size_t early = 0, all = 0;
    for (size_t i = 0; i < log.size(); ++i)
        if (log[i].Overlaps(zone)) {
            ++all;
            early += i < lastBehind ? 1 : 0;
        }
    EXPECT_LT(early, 200u) << "of " << all << " tries of the stretch";
    EXPECT_GT(all, zone.count / 2);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("could not read 32000 sectors"), std::string::npos) << texts[0];
}

// The device dies at block 3 (every read fails, also of sectors it read
// before): the scan asks about a device that fails every read after the
// run of failures the verdict takes (a few dozen), instead of trying the
// rest of it sector by sector, and its read success has fallen.
TEST_F(FailingStretchScan, ADeviceThatDiesIsAskedAboutAfterAFewTries)
{
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"DevFailsReads", u"UsbNeedRetry"});
    kvtest::FailingSectors disk(v.image.string());
    disk.DieAt(3 * uint64_t(kBlockSectors) + 100);
    scantest::UseImage(v.image);
    scantest::ScriptedHost host;
    host.onDeviceGone = [](int) { return false; };
    ScanRunState rs{RUN_STATE_RUN};
    uint32_t error = 0;
    uint64_t failedTries = 0;
    int success = -1;
    ASSERT_TRUE(scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
        const auto asked = [&] {
            const std::vector<uint32_t> m = host.Messages();
            return std::find(m.begin(), m.end(), WM_DEVICE_READ_ERROR) != m.end();
        };
        for (int i = 0; i < 3000 && !asked(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        error = g_ScanRun.deviceError.load();
        failedTries = disk.FailedTries();
        success = ScanReadSuccessPercent();
        StopScan(state);
    }));
    EXPECT_TRUE(disk.Dead());
    EXPECT_EQ(error, uint32_t(kv::kDeviceFailingError));
    // A verdict takes 64 re-reads of sectors that read before failing in a
    // row, a dead disk at most about a hundred failed requests.
    EXPECT_GE(failedTries, 64u);
    EXPECT_LE(failedTries, 100u);
    EXPECT_GT(success, 0);
    EXPECT_LT(success, 100);
    EXPECT_EQ(kv::U8(DeviceRetryText(u"Disk", kv::W(v.image.string()), error)), "Disk DevFailsReads");
}

// A scan the user stops in a try of block 3 that hangs: what the stop kept
// from being read is no sector the device could not read, and no notice
// says so (nor that the device may be failing); sectors that failed before
// the stop are still counted and named.
TEST(StoppedScan, SaysNothingOfSectorsTheStopKeptFromBeingRead)
{
    InstallEngine();
    kvtest::TempDir dir("stopscan");
    const fs::path image = dir / "disk.img";
    kvtest::WriteAll(image, kvtest::PatternBytes(6 * kBlockSectors * 512, 17));
    const std::set<uint64_t> noneBad, bad{kBlockSectors + 3000, 2 * kBlockSectors + 100};
    for (const std::set<uint64_t>* c : {&noneBad, &bad}) {
        SCOPED_TRACE(c->size());
        kvtest::FailingSectors disk(image.string(), *c);
        disk.Hang(3 * kBlockSectors + 5000, false, false);
        scantest::UseImage(image);
        scantest::ScriptedHost host;
        ScanRunState rs{RUN_STATE_RUN};
        ASSERT_TRUE(scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
            for (int i = 0; i < 6000 && disk.Hanging() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            StopScan(state);
        }));
        EXPECT_EQ(rs.load(), RUN_STATE_STOP);
        const ScanReadLoss loss = ScanReadLossNow();
        EXPECT_EQ(loss.unread, c->size());
        EXPECT_EQ(loss.notRead, 0u);
        EXPECT_EQ(g_ScanRun.untriedSectors.load(), 0u);
        const std::vector<std::string> texts = host.Texts();
        ASSERT_EQ(texts.size(), c->empty() ? 0u : 1u);
        for (const std::string& text : texts) {
            EXPECT_NE(text.find("could not read " + std::to_string(c->size()) + " sectors"), std::string::npos) << text;
            EXPECT_EQ(text.find("not tried"), std::string::npos) << text;
        }
        FreeSectorInfoStore();
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FailingDiskScan,
                         ::testing::Values(Maker{"Fat32", &kvtest::MakeFilledFat32},
                                           Maker{"Ntfs", &kvtest::MakeFilledNtfs}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
