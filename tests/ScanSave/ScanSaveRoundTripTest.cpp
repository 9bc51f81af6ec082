// Saved scans of an image made by the real tools: a scan saved at its end
// loads to the same results; one saved part-way and resumed gives the
// results of an uninterrupted scan, also after the disk moved; a damaged
// file says why and leaves the other saved scans usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "ImageFixture.h"
#include "ScanFixture.h"
#include "ScanSave/ScanSaveFile.h"
#include "ScanSave/ScanSaveIndex.h"
#include "ScanSave/ScanSaveRun.h"
#include "config/CfgTable.h"
#include "device/DevEnum.h"
#include "device/DevHandle.h"
#include "device/FileRun.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "support/OfficeFixtures.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace savetest;

std::atomic<ScanRunState*> g_pauseRun{nullptr};
std::atomic<uint64_t> g_pauseAtByte{0};
// Pauses the scan once the reader reaches a byte offset, as a user would.
void PauseAtOffset(uint64_t offset, uint32_t)
{
    if (offset >= g_pauseAtByte.load())
        if (ScanRunState* run = g_pauseRun.exchange(nullptr))
            PauseScan(*run);
}

std::atomic<uint64_t> g_fakeMs{0};
uint64_t FastClock() { return g_fakeMs += 400000; }

struct Scan {
    scantest::ScriptedHost host;
    kvtest::ScopedSettings settings;
    std::vector<std::string> lines;
    std::map<std::string, std::vector<uint8_t>> contents;

    Scan()
    {
        host.answer = 1; // yes to every question: save at the end, resume
        scantest::LoadKeyTexts(settings, {u"IfSaveScanData", u"UseSaveData", u"LoadSaveDataFailed", u"SaveDataTruncated",
                                u"SaveDataDamaged", u"SaveDataOtherDevice"});
    }
    void Run(const fs::path& image, const WString& savedScan = {})
    {
        UseImage(image, savedScan);
        ScanRunState runState{RUN_STATE_RUN};
        ASSERT_TRUE(scantest::RunScan(runState, std::chrono::seconds(120)));
        lines = Listing(&contents);
    }
};

// Blocks the run's worker has marked done; it classifies behind the reader,
// which is all that a pause stops.
uint32_t DoneBlocksInRun()
{
    uint32_t done = 0;
    if (g_ScanRun.blockStateMap)
        for (uint32_t i = 0; i < g_ScanRun.blockStateCount; ++i)
            done += g_ScanRun.blockStateMap[i].load() == BLOCK_DONE;
    return done;
}

uint32_t DoneBlocks(const std::string& dataFile)
{
    const std::vector<uint8_t> bytes = kvtest::ReadAll(dataFile);
    ScanSaveReader in(bytes);
    ScanSaveHeader h;
    EXPECT_EQ(ReadScanSaveHeader(in, h), SCAN_SAVE_LOADED);
    return uint32_t(std::count(h.blockStates.begin(), h.blockStates.end(), BLOCK_DONE));
}

// A scan offered for saving at its end (five minutes pass between any two
// looks at the clock) that the user saves: the one index entry.
ScanSaveIdxEntry ScanAndSave(const fs::path& image, Scan& scan)
{
    SetClockForTest(&FastClock);
    scan.Run(image);
    SetClockForTest(nullptr);
    ScanSaveIdxEntries entries;
    EXPECT_TRUE(LoadScanSaveIdxEntries(entries));
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? ScanSaveIdxEntry{} : entries[0];
}

TEST(ScanSaveRoundTrip, SavedAtTheEndLoadsToTheSameResults)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    DataDir data;
    kvtest::TempDir dir("roundtrip");
    FatImage fat(dir.path());

    Scan first;
    const ScanSaveIdxEntry saved = ScanAndSave(fat.image, first);
    EXPECT_EQ(PackedText(saved.scannedShare, sizeof saved.scannedShare), u"100%");
    EXPECT_EQ(DoneBlocks(ScanSaveDataPath(saved)), 15u);

    // The deleted document is listed by the file system and carved, and its
    // bytes are the ones written.
    int documents = 0;
    for (const auto& [line, bytes] : first.contents)
        if (bytes == fat.files["REPORT.DOC"])
            ++documents;
    EXPECT_EQ(documents, 2) << ::testing::PrintToString(first.lines);

    // The next scan of the device is offered the saved one; it reads nothing
    // and lists the same files with the same bytes.
    Scan again;
    again.Run(fat.image);
    EXPECT_EQ(again.host.Texts()[0], "UseSaveData");
    EXPECT_EQ(g_BlockReadCount.load(), 0u);
    EXPECT_EQ(again.lines, first.lines);
    EXPECT_EQ(again.contents, first.contents);
}

TEST(ScanSaveRoundTrip, SavedPartWayResumesToTheUninterruptedResultsAfterTheDiskMoved)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    DataDir data;
    kvtest::TempDir dir("resume");
    FatImage fat(dir.path());
    Scan whole;
    whole.Run(fat.image);

    // Paused after six blocks, saved from the progress panel, stopped.
    UseImage(fat.image);
    ScanRunState runState{RUN_STATE_RUN};
    g_pauseAtByte = 6ull * kBlockBytes;
    g_pauseRun = &runState;
    kv::SetReadPieceObserver(&PauseAtOffset);
    bool saved = false;
    ASSERT_TRUE(scantest::RunScan(runState, std::chrono::seconds(120), [&](ScanRunState& run) {
        while (run.load() != RUN_STATE_PAUSE)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // A user saves once the worker has caught up with what was read.
        for (int i = 0; i < 6000 && DoneBlocksInRun() < 6; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        saved = SaveDiskScanData();
        StopScan(run);
    }));
    kv::SetReadPieceObserver(nullptr);
    ASSERT_TRUE(saved);
    ScanSaveIdxEntries entries;
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    ASSERT_EQ(entries.size(), 1u);
    const uint32_t done = DoneBlocks(ScanSaveDataPath(entries[0]));
    EXPECT_GE(done, 6u);
    EXPECT_LT(done, 15u);

    // The disk moved: it is found under another path, where the saved scan
    // is not offered until it is bound to it.
    const fs::path moved = dir / "moved.img";
    fs::rename(fat.image, moved);
    UseImage(moved);
    size_t pos = 0;
    EXPECT_FALSE(MatchScanSaveIdxEntry(entries, CurrentScan()->source, pos));
    ASSERT_TRUE(RebindScanSaveEntry(0, CurrentScan()->source));

    Scan resumed;
    resumed.Run(moved);
    ASSERT_FALSE(resumed.host.Texts().empty());
    EXPECT_EQ(resumed.host.Texts()[0], "UseSaveData");
    // Only the blocks not saved as done are read.
    EXPECT_EQ(g_BlockReadCount.load(), 15u - done);
    EXPECT_EQ(resumed.lines, whole.lines);
    EXPECT_EQ(resumed.contents, whole.contents);
}

TEST(ScanSaveRoundTrip, DamagedFileSaysWhyAndOtherSavedScansStayUsable)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    DataDir data;
    kvtest::TempDir dir("damaged");
    FatImage fat(dir.path());
    Scan first;
    const std::string good = ScanSaveDataPath(ScanAndSave(fat.image, first));
    ASSERT_FALSE(good.empty());
    const std::vector<uint8_t> bytes = kvtest::ReadAll(good);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* why;
    };
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(bytes.size() * 2 / 3));
    // The map follows the magic, the description and its length.
    const size_t mapAt = 12 + (bytes[4] | bytes[5] << 8);
    std::vector<uint8_t> flipped = bytes;
    // One bit of the first block state: done (2) becomes 6, which no scan
    // writes.
    flipped[mapAt] ^= 0x04;
    std::vector<uint8_t> bigger = bytes;
    bigger[mapAt - 4] = 16; // a map of another device's length
    const Case cases[] = {{"cut short", cut, "SaveDataTruncated"},
                          {"a flipped bit", flipped, "SaveDataDamaged"},
                          {"another device", bigger, "SaveDataOtherDevice"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = GetScanSaveDir() + "/Save_20000101_000000.dat";
        kvtest::WriteAll(bad, c.bytes);
        Scan scan;
        scan.Run(fat.image, kv::W(bad));
        const auto texts = scan.host.Texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], std::string("LoadSaveDataFailed\n") + c.why);
        // The scan ran afresh to the same results.
        EXPECT_EQ(scan.lines, first.lines);
    }
    // The good saved scan and the index are as they were.
    EXPECT_EQ(kvtest::ReadAll(good), bytes);
    ScanSaveIdxEntries after;
    ASSERT_TRUE(LoadScanSaveIdxEntries(after));
    EXPECT_EQ(after.size(), 1u);
    Scan resumed;
    resumed.Run(fat.image, kv::W(good));
    EXPECT_EQ(g_BlockReadCount.load(), 0u);
    EXPECT_EQ(resumed.lines, first.lines);
}

// Where each record of a data file starts, with its kind.
struct RecordAt {
    size_t offset;
    int kind;
    uint64_t sector;
};
std::vector<RecordAt> Records(const std::vector<uint8_t>& bytes, size_t& countAt)
{
    ScanSaveReader in(bytes);
    ScanSaveHeader h;
    EXPECT_EQ(ReadScanSaveHeader(in, h), SCAN_SAVE_LOADED);
    countAt = bytes.size() - in.Remaining();
    uint32_t count = 0;
    in.Read32(count);
    std::vector<RecordAt> out;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = bytes.size() - in.Remaining();
        SectorInfo e;
        EXPECT_EQ(ReadSectorInfoRecord(in, e), SCAN_SAVE_LOADED);
        out.push_back({at, e.kind, e.sector});
        FreeSectorInfo(e);
    }
    return out;
}

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i)
        bytes[at + i] = uint8_t(v >> (8 * i));
}

TEST(ScanSaveRoundTrip, DamagedFilesAreRefusedAndTheScanStartsAfreshToTheSameList)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    DataDir data;
    kvtest::TempDir dir("refused");
    FatImage fat(dir.path());
    Scan first;
    const std::string good = ScanSaveDataPath(ScanAndSave(fat.image, first));
    ASSERT_FALSE(good.empty());
    const std::vector<uint8_t> bytes = kvtest::ReadAll(good);
    size_t countAt = 0;
    const std::vector<RecordAt> records = Records(bytes, countAt);
    const auto fileRecord = std::find_if(records.begin(), records.end(), [](const RecordAt& r) { return r.kind <= 176; });
    ASSERT_NE(fileRecord, records.end());
    const uint64_t deviceSectors = fs::file_size(fat.image) / 512;
    // As saved before files had a checksum: an older version, ending with its
    // records.
    std::vector<uint8_t> unchecked(bytes.begin(), bytes.end() - 8);
    unchecked[3] = '3';

    auto patched = [](std::vector<uint8_t> b, size_t at, uint64_t v, int width) {
        PutLe(b, at, v, width);
        return b;
    };
    std::vector<uint8_t> appended = bytes;
    appended.insert(appended.end(), 100, 0x5A);
    std::vector<uint8_t> flipped = bytes;
    flipped[fileRecord->offset + 2] ^= 0x01; // the first carved file one sector on
    const uint32_t count = uint32_t(records.size());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* why;
    };
    const Case cases[] = {
        {"cut inside a record", std::vector<uint8_t>(bytes.begin(), bytes.begin() + long(records.back().offset + 5)),
         "SaveDataTruncated"},
        {"cut inside the checksum", std::vector<uint8_t>(bytes.begin(), bytes.end() - 3), "SaveDataDamaged"},
        {"the checksum cut off", std::vector<uint8_t>(bytes.begin(), bytes.end() - 8), "SaveDataDamaged"},
        {"the checksum cut off and a changed byte in a record",
         std::vector<uint8_t>(flipped.begin(), flipped.end() - 8), "SaveDataDamaged"},
        {"a count one too low", patched(bytes, countAt, count - 1, 4), "SaveDataDamaged"},
        {"a count of 0", patched(bytes, countAt, 0, 4), "SaveDataDamaged"},
        {"bytes appended", appended, "SaveDataDamaged"},
        {"a count one too low, no checksum", patched(unchecked, countAt, count - 1, 4), "SaveDataDamaged"},
        {"a size of 2^64 - 16, no checksum", patched(unchecked, fileRecord->offset + 10, ~0ull - 15, 8),
         "SaveDataDamaged"},
        {"a sector past the device, no checksum", patched(unchecked, fileRecord->offset + 2, deviceSectors + 5, 8),
         "SaveDataDamaged"},
        {"a changed byte in a record", flipped, "SaveDataDamaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bad = GetScanSaveDir() + "/Save_20000101_000000.dat";
        kvtest::WriteAll(bad, c.bytes);
        Scan scan;
        scan.Run(fat.image, kv::W(bad));
        const auto texts = scan.host.Texts();
        EXPECT_EQ(texts.empty() ? "(loaded)" : texts[0], std::string("LoadSaveDataFailed\n") + c.why);
        EXPECT_EQ(g_BlockReadCount.load(), 15u);
        EXPECT_EQ(scan.lines, first.lines);
    }
    // A whole file saved before files had a checksum still loads.
    const std::string old = GetScanSaveDir() + "/Save_20000101_000001.dat";
    kvtest::WriteAll(old, unchecked);
    Scan resumed;
    resumed.Run(fat.image, kv::W(old));
    EXPECT_EQ(g_BlockReadCount.load(), 0u);
    EXPECT_EQ(resumed.lines, first.lines);
    EXPECT_EQ(resumed.contents, first.contents);
}

// An index one byte short (its newest entry cut): the scans it still holds
// whole are offered, the user is told, and a new save works.
TEST(ScanSaveRoundTrip, ADamagedIndexKeepsTheEarlierSavedScansAndSavesAgain)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    DataDir data;
    kvtest::TempDir dir("index");
    FatImage fat(dir.path());
    Scan first;
    const ScanSaveIdxEntry earlier = ScanAndSave(fat.image, first);
    {
        // Resumed and saved again: a second entry.
        SetClockForTest(&FastClock);
        Scan second;
        second.Run(fat.image);
        SetClockForTest(nullptr);
        EXPECT_EQ(second.host.Texts(), (std::vector<std::string>{"UseSaveData", "IfSaveScanData"}));
    }
    ScanSaveIdxEntries entries;
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    ASSERT_EQ(entries.size(), 2u);
    fs::resize_file(GetScanSaveIdxPath(), fs::file_size(GetScanSaveIdxPath()) - 1);

    SetClockForTest(&FastClock);
    Scan third;
    scantest::LoadKeyTexts(third.settings, {u"ScanSaveIdxRepaired", u"SaveScanDataFailed"});
    third.Run(fat.image);
    SetClockForTest(nullptr);
    EXPECT_EQ(third.host.Texts(),
              (std::vector<std::string>{"ScanSaveIdxRepaired", "UseSaveData", "IfSaveScanData"}));
    EXPECT_EQ(g_BlockReadCount.load(), 0u); // the earlier saved scan was resumed
    EXPECT_EQ(third.lines, first.lines);
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::memcmp(&entries[0], &earlier, sizeof earlier), 0);
    EXPECT_TRUE(fs::exists(ScanSaveDataPath(entries[1])));
}

} // namespace
