#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ScanFixture.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/BlockSweep.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

namespace {

void Put(ReadRingBlock& b, uint32_t index, const std::vector<uint8_t>& bytes)
{
    std::memcpy(b.data + size_t(index) * 512, bytes.data(), std::min<size_t>(512, bytes.size()));
}

// An index buffer whose first named entry's parent reference is parent.
std::vector<uint8_t> IndexBuffer(uint32_t parent, uint16_t firstEntryLength = 0x68)
{
    auto s = kvtest::SectorText("INDX");
    s[4] = 0x28;
    s[0x18] = 0x28; // first entry at 0x18 + 0x28 = 0x40
    uint8_t* e = s.data() + 0x40;
    std::memcpy(e + 8, &firstEntryLength, 2);
    std::memcpy(e + 16, &parent, 4);
    e[0x50] = 3; // name length
    e[0x51] = 1; // namespace
    return s;
}

TEST(Classify, PlantedHeadersAndStructuresGiveOrderedEntries)
{
    g_DeepScanParams = DeepScanParams{};
    const ScanSnapshotPtr scan = scantest::UseRecord(scantest::Geometry(16384 * 4, 0, 16384 * 4));
    CreateSectorInfoStore();
    kv::scan::ResetFileTagMatcher();

    auto* block = AllocReadRingBlock();
    block->firstLba = 16384;
    Put(*block, 0, {0xFF, 0xD8, 0xFF, 0xE0});
    Put(*block, 10, kvtest::NtfsBootSector());
    Put(*block, 20, kvtest::SectorText("%PDF-1.7"));
    Put(*block, 30, kvtest::NamedMftRecord(64));
    Put(*block, 40, IndexBuffer(77));
    Put(*block, 50, IndexBuffer(78, 4)); // an entry shorter than its header: no hit
    Put(*block, 60, kvtest::Fat32BootSector());
    Put(*block, 70, kvtest::Sector({0, 0, 0, 0, 'x'})); // first word zero: skipped
    Put(*block, 16383, {0x50, 0x4B, 3, 4});

    DeepScanProgress r;
    std::vector<SectorInfo> entries;
    int mftHits = 0;
    ScanRunState rs{RUN_STATE_RUN};
    HandNewReadData(rs, r, *scan, *block, entries, mftHits);
    std::vector<std::pair<int, uint64_t>> got;
    for (const auto& e : entries)
        got.emplace_back(int(e.kind), uint64_t(e.sector));
    const std::vector<std::pair<int, uint64_t>> want = {
        {46, 16384}, {STRUCT_NTFS_DBR, 16394}, {40, 16404}, {STRUCT_FILE_RECORD, 16414},
        {STRUCT_DIR_ENTRY, 16424}, {STRUCT_FAT32_DBR, 16444}, {61, 32767}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(mftHits, 1);
    EXPECT_EQ(r.counters[COUNT_FILE_HEADERS], 3);
    EXPECT_EQ(r.counters[COUNT_NTFS_DBR], 1);
    EXPECT_EQ(r.counters[COUNT_FAT_DBR], 1);
    EXPECT_EQ(r.counters[COUNT_FILE_RECORD], 1);
    EXPECT_EQ(r.counters[COUNT_DIR_ENTRY], 1);
    EXPECT_EQ(uint64_t(entries[4].detail), 77u);
    ASSERT_NE(uint64_t(entries[1].detail), 0u); // boot sectors keep a copy
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(entries[1].detail)), block->data + 10 * 512, 512), 0);

    // Filing the block stores the list and marks the block done.
    AllocBlockStateMap(4);
    HandReadBlock(rs, *scan, *block, r);
    EXPECT_EQ(scantest::BlockEntries(1), want);
    EXPECT_EQ(GetBlockState(1), BLOCK_DONE);
    EXPECT_EQ(r.doneSectors, 16384u);
    for (auto& e : entries)
        FreeSectorInfo(e);
    FreeSectorInfoStore();
    FreeReadRingBlock(block);
}

TEST(Classify, ABlockBeyondTheStoreIsReadBeforeItsEntriesAreFreed)
{
    // The card measures larger than when the store was made: a block past
    // the store's end keeps no entries, but its finds are still listed and
    // its boot sector's copy still tells the sampling walk where to go.
    g_DeepScanParams = DeepScanParams{};
    g_DeepScanParams.ShowWhileScanning = 1;
    scantest::UseRecord(scantest::Geometry(16384 * 2, 0, 16384 * 2));
    CreateSectorInfoStore();
    const ScanSnapshotPtr scan = scantest::UseRecord(scantest::Geometry(16384 * 8, 0, 16384 * 8));
    SetScanRange(scantest::Record());
    kv::scan::ResetFileTagMatcher();
    g_ScanRun.largeDiskMode = 1;
    g_ScanRun.blockQueue.clear();
    auto* block = AllocReadRingBlock();
    block->firstLba = 16384 * 5;
    Put(*block, 10, kvtest::NtfsBootSector());
    DeepScanProgress r;
    ScanRunState rs{RUN_STATE_RUN};
    HandReadBlock(rs, *scan, *block, r);
    EXPECT_TRUE(std::find(g_ScanRun.blockQueue.begin(), g_ScanRun.blockQueue.end(), 16384u * 4) !=
                g_ScanRun.blockQueue.end());
    EXPECT_EQ(r.doneSectors, 16384u);
    g_ScanRun.largeDiskMode = 0;
    g_ScanRun.blockQueue.clear();
    g_DeepScanParams = DeepScanParams{};
    FreeSectorInfoStore();
    FreeReadRingBlock(block);
}

TEST(Classify, IndexBufferWalkStaysInsideTheBlock)
{
    auto* block = AllocReadRingBlock();
    const uint8_t* end = block->data + kBlockBytes;
    std::vector<SectorInfo> entries;
    const ScanSnapshot t;
    // First entry offset pointing past the block end.
    auto s = IndexBuffer(5);
    const uint32_t far = 0xFFFFFFF0;
    std::memcpy(s.data() + 0x18, &far, 4);
    Put(*block, 16383, s);
    EXPECT_EQ(AddStructSectorInfo(t, entries, 16383, block->data + 16383 * 512, end, 1, STRUCT_DIR_ENTRY), 0);
    // A valid buffer in the last sector whose entry runs past the block end.
    Put(*block, 16383, IndexBuffer(5, 0x400));
    EXPECT_EQ(AddStructSectorInfo(t, entries, 16383, block->data + 16383 * 512, end, 1, STRUCT_DIR_ENTRY), 0);
    // Unnamed entries are stepped over to the first named one.
    auto two = IndexBuffer(9, 0x58);
    two[0x40 + 0x50] = 0;
    uint8_t* second = two.data() + 0x40 + 0x58;
    second[8] = 0x68;
    second[16] = 42;
    second[0x50] = 4;
    Put(*block, 0, two);
    ASSERT_EQ(AddStructSectorInfo(t, entries, 0, block->data, end, 1, STRUCT_DIR_ENTRY), 1);
    EXPECT_EQ(uint64_t(entries.back().detail), 42u);
    FreeReadRingBlock(block);
}

TEST(Classify, SectorFillValuesAndEndCheck)
{
    uint8_t s[512] = {};
    EXPECT_EQ(SectorFillValue(s), 0);
    s[20] = 1; // word 10
    EXPECT_EQ(SectorFillValue(s), 11);
    s[511] = 1;
    EXPECT_EQ(SectorFillValue(s), 255);
    s[511] = 0;
    s[509] = 1; // word 254
    EXPECT_EQ(SectorFillValue(s), 255);
    s[509] = 0;
    s[507] = 1; // word 253
    EXPECT_EQ(SectorFillValue(s), 254);

    PartInfo t = scantest::Geometry(0, 100, 0x100000);
    scantest::UseRecord(t);
    InitSectorFillMap();
    ASSERT_EQ(g_ScanRun.sectorFillMap.values.size(), 0x100000u);
    uint8_t tail[512] = {};
    tail[486] = 1; // word 243 -> 244: a file of 1000 bytes ends here
    SetSectorFill(101, tail);
    EXPECT_EQ(CheckFileEndBySectorFill(100, 1000), 1);
    EXPECT_EQ(CheckFileEndBySectorFill(100, 1002), 0);
    EXPECT_EQ(CheckFileEndBySectorFill(100, 0), 0);
    t.sectorCount = 0xFFFFF;
    scantest::UseRecord(t);
    InitSectorFillMap();
    EXPECT_TRUE(g_ScanRun.sectorFillMap.values.empty());
    EXPECT_EQ(CheckFileEndBySectorFill(100, 1000), 0);
    t.sectorCount = 0x5200000; // rounds down above the limit
    scantest::UseRecord(t);
    InitSectorFillMap();
    EXPECT_TRUE(g_ScanRun.sectorFillMap.values.empty());
}

TEST(Classify, EmptyRunsOfAMegabyteInsideAndAcrossBlocks)
{
    // A block as spans of sectors: data, or one byte repeated (count 0: the
    // rest of the block). No spans: the block is not read.
    constexpr int kData = -1;
    struct Span {
        uint32_t count;
        int fill;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Span>> blocks;
        std::vector<uint64_t> starts;
    };
    const uint32_t B = kBlockSectors;
    const std::vector<Case> cases = {
        {"a megabyte inside a block", {{{100, kData}, {2048, 0}, {0, kData}}}, {100}},
        {"a sector short", {{{100, kData}, {2047, 0}, {0, kData}}}, {}},
        {"zeros then 0xFF", {{{100, kData}, {1024, 0}, {1024, 0xFF}, {0, kData}}}, {100}},
        {"at the device's start", {{{2048, 0xFF}, {0, kData}}}, {0}},
        {"across a block boundary", {{{B - 1000, kData}, {0, 0}}, {{1048, 0}, {0, kData}}}, {B - 1000}},
        {"through an empty block", {{{B - 10, kData}, {0, 0}}, {{0, 0}}, {{5, 0}, {0, kData}}}, {B - 10}},
        {"a block not read ends it", {{{B - 1500, kData}, {0, 0}}, {}, {{1500, 0}, {0, kData}}}, {}},
        {"runs in one block", {{{1, kData}, {3000, 0}, {1, kData}, {2048, 0xE5}, {0, kData}}}, {1, 3002}},
    };
    auto* block = AllocReadRingBlock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_DeepScanParams = DeepScanParams{};
        const uint64_t sectors = uint64_t(B) * c.blocks.size();
        const ScanSnapshotPtr scan = scantest::UseRecord(scantest::Geometry(sectors, 0, sectors));
        CreateSectorInfoStore();
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            if (c.blocks[b].empty())
                continue;
            uint32_t at = 0;
            for (const Span& span : c.blocks[b]) {
                const uint32_t n = span.count ? span.count : B - at;
                for (uint32_t k = at; k < at + n; ++k) {
                    uint8_t* sector = block->data + size_t(k) * 512;
                    std::memset(sector, span.fill == kData ? 0 : span.fill, 512);
                    if (span.fill == kData)
                        sector[100] = 1; // not one repeated byte, and no header
                }
                at += n;
            }
            block->firstLba = b * B;
            DeepScanProgress r;
            std::vector<SectorInfo> entries;
            int mftHits = 0;
            ScanRunState rs{RUN_STATE_RUN};
            HandNewReadData(rs, r, *scan, *block, entries, mftHits);
            EXPECT_TRUE(entries.empty());
        }
        EXPECT_EQ(EmptyRunStarts(), c.starts);
    }
    FreeSectorInfoStore();
    EXPECT_TRUE(EmptyRunStarts().empty());
    FreeReadRingBlock(block);
}

// What a whole run leaves: the store's entries (with the bytes of the
// details that are copies or record numbers), the empty runs, the fill map
// and the result volumes.
struct RunOutcome {
    std::vector<std::tuple<int, int, uint64_t, uint64_t, std::vector<uint8_t>>> entries;
    std::vector<uint64_t> emptyRuns;
    std::vector<uint8_t> fill;
    std::vector<std::tuple<int, uint64_t, uint32_t>> volumes;
};

std::vector<uint8_t> DetailBytes(const SectorInfo& e)
{
    const uint64_t detail = e.detail;
    if (detail == 0)
        return {};
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(detail));
    switch (e.kind) {
    case STRUCT_MBR:
    case STRUCT_EBR:
    case STRUCT_NTFS_DBR:
    case STRUCT_FAT16_DBR:
    case STRUCT_FAT32_DBR:
    case STRUCT_EXFAT_DBR: return {p, p + 512};
    case STRUCT_FILE_RECORD: return {p + 4, p + 8}; // the record number (the rest holds pointers)
    default: return {1};                          // a detail of its own
    }
}

RunOutcome ScanWithThreads(const std::filesystem::path& image, unsigned threads)
{
    SetClassifyThreads(threads);
    scantest::UseImage(image);
    scantest::ScriptedHost host;
    ScanRunState rs{RUN_STATE_RUN};
    RunOutcome out;
    EXPECT_TRUE(scantest::RunScan(rs));
    SetClassifyThreads(0);
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            for (const SectorInfo& e : *list)
                out.entries.emplace_back(int(e.kind), int(e.subKind), uint64_t(e.sector), uint64_t(e.value),
                                         DetailBytes(e));
    out.emptyRuns = EmptyRunStarts();
    out.fill = g_ScanRun.sectorFillMap.values;
    for (uint32_t k = RESULT_ENTRY_FINDFILE; k < g_ResultSet.EntryCount(); ++k) {
        PartInfo v;
        if (g_ResultSet.GetEntry(k, v))
            out.volumes.emplace_back(int(v.fileSystem), uint64_t(v.firstSector), uint32_t(v.NodeCount()));
    }
    FreeSectorInfoStore();
    return out;
}

bool HasEntry(const RunOutcome& r, int kind, uint64_t sector)
{
    for (const auto& e : r.entries)
        if (std::get<0>(e) == kind && std::get<2>(e) == sector)
            return true;
    return false;
}

TEST(Classify, SeveralThreadsGiveWhatOneGives)
{
    // A disk with an NTFS and a FAT32 volume, and three blocks of data with
    // hits on the sectors either side of the chunk and block boundaries the
    // threads divide a block at.
    kvtest::TempDir dir("threads");
    const auto disk = dir / "disk.img";
    const uint64_t sectors = 0x100000; // 512 MiB: the fill map covers it
    const uint64_t ntfsFirst = 2048, ntfsSectors = 81920, fatFirst = ntfsFirst + ntfsSectors, fatSectors = 131072;
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(disk, sectors, {{ntfsFirst, ntfsSectors, 0x07}, {fatFirst, fatSectors, 0x0C}}));
    KV_ASSERT_MADE(kvtest::MakeNtfsIn(disk, ntfsFirst, ntfsSectors));
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, fatFirst, fatSectors, "-F 32"));

    const uint64_t B = 30 * kBlockSectors, C = kSweepChunkSectors;
    kvtest::WriteAt(disk, B * 512, kvtest::PatternBytes(3 * kBlockBytes, 7));
    // Runs of one repeated byte across chunk boundaries, inside a block and
    // across one.
    kvtest::WriteAt(disk, (B + 4000) * 512, std::vector<uint8_t>(3000 * 512, 0));
    kvtest::WriteAt(disk, (B + 2 * kBlockSectors - 1000) * 512, std::vector<uint8_t>(2500 * 512, 0xFF));
    auto plant = [&](uint64_t lba, const std::vector<uint8_t>& bytes) { kvtest::WriteAt(disk, lba * 512, bytes); };
    // A whole picture across the first block boundary.
    std::vector<uint8_t> jpeg(3000, 0);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                            0xFF, 0xDA, 0, 8, 1, 1, 0, 0};
    std::memcpy(jpeg.data(), head, sizeof head);
    jpeg[2998] = 0xFF;
    jpeg[2999] = 0xD9;
    plant(B + kBlockSectors - 1, jpeg);
    plant(B + C - 1, kvtest::Sector({0x50, 0x4B, 3, 4}));
    plant(B + C, kvtest::SectorText("%PDF-1.4"));
    // exFAT directory runs across a chunk boundary and across the second
    // block boundary: one hit each; a root directory start in another chunk.
    for (uint64_t k = 0; k < 5; ++k) {
        plant(B + 2 * C - 2 + k, kvtest::ExfatDirSector(false));
        plant(B + 2 * kBlockSectors - 2 + k, kvtest::ExfatDirSector(false));
    }
    plant(B + 3 * C, kvtest::ExfatDirSector(true));
    plant(B + 3 * C + 1, kvtest::ExfatDirSector(false));
    for (uint32_t k = 0; k < 2; ++k) // records as the scan keeps them: named
        plant(B + 4 * C - 2 + 2 * k, kvtest::NamedMftRecord(64 + k));
    plant(B + 5 * C - 1, IndexBuffer(77));
    plant(B + 6 * C - 1, kvtest::NtfsBootSector());
    plant(B + 6 * C, kvtest::Fat32BootSector());
    plant(B + 7 * C - 1, kvtest::SectorText("\n\n<html>"));

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    const RunOutcome one = ScanWithThreads(disk, 1);
    // The planted hits are there, each run of directory sectors once.
    EXPECT_TRUE(HasEntry(one, FT_JPG, B + kBlockSectors - 1));
    EXPECT_TRUE(HasEntry(one, STRUCT_EXFAT_DIR_ENTRY, B + 2 * C - 2));
    EXPECT_FALSE(HasEntry(one, STRUCT_EXFAT_DIR_ENTRY, B + 2 * C));
    EXPECT_TRUE(HasEntry(one, STRUCT_EXFAT_DIR_ENTRY, B + 2 * kBlockSectors - 2));
    EXPECT_FALSE(HasEntry(one, STRUCT_EXFAT_DIR_ENTRY, B + 2 * kBlockSectors));
    EXPECT_TRUE(HasEntry(one, STRUCT_FILE_RECORD, B + 4 * C));
    EXPECT_TRUE(HasEntry(one, STRUCT_NTFS_DBR, B + 6 * C - 1));
    EXPECT_FALSE(one.emptyRuns.empty());
    EXPECT_FALSE(one.volumes.empty());
    for (const unsigned threads : {2u, 5u}) {
        SCOPED_TRACE(threads);
        const RunOutcome many = ScanWithThreads(disk, threads);
        EXPECT_EQ(many.entries, one.entries);
        EXPECT_EQ(many.emptyRuns, one.emptyRuns);
        EXPECT_TRUE(many.fill == one.fill);
        EXPECT_EQ(many.volumes, one.volumes);
    }
}

} // namespace
