// The carving and the end-of-scan steps grow with the device, not with its
// square: each test counts the work of one step (records walked, tags
// compared, blocks passed, bytes held) on generated images or inputs at two
// sizes, and checks the results the step gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "ScanFixture.h"
#include "device/DevEnum.h"
#include "results/ResultSet.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/FatRebuild.h"
#include "scan/rebuild/PartAssembly.h"
#include "support/Bytes.h"
#include "support/CraftedImages.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Crafted;
constexpr uint64_t kB = kBlockSectors;

// Work at an input `times` as large may exceed `times` the work by a little
// (fixed costs at the edges), never grow with the input's square.
void ExpectLinear(uint64_t small, uint64_t large, const char* what, uint64_t times = 2)
{
    EXPECT_GT(small, 0u) << what;
    EXPECT_LE(large, small * times + small / 10 + 64) << what << ": " << small << " then " << large;
}

// start sector -> (type, size) of the carved files of a whole scan (the
// classification with the extent engine, then the end-of-scan steps).
std::map<uint64_t, std::pair<int, uint64_t>> CarvedFiles(const fs::path& image)
{
    std::map<uint64_t, std::pair<int, uint64_t>> files;
    scantest::UseImage(image);
    ScanRunState runState{RUN_STATE_RUN};
    scantest::ClassifyImage(runState);
    PartInfoList results;
    EXPECT_EQ(HandFoundInfo(runState, results), 1);
    for (const PartInfo& v : results) {
        if (v.fileSystem != FS_FOUND_FILES)
            continue;
        for (uint32_t id = NODE_ID_FIRST_FINDFILE; id < v.NodeCount(); ++id)
            if (const FileNode* n = v.GetNode(id, 0); n && !n->IsDir()) {
                const uint64_t start = n->dataStart, size = n->size; // packed fields: copied out
                files[start] = {n->type, size};
            }
    }
    return files;
}

// The classification alone; the work of the readers it ran.
uint64_t ReaderSteps(const fs::path& image)
{
    scantest::UseImage(image);
    ScanRunState runState{RUN_STATE_RUN};
    kv::ResetWork();
    scantest::ClassifyImage(runState);
    return kv::WorkDone(kv::Work::ReaderSteps);
}

const SectorInfo* StoreEntry(uint64_t sector, int kind)
{
    const uint64_t block = sector / kB;
    if (block >= g_ScanRun.sectorInfoBlockCount || !g_ScanRun.sectorInfoStore[block])
        return nullptr;
    for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[block])
        if (e.sector == sector && e.kind == kind)
            return &e;
    return nullptr;
}

} // namespace

// Recordings and archives written one after the other: a second header
// begins another file, so each comes out at its own length, and each walk
// stops at the next file instead of running through all that follow.
TEST(CarveScaling, BackToBackFilesEachComeOutAtTheirOwnLength)
{
    kvtest::TempDir dir("back-to-back");
    scantest::StoreCleanup cleanup;
    const struct {
        Crafted kind;
        int type;
    } rows[] = {{Crafted::AsfBackToBack, FT_WMV},  {Crafted::RmBackToBack, FT_RMVB},
                {Crafted::MpegBackToBack, FT_MPG}, {Crafted::RarBackToBack, FT_RAR},
                // Headers without a scan, one every 32 KiB: each ends at the next.
                {Crafted::JpegWithoutScan, FT_JPG}};
    for (const auto& r : rows) {
        const uint64_t fileBytes = kvtest::CraftedFileBytes(r.kind);
        uint64_t steps[2] = {};
        for (int k = 0; k < 2; ++k) {
            const uint64_t bytes = uint64_t(k + 1) << 20;
            const fs::path image = dir / ("image" + std::to_string(k));
            ASSERT_TRUE(kvtest::WriteCraftedImage(image.string(), r.kind, bytes));
            steps[k] = ReaderSteps(image);
            const auto files = CarvedFiles(image);
            ASSERT_EQ(files.size(), bytes / fileBytes) << int(r.kind);
            uint64_t at = 0;
            for (const auto& [start, file] : files) {
                // Its own sectors, byte for byte: its first sector and its length.
                ASSERT_EQ(start * 512, at) << int(r.kind);
                ASSERT_EQ(file, std::make_pair(r.type, fileBytes)) << int(r.kind) << " at " << start;
                at += fileBytes;
            }
        }
        ExpectLinear(steps[0], steps[1], "records walked");
    }
}

namespace {

// A compound file of `sectors` 512-byte sectors: its FAT (and DIFAT sectors
// when the header's 109 slots do not suffice) first, one stream through the
// rest, the directory in its last sector.
std::vector<uint8_t> CompoundFile(uint32_t sectors)
{
    const uint32_t fatSectors = (sectors + 127) / 128 + 2;
    const uint32_t difatSectors = fatSectors > 109 ? (fatSectors - 109 + 126) / 127 : 0;
    std::vector<uint8_t> f((uint64_t(sectors) + 1) * 512);
    for (size_t i = 512; i < f.size(); ++i)
        f[i] = uint8_t(i * 7 + 1);
    auto sector = [&](uint32_t n) { return &f[(uint64_t(n) + 1) * 512]; };
    std::memcpy(&f[0], "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
    std::memset(&f[8], 0, 512 - 8);
    kvtest::Put16(&f[26], 3);
    kvtest::Put16(&f[28], 0xFFFE);
    kvtest::Put16(&f[30], 9);
    kvtest::Put16(&f[32], 6);
    kvtest::Put32(&f[44], fatSectors);
    const uint32_t dir = sectors - 1;
    kvtest::Put32(&f[48], dir);
    kvtest::Put32(&f[56], 4096);
    kvtest::Put32(&f[60], 0xFFFFFFFE);
    kvtest::Put32(&f[68], difatSectors ? fatSectors : 0xFFFFFFFE);
    kvtest::Put32(&f[72], difatSectors);
    for (uint32_t i = 0; i < 109; ++i)
        kvtest::Put32(&f[76 + 4 * i], i < fatSectors ? i : 0xFFFFFFFF);
    // The DIFAT sectors follow the FAT sectors.
    for (uint32_t d = 0; d < difatSectors; ++d) {
        uint8_t* s = sector(fatSectors + d);
        for (uint32_t i = 0; i < 127; ++i) {
            const uint32_t n = 109 + d * 127 + i;
            kvtest::Put32(s + 4 * i, n < fatSectors ? n : 0xFFFFFFFF);
        }
        kvtest::Put32(s + 508, d + 1 < difatSectors ? fatSectors + d + 1 : 0xFFFFFFFE);
    }
    std::vector<int32_t> fat(size_t(fatSectors) * 128, -1);
    for (uint32_t n = 0; n < fatSectors; ++n)
        fat[n] = -3;
    for (uint32_t n = fatSectors; n < fatSectors + difatSectors; ++n)
        fat[n] = -4;
    const uint32_t first = fatSectors + difatSectors;
    for (uint32_t n = first; n + 1 < dir; ++n)
        fat[n] = int32_t(n + 1);
    fat[dir - 1] = -2;
    fat[dir] = -2;
    for (uint32_t n = 0; n < fatSectors; ++n)
        for (uint32_t i = 0; i < 128; ++i)
            kvtest::Put32(sector(n) + 4 * i, uint32_t(fat[size_t(n) * 128 + i]));
    uint8_t* d = sector(dir);
    std::memset(d, 0, 512);
    auto name = [](uint8_t* e, const char16_t* text) {
        size_t n = 0;
        for (; text[n]; ++n)
            kvtest::Put16(e + 2 * n, text[n]);
        kvtest::Put16(e + 64, uint16_t((n + 1) * 2));
    };
    name(d, u"Root Entry");
    d[66] = 5;
    kvtest::Put32(d + 116, 0xFFFFFFFE);
    name(d + 128, u"WordDocument");
    d[128 + 66] = 2;
    kvtest::Put32(d + 128 + 116, first);
    kvtest::Put32(d + 128 + 120, (dir - first) * 512);
    return f;
}


// A JPEG whose segments (4-byte APP segments) fill `bytes`, then a scan and
// its end.
std::vector<uint8_t> LongJpeg(uint64_t bytes)
{
    std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    while (jpeg.size() < bytes)
        jpeg.insert(jpeg.end(), {0xFF, 0xE1, 0, 2});
    jpeg.insert(jpeg.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 0x3F, 0});
    for (int i = 0; i < 5000; ++i)
        jpeg.push_back(uint8_t(i % 251));
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// A FAT32 table of `bytes` (files of 1000 clusters each, one after the
// other) followed by its second copy.
std::vector<uint8_t> FatCopies(uint64_t bytes)
{
    std::vector<uint8_t> fat(2 * bytes);
    kvtest::Put32(&fat[0], 0x0FFFFFF8);
    kvtest::Put32(&fat[4], 0x0FFFFFFF);
    for (uint32_t c = 2; c < bytes / 4; ++c)
        kvtest::Put32(&fat[size_t(c) * 4], c % 1000 == 999 ? 0x0FFFFFFF : c + 1);
    std::copy(fat.begin(), fat.begin() + long(bytes), fat.begin() + long(bytes));
    return fat;
}

} // namespace

// Files that span several blocks: a JPEG's segments, a FAT32 table up to its
// second copy, and a compound file whose directory lies at its end. Each
// feed goes on where the last one stopped (the compound file's tables are
// read again only once the window reaches the sector the last reading
// stopped at), so the work grows with the file, not with its square.
TEST(CarveScaling, LongFilesAreWalkedOnce)
{
    kvtest::TempDir dir("long");
    scantest::StoreCleanup cleanup;
    const struct {
        const char* what;
        int kind;
        std::function<std::vector<uint8_t>(uint64_t mib)> make;
        std::function<uint64_t(const std::vector<uint8_t>&)> size;
    } rows[] = {
        {"JPEG", FT_JPG, [](uint64_t mib) { return LongJpeg(mib << 20); },
         [](const std::vector<uint8_t>& f) { return uint64_t(f.size()); }},
        {"FAT32 table", STRUCT_FAT32_FAT_TABLE, [](uint64_t mib) { return FatCopies(mib << 20); },
         [](const std::vector<uint8_t>& f) { return uint64_t(f.size() / 2); }},
        {"compound file", FT_DOC, [](uint64_t mib) { return CompoundFile(uint32_t(2 * mib) << 10); },
         [](const std::vector<uint8_t>& f) { return uint64_t(f.size()); }},
    };
    for (const auto& r : rows) {
        uint64_t steps[2] = {};
        for (int k = 0; k < 2; ++k) {
            const std::vector<uint8_t> file = r.make(k == 0 ? 8 : 24);
            const fs::path image = dir / "image";
            kvtest::MakeSparseFile(image, file.size() + (4u << 20));
            kvtest::WriteAt(image, 64 * 512, file);
            steps[k] = ReaderSteps(image);
            const SectorInfo* e = StoreEntry(64, r.kind);
            ASSERT_NE(e, nullptr) << r.what;
            EXPECT_EQ(e->subKind, EXTENT_COMPLETE) << r.what;
            EXPECT_EQ(uint64_t(e->value), r.size(file)) << r.what;
        }
        ExpectLinear(steps[0], steps[1], r.what, 3);
    }
}

namespace {

// The nested-file rule as written: every later tag that starts inside a
// complete file is compared with it.
void DropNestedByPairs(std::vector<SectorInfo>& tags)
{
    for (size_t i = 0; i < tags.size(); ++i) {
        const SectorInfo& a = tags[i];
        if (a.kind >= kFirstNonFileKind || a.subKind != EXTENT_COMPLETE)
            continue;
        const uint64_t end = a.sector + (a.value + 511) / 512;
        for (size_t k = i + 1; k < tags.size() && tags[k].sector <= end; ++k) {
            SectorInfo& b = tags[k];
            if (b.subKind == EXTENT_COMPLETE && b.kind == a.kind && b.sector + (b.value + 511) / 512 <= end)
                b.subKind = EXTENT_INVALID;
        }
    }
    std::erase_if(tags, [](const SectorInfo& e) { return e.kind < kFirstNonFileKind && e.subKind == EXTENT_INVALID; });
}

SectorInfo Tag(int kind, int subKind, uint64_t sector, uint64_t size)
{
    SectorInfo e{};
    e.kind = uint8_t(kind);
    e.subKind = uint8_t(subKind);
    e.sector = sector;
    e.value = size;
    return e;
}

} // namespace

TEST(CarveScaling, NestedFileDropIsOneSweepWithTheSameResult)
{
    std::mt19937_64 rng(45);
    for (int round = 0; round < 300; ++round) {
        std::vector<SectorInfo> tags;
        uint64_t sector = 0;
        const int count = 1 + int(rng() % 60);
        for (int i = 0; i < count; ++i) {
            sector += rng() % 4 == 0 ? 0 : rng() % 50;
            const int kinds[] = {FT_JPG, FT_JPG, FT_PNG, FT_PDF, STRUCT_FAT_DIR};
            const int sub[] = {EXTENT_COMPLETE, EXTENT_COMPLETE, EXTENT_COMPLETE, EXTENT_NO_READER, EXTENT_TRUNCATED};
            tags.push_back(Tag(kinds[rng() % 5], sub[rng() % 5], sector, rng() % 4 == 0 ? 0 : rng() % 40000));
        }
        std::vector<SectorInfo> expected = tags;
        DropNestedByPairs(expected);
        DropNestedFileTags(tags);
        ASSERT_EQ(tags.size(), expected.size()) << "round " << round;
        for (size_t i = 0; i < tags.size(); ++i)
            ASSERT_TRUE(std::memcmp(&tags[i], &expected[i], sizeof(SectorInfo)) == 0) << "round " << round;
    }

    // A BMP header every 4 KiB, each declaring half the device: overlapping,
    // none nested; each is looked at once.
    uint64_t tests[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint64_t headers = 20000u << k;
        std::vector<SectorInfo> tags;
        for (uint64_t i = 0; i < headers; ++i)
            tags.push_back(Tag(FT_BMP, EXTENT_COMPLETE, i * 8, headers * 4096 / 2));
        kv::ResetWork();
        DropNestedFileTags(tags);
        tests[k] = kv::WorkDone(kv::Work::NestedTagTests);
        EXPECT_EQ(tags.size(), headers);
    }
    ExpectLinear(tests[0], tests[1], "tags compared");
}

// The live results estimate the carved files of each block as it is read:
// each estimate looks at the empty runs of the blocks its files can reach
// (at most 1800 MiB on), not at every block of the device; and the runs it
// takes are those the whole device's list holds there.
TEST(CarveScaling, EstimatesWalkOnlyTheBlocksTheyCanReach)
{
    std::mt19937_64 rng(7);
    const uint64_t blocks = 40;
    ResetEmptyRuns(blocks);
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint32_t shape = uint32_t(rng() % 4);
        const uint32_t lead = shape == 0 ? kB : uint32_t(rng() % 4000), trail = shape == 0 ? kB : uint32_t(rng() % 4000);
        uint64_t inner[2] = {b * kB + 5000, b * kB + 9000};
        SetBlockEmptyRuns(b, lead, trail, inner, rng() % 3);
    }
    const std::vector<uint64_t> all = EmptyRunStarts();
    for (int i = 0; i < 500; ++i) {
        const uint64_t from = rng() % (blocks * kB), to = from + rng() % (8 * kB);
        std::vector<uint64_t> expected;
        std::copy_if(all.begin(), all.end(), std::back_inserter(expected),
                     [&](uint64_t s) { return s >= from && s <= to; });
        ASSERT_EQ(EmptyRunStarts(from, to), expected) << from << " " << to;
    }

    uint64_t walked[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint64_t n = 2000u << k;
        scantest::UseRecord(scantest::Geometry(n * kB, 0, n * kB));
        ResetEmptyRuns(n);
        kv::ResetWork();
        for (uint64_t b = 0; b < n; ++b) {
            SetBlockEmptyRuns(b, 0, 3000, nullptr, 0);
            std::vector<SectorInfo> tags = {Tag(FT_PNG, EXTENT_NO_READER, b * kB + 10, 0)};
            EstimateFileTagSizes(tags);
            EXPECT_EQ(uint64_t(tags[0].value), (kB - 3000 - 10) * 512);
        }
        walked[k] = kv::WorkDone(kv::Work::EmptyRunBlocks);
        EXPECT_LE(walked[k], n * (3686400 / kB + 2));
    }
    ExpectLinear(walked[0], walked[1], "blocks walked");
    ResetEmptyRuns(0);
}

// A tiny FAT32 volume every 4 KiB: the volumes found from boot sectors are
// bounded, so the trees held at the end of the scan (and among the live
// results) do not grow with the device.
TEST(CarveScaling, ManyBootSectorsHoldBoundedMemory)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    kvtest::TempDir dir("boot");
    scantest::StoreCleanup cleanup;
    uint64_t held[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint64_t volumes = 400u << k;
        const fs::path image = dir / ("volumes" + std::to_string(k));
        ASSERT_TRUE(kvtest::WriteCraftedImage(image.string(), Crafted::TinyFat32Volumes, volumes * 4096));
        scantest::UseImage(image);
        g_ResultSet.Reset(nullptr, 0);
        ScanRunState runState{RUN_STATE_RUN};
        scantest::ClassifyImage(runState);
        EXPECT_LE(g_ResultSet.EntryCount(), RESULT_ENTRY_FIRST_PART + kMaxFoundParts + 1);
        g_ResultSet.Clear();
        const uint64_t before = GetMemInUse();
        {
            PartInfoList results;
            ASSERT_EQ(HandFoundInfo(runState, results), 1);
            size_t withFiles = 0;
            for (const PartInfo& v : results) {
                uint32_t files = 0;
                for (uint32_t id = NODE_ID_FIRST; id < v.NodeCount(); ++id)
                    if (const FileNode* n = v.GetNode(id, 0); n && !n->IsDir())
                        ++files;
                withFiles += v.fileSystem == FS_FAT32 && files == 4;
            }
            EXPECT_GE(withFiles, kMaxFoundParts - 1);
            held[k] = GetMemInUse() - before;
        }
    }
    EXPECT_LE(held[1], held[0] + held[0] / 10);
}

// A partition table every 8 KiB naming a tiny FAT32 volume: the volumes
// taken from tables are bounded as those from boot sectors are, and the
// tables are read no further once the bound is reached.
std::atomic<uint64_t> g_piecesRead{0};
void CountPiece(uint64_t, uint32_t) { ++g_piecesRead; }

TEST(CarveScaling, ManyPartitionTablesAreReadUpToTheBound)
{
    kvtest::TempDir dir("tables");
    scantest::StoreCleanup cleanup;
    uint64_t reads[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint64_t tables = 400u << k;
        const fs::path image = dir / ("tables" + std::to_string(k));
        ASSERT_TRUE(kvtest::WriteCraftedImage(image.string(), Crafted::TinyFat32BehindTables, tables * 8192));
        scantest::UseImage(image);
        ScanRunState runState{RUN_STATE_RUN};
        scantest::ClassifyImage(runState);
        std::vector<SectorInfo> tags;
        CollectSectorInfo(tags, 1, 1);
        g_ScanRun.handledPartStarts.clear();
        DevHandle dev;
        ASSERT_TRUE(OpenFileAsDevice(kv::W(image.string()), dev, 1));
        PartInfoList found;
        g_piecesRead = 0;
        kv::SetReadPieceObserver(&CountPiece);
        OrganizePartKeyInfo(dev, tags, found);
        kv::SetReadPieceObserver(nullptr);
        reads[k] = g_piecesRead;
        EXPECT_EQ(found.size(), kMaxFoundParts) << tables << " tables";
        size_t fromTables = 0;
        for (const PartInfo& p : found)
            fromTables += p.entryKind == 3;
        EXPECT_EQ(fromTables, kMaxFoundParts);
    }
    EXPECT_LE(reads[1], reads[0] + reads[0] / 10);
}

// Each volume rebuilt from FAT directory hits looks up its own runs among
// the sectors parses have read; it does not copy every one of them.
TEST(CarveScaling, FatRebuildLooksUpEachRunOnce)
{
    kvtest::TempDir dir("fatdirs");
    const fs::path image = dir / "sparse.img";
    kvtest::MakeSparseFile(image, 64u << 20);
    DevHandle dev;
    ASSERT_TRUE(OpenFileAsDevice(kv::W(image.string()), dev, 1));
    scantest::UseImage(image);
    uint64_t checks[2] = {};
    for (int k = 0; k < 2; ++k) {
        const uint64_t volumes = 50u << k;
        g_ScanRun.finds.Clear();
        for (uint64_t s = 0; s < volumes * 40; ++s)
            g_ScanRun.finds.MarkFatSector(1000000 + s * 3);
        kv::ResetWork();
        for (uint64_t v = 0; v < volumes; ++v) {
            const uint64_t dataStart = 200000 + v * 5000;
            FatDirRuns group;
            for (uint32_t c = 3; c < 6; ++c) {
                FatDirRun run;
                run.sector = dataStart + 8 * (c - 2);
                run.length = 1;
                run.key.kind = FAT_KEY_SUBDIR;
                run.key.shortCount = 2;
                run.key.ownCluster = c;
                group.push_back(run);
            }
            PartInfo part;
            BuildRebuiltFatVolume(dev, group, nullptr, dataStart, 8, part);
        }
        checks[k] = kv::WorkDone(kv::Work::FatHitChecks);
    }
    dev.Close();
    g_ScanRun.finds.Clear();
    ExpectLinear(checks[0], checks[1], "hits and sectors compared");
}
