#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <random>
#include <thread>
#include <unistd.h>

#include "ScanFixture.h"
#include "scan/ScanRun.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Bytes.h"
#include "support/FailingSectors.h"
#include "support/TestSupport.h"

using Entries = std::vector<std::pair<int, uint64_t>>;

namespace {

constexpr uint64_t kBlocks = 5;
constexpr uint64_t kImageSectors = kBlocks * 16384 + 100; // a partial last block

// An image with headers and structure sectors at known places, and the
// entries each block must get.
std::vector<Entries> MakePlantedImage(const std::filesystem::path& image)
{
    kvtest::MakeSparseFile(image, kImageSectors * 512);
    kvtest::WriteSector(image, 0, kvtest::MbrSector({{0, 0, 0x07, 2048, 131072}}, {0xFA, 0x33, 0xC0}));
    kvtest::WriteSector(image, 100, kvtest::Sector({0xFF, 0xD8, 0xFF, 0xE1}));
    kvtest::WriteSector(image, 2048, kvtest::NtfsBootSector());
    kvtest::WriteSector(image, 16383, kvtest::Sector({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    kvtest::WriteSector(image, 16384, kvtest::SectorText("%PDF-1.5"));
    kvtest::WriteSector(image, 20000, kvtest::NamedMftRecord(64));
    kvtest::WriteSector(image, 40000, kvtest::Sector({0x50, 0x4B, 3, 4}));
    kvtest::WriteSector(image, 4 * 16384 + 99, kvtest::SectorText("Rar!\x1A\x07"));
    return {{{STRUCT_MBR, 0}, {46, 100}, {STRUCT_NTFS_DBR, 2048}, {44, 16383}},
            {{40, 16384}, {STRUCT_FILE_RECORD, 20000}},
            {{61, 40000}},
            {},
            {{62, 4 * 16384 + 99}}};
}

// Waits until both scan threads run and the reader has opened the device
// (the scan was started paused: it then waits), then shrinks the image. The
// bound only ends a test that fails.
void ShrinkOnceStarted(const std::filesystem::path& image, uint64_t blocks)
{
    for (int i = 0; i < 12000 && (g_RunningThreadCount.load() < 2 || !kvtest::ProcessHasOpen(image)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(kvtest::ProcessHasOpen(image));
    ASSERT_EQ(::truncate(image.c_str(), off_t(blocks * 16384 * 512)), 0);
}

class ScanRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir / "disk.img";
        expected = MakePlantedImage(image);
        scantest::UseImage(image);
        threadsBefore = g_RunningThreadCount.load();
    }
    void TearDown() override
    {
        EXPECT_EQ(g_RunningThreadCount.load(), threadsBefore) << "a scan thread is still registered";
        FreeSectorInfoStore();
    }
    kvtest::TempDir dir{"scan"};
    std::filesystem::path image;
    std::vector<Entries> expected;
    int threadsBefore = 0;
};

TEST_F(ScanRun, FinishedRunRecordsEveryBlockAndTellsTheMainWindow)
{
    scantest::ScriptedHost host;
    DeepScanProgress stale;
    TakeProgressSnapshot(stale);
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs));
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    ASSERT_EQ(g_ScanRun.sectorInfoBlockCount, kBlocks + 1);
    for (uint32_t b = 0; b < kBlocks; ++b)
        EXPECT_EQ(scantest::BlockEntries(b), expected[b]) << "block " << b;
    for (uint32_t b = 0; b <= kBlocks; ++b)
        EXPECT_NE(g_ScanRun.sectorInfoStore[b], nullptr) << "block " << b << " was not handled";
    EXPECT_EQ(host.Messages(), (std::vector<uint32_t>{WM_RESULT_REBUILD_BEGIN, WM_SCAN_COMPLETE}));
    EXPECT_TRUE(host.Texts().empty()) << host.Texts().front(); // no read-error notice
    // The partial last block is read clipped: the device layer counts it
    // among the other reads, not the 8 MiB block reads.
    EXPECT_EQ(g_BlockReadCount.load(), kBlocks);
    EXPECT_EQ(g_BlockReadFailures.load(), 0u);
    DeepScanProgress last;
    if (TakeProgressSnapshot(last)) {
        EXPECT_EQ(last.totalSectors, kImageSectors);
        EXPECT_LE(last.doneSectors, (kBlocks + 1) * 16384);
    }
}

// A block with unreadable sectors is classified all the same: only what
// lay in those sectors is missing, and the end notice names them, however
// few they are.
TEST_F(ScanRun, UnreadableSectorsLeaveTheRestOfTheirBlockClassified)
{
    kvtest::FailingSectors disk(image.string(), {5000, 16383});
    scantest::ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs));
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    Entries first = expected[0];
    first.pop_back(); // the PNG header lay in the unreadable sector 16383
    EXPECT_EQ(scantest::BlockEntries(0), first);
    for (uint32_t b = 1; b < kBlocks; ++b)
        EXPECT_EQ(scantest::BlockEntries(b), expected[b]) << "block " << b;
    EXPECT_EQ(g_BlockReadFailures.load(), 1u);
    EXPECT_EQ(g_ScanRun.unreadSectors.load(), 2u);
    const auto texts = host.Texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("could not read 2 sectors"), std::string::npos) << texts[0];
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

// A block of which no sector could be read is not taken for zeros: it is
// left unhandled (not done, so that a resumed scan reads it again).
TEST_F(ScanRun, ABlockWithNothingReadStaysToBeReadAgain)
{
    std::set<uint64_t> bad;
    for (uint64_t s = 16384; s < 2 * 16384; ++s)
        bad.insert(s);
    kvtest::FailingSectors disk(image.string(), bad);
    scantest::ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs));
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    EXPECT_EQ(g_ScanRun.sectorInfoStore[1], nullptr);
    for (uint32_t b = 0; b < kBlocks; ++b) {
        if (b != 1) {
            EXPECT_EQ(scantest::BlockEntries(b), expected[b]) << "block " << b;
        }
    }
    EXPECT_EQ(g_ScanRun.unreadSectors.load(), 16384u);
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

TEST_F(ScanRun, PartitionRegionPastTheDeviceEndIsClipped)
{
    scantest::UseImage(image, 2048, 10 * kImageSectors);
    scantest::ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs));
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    EXPECT_EQ(scantest::Record().sectorCount, kImageSectors - 2048);
    EXPECT_EQ(CurrentScan()->source.sectorCount, kImageSectors - 2048);
    EXPECT_EQ(g_BlockReadFailures.load(), 0u);
    EXPECT_EQ(scantest::BlockEntries(4), expected[4]);
    EXPECT_TRUE(host.Texts().empty());
}

TEST_F(ScanRun, PauseResumeAndStopAtRandomMoments)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 12; ++round) {
        scantest::ScriptedHost host;
        ScanRunState rs{RUN_STATE_RUN};
        const bool stop = round % 3 != 2;
        const bool ok = scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
            for (int k = 0; k < 3; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                PauseScan(state);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
                ResumeScan(state);
            }
            if (stop) {
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
                StopScan(state);
            }
        });
        ASSERT_TRUE(ok) << "round " << round << " did not end";
        const auto messages = host.Messages();
        if (rs.load() == RUN_STATE_STOP) {
            EXPECT_TRUE(std::find(messages.begin(), messages.end(), WM_SCAN_COMPLETE) == messages.end());
        } else {
            EXPECT_EQ(rs.load(), RUN_STATE_DONE) << "round " << round;
            EXPECT_EQ(messages.back(), WM_SCAN_COMPLETE);
        }
        EXPECT_EQ(g_ScanRun.readRing, nullptr);
        EXPECT_EQ(g_ScanRun.readerDone.load(), 1);
    }
}

// A stop or a pause at the scan's last steps, forced where the random
// moments above only may fall: while the results are built a stop wins (no
// end message); from the end message on the scan is whole and stays done,
// also when stopped after it ended.
TEST_F(ScanRun, AStopAtTheScanEndLeavesAWholeScanDone)
{
    const auto stop = [](ScanRunState& s) { StopScan(s); };
    const auto pause = [](ScanRunState& s) { PauseScan(s); };
    const struct {
        const char* what;
        uint32_t at;
        std::function<void(ScanRunState&)> act;
        int32_t state;
    } cases[] = {
        {"stopped while the results are built", WM_RESULT_REBUILD_BEGIN, stop, RUN_STATE_STOP},
        {"paused while the results are built", WM_RESULT_REBUILD_BEGIN, pause, RUN_STATE_DONE},
        {"stopped at the end message", WM_SCAN_COMPLETE, stop, RUN_STATE_DONE},
        {"paused at the end message", WM_SCAN_COMPLETE, pause, RUN_STATE_DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scantest::ScriptedHost host;
        host.onMessage = [&](uint32_t message, ScanRunState& state) {
            if (message == c.at)
                c.act(state);
        };
        ScanRunState rs{RUN_STATE_RUN};
        ASSERT_TRUE(scantest::RunScan(rs));
        EXPECT_EQ(rs.load(), c.state);
        const auto messages = host.Messages();
        const bool complete = std::find(messages.begin(), messages.end(), WM_SCAN_COMPLETE) != messages.end();
        EXPECT_EQ(complete, c.state == RUN_STATE_DONE);
        StopScan(rs);
        EXPECT_EQ(rs.load(), c.state) << "a stop after the end";
    }
}

TEST_F(ScanRun, DeviceGoneMidScanRetryReadsTheSameBlockAgain)
{
    // The image shrinks under the scan; the scripted main window answers
    // Retry twice (the second time with the image back) and the run ends
    // with every block classified.
    const auto full = kvtest::ReadAll(image);
    scantest::ScriptedHost host;
    host.onDeviceGone = [&](int attempt) {
        if (attempt >= 2)
            kvtest::WriteAll(image, full);
        return true;
    };
    ScanRunState rs{RUN_STATE_PAUSE};
    ASSERT_TRUE(scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
        ShrinkOnceStarted(image, 2);
        ResumeScan(state);
    }));
    EXPECT_EQ(rs.load(), RUN_STATE_DONE);
    const auto messages = host.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), WM_DEVICE_READ_ERROR), 2);
    for (uint32_t b = 0; b < kBlocks; ++b)
        EXPECT_EQ(scantest::BlockEntries(b), expected[b]) << "block " << b;
}

TEST_F(ScanRun, DeviceGoneCancelLeavesTheScanPausedUntilStopped)
{
    scantest::ScriptedHost host;
    host.onDeviceGone = [](int) { return false; };
    ScanRunState rs{RUN_STATE_PAUSE};
    const bool ok = scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
        ShrinkOnceStarted(image, 3);
        ResumeScan(state);
        for (int i = 0; i < 6000 && (host.Messages().empty() || state.load() != RUN_STATE_PAUSE); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(state.load(), RUN_STATE_PAUSE);
        StopScan(state);
    });
    ASSERT_TRUE(ok);
    const auto messages = host.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), WM_DEVICE_READ_ERROR), 1);
    EXPECT_TRUE(std::find(messages.begin(), messages.end(), WM_SCAN_COMPLETE) == messages.end());
    EXPECT_EQ(scantest::BlockEntries(2), expected[2]); // read before the device shrank
}

TEST_F(ScanRun, DeviceThatCannotBeOpenedAsksLikeAGoneDevice)
{
    scantest::Record().devicePath = kv::W((dir / "missing.img").string());
    scantest::ScriptedHost host;
    host.onDeviceGone = [](int) { return false; };
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
        for (int i = 0; i < 6000 && host.Messages().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        StopScan(state);
    }));
    EXPECT_FALSE(host.Messages().empty());
}

// The scan clock, moved by hand.
std::atomic<uint64_t> g_fakeMillis{1000000};
uint64_t FakeClock() { return g_fakeMillis.load(); }

struct FakeClockScope {
    FakeClockScope() { SetClockForTest(&FakeClock); }
    ~FakeClockScope() { SetClockForTest(nullptr); }
};

TEST(ScanTexts, RateAndRemainingTime)
{
    FakeClockScope clock;
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"ElapsedTime", u"Rate", u"Sec", u"Min", u"RemainTime", u"ReadSuccessRate"});
    g_ScanRun.startTime.store(NowSeconds());
    g_ScanRun.pausedSeconds.store(0);
    g_ScanRun.doneSectorsAtStart.store(0);
    g_SectorsRead.store(0);
    g_SectorsFailing.store(0);
    WString text;
    EXPECT_EQ(FormatScanRateText(0, 100, text), 0); // no time has passed
    EXPECT_TRUE(text.empty());

    // 61 s at 40 MiB/s: MB per second only; at 60 MiB/s (3.5 GiB per
    // minute) also GB per minute.
    g_fakeMillis += 61000;
    const uint64_t slow = 61ull * 40 * 2048, fast = 61ull * 60 * 2048;
    ASSERT_EQ(FormatScanRateText(slow, slow * 10, text), 1);
    std::string s = kv::U8(text);
    EXPECT_NE(s.find("ElapsedTime: 01:01"), std::string::npos) << s;
    EXPECT_NE(s.find("Rate: 40(MB)/Sec"), std::string::npos) << s;
    EXPECT_EQ(s.find("(GB)/Min"), std::string::npos) << s;
    EXPECT_NE(s.find("RemainTime: "), std::string::npos) << s;
    // Read success by sectors: those read against those failing now.
    g_SectorsRead.store(9000);
    g_SectorsFailing.store(1000);
    text.clear();
    FormatScanRateText(fast, fast * 10, text);
    s = kv::U8(text);
    EXPECT_NE(s.find("Rate: 60(MB)/Sec  3(GB)/Min"), std::string::npos) << s;
    EXPECT_NE(s.find("ReadSuccessRate: 90%"), std::string::npos) << s;
    g_SectorsRead.store(0);
    g_SectorsFailing.store(0);

    // Nothing read in this run: no estimate (and no division by zero).
    text.clear();
    g_ScanRun.doneSectorsAtStart.store(5000);
    FormatRemainTimeText(5000, 10000, 61, text);
    EXPECT_TRUE(text.empty());
    g_ScanRun.doneSectorsAtStart.store(0);
}

TEST(ScanTexts, RemainingTimeCountsDownSmoothly)
{
    FakeClockScope clock;
    g_ScanRun.doneSectorsAtStart.store(0);
    g_ScanRun.remainShown = 0;
    WString text;
    // 100 sectors/s, 10000 left, half done: X = 100*0.3*0.5 + 100*0.7 = 85.
    FormatRemainTimeText(10000, 20000, 100, text);
    EXPECT_EQ(g_ScanRun.remainShown, 85u);
    // A slightly higher estimate keeps the shown value; after 2 s it counts down.
    FormatRemainTimeText(9900, 20000, 100, text); // X = 86
    EXPECT_EQ(g_ScanRun.remainShown, 85u);
    g_fakeMillis += 2500;
    FormatRemainTimeText(9900, 20000, 100, text);
    EXPECT_EQ(g_ScanRun.remainShown, 84u);
    // A lower estimate is taken at once.
    FormatRemainTimeText(19000, 20000, 100, text);
    EXPECT_LT(g_ScanRun.remainShown, 20u);
}

TEST(ScanParams, DefaultsPriorityResetAndLowMemory)
{
    PartInfo t = scantest::Geometry(0, 2048, 100000);
    t.scanOp = kScanOpDeletedFiles;
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(t);
    EXPECT_EQ(g_DeepScanParams.ClusterAlignedStarts, 1);
    EXPECT_EQ(g_DeepScanParams.ShowAllFiles, 2);
    EXPECT_EQ(g_DeepScanParams.AnalyseNtfs, 1);
    EXPECT_EQ(g_DeepScanParams.RereadFailedReads, 0);
    EXPECT_EQ(g_DeepScanParams.ShowWhileScanning, 1);
    EXPECT_EQ(uint64_t{g_DeepScanParams.priorityFirstSector}, 2048u);

    // Stored options are kept; a priority region outside the new device resets.
    g_DeepScanParams.priorityFirstSector = 90000;
    g_DeepScanParams.priorityLength = 50000;
    g_DeepScanParams.DropKnownFiles = 1;
    t.scanOp = 0;
    InitDeepScanParams(t);
    EXPECT_EQ(uint64_t{g_DeepScanParams.priorityFirstSector}, 2048u);
    EXPECT_EQ(uint64_t{g_DeepScanParams.priorityLength}, 0u);
    EXPECT_EQ(g_DeepScanParams.DropKnownFiles, 1);
    EXPECT_EQ(uint64_t{g_DeepScanParams.scanSectorCount}, 100000u);
    g_DeepScanParamsSet = 0;

    struct Case {
        int64_t freeMiB;
        uint64_t gib;
        int classify;
    };
    for (const Case& c : {Case{500, 519, 1}, Case{500, 520, 0}, Case{900, 1200, 0}, Case{1001, 5000, 1},
                          Case{-1, 5000, 1}}) {
        const PartInfo big = scantest::Geometry(0, 0, c.gib * 0x200000);
        CheckLowMemoryMode(big, c.freeMiB);
        EXPECT_EQ(ClassifyEnabled(), c.classify) << c.freeMiB << " MiB, " << c.gib << " GiB";
    }
    CheckLowMemoryMode(PartInfo{}, -1); // on again
}

bool g_saved = false;
bool SaveHook()
{
    g_saved = true;
    return false;
}

TEST(ScanSaveOffer, AfterFiveMinutesAndThirteenBlocks)
{
    FakeClockScope clock;
    scantest::UseRecord(scantest::Geometry(16384 * 20, 0, 16384 * 20));
    CreateSectorInfoStore();
    AllocBlockStateMap(20);
    for (uint32_t b = 0; b < 13; ++b)
        SetBlockState(b, BLOCK_DONE);
    SetBlockState(13, BLOCK_CLAIMED);
    const ScanSaveHooks installed = GetScanSaveHooks();
    ScanSaveHooks hooks;
    hooks.save = &SaveHook;
    SetScanSaveHooks(hooks);
    scantest::ScriptedHost host;
    host.answer = 1;
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"IfSaveScanData", u"SaveScanDataFailed"});

    // 15 minutes of which 10 paused: five minutes of scanning count.
    g_ScanRun.startTime.store(NowSeconds() - 899);
    g_ScanRun.pausedSeconds.store(600);
    g_ScanRun.paused.store(0);
    AskSaveScanData();
    EXPECT_FALSE(g_saved); // 299 s
    EXPECT_EQ(GetBlockState(13), BLOCK_CLAIMED);
    g_ScanRun.startTime.store(NowSeconds() - 900);
    AskSaveScanData();
    EXPECT_TRUE(g_saved);
    EXPECT_EQ(GetBlockState(13), BLOCK_PENDING);
    const auto texts = host.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "IfSaveScanData");
    EXPECT_EQ(texts[1], "SaveScanDataFailed");

    // Twelve done blocks: no offer.
    g_saved = false;
    SetBlockState(12, BLOCK_PENDING);
    AskSaveScanData();
    EXPECT_FALSE(g_saved);
    SetScanSaveHooks(installed);
    FreeBlockStateMap();
    FreeSectorInfoStore();
}

} // namespace

namespace {

// The file-system parsers count every found node through the counter the
// engine's wiring installs; the counts reach the progress display as a parse
// record.
TEST(ScanStatsCount, FoundNodesByKindReachTheProgressSnapshot)
{
    ClearProgressSnapshot();
    g_ScanRun.stats = ScanStats{};
    for (uint16_t flags : {uint16_t(NODE_IN_USE), uint16_t(NODE_IN_USE), uint16_t(0), uint16_t(NODE_DIR),
                           uint16_t(NODE_DIR | NODE_IN_USE)}) {
        ClearProgressSnapshot();
        CountFoundNodeKind(flags);
    }
    EXPECT_EQ(g_ScanRun.stats.files, 2u);
    EXPECT_EQ(g_ScanRun.stats.deletedFiles, 1u);
    EXPECT_EQ(g_ScanRun.stats.deletedFolders, 1u);
    EXPECT_EQ(g_ScanRun.stats.folders, 1u);
    ProgressInfo info{};
    ASSERT_EQ(TakeProgress(info), 1);
    EXPECT_EQ(int32_t{info.phase}, PHASE_PARSE);
    EXPECT_EQ(uint32_t{info.parse.files}, 2u);
    EXPECT_EQ(uint32_t{info.parse.folders}, 1u);
    g_ScanRun.stats = ScanStats{};
}

} // namespace
