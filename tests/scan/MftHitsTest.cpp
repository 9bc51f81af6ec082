// The keys of MFT-record hits, the blocks read early for them and for boot
// sectors, and the hand-over of finished MFT regions while the scan runs.
#include <gtest/gtest.h>

#include <cstring>

#include "Base/MemAlloc.h"
#include "ScanFixture.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/MftHits.h"
#include "scan/rebuild/MftRegions.h"
#include "support/Bytes.h"
#include "support/TestSupport.h"

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// A FILE record as it lies on disk (strides protected by the update
// sequence): $STANDARD_INFORMATION, a DOS name, a Win32 name, a non-resident
// $DATA of 5000 bytes in 8192 (with the attribute flags given) and an
// $INDEX_ALLOCATION.
std::vector<uint8_t> Record(uint32_t number, const std::u16string& name, uint8_t secondNameSpace = 1,
                            uint16_t dataFlags = 0)
{
    using kvtest::RecordBuilder;
    std::vector<uint8_t> data = RecordBuilder::NonResident(0x80, {0x21, 0x02, 0x34, 0x12}, 5000);
    Put64(data, 0x28, 8192);
    Put16(data, 0x0C, dataFlags);
    return RecordBuilder(number)
        .Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0, 0)))
        .Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(7, u"SHORT~1.TXT", 2)))
        .Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(9, name, secondNameSpace)))
        .Attr(data)
        .Attr(RecordBuilder::NonResident(0xA0, {0x11, 0x01, 0x10}, 4096))
        .Finish();
}

struct Key {
    SectorInfo e;
    explicit Key(uint64_t sector)
    {
        e.kind = STRUCT_FILE_RECORD;
        e.sector = sector;
        e.detail = reinterpret_cast<uintptr_t>(AllocMem(kMftRecordKeyBytes, kMemTagScanDetail));
    }
    ~Key() { FreeMftRecordKey(reinterpret_cast<void*>(uintptr_t(e.detail))); }
};

TEST(MftHits, KeyTakesTheWin32NameAndLeavesTheBlockAlone)
{
    std::vector<uint8_t> block = Record(77, u"Long name.txt");
    const std::vector<uint8_t> before = block;
    Key key(100);
    ASSERT_TRUE(BuildMftRecordKey(ScanSnapshot(), key.e, 0, block.data()));
    EXPECT_EQ(block, before);
    MftKeyView k;
    ASSERT_TRUE(ReadMftKey(key.e, k));
    EXPECT_EQ(k.record, 77u);
    EXPECT_EQ(k.parent, 9u); // the Win32 name's parent, not the DOS name's
    EXPECT_EQ(std::u16string(k.name, k.nameChars), u"Long name.txt");
    EXPECT_EQ(k.dataSize, 5000u);
    EXPECT_EQ(k.allocatedSize, 8192u);
    EXPECT_EQ(std::vector<uint8_t>(k.pairs, k.pairs + k.pairBytes),
              (std::vector<uint8_t>{0x21, 0x02, 0x34, 0x12, 0x00, 0, 0, 0}));
    EXPECT_EQ(k.flags, MFT_KEY_IN_USE | MFT_KEY_INDEX_ALLOC);
    // Compressed and sparse data are marked: their allocation is by units.
    for (uint16_t flags : {0x0001, 0x8000}) {
        std::vector<uint8_t> packed = Record(80, u"Packed", 1, flags);
        Key packedKey(300);
        ASSERT_TRUE(BuildMftRecordKey(ScanSnapshot(), packedKey.e, 0, packed.data()));
        ASSERT_TRUE(ReadMftKey(packedKey.e, k));
        EXPECT_EQ(k.flags, MFT_KEY_IN_USE | MFT_KEY_INDEX_ALLOC | MFT_KEY_PACKED_DATA) << flags;
    }

    // Without a usable name, or not a FILE record: no key.
    std::vector<uint8_t> dosOnly = Record(78, u"X", 2);
    std::vector<uint8_t> notFile = Record(79, u"Y");
    notFile[0] = 'B';
    for (auto* bad : {&dosOnly, &notFile}) {
        Key none(200);
        EXPECT_FALSE(BuildMftRecordKey(ScanSnapshot(), none.e, 0, bad->data()));
    }
}

// A file whose runs fill more than its record goes on in extension records
// (no $STANDARD_INFORMATION, no name of their own), and its base record may
// hand its name to one of them: both keep a key, so that the rebuild finds
// the file's runs and name among the hits.
TEST(MftHits, RecordsOfAFileSpreadOverExtensionRecordsKeepTheirKeys)
{
    using kvtest::RecordBuilder;
    const std::vector<uint8_t> info = RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0, 0));
    const std::vector<uint8_t> list = RecordBuilder::Resident(0x20, std::vector<uint8_t>(64, 0));
    const std::vector<uint8_t> name = RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(9, u"big.bin", 1));
    const std::vector<uint8_t> tail = RecordBuilder::NonResident(0x80, {0x11, 0x08, 0x20}, 0, 16, 23);
    const uint64_t base = 77 | (3ull << 48);
    const struct {
        const char* what;
        std::vector<uint8_t> record;
        bool keyed;
        uint8_t flags;
        uint32_t parent;
        const char16_t* name;
    } rows[] = {
        {"extension with runs", RecordBuilder(80, 1, base).Attr(tail).Finish(), true,
         MFT_KEY_IN_USE | MFT_KEY_EXTENSION, 77, nullptr},
        {"extension with the name", RecordBuilder(81, 1, base).Attr(name).Finish(), true,
         MFT_KEY_IN_USE | MFT_KEY_EXTENSION, 77, nullptr},
        {"deleted extension", RecordBuilder(82, 0, base).Attr(tail).Finish(), true, MFT_KEY_EXTENSION, 77, nullptr},
        {"base whose name went to an extension", RecordBuilder(77).Attr(info).Attr(list).Finish(), true,
         MFT_KEY_IN_USE | MFT_KEY_ATTR_LIST, 0, nullptr},
        {"base with its name and a list", RecordBuilder(78).Attr(info).Attr(list).Attr(name).Finish(), true,
         MFT_KEY_IN_USE | MFT_KEY_ATTR_LIST, 9, u"big.bin"},
        // As before: a base record without a name or a list, an extension of
        // itself, an empty extension.
        {"base without a name", RecordBuilder(79).Attr(info).Finish(), false, 0, 0, nullptr},
        {"its own base", RecordBuilder(83, 1, 83).Attr(tail).Finish(), false, 0, 0, nullptr},
        {"empty extension", RecordBuilder(84, 1, base).Finish(), false, 0, 0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> block = row.record;
        Key key(100);
        ASSERT_EQ(BuildMftRecordKey(ScanSnapshot(), key.e, 0, block.data()), row.keyed);
        MftKeyView k;
        if (!row.keyed || !ReadMftKey(key.e, k))
            continue;
        EXPECT_EQ(k.flags, row.flags);
        EXPECT_EQ(k.parent, row.parent);
        EXPECT_EQ(k.name ? std::u16string(k.name, k.nameChars) : u"-", row.name ? row.name : u"-");
        if (k.IsExtension()) {
            EXPECT_FALSE(k.IsInUseFile() || k.IsInUseDir()) << "an extension is neither a file nor a folder";
        }
    }
}

TEST(MftHits, RecordAcrossTwoBlocksIsReadFromTheDevice)
{
    kvtest::TempDir dir("straddle");
    const auto image = dir / "img";
    std::vector<uint8_t> bytes(size_t(2 * kBlockSectors) * 512, 0);
    // A name long enough to reach into the second sector.
    const std::u16string name = u"across" + std::u16string(150, u'x') + u".bin";
    const std::vector<uint8_t> rec = Record(1234, name);
    std::memcpy(&bytes[size_t(kBlockSectors - 1) * 512], rec.data(), rec.size());
    kvtest::WriteAll(image, bytes);
    const ScanSnapshotPtr scan = scantest::UseImage(image);
    // The block holds only the record's first sector; what lies after it in
    // memory is not the record.
    std::vector<uint8_t> lastSector(1024, 0xEE);
    std::memcpy(lastSector.data(), rec.data(), 512);
    Key key(kBlockSectors - 1);
    ASSERT_TRUE(BuildMftRecordKey(*scan, key.e, int(kBlockSectors - 1), lastSector.data()));
    MftKeyView k;
    ASSERT_TRUE(ReadMftKey(key.e, k));
    EXPECT_EQ(std::u16string(k.name, k.nameChars), name);
    EXPECT_EQ(k.dataSize, 5000u);
}

// Hits with hand-filled keys.
struct Hits {
    std::vector<SectorInfo> list;
    ~Hits()
    {
        for (SectorInfo& e : list)
            FreeMftRecordKey(reinterpret_cast<void*>(uintptr_t(e.detail)));
    }
    void Add(uint64_t sector, uint32_t record, const std::u16string& name = u"f", std::vector<uint8_t> pairs = {},
             uint64_t dataSize = 0)
    {
        auto* key = static_cast<uint8_t*>(AllocMem(kMftRecordKeyBytes, kMemTagScanDetail));
        std::memcpy(key + 4, &record, 4);
        auto* n = static_cast<char16_t*>(AllocMem(2 * name.size() + 2, kMemTagScanDetail));
        std::memcpy(n, name.data(), 2 * name.size());
        std::memcpy(key + 8, &n, 8);
        const uint16_t chars = uint16_t(name.size()), pairBytes = uint16_t(pairs.size());
        std::memcpy(key + 24, &chars, 2);
        if (!pairs.empty()) {
            auto* p = static_cast<uint8_t*>(AllocMem(pairs.size(), kMemTagScanDetail));
            std::memcpy(p, pairs.data(), pairs.size());
            std::memcpy(key + 16, &p, 8);
            std::memcpy(key + 26, &pairBytes, 2);
        }
        std::memcpy(key + 28, &dataSize, 8);
        key[44] = MFT_KEY_IN_USE;
        SectorInfo e;
        e.kind = STRUCT_FILE_RECORD;
        e.sector = sector;
        e.detail = reinterpret_cast<uintptr_t>(key);
        list.push_back(e);
    }
};

TEST(MftHits, BlockOfRecordsPointsAtItsVolumeStart)
{
    // Records 100-110 of a table at sector 5000: record 0 lay at 4800.
    Hits middle;
    for (uint32_t r = 100; r <= 110; ++r)
        middle.Add(5000 + 2 * (r - 100), r);
    EXPECT_EQ(BootSectorsFromMftHits(middle.list), (std::vector<uint64_t>{4800}));
    // Records 0-15 headed by $MFT (first cluster 4), $MFTMirr's one cluster
    // of 4096 bytes: 8 sectors per cluster, volume at 10032 - 32.
    Hits head;
    head.Add(10032, 0, u"$MFT", {0x11, 0x10, 0x04, 0x00});
    head.Add(10034, 1, u"$MFTMirr", {0x11, 0x01, 0x40, 0x00}, 4096);
    for (uint32_t r = 2; r < 16; ++r)
        head.Add(10032 + 2 * r, r);
    EXPECT_EQ(BootSectorsFromMftHits(head.list), (std::vector<uint64_t>{10000}));
    // Three records are no table.
    Hits few;
    for (uint32_t r = 100; r < 103; ++r)
        few.Add(5000 + 2 * (r - 100), r);
    EXPECT_TRUE(BootSectorsFromMftHits(few.list).empty());
}

TEST(MftHits, BootSectorCheckWantsMoreThan16NumberedRecords)
{
    kvtest::TempDir dir("sample");
    for (uint32_t good : {17u, 16u}) {
        const auto image = dir / ("img" + std::to_string(good));
        std::vector<uint8_t> bytes(200 * 512, 0);
        std::memcpy(&bytes[3], "NTFS    ", 8);
        Put16(bytes, 0x0B, 512);
        bytes[0x0D] = 8;
        Put64(bytes, 0x28, 199);
        Put64(bytes, 0x30, 2); // $MFT at sector 16
        bytes[0x40] = 0xF6;
        for (uint32_t i = 0; i < 64; ++i) {
            std::memcpy(&bytes[16 * 512 + i * 1024], "FILE", 4);
            Put32(bytes, 16 * 512 + i * 1024 + 0x2C, i < good ? i : i + 1);
        }
        kvtest::WriteAll(image, bytes);
        DevHandle h;
        ASSERT_TRUE(OpenFileAsDevice(kv::W(image.string()), h, 1));
        EXPECT_EQ(CheckNtfsMftSample(h, bytes.data(), 0), good > 16) << good;
        // A FAT boot sector is never taken for NTFS.
        std::memcpy(&bytes[3], "MSDOS5.0", 8);
        EXPECT_FALSE(CheckNtfsMftSample(h, bytes.data(), 0));
    }
}

// ---- regions while the scan runs

class MftRegionRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        scantest::UseRecord(scantest::Geometry(40 * kBlockSectors, 0, 40 * kBlockSectors));
        AllocBlockStateMap(40);
        g_ScanRun.rangeStart = 0;
        g_ScanRun.rangeEnd = 39 * kBlockSectors;
        ClearMftHitRegions();
        ClearKnownMftExtents();
    }
    void TearDown() override
    {
        ClearMftHitRegions();
        ClearKnownMftExtents();
        FreeBlockStateMap();
    }
    // One record hit in each block (the keys are not read here).
    void Region(uint64_t block)
    {
        SectorInfo e;
        e.kind = STRUCT_FILE_RECORD;
        e.sector = block * kBlockSectors + 2;
        AddMftHitRegion(block * kBlockSectors, 1, {e});
    }
};

TEST_F(MftRegionRuns, RunGoesOverOnlyWhenNoNeighbourCanGrowIt)
{
    for (uint64_t b : {10, 11, 12})
        Region(b);
    std::vector<SectorInfo> hits;
    // Block 9 still to be read: the run may grow at its front.
    EXPECT_EQ(CheckMftRunBefore(13 * kBlockSectors, hits), 0);
    EXPECT_TRUE(HaveMftCandidateRegions());
    SetBlockState(9, BLOCK_DONE);
    ASSERT_EQ(CheckMftRunBefore(13 * kBlockSectors, hits), 1);
    ASSERT_EQ(hits.size(), 3u);
    const uint64_t first = hits.front().sector; // a packed field: copied before use
    EXPECT_EQ(first, 10 * kBlockSectors + 2);
    EXPECT_FALSE(HaveMftCandidateRegions()); // handed over once

    // After the block (large-disk order): blocks 21-22, block 23 pending.
    for (uint64_t b : {21, 22})
        Region(b);
    EXPECT_EQ(CheckMftRunAfter(20 * kBlockSectors, hits), 0);
    SetBlockState(23, BLOCK_DONE);
    ASSERT_EQ(CheckMftRunAfter(20 * kBlockSectors, hits), 1);
    EXPECT_EQ(hits.size(), 2u);

    // A run at the range's first block has nothing before it to wait for;
    // records inside a parsed volume's table are not handed over.
    Region(0);
    AddKnownMftExtent(0, 100);
    EXPECT_EQ(CheckMftRunBefore(kBlockSectors, hits), 0);
    EXPECT_FALSE(HaveMftCandidateRegions());
}

TEST_F(MftRegionRuns, BootSectorNeighboursAreReadFirst)
{
    scantest::UseRecord(scantest::Geometry(0x10000000, 0, 0x10000000));
    g_ScanRun.largeDiskMode = 1;
    g_ScanRun.rangeEnd = 0x10000000;
    std::vector<uint8_t> boot(512, 0);
    std::memcpy(&boot[3], "NTFS    ", 8);
    Put64(boot, 40, 1000000);
    struct Case {
        uint64_t sector;
        std::vector<uint64_t> blocks; // queued, front first
    };
    const Case cases[] = {
        {2048, {1000000 + 2048 + kBlockSectors, 1000000 + 2048}},
        // As the backup at the volume's end: the volume's start too.
        {1002048, {2048, 1002048 + 1000000 + kBlockSectors, 1002048 + 1000000, 1002048 - kBlockSectors}},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(g_ScanRun.blockQueueLock);
            g_ScanRun.blockQueue.clear();
        }
        SectorInfo e;
        e.kind = STRUCT_NTFS_DBR;
        e.sector = c.sector;
        e.detail = reinterpret_cast<uintptr_t>(boot.data());
        QueueBootSectorNeighbours({e});
        std::vector<uint64_t> want;
        for (uint64_t s : c.blocks)
            want.push_back(s / kBlockSectors * kBlockSectors);
        EXPECT_EQ(std::vector<uint64_t>(g_ScanRun.blockQueue.begin(), g_ScanRun.blockQueue.end()), want) << c.sector;
    }
    g_ScanRun.largeDiskMode = 0;
    std::lock_guard lock(g_ScanRun.blockQueueLock);
    g_ScanRun.blockQueue.clear();
}

} // namespace
