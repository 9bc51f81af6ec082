#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "Base/ByteOrder.h"
#include "Base/WorkCount.h"
#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "nodestore/NodeRepair.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

namespace {

using fstest::Listed;

struct ExfatImage {
    kvtest::TempDir dir{"exfat"};
    std::string img;
    std::vector<uint8_t> bytes;
    kvtest::Made made;
};

// Nested folders, long and unicode names, a directory of several clusters, a
// fragmented file, deleted files and folders; made once for the suite.
void FillExfatImage(const std::filesystem::path& root)
{
    namespace fs = std::filesystem;
    const size_t cluster = 4096;
    fs::create_directories(root / "docs/deep/deeper");
    fs::create_directories(root / "frag");
    fs::create_directories(root / "many");
    kvtest::WritePattern(root / "docs/small.txt", 100, 1);
    kvtest::WritePattern(root / "docs/deep/Long File Name Example.txt", 3000, 2);
    kvtest::WritePattern(root / "docs/deep/deeper/Ünïcødé Fïlé.txt", 2000, 3);
    kvtest::WritePattern(root / "日本語のファイル名.txt", 1500, 4);
    kvtest::WritePattern(root / "empty.txt", 0, 5);
    for (int k = 0; k < 120; ++k)
        kvtest::WritePattern(root / "many" / ("a file with a long name number " + std::to_string(k) + ".dat"), 10,
                             100 + k);
    for (int k = 0; k < 20; ++k)
        kvtest::WritePattern(root / "frag" / ("f" + std::to_string(100 + k) + ".bin"), 2 * cluster, 10 + k);
    kvtest::Run("sync");
    for (int k = 1; k < 20; k += 2)
        fs::remove(root / "frag" / ("f" + std::to_string(100 + k) + ".bin"));
    kvtest::Run("sync");
    kvtest::WritePattern(root / "frag/big.bin", 16 * cluster + 100, 50);
    fs::create_directories(root / "gone/sub");
    kvtest::WritePattern(root / "gone/x.txt", 700, 60);
    kvtest::WritePattern(root / "gone/sub/y.txt", 900, 61);
    kvtest::WritePattern(root / "docs/Deleted Long Name.txt", 5000, 62);
    kvtest::Run("sync");
    fs::remove_all(root / "gone");
    fs::remove(root / "docs/Deleted Long Name.txt");
}

class ExfatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_image = std::make_unique<ExfatImage>();
        ExfatImage& image = *s_image;
        image.img = (image.dir / "vol.img").string();
        if (image.made = kvtest::Need({"fls"}); !image.made.ok())
            return;
        if (image.made = kvtest::MakeExfatImage(image.img, 16, "-L EXLBL"); !image.made.ok())
            return;
        {
            kvtest::VolumeMount m(image.img, kvtest::MountFs::Exfat);
            if (image.made = m.made(); !image.made.ok())
                return;
            FillExfatImage(m.dir());
        }
        image.bytes = kvtest::ReadAll(image.img);
    }
    static void TearDownTestSuite() { s_image.reset(); }

    void SetUp() override
    {
        KV_ASSERT_MADE(s_image->made);
        options.Set(&kv::EngineOptions::parseFileSys, true);
        bytes = s_image->bytes;
        part = fstest::VolumeRecord(s_image->img);
        GetExfatGeometry(part, g);
    }

    int Parse()
    {
        kv::MemorySectorSource src(bytes);
        part.tree = std::make_shared<NodeTable>();
        part.InitNodeTable();
        std::atomic<int> run{0};
        const int r = ParseExfatVolume(&run, src, part, fstest::Env());
        part.RebuildTree(1);
        return r;
    }
    // The file entry of a set whose name starts with `name`, in the directory
    // buffer at the given cluster.
    uint8_t* SetOf(uint32_t cluster, const std::u16string& name)
    {
        uint8_t* d = bytes.data() + g.ClusterSector(cluster) * 512;
        for (size_t off = 0; off + 96 <= g.ClusterBytes(); off += 32) {
            uint8_t* e = d + off;
            if ((e[0] & 0x7F) != 0x05)
                continue;
            std::u16string first;
            for (int c = 0; c < 15; ++c)
                first.push_back(static_cast<char16_t>(e[66 + 2 * c] | (e[67 + 2 * c] << 8)));
            if (first.compare(0, std::min(name.size(), size_t{15}), name, 0, std::min(name.size(), size_t{15})) == 0)
                return e;
        }
        return nullptr;
    }
    static uint32_t FirstCluster(const uint8_t* set) { return kv::ReadLe32(kv::ByteSpan(set, 64), 32 + 20); }

    static std::unique_ptr<ExfatImage> s_image;
    kvtest::ScopedOptions options;
    std::vector<uint8_t> bytes;
    PartInfo part;
    ExfatGeometry g;
};
std::unique_ptr<ExfatImage> ExfatTest::s_image;

TEST_F(ExfatTest, ListingAndContentMatchTheSleuthKit)
{
    std::atomic<int> run{0};
    ASSERT_EQ(ParseExfatFileSys(&run, part, fstest::Env()), 1);
    const auto tsk = fstest::TskListing(s_image->img);
    ASSERT_FALSE(tsk.empty());
    EXPECT_EQ(fstest::OurListing(part), fstest::Items(tsk));

    const std::vector<std::string> intactDeleted = {"gone/x.txt", "gone/sub/y.txt", "docs/Deleted Long Name.txt"};
    int compared = 0;
    for (const auto& e : tsk) {
        const bool intact = std::find(intactDeleted.begin(), intactDeleted.end(), e.item.path) != intactDeleted.end();
        if (e.item.dir || (e.item.deleted && !intact))
            continue;
        const uint32_t id = fstest::FindByPath(part, e.item.path);
        ASSERT_NE(id, 0u) << e.item.path;
        std::vector<FileRun> runs;
        GetExfatFileRuns(part, id, runs);
        EXPECT_TRUE(kvtest::BytesThroughRuns(bytes, runs, part.GetNode(id)->size) ==
                    kvtest::IcatBytes(s_image->img, e.inode))
            << e.item.path;
        ++compared;
    }
    EXPECT_GE(compared, 130);

    std::vector<FileRun> runs;
    GetExfatFileRuns(part, fstest::FindByPath(part, "frag/big.bin"), runs);
    EXPECT_GT(runs.size(), 1u);
    EXPECT_EQ(GetExfatFileRuns(part, fstest::FindByPath(part, "empty.txt"), runs), 0);

    kv::MemorySectorSource src(bytes);
    PartInfo tmpl, out;
    ASSERT_EQ(FillExfatPartInfo(tmpl, src, {bytes.data(), 512}, 0, 0, out), 1);
    EXPECT_EQ(kv::U8(out.label), "EXLBL");
    EXPECT_EQ(out.fileSystem, FS_EXFAT);
    EXPECT_EQ(out.sectorCount, bytes.size() / 512);
    EXPECT_EQ(CheckExfatBootAt(src, {bytes.data(), 512}, 0), 1);
    ASSERT_NE(part.TreeIfAny()->allocBitmap, nullptr);
    EXPECT_EQ(part.TreeIfAny()->bitmapBytes, (g.clusterCount + 7) / 8);
}

TEST_F(ExfatTest, ASetWithAWrongChecksumIsDroppedAlone)
{
    uint8_t* set = SetOf(g.rootCluster, u"日本語");
    ASSERT_NE(set, nullptr);
    set[66] ^= 0x01; // one name character
    ASSERT_EQ(Parse(), 1);
    EXPECT_EQ(fstest::FindByPath(part, "日本語のファイル名.txt"), 0u);
    EXPECT_NE(fstest::FindByPath(part, "docs/deep/deeper/Ünïcødé Fïlé.txt"), 0u);
    EXPECT_NE(fstest::FindByPath(part, "empty.txt"), 0u);
}

// A deleted file whose chain is gone (exfat-fuse clears it) is read on from
// its first cluster; a cluster reached so is not its own, and the chain of
// the file that holds it is never followed, however far it leads.
TEST_F(ExfatTest, ADeletedFilesWalkNeverFollowsTheChainOfAClusterItReadsOnTo)
{
    uint8_t* dir = SetOf(g.rootCluster, u"frag");
    ASSERT_NE(dir, nullptr);
    uint8_t* set = SetOf(FirstCluster(dir), u"big.bin");
    ASSERT_NE(set, nullptr);
    ASSERT_NE(set[33], 3) << "big.bin is fragmented: its stream keeps a chain";
    for (int k = 0; k <= set[1]; ++k)
        set[32 * k] &= 0x7F;
    const uint32_t first = FirstCluster(set);
    uint8_t* fat = bytes.data() + (g.first + g.fatOffset) * 512;
    auto entry = [&](uint32_t c) { return kv::ReadLe32(kv::ByteSpan(fat, g.fatLength * 512ull), c * 4ull); };
    auto setEntry = [&](uint32_t c, uint32_t v) { std::memcpy(fat + c * 4, &v, 4); };
    for (uint32_t c = first, n = 0; c >= 2 && c != 0xFFFFFFFF && n < 64; ++n) {
        const uint32_t next = entry(c);
        setEntry(c, 0);
        c = next;
    }
    // The cluster after its first one now holds a file whose chain goes on
    // far away.
    setEntry(first + 1, g.clusterCount);
    ASSERT_EQ(Parse(), 1);
    const uint32_t id = fstest::FindByPath(part, "frag/big.bin");
    ASSERT_NE(id, 0u);
    std::vector<FileRun> runs;
    ASSERT_EQ(GetExfatFileRuns(part, id, runs), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].startSector, g.ClusterSector(first));
    EXPECT_EQ(runs[0].sectorCount, 17u * g.spc);
}

TEST_F(ExfatTest, CyclicDirectoryChainWithAHugeSizeTerminates)
{
    uint8_t* docs = SetOf(g.rootCluster, u"docs");
    ASSERT_NE(docs, nullptr);
    const uint32_t c = FirstCluster(docs);
    uint8_t* stream = docs + 32;
    stream[1] = 1; // FAT chain
    const uint64_t huge = uint64_t{1} << 40;
    std::memcpy(stream + 8, &huge, 8);
    std::memcpy(stream + 24, &huge, 8);
    const uint16_t sum = ExfatSetChecksum(docs, docs[1]);
    docs[2] = static_cast<uint8_t>(sum);
    docs[3] = static_cast<uint8_t>(sum >> 8);
    uint8_t* fat = bytes.data() + (g.first + g.fatOffset) * 512;
    std::memcpy(fat + c * 4, &c, 4); // the directory's cluster links to itself
    ASSERT_EQ(Parse(), 1);
    const uint32_t id = fstest::FindByPath(part, "docs");
    ASSERT_NE(id, 0u);
    const uint64_t size = part.GetNode(id)->size;
    EXPECT_LE(size, uint64_t{g.clusterCount} * g.ClusterBytes());
    EXPECT_NE(fstest::FindByPath(part, "docs/small.txt"), 0u);
    EXPECT_NE(fstest::FindByPath(part, "docs/deep/deeper/Ünïcødé Fïlé.txt"), 0u);
    // A file on a cyclic chain ends at the cycle.
    FileNode node = *part.GetNode(id);
    node.flags = NODE_IN_USE | NODE_FAT_CHAIN;
    std::vector<FileRun> runs;
    ASSERT_EQ(GetExfatFileRuns(part, node, runs), 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].sectorCount, g.spc);
}

TEST_F(ExfatTest, FatOrHeapOutsideTheVolumeRejectsIt)
{
    for (size_t offset : {size_t{84}, size_t{88}}) {
        SetUp();
        const uint32_t far = 0x7FFFFFFF;
        std::memcpy(part.bootSector + offset, &far, 4);
        EXPECT_EQ(Parse(), 0) << offset;
        EXPECT_EQ(part.NodeCount(), NODE_ID_FIRST) << offset; // root and lost folder only
    }
}

// An exFAT volume of 512-byte clusters in memory, the heap at sector 64: the
// boot sector and the first entries of a root at cluster 2 (label, bitmap,
// up-case table).
std::vector<uint8_t> MemoryExfatVolume(uint32_t clusters)
{
    std::vector<uint8_t> img((64 + size_t(clusters)) * 512, 0);
    const auto boot =
        kvtest::ExfatBootSector({.sectors = img.size() / 512, .fatLength = 16, .heapOffset = 64, .clusters = clusters});
    std::copy(boot.begin(), boot.end(), img.begin());
    uint8_t* root = img.data() + 64 * 512;
    root[0] = 0x83;
    root[32] = 0x81;
    root[64] = 0x82;
    return img;
}

// A volume of 512-byte clusters built in memory: folder d0 in the root holds
// d1 and a file, d1 holds d2 and a file, and so on; every folder says it is
// contiguous and runs to the end of the heap, so each one's clusters take in
// all the folders after it (no cluster holds an end mark). Descending, d0
// lies last and each deeper folder one cluster before its parent: each one's
// clusters run into those read before.
class NestedOverlapImage {
public:
    explicit NestedOverlapImage(uint32_t folders, bool descending = false)
        : m_clusters(folders + 8), m_folders(folders), m_descending(descending)
    {
        m_img = MemoryExfatVolume(m_clusters);
        uint8_t* root = Cluster(2);
        size_t slot = 3;
        Set(root, slot, u"rootfile.txt", false, 0);
        Set(root, slot, u"d0", true, FolderCluster(0));
        for (uint32_t i = 0; i < folders; ++i) {
            uint8_t* dir = Cluster(FolderCluster(i));
            size_t at = 0;
            if (i + 1 < folders)
                Set(dir, at, u"d" + Num(i + 1), true, FolderCluster(i + 1));
            Set(dir, at, u"f" + Num(i), false, 0);
            // Stale name entries up to the cluster's end: no end mark.
            for (; at < 16; ++at)
                dir[at * 32] = 0x41;
        }
    }
    const std::vector<uint8_t>& bytes() const { return m_img; }

private:
    static constexpr uint32_t kHeap = 64;
    static std::u16string Num(uint32_t v)
    {
        const std::string s = std::to_string(v);
        return std::u16string(s.begin(), s.end());
    }
    uint8_t* Cluster(uint32_t c) { return m_img.data() + (kHeap + (c - 2)) * 512; }
    uint32_t FolderCluster(uint32_t i) const { return 4 + (m_descending ? m_folders - 1 - i : i); }
    // A file or folder entry set (file, stream, one name) at slot `at`.
    void Set(uint8_t* dir, size_t& at, const std::u16string& name, bool folder, uint32_t first)
    {
        uint8_t* e = dir + at * 32;
        e[0] = 0x85;
        e[1] = 2;
        e[4] = folder ? 0x10 : 0x20;
        uint8_t* s = e + 32;
        s[0] = 0xC0;
        s[1] = 3; // contiguous
        s[3] = static_cast<uint8_t>(name.size());
        const uint64_t size = folder ? uint64_t(m_clusters + 2 - first) * 512 : 0;
        std::memcpy(s + 8, &size, 8);
        std::memcpy(s + 20, &first, 4);
        std::memcpy(s + 24, &size, 8);
        uint8_t* n = e + 64;
        n[0] = 0xC1;
        for (size_t k = 0; k < name.size(); ++k) {
            n[2 + 2 * k] = static_cast<uint8_t>(name[k]);
            n[3 + 2 * k] = static_cast<uint8_t>(name[k] >> 8);
        }
        const uint16_t sum = ExfatSetChecksum(e, 2);
        e[2] = static_cast<uint8_t>(sum);
        e[3] = static_cast<uint8_t>(sum >> 8);
        at += 3;
    }

    uint32_t m_clusters, m_folders;
    bool m_descending;
    std::vector<uint8_t> m_img;
};

TEST(ExfatOverlap, FoldersThatTakeInOtherFoldersAreReadOnce)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    constexpr uint32_t kFolders = 800;
    NestedOverlapImage image(kFolders);
    kv::MemorySectorSource src(image.bytes());
    PartInfo part;
    std::memcpy(part.bootSector, image.bytes().data(), 512);
    part.sectorCount = image.bytes().size() / 512;
    part.tree = std::make_shared<NodeTable>();
    part.InitNodeTable();
    std::atomic<int> run{0};
    ASSERT_EQ(ParseExfatVolume(&run, src, part, fstest::Env()), 1);
    part.RebuildTree(1);
    // Every entry set is listed once: no folder's entries again under another.
    std::set<std::string> names;
    uint32_t listed = 0;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id)) {
            ++listed;
            EXPECT_TRUE(names.insert(kv::U8(WString(n->Name()))).second) << kv::U8(WString(n->Name()));
        }
    EXPECT_EQ(listed, 2 * kFolders + 1);
    EXPECT_NE(fstest::FindByPath(part, "rootfile.txt"), 0u);
    EXPECT_NE(fstest::FindByPath(part, "d0/f0"), 0u);
}

// Folders whose clusters run into clusters read before are listed only up
// to them: the clusters listed follow the folders, not their overlaps.
TEST(ExfatOverlap, OverlappingFoldersListOnlyTheClustersTheyRead)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    uint64_t listed[2];
    for (int k = 0; k < 2; ++k) {
        const uint32_t folders = 300u << k;
        NestedOverlapImage image(folders, true);
        kv::MemorySectorSource src(image.bytes());
        PartInfo part;
        std::memcpy(part.bootSector, image.bytes().data(), 512);
        part.sectorCount = image.bytes().size() / 512;
        part.tree = std::make_shared<NodeTable>();
        part.InitNodeTable();
        std::atomic<int> run{0};
        kv::ResetWork();
        ASSERT_EQ(ParseExfatVolume(&run, src, part, fstest::Env()), 1);
        listed[k] = kv::WorkDone(kv::Work::ClustersListed);
        part.RebuildTree(1);
        // Each folder inside the one before, with its file.
        uint32_t dir = NODE_ID_ROOT, file = 0;
        for (uint32_t i = 0; i < folders; ++i) {
            const std::string n = std::to_string(i);
            ASSERT_TRUE(part.FindChildByName(kv::W("d" + n), dir, dir)) << i;
            ASSERT_TRUE(part.FindChildByName(kv::W("f" + n), dir, file)) << i;
        }
        EXPECT_EQ(part.CountLiveNodes(), 2 * folders + 1 + 2);
    }
    EXPECT_LE(listed[1], 2 * listed[0] + listed[0] / 4);
}

// --- large folders -------------------------------------------------------

// A volume of 512-byte clusters built in memory: the root holds one folder
// "big" at cluster 3, contiguous, whose entry sets are given; the clusters
// after it are free for the folders those sets point at.
class BigFolderImage {
public:
    struct Set {
        std::u16string name;
        bool folder = false, deleted = false;
        uint32_t first = 0;
        uint64_t size = 0;
        uint16_t time = 0; // FAT time of creation
    };
    BigFolderImage(const std::vector<Set>& sets, uint32_t spare)
        : m_bigClusters(uint32_t((sets.size() * 96 + 511) / 512)), m_clusters(m_bigClusters + spare + 2)
    {
        m_img = MemoryExfatVolume(m_clusters);
        Write(Cluster(2) + 96, {u"big", true, false, 3, uint64_t(m_bigClusters) * 512, 0});
        for (size_t k = 0; k < sets.size(); ++k)
            Write(Cluster(3) + k * 96, sets[k]);
    }
    // The first cluster after the big folder.
    uint32_t Spare() const { return 3 + m_bigClusters; }
    uint8_t* Cluster(uint32_t c) { return m_img.data() + (kHeap + (c - 2)) * 512; }
    // A file or folder entry set (file, stream, one name), contiguous.
    static void Write(uint8_t* e, const Set& s)
    {
        const uint8_t inUse = s.deleted ? 0 : 0x80;
        e[0] = 0x05 | inUse;
        e[1] = 2;
        e[4] = s.folder ? 0x10 : 0x20;
        e[8] = static_cast<uint8_t>(s.time);
        e[9] = static_cast<uint8_t>(s.time >> 8);
        e[10] = 0x21; // 1980-01-01
        uint8_t* st = e + 32;
        st[0] = 0x40 | inUse;
        st[1] = 3;
        st[3] = static_cast<uint8_t>(s.name.size());
        std::memcpy(st + 8, &s.size, 8);
        std::memcpy(st + 20, &s.first, 4);
        std::memcpy(st + 24, &s.size, 8);
        uint8_t* n = e + 64;
        n[0] = 0x41 | inUse;
        for (size_t k = 0; k < s.name.size() && k < 15; ++k) {
            n[2 + 2 * k] = static_cast<uint8_t>(s.name[k]);
            n[3 + 2 * k] = static_cast<uint8_t>(s.name[k] >> 8);
        }
        const uint16_t sum = ExfatSetChecksum(e, 2);
        e[2] = static_cast<uint8_t>(sum);
        e[3] = static_cast<uint8_t>(sum >> 8);
    }
    // Parsed as a listing does: the walk, the tree, the same-start repairs.
    PartInfo Parse()
    {
        kv::MemorySectorSource src(m_img);
        PartInfo part;
        std::memcpy(part.bootSector, m_img.data(), 512);
        part.sectorCount = m_img.size() / 512;
        part.fileSystem = FS_EXFAT;
        part.tree = std::make_shared<NodeTable>();
        part.InitNodeTable();
        std::atomic<int> run{0};
        EXPECT_EQ(ParseExfatVolume(&run, src, part, fstest::Env()), 1);
        part.RebuildTree(1);
        MergeSameStartDirs(part.Tree());
        return part;
    }

private:
    static constexpr uint32_t kHeap = 64;
    uint32_t m_bigClusters, m_clusters;
    std::vector<uint8_t> m_img;
};

std::u16string Numbered(const char* prefix, uint32_t i)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s%06u", prefix, i);
    return std::u16string(text, text + std::strlen(text));
}

std::vector<std::string> ChildNames(const PartInfo& part, uint32_t folder)
{
    std::vector<std::string> out;
    std::vector<uint32_t> ids;
    part.GetChildIds(part.GetNode(folder), ids, 0);
    for (uint32_t id : ids)
        out.push_back(kv::U8(WString(part.GetNode(id)->Name())));
    std::sort(out.begin(), out.end());
    return out;
}

// A folder with every other entry deleted, split into its live and deleted
// trees and renumbered as the results do: the work per entry stays the same
// as the folder grows, and each tree lists its half.
TEST(ExfatLargeFolder, HalfDeletedFolderSplitsInWorkThatFollowsItsEntries)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    // Sizes at which the ids shrink by a chunk or more (the trees are renumbered).
    uint64_t steps[2];
    for (int k = 0; k < 2; ++k) {
        const uint32_t n = 16000u << (2 * k);
        std::vector<BigFolderImage::Set> sets;
        std::vector<std::string> live, gone;
        for (uint32_t i = 0; i < n; ++i) {
            sets.push_back({Numbered("file", i), false, i % 2 == 1, 0, 0, 0});
            (i % 2 ? gone : live).push_back(kv::U8(sets.back().name));
        }
        BigFolderImage image(sets, 1);
        PartInfo part = image.Parse();
        NodeTable deleted;
        kv::ResetWork();
        ASSERT_EQ(PickDeletedNodes(part.Tree(), deleted, FS_EXFAT), 1);
        part.CompactNodeIds();
        steps[k] = kv::WorkDone(kv::Work::ChildListSteps);
        const uint32_t big = fstest::FindByPath(part, "big");
        ASSERT_NE(big, 0u);
        EXPECT_EQ(ChildNames(part, big), live);
        PartInfo gonePart;
        gonePart.tree = std::shared_ptr<NodeTable>(&deleted, [](NodeTable*) {});
        const uint32_t goneBig = fstest::FindByPath(gonePart, "big");
        ASSERT_NE(goneBig, 0u);
        EXPECT_EQ(ChildNames(gonePart, goneBig), gone);
    }
    ASSERT_GT(steps[0], 0u);
    EXPECT_LE(steps[1], 4 * steps[0] + steps[0] / 4);
}

// Deleted folders that all start at one cluster, each newer than the one
// before: the folder read first holds the files, and the merge hands them to
// the newest, looking at each folder a few times rather than at every pair.
TEST(ExfatLargeFolder, DeletedFoldersOnOneClusterMergeInLinearWork)
{
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    uint64_t pairs[2];
    for (int k = 0; k < 2; ++k) {
        const uint32_t n = 1000u << k;
        std::vector<BigFolderImage::Set> sets;
        const uint32_t shared = 3 + uint32_t((n * 96 + 511) / 512);
        for (uint32_t i = 0; i < n; ++i)
            sets.push_back({Numbered("d", i), true, true, shared, 512,
                            static_cast<uint16_t>((i / 1800) << 11 | ((i / 30) % 60) << 5 | (i % 30))});
        BigFolderImage image(sets, 1);
        ASSERT_EQ(image.Spare(), shared);
        BigFolderImage::Write(image.Cluster(shared), {u"x.txt", false, true, 0, 0, 0});
        BigFolderImage::Write(image.Cluster(shared) + 96, {u"y.txt", false, true, 0, 0, 0});
        kv::ResetWork();
        PartInfo part = image.Parse();
        pairs[k] = kv::WorkDone(kv::Work::FolderPairs);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t id = fstest::FindByPath(part, "big/" + kv::U8(Numbered("d", i)));
            ASSERT_NE(id, 0u) << i;
            EXPECT_EQ(ChildNames(part, id).size(), i + 1 == n ? 2u : 0u) << i;
        }
        EXPECT_NE(fstest::FindByPath(part, "big/" + kv::U8(Numbered("d", n - 1)) + "/y.txt"), 0u);
    }
    ASSERT_GT(pairs[0], 0u);
    EXPECT_LE(pairs[1], 2 * pairs[0] + pairs[0] / 4);
}

// --- sector validators ---------------------------------------------------

using Sector = std::array<uint8_t, 512>;

void Put(Sector& s, int slot, uint8_t type, uint8_t second = 0)
{
    s[static_cast<size_t>(slot) * 32] = type;
    s[static_cast<size_t>(slot) * 32 + 1] = second;
}

Sector RootStart()
{
    Sector s{};
    Put(s, 0, 0x83, 3);
    s[2] = 'A';
    s[4] = 'B';
    s[6] = 'C';
    Put(s, 1, 0x81);
    Put(s, 2, 0x82);
    Put(s, 3, 0x85, 2);
    Put(s, 4, 0xC0);
    Put(s, 5, 0xC1);
    return s;
}

TEST(ExfatValidators, EntrySetsAndSetOrder)
{
    struct Case {
        const char* what;
        Sector s;
        int slot;
        int want;
    };
    std::vector<Case> cases;
    cases.push_back({"root start from slot 3", RootStart(), 3, 1});
    {
        Sector s = RootStart();
        Put(s, 0, 0x83, 16);
        cases.push_back({"label of 16 characters", s, 0, 0});
    }
    {
        Sector s{};
        Put(s, 0, 0xC1);
        Put(s, 1, 0xC1);
        Put(s, 2, 0x85, 2);
        Put(s, 3, 0xC0);
        Put(s, 4, 0xC1);
        cases.push_back({"continuation then a complete set", s, 0, 1});
    }
    {
        Sector s{};
        Put(s, 0, 0xC1);
        Put(s, 1, 0xC1);
        cases.push_back({"continuation only", s, 0, 0});
    }
    auto tail = [] {
        Sector s{};
        for (int k = 0; k < 10; ++k)
            Put(s, k, 0xC1);
        Put(s, 10, 0x85, 6);
        Put(s, 11, 0xC0);
        for (int k = 12; k < 16; ++k)
            Put(s, k, 0xC1);
        return s;
    };
    cases.push_back({"one set running past the sector", tail(), 0, 1});
    {
        Sector s = tail();
        Put(s, 10, 0x85, 5);
        cases.push_back({"the same set completing in slot 15", s, 0, 1});
    }
    {
        Sector s = tail();
        Put(s, 3, 0x85, 2);
        cases.push_back({"a second file entry", s, 0, 0});
    }
    {
        Sector s = tail();
        Put(s, 13, 0xA0);
        cases.push_back({"an entry of type 0xA0", s, 0, 0});
    }
    cases.push_back({"start slot 16", RootStart(), 16, 0});
    for (const Case& c : cases)
        EXPECT_EQ(CheckExfatEntrySets(c.s.data(), c.slot), c.want) << c.what;
    EXPECT_EQ(IsExfatRootStart(RootStart().data()), 1);
}

TEST(ExfatValidators, LabelOfFifteenCharactersIsReadAndSixteenPassedOver)
{
    // A one-cluster volume description in memory: heap at sector 64, root at cluster 2.
    std::vector<uint8_t> img(128 * 512, 0);
    const auto boot = kvtest::ExfatBootSector({.sectors = 128, .clusters = 60});
    std::copy(boot.begin(), boot.end(), img.begin());
    uint8_t* b = img.data();
    uint8_t* root = b + 64 * 512;
    root[0] = 0x83;
    root[1] = 16;
    root[32] = 0x83;
    root[33] = 15;
    for (int k = 0; k < 15; ++k)
        root[34 + 2 * k] = static_cast<uint8_t>('a' + k);
    kv::MemorySectorSource src(img);
    PartInfo out;
    ASSERT_EQ(MakeExfatPartInfo(src, {b, 512}, 0, out), 1);
    EXPECT_EQ(kv::U8(out.label), "abcdefghijklmno");
}

} // namespace
