// The disk clone: an image of a stick made by the real tools is the stick
// byte for byte and scans to the same files; unreadable blocks are zeros
// and counted, and the image of a failing disk lacks only its unreadable
// sectors; a failed write is reported as one; the target checks and the
// remembered path.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "ImageFixture.h"
#include "ScanFixture.h"
#include "ScanSave/DiskClone.h"
#include "ScanSave/ScanSaveIndex.h"
#include "config/CfgTable.h"
#include "device/DevEnum.h"
#include "device/DevHandle.h"
#include "scan/ScanRun.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "Base/SizeText.h"
#include "support/FailingOutput.h"
#include "support/FailingSectors.h"
#include "support/FailingTarget.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"

namespace fs = std::filesystem;

namespace {

// The clone edition: its option picks the clone run.
struct CloneEdition {
    kvtest::ScopedOptions options;
    CloneEdition() { options.Set(&kv::EngineOptions::diskCloneEdition, true); }
};

// The clone edition's whole run of an image into the target file; false on
// time-out.
bool CloneImage(const fs::path& source, const fs::path& target)
{
    CloneEdition edition;
    SetCloneTargetPath(target.string());
    savetest::UseImage(source);
    ScanRunState runState{RUN_STATE_RUN};
    return scantest::RunScan(runState);
}

TEST(DiskClone, TheImageIsTheDeviceAndScansToTheSameFiles)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    savetest::DataDir data;
    kvtest::TempDir dir("clone");
    savetest::FatImage fat(dir.path());
    // The stick is one sector longer than whole blocks: the image ends where
    // the stick does.
    fs::resize_file(fat.image, fs::file_size(fat.image) + 512);
    scantest::ScriptedHost host;
    scantest::LoadKeyTexts(data.settings, {u"CloneDone", u"CloneSummary"});
    {
        const fs::path image = dir / "stick.KVD";
        ASSERT_TRUE(CloneImage(fat.image, image));
        EXPECT_EQ(kvtest::ReadAll(image), kvtest::ReadAll(fat.image));
        ASSERT_EQ(host.Texts().size(), 1u);
        EXPECT_EQ(host.Texts()[0].rfind("CloneDone\nCloneSummary", 0), 0u) << host.Texts()[0];
    }
    savetest::UseImage(fat.image);
    ScanRunState first{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(first));
    std::map<std::string, std::vector<uint8_t>> original, cloned;
    const auto lines = savetest::Listing(&original);
    savetest::UseImage(dir / "stick.KVD");
    ScanRunState second{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(second));
    EXPECT_EQ(savetest::Listing(&cloned), lines);
    EXPECT_EQ(cloned, original);
}

// The clone loop over blocks put into the ring by hand: three read and one
// unreadable.
TEST(DiskClone, UnreadableBlocksAreZerosAndCounted)
{
    kvtest::TempDir dir("cloneloop");
    scantest::UseRecord(scantest::Geometry(16384 * 3 + 1, 0, 16384 * 3 + 1));
    SetScanRange(CurrentScan()->source);
    CreateReadRing();
    for (uint64_t b = 0; b < 4; ++b) {
        ReadRingBlock* block = AllocReadRingBlock();
        block->firstLba = b * kBlockSectors;
        block->readOk = b != 2;
        std::memset(block->data, b == 2 ? 0 : int(b + 1), kBlockBytes);
        ASSERT_TRUE(PutReadRingBlock(block));
        FreeReadRingBlock(block);
    }
    g_ScanRun.readerDone.store(1); // the test was the reader
    SetCloneTargetPath((dir / "a.KVD").string());
    ScanRunState done{RUN_STATE_DONE};
    const CloneOutcome out = WriteCloneImage(done);
    FreeReadRing();
    EXPECT_FALSE(out.writeFailed);
    EXPECT_EQ(uint32_t(out.progress.blocksTotal), 4u); // packed fields, as values
    EXPECT_EQ(uint32_t(out.progress.blocksCopied), 3u);
    EXPECT_EQ(uint32_t(out.progress.blocksFailed), 1u);
    const auto bytes = kvtest::ReadAll(dir / "a.KVD");
    ASSERT_EQ(bytes.size(), (16384ull * 3 + 1) * 512);
    EXPECT_EQ(bytes[kBlockBytes * 2 + 5], 0);
    EXPECT_EQ(bytes.back(), 4);
    EXPECT_EQ(out.sectorsUnread, 16384u);
    // The figures are the device's and the image's, in sectors: the last
    // block holds one.
    kvtest::ScopedSettings settings;
    settings.Lang(u"CloneSummary", u"%s|%s|%s|%s%%");
    const auto size = [](uint64_t sectors) { return kv::U8(WString(FormatByteSize(sectors * 512))); };
    EXPECT_EQ(kv::U8(FormatCloneSummary(out)),
              size(16384 * 3 + 1) + "|" + size(16384 * 2 + 1) + "|" + size(16384) + "|66%");
    // Nothing imaged is no success.
    CloneOutcome none;
    none.sectorsTotal = 16384 * 4;
    EXPECT_EQ(kv::U8(FormatCloneSummary(none)), "32.00(MB)|0(B)|0(B)|0%");
    // A device given up after two blocks that all read: what it kept from
    // being read holds the rate below 100 %.
    CloneOutcome givenUp;
    givenUp.sectorsTotal = 16384 * 4;
    givenUp.sectorsTaken = givenUp.sectorsOnImage = 16384 * 2;
    givenUp.sectorsNotRead = 16384 * 2;
    EXPECT_EQ(kv::U8(FormatCloneSummary(givenUp)), "32.00(MB)|16.00(MB)|0(B)|99%");
    // The live line words each outcome's record with the summary's figures
    // and rate (imaged, unreadable, in all).
    settings.Lang(u"CloneStatus", u"%s|%s|%s|%u%%");
    EXPECT_EQ(kv::U8(FormatCloneStatus(CloneProgressRecord(out))),
              size(16384 * 2 + 1) + "|" + size(16384) + "|" + size(16384 * 3 + 1) + "|66%");
    EXPECT_EQ(kv::U8(FormatCloneStatus(CloneProgressRecord(none))), "0(B)|0(B)|32.00(MB)|0%");
    EXPECT_EQ(kv::U8(FormatCloneStatus(CloneProgressRecord(givenUp))), "16.00(MB)|0(B)|32.00(MB)|99%");
}

// A target whose write-back fails: the clone counts a block only once the
// target holds it, and none after the failure, whatever the errno, even when
// the failure is reported once and later flushes succeed (the kernel hands a
// write-back error to one caller). Calls a target does not support only
// leave the counting to the flush.
TEST(DiskClone, BlocksBehindAFailedWriteBackAreNotCounted)
{
    kvtest::TempDir dir("clonewb");
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"CloneDone", u"CloneWriteFailed"});
    constexpr uint32_t kBlocks = 6; // the flush waits for five, then for the last
    using kv::OutputCall;
    struct Case {
        const char* what;
        OutputCall call;
        uint32_t nth, times;
        int error;
        uint32_t counted;
    };
    const Case cases[] = {
        {"the third block's write-back does not start", OutputCall::SyncRange, 3, 1, EIO, 0},
        {"a medium error on the last block's", OutputCall::SyncRange, 6, 1, ENODATA, 5},
        {"the first flush: a medium error", OutputCall::SyncFile, 1, 1, ENODATA, 0},
        {"the first flush: a time-out", OutputCall::SyncFile, 1, 1, ETIMEDOUT, 0},
        {"the first flush: the volume turned read-only", OutputCall::SyncFile, 1, 1, EROFS, 0},
        {"the first flush: full", OutputCall::SyncFile, 1, 1, ENOSPC, 0},
        {"the second flush: EIO", OutputCall::SyncFile, 2, 1, EIO, 5},
        {"no write-back to start (a pipe)", OutputCall::SyncRange, 1, 0, ESPIPE, kBlocks},
        {"nothing to flush", OutputCall::SyncFile, 1, 0, EINVAL, kBlocks},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scantest::UseRecord(scantest::Geometry(16384 * kBlocks, 0, 16384 * kBlocks));
        SetScanRange(CurrentScan()->source);
        CreateReadRing();
        SetCloneTargetPath((dir / "a.KVD").string());
        kvtest::FailingOutput target;
        target.Fail(c.call, c.nth, c.error, c.times);
        // A reader that fills the ring as the writer empties it; a failed
        // write stops the run.
        ScanRunState state{RUN_STATE_RUN};
        g_ScanRun.readerDone.store(0);
        std::thread reader([&state] {
            for (uint64_t b = 0; b < kBlocks && state.load() != RUN_STATE_STOP; ++b) {
                ReadRingBlock* block = AllocReadRingBlock();
                block->firstLba = b * kBlockSectors;
                block->readOk = 1;
                std::memset(block->data, int(b + 1), kBlockBytes);
                while (state.load() != RUN_STATE_STOP && !PutReadRingBlock(block))
                    WaitForScanEvent(ScanEventGeneration(), 10);
                FreeReadRingBlock(block);
            }
            int expected = RUN_STATE_RUN;
            state.compare_exchange_strong(expected, RUN_STATE_DONE);
            g_ScanRun.readerDone.store(1);
            WakeScanThreads();
        });
        const CloneOutcome out = WriteCloneImage(state);
        reader.join();
        FreeReadRing();
        const bool failed = c.counted < kBlocks;
        EXPECT_EQ(out.writeFailed, failed);
        if (failed) {
            EXPECT_EQ(out.writeError, c.error);
        }
        EXPECT_EQ(uint32_t(out.progress.blocksCopied), c.counted);
        EXPECT_EQ(uint32_t(out.progress.blocksFailed), 0u);
        EXPECT_LE(out.maxUnsyncedBytes, kCloneUnsyncedBytes);
        const std::string text = kv::U8(CloneResultText(out, failed ? RUN_STATE_STOP : RUN_STATE_DONE));
        EXPECT_EQ(text.substr(0, text.find_first_of(" \n")), failed ? "CloneWriteFailed" : "CloneDone");
    }
}

// The clone onto an ext4 volume whose disk stops taking writes (mkfs.ext4's
// defaults, the disk a FUSE file under a loop device). Afterwards the disk
// takes writes again and the volume is mounted anew: every block the clone
// counted is on the image byte for byte, and it never says "complete".
TEST(DiskClone, TheCloneOntoAFailingDiskCountsOnlyWhatTheImageHolds)
{
    if (const std::string why = kvtest::FailingExt4::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    savetest::DataDir data;
    kvtest::TempDir dir("clonefailing");
    const fs::path source = dir / "disk.img";
    constexpr uint64_t kBlocks = 12;
    kvtest::WriteAll(source, kvtest::PatternBytes(kBlocks * kBlockBytes, 9));
    const std::vector<uint8_t> original = kvtest::ReadAll(source);
    scantest::ScriptedHost host;
    scantest::LoadKeyTexts(data.settings, {u"CloneDone", u"CloneWriteFailed", u"CloneSummary"});
    struct Case {
        const char* what;
        kvtest::FailingExt4::Faults faults;
    };
    const Case cases[] = {
        {"EIO after 56 MiB", {56u << 20, false, ""}},
        {"EIO after 56 MiB; ext4 turns read-only", {56u << 20, false, "errors=remount-ro"}},
        {"medium errors over the data area", {0, true, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::FailingExt4 disk(640u << 20, c.faults);
        ASSERT_TRUE(disk.ok()) << disk.error();
        const fs::path image = disk.dir() / "disk.KVD";
        ASSERT_TRUE(CloneImage(source, image));
        const CloneOutcome out = LastCloneOutcome();
        EXPECT_GT(disk.FailedWrites(), 0u);
        EXPECT_TRUE(out.writeFailed);
        const auto texts = host.Texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().rfind("CloneWriteFailed", 0), 0u) << texts.back();
        ASSERT_TRUE(disk.Reopen()) << disk.error();
        const uint64_t counted = uint64_t(out.progress.blocksCopied) + out.progress.blocksFailed;
        EXPECT_LT(counted, kBlocks);
        const std::vector<uint8_t> held = fs::exists(image) ? kvtest::ReadAll(image) : std::vector<uint8_t>();
        EXPECT_TRUE(held.size() >= counted * kBlockBytes &&
                    std::equal(held.begin(), held.begin() + long(counted * kBlockBytes), original.begin()))
            << counted << " blocks counted, " << held.size() << " bytes on the image";
    }
}

TEST(DiskClone, AFailedWriteStopsTheCloneAndSaysSo)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full to fill";
    scantest::UseRecord(scantest::Geometry(16384, 0, 16384));
    SetScanRange(CurrentScan()->source);
    CreateReadRing();
    ReadRingBlock* block = AllocReadRingBlock();
    block->readOk = 1;
    block->firstLba = 0;
    ASSERT_TRUE(PutReadRingBlock(block));
    FreeReadRingBlock(block);
    g_ScanRun.readerDone.store(1); // the test was the reader
    SetCloneTargetPath("/dev/full");
    ScanRunState runState{RUN_STATE_RUN};
    const CloneOutcome out = WriteCloneImage(runState);
    FreeReadRing();
    EXPECT_TRUE(out.writeFailed);
    EXPECT_EQ(out.writeError, ENOSPC);
    EXPECT_EQ(runState.load(), RUN_STATE_STOP);
}

// The offer to save a scan at its end comes after five minutes of scanning:
// five minutes pass between any two looks at the clock.
std::atomic<uint64_t> g_fakeMs{0};
uint64_t FastClock() { return g_fakeMs += 400000; }

TEST(DiskClone, ASavedScanOfTheDeviceNeitherHollowsTheImageNorIsOffered)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "sfdisk", "mcopy", "mdel");
    savetest::DataDir data;
    kvtest::TempDir dir("clonesaved");
    savetest::FatImage fat(dir.path());
    scantest::ScriptedHost host;
    host.answer = 1; // Yes to every question
    scantest::LoadKeyTexts(data.settings, {u"IfSaveScanData", u"UseSaveData", u"CloneDone", u"CloneIncomplete",
                                           u"CloneSummary"});
    {
        // A whole scan of the stick, saved at its end.
        SetClockForTest(&FastClock);
        savetest::UseImage(fat.image);
        ScanRunState scan{RUN_STATE_RUN};
        ASSERT_TRUE(scantest::RunScan(scan));
        SetClockForTest(nullptr);
        ASSERT_EQ(host.Texts(), std::vector<std::string>{"IfSaveScanData"});
    }
    ScanSaveIdxEntries saved;
    ASSERT_TRUE(LoadScanSaveIdxEntries(saved));
    ASSERT_EQ(saved.size(), 1u);
    {
        const fs::path image = dir / "stick.KVD";
        ASSERT_TRUE(CloneImage(fat.image, image));
        // Every block was read and written: the saved scan's done blocks are
        // not skipped, and the user is not asked to resume it.
        EXPECT_EQ(g_BlockReadCount.load(), 15u);
        EXPECT_TRUE(kvtest::ReadAll(image) == kvtest::ReadAll(fat.image));
        const auto texts = host.Texts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1].rfind("CloneDone\nCloneSummary", 0), 0u) << texts[1];
        // Nothing of the clone is saved as a scan (the panel's save after it,
        // or any other way in): it would stand in for the saved scan above.
        EXPECT_FALSE(GetScanSaveHooks().save());
        ScanSaveIdxEntries after;
        ASSERT_TRUE(LoadScanSaveIdxEntries(after));
        EXPECT_EQ(after.size(), 1u);
    }
    // The next scan of the stick is offered the whole saved scan and takes it.
    const size_t shown = host.Texts().size();
    savetest::UseImage(fat.image);
    ScanRunState rescan{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rescan));
    const auto texts = host.Texts();
    ASSERT_EQ(texts.size(), shown + 1);
    EXPECT_EQ(texts.back(), "UseSaveData");
    EXPECT_EQ(g_BlockReadCount.load(), 0u);
}

std::atomic<uint64_t> g_bytesRead{0};
std::atomic<uint64_t> g_reads{0};
void CountRead(uint64_t, uint32_t bytes)
{
    g_bytesRead += bytes;
    ++g_reads;
}

// A volume of many files: a scan parses its file system before the first
// block (its reads come on top of the blocks'), a clone reads each block once
// and nothing else, keeps no sector store, and never has more than a few
// blocks written but not on the image.
TEST(DiskClone, ReadsEveryBlockOnceAndNoFileSystem)
{
    KV_REQUIRE_TOOLS("mkfs.fat", "mcopy");
    savetest::DataDir data;
    kvtest::TempDir dir("clonefiles");
    const fs::path volume = dir / "files.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(volume, 64));
    const fs::path tree = dir / "tree";
    for (int d = 0; d < 8; ++d) {
        fs::create_directories(tree / ("D" + std::to_string(d)));
        for (int f = 0; f < 150; ++f)
            kvtest::WriteAll(tree / ("D" + std::to_string(d)) / ("F" + std::to_string(f) + ".TXT"),
                             kvtest::PatternBytes(600, uint32_t(d * 1000 + f)));
    }
    KV_ASSERT_MADE(kvtest::Mtools(volume).CopyTree(tree));
    const uint64_t size = fs::file_size(volume);
    ASSERT_EQ(size % kBlockBytes, 0u);
    scantest::ScriptedHost host;
    kv::SetReadPieceObserver(&CountRead);
    g_bytesRead = 0;
    savetest::UseImage(volume);
    ScanRunState scan{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(scan));
    const uint64_t scanBytes = g_bytesRead.exchange(0);
    EXPECT_GE(savetest::Listing().size(), 1200u); // the files were parsed: the volume is what the test says

    CloneEdition edition;
    const fs::path image = dir / "files.KVD";
    SetCloneTargetPath(image.string());
    g_reads = 0;
    savetest::UseImage(volume);
    ScanRunState runState{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(runState));
    kv::SetReadPieceObserver(nullptr);
    EXPECT_GT(scanBytes, size);
    EXPECT_EQ(g_bytesRead.load(), size) << "bytes beyond the blocks are file-system reads";
    EXPECT_EQ(g_BlockReadCount.load(), size / kBlockBytes);
    EXPECT_EQ(g_ScanRun.sectorInfoBlockCount, 0u);
    EXPECT_TRUE(g_ScanRun.sectorFillMap.values.empty());
    EXPECT_TRUE(kvtest::ReadAll(image) == kvtest::ReadAll(volume));
    const CloneOutcome out = LastCloneOutcome();
    EXPECT_TRUE(IsCloneComplete(out.progress));
    EXPECT_EQ(uint32_t(out.progress.blocksCopied), size / kBlockBytes);
    EXPECT_GT(out.maxUnsyncedBytes, 0u);
    EXPECT_LE(out.maxUnsyncedBytes, kCloneUnsyncedBytes);
}

// A failing disk: the image differs from it only in the sectors that could
// not be read (zeros there), and the summary counts exactly those.
TEST(DiskClone, TheImageOfAFailingDiskDiffersOnlyInItsUnreadableSectors)
{
    savetest::DataDir data;
    kvtest::TempDir dir("clonefailing");
    const fs::path source = dir / "disk.img";
    const uint64_t sectors = 3 * kBlockSectors + 1000;
    kvtest::WriteAll(source, kvtest::PatternBytes(sectors * 512, 5));
    std::set<uint64_t> bad; // scattered over every block, and a run
    for (uint64_t s = 7; s < sectors; s += 997)
        bad.insert(s);
    for (uint64_t s = 20000; s < 20064; ++s)
        bad.insert(s);
    kvtest::FailingSectors disk(source.string(), bad);
    scantest::ScriptedHost host;
    kvtest::ScopedSettings settings;
    settings.Lang(u"CloneSummary", u"%s|%s|%s|%s%%");
    const fs::path image = dir / "disk.KVD";
    ASSERT_TRUE(CloneImage(source, image));
    std::vector<uint8_t> want = kvtest::ReadAll(source);
    for (uint64_t s : bad)
        std::fill_n(want.begin() + long(s * 512), 512, 0);
    EXPECT_TRUE(kvtest::ReadAll(image) == want);
    const CloneOutcome out = LastCloneOutcome();
    EXPECT_TRUE(IsCloneComplete(out.progress));
    EXPECT_EQ(uint32_t(out.progress.blocksCopied), 4u);
    EXPECT_EQ(out.sectorsUnread, bad.size());
    const uint64_t taken = sectors * 512, unread = bad.size() * 512;
    const auto size = [](uint64_t bytes) { return kv::U8(WString(FormatByteSize(bytes))); };
    EXPECT_EQ(kv::U8(FormatCloneSummary(out)), size(taken) + "|" + size(taken - unread) + "|" + size(unread) + "|" +
                                                   std::to_string((taken - unread) * 100 / taken) + "%");
    // The reader's notice of the unreadable sectors, then the clone's text.
    const auto texts = host.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("could not read " + std::to_string(bad.size()) + " sectors"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find(size(taken - unread)), std::string::npos) << texts[1];
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

// Sectors a read stopped before (here the disk's data ends early in the
// first block) are zeros in the image that are neither counted nor named
// unreadable: they are said to be not read, and the image is not complete.
TEST(DiskClone, SectorsNeverTriedLeaveTheImageIncomplete)
{
    savetest::DataDir data;
    kvtest::TempDir dir("cloneuntried");
    const fs::path source = dir / "disk.img";
    kvtest::WriteAll(source, kvtest::PatternBytes(2 * kBlockSectors * 512, 9));
    kvtest::FailingSectors disk(source.string(), {5000});
    disk.FailWith(EINVAL);
    scantest::ScriptedHost host;
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"CloneIncomplete", u"CloneSummary", u"CloneUntriedSectors"});
    const fs::path image = dir / "disk.KVD";
    ASSERT_TRUE(CloneImage(source, image));
    // The pieces before the one that met the end were read.
    const uint64_t piece = g_SmallReadChunks.load() ? kSmallReadPiece : kLargeReadPiece;
    const uint64_t stop = 5000 / piece * piece;
    std::vector<uint8_t> want = kvtest::ReadAll(source);
    std::fill(want.begin() + long(stop * 512), want.begin() + kBlockSectors * 512, 0);
    EXPECT_TRUE(kvtest::ReadAll(image) == want);
    const CloneOutcome out = LastCloneOutcome();
    EXPECT_TRUE(IsCloneComplete(out.progress));
    EXPECT_FALSE(IsCloneComplete(out));
    EXPECT_EQ(out.sectorsUntried, kBlockSectors - stop);
    EXPECT_EQ(out.sectorsUnread, 0u);
    const auto texts = host.Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("were not tried"), std::string::npos) << texts[0];
    EXPECT_EQ(texts[1].rfind("CloneIncomplete\nCloneSummary\nCloneUntriedSectors", 0), 0u) << texts[1];
}

// A disk that stops answering is asked about as one that went away; when it
// answers again, Retry reads the block again and the image is whole.
TEST(DiskClone, ADiskThatStopsAnsweringIsImagedWholeAfterRetry)
{
    savetest::DataDir data;
    kvtest::TempDir dir("clonesilent");
    const fs::path source = dir / "disk.img";
    kvtest::WriteAll(source, kvtest::PatternBytes(2 * kBlockSectors * 512, 11));
    kvtest::ShortReadLimits limits({200, 1000});
    kvtest::FailingSectors disk(source.string());
    disk.Hang(kBlockSectors + 5000, false, false);
    scantest::ScriptedHost host;
    host.onDeviceGone = [&](int) {
        disk.Release();
        return true;
    };
    const fs::path image = dir / "disk.KVD";
    ASSERT_TRUE(CloneImage(source, image));
    EXPECT_TRUE(kvtest::ReadAll(image) == kvtest::ReadAll(source));
    EXPECT_TRUE(IsCloneComplete(LastCloneOutcome()));
    const std::vector<uint32_t> messages = host.Messages();
    EXPECT_NE(std::count(messages.begin(), messages.end(), WM_DEVICE_READ_ERROR), 0);
}

// A clone the user stops keeps every block read before the stop: the one
// the writer holds, those in the ring, the one the reader is in (up to where
// the stop came) and one waiting for the end pass because of a sector that
// failed. Zeros only where a sector failed or the stop kept it from being
// read, and the figures are the image's. The stop is no failing device: no
// notice of sectors the device could not read, and the text says the stop
// kept them from being read. A loop device at its default request size; the
// writer waits with its first block (as for a save), so the ring fills, and
// the reader is stopped in a try of block 5 that hangs.
TEST(DiskClone, AStoppedCloneKeepsEveryBlockItRead)
{
    KV_REQUIRE_ROOT();
    savetest::DataDir data;
    kvtest::TempDir dir("clonestop");
    const fs::path source = dir / "disk.img";
    kvtest::WriteAll(source, kvtest::PatternBytes(8 * kBlockSectors * 512, 21));
    kvtest::LoopDevice loop(source, false);
    ASSERT_TRUE(loop.ok()) << loop.error();
    const uint64_t hang = 5 * kBlockSectors + 5000;
    const fs::path image = dir / "disk.KVD";
    struct Case {
        const char* what;
        std::set<uint64_t> bad;
    };
    const Case cases[] = {
        {"a sound disk", {}},
        {"a bad sector in block 1", {kBlockSectors + 3000}},
        {"bad sectors in blocks 0 and 2", {700, 2 * kBlockSectors + 9000, 2 * kBlockSectors + 9001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::FailingSectors disk(loop.device(), c.bad);
        disk.Hang(hang, false, false);
        scantest::ScriptedHost host;
        kvtest::ScopedSettings settings;
        scantest::LoadKeyTexts(settings, {u"CloneStopped", u"CloneSummary", u"CloneUnreadSectors",
                                          u"CloneUntriedSectors", u"CloneStoppedSectors"});
        CloneEdition edition;
        SetCloneTargetPath(image.string());
        savetest::UseImage(loop.device());
        ScanRunState rs{RUN_STATE_RUN};
        std::unique_lock writer(g_ScanRun.storeLock);
        ASSERT_TRUE(scantest::RunScan(rs, std::chrono::seconds(60), [&](ScanRunState& state) {
            for (int i = 0; i < 6000 && disk.Hanging() == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            StopScan(state);
            writer.unlock();
        }));
        ASSERT_EQ(disk.HangTries(), 1u);
        // The image: blocks 0 to 4 and block 5 up to the try that hung.
        const std::vector<uint8_t> want = kvtest::ReadAll(source), got = kvtest::ReadAll(image);
        ASSERT_EQ(got.size(), 6 * kBlockBytes);
        const auto [zeros, readTo] = kvtest::MatchImage(want, got, [&](uint64_t s, const uint8_t* at) {
            EXPECT_TRUE(std::all_of(at, at + 512, [](uint8_t b) { return b == 0; })) << "sector " << s;
            EXPECT_TRUE(c.bad.count(s) || s >= 5 * kBlockSectors) << "sector " << s << " was read and is lost";
        });
        EXPECT_GT(readTo, 5 * kBlockSectors);
        EXPECT_LE(readTo, hang);
        // Its figures: every zero is counted unreadable or not read.
        const CloneOutcome out = LastCloneOutcome();
        EXPECT_EQ(out.sectorsUnread + out.sectorsUntried, zeros);
        EXPECT_LE(out.sectorsUnread, c.bad.size());
        EXPECT_EQ(out.sectorsStopped, out.sectorsUntried) << "the disk never stopped answering";
        ProgressInfo last{};
        PeekProgress(last);
        EXPECT_EQ(uint64_t{last.clone.sectorsImaged}, got.size() / 512 - zeros);
        EXPECT_EQ(uint64_t{last.clone.sectorsUnread}, out.sectorsUnread);
        // The reader's notice counts only the sectors that failed, the
        // clone's text what the stop kept from being read.
        const auto texts = host.Texts();
        ASSERT_FALSE(texts.empty());
        for (size_t i = 0; i + 1 < texts.size(); ++i) {
            EXPECT_NE(texts[i].find("could not read " + std::to_string(out.sectorsUnread) + " sector"), std::string::npos)
                << texts[i];
            EXPECT_EQ(texts[i].find("not tried"), std::string::npos) << texts[i];
        }
        EXPECT_EQ(texts.size(), out.sectorsUnread ? 2u : 1u);
        EXPECT_EQ(texts.back().rfind("CloneStopped\nCloneSummary\n", 0), 0u) << texts.back();
        EXPECT_NE(texts.back().find("CloneStoppedSectors"), std::string::npos) << texts.back();
        EXPECT_EQ(texts.back().find("CloneUntriedSectors"), std::string::npos) << texts.back();
    }
}

// "Complete" only when every block reached the image, read or counted as
// unreadable.
TEST(DiskClone, TheClosingTextSaysCompleteOnlyForAWholeImage)
{
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"CloneDone", u"CloneIncomplete", u"CloneStopped", u"CloneWriteFailed"});
    struct Case {
        const char* what;
        ProgressClone progress;
        bool writeFailed;
        int runState;
        const char* text;
        uint64_t untried = 0;
    };
    // A progress record of blocks copied, failed and in all.
    const auto blocks = [](uint32_t copied, uint32_t failed, uint32_t total) {
        ProgressClone p{};
        p.blocksCopied = copied;
        p.blocksFailed = failed;
        p.blocksTotal = total;
        return p;
    };
    const Case cases[] = {
        {"every block imaged", blocks(4, 0, 4), false, RUN_STATE_DONE, "CloneDone"},
        {"imaged or unreadable", blocks(3, 1, 4), false, RUN_STATE_DONE, "CloneDone"},
        {"a block never written", blocks(3, 0, 4), false, RUN_STATE_DONE, "CloneIncomplete"},
        {"nothing written", blocks(0, 0, 4), false, RUN_STATE_DONE, "CloneIncomplete"},
        {"stopped", blocks(2, 0, 4), false, RUN_STATE_STOP, "CloneStopped"},
        {"a failed write", blocks(2, 0, 4), true, RUN_STATE_STOP, "CloneWriteFailed"},
        {"sectors not tried", blocks(3, 1, 4), false, RUN_STATE_DONE, "CloneIncomplete", 100},
    };
    for (const Case& c : cases) {
        CloneOutcome out;
        out.progress = c.progress;
        out.writeFailed = c.writeFailed;
        out.sectorsUntried = c.untried;
        const std::string text = kv::U8(CloneResultText(out, c.runState));
        EXPECT_EQ(text.substr(0, text.find('\n')), c.text) << c.what;
    }
}

// A count of one is worded for one ("1 sector", not "1 sectors"), of what
// could not be read and of what was not read; other counts as before.
TEST(DiskClone, ACountOfOneIsWordedForOne)
{
    kvtest::ScopedSettings settings;
    settings.Lang(u"CloneUnreadSectors", u"%u sectors unreadable");
    settings.Lang(u"CloneUnreadSectorsOne", u"%u sector unreadable");
    settings.Lang(u"CloneUntriedSectors", u"%u sectors untried");
    settings.Lang(u"CloneUntriedSectorsOne", u"%u sector untried");
    for (const uint64_t n : {1u, 2u}) {
        CloneOutcome out;
        out.progress.blocksCopied = out.progress.blocksTotal = 1;
        out.sectorsUnread = n;
        out.sectorsUntried = n;
        const std::string text = kv::U8(CloneResultText(out, RUN_STATE_DONE));
        const std::string unit = n == 1 ? " sector " : " sectors ";
        EXPECT_NE(text.find(std::to_string(n) + unit + "unreadable"), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(n) + unit + "untried"), std::string::npos) << text;
    }
}

TEST(DiskClone, TargetChecksAndTheRememberedPath)
{
    savetest::DataDir data;
    kvtest::TempDir dir("target");
    const fs::path source = dir / "source.img";
    kvtest::MakeSparseFile(source, 16384 * 512);
    PartInfo record;
    ASSERT_TRUE(MakeImageFilePartInfo(kv::W(source.string()), record));
    struct Case {
        const char* what;
        std::string path;
        uint64_t bytes;
        CloneTargetCheck result;
    };
    const Case cases[] = {
        {"a new file beside it", (dir / "copy.KVD").string(), 1 << 20, CLONE_TARGET_OK},
        {"the source image itself", source.string(), 1 << 20, CLONE_TARGET_ON_SOURCE},
        {"a folder that is not there", (dir / "none" / "copy.KVD").string(), 1 << 20, CLONE_TARGET_CANNOT_CREATE},
        {"more than the volume holds", (dir / "big.KVD").string(), 1ull << 62, CLONE_TARGET_NO_SPACE},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckCloneTarget(c.path, c.bytes, record), c.result) << c.what;
    EXPECT_EQ(fs::file_size(source), 16384u * 512); // never touched

    WString path;
    EXPECT_FALSE(LoadLastClonePath(path));
    ASSERT_TRUE(SaveLastClonePath(u"/media/backup/stick.KVD"));
    ASSERT_TRUE(LoadLastClonePath(path));
    EXPECT_EQ(path, u"/media/backup/stick.KVD");
    const fs::path file = data.dir / "ClonePath.txt";
    for (const std::vector<uint8_t>& bad :
         {std::vector<uint8_t>{'/', 0}, std::vector<uint8_t>{'a', 0, '/', 0, 'b', 0}, std::vector<uint8_t>(600, '/')}) {
        kvtest::WriteAll(file, bad);
        EXPECT_FALSE(LoadLastClonePath(path)) << bad.size();
    }
}

} // namespace
