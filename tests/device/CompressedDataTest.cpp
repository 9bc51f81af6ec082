// The reader of compressed files over a device in memory, with the test
// codec in place of LZNT1 (a unit's packed bytes are its content after a 'Z';
// after a 'z' they are all it gives). Units stored raw, expanded, left as
// holes and cut at the file's end read as the file; each unit is read once,
// with the neighbours that lie next to it; units that cannot be read,
// expanded or placed, or whose data end before the unit or the file does,
// say so.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "device/CompressedData.h"
#include "device/DevHandle.h"
#include "support/CompressibleData.h"

namespace {

constexpr uint32_t kClusterSectors = 2;
constexpr uint32_t kUnitClusters = 4; // 4 KiB units
constexpr uint64_t kUnitBytes = kClusterSectors * kUnitClusters * 512;
constexpr uint64_t kHole = uint64_t(1) << 47;

class MemoryDevice : public kv::UnitSectorReader {
public:
    explicit MemoryDevice(size_t sectors) : bytes(sectors * 512)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7 + i / 512);
    }
    bool Read(uint64_t first, uint32_t count, uint8_t* out, std::vector<kv::SectorRange>& unread) override
    {
        unread.clear();
        reads.push_back(kv::SectorRange{first, count});
        std::memcpy(out, bytes.data() + first * 512, size_t(count) * 512);
        for (uint64_t s = first; s < first + count; ++s)
            if (bad.count(s)) {
                std::memset(out + (s - first) * 512, 0, 512);
                unread.push_back(kv::SectorRange{s, 1});
            }
        return unread.empty();
    }
    uint64_t LastSector() const override { return bytes.size() / 512 - 1; }

    std::vector<uint8_t> bytes;
    std::set<uint64_t> bad;
    std::vector<kv::SectorRange> reads;
};

FileRun Clusters(uint64_t start, uint64_t clusters)
{
    return FileRun{0, clusters, start, clusters * kClusterSectors};
}

kv::CompressedLayout Layout(std::vector<FileRun> runs)
{
    return kv::CompressedLayout{std::move(runs), kClusterSectors, kUnitClusters, kvtest::ExpandZUnit};
}

// Units: 0 raw at sector 100; 1 compressed, one cluster right after it; 2 a
// hole; 3 compressed, two clusters elsewhere; 4 compressed, one cluster right
// after those, whose data end after the file's end.
const std::vector<FileRun> kRuns = {Clusters(100, 5), Clusters(kHole, 3 + 4), Clusters(200, 2),
                                    Clusters(kHole, 2),   Clusters(204, 1),          Clusters(kHole, 3)};
constexpr uint64_t kSize = 4 * kUnitBytes + 1000;

// The file as the layout above holds it.
std::vector<uint8_t> Expected(const MemoryDevice& dev)
{
    std::vector<uint8_t> want(5 * kUnitBytes, 0);
    const auto at = [&](uint64_t sector) { return dev.bytes.data() + sector * 512; };
    std::memcpy(want.data(), at(100), kUnitBytes);
    std::memcpy(want.data() + kUnitBytes, at(108) + 1, 2 * 512 - 1);
    std::memcpy(want.data() + 3 * kUnitBytes, at(200) + 1, 4 * 512 - 1);
    std::memcpy(want.data() + 4 * kUnitBytes, at(204) + 1, 2 * 512 - 1);
    want.resize(kSize);
    return want;
}

MemoryDevice Device()
{
    MemoryDevice dev(400);
    for (uint64_t s : {108, 200})
        dev.bytes[s * 512] = 'Z';
    dev.bytes[204 * 512] = 'z';
    return dev;
}

} // namespace

TEST(CompressedReader, UnitsReadOnceWithTheirNeighboursAndExpandOnce)
{
    MemoryDevice dev = Device();
    kv::CompressedReader reader;
    ASSERT_TRUE(reader.Open(Layout(kRuns), kSize));
    EXPECT_EQ(reader.UnitCount(), 5u);
    std::vector<uint8_t> out(kSize + 100, 0xEE);
    const auto r = reader.ReadRange(dev, 0, out);
    EXPECT_EQ(r.bytes, kSize);
    EXPECT_EQ(r.goodBytes, kSize);
    EXPECT_FALSE(r.damaged || r.shortRuns || r.stopped);
    std::vector<uint8_t> want = Expected(dev);
    want.resize(out.size(), 0); // past the file: zeros
    EXPECT_EQ(out, want);
    // Units 0 and 1 lie together, and so do 3 and 4; the hole costs nothing.
    EXPECT_EQ(dev.reads, (std::vector<kv::SectorRange>{{100, 10}, {200, 6}}));

    // A range inside the file: only its units, and no neighbour past it.
    dev.reads.clear();
    ASSERT_TRUE(reader.Open(Layout(kRuns), kSize));
    std::vector<uint8_t> part(100);
    EXPECT_EQ(reader.ReadRange(dev, kUnitBytes - 50, part).goodBytes, 100u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), Expected(dev).begin() + kUnitBytes - 50));
    EXPECT_EQ(dev.reads, (std::vector<kv::SectorRange>{{100, 10}}));
}

TEST(CompressedReader, UnitsThatAreNotWholeSaySo)
{
    const std::vector<FileRun> unit2At110 = {Clusters(100, 5), Clusters(kHole, 3), Clusters(110, 1),
                                             Clusters(kHole, 3 + 8)};
    const struct {
        const char* what;
        std::vector<FileRun> runs;
        std::set<uint64_t> bad;
        uint64_t unit; // the first unit that is not whole
        kv::UnitStatus status;
        uint64_t good = 0;            // bytes of it that expanded
        uint64_t size = kSize;        // of the file
        const char* mark = "";        // the codec's mark at sector 110
    } rows[] = {
        {"does not expand", unit2At110, {}, 2, kv::UnitStatus::Damaged},
        {"its data end before the unit's end", unit2At110, {}, 2, kv::UnitStatus::Damaged, 2 * 512 - 1, kSize, "z"},
        {"the last unit's data end before the file's end", kRuns, {}, 4, kv::UnitStatus::Damaged, 2 * 512 - 1,
         4 * kUnitBytes + 2 * 512},
        {"a cluster after a hole",
         {Clusters(100, 4), Clusters(kHole, 1), Clusters(108, 1), Clusters(kHole, 2 + 12)},
         {},
         1,
         kv::UnitStatus::Unlocated},
        {"past the device", {Clusters(100, 4), Clusters(398, 2), Clusters(kHole, 2 + 12)}, {}, 1,
         kv::UnitStatus::Unlocated},
        {"an unreadable sector", kRuns, {201}, 3, kv::UnitStatus::Unreadable},
        {"the runs end early", {Clusters(100, 5), Clusters(kHole, 3)}, {}, 2, kv::UnitStatus::PastRuns},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        MemoryDevice dev = Device();
        dev.bad = row.bad;
        if (*row.mark)
            dev.bytes[110 * 512] = uint8_t(*row.mark);
        kv::CompressedReader reader;
        ASSERT_TRUE(reader.Open(Layout(row.runs), row.size));
        std::vector<uint8_t> out(row.size);
        const auto r = reader.ReadRange(dev, 0, out);
        // What expanded is shown up to the damage.
        EXPECT_EQ(r.goodBytes, row.unit * kUnitBytes + row.good);
        EXPECT_NE(r.why, nullptr);
        EXPECT_EQ(r.damaged, row.status == kv::UnitStatus::Damaged || row.status == kv::UnitStatus::Unlocated);
        EXPECT_EQ(r.shortRuns, row.status == kv::UnitStatus::PastRuns);
        EXPECT_EQ(r.unreadSectors, row.bad.size());
        // What came before it is the file's.
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + ptrdiff_t(kUnitBytes), dev.bytes.begin() + 100 * 512));
        std::vector<uint8_t> unit(kUnitBytes);
        dev.reads.clear();
        EXPECT_EQ(reader.ReadUnit(row.unit, dev, unit), row.status);
    }
    // Layouts that cannot hold compressed data.
    kv::CompressedReader reader;
    EXPECT_FALSE(reader.Open(kv::CompressedLayout{kRuns, kClusterSectors, kUnitClusters, nullptr}, kSize));
    EXPECT_FALSE(reader.Open(kv::CompressedLayout{kRuns, 1, 3, kvtest::ExpandZUnit}, kSize))
        << "not whole 4 KiB pieces";
    EXPECT_FALSE(reader.Open(Layout({FileRun{0, 1, 100, 3}}), kSize)) << "a run of part of a cluster";
}
