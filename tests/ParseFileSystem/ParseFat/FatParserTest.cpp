/*
 * Checks the FAT parser three ways. Volumes built with mkfs and mtools are parsed, and their
 * listings and file bytes are compared with what The Sleuth Kit's fls and icat report. Small
 * volumes held in memory are patched with cyclic chains, reserved links, folder loops, failing
 * first sectors, bad boot fields or a blanked FAT, then parsed again to show the walk ends inside
 * the volume and lists what it should. Hand-built 32-byte entries go through AddFatDirEntries to
 * check long, short, deleted and code-page names. SmallVolume holds the bytes, record, geometry
 * and finds that one test's parses share.
 */
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/FsParseCommon.h"

#include "Base/BaseServices.h"
#include "Base/WorkCount.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"

#include <algorithm>
#include <array>
#include <functional>
#include <cstring>

namespace {

using fstest::Listed;
using kvtest::Quote;

// --- images made with the real tools ----------------------------------------

struct FatImage {
    // The image and the source files live in this temporary folder, so they last exactly as long
    // as the FatImage.
    kvtest::TempDir dir{"fat"};
    std::string img;
    // Paths as fls prints them, where a deleted short name's first character shows as '_'; these
    // files' contents are compared even though they are deleted.
    std::vector<std::string> intactDeleted; // TSK paths of deleted files whose clusters stay free
};

// Nested folders, long and unicode names, a fragmented file (fill, delete
// every other file, write a large one), deleted files and folders.
void BuildFatImage(FatImage& f, const std::string& mkfsArgs, uint64_t mib)
{
    f.img = (f.dir / "vol.img").string();
    KV_ASSERT_MADE(kvtest::MakeFatImage(f.img, mib, mkfsArgs + " -n KVTEST"));
    // Byte 13 of the boot sector is sectors per cluster, so this is the cluster size in bytes; for
    // example, 4 sectors give 2048. The fill files and the holes are sized from it.
    const uint32_t cluster = fstest::VolumeRecord(f.img).bootSector[13] * 512u;
    const auto src = f.dir / "src";
    std::filesystem::create_directories(src);
    const kvtest::Mtools mt(f.img);
    // Writes a seeded pattern file of the given size into src, then copies it into the image with
    // mcopy; returns the tool's result so KV_ASSERT_MADE can stop the build.
    auto put = [&](const std::string& name, size_t size, uint32_t seed, const std::string& to) {
        kvtest::WritePattern(src / name, size, seed);
        return mt("mcopy", Quote((src / name).string()) + " " + Quote("::" + to));
    };
    KV_ASSERT_MADE(mt("mmd", "::docs ::docs/deep ::docs/deep/deeper ::frag"));
    KV_ASSERT_MADE(put("small.txt", 100, 1, "docs/small.txt"));
    KV_ASSERT_MADE(put("Long File Name Example.txt", 3000, 2, "docs/deep/Long File Name Example.txt"));
    KV_ASSERT_MADE(put("Ünïcødé Fïlé.txt", 2000, 3, "docs/deep/deeper/Ünïcødé Fïlé.txt"));
    KV_ASSERT_MADE(put("日本語のファイル名.txt", 1500, 4, "日本語のファイル名.txt"));
    std::string fill;
    // Twenty files of two clusters each are copied in one mcopy, so they lie side by side in frag.
    for (int k = 0; k < 20; ++k) {
        const std::string name = "f" + std::to_string(100 + k) + ".bin";
        kvtest::WritePattern(src / name, 2 * cluster, 10 + k);
        fill += " " + Quote((src / name).string());
    }
    KV_ASSERT_MADE(mt("mcopy", fill + " ::frag/"));
    std::string gone;
    for (int k = 1; k < 20; k += 2)
        gone += " ::frag/f" + std::to_string(100 + k) + ".bin";
    // Deleting f101, f103 … f119 leaves ten two-cluster holes, twenty free clusters between the
    // files that stay.
    KV_ASSERT_MADE(mt("mdel", gone));
    // FAT32 allocates after the last cluster it handed out: a filler that takes
    // all space but the holes sends the large file into them.
    const bool fat32 = mkfsArgs.find("-F 32") != std::string::npos;
    if (fat32) {
        const std::string info = kvtest::Run("MTOOLS_SKIP_CHECK=1 minfo -i " + Quote(f.img) + " ::").output;
        const size_t at = info.find("free clusters=");
        ASSERT_NE(at, std::string::npos) << info;
        // 14 is the length of "free clusters=", so stoull reads the number that follows it.
        const uint64_t freeClusters = std::stoull(info.substr(at + 14));
        // Leaves exactly twenty clusters free, the size of the ten holes, so the next file can
        // only be allocated inside them.
        kvtest::MakeSparseFile(src / "filler.bin", (freeClusters - 20) * cluster);
        KV_ASSERT_MADE(mt("mcopy", Quote((src / "filler.bin").string()) + " ::filler.bin"));
    }
    // 16 clusters plus 100 bytes need 17 clusters, more than any single two-cluster hole, so the
    // file is split over several holes.
    KV_ASSERT_MADE(put("big.bin", 16 * cluster + 100, 50, "frag/big.bin"));
    if (fat32) {
        // The holes' last three clusters, so that what follows is contiguous.
        KV_ASSERT_MADE(mt("mdel", "::filler.bin"));
        // 20 hole clusters minus the 17 that big.bin took leaves 3, which pad.bin fills.
        KV_ASSERT_MADE(put("pad.bin", 3 * cluster, 51, "frag/pad.bin"));
    }
    KV_ASSERT_MADE(mt("mmd", "::gone ::gone/sub"));
    KV_ASSERT_MADE(put("x.txt", 700, 60, "gone/x.txt"));
    KV_ASSERT_MADE(put("y.txt", 900, 61, "gone/sub/y.txt"));
    KV_ASSERT_MADE(put("Deleted Long Name.txt", 5000, 62, "docs/Deleted Long Name.txt"));
    KV_ASSERT_MADE(put("DELME.TXT", 1200, 63, "DELME.TXT"));
    KV_ASSERT_MADE(mt("mdel", "'::docs/Deleted Long Name.txt' ::DELME.TXT"));
    // mdeltree deletes gone, its subfolder and both files, which is why they appear below as _one,
    // _ub, _.txt.
    KV_ASSERT_MADE(mt("mdeltree", "::gone"));
    // These were deleted last and nothing was written afterwards, so their clusters still hold
    // their data; the deleted frag files and the filler had their clusters reused and cannot be
    // compared.
    f.intactDeleted = {"docs/Deleted Long Name.txt", "_ELME.TXT", "_one/_.txt", "_one/_ub/_.txt"};
}

// The parameter is the mkfs arguments and the volume size in MiB.
class FatVolumeTest : public ::testing::TestWithParam<std::pair<const char*, uint64_t>> {};

TEST_P(FatVolumeTest, ListingAndContentMatchTheSleuthKit)
{
    KV_REQUIRE_TOOLS("fls", "icat");
    kvtest::ScopedOptions options;
    // File-system parsing is an option; the test turns it on through the scoped options object.
    options.Set(&kv::EngineOptions::parseFileSys, true);
    FatImage f;
    BuildFatImage(f, GetParam().first, GetParam().second);
    // An ASSERT failing inside BuildFatImage returns only from that helper, so the test must stop
    // here itself.
    KV_STOP_IF_NOT_MADE();

    PartInfo part = fstest::VolumeRecord(f.img);
    ASSERT_TRUE(part.fileSystem == FS_FAT16 || part.fileSystem == FS_FAT32);
    std::atomic<int> run{0};
    // ParseFatFileSys returns 1 when the volume was parsed.
    ASSERT_EQ(ParseFatFileSys(&run, part, fstest::Env()), 1);

    const auto tsk = fstest::TskListing(f.img);
    ASSERT_FALSE(tsk.empty());
    // Each entry compares a path, a directory flag and a deleted flag.
    EXPECT_EQ(fstest::OurListing(part), fstest::Items(tsk));

    const std::vector<uint8_t> image = kvtest::ReadAll(f.img);
    int compared = 0, intactCompared = 0;
    for (const auto& e : tsk) {
        const bool intact = std::find(f.intactDeleted.begin(), f.intactDeleted.end(), e.item.path) !=
                            f.intactDeleted.end();
        // Folders carry no content to compare. Deleted files whose clusters were reused would
        // yield another file's bytes, so only live files and the four intact deleted ones are
        // read.
        if (e.item.dir || (e.item.deleted && !intact))
            continue;
        const uint32_t id = fstest::FindByPath(part, e.item.path);
        ASSERT_NE(id, 0u) << e.item.path;
        std::vector<FileRun> runs;
        const FileNode* node = part.GetNode(id);
        GetFatFileRuns(part, id, runs);
        // The image bytes gathered through our runs and cut to the node's size must equal what
        // icat extracts for the same inode.
        EXPECT_TRUE(kvtest::BytesThroughRuns(image, runs, node->size) == kvtest::IcatBytes(f.img, e.inode))
            << e.item.path;
        ++compared;
        intactCompared += intact ? 1 : 0;
    }
    // On FAT16 there are 15 live files (four named files, ten remaining f*.bin, big.bin) plus the
    // 4 intact deleted ones, 19 in all; FAT32 adds pad.bin.
    EXPECT_GE(compared, 19);
    EXPECT_EQ(intactCompared, 4);

    // The large file was written into the holes of the deleted ones.
    std::vector<FileRun> runs;
    GetFatFileRuns(part, fstest::FindByPath(part, "frag/big.bin"), runs);
    // More than one run shows that big.bin really was split across the holes.
    EXPECT_GT(runs.size(), 1u);

    DevHandle dev;
    // The label is read again through a device opened from the record, not from the in-memory
    // parse.
    ASSERT_TRUE(part.OpenDevice(dev));
    EXPECT_EQ(ReadFatLabel(dev, part), 1);
    EXPECT_EQ(kv::U8(part.label), "KVTEST");
    dev.Close();
}

// Two sizes with the default FAT type from mkfs, and one volume forced to FAT32 with -F 32.
INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeTest,
                         ::testing::Values(std::make_pair("", uint64_t{16}), std::make_pair("", uint64_t{64}),
                                           std::make_pair("-F 32", uint64_t{40})));

// --- damaged volumes, parsed from memory ------------------------------------

// A small FAT16 volume with a folder tree, held in memory for patching.
struct SmallVolume {
    kvtest::TempDir dir{"fatmem"};
    std::vector<uint8_t> bytes;
    PartInfo part;
    kv::ParseFinds finds;
    FatGeometry g;

    // Every tool step runs only while made is still ok, so the first failure is the one kept and
    // reported.
    kvtest::Made made;

    explicit SmallVolume(const std::string& mkfs = "", uint64_t mib = 16)
    {
        const std::string img = (dir / "v.img").string();
        made = kvtest::MakeFatImage(img, mib, mkfs + " -n DATA");
        const kvtest::Mtools mt(img);
        kvtest::WritePattern(dir / "a.bin", 5000, 7);
        const std::string a = Quote((dir / "a.bin").string());
        // Builds top/mid/low, with the same 5000-byte pattern copied into top/mid as a.bin and
        // into the root as root.bin.
        for (const auto& [tool, args] : {std::pair<std::string, std::string>{"mmd", "::top ::top/mid ::top/mid/low"},
                                         {"mcopy", a + " ::top/mid/a.bin"},
                                         {"mcopy", a + " ::root.bin"}})
            if (made.ok())
                made = mt(tool, args);
        // When the tools failed, bytes, part and g are left empty; every test checks made before
        // touching them.
        if (!made.ok())
            return;
        bytes = kvtest::ReadAll(img);
        part = fstest::VolumeRecord(img);
        // The geometry drives Entry, SetFat and ClusterRuns, and the tests' sector arithmetic.
        GetFatGeometry(part, g);
    }
    // The short entry of a name in a directory buffer starting at a sector.
    uint8_t* Entry(uint64_t sector, size_t sectors, const char* name11)
    {
        // Scans 32-byte slots for an exact 11-byte padded short name and returns the first match
        // whatever its state, or nullptr when no slot matches.
        for (size_t off = 0; off < sectors * 512; off += 32) {
            uint8_t* e = bytes.data() + sector * 512 + off;
            if (std::memcmp(e, name11, 11) == 0)
                return e;
        }
        return nullptr;
    }
    void SetFat(uint32_t c, uint16_t v)
    {
        for (uint32_t k = 0; k < g.fatCount; ++k) {
            // Writes a 16-bit entry at c*2 in every FAT copy, so the parser sees the same link
            // whichever copy it reads; this layout fits FAT16 volumes only.
            uint8_t* p = bytes.data() + (g.FatStart() + uint64_t{k} * g.fatSectors) * 512 + c * 2;
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
        }
    }
    // Runs as (first cluster, clusters).
    std::vector<std::pair<uint32_t, uint32_t>> ClusterRuns(const std::vector<FileRun>& runs) const
    {
        // Clusters are numbered from 2 at dataStart. For example, with dataStart 100 and spc 4, a
        // run starting at sector 108 maps to cluster 4, and 12 sectors map to 3 clusters.
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const FileRun& r : runs)
            out.emplace_back(static_cast<uint32_t>((r.startSector - g.dataStart) / g.spc + 2),
                             static_cast<uint32_t>(r.sectorCount / g.spc));
        return out;
    }
    int Parse()
    {
        // A fresh source is built over the current bytes, so patches made since the last parse are
        // read; finds is a member and keeps its marks across calls.
        kv::MemorySectorSource src(bytes);
        std::atomic<int> run{0};
        return ParseFatVolume(&run, src, part, fstest::Env(&finds));
    }
};

// The first cluster is the little-endian word at bytes 26–27; FAT16 has no high word.
uint16_t Cluster(const uint8_t* e) { return static_cast<uint16_t>(e[26] | (e[27] << 8)); }

TEST(FatDamage, CyclicChainAndImpossibleSizeTerminateWithinTheVolume)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    // On FAT16 the root directory is a fixed area of rootDirSectors, not a cluster chain.
    uint8_t* e = v.Entry(v.g.RootDirStart(), v.g.rootDirSectors, "ROOT    BIN");
    ASSERT_NE(e, nullptr);
    const uint16_t c = Cluster(e);
    // The file's last cluster links back to its first; its size is absurd.
    const uint32_t clusters = static_cast<uint32_t>((5000 + v.g.ClusterBytes() - 1) / v.g.ClusterBytes());
    // Treats the file's clusters as consecutive from c and links the last one back to c.
    v.SetFat(c + clusters - 1, c);
    // Sets the size to 0xFFFFFFFF bytes, far more than the volume holds.
    std::memset(e + 28, 0xFF, 4);
    ASSERT_EQ(v.Parse(), 1);
    const uint32_t id = fstest::FindByPath(v.part, "root.bin");
    ASSERT_NE(id, 0u);
    const uint64_t size = v.part.GetNode(id)->size;
    // The size the parser records is held within the data area.
    EXPECT_LE(size, v.g.clusterCount * v.g.ClusterBytes());
    std::vector<FileRun> runs;
    ASSERT_EQ(GetFatFileRuns(v.part, id, runs), 1);
    // The cycle ends the walk: the file's own clusters, each once.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].startSector, v.g.ClusterSector(c));
    EXPECT_EQ(runs[0].sectorCount, uint64_t{clusters} * v.g.spc);

    // Chains that come back to a run read earlier, in free clusters from f
    // on (cleared entries run on to the next cluster).
    const uint32_t f = static_cast<uint32_t>(v.g.clusterCount - 40);
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint16_t>> links; // cluster -> next
        std::vector<std::pair<uint32_t, uint32_t>> want;  // first cluster, clusters
    };
    const Case cases[] = {
        {"running on into a run's first cluster", {{c, f + 5}, {f + 5, f}}, {{c, 1}, {f + 5, 1}, {f, 5}}},
        {"a link into the middle of a run", {{c, f}, {f + 1, f + 10}, {f + 10, f + 1}}, {{c, 1}, {f, 2}, {f + 10, 1}}},
    };
    // The saved image keeps the absurd size, so in each case only the return to a cluster already
    // read ends the chain, not the file's length.
    const std::vector<uint8_t> image = v.bytes;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts from the saved bytes, so links from earlier cases do not pile up.
        v.bytes = image;
        for (const auto& [from, to] : k.links)
            v.SetFat(from, to);
        // Parses again so the node table and the FAT the runs come from reflect this case's links.
        ASSERT_EQ(v.Parse(), 1);
        ASSERT_EQ(GetFatFileRuns(v.part, fstest::FindByPath(v.part, "root.bin"), runs), 1);
        EXPECT_EQ(v.ClusterRuns(runs), k.want);
    }
}

// A deleted file's chain is gone: its run is read on from its first cluster.
// An entry set now in that run is another file's, which took the clusters
// since; following it would give the deleted file that file's data.
TEST(FatDamage, ADeletedFilesRunIsReadOnFromItsFirstClusterPastEntriesSetNow)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    uint8_t* e = v.Entry(v.g.RootDirStart(), v.g.rootDirSectors, "ROOT    BIN");
    ASSERT_NE(e, nullptr);
    const uint16_t c = Cluster(e);
    const uint32_t clusters = static_cast<uint32_t>((5000 + v.g.ClusterBytes() - 1) / v.g.ClusterBytes());
    ASSERT_GE(clusters, 3u);
    // Deleted as a deleter does it: the entry marked, its chain cleared.
    e[0] = 0xE5;
    // Zeroes every link in the file's chain, so no chain remains to follow.
    for (uint32_t k = 0; k < clusters; ++k)
        v.SetFat(c + k, 0);
    const uint32_t f = static_cast<uint32_t>(v.g.clusterCount - 40);
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint16_t>> links; // cluster -> next, set now
    };
    const Case cases[] = {
        {"its first cluster's entry", {{c, f}, {f, 0xFFFF}}},
        {"an entry inside its run", {{c + 1, f}, {f, f + 1}, {f + 1, 0xFFFF}}},
    };
    const std::vector<uint8_t> image = v.bytes;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        v.bytes = image;
        for (const auto& [from, to] : k.links)
            v.SetFat(from, to);
        ASSERT_EQ(v.Parse(), 1);
        // A deleted short name is found with '_' in place of its lost first character.
        const uint32_t id = fstest::FindByPath(v.part, "_oot.bin");
        ASSERT_NE(id, 0u);
        ASSERT_FALSE(v.part.GetNode(id)->IsLive());
        std::vector<FileRun> runs;
        ASSERT_EQ(GetFatFileRuns(v.part, id, runs), 1);
        // Whatever the links now in its range say, the deleted file keeps one run of its own size
        // from c.
        EXPECT_EQ(v.ClusterRuns(runs), (std::vector<std::pair<uint32_t, uint32_t>>{{c, clusters}}));
    }
}

TEST(FatDamage, ChainIntoReservedClustersRunsOnContiguouslyAndStopsAtTheVolumeEnd)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    uint8_t* e = v.Entry(v.g.RootDirStart(), v.g.rootDirSectors, "ROOT    BIN");
    ASSERT_NE(e, nullptr);
    const uint16_t c = Cluster(e);
    // 1 is a reserved value and 0xFFF7 is the FAT16 bad-cluster mark; neither is a cluster to go
    // to.
    for (uint16_t bad : {uint16_t{1}, uint16_t{0xFFF7}}) {
        v.SetFat(c, bad);
        ASSERT_EQ(v.Parse(), 1);
        std::vector<FileRun> runs;
        ASSERT_EQ(GetFatFileRuns(v.part, fstest::FindByPath(v.part, "root.bin"), runs), 1);
        // The walk runs on from c past the bad link, so the file stays one contiguous run.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].startSector, v.g.ClusterSector(c));
    }
    // A file placed at the last cluster cannot run past the volume.
    const uint64_t last = v.g.clusterCount + 1;
    e[26] = static_cast<uint8_t>(last);
    e[27] = static_cast<uint8_t>(last >> 8);
    // A cleared entry makes the walk run on, so it would pass the volume's end unless held back.
    v.SetFat(static_cast<uint32_t>(last), 0);
    ASSERT_EQ(v.Parse(), 1);
    std::vector<FileRun> runs;
    ASSERT_EQ(GetFatFileRuns(v.part, fstest::FindByPath(v.part, "root.bin"), runs), 1);
    EXPECT_EQ(runs.back().startSector + runs.back().sectorCount, v.g.ClusterSector(last) + v.g.spc);
}

TEST(FatDamage, DirectoryLoopsEndTheWalk)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    uint8_t* top = v.Entry(v.g.RootDirStart(), v.g.rootDirSectors, "TOP        ");
    ASSERT_NE(top, nullptr);
    const uint16_t topCluster = Cluster(top);
    uint8_t* mid = v.Entry(v.g.ClusterSector(topCluster), v.g.spc, "MID        ");
    ASSERT_NE(mid, nullptr);
    uint8_t* low = v.Entry(v.g.ClusterSector(Cluster(mid)), v.g.spc, "LOW        ");
    ASSERT_NE(low, nullptr);
    // "low" names its grandparent's cluster, and "mid"'s chain returns to itself.
    low[26] = top[26];
    low[27] = top[27];
    // mid's chain links to itself, a one-cluster cycle.
    v.SetFat(Cluster(mid), Cluster(mid));
    ASSERT_EQ(v.Parse(), 1);
    const auto listed = fstest::OurListing(v.part);
    const std::vector<Listed> want = {{"root.bin", false, false}, {"top", true, false}, {"top/mid", true, false},
                                      {"top/mid/a.bin", false, false}, {"top/mid/low", true, false}};
    // low is listed once and nothing is listed under it, so the loop back to top is never walked.
    EXPECT_EQ(listed, want);
}

// A folder the volume's own live entries lead to is listed whatever its
// first sector holds beside its entries (a time a tool wrote out of range, a
// byte left after the end mark); a deleted folder, and one whose "." entry
// is gone, must still pass the directory-sector test.
TEST(FatDamage, FoldersTheVolumeLeadsToAreListedWhenTheirFirstSectorFailsTheTest)
{
    SmallVolume v("-F 32", 40);
    KV_ASSERT_MADE(v.made);
    ASSERT_EQ(v.part.fileSystem, FS_FAT32);
    // On FAT32 the root is a cluster chain starting at rootCluster.
    const uint64_t root = v.g.ClusterSector(v.g.rootCluster);
    const uint8_t* topEntry = v.Entry(root, v.g.spc, "TOP        ");
    ASSERT_NE(topEntry, nullptr);
    const uint64_t top = v.g.ClusterSector(Cluster(topEntry));
    const uint8_t* midEntry = v.Entry(top, v.g.spc, "MID        ");
    ASSERT_NE(midEntry, nullptr);
    const uint64_t mid = v.g.ClusterSector(Cluster(midEntry));
    // An offset rather than a pointer, because v.bytes is assigned again for each case.
    const size_t midEntryAt = size_t(midEntry - v.bytes.data());
    const std::vector<uint8_t> image = v.bytes;
    const std::vector<Listed> all = {{"root.bin", false, false}, {"top", true, false}, {"top/mid", true, false},
                                     {"top/mid/a.bin", false, false}, {"top/mid/low", true, false}};
    // root.bin, top and top/mid: the listing when mid's contents cannot be read.
    const std::vector<Listed> upToMid(all.begin(), all.begin() + 3);
    enum Damage { StrayByte, BadTime, Deleted, DotGone };
    struct Case {
        const char* what;
        uint64_t sector; // the directory's first sector, which then fails the test
        Damage damage;
        std::vector<Listed> want;
    };
    const Case cases[] = {
        {"the root, a byte after its end", root, StrayByte, all},
        {"the root, a time out of range", root, BadTime, all},
        {"a folder, a byte after its end", top, StrayByte, all},
        {"a folder, a time out of range", mid, BadTime, all},
        {"a deleted folder", mid, Deleted, {all[0], all[1], {"top/_id", true, true}}},
        {"a folder whose \".\" entry is overwritten", mid, DotGone, upToMid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        v.bytes = image;
        uint8_t* s = v.bytes.data() + c.sector * 512;
        switch (c.damage) {
        case StrayByte: s[511] = 1; break;
        case BadTime: s[32 + 22] = 30; break; // the second entry's write time: 60 seconds
        case Deleted:
            // A deleted folder gets no trust from the volume, and its failing sector hides its
            // contents: only top/_id is listed, marked deleted.
            v.bytes[midEntryAt] = 0xE5;
            s[511] = 1;
            break;
        // Overwriting the "." entry with 'A's removes the mark that would let mid be listed; mid
        // still shows, but nothing under it.
        case DotGone: std::memset(s, 'A', 32); break;
        }
        int kind = 0;
        // Each damage must make the sector fail IsFatDirSector; otherwise the case would not test
        // the fallback.
        ASSERT_EQ(IsFatDirSector({s, 512}, kind), 0);
        ASSERT_EQ(v.Parse(), 1);
        EXPECT_EQ(fstest::OurListing(v.part), c.want);
    }
}

TEST(FatDamage, ClusterSizeZeroOrFatOutsideTheVolumeRejectsIt)
{
    SmallVolume w;
    KV_ASSERT_MADE(w.made);
    uint8_t boot[512];
    std::memcpy(boot, w.part.bootSector, 512);
    struct Patch {
        size_t offset;
        std::vector<uint8_t> bytes;
        BootFault why;
    };
    // Boot offsets are sectors per cluster (13), FAT size (22), reserved sectors (14) and FAT
    // count (16); 0xFFFF in either word puts the FAT past the volume's end.
    const std::vector<Patch> patches = {{13, {0}, BootFault::ClusterSize},
                                        {22, {0xFF, 0xFF}, BootFault::Layout},
                                        {14, {0xFF, 0xFF}, BootFault::Layout},
                                        {16, {0}, BootFault::FatCount}};
    for (const Patch& p : patches) {
        // Restores the original boot sector before each patch, so only one field is wrong at a
        // time.
        std::memcpy(w.part.bootSector, boot, 512);
        std::copy(p.bytes.begin(), p.bytes.end(), w.part.bootSector + p.offset);
        FatGeometry g;
        BootFault why = BootFault::None;
        EXPECT_EQ(GetFatGeometry(w.part, g, &why), 0) << p.offset;
        EXPECT_EQ(why, p.why) << p.offset;
        EXPECT_EQ(w.Parse(), 0) << p.offset;
        // A rejected boot sector must add no nodes at all.
        EXPECT_EQ(w.part.NodeCount(), 0u) << p.offset;
    }
}

TEST(FatDamage, SecondFatIsUsedWhenTheFirstFailsTheFat32Test)
{
    SmallVolume v("-F 32", 40);
    KV_ASSERT_MADE(v.made);
    ASSERT_EQ(v.part.fileSystem, FS_FAT32);
    // Zeroing the first sector of the first FAT clears its leading entries, so that copy fails the
    // FAT32 test and the second copy has to be read.
    std::memset(v.bytes.data() + v.g.FatStart() * 512, 0, 512);
    ASSERT_EQ(v.Parse(), 1);
    const uint32_t id = fstest::FindByPath(v.part, "top/mid/a.bin");
    ASSERT_NE(id, 0u);
    std::vector<FileRun> runs;
    ASSERT_EQ(GetFatFileRuns(v.part, id, runs), 1);
    const auto want = kvtest::PatternBytes(5000, 7);
    // The bytes gathered through the runs must match the pattern written with seed 7.
    EXPECT_TRUE(kvtest::BytesThroughRuns(v.bytes, runs, 5000) == want);
}

TEST(FatDamage, OneFatReadSectorBySectorWhenTheWholeReadFails)
{
    // -f 1 leaves a single FAT, so no second copy can stand in for it.
    SmallVolume v("-f 1");
    KV_ASSERT_MADE(v.made);
    ASSERT_EQ(v.g.fatCount, 1u);
    // A device that reads single sectors only (a worn card).
    struct SingleSectors : kv::SectorSource {
        kv::MemorySectorSource bytes;
        explicit SingleSectors(std::span<const uint8_t> b) : bytes(b) {}
        int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
        {
            // Zero-filling first means a refused read leaves no earlier bytes in the buffer.
            std::memset(buffer, 0, size_t(count) * 512);
            // Any read of more than one sector fails, which forces LoadFatCopy to fall back to
            // reading one sector at a time.
            return count == 1 ? bytes.Read(first, 1, buffer) : 0;
        }
        uint64_t LastSector() const override { return bytes.LastSector(); }
    } dev(v.bytes);
    // A fresh node table to receive fatCopy, since no parse ran first.
    v.part.tree = std::make_shared<NodeTable>();
    std::atomic<int> run{0};
    ASSERT_EQ(LoadFatCopy(&run, dev, v.part, v.g, nullptr), 1);
    const NodeTable* tree = v.part.TreeIfAny();
    // The copy must cover the whole FAT, not just the sectors read before the failure.
    ASSERT_GE(tree->fatBytes, size_t(v.g.fatSectors) * 512);
    const uint8_t* fat = v.bytes.data() + v.g.FatStart() * 512;
    EXPECT_EQ(std::memcmp(tree->fatCopy, fat, 512), 0) << "FAT sector 0";
    EXPECT_EQ(std::memcmp(tree->fatCopy, fat, size_t(v.g.fatSectors) * 512), 0);
}

TEST(FatVolume, LabelFreeSpaceAndPartitionRecord)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    kv::MemorySectorSource src(v.bytes);
    PartInfo tmpl;
    tmpl.devicePath = u"/dev/null-template";
    PartInfo out;
    ASSERT_EQ(FillFatPartInfo(tmpl, src, {v.bytes.data(), 512}, 0, 1u << 30, out), 1);
    EXPECT_EQ(kv::U8(out.label), "DATA");
    EXPECT_EQ(kv::U8(out.name), "DATA");
    EXPECT_EQ(out.fileSystem, FS_FAT16);
    EXPECT_EQ(out.kind, PART_KIND_PARTITION);
    // The 16-bit total of a small volume.
    EXPECT_EQ(out.sectorCount, uint64_t{v.bytes[19]} | (uint64_t{v.bytes[20]} << 8));
    EXPECT_GT(out.sectorCount, 30000u);
    // Four folders and two files of 5000 bytes hold clusters.
    const uint64_t fileClusters = (5000 + v.g.ClusterBytes() - 1) / v.g.ClusterBytes();
    // Three folder clusters for top, mid and low, plus each file's clusters; with 2048-byte
    // clusters and spc 4 that is (3 + 6) * 4 = 36 sectors.
    EXPECT_EQ(out.freeSectors, out.sectorCount - (3 + 2 * fileClusters) * v.g.spc);

    // Free-cluster test of the free-space scan.
    ASSERT_EQ(v.Parse(), 1);
    const NodeTable* tree = v.part.TreeIfAny();
    const uint32_t id = fstest::FindByPath(v.part, "root.bin");
    const uint64_t start = v.part.GetNode(id)->dataStart;
    const uint64_t lastSector = v.part.sectorCount - 1;
    // The file's first cluster is in use, so the range has no free cluster.
    EXPECT_EQ(FatRangeHasFreeCluster(v.part, tree->fatCopy, tree->fatBytes, start, start + v.g.spc - 1), 0);
    // The last clusters of a nearly empty volume are free.
    EXPECT_EQ(FatRangeHasFreeCluster(v.part, tree->fatCopy, tree->fatBytes, lastSector - 2 * v.g.spc, lastSector), 1);
    EXPECT_EQ(FatRangeHasFreeCluster(v.part, tree->fatCopy, tree->fatBytes, start + 20 * v.g.spc,
                                     start + 21 * v.g.spc - 1),
              1);
    EXPECT_EQ(FatRangeHasFreeCluster(v.part, tree->fatCopy, tree->fatBytes, 0, 0), 1); // the reserved area
}

TEST(FatVolume, ASecondParseListsTheVolumeAgain)
{
    SmallVolume v;
    KV_ASSERT_MADE(v.made);
    ASSERT_EQ(v.Parse(), 1);
    const auto first = fstest::OurListing(v.part);
    ASSERT_EQ(v.Parse(), 1);
    EXPECT_EQ(fstest::OurListing(v.part), first);
    // After a second parse, the finds still show the root directory's sector as a FAT directory
    // sector.
    EXPECT_TRUE(v.finds.IsFatSectorUsed(v.g.RootDirStart()));
}

// Folders made first and filled later lie far from their subfolders, so a
// walk marks directory sectors out of sector order: the marks cost the same
// per folder however many there are, and the set read back is ordered.
TEST(FatVolume, DirectorySectorsMarkedOutOfOrderCostTheSamePerFolder)
{
    uint64_t moved[2];
    for (int k = 0; k < 2; ++k) {
        // 150 folders, then 300, so the cost per folder can be compared between the two sizes.
        const uint32_t folders = 150u << k;
        kvtest::TempDir dir("fatorder");
        const std::string img = (dir / "v.img").string();
        // -s 1 gives one sector per cluster, so each folder's sectors are separate clusters.
        KV_ASSERT_MADE(kvtest::MakeFatImage(img, 48, "-F 32 -s 1"));
        const kvtest::Mtools mt(img);
        std::string made, filled;
        for (uint32_t i = 0; i < folders; ++i) {
            made += " ::a" + std::to_string(1000 + i);
            filled += " ::a" + std::to_string(1000 + i) + "/s";
        }
        KV_ASSERT_MADE(mt("mmd", made));
        // The s folders are made only after every a folder exists, so each one lies far from its
        // parent, after all of them.
        KV_ASSERT_MADE(mt("mmd", filled));
        std::vector<uint8_t> bytes = kvtest::ReadAll(img);
        PartInfo part = fstest::VolumeRecord(img);
        kv::ParseFinds finds;
        kv::MemorySectorSource src(bytes);
        std::atomic<int> run{0};
        kv::ResetWork();
        ASSERT_EQ(ParseFatVolume(&run, src, part, fstest::Env(&finds)), 1);
        const std::vector<uint64_t> sectors = finds.FatSectors();
        moved[k] = kv::WorkDone(kv::Work::SectorMarksMoved);
        // Two directory sectors a folder: a few marks moved for each.
        EXPECT_LE(moved[k], 8u * folders) << folders;
        // No adjacent pair is greater-or-equal, so the sectors are strictly ascending with no
        // duplicates; binary_search below depends on it.
        EXPECT_TRUE(std::adjacent_find(sectors.begin(), sectors.end(), std::greater_equal<>()) == sectors.end());
        for (uint32_t i = 0; i < folders; ++i) {
            const uint32_t id = fstest::FindByPath(part, "a" + std::to_string(1000 + i) + "/s");
            ASSERT_NE(id, 0u) << i;
            const uint64_t start = part.GetNode(id)->dataStart;
            EXPECT_TRUE(std::binary_search(sectors.begin(), sectors.end(), start)) << i;
        }
    }
    // A zero count would meet the bound without testing anything.
    ASSERT_GT(moved[0], 0u);
}

// A short name that mtools wrote in code page 1252 reads back through the
// CodePage of Base.dat: 0xC9 is É there and ╔ in the default, 437.
TEST(FatVolume, ShortNamesFollowTheCodePageOfBaseDat)
{
    kvtest::TempDir dir("fatcp");
    const std::string img = (dir / "v.img").string(), file = (dir / "CAFÉ.TXT").string();
    KV_ASSERT_MADE(kvtest::MakeFatImage(img, 16));
    KV_ASSERT_MADE(kvtest::Need({"mcopy"}));
    kvtest::WritePattern(file, 100, 1);
    // 22 is the length of the string including its newline.
    kvtest::WriteAll(dir / "mtoolsrc", "default_codepage=1252\n", 22);
    KV_ASSERT_MADE(kvtest::Sh("MTOOLSRC=" + Quote((dir / "mtoolsrc").string()) +
                              " MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 mcopy -i " + Quote(img) + " " + Quote(file) + " ::/"));
    const std::vector<uint8_t> bytes = kvtest::ReadAll(img);
    // Without the 0xC9 byte on disk, both readings would match and the test would prove nothing.
    ASSERT_NE(std::string(bytes.begin(), bytes.end()).find("CAF\xC9    TXT"), std::string::npos)
        << "mtools wrote no 8-bit short name";
    for (const auto& [lines, want] : {std::pair<std::string, std::string>{"CodePage=CP1252\n", "CAFÉ.TXT"},
                                      {"", "CAF╔.TXT"}}) {
        SCOPED_TRACE(lines);
        // Lines for Base.dat in a temporary program folder; the empty entry leaves the default
        // code page.
        kvtest::ScopedProgramFolder program(lines);
        ASSERT_EQ(program.Error(), "");
        PartInfo part = fstest::VolumeRecord(img);
        kv::MemorySectorSource src(bytes);
        std::atomic<int> run{0};
        ASSERT_EQ(ParseFatVolume(&run, src, part, fstest::Env()), 1);
        EXPECT_NE(fstest::FindByPath(part, want), 0u) << ::testing::PrintToString(fstest::OurListing(part));
    }
}

// --- directory entries ---------------------------------------------------

std::array<uint8_t, 32> Short(const char* name11, uint8_t attr, uint16_t cluster, uint32_t size)
{
    // Zero-initialized, so fields not set here, such as the case bits at byte 12, stay 0.
    std::array<uint8_t, 32> e{};
    std::memcpy(e.data(), name11, 11);
    e[11] = attr;
    e[26] = static_cast<uint8_t>(cluster);
    e[27] = static_cast<uint8_t>(cluster >> 8);
    std::memcpy(e.data() + 28, &size, 4);
    e[24] = 0x21; // 1980-01-01
    return e;
}

uint8_t Checksum(const uint8_t* e)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// The pieces of a long name in disk order (last piece first).
std::vector<std::array<uint8_t, 32>> Lfn(const std::u16string& name, uint8_t checksum, int pieces = 0)
{
    std::u16string padded = name;
    // ceil(length / 13) pieces unless a count is given: "Foo.txt" needs 1 piece, a 27-character
    // name needs 3.
    const int n = pieces ? pieces : static_cast<int>((name.size() + 12) / 13);
    // A 0 terminator goes in only when the name does not exactly fill its pieces; the rest is
    // padded with 0xFFFF.
    if (padded.size() < static_cast<size_t>(n) * 13)
        padded.push_back(0);
    padded.resize(static_cast<size_t>(n) * 13, 0xFFFF);
    // The byte offsets of the 13 UTF-16 units in a long-name entry: five from 1, six from 14, two
    // from 28.
    static constexpr int kOff[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    std::vector<std::array<uint8_t, 32>> out;
    for (int k = n; k >= 1; --k) {
        std::array<uint8_t, 32> e{};
        // The highest-numbered piece comes first on disk and carries 0x40 as the last-piece flag.
        e[0] = static_cast<uint8_t>(k | (k == n ? 0x40 : 0));
        // Attribute 0x0F marks the entry as a long-name piece, and byte 13 holds the short name's
        // checksum.
        e[11] = 0x0F;
        e[13] = checksum;
        for (int c = 0; c < 13; ++c) {
            const char16_t ch = padded[static_cast<size_t>((k - 1) * 13 + c)];
            e[kOff[c]] = static_cast<uint8_t>(ch);
            e[kOff[c] + 1] = static_cast<uint8_t>(ch >> 8);
        }
        out.push_back(e);
    }
    return out;
}

PartInfo EntryRecord()
{
    PartInfo part;
    uint8_t* b = part.bootSector;
    // 4 sectors per cluster, 4 reserved sectors, 2 FATs and 32 sectors per FAT, enough for
    // AddFatDirEntries to work with.
    b[13] = 4;
    b[14] = 4;
    b[16] = 2;
    b[17] = 0x00;
    b[18] = 0x02; // 512 root entries
    b[22] = 32;
    b[32] = 0x00;
    b[33] = 0x80; // 32768 sectors
    part.sectorCount = 32768;
    part.fileSystem = FS_FAT16;
    part.InitNodeTable();
    return part;
}

std::vector<Listed> ListEntries(const std::vector<std::array<uint8_t, 32>>& entries)
{
    std::vector<uint8_t> buf;
    for (const auto& e : entries)
        buf.insert(buf.end(), e.begin(), e.end());
    PartInfo part = EntryRecord();
    AddFatDirEntries(part, buf, NODE_ID_ROOT, 1);
    std::vector<Listed> out;
    // Node ids from NODE_ID_FIRST follow the order of the entries in the buffer.
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id))
            out.push_back({kv::U8(n->Name()), n->IsDir(), !n->IsLive()});
    return out;
}

TEST(FatDirEntries, NamesOfLiveAndDeletedEntries)
{
    auto fooShort = Short("FOO     TXT", 0x20, 3, 10);
    auto deletedShort = fooShort;
    deletedShort[0] = 0xE5;
    auto deletedLfn = Lfn(u"Foo.txt", Checksum(fooShort.data()));
    // The pieces lose their sequence numbers too, yet the long name is still recovered for the
    // deleted entry.
    for (auto& p : deletedLfn)
        p[0] = 0xE5;
    auto longShort = Short("LONGNA~1TXT", 0x20, 5, 10);
    auto goodLfn = Lfn(u"A rather long file name.txt", Checksum(longShort.data()));
    // The checksum is off by one, so the pieces do not belong to FOO and are dropped.
    auto badLfn = Lfn(u"Stale name.txt", static_cast<uint8_t>(Checksum(fooShort.data()) + 1));
    // 21 pieces hold 273 characters, more than the 255 a long name can have.
    auto lfn21 = Lfn(u"x", Checksum(longShort.data()), 21);
    lfn21.front()[0] = 0x40 | 21;
    auto lowerCase = Short("README  MD ", 0x20, 7, 1);
    // Bits 3 and 4 of byte 12 ask for a lower-case base and extension.
    lowerCase[12] = 0x18;

    using Entries = std::vector<std::array<uint8_t, 32>>;
    auto cat = [](std::initializer_list<Entries> parts) {
        Entries out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* what;
        Entries entries;
        std::vector<Listed> want;
    };
    const std::vector<Case> cases = {
        {"deleted long name", cat({deletedLfn, {deletedShort}}), {{"Foo.txt", false, true}}},
        {"deleted short name", {deletedShort}, {{"!OO.TXT", false, true}}},
        {"live long name", cat({goodLfn, {longShort}}), {{"A rather long file name.txt", false, false}}},
        {"checksum mismatch keeps the short name", cat({badLfn, {fooShort}}), {{"FOO.TXT", false, false}}},
        {"21 pieces are no long name", cat({lfn21, {longShort}}), {{"LONGNA~1.TXT", false, false}}},
        {"orphan deleted pieces", cat({deletedLfn, {fooShort}}), {{"FOO.TXT", false, false}}},
        {"lower-case bits", {lowerCase}, {{"readme.md", false, false}}},
        {"dot entries, label and end", {Short(".          ", 0x10, 3, 0), Short("..         ", 0x10, 0, 0),
                                         Short("VOLUME     ", 0x08, 0, 0), Short("DIR        ", 0x10, 9, 0),
                                         std::array<uint8_t, 32>{}, fooShort},
         {{"DIR", true, false}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ListEntries(c.entries), c.want) << c.what;
}

TEST(FatDirEntries, ShortNamesGoThroughTheConfiguredCodePage)
{
    auto e = Short("CAF\xC9    TXT", 0x20, 3, 1);
    WString name;
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::codePage, u"CP1252");
    ASSERT_EQ(MakeFatShortName(e.data(), name), 1);
    EXPECT_EQ(kv::U8(name), "CAFÉ.TXT");
    // The option is read at each call, so the same entry gives a different name without a new
    // parse.
    options.Set(&kv::EngineOptions::codePage, u"CP437");
    ASSERT_EQ(MakeFatShortName(e.data(), name), 1);
    EXPECT_EQ(kv::U8(name), "CAF╔.TXT");
}

} // namespace
