// exFAT directory keys and the lost-volume geometry: what a key keeps of a
// run of directory entries, its stored layout, the cluster-size and heap
// votes, the far-heap record, and the lost-folder merge that must never make
// a folder its own ancestor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Base/ByteOrder.h"
#include "Base/WorkCount.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FatDirEntry.h"
#include "ParseFileSystem/ParseExfat/ExfatDir.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/ExfatKeyGeometry.h"
#include "scan/rebuild/ExfatKeys.h"

namespace {

// One exFAT entry set to append: `name` becomes the name entries, `dir` picks the folder or file
// attribute, and `cluster` and `size` go into the stream extension. `deleted` clears the in-use
// bit of every entry, and `badChecksum` makes the stored set checksum one too high.
struct SetSpec {
    std::string name;
    bool dir = false;
    uint32_t cluster = 0;
    uint64_t size = 0;
    uint16_t date = 0x5A21; // 2025-01-01
    bool deleted = false;
    bool badChecksum = false;
};

// The span views `v` in place, so writes through it land in the vector. Take it only after `v` has
// been resized, since a resize can move the storage.
std::span<uint8_t> At(std::vector<uint8_t>& v, size_t o) { return std::span<uint8_t>(v).subspan(o); }

// Appends a file entry (0x85), a stream extension (0xC0) and one name entry (0xC1) per 15
// characters, each 32 bytes as the exFAT layout has them. The set checksum is filled in last
// because it covers every entry already written.
void AppendSet(std::vector<uint8_t>& out, const SetSpec& s)
{
    // Rounds up to whole name entries: "report.docx" has 11 characters, so one name entry, two
    // secondaries and 96 bytes in all.
    const size_t names = (s.name.size() + 14) / 15;
    const size_t secondary = 1 + names;
    const size_t base = out.size();
    // `resize` zero-fills, so reserved fields and unused name slots stay zero without further
    // writes.
    out.resize(base + 32 * (1 + secondary), 0);
    out[base] = 0x85;
    out[base + 1] = uint8_t(secondary);
    // Offsets from here on are relative to the set's start: attributes at 4, then the time and
    // date words at 8 and 10.
    kv::PutLe16(At(out, base), 4, s.dir ? 0x10 : 0x20);
    kv::PutLe16(At(out, base), 8, 0x6000);
    kv::PutLe16(At(out, base), 10, s.date);
    const size_t st = base + 32;
    // Flags 3 in the stream extension mark the allocation as possible and the clusters as
    // contiguous. The name length, valid length, first cluster and data length follow at 3, 8, 20
    // and 24.
    out[st] = 0xC0;
    out[st + 1] = 3;
    out[st + 3] = uint8_t(s.name.size());
    kv::PutLe64(At(out, st), 8, s.size);
    kv::PutLe32(At(out, st), 20, s.cluster);
    kv::PutLe64(At(out, st), 24, s.size);
    for (size_t k = 0; k < names; ++k) {
        const size_t e = st + 32 * (1 + k);
        out[e] = 0xC1;
        // Characters are widened byte by byte to UTF-16, so only plain ASCII names come out right.
        for (size_t c = 0; c < 15 && 15 * k + c < s.name.size(); ++c)
            kv::PutLe16(At(out, e), 2 + 2 * c, uint16_t(s.name[15 * k + c]));
    }
    // The checksum is taken over the in-use entry types; `badChecksum` adds 1 so the set reads as
    // torn.
    kv::PutLe16(At(out, base), 2, uint16_t(ExfatSetChecksum(&out[base], uint32_t(secondary)) + (s.badChecksum ? 1 : 0)));
    // Clearing bit 7 happens after the checksum, so a deleted set keeps the checksum of its in-use
    // form.
    if (s.deleted)
        for (size_t k = 0; k <= secondary; ++k)
            out[base + 32 * k] &= 0x7F;
}

// The three entries a root directory opens with: volume label (0x83), allocation bitmap (0x81) and
// upcase table (0x82), all with zeroed bodies.
std::vector<uint8_t> RootStart()
{
    std::vector<uint8_t> v(96, 0);
    v[0] = 0x83;
    v[32] = 0x81;
    v[64] = 0x82;
    return v;
}

TEST(ExfatPartKey, KeepsTheRunKindRangesAndSamplesOfSoundSets)
{
    std::vector<uint8_t> bytes = RootStart();
    AppendSet(bytes, {"sub", true, 10, 4096, 0x5A25});
    AppendSet(bytes, {"odd", true, 50, 3072, 0x5A22});           // not a power of two
    AppendSet(bytes, {"huge", true, 7, 16u << 20, 0x5A26});      // beyond 8 MiB
    AppendSet(bytes, {"report.docx", false, 30, 12345, 0x5A27});
    AppendSet(bytes, {"notes.txt", false, 31, 10, 0x5A28});      // not a sampled type
    AppendSet(bytes, {"torn.jpg", false, 99, 5000, 0x5A21, false, true});
    // Entries are counted before the padding: 3 root entries plus 6 sets of 3 give 21. At 16
    // entries per 512-byte sector, that makes `key.sectors` (21+15)/16 = 2.
    const size_t entries = bytes.size() / 32;
    // The padding is zeros, which end the run. Only "sub" has a power-of-two size of 8 MiB or
    // less, so `dirSize` is 4096 with a single vote.
    bytes.resize(4096, 0);

    ExfatPartKey key;
    MakeExfatPartKey(bytes, 777, key);
    EXPECT_EQ(key.kind, EXFAT_KEY_ROOT);
    EXPECT_EQ(key.sector, 777u);
    EXPECT_EQ(key.sectors, (entries + 15) / 16);
    EXPECT_EQ(key.dirSize, 4096u);
    EXPECT_EQ(key.dirSizeCount, 1u);
    // The torn set (checksum) neither samples nor moves the range.
    EXPECT_EQ(key.lowCluster, 7u);
    EXPECT_EQ(key.highCluster, 50u);
    EXPECT_EQ(key.earliestTime, FatDateTime(0x5A22, 0x6000));
    ASSERT_EQ(key.sampleCount, 2u);
    EXPECT_EQ(key.samples[0].kind, STRUCT_EXFAT_DIR_ENTRY);
    EXPECT_EQ(key.samples[0].firstCluster, 10u);
    EXPECT_EQ(key.samples[1].kind, FT_DOCX);
    EXPECT_EQ(key.samples[1].size, 12345u);

    // A run starting with a set is a directory; one continuing a name, neither.
    std::vector<uint8_t> dir;
    // A lone set without root entries gives a directory key. Skipping 64 bytes starts the run at
    // its name entry, which gives neither kind.
    AppendSet(dir, {"a.jpg", false, 40, 100});
    MakeExfatPartKey(dir, 1, key);
    EXPECT_EQ(key.kind, EXFAT_KEY_DIR);
    MakeExfatPartKey(std::span<const uint8_t>(dir).subspan(64), 1, key);
    EXPECT_EQ(key.kind, EXFAT_KEY_OTHER);
}

// Sample limits in order: files stop at 8 while deleted, at 18 while live, and folders fill the
// rest. `dirSizeCount` counts all 11 folder additions of size 8192.
TEST(ExfatPartKey, FileSamplesLeaveRoomForFolders)
{
    ExfatPartKey key;
    for (int i = 0; i < 8; ++i)
        AddExfatKeySample(key, 1, false, false, 10 + i, 1000, u"a.jpg");
    AddExfatKeySample(key, 1, false, true, 50, 1000, u"gone.jpg");
    EXPECT_EQ(key.sampleCount, 8u) << "a deleted file with 8 samples stored";
    for (int i = 0; i < 10; ++i)
        AddExfatKeySample(key, 1, false, false, 60 + i, 1000, u"b.zip");
    EXPECT_EQ(key.sampleCount, 18u) << "live files stop at 18";
    AddExfatKeySample(key, 1, true, false, 90, 8192, u"folder");
    EXPECT_EQ(key.sampleCount, 19u);
    EXPECT_EQ(key.samples[18].kind, STRUCT_EXFAT_DIR_ENTRY);
    for (int i = 0; i < 10; ++i)
        AddExfatKeySample(key, 1, true, false, 100 + i, 8192, u"folder");
    EXPECT_EQ(key.sampleCount, kExfatKeySamples);
    EXPECT_EQ(key.dirSizeCount, 11u);
}

TEST(ExfatPartKey, StoredLayoutRoundTripsAndHostileFieldsAreDropped)
{
    ExfatPartKey key;
    key.kind = EXFAT_KEY_DIR;
    key.sector = 0x123456789ull;
    key.sectors = 3;
    key.dirSize = 32768;
    key.dirSizeCount = 2;
    AddExfatKeySample(key, 9, false, false, 77, 4444, u"x.wav");
    uint8_t stored[kExfatKeyBytes];
    // In the stored layout the sector sits at offset 4 as LE64, the first sample's kind at 36 and
    // the sample count at 348.
    EncodeExfatPartKey(key, stored);
    EXPECT_EQ(kv::ReadLe64(kv::ByteSpan(stored), 4), 0x123456789ull);
    EXPECT_EQ(stored[36], FT_WAV);
    EXPECT_EQ(kv::ReadLe32(kv::ByteSpan(stored), 348), 1u);
    ExfatPartKey back;
    DecodeExfatPartKey(stored, back);
    uint8_t again[kExfatKeyBytes];
    EncodeExfatPartKey(back, again);
    EXPECT_EQ(std::memcmp(stored, again, kExfatKeyBytes), 0);

    // Both fields are corrupted: a count of 1000 is clamped to `kExfatKeySamples`, and a folder
    // size of 3000 at offset 28 is not a power of two, so the size and its count both decode as 0.
    kv::PutLe32(std::span<uint8_t>(stored), 348, 1000);
    kv::PutLe32(std::span<uint8_t>(stored), 28, 3000);
    DecodeExfatPartKey(stored, back);
    EXPECT_EQ(back.sampleCount, kExfatKeySamples);
    EXPECT_EQ(back.dirSize, 0u);
    EXPECT_EQ(back.dirSizeCount, 0u);
}

// A one-sector key with a fixed earliest time of 100. It carries a folder-size vote only when
// `dirSize` is nonzero.
ExfatPartKey Key(uint64_t sector, uint32_t dirSize = 0, uint32_t kind = EXFAT_KEY_DIR)
{
    ExfatPartKey k;
    k.kind = kind;
    k.sector = sector;
    k.sectors = 1;
    k.dirSize = dirSize;
    k.dirSizeCount = dirSize ? 1 : 0;
    k.earliestTime = 100;
    return k;
}

TEST(ExfatKeyGeometry, TheDominantFolderSizeGivesTheClusterSize)
{
    struct Case {
        std::vector<uint32_t> sizes;
        std::vector<DirSizeRange> ranges;
    } cases[] = {
        {std::vector<uint32_t>(12, 32768), {{0, 11, 64, 12}}},
        {[] {
             std::vector<uint32_t> s(12, 4096);
             s.insert(s.end(), 12, 32768);
             return s;
         }(),
         {{0, 11, 8, 12}, {12, 23, 64, 12}}},
        {{0, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        ExfatKeyList keys;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            keys.push_back(Key(1000 + 64 * i, c.sizes[i]));
        std::vector<DirSizeRange> ranges;
        EXPECT_EQ(SplitExfatKeysByDirSize(keys, ranges), !c.ranges.empty());
        ASSERT_EQ(ranges.size(), c.ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i) {
            EXPECT_EQ(ranges[i].first, c.ranges[i].first);
            EXPECT_EQ(ranges[i].last, c.ranges[i].last);
            EXPECT_EQ(ranges[i].spc, c.ranges[i].spc);
            EXPECT_EQ(ranges[i].votes, c.ranges[i].votes);
        }
    }
}

// A carved hit at `sector`, marked as a complete extent, with `value` holding the file size.
SectorInfo Header(uint64_t sector, uint32_t size, uint8_t type = FT_JPG)
{
    SectorInfo h;
    h.kind = type;
    h.subKind = EXTENT_COMPLETE;
    h.sector = sector;
    h.value = size;
    return h;
}

// Keys at 8 sectors per cluster, each with a jpg sample whose carved header
// lies where heap[i] puts its cluster.
std::vector<ExfatGroup> GroupsOf(const std::vector<uint64_t>& heaps, std::vector<SectorInfo> extraHits = {})
{
    constexpr uint32_t c = 8;
    ExfatKeyList keys;
    std::vector<SectorInfo> hits = extraHits;
    for (size_t i = 0; i < heaps.size(); ++i) {
        // Key `i` sits 4000 + 16·i sectors past its heap. Its sample cluster 100 + 10·i and size
        // 20000 + i differ per key, so each sample matches only its own header.
        ExfatPartKey k = Key(heaps[i] + 4000 + 16 * i, 4096);
        const uint32_t cluster = 100 + 10 * uint32_t(i), size = 20000 + uint32_t(i);
        AddExfatKeySample(k, 1, false, false, cluster, size, u"p.jpg");
        keys.push_back(k);
        // Cluster 2 is the heap's first cluster. For `i` = 0 and heap 100000 the header lands at
        // 100000 + 98·8 = 100784.
        hits.push_back(Header(heaps[i] + (cluster - 2) * uint64_t(c), size));
    }
    std::vector<DirSizeRange> ranges;
    EXPECT_TRUE(SplitExfatKeysByDirSize(keys, ranges));
    std::vector<ExfatGroup> groups;
    // The heap estimate groups the keys first, and `FixExfatGroupBounds` then settles where each
    // group ends.
    EstimateExfatHeapStarts(keys, ranges, CollectHeaderHits(hits), groups);
    FixExfatGroupBounds(keys, groups);
    return groups;
}

TEST(ExfatKeyGeometry, CarvedHeadersVoteForTheHeapAndThreeKeysInARowStartAVolume)
{
    const uint64_t a = 100000, b = 900000;
    // A decoy header of the first sample's size elsewhere does not win.
    std::vector<ExfatGroup> g = GroupsOf({a, a, a, a}, {Header(555555, 20000)});
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].heapStart, a);
    EXPECT_EQ(g[0].spc, 8u);
    EXPECT_EQ(g[0].last, 3u);

    g = GroupsOf({a, a, a, b, b, b});
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].heapStart, a);
    EXPECT_EQ(g[0].first, 0u);
    EXPECT_EQ(g[0].last, 2u);
    EXPECT_EQ(g[1].heapStart, b);
    EXPECT_EQ(g[1].first, 3u);
    EXPECT_EQ(g[1].last, 5u);

    // The pair of `b` keys falls inside a run of `a` keys, so one group keeps all six and stays at
    // heap `a`.
    g = GroupsOf({a, a, a, b, b, a});
    ASSERT_EQ(g.size(), 1u) << "two keys in a row do not start a volume";
    EXPECT_EQ(g[0].heapStart, a);
    EXPECT_EQ(g[0].last, 5u);
}

TEST(ExfatKeyGeometry, FoldersPairWithLaterRunsWhenNoHeaderWasCarved)
{
    constexpr uint64_t heap = 40960;
    constexpr uint32_t c = 64;
    // Runs at clusters 5, 7, 9, 11, each naming the next as a subfolder:
    // the later runs that are not its child give scattered votes.
    ExfatKeyList keys;
    // Each key lies at heap + (cluster−2)·64: cluster 5 is at 40960 + 192. Every key but the last
    // names the next run as a 32768-byte child.
    for (uint32_t cluster = 5; cluster <= 11; cluster += 2) {
        ExfatPartKey k = Key(heap + (cluster - 2) * uint64_t(c), 32768);
        if (cluster < 11)
            AddExfatKeySample(k, 50, true, false, cluster + 2, 32768, u"child");
        keys.push_back(k);
    }
    std::vector<DirSizeRange> ranges;
    ASSERT_TRUE(SplitExfatKeysByDirSize(keys, ranges));
    std::vector<ExfatGroup> groups;
    // With no carved headers (`{}`), only the pairing of folder samples with later runs can vote
    // for the heap start and 64 sectors per cluster.
    ASSERT_TRUE(EstimateExfatHeapStarts(keys, ranges, {}, groups));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].heapStart, heap);
    EXPECT_EQ(groups[0].spc, c);
}

TEST(ExfatKeyGeometry, RebuiltRecordHoldsAnyHeapStart)
{
    // The second heap start lies above 32 bits, so the record must keep it at full width.
    for (const uint64_t heap : {uint64_t{2048}, uint64_t{5000000000ull}}) {
        const PartInfo r = MakeExfatRebuiltRecord(heap, 64);
        ExfatGeometry g;
        ASSERT_TRUE(GetExfatGeometry(r, g)) << heap;
        EXPECT_EQ(g.ClusterSector(2), heap);
        EXPECT_EQ(g.ClusterSector(5), heap + 3 * 64);
        EXPECT_EQ(g.spc, 64u);
        EXPECT_EQ(r.fileSystem, FS_EXFAT_REBUILT);
    }
}

} // namespace

namespace {

// A listed exFAT volume at sector 1000: heap at +2048, 8 sectors per cluster,
// files from day 10 to day 20.
PartInfo Listed(uint8_t shift = 3)
{
    // Boot-sector fields as exFAT places them: volume length at 72, heap offset at 88, cluster
    // count at 92, then the bytes-per-sector shift (9, for 512 bytes) and the sectors-per-cluster
    // shift. The heap starts at 1000 + 2048.
    PartInfo p;
    p.fileSystem = FS_EXFAT;
    p.firstSector = 1000;
    p.sectorCount = 100000;
    const std::span<uint8_t> b(p.bootSector);
    kv::PutLe64(b, 72, p.sectorCount);
    kv::PutLe32(b, 88, 2048);
    kv::PutLe32(b, 92, 12000);
    b[108] = 9;
    b[109] = shift;
    p.earliestFileTime = FatDateTime(0x5A2A, 0);
    p.latestFileTime = FatDateTime(0x5A34, 0);
    return p;
}

// A key is taken when its sector is on a cluster boundary inside the heap and its highest cluster
// fits the 12000 clusters. Its time must also fall in the files' span, or be newer than it when a
// volume path is given. A shift of 0 takes nothing.
TEST(ExfatLostDirs, KeysFitAListedVolumeByPlaceClusterAndTime)
{
    const uint64_t heap = 1000 + 2048;
    struct Case {
        const char* what;
        uint64_t sector;
        uint32_t high;
        uint16_t day;
        bool hasPath;
        uint8_t shift;
        bool taken;
    } cases[] = {
        {"a cluster inside, in time", heap + 8 * 40, 100, 0x5A2F, false, 3, true},
        {"not on a cluster boundary", heap + 8 * 40 + 1, 100, 0x5A2F, false, 3, false},
        {"before the heap", heap - 8, 100, 0x5A2F, false, 3, false},
        {"past the volume", 1000 + 100000, 100, 0x5A2F, false, 3, false},
        {"a cluster beyond the volume", heap, 100000 / 8 + 1, 0x5A2F, false, 3, false},
        {"older than the volume's files", heap, 100, 0x5A25, false, 3, false},
        {"newer than its files, no path", heap, 100, 0x5A38, false, 3, false},
        {"newer than its files, a volume path", heap, 100, 0x5A38, true, 3, true},
        {"512-byte clusters take none", heap, 100, 0x5A2F, false, 0, false},
    };
    for (const Case& c : cases) {
        ExfatPartKey k = Key(c.sector);
        k.highCluster = c.high;
        k.earliestTime = FatDateTime(c.day, 0);
        ExfatKeyList keys{k}, out;
        EXPECT_EQ(SelectExfatKeysInPart(keys, Listed(c.shift), c.hasPath, out), c.taken) << c.what;
        // Taken keys move out of `keys` into `out`, so the input list shrinks.
        EXPECT_EQ(keys.size(), c.taken ? 0u : 1u) << c.what;
    }
}

TEST(ExfatLostDirs, TheDeletedFilesTreeOfAVolumeTakesItsKeysOnce)
{
    g_ScanRun.finds.Clear();
    // Two volumes share the same geometry. Only the one whose tree picks deleted files receives
    // the key, and it gets exactly one new node.
    PartInfoList parts{Listed(), Listed()};
    parts[0].InitNodeTable();
    parts[0].Tree().pickKind = PICK_NORMAL;
    parts[1].tree = std::make_shared<NodeTable>();
    parts[1].InitNodeTable();
    parts[1].Tree().pickKind = PICK_DELETED;
    const uint32_t before0 = parts[0].NodeCount(), before1 = parts[1].NodeCount();
    // Sector heap + 320 is 40 clusters in at 8 sectors each, which is cluster 42, hence the name
    // "Dir00000042". Its data start is kept relative to the volume: 2048 + 320.
    ExfatPartKey k = Key(1000 + 2048 + 8 * 40);
    k.earliestTime = FatDateTime(0x5A2F, 0);
    ExfatKeyList keys{k};
    std::vector<uint8_t> zeros(512 * 8, 0);
    kv::MemorySectorSource dev(zeros);
    ParseExfatKeysInParts(nullptr, dev, keys, parts);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(parts[0].NodeCount(), before0);
    ASSERT_EQ(parts[1].NodeCount(), before1 + 1);
    // Named by its cluster, with its run's sector in the volume as data start.
    const FileNode* lost = parts[1].GetNode(before1);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(WString(lost->Name()), u"Dir00000042");
    EXPECT_EQ(uint64_t(lost->dataStart), 2048u + 8 * 40);
    g_ScanRun.finds.Clear();
}

} // namespace

namespace {

// groups volumes of `per` directory keys each, every group also taking the
// first key of the next (a directory two volumes share), with `known`
// directory sectors already known to the run. The known-set work of building
// them; each rebuilt volume must list all of its keys' files.
uint64_t BuildGroups(uint32_t groups, uint32_t per, uint32_t known)
{
    // One key more than `groups` × `per`, so the last group also has a following key to share.
    const uint32_t keyCount = groups * per + 1;
    // Key `i`'s one-sector directory sits at sector 2000 + 8·i of the image.
    std::vector<uint8_t> image(size_t(2000 + keyCount * 8) * 512, 0);
    ExfatKeyList keys;
    for (uint32_t i = 0; i < keyCount; ++i) {
        std::vector<uint8_t> dir;
        AppendSet(dir, {"f" + std::to_string(i) + ".txt", false, 0, 0});
        dir.resize(512, 0);
        ExfatPartKey k;
        k.kind = EXFAT_KEY_OTHER;
        k.sector = 2000 + uint64_t(i) * 8;
        k.sectors = 1;
        std::memcpy(image.data() + k.sector * 512, dir.data(), 512);
        keys.push_back(k);
    }
    std::vector<ExfatGroup> list;
    // Each group spans `g`·`per` through (`g`+1)·`per`, reaching one key into the next, so it
    // lists `per` + 1 files.
    for (uint32_t g = 0; g < groups; ++g)
        list.push_back({g * per, (g + 1) * per, 1, 1000});
    std::vector<uint64_t> before;
    // These sectors lie far past the image; they only make the known set larger.
    for (uint32_t i = 0; i < known; ++i)
        before.push_back(1'000'000 + i);
    g_ScanRun.finds.Clear();
    g_ScanRun.finds.SetExfatDirSectors(before);
    kv::MemorySectorSource src(image);
    PartInfoList parts;
    // Resetting the counter makes `work` measure only the known-set insertions done by this build.
    kv::ResetWork();
    BuildExfatPartsFromGroups(nullptr, src, keys, list, parts);
    const uint64_t work = kv::WorkDone(kv::Work::KnownSectorsSet);
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(parts.size(), groups);
    for (uint32_t g = 0; g < parts.size(); ++g) {
        uint32_t files = 0;
        for (uint32_t id = NODE_ID_FIRST; id < parts[g].NodeCount(); ++id)
            if (const FileNode* n = parts[g].GetNode(id); n && !n->IsDir())
                ++files;
        // The shared key's file must appear in both groups that hold it.
        EXPECT_EQ(files, per + 1) << g;
    }
    // What was known, and every key's directory now.
    std::vector<uint64_t> after = before;
    for (uint32_t i = 0; i < keyCount; ++i)
        after.push_back(2000 + uint64_t(i) * 8);
    std::sort(after.begin(), after.end());
    EXPECT_EQ(g_ScanRun.finds.ExfatDirSectors(), after);
    g_ScanRun.finds.Clear();
    return work;
}

} // namespace

// Every volume rebuilt from keys is parsed as if alone, without the known
// directory sectors being copied again for each.
TEST(ExfatKeyGeometry, GroupsAreParsedAloneWithoutCopyingTheKnownSectorsEach)
{
    // Doubling both the group count and the known set at most about doubles the work; copying the
    // known set once per group would roughly quadruple it.
    const uint64_t small = BuildGroups(20, 4, 4000);
    const uint64_t large = BuildGroups(40, 4, 8000);
    ASSERT_GT(small, 0u);
    EXPECT_LE(large, 2 * small + small / 4);
}
