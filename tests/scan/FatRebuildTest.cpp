// FAT volumes that lost their boot sector and FATs come back from the
// directory sectors the deep scan finds: the keys of single sectors, the runs
// and votes built from them, and whole volumes made by mkfs.fat and mtools,
// then formatted again or wiped at the start.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/time.h>

#include "../ParseFileSystem/FsFixture.h"
#include "Base/WorkCount.h"
#include "ParseFileSystem/SectorSource.h"
#include "ParseFileSystem/ParseFat/FatDir.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "ScanFixture.h"
#include "device/FileRun.h"
#include "engine/EngineSetup.h"
#include "scan/ScanRun.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/FatRebuild.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Sector = std::vector<uint8_t>;

// A 32-byte short entry.
void PutEntry(Sector& s, size_t index, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size,
              uint16_t date = 0x5A21)
{
    uint8_t* e = s.data() + index * 32;
    std::memcpy(e, name11, 11);
    e[11] = attr;
    e[16] = uint8_t(date);
    e[17] = uint8_t(date >> 8);
    e[20] = uint8_t(cluster >> 16);
    e[21] = uint8_t(cluster >> 24);
    e[26] = uint8_t(cluster);
    e[27] = uint8_t(cluster >> 8);
    std::memcpy(e + 28, &size, 4);
}

Sector SubdirSector(uint32_t own, uint32_t parent, int files, uint32_t firstFileCluster)
{
    Sector s(512, 0);
    PutEntry(s, 0, ".          ", 0x10, own, 0);
    PutEntry(s, 1, "..         ", 0x10, parent, 0);
    for (int i = 0; i < files; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "FILE%04dTXT", i);
        PutEntry(s, size_t(2 + i), name, 0x20, firstFileCluster + uint32_t(i), 100);
    }
    return s;
}

TEST(FatDirKey, KindsClustersAndRejections)
{
    FatDirKey key;
    Sector sub = SubdirSector(40, 0, 3, 100);
    ASSERT_TRUE(MakeFatDirKey(sub.data(), key));
    EXPECT_EQ(uint32_t{key.kind}, FAT_KEY_SUBDIR);
    EXPECT_EQ(uint32_t{key.ownCluster}, 40u);
    EXPECT_EQ(uint32_t{key.parentCluster}, 0u);
    EXPECT_EQ(uint32_t{key.highestCluster}, 102u);
    EXPECT_EQ(key.shortCount, 3);
    EXPECT_NE(uint32_t{key.time}, 0u);

    Sector root(512, 0);
    PutEntry(root, 0, "MY CARD    ", 0x08, 0, 0);
    PutEntry(root, 1, "DCIM       ", 0x10, 3, 0);
    ASSERT_TRUE(MakeFatDirKey(root.data(), key));
    EXPECT_EQ(uint32_t{key.kind}, FAT_KEY_ROOT);
    EXPECT_EQ(key.folderCount, 1);

    struct Row {
        const char* what;
        Sector sector;
    };
    std::vector<Row> rejected;
    rejected.push_back({"a file starting at the folder's own cluster", SubdirSector(40, 0, 1, 40)});
    // Sixteen pieces and no short entry lie inside a name of 16 to 20
    // pieces; fewer end in nothing.
    Sector pieces(512, 0);
    for (size_t i = 0; i < 16; ++i) {
        pieces[i * 32] = uint8_t(i == 0 ? 0x50 : 16 - i);
        pieces[i * 32 + 11] = 0x0F;
    }
    ASSERT_TRUE(MakeFatDirKey(pieces.data(), key));
    EXPECT_EQ(uint32_t{key.kind}, FAT_KEY_OTHER);
    EXPECT_EQ(key.longNameCount, 16);
    EXPECT_EQ(key.shortCount, 0);
    std::fill(pieces.begin() + 15 * 32, pieces.end(), 0);
    rejected.push_back({"fifteen long-name pieces and no short entry", pieces});
    Sector twoLabels = root;
    PutEntry(twoLabels, 2, "OTHER      ", 0x08, 0, 0);
    rejected.push_back({"a second label", twoLabels});
    Sector badCluster(512, 0);
    PutEntry(badCluster, 0, "DATA    BIN", 0x20, 1, 4000);
    rejected.push_back({"a file at cluster 1", badCluster});
    Sector twice(512, 0);
    PutEntry(twice, 0, "ONE     BIN", 0x20, 0x10007, 4000);
    PutEntry(twice, 1, "TWO     BIN", 0x20, 0x10007, 4000);
    rejected.push_back({"two files at one cluster", twice});
    for (const Row& r : rejected)
        EXPECT_FALSE(MakeFatDirKey(r.sector.data(), key)) << r.what;

    // The scan's call: a rejected hit becomes no structure.
    SectorInfo hit;
    hit.kind = STRUCT_FAT_DIR;
    EXPECT_FALSE(BuildFatDirKey(hit, pieces.data()));
    EXPECT_EQ(hit.kind, STRUCT_NONE);
}

// Hits with their keys; freed with the fixture.
struct HitList {
    std::vector<SectorInfo> hits;
    std::vector<std::unique_ptr<FatDirKey>> keys;
    void Add(uint64_t sector, FatDirKey key)
    {
        keys.push_back(std::make_unique<FatDirKey>(key));
        SectorInfo e;
        e.kind = STRUCT_FAT_DIR;
        e.sector = sector;
        e.detail = reinterpret_cast<uintptr_t>(keys.back().get());
        hits.push_back(e);
    }
};

FatDirKey Key(uint32_t kind, uint8_t shorts, uint8_t pieces = 0, uint32_t own = 0, uint32_t parent = 0)
{
    FatDirKey k;
    k.kind = kind;
    k.shortCount = shorts;
    k.longNameCount = pieces;
    k.ownCluster = own;
    k.parentCluster = parent;
    k.time = 100;
    return k;
}

TEST(FatDirRuns, ConsecutiveSectorsJoinAfterAFullSector)
{
    g_ScanRun.finds.Clear();
    HitList h;
    h.Add(1000, Key(FAT_KEY_SUBDIR, 10, 4, 9, 0)); // full: 2 + 10 + 4
    h.Add(1001, Key(FAT_KEY_OTHER, 12, 4));        // full
    h.Add(1002, Key(FAT_KEY_OTHER, 3));            // not full
    h.Add(1003, Key(FAT_KEY_OTHER, 2));            // after a sector that was not full, no hit next: dropped
    h.Add(2000, Key(FAT_KEY_OTHER, 2));            // not full, but a hit follows: starts a run
    h.Add(2001, Key(FAT_KEY_OTHER, 16));
    h.Add(3000, Key(FAT_KEY_SUBDIR, 10, 4, 30, 0)); // full
    h.Add(3001, Key(FAT_KEY_OTHER, 0, 16));         // inside a name of 16 to 20 pieces
    h.Add(3002, Key(FAT_KEY_OTHER, 5, 4));          // the name's short entry, and more
    FatDirRuns runs;
    CollectFatDirHits(h.hits, runs);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].sector, 1000u);
    EXPECT_EQ(runs[0].length, 3u);
    EXPECT_EQ(uint32_t{runs[0].key.kind}, FAT_KEY_SUBDIR);
    EXPECT_EQ(runs[1].sector, 2000u);
    EXPECT_EQ(runs[1].length, 1u);
    EXPECT_EQ(runs[2].sector, 3000u);
    EXPECT_EQ(runs[2].length, 3u);

    // A run whose first sector a parse read is not offered again.
    g_ScanRun.finds.MarkFatSector(2000);
    CollectFatDirHits(h.hits, runs);
    EXPECT_EQ(runs.size(), 2u);
    g_ScanRun.finds.Clear();
}

// What is left of folders whose first clusters were overwritten: sectors that
// continue a directory. One that follows a full sector starts a run of its
// own, also when no run was kept before it; one after a sector that was not
// full is taken for noise unless a hit follows it.
TEST(FatDirRuns, ContinuationsAfterAFullSectorStartRuns)
{
    g_ScanRun.finds.Clear();
    HitList h;
    h.Add(500, Key(FAT_KEY_OTHER, 3));     // a new root, not full, alone: dropped
    h.Add(600, Key(FAT_KEY_OTHER, 4, 12)); // full, but after one that was not: dropped
    h.Add(700, Key(FAT_KEY_OTHER, 4, 12)); // after a full sector: kept
    h.Add(800, Key(FAT_KEY_OTHER, 1, 1));  // the same
    h.Add(900, Key(FAT_KEY_OTHER, 4, 12)); // after one that was not full: dropped
    FatDirRuns runs;
    CollectFatDirHits(h.hits, runs);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].sector, 700u);
    EXPECT_EQ(runs[1].sector, 800u);
    EXPECT_EQ(runs[0].length + runs[1].length, 2u);
}

// Subdirectory runs of one volume: cluster 2 at dataStart, spc sectors each.
void AddVolume(FatDirRuns& runs, uint64_t dataStart, uint32_t spc, uint32_t count, uint32_t firstCluster)
{
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = firstCluster + i * 7;
        runs.push_back({dataStart + uint64_t{spc} * (c - 2), 1, Key(FAT_KEY_SUBDIR, 2, 0, c, 0)});
    }
}

TEST(FatGeometryVotes, StrongVotesStayAndWeakOnesGo)
{
    struct Row {
        const char* what;
        std::vector<std::array<uint64_t, 3>> volumes; // data start, spc, subdirectories
        std::vector<std::array<uint64_t, 3>> expected; // votes, data start, spc
    } rows[] = {
        {"one volume of 8-sector clusters", {{50000, 8, 6}}, {{6, 50000, 8}}},
        {"a vote of 5 beside a vote of 40", {{1u << 22, 4, 40}, {90000, 8, 5}}, {{40, 1u << 22, 4}}},
        {"a lone vote of 4", {{70000, 16, 4}}, {{4, 70000, 16}}},
        {"a lone vote of 3", {{70000, 16, 3}}, {}},
        // Clusters far beyond 2^32 sectors: the arithmetic is 64-bit.
        {"a data start past 2 TiB", {{(1ull << 33) + 64, 128, 7}}, {{7, (1ull << 33) + 64, 128}}},
    };
    for (const Row& r : rows) {
        FatDirRuns runs;
        uint32_t first = 3;
        for (const auto& v : r.volumes) {
            AddVolume(runs, v[0], uint32_t(v[1]), uint32_t(v[2]), first);
            first += 1000;
        }
        std::vector<FatGeometryVote> votes;
        EstimateFatGeometries(runs, votes);
        std::vector<std::array<uint64_t, 3>> got;
        for (const FatGeometryVote& v : votes)
            got.push_back({v.votes, v.dataStart, v.spc});
        EXPECT_EQ(got, r.expected) << r.what;
    }
}

TEST(FatDirLinks, ParentsByClusterAndNoSelfParent)
{
    FatDirRuns runs;
    runs.push_back({100, 1, Key(FAT_KEY_SUBDIR, 2, 0, 10, 0)});  // under the root
    runs.push_back({200, 1, Key(FAT_KEY_SUBDIR, 2, 0, 20, 10)}); // under run 0
    runs.push_back({300, 1, Key(FAT_KEY_SUBDIR, 2, 0, 30, 30)}); // names itself
    runs.push_back({400, 1, Key(FAT_KEY_SUBDIR, 2, 0, 40, 50)}); // a cycle of two
    runs.push_back({500, 1, Key(FAT_KEY_SUBDIR, 2, 0, 50, 40)});
    const std::vector<int64_t> parents = LinkDirHitParents(runs);
    EXPECT_EQ(parents, (std::vector<int64_t>{-1, 0, -1, 4, 3}));
}

// ---- whole volumes made by the tools

struct TreeFile {
    std::string path; // below the volume's root
    size_t size;
};

const std::vector<TreeFile>& TreeFiles()
{
    static const std::vector<TreeFile> files = [] {
        std::vector<TreeFile> f = {
            {"Holiday Photos 2024/Beach at sunset.jpg", 20000},
            {"Holiday Photos 2024/Mountains/Long name of a mountain view.bin", 70000},
            {"Documents with a long name/Report for the quarter.txt", 3000},
            {"Documents with a long name/Drafts/draft number one.txt", 1200},
            {"Documents with a long name/Drafts/Old drafts/very old draft.txt", 800},
            {"Music collection/track one of many.dat", 50000},
        };
        // Enough entries in the root for a FAT copy to be matched.
        for (int i = 0; i < 36; ++i)
            f.push_back({"note " + std::to_string(i) + ".txt", 700 + size_t(i) * 13});
        return f;
    }();
    return files;
}

// The folders first, then the root's files: the root's first cluster names
// the folders.
kvtest::Made CopyTreeIn(const fs::path& image, uint64_t first, const fs::path& root)
{
    uint32_t seed = 1;
    std::set<std::string> tops;
    std::string rootFiles;
    for (const TreeFile& f : TreeFiles()) {
        fs::create_directories((root / f.path).parent_path());
        kvtest::WritePattern(root / f.path, f.size, seed++);
        const size_t slash = f.path.find('/');
        if (slash == std::string::npos)
            rootFiles += " " + kvtest::Quote((root / f.path).string());
        else
            tops.insert(f.path.substr(0, slash));
    }
    std::string folders;
    for (const std::string& t : tops)
        folders += " " + kvtest::Quote((root / t).string());
    const kvtest::Mtools mtools(image, first);
    if (kvtest::Made m = mtools("mcopy", "-s" + folders + " ::/"); !m.ok())
        return m;
    return mtools("mcopy", rootFiles + " ::/");
}

std::string Utf8Path(const PartInfo& part, uint32_t id)
{
    std::vector<std::string> names;
    for (uint32_t steps = 0; id != NODE_ID_ROOT && steps < 1000; ++steps) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            return {};
        names.push_back(kv::U8(n->Name()));
        id = n->parentId;
    }
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out += (out.empty() ? "" : "/") + *it;
    return out;
}

std::vector<uint8_t> NodeBytes(const PartInfo& part, uint32_t id, const fs::path& image)
{
    std::vector<FileRun> runs;
    const FileNode* n = part.GetNode(id);
    if (!n || !GetNodeRuns(part, id, runs))
        return {};
    std::vector<uint8_t> out;
    std::ifstream in(image, std::ios::binary);
    for (const FileRun& r : runs) {
        std::vector<uint8_t> chunk(r.sectorCount * 512);
        in.seekg(std::streamoff(r.startSector * 512));
        in.read(reinterpret_cast<char*>(chunk.data()), std::streamsize(chunk.size()));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    out.resize(std::min<size_t>(out.size(), size_t(n->size)));
    return out;
}

class FatRebuildScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallEngine(); }
    void TearDown() override
    {
        FreeSectorInfoStore();
        g_ScanRun.finds.Clear();
    }

    // Scans the image and builds the results the way the end of a scan does.
    PartInfoList Scan(const fs::path& image) { return scantest::ScanToResults(image); }

    // Every file of the tree whose top folder is in `tops` ("" = the root's
    // files) is found by its path below that folder, with its bytes.
    void ExpectFiles(const PartInfoList& results, const fs::path& image, const std::vector<std::string>& tops,
                     bool wholePaths)
    {
        std::map<std::string, const PartInfo*> byPath;
        std::map<std::string, uint32_t> ids;
        for (const PartInfo& p : results) {
            if (p.fileSystem != FS_FAT32_REBUILT)
                continue;
            for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id) {
                const FileNode* n = p.GetNode(id);
                if (!n || n->IsDir())
                    continue;
                const std::string path = Utf8Path(p, id);
                byPath[path] = &p;
                ids[path] = id;
            }
        }
        uint32_t seed = 1;
        for (const TreeFile& f : TreeFiles()) {
            const uint32_t fileSeed = seed++;
            const size_t slash = f.path.find('/');
            const std::string top = slash == std::string::npos ? "" : f.path.substr(0, slash);
            if (std::find(tops.begin(), tops.end(), top) == tops.end())
                continue;
            const std::string tail = slash == std::string::npos ? f.path : f.path.substr(slash + 1);
            std::string found;
            for (const auto& [path, part] : byPath) {
                const bool match = wholePaths ? path == f.path
                                              : path.size() >= tail.size() &&
                                                    path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
                if (match)
                    found = path;
            }
            if (found.empty()) {
                ADD_FAILURE() << "not found: " << f.path;
                continue;
            }
            EXPECT_EQ(NodeBytes(*byPath[found], ids[found], image), kvtest::PatternBytes(f.size, fileSeed))
                << found;
        }
    }

    kvtest::TempDir dir{"fatrebuild"};
};

const std::vector<std::string> kSubfolders = {"Holiday Photos 2024", "Documents with a long name", "Music collection"};

TEST_F(FatRebuildScan, Fat32FormattedAgainGivesBackItsFolders)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 128, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, 0, tree));
    KV_ASSERT_MADE(kvtest::FormatFat(image, "-F 32"));
    const PartInfoList results = Scan(image);
    ExpectFiles(results, image, kSubfolders, false);
}

// The first megabyte holds the boot sectors and the first FAT: cluster 2
// still names the folders, which come back with their paths.
TEST_F(FatRebuildScan, Fat32WithItsFirstMegabyteWiped)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 128, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, 0, tree));
    KV_ASSERT_MADE(kvtest::Sh("dd if=/dev/zero of=" + kvtest::Quote(image.string()) +
                              " bs=1M count=1 conv=notrunc status=none"));
    const PartInfoList results = Scan(image);
    ExpectFiles(results, image, kSubfolders, true);
}

// Only the boot sectors are gone: the FAT the scan measured is matched to
// the directories, so the root's clusters and every file follow their chains.
TEST_F(FatRebuildScan, Fat32WithoutBootSectorsUsesTheFatItFound)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree";
    // At this size mkfs.fat picks 4 KiB clusters: the root's first cluster
    // holds enough entries to judge the FAT by.
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 320, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, 0, tree));
    KV_ASSERT_MADE(kvtest::Sh("dd if=/dev/zero of=" + kvtest::Quote(image.string()) +
                              " bs=512 count=32 conv=notrunc status=none"));
    const PartInfoList results = Scan(image);
    const auto rebuilt = std::find_if(results.begin(), results.end(),
                                      [](const PartInfo& p) { return p.fileSystem == FS_FAT32_REBUILT; });
    ASSERT_NE(rebuilt, results.end());
    ASSERT_NE(rebuilt->TreeIfAny(), nullptr);
    EXPECT_GT(rebuilt->TreeIfAny()->fatBytes, 0u);
    std::vector<std::string> all = kSubfolders;
    all.push_back("");
    ExpectFiles(results, image, all, true);
}

// Names of 196 to 255 characters take 16 to 20 long-name pieces: their
// directory sectors are hits like the others, a sector holding nothing but
// pieces among them, and the files come back by their full names after the
// volume was formatted again. (4 KiB clusters: each folder lies in one.)
TEST_F(FatRebuildScan, NamesOf16To20PiecesComeBackFromTheDirectoryHits)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree", more = dir.path() / "more";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 320, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, 0, tree));
    const std::string folder = kvtest::NameOfLength("Folder with a name of 230 characters ", 230);
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    uint32_t seed = 100;
    for (size_t length : {255, 196, 230, 255, 250}) {
        const std::string name = "File of " + std::to_string(length) + " characters, number " + std::to_string(seed);
        files.push_back({folder + "/" + kvtest::NameOfLength(name + " ", length, ".bin"),
                         kvtest::PatternBytes(3000 + seed, seed)});
        fs::create_directories(more / folder);
        kvtest::WriteAll(more / files.back().first, files.back().second);
        ++seed;
    }
    KV_ASSERT_MADE(kvtest::Mtools(image)("mcopy", "-s " + kvtest::Quote((more / folder).string()) + " ::/"));
    KV_ASSERT_MADE(kvtest::FormatFat(image, "-F 32"));
    const PartInfoList results = Scan(image);
    std::map<std::string, std::vector<uint8_t>> found; // file name -> bytes
    for (const PartInfo& p : results)
        if (p.fileSystem == FS_FAT32_REBUILT)
            for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id)
                if (const FileNode* n = p.GetNode(id); n && !n->IsDir())
                    found[kv::U8(n->Name())] = NodeBytes(p, id, image);
    for (const auto& [path, bytes] : files) {
        const std::string name = path.substr(path.find('/') + 1);
        ASSERT_TRUE(found.count(name)) << name;
        EXPECT_TRUE(found[name] == bytes) << name;
    }
    ExpectFiles(results, image, kSubfolders, false);
}

TEST_F(FatRebuildScan, Fat16CardWithoutItsBootSector)
{
    const fs::path image = dir.path() / "card.img", tree = dir.path() / "tree";
    const uint64_t first = 2048, sectors = 64 * 2048;
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(image, first + sectors, {{first, sectors, 0x06}}));
    KV_ASSERT_MADE(kvtest::MakeFatIn(image, first, sectors));
    KV_ASSERT_MADE(CopyTreeIn(image, first, tree));
    kvtest::WriteSector(image, first, std::vector<uint8_t>(512, 0));
    const PartInfoList results = Scan(image);
    ExpectFiles(results, image, kSubfolders, false);
}

// Deleted pictures beyond cluster 0xFFFF whose entries lost the high word of
// their first cluster are placed back on their own clusters: the one free
// candidate that starts like a JPEG.
TEST_F(FatRebuildScan, DeletedPicturesGetTheirHighWordBack)
{
    const fs::path image = dir.path() / "fat32.img", files = dir.path() / "files";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 128, "-F 32"));
    fs::create_directories(files);
    // 34 MiB of filler puts the pictures past cluster 0x10000 (512-byte clusters).
    kvtest::WritePattern(files / "FILLER.BIN", 34u << 20, 7);
    std::vector<std::vector<uint8_t>> pictures;
    std::string names;
    for (uint32_t i = 0; i < 3; ++i) {
        pictures.push_back(kvtest::CarvableJpeg(3000 + i * 1000, 20 + i));
        const std::string name = "PIC" + std::to_string(i) + ".JPG";
        kvtest::WriteAll(files / name, pictures.back());
        names += " " + kvtest::Quote((files / name).string());
    }
    const kvtest::Mtools mtools(image);
    KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((files / "FILLER.BIN").string()) + names + " ::/"));
    KV_ASSERT_MADE(mtools("mdel", "::/PIC0.JPG ::/PIC1.JPG ::/PIC2.JPG"));

    // Where the entries said the pictures started, then the high words cut.
    PartInfo part = fstest::VolumeRecord(image);
    FatGeometry g;
    ASSERT_TRUE(GetFatGeometry(part, g));
    std::vector<uint8_t> root = kvtest::ReadAt(image, g.ClusterSector(g.rootCluster) * 512, 512);
    std::map<std::string, uint32_t> original;
    for (size_t i = 0; i < 16; ++i) {
        uint8_t* e = root.data() + i * 32;
        if (e[0] != 0xE5 || e[11] == 0x0F)
            continue;
        const uint32_t cluster = uint32_t(e[21]) << 24 | uint32_t(e[20]) << 16 | uint32_t(e[27]) << 8 | e[26];
        ASSERT_GE(cluster, 0x10000u) << "the filler did not push the pictures far enough";
        std::string base(reinterpret_cast<char*>(e) + 1, 7);
        base.erase(base.find_last_not_of(' ') + 1);
        original["!" + base + "." + std::string(reinterpret_cast<char*>(e) + 8, 3)] = cluster;
        e[20] = e[21] = 0;
    }
    ASSERT_EQ(original.size(), 3u);
    kvtest::WriteAt(image, g.ClusterSector(g.rootCluster) * 512, root);

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    std::atomic<int> rs{RUN_STATE_RUN};
    ASSERT_TRUE(ParseFatFileSys(&rs, part, fstest::Env()));
    int placed = 0;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (!n || n->IsLive())
            continue;
        const std::string name = kv::U8(n->Name());
        const auto it = original.find(name);
        if (it == original.end())
            continue;
        const uint32_t cluster = n->runInfo; // packed fields: by value
        EXPECT_EQ(cluster, it->second) << name;
        const size_t index = size_t(name[3] - '0');
        EXPECT_EQ(NodeBytes(part, id, image), pictures[index]) << name;
        ++placed;
    }
    EXPECT_EQ(placed, 3);
}

// mtools deletes an entry without clearing the high word of its first
// cluster. On such a volume a deleted file whose cluster lies below 0x10000
// starts there: no free cluster 0x10000 x k further on is taken for it,
// however well the clusters of files made in the same second suggest one.
TEST_F(FatRebuildScan, DeletedFilesKeepTheirClusterWhereTheDeleterKeepsTheHighWord)
{
    const fs::path image = dir.path() / "fat32.img", files = dir.path() / "files";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 256, "-F 32 -s 1"));
    fs::create_directories(files);
    const kvtest::Mtools mtools(image);
    // A filler up to just below cluster 0x10000, then a folder of notes that
    // reaches past it, all written in one go.
    kvtest::WritePattern(files / "filler.bin", (0x10000 - 1000) * 512, 9);
    KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((files / "filler.bin").string()) + " ::/"));
    std::map<std::string, std::vector<uint8_t>> written;
    std::string names, gone;
    for (uint32_t i = 0; i < 200; ++i) {
        const std::string name = "note " + std::to_string(i) + ".dat";
        written[name] = kvtest::PatternBytes(1024 + (i * 733) % 7168, 100 + i);
        kvtest::WriteAll(files / name, written[name]);
        names += " " + kvtest::Quote((files / name).string());
        if (i % 3 == 0)
            gone += " " + kvtest::Quote("::notes/" + name);
    }
    KV_ASSERT_MADE(mtools("mmd", "::notes"));
    KV_ASSERT_MADE(mtools("mcopy", names + " ::notes/"));
    KV_ASSERT_MADE(mtools("mdel", gone));

    PartInfo part = fstest::VolumeRecord(image);
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    std::atomic<int> rs{RUN_STATE_RUN};
    ASSERT_TRUE(ParseFatFileSys(&rs, part, fstest::Env()));
    int low = 0, high = 0;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (!n || n->IsLive() || n->IsDir())
            continue;
        const std::string name = kv::U8(n->Name());
        const auto it = written.find(name);
        ASSERT_NE(it, written.end()) << name;
        const uint32_t cluster = n->runInfo; // packed fields: by value
        (cluster < 0x10000 ? low : high) += 1;
        EXPECT_TRUE(NodeBytes(part, id, image) == it->second) << name << " at cluster " << cluster;
    }
    EXPECT_GT(low, 10);
    EXPECT_GT(high, 10);
}

// Notes deleted on a FAT32 volume. mtools keeps the high word of a deleted
// entry's first cluster; the other common deleter clears it, which the test
// plays by clearing it in the chosen entries.
enum class Deleter { Keeps, Clears };

struct Note {
    uint32_t index;
    std::string path; // folder/name
    uint32_t cluster; // where mtools put it
};

using DeletePlan = std::map<uint32_t, Deleter>; // by note index

std::vector<Note> Above(const std::vector<Note>& notes, bool above = true)
{
    std::vector<Note> out;
    for (const Note& n : notes)
        if ((n.cluster >= 0x10000) == above)
            out.push_back(n);
    return out;
}

// k notes spread evenly over the list.
DeletePlan Spread(const std::vector<Note>& notes, size_t k, Deleter how, size_t shift = 0)
{
    DeletePlan plan;
    for (size_t j = 0; j < k && j < notes.size(); ++j)
        plan[notes[(j * notes.size() / k + shift) % notes.size()].index] = how;
    return plan;
}

DeletePlan All(const std::vector<Note>& notes, Deleter how) { return Spread(notes, notes.size(), how); }

DeletePlan Join(DeletePlan a, const DeletePlan& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Every third note, each side of 0x10000 by its own deleter.
DeletePlan EveryThird(const std::vector<Note>& notes, Deleter below, Deleter above)
{
    DeletePlan plan;
    for (const Note& n : notes)
        if (n.index % 3 == 0)
            plan[n.index] = n.cluster >= 0x10000 ? above : below;
    return plan;
}

struct RelocVolume {
    const char* what;
    uint64_t mib = 256;
    const char* mkfs = "-F 32 -s 1";
    std::vector<std::string> folders = {"notes"};
    bool sameSecond = false;          // else each note two seconds after the one before
    std::set<uint32_t> pictures = {}; // notes that are JPEG pictures
    bool fillerGone = false;          // the filler holds data and is deleted too
    bool wipeOne = false;             // the first cleared note above 0x10000 is zeroed: nothing of it is left
    std::function<DeletePlan(const std::vector<Note>&)> plan;
};

// The first sector of each cluster of a live folder's chain.
std::vector<uint64_t> FolderSectors(const PartInfo& part, uint32_t cluster)
{
    FatGeometry g;
    std::vector<uint64_t> out;
    const NodeTable* tree = part.TreeIfAny();
    if (!GetFatGeometry(part, g) || !tree)
        return out;
    while (g.IsCluster(cluster) && out.size() < 4096) {
        out.push_back(g.ClusterSector(cluster));
        bool present = false;
        cluster = FatCopyEntry(tree->fatCopy, tree->fatBytes, g, cluster, present);
        if (!present)
            break;
    }
    return out;
}

PartInfo ParsedVolume(const fs::path& image)
{
    PartInfo part = fstest::VolumeRecord(image);
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    std::atomic<int> rs{RUN_STATE_RUN};
    EXPECT_TRUE(ParseFatFileSys(&rs, part, fstest::Env()));
    return part;
}

// The live filler, then the notes written ten at a time into the folders in
// turn; mcopy -m gives each note the time of its source.
kvtest::Made WriteNotes(const fs::path& image, const FatGeometry& g, const RelocVolume& vol, const fs::path& files,
                        std::map<std::string, std::vector<uint8_t>>& written)
{
    const kvtest::Mtools mtools(image);
    // About 36 notes' worth of room below 0x10000 (156.5 KiB).
    const uint64_t fillerBytes = (0x10000 - 3 - vol.folders.size() - 313 * 512 / g.ClusterBytes()) * g.ClusterBytes();
    fs::create_directories(files);
    if (vol.fillerGone) {
        kvtest::WritePattern(files / "filler.bin", fillerBytes, 9);
    } else {
        std::ofstream(files / "filler.bin").close();
        fs::resize_file(files / "filler.bin", fillerBytes); // sparse: zeros
    }
    if (kvtest::Made m = mtools("mcopy", kvtest::Quote((files / "filler.bin").string()) + " ::/"); !m.ok())
        return m;
    for (const std::string& f : vol.folders) {
        if (kvtest::Made m = mtools("mmd", "::" + f); !m.ok())
            return m;
        fs::create_directories(files / f);
    }
    for (uint32_t batch = 0; batch < 20; ++batch) {
        const std::string& folder = vol.folders[batch % vol.folders.size()];
        std::string names;
        for (uint32_t i = batch * 10; i < batch * 10 + 10; ++i) {
            const bool picture = vol.pictures.count(i) != 0;
            const std::string name = (picture ? "pic " : "note ") + std::to_string(i) + (picture ? ".jpg" : ".dat");
            const size_t size = 1024 + (i * 733) % 7168;
            const fs::path source = files / folder / name;
            std::vector<uint8_t>& bytes = written[folder + "/" + name];
            bytes = picture ? kvtest::CarvableJpeg(size, 100 + i) : kvtest::PatternBytes(size, 100 + i);
            kvtest::WriteAll(source, bytes);
            const time_t t = 1600000000 + (vol.sameSecond ? 0 : 2 * time_t(i));
            const timeval times[2] = {{t, 0}, {t, 0}};
            if (utimes(source.c_str(), times) != 0)
                return {"", "utimes failed on " + source.string()};
            names += " " + kvtest::Quote(source.string());
        }
        if (kvtest::Made m = mtools("mcopy", "-m" + names + " ::" + folder + "/"); !m.ok())
            return m;
    }
    fs::remove_all(files);
    return {};
}

// mdel deletes the planned notes; then the clearing deleter's entries lose
// their high word (and the filler goes too when the row says so).
kvtest::Made DeleteNotes(const fs::path& image, const FatGeometry& g, const RelocVolume& vol,
                         const std::vector<Note>& notes, const DeletePlan& plan,
                         const std::vector<uint64_t>& dirSectors)
{
    const kvtest::Mtools mtools(image);
    std::map<std::string, std::string> gone; // mdel arguments by folder
    std::set<uint32_t> cleared;
    for (const auto& [i, how] : plan) {
        const std::string& path = notes[i].path;
        gone[path.substr(0, path.find('/'))] += " " + kvtest::Quote("::" + path);
        if (how == Deleter::Clears)
            cleared.insert(notes[i].cluster);
    }
    for (const auto& [folder, args] : gone)
        if (kvtest::Made m = mtools("mdel", args); !m.ok())
            return m;
    if (vol.fillerGone)
        if (kvtest::Made m = mtools("mdel", "::filler.bin"); !m.ok())
            return m;
    for (uint64_t first : dirSectors) {
        for (uint64_t sector = first; sector < first + g.spc; ++sector) {
            std::vector<uint8_t> s = kvtest::ReadAt(image, sector * 512, 512);
            bool changed = false;
            for (uint8_t* e = s.data(); e < s.data() + 512; e += 32) {
                const uint32_t c = uint32_t(e[21]) << 24 | uint32_t(e[20]) << 16 | uint32_t(e[27]) << 8 | e[26];
                if (e[0] == 0xE5 && e[11] != 0x0F && cleared.count(c)) {
                    e[20] = e[21] = 0;
                    changed = true;
                }
            }
            if (changed)
                kvtest::WriteAt(image, sector * 512, s);
        }
    }
    return {};
}

// A live file reaches up to about 156 KiB below cluster 0x10000; 200
// notes of 1 to 8 KiB follow it (about 36 below 0x10000), then some are
// deleted. Each deleted entry's first cluster is decided on its own: every
// deleted note whose clusters are intact comes back with its own bytes, and
// none is given a live file's clusters or never-written ones.
TEST_F(FatRebuildScan, DeletedFilesFindTheirFirstClusterEachByItsOwnEvidence)
{
    using D = Deleter;
    const std::vector<RelocVolume> volumes = {
        {.what = "20 notes above 0x10000, high word cleared",
         .plan = [](const std::vector<Note>& n) { return Spread(Above(n), 20, D::Clears); }},
        {.what = "22 notes, high word kept",
         .plan = [](const std::vector<Note>& n) {
             return Join(Spread(Above(n), 20, D::Keeps), Spread(Above(n, false), 2, D::Keeps));
         }},
        {.what = "a stick used on both systems: 2 kept and 20 cleared above 0x10000",
         .plan = [](const std::vector<Note>& n) {
             return Join(Spread(Above(n), 20, D::Clears), Spread(Above(n), 2, D::Keeps, 3));
         }},
        {.what = "kept, only the notes below 0x10000",
         .plan = [](const std::vector<Note>& n) { return All(Above(n, false), D::Keeps); }},
        {.what = "kept, the notes below 0x10000 and 2 above",
         .plan = [](const std::vector<Note>& n) {
             return Join(All(Above(n, false), D::Keeps), Spread(Above(n), 2, D::Keeps));
         }},
        {.what = "every note above 0x10000 cleared, one of them wiped",
         .wipeOne = true,
         .plan = [](const std::vector<Note>& n) { return All(Above(n), D::Clears); }},
        {.what = "pictures among the notes",
         .pictures = {20, 30, 31, 60, 100, 150},
         .plan =
             [](const std::vector<Note>& n) {
                 DeletePlan plan = EveryThird(n, D::Keeps, D::Clears);
                 for (uint32_t i : {20u, 31u, 100u})
                     plan[i] = n[i].cluster >= 0x10000 ? D::Clears : D::Keeps;
                 return plan;
             }},
        {.what = "two folders, one deleter each",
         .folders = {"kept", "cleared"},
         .plan =
             [](const std::vector<Note>& n) {
                 DeletePlan plan;
                 for (const Note& note : n)
                     if (note.index % 3 == 0)
                         plan[note.index] = note.path.starts_with("kept/") ? D::Keeps : D::Clears;
                 return plan;
             }},
        {.what = "written in the same second",
         .sameSecond = true,
         .plan = [](const std::vector<Note>& n) { return EveryThird(n, D::Keeps, D::Clears); }},
        // Hints tie: neighbours on both sides of 0x10000 were written in the
        // same second, and the cleared notes' stored clusters hold the
        // deleted filler's bytes. The neighbour whose own cluster lies
        // nearest the hint decides.
        {.what = "written in the same second, the filler deleted too: stored clusters hold its bytes",
         .sameSecond = true,
         .fillerGone = true,
         .plan = [](const std::vector<Note>& n) { return EveryThird(n, D::Keeps, D::Clears); }},
        {.what = "4 KiB clusters, more than 0x20000 of them",
         .mib = 640,
         .mkfs = "-F 32 -s 8",
         .plan = [](const std::vector<Note>& n) {
             DeletePlan plan = EveryThird(n, D::Keeps, D::Keeps);
             for (auto& [i, how] : plan)
                 if (n[i].cluster >= 0x10000 && i % 2)
                     how = D::Clears;
             return plan;
         }},
    };
    for (const RelocVolume& vol : volumes) {
        SCOPED_TRACE(vol.what);
        const kvtest::TempDir work("reloc");
        const fs::path image = work.path() / "fat32.img";
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, vol.mib, vol.mkfs));
        FatGeometry g;
        ASSERT_TRUE(GetFatGeometry(fstest::VolumeRecord(image), g));
        std::map<std::string, std::vector<uint8_t>> written;
        KV_ASSERT_MADE(WriteNotes(image, g, vol, work.path() / "files", written));

        // Where mtools put each note, and the folders' directory sectors.
        std::vector<Note> notes;
        std::vector<uint64_t> dirSectors;
        {
            const PartInfo live = ParsedVolume(image);
            for (uint32_t id = NODE_ID_FIRST; id < live.NodeCount(); ++id) {
                const FileNode* n = live.GetNode(id);
                if (!n)
                    continue;
                const uint32_t cluster = n->runInfo; // packed fields: by value
                if (n->IsDir()) {
                    const auto s = FolderSectors(live, cluster);
                    dirSectors.insert(dirSectors.end(), s.begin(), s.end());
                    continue;
                }
                const std::string path = Utf8Path(live, id);
                const size_t space = path.rfind(' '), dot = path.rfind('.');
                if (written.count(path))
                    notes.push_back({uint32_t(std::stoul(path.substr(space + 1, dot - space - 1))), path, cluster});
            }
        }
        ASSERT_EQ(notes.size(), 200u);
        std::sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.index < b.index; });
        ASSERT_GT(Above(notes, false).size(), 20u) << "the filler left too few notes below 0x10000";
        ASSERT_GT(Above(notes).size(), 20u);

        const DeletePlan plan = vol.plan(notes);
        KV_ASSERT_MADE(DeleteNotes(image, g, vol, notes, plan, dirSectors));
        std::string wiped;
        if (vol.wipeOne) {
            for (const auto& [i, how] : plan)
                if (how == D::Clears && notes[i].cluster >= 0x10000) {
                    wiped = notes[i].path;
                    const size_t bytes = (written[wiped].size() + g.ClusterBytes() - 1) / g.ClusterBytes() * g.ClusterBytes();
                    kvtest::WriteAt(image, g.ClusterSector(notes[i].cluster) * 512, std::vector<uint8_t>(bytes, 0));
                    break;
                }
            ASSERT_FALSE(wiped.empty());
        }

        const PartInfo part = ParsedVolume(image);
        size_t right = 0, seen = 0;
        std::string wrong;
        for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
            const FileNode* n = part.GetNode(id);
            if (!n || n->IsLive() || n->IsDir())
                continue;
            const std::string path = Utf8Path(part, id);
            const auto it = written.find(path);
            if (it == written.end())
                continue;
            ++seen;
            const std::vector<uint8_t> bytes = NodeBytes(part, id, image);
            // Nothing of the wiped note is left: it is given no data at all.
            if (bytes == (path == wiped ? std::vector<uint8_t>{} : it->second))
                ++right;
            else
                wrong += " " + path + "@" + std::to_string(uint32_t(n->runInfo));
        }
        EXPECT_EQ(seen, plan.size());
        EXPECT_EQ(right, plan.size()) << "wrong:" << wrong;
    }
}

// A folder whose entry names an ancestor's cluster is listed empty: the walk
// does not go round, and nothing is listed twice.
TEST_F(FatRebuildScan, FolderNamingItsAncestorIsCut)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree";
    KV_ASSERT_MADE(kvtest::MakeFatImage(image, 128, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, 0, tree));
    const std::string oldDrafts = "Documents with a long name/Drafts/Old drafts";
    KV_ASSERT_MADE(kvtest::Mtools(image)("mmd", kvtest::Quote("::/" + oldDrafts + "/Loop back")));

    // Point "Loop back" at the top folder's cluster.
    {
        kvtest::ScopedOptions options;
        options.Set(&kv::EngineOptions::parseFileSys, true);
        PartInfo live = fstest::VolumeRecord(image);
        std::atomic<int> rs{RUN_STATE_RUN};
        ASSERT_TRUE(ParseFatFileSys(&rs, live, fstest::Env()));
        const FileNode* top = live.GetNode(fstest::FindByPath(live, "Documents with a long name"));
        const FileNode* old = live.GetNode(fstest::FindByPath(live, oldDrafts));
        ASSERT_TRUE(top && old);
        const uint32_t cluster = top->runInfo;
        const uint64_t at = old->dataStart * 512;
        std::vector<uint8_t> sector = kvtest::ReadAt(image, at, 512);
        bool patched = false;
        for (size_t i = 0; i < 16; ++i) {
            uint8_t* e = sector.data() + i * 32;
            if (std::memcmp(e, "LOOPBA", 6) == 0 && e[11] == 0x10) {
                e[20] = uint8_t(cluster >> 16);
                e[21] = uint8_t(cluster >> 24);
                e[26] = uint8_t(cluster);
                e[27] = uint8_t(cluster >> 8);
                patched = true;
            }
        }
        ASSERT_TRUE(patched);
        kvtest::WriteAt(image, at, sector);
    }
    KV_ASSERT_MADE(kvtest::Sh("dd if=/dev/zero of=" + kvtest::Quote(image.string()) +
                              " bs=1M count=1 conv=notrunc status=none"));
    const PartInfoList results = Scan(image);
    int loops = 0;
    for (const PartInfo& p : results) {
        if (p.fileSystem != FS_FAT32_REBUILT)
            continue;
        for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id) {
            const FileNode* n = p.GetNode(id);
            if (!n)
                continue;
            const std::string path = Utf8Path(p, id);
            EXPECT_EQ(path.find("Loop back/"), std::string::npos) << path;
            if (path == oldDrafts + "/Loop back") {
                ++loops;
                const uint32_t children = n->childCount;
                EXPECT_EQ(children, 0u);
            }
        }
    }
    EXPECT_EQ(loops, 1);
    ExpectFiles(results, image, kSubfolders, true);
}

// A live volume whose deleted folder lost its entry (the root's slot taken
// by a new file) gets the folder's directories back as a lost folder, named
// by its cluster, with their files.
TEST_F(FatRebuildScan, LiveVolumeGetsBackFoldersWhoseEntryIsGone)
{
    const fs::path image = dir.path() / "fat32.img", tree = dir.path() / "tree", later = dir.path() / "later";
    const uint64_t first = 2048, sectors = 128 * 2048;
    KV_ASSERT_MADE(kvtest::MakeMbrDisk(image, first + sectors, {{first, sectors, 0x0C}}));
    KV_ASSERT_MADE(kvtest::MakeFatIn(image, first, sectors, "-F 32"));
    KV_ASSERT_MADE(CopyTreeIn(image, first, tree));
    const kvtest::Mtools mtools(image, first);
    KV_ASSERT_MADE(mtools("mdeltree", kvtest::Quote("::/Documents with a long name")));
    // New files take the freed root slots.
    fs::create_directories(later);
    std::string names;
    for (int i = 0; i < 4; ++i) {
        kvtest::WritePattern(later / ("NEW" + std::to_string(i) + ".TXT"), 100, 90 + uint32_t(i));
        names += " " + kvtest::Quote((later / ("NEW" + std::to_string(i) + ".TXT")).string());
    }
    KV_ASSERT_MADE(mtools("mcopy", names + " ::/"));
    {
        // The folder's entry is gone from the root.
        FatGeometry g;
        ASSERT_TRUE(GetFatGeometry(kvtest::ReadAt(image, first * 512, 512), first, 0, FS_NONE, g));
        std::vector<uint8_t> root = kvtest::ReadAt(image, g.ClusterSector(g.rootCluster) * 512, 512);
        const std::string bytes(root.begin(), root.end());
        ASSERT_EQ(bytes.find("DOCUME"), std::string::npos) << "the fixture kept the folder's entry";
    }
    const PartInfoList results = Scan(image);
    int found = 0;
    for (const PartInfo& p : results) {
        if (p.fileSystem != FS_FAT32)
            continue;
        const uint32_t id = fstest::FindByPath(p, "Dir00000003/Drafts/Old drafts/very old draft.txt");
        if (id == 0)
            continue;
        ++found;
        EXPECT_EQ(NodeBytes(p, id, image), kvtest::PatternBytes(800, 5));
    }
    EXPECT_EQ(found, 1);
}

// A card formatted again and written to: the new files took the old
// folders' first directory clusters, so what is left of the old folders are
// the clusters that continue them. Twelve files of three-piece long names per
// folder make each directory four 512-byte clusters.
TEST_F(FatRebuildScan, FoldersThatLostTheirFirstClusterComeBackNamed)
{
    struct OldFile {
        std::string folder, name;
        size_t size;
        uint32_t seed;
    };
    const std::vector<std::string> folders = {"Trip to the mountains", "Family birthday party", "Work documents"};
    const std::vector<std::string> stems = {"mountain", "birthday", "document"};
    std::vector<OldFile> old;
    for (int i = 1; i <= 12; ++i)
        for (size_t f = 0; f < folders.size(); ++f) {
            char name[64];
            std::snprintf(name, sizeof name, "%s picture number %02d.bin", stems[f].c_str(), i);
            old.push_back({folders[f], name, 3000 + size_t(i) * 700 + f * 100, uint32_t(100 + old.size())});
        }
    struct Layout {
        const char* what;
        bool oneAtATime; // each file copied on its own, the folders in turn
        size_t newBytes; // written after the second format
        // Per folder, the numbers of the old files back under their long
        // names.
        std::vector<std::vector<int>> named;
    };
    // The new file takes the old folders' first clusters and nothing else.
    // Each cluster after the first begins with the end of a long name that
    // began in the cluster before it (the first holds "." and ".." too).
    const Layout layouts[] = {
        // The directories grow between the files: every later cluster stands
        // alone. A lone sector after one that is not full is taken for noise:
        // the second cluster right after the new root, and the last clusters
        // after the first. Files 5-7 of two folders and 9-11 of all three
        // keep their names.
        {"one file at a time", true, 3 * 512, {{9, 10, 11}, {5, 6, 7, 9, 10, 11}, {5, 6, 7, 9, 10, 11}}},
        // One mcopy per folder puts the later clusters of the folder together,
        // as mcopy -s does (whose order would be the host folder's): read as
        // one run, they give files 5-12 their names. The first folder lost
        // its first cluster, whose three files are gone; the others keep
        // files 1-3 as well. File 4's name began in the first cluster.
        {"whole folders", false, 512,
         {{5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}, {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12}}},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        const fs::path base = dir.path() / (layout.oneAtATime ? "single" : "whole");
        const fs::path image = base / "card.img", tree = base / "tree";
        fs::create_directories(base);
        KV_ASSERT_MADE(kvtest::MakeFatImage(image, 128, "-F 32"));
        for (const OldFile& f : old) {
            fs::create_directories(tree / f.folder);
            kvtest::WritePattern(tree / f.folder / f.name, f.size, f.seed);
        }
        const kvtest::Mtools mtools(image);
        if (layout.oneAtATime) {
            for (const std::string& folder : folders)
                KV_ASSERT_MADE(mtools("mmd", kvtest::Quote("::/" + folder)));
            for (const OldFile& f : old)
                KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((tree / f.folder / f.name).string()) + " " +
                                                   kvtest::Quote("::/" + f.folder + "/")));
        } else {
            for (const std::string& folder : folders) {
                KV_ASSERT_MADE(mtools("mmd", kvtest::Quote("::/" + folder)));
                std::string files;
                for (const OldFile& f : old)
                    if (f.folder == folder)
                        files += " " + kvtest::Quote((tree / f.folder / f.name).string());
                KV_ASSERT_MADE(mtools("mcopy", files + " " + kvtest::Quote("::/" + folder + "/")));
            }
        }
        KV_ASSERT_MADE(kvtest::FormatFat(image, "-F 32"));
        kvtest::WritePattern(base / "NEW.BIN", layout.newBytes, 7);
        KV_ASSERT_MADE(mtools("mcopy", kvtest::Quote((base / "NEW.BIN").string()) + " ::/"));

        const PartInfoList results = Scan(image);
        std::multiset<std::string> named, want;
        for (size_t f = 0; f < folders.size(); ++f)
            for (int i : layout.named[f]) {
                char name[64];
                std::snprintf(name, sizeof name, "%s picture number %02d.bin", stems[f].c_str(), i);
                want.insert(name);
            }
        for (const PartInfo& p : results)
            for (uint32_t id = NODE_ID_FIRST; id < p.NodeCount(); ++id) {
                const FileNode* n = p.GetNode(id);
                if (!n || n->IsDir())
                    continue;
                const std::string name = kv::U8(n->Name());
                const auto f = std::find_if(old.begin(), old.end(), [&](const OldFile& o) { return o.name == name; });
                if (f == old.end())
                    continue;
                EXPECT_EQ(NodeBytes(p, id, image), kvtest::PatternBytes(f->size, f->seed)) << name;
                named.insert(name);
            }
        EXPECT_EQ(named, want);
        FreeSectorInfoStore();
        g_ScanRun.finds.Clear();
    }
}

} // namespace

namespace {

// Lost folders of a live FAT32 volume, as a formatted-over card leaves them:
// k parentless folders in free clusters each naming one folder "SHARED" of k
// files. Gives them to the volume as the end of a scan does; the directory
// sectors read on the way, and the files listed.
std::pair<uint64_t, uint32_t> GiveSharedFolderToVolume(uint32_t k)
{
    kvtest::TempDir dir("fatshared");
    const fs::path image = dir / "v.img";
    EXPECT_TRUE(kvtest::MakeFatImage(image, 48, "-F 32 -s 1").ok());
    std::vector<uint8_t> bytes = kvtest::ReadAll(image);
    PartInfo part = fstest::VolumeRecord(image);
    FatGeometry g;
    EXPECT_TRUE(GetFatGeometry(part, g));
    const uint32_t lost = 50000, shared = lost + k + 10;
    auto sector = [&](uint32_t cluster) { return bytes.data() + g.ClusterSector(cluster) * 512; };
    std::vector<uint64_t> dirSectors;
    for (uint32_t i = 0; i < k; ++i) {
        Sector s(512, 0);
        PutEntry(s, 0, ".          ", 0x10, lost + i, 0);
        PutEntry(s, 1, "..         ", 0x10, 0, 0);
        PutEntry(s, 2, "SHARED     ", 0x10, shared, 0);
        std::memcpy(sector(lost + i), s.data(), 512);
        dirSectors.push_back(g.ClusterSector(lost + i));
    }
    // "." and ".." and then the files, sixteen entries a sector.
    const uint32_t sharedSectors = (k + 2 + 15) / 16;
    Sector s(size_t(sharedSectors) * 512, 0);
    PutEntry(s, 0, ".          ", 0x10, shared, 0);
    PutEntry(s, 1, "..         ", 0x10, lost, 0);
    for (uint32_t i = 0; i < k; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%07uTXT", i % 10000000);
        PutEntry(s, 2 + i, name, 0x20, 0, 0);
    }
    std::memcpy(sector(shared), s.data(), s.size());
    for (uint32_t j = 0; j < sharedSectors; ++j)
        dirSectors.push_back(g.ClusterSector(shared) + j);
    {
        std::ofstream out(image, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    kv::MemorySectorSource src(bytes);
    std::atomic<int> run{0};
    EXPECT_EQ(ParseFatVolume(&run, src, part, fstest::Env()), 1);
    part.earliestFileTime = 0;
    part.latestFileTime = UINT32_MAX;

    std::vector<SectorInfo> hits;
    for (uint64_t at : dirSectors) {
        SectorInfo e;
        e.kind = STRUCT_FAT_DIR;
        e.sector = at;
        EXPECT_TRUE(BuildFatDirKey(e, bytes.data() + at * 512)) << at;
        hits.push_back(e);
    }
    DevHandle dev;
    EXPECT_EQ(OpenFileAsDevice(image.u16string(), dev), 1);
    PartInfoList parts{part};
    kv::ResetWork();
    RebuildFatFromHits(dev, hits, parts);
    const uint64_t read = kv::WorkDone(kv::Work::DirSectorsRead);
    for (const SectorInfo& e : hits)
        FreeFatDirKey(reinterpret_cast<void*>(uintptr_t(e.detail)));
    g_ScanRun.finds.Clear();
    uint32_t files = 0;
    for (uint32_t id = NODE_ID_FIRST; id < parts[0].NodeCount(); ++id)
        if (const FileNode* n = parts[0].GetNode(id); n && !n->IsDir() && n->Name().substr(0, 1) == u"F")
            ++files;
    return {read, files};
}

} // namespace

// A folder that many lost folders name is read once, under the first of
// them, not once per lost folder: the sectors read follow the folders.
TEST(FatLostFolders, AFolderNamedByManyLostFoldersIsReadOnce)
{
    const auto [small, smallFiles] = GiveSharedFolderToVolume(64);
    const auto [large, largeFiles] = GiveSharedFolderToVolume(128);
    EXPECT_EQ(smallFiles, 64u);
    EXPECT_EQ(largeFiles, 128u);
    ASSERT_GT(small, 0u);
    EXPECT_LE(large, 2 * small + small / 4);
}
