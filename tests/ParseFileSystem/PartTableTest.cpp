// Partition tables: edge rules on sparse in-memory disks, and tables made by
// sfdisk and sgdisk compared with The Sleuth Kit's mmls.
#include "ParseFileSystem/PartTable.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/Oracle.h"

#include <gtest/gtest.h>

#include <compare>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr uint32_t kMin = 102400;

// A disk of any size whose sectors are zero unless set.
class SparseDisk : public kv::SectorSource {
public:
    explicit SparseDisk(uint64_t sectors) : m_last(sectors - 1) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        reads.emplace_back(first, count);
        std::memset(buffer, 0, static_cast<size_t>(count) * 512);
        if (first > m_last)
            return 0;
        for (uint32_t i = 0; i < count; ++i) {
            auto it = m_sectors.find(first + i);
            if (it != m_sectors.end())
                std::memcpy(buffer + 512 * i, it->second.data(), 512);
        }
        return 1;
    }
    uint64_t LastSector() const override { return m_last; }
    uint32_t LogicalSectorBytes() override { return logicalBytes; }
    std::vector<uint8_t>& At(uint64_t n)
    {
        auto& s = m_sectors[n];
        s.resize(512);
        return s;
    }
    // A partition-table sector with its signature.
    void Table(uint64_t n, std::initializer_list<std::tuple<int, uint8_t, uint8_t, uint32_t, uint32_t>> entries)
    {
        auto& s = At(n);
        kvtest::Sign(s.data());
        for (const auto& [i, boot, type, first, count] : entries)
            kvtest::PutMbrEntry(s.data(), {i, boot, type, first, count});
    }
    void Signed(uint64_t n) { kvtest::Sign(At(n).data()); }
    std::vector<std::pair<uint64_t, uint32_t>> reads;
    uint32_t logicalBytes = 0; // what the device reports; 0 as an image file

private:
    uint64_t m_last;
    std::map<uint64_t, std::vector<uint8_t>> m_sectors;
};

PartInfo DiskRecord(uint64_t sectors)
{
    PartInfo d;
    d.kind = PART_KIND_DISK;
    d.devicePath = u"/dev/null";
    d.sectorCount = d.deviceSectors = sectors;
    return d;
}

PartInfo Region(uint64_t first, uint64_t count)
{
    PartInfo r;
    r.firstSector = first;
    r.sectorCount = count;
    r.kind = PART_KIND_RAW_REGION;
    return r;
}

using Ranges = std::vector<std::tuple<uint64_t, uint64_t, int>>; // first, count, kind
Ranges RangesOf(const PartInfoList& list)
{
    Ranges r;
    for (const PartInfo& p : list)
        r.emplace_back(p.firstSector, p.sectorCount, p.kind);
    return r;
}

TEST(PartTable, FirstEntryDecidesWhetherThereIsATable)
{
    const uint64_t size = 1'000'000;
    struct Row {
        uint8_t type;
        uint32_t first;
        int expected;
    } rows[] = {{0x42, 2048, 0}, {0, 2048, 0}, {7, 0, 0}, {7, 2048, 1}};
    for (const Row& r : rows) {
        SparseDisk disk(size);
        disk.Table(0, {{0, 0, r.type, r.first, 200000}, {1, 0, 7, 300000, 200000}});
        PartInfoList regions{Region(0, size)}, result;
        EXPECT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), r.expected);
        if (!r.expected) {
            EXPECT_TRUE(result.empty());
            ASSERT_EQ(regions.size(), 1u); // untouched
        }
    }
}

TEST(PartTable, RefusedEntriesDoNotMoveThePreviousEnd)
{
    const uint64_t size = 2'000'000;
    for (auto bad : {std::tuple<uint8_t, uint8_t, uint32_t>{0, 7, kMin - 1}, {0, 0x1D, kMin}, {1, 7, kMin}}) {
        SparseDisk disk(size);
        const auto [boot, type, count] = bad;
        disk.Table(0, {{0, 0x80, 7, 2048, 200000}, {1, boot, type, 300000, count}, {2, 0, 0x0C, 700000, 200000}});
        PartInfoList regions{Region(0, size)}, result;
        ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
        // The gap 202048..700000 is probed from the first entry's end.
        const Ranges expected = {{2048, 200000, PART_KIND_RAW_REGION},
                                 {202048, 700000 - 202048, PART_KIND_RAW_REGION},
                                 {700000, 200000, PART_KIND_RAW_REGION},
                                 {900000, size - 900000, PART_KIND_RAW_REGION}};
        EXPECT_EQ(RangesOf(result), expected);
        EXPECT_EQ(result[0].active, 1);
        EXPECT_EQ(result[0].entryKind, 3);
        EXPECT_EQ(result[1].entryKind, 0); // a probe, not an entry
    }
}

TEST(PartTable, GapsAreProbedOnlyAboveTheMinimum)
{
    const uint64_t size = 1'000'000;
    for (uint32_t gap : {kMin, kMin + 1}) {
        SparseDisk disk(size);
        const uint32_t second = 2048 + 200000 + gap;
        disk.Table(0, {{0, 0, 7, 2048, 200000}, {1, 0, 7, second, 200000}});
        disk.Signed(202048); // a signed sector that is no known boot sector
        PartInfoList regions{Region(0, size)}, result;
        ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
        const bool probed = std::any_of(result.begin(), result.end(), [](const PartInfo& p) {
            return p.firstSector == 202048 && p.kind == PART_KIND_PARTITION;
        });
        EXPECT_EQ(probed, gap > kMin) << gap;
    }
}

TEST(PartTable, PartitionsOutsideTheRegionsAreDroppedAndPiecesKeptBySize)
{
    const uint64_t size = 2'000'000;
    SparseDisk disk(size);
    disk.Table(0, {{0, 0, 7, 100000, 300000}, {1, 0, 7, 600000 + kMin, 200000}});
    // Region A ends one sector before the first partition does; region B
    // leaves pieces of 102400 (dropped) and 102401 (kept) around the second.
    PartInfoList regions{Region(100000, 300000 - 1), Region(600000, kMin + 200000 + kMin + 1)}, result;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
    const Ranges expected = {{100000, 299999, PART_KIND_RAW_REGION},
                             {600000 + kMin, 200000, PART_KIND_RAW_REGION},
                             {600000 + kMin + 200000, kMin + 1, PART_KIND_RAW_REGION}};
    EXPECT_EQ(RangesOf(result), expected);
    EXPECT_EQ(result[1].entryKind, 3);
    EXPECT_EQ(regions.size(), 2u);
}

TEST(PartTable, EbrChainFindsLogicalsAndStopsOnLoops)
{
    const uint64_t size = 4'000'000;
    SparseDisk disk(size);
    const uint32_t ext = 1'000'000;
    disk.Table(0, {{0, 0, 7, 2048, 200000}, {1, 0, 0x0F, ext, 2'000'000}});
    // First EBR: a logical at EBR+2048, a link to ext+500000.
    disk.Table(ext, {{0, 0, 7, 2048, 300000}, {1, 0, 5, 500000, 400000}});
    // Second EBR: a logical, and a link back to the first EBR (a loop) and
    // one to itself.
    disk.Table(ext + 500000, {{0, 0, 6, 2048, 200000}, {1, 0, 5, 0, 10}, {2, 0, 5, 500000, 10}});
    PartInfoList regions{Region(0, size)}, result;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
    std::vector<uint64_t> starts;
    for (const PartInfo& p : result)
        if (p.entryKind == 3)
            starts.push_back(p.firstSector);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2048, ext + 2048, ext + 500000 + 2048}));
}

TEST(PartTable, EbrChainBoundedWhenItNeverEnds)
{
    const uint64_t size = 100'000'000;
    SparseDisk disk(size);
    const uint32_t ext = 1'000'000;
    disk.Table(0, {{0, 0, 5, ext, 90'000'000}});
    for (uint32_t i = 0; i < 1000; ++i)
        disk.Table(ext + i * 4, {{0, 0, 5, (i + 1) * 4, 4}});
    PartInfoList regions{Region(0, size)}, result;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
    EXPECT_LE(disk.reads.size(), static_cast<size_t>(kMaxEbrCount) + 10);
}

// 128 EBRs whose three logical entries all name one volume: one record, its
// boot sector read once.
TEST(PartTable, EntriesNamingOneVolumeAreMerged)
{
    const uint64_t size = 1'000'000;
    SparseDisk disk(size);
    const uint32_t ext = 2048, volume = 8192;
    disk.Table(0, {{0, 0, 5, ext, size - ext}});
    for (uint32_t i = 0; i < 128; ++i) {
        const uint32_t rel = volume - (ext + i);
        disk.Table(ext + i, {{0, 0, 0x0C, rel, kMin}, {1, 0, 0x0C, rel, kMin}, {2, 0, 0x0C, rel, kMin + 7},
                             {3, 0, 5, i + 1, 1}});
    }
    disk.Signed(volume);
    PartInfoList regions{Region(0, size)}, result;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
    size_t atVolume = 0;
    for (const PartInfo& p : result)
        atVolume += p.firstSector == volume;
    EXPECT_EQ(atVolume, 1u);
    size_t bootReads = 0;
    for (const auto& [first, count] : disk.reads)
        bootReads += first == volume;
    EXPECT_EQ(bootReads, 1u);
}

void GptEntry(SparseDisk& disk, int i, uint64_t first, uint64_t last)
{
    auto& s = disk.At(2 + i / 4);
    std::memcpy(s.data() + 128 * (i % 4) + 32, &first, 8);
    std::memcpy(s.data() + 128 * (i % 4) + 40, &last, 8);
}

TEST(PartTable, GptEntriesFollowTheirRules)
{
    const uint64_t size = 10'000'000;
    SparseDisk disk(size);
    disk.Table(0, {{0, 0, 0xEE, 1, 0xFFFFFFFF}, {1, 0, 7, 2048, 200000}});
    GptEntry(disk, 0, 2048, 2048 + 300000 - 1);      // kept
    GptEntry(disk, 1, 400000, 400000);               // last == first
    GptEntry(disk, 2, 500000, size);                 // beyond the last sector
    GptEntry(disk, 3, 600000, 600000 + kMin - 2);    // too small
    GptEntry(disk, 70, 2'000'000, 3'999'999);        // kept, late in the array
    PartInfoList regions{Region(0, size)}, result;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, false, regions, result), 1);
    std::vector<uint64_t> starts;
    for (const PartInfo& p : result)
        if (p.entryKind == 3)
            starts.push_back(p.firstSector);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2048, 2'000'000}));

    // A deep scan wants 800 MiB: the 2'000'000-sector entry stays.
    PartInfoList regions2{Region(0, size)}, deep;
    ASSERT_EQ(ReadPartitionTable(DiskRecord(size), disk, true, regions2, deep), 1);
    starts.clear();
    for (const PartInfo& p : deep)
        if (p.entryKind == 3)
            starts.push_back(p.firstSector);
    EXPECT_EQ(starts, (std::vector<uint64_t>{2'000'000}));
}

TEST(PartTable, ShortGptDiskReadsWhatExists)
{
    SparseDisk disk(21); // last readable sector 20
    disk.Table(0, {{0, 0, 0xEE, 1, 20}});
    PartInfoList regions{Region(0, 21)}, result;
    ReadPartitionTable(DiskRecord(21), disk, false, regions, result);
    ASSERT_GE(disk.reads.size(), 2u);
    EXPECT_EQ(disk.reads[1], (std::pair<uint64_t, uint32_t>{2, 19}));
}

// A disk of 4096-byte sectors keeps its tables in those sectors: an MBR
// with a primary and an extended partition (whose EBR and link count them
// too), or a GPT whose header is at byte 4096 and its entries from byte
// 8192. A device reports its sector size; an image file of a GPT disk shows
// it by its header's place, one of an MBR disk cannot and reads as 512.
TEST(PartTable, DisksOfLargerSectorsCountTheirOwnSectors)
{
    constexpr uint64_t kSectors = 8'000'000; // 512-byte sectors
    constexpr uint32_t kFirst = 256, kCount = 76800, kExt = 100'000, kLogical = 25600; // 4096-byte sectors
    auto mbr = [&](SparseDisk& d) {
        d.Table(0, {{0, 0, 0x0C, kFirst, kCount}, {1, 0, 0x05, kExt, 200'000}});
        d.Table(uint64_t{kExt} * 8, {{0, 0, 0x07, 256, kLogical}});
    };
    auto gpt = [&](SparseDisk& d) {
        d.Table(0, {{0, 0, 0xEE, 1, 0xFFFFFFFF}});
        std::memcpy(d.At(8).data(), "EFI PART", 8);
        const uint64_t first = kFirst, last = kFirst + kCount - 1;
        std::memcpy(d.At(16).data() + 32, &first, 8);
        std::memcpy(d.At(16).data() + 40, &last, 8);
    };
    using Parts = std::vector<std::pair<uint64_t, uint64_t>>;
    const Parts big = {{uint64_t{kFirst} * 8, uint64_t{kCount} * 8}};
    const Parts mbrBig = {big[0], {(uint64_t{kExt} + 256) * 8, uint64_t{kLogical} * 8}};
    struct Row {
        const char* what;
        bool isGpt;
        uint32_t reported;
        Parts expected;
    } rows[] = {
        {"MBR, device of 4096-byte sectors", false, 4096, mbrBig},
        {"GPT, device of 4096-byte sectors", true, 4096, big},
        {"GPT, image file", true, 0, big},
        // Read in 512-byte sectors, the primary entry falls below the
        // minimum and the EBR is looked for where it is not.
        {"MBR, image file", false, 0, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SparseDisk disk(kSectors);
        disk.logicalBytes = r.reported;
        r.isGpt ? gpt(disk) : mbr(disk);
        PartInfoList regions{Region(0, kSectors)}, result;
        ASSERT_EQ(ReadPartitionTable(DiskRecord(kSectors), disk, false, regions, result), 1);
        Parts parts;
        for (const PartInfo& p : result)
            if (p.entryKind == 3)
                parts.emplace_back(p.firstSector, p.sectorCount);
        EXPECT_EQ(parts, r.expected);
    }
}

// --- Real tables against mmls -------------------------------------------------

struct MmlsPart {
    uint64_t start, length;
    auto operator<=>(const MmlsPart&) const = default;
};

// The partitions mmls finds (not the tables and gaps).
std::set<MmlsPart> MmlsParts(const kvtest::fs::path& image)
{
    std::set<MmlsPart> parts;
    for (const kvtest::MmlsRow& r : kvtest::MmlsListing(image))
        if (r.slot != "Meta" && r.slot != "-------" && r.description.find("Extended") == std::string::npos)
            parts.insert({r.start, r.length});
    return parts;
}

std::set<MmlsPart> OurParts(const PartInfoList& list)
{
    std::set<MmlsPart> parts;
    for (const PartInfo& p : list)
        if (p.entryKind == 3)
            parts.insert({p.firstSector, p.sectorCount});
    return parts;
}

TEST(PartTableTools, SfdiskMbrWithLogicalsMatchesMmls)
{
    KV_REQUIRE_TOOLS("mmls");
    kvtest::TempDir dir("mbr");
    const auto img = dir / "disk.img";
    KV_ASSERT_MADE(kvtest::MakeMbrDiskByScript(img, 400 << 11, "label: dos\n,100M,7\n,100M,c\n,,5\n,60M,7\n,,6\n"));
    KV_ASSERT_MADE(kvtest::MakeFatIn(img, 206848, 204800, "-F 32"));

    PartInfo image;
    image.kind = PART_KIND_IMAGE_FILE;
    image.devicePath = kv::W(img.string());
    image.sectorCount = image.deviceSectors = (400ull << 20) / 512;
    PartInfoList result;
    ASSERT_EQ(ReadImagePartitions(image, false, result), 1);
    const auto expected = MmlsParts(img);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(OurParts(result), expected);
    for (const PartInfo& p : result)
        if (p.firstSector == 206848) {
            EXPECT_EQ(p.fileSystem, 11);
            EXPECT_EQ(p.kind, PART_KIND_PARTITION);
        }
    for (size_t i = 1; i < result.size(); ++i)
        EXPECT_LE(result[i - 1].firstSector, result[i].firstSector);
}

TEST(PartTableTools, SgdiskGptMatchesMmls)
{
    KV_REQUIRE_TOOLS("mmls");
    kvtest::TempDir dir("gpt");
    const auto img = dir / "disk.img";
    KV_ASSERT_MADE(kvtest::MakeGptDisk(img, 400 << 11, {{2048, 100 << 11}, {206848, 60 << 11}, {329728, 1 << 11}}));
    PartInfo image;
    image.kind = PART_KIND_IMAGE_FILE;
    image.devicePath = kv::W(img.string());
    image.sectorCount = image.deviceSectors = (400ull << 20) / 512;
    PartInfoList result;
    ASSERT_EQ(ReadImagePartitions(image, false, result), 1);
    std::set<MmlsPart> expected;
    for (const MmlsPart& p : MmlsParts(img))
        if (p.length >= kMin) // the 1 MiB partition is below the minimum
            expected.insert(p);
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(OurParts(result), expected);
}

} // namespace
