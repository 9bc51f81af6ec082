// NTFS volumes rebuilt from the MFT records a deep scan finds: volumes
// formatted again by the real tools, and the run, cluster-size and vote rules
// on hand-made hits.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "Base/MemAlloc.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ScanFixture.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/LostNtfs.h"
#include "scan/rebuild/MftHits.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/NtfsVolumeWriter.h"
#include "support/Oracle.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Folders of 25 files of 100 bytes to 30 KB (some resident, most not).
void MakeSourceTree(const fs::path& root, int folders, int files)
{
    std::mt19937 rng(7);
    for (int d = 0; d < folders; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "dir%02d", d);
        fs::create_directories(root / name);
        for (int f = 0; f < files; ++f) {
            char file[32];
            std::snprintf(file, sizeof file, "file%02d.bin", f);
            std::vector<uint8_t> bytes(100 + rng() % 30000);
            for (uint8_t& b : bytes)
                b = uint8_t(rng());
            kvtest::WriteAll(root / name / file, bytes);
        }
    }
}

// An NTFS image of mkntfs filled with a source tree through ntfs-3g.
kvtest::Made MakeFilledNtfs(const fs::path& image, const fs::path& src, uint64_t mib, int folders)
{
    MakeSourceTree(src, folders, 25);
    const kvtest::Made made = kvtest::MakeNtfsImage(image, mib);
    if (!made.ok())
        return made;
    kvtest::VolumeMount mount(image, kvtest::MountFs::Ntfs);
    if (!mount.made().ok())
        return mount.made();
    return mount.CopyTree(src);
}

std::string Utf8(WStringView s) { return kv::U8(WString(s)); }

// "dir00/file01.bin" of every visible node, walking parents up to the root
// (a walk longer than the tree is cut: a loop must never be followed).
std::map<std::string, uint32_t> NodePaths(const PartInfo& v)
{
    std::map<std::string, uint32_t> out;
    for (uint32_t id = NODE_ID_FIRST; id < v.NodeCount(); ++id) {
        const FileNode* n = v.GetNode(id, 0);
        if (!n)
            continue;
        std::string path = Utf8(n->Name());
        uint32_t parent = n->parentId;
        for (uint32_t steps = 0; parent != NODE_ID_ROOT; ++steps) {
            const FileNode* p = v.GetNode(parent, 0);
            EXPECT_LT(steps, v.NodeCount()) << "a parent loop at " << path;
            if (!p || steps >= v.NodeCount()) {
                path = "?/" + path;
                break;
            }
            path = Utf8(p->Name()) + "/" + path;
            parent = p->parentId;
        }
        out[path] = id;
    }
    return out;
}

// Every file and folder of the source tree in the volume, by path, with its
// bytes.
void ExpectTree(const PartInfo& v, const fs::path& src)
{
    const std::map<std::string, uint32_t> paths = NodePaths(v);
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string path = fs::relative(entry.path(), src).string();
        auto it = paths.find(path);
        ASSERT_NE(it, paths.end()) << path;
        if (entry.is_directory())
            continue;
        FileNode* n = v.GetNode(it->second, 0);
        const std::vector<uint8_t> want = kvtest::ReadAll(entry.path());
        std::vector<uint8_t> got;
        ASSERT_TRUE(kv::ntfs::ReadNtfsFileData(nullptr, v, *n, uint32_t(want.size()), got)) << path;
        EXPECT_TRUE(got == want) << path;
        ++files;
    }
    EXPECT_GT(files, 0);
}

struct Reformat {
    const char* what;
    kvtest::ImageFormatter format; // run on the image with its defaults
    bool newFiles;       // files written to the new volume afterwards
    uint64_t mib;        // plain mkfs.fat makes FAT32 from 512 MiB on
    int folders;
};

class LostNtfsVolume : public ::testing::TestWithParam<Reformat> {};

TEST_P(LostNtfsVolume, OldTreeComesBackWhereItsRecordsSurvive)
{
    KV_ASSERT_MADE(kvtest::Need({"mkntfs", "ntfs-3g", "mkfs.fat", "fls", "icat"}, true));
    kvtest::TempDir dir("lostntfs");
    const fs::path src = dir / "src", before = dir / "before.img", img = dir / "after.img";
    KV_ASSERT_MADE(MakeFilledNtfs(before, src, GetParam().mib, GetParam().folders));
    fs::copy_file(before, img);
    KV_ASSERT_MADE(GetParam().format(img, ""));
    if (GetParam().newFiles) {
        const fs::path extra = dir / "extra";
        fs::create_directories(extra / "new");
        for (int i = 0; i < 3; ++i)
            kvtest::WriteAll(extra / "new" / ("n" + std::to_string(i) + ".bin"), kvtest::PatternBytes(5000, i));
        kvtest::VolumeMount mount(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(mount.made());
        KV_ASSERT_MADE(mount.CopyTree(extra));
    }

    // Which old records are still where the old table had them.
    const std::vector<uint8_t> old = kvtest::ReadAll(before), now = kvtest::ReadAll(img);
    uint64_t mftCluster;
    std::memcpy(&mftCluster, old.data() + 0x30, 8);
    const uint64_t mftByte = mftCluster * old[0x0D] * 512;
    std::map<std::string, kvtest::FlsEntry> survivors;
    std::set<std::string> lostDirs;
    for (const kvtest::FlsEntry& e : kvtest::FlsListing(before)) {
        if (e.path.rfind("dir", 0) != 0 || !e.stream.empty())
            continue;
        const uint64_t at = mftByte + e.inode * 1024;
        uint32_t number;
        std::memcpy(&number, old.data() + at + 0x2C, 4);
        ASSERT_EQ(number, e.inode) << "the old table is not one piece";
        if (std::memcmp(old.data() + at, now.data() + at, 1024) == 0)
            survivors[e.path] = e;
        else if (e.dir)
            lostDirs.insert(e.path);
    }
    ASSERT_GT(survivors.size(), 128u) << "the fixture keeps too few records for a rebuild";

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    scantest::StoreCleanup cleanup;
    const PartInfoList results = scantest::DeepScan(img);
    const PartInfo* rebuilt = nullptr;
    for (const PartInfo& v : results)
        if (v.fileSystem == FS_NTFS && v.sectorCount == kOpenEndedSectors)
            rebuilt = rebuilt ? rebuilt : &v;
    ASSERT_NE(rebuilt, nullptr) << "no volume rebuilt from the old records";
    EXPECT_EQ(rebuilt->firstSector, 0u);
    EXPECT_EQ(rebuilt->bootSector[0x0D], old[0x0D]) << "cluster size";

    const std::map<std::string, uint32_t> paths = NodePaths(*rebuilt);
    std::set<std::string> names;
    for (const auto& [path, id] : paths)
        names.insert(path.substr(path.rfind('/') + 1));
    PartInfo throughOld = *rebuilt;
    throughOld.devicePath = kv::W(before.string());
    int sameNow = 0, files = 0;
    for (const auto& [path, e] : survivors) {
        const std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        const bool parentKept = parent.empty() || !lostDirs.count(parent);
        auto it = paths.find(path);
        if (parentKept) {
            ASSERT_NE(it, paths.end()) << path;
        } else {
            EXPECT_TRUE(names.count(path.substr(path.rfind('/') + 1))) << path;
            continue;
        }
        if (e.dir)
            continue;
        FileNode* n = rebuilt->GetNode(it->second, 0);
        ASSERT_NE(n, nullptr);
        const std::vector<uint8_t> want = kvtest::ReadAll(src / path);
        ASSERT_EQ(uint64_t(n->size), want.size()) << path;
        // The runs as they were: the old image reads back the file.
        std::vector<uint8_t> got;
        ASSERT_TRUE(kv::ntfs::ReadNtfsFileData(nullptr, throughOld, *n, uint32_t(want.size()), got)) << path;
        EXPECT_TRUE(got == want) << path << " read through the rebuilt runs";
        ++files;
        // On the formatted image, where nothing overwrote its clusters.
        if (kv::ntfs::ReadNtfsFileData(nullptr, *rebuilt, *n, uint32_t(want.size()), got) && got == want)
            ++sameNow;
    }
    EXPECT_GT(files, 100);
    EXPECT_GT(sameNow, files * 9 / 10) << "most old files keep their clusters after a format";
}

INSTANTIATE_TEST_SUITE_P(Formats, LostNtfsVolume,
                         ::testing::Values(Reformat{"QuickNtfs", kvtest::FormatNtfs, true, 64, 12},
                                           Reformat{"Fat16", kvtest::FormatFat, false, 64, 12},
                                           // The FATs cover the first 1040 records.
                                           Reformat{"Fat32", kvtest::FormatFat, false, 520, 52}),
                         [](const auto& info) { return std::string(info.param.what); });

struct Wipe {
    const char* what;
    bool gpt;
    bool bootSectors; // the volume's boot sector and its backup too
    bool loops;       // folders that are their own or each other's parent
};

// Sets the parent of a folder's $FILE_NAME attributes in the volume image.
void SetParent(std::vector<uint8_t>& volume, uint64_t record, uint64_t parent)
{
    uint64_t mftCluster;
    std::memcpy(&mftCluster, volume.data() + 0x30, 8);
    const size_t at = size_t(mftCluster * volume[0x0D] * 512 + record * 1024);
    uint16_t attr;
    std::memcpy(&attr, &volume[at + 0x14], 2);
    for (size_t a = at + attr; a + 8 < at + 1024;) {
        uint32_t type, length;
        std::memcpy(&type, &volume[a], 4);
        std::memcpy(&length, &volume[a + 4], 4);
        if (type == 0xFFFFFFFF || length < 16)
            break;
        if (type == 0x30) {
            uint16_t value;
            std::memcpy(&value, &volume[a + 0x14], 2);
            std::memcpy(&volume[a + value], &parent, 6);
        }
        a += length;
    }
}

class WipedDisk : public ::testing::TestWithParam<Wipe> {};

TEST_P(WipedDisk, TreeComesBackAfterTheTableIsGone)
{
    KV_ASSERT_MADE(kvtest::Need({"mkntfs", "ntfs-3g", "sfdisk", "sgdisk"}, true));
    kvtest::TempDir dir("wiped");
    const fs::path src = dir / "src", volume = dir / "volume.img", disk = dir / "disk.img";
    constexpr uint64_t kFirst = 2048, kSectors = 64 << 11;
    KV_ASSERT_MADE(MakeFilledNtfs(volume, src, 64, 12));
    std::set<std::string> looped;
    if (GetParam().loops) {
        std::map<std::string, uint64_t> inode;
        for (const kvtest::FlsEntry& e : kvtest::FlsListing(volume))
            inode[e.path] = e.inode;
        std::vector<uint8_t> bytes = kvtest::ReadAll(volume);
        SetParent(bytes, inode["dir00"], inode["dir00"]);
        SetParent(bytes, inode["dir01"], inode["dir02"]);
        SetParent(bytes, inode["dir02"], inode["dir01"]);
        kvtest::WriteAll(volume, bytes);
        looped = {"dir00", "dir01", "dir02"};
    }
    const uint64_t diskSectors = kFirst + kSectors + 2048;
    if (GetParam().gpt)
        KV_ASSERT_MADE(kvtest::MakeGptDisk(disk, diskSectors, {{kFirst, kSectors}}));
    else
        KV_ASSERT_MADE(kvtest::MakeMbrDisk(disk, diskSectors, {{kFirst, kSectors, 0x07}}));
    KV_ASSERT_MADE(kvtest::PlaceVolume(disk, volume, kFirst));
    const std::vector<uint8_t> zero(512, 0);
    kvtest::WriteSector(disk, 0, zero);
    if (GetParam().gpt)
        for (uint64_t s : {uint64_t(1), diskSectors - 1})
            kvtest::WriteSector(disk, s, zero);
    if (GetParam().bootSectors)
        for (uint64_t s : {kFirst, kFirst + kSectors - 1})
            kvtest::WriteSector(disk, s, zero);

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    scantest::StoreCleanup cleanup;
    const PartInfoList results = scantest::DeepScan(disk);
    const PartInfo* found = nullptr;
    for (const PartInfo& v : results)
        if (v.fileSystem == FS_NTFS && v.firstSector == kFirst && !found)
            found = &v;
    ASSERT_NE(found, nullptr);
    // Without a boot sector the volume is rebuilt from its records.
    EXPECT_EQ(found->sectorCount == kOpenEndedSectors, GetParam().bootSectors);
    if (looped.empty()) {
        ExpectTree(*found, src);
        return;
    }
    // The loops are cut: their folders and files end up in the lost-files
    // folder, the rest of the tree stays as it was.
    const std::map<std::string, uint32_t> paths = NodePaths(*found);
    const FileNode* lost = found->GetNode(NODE_ID_LOST, 0);
    ASSERT_NE(lost, nullptr);
    const std::string lostName = Utf8(lost->Name());
    // Each loop is cut once: its folders hang below the lost-files folder
    // with their files still in them.
    std::set<std::string> underLost;
    for (const auto& [p, id] : paths)
        if (p.rfind(lostName + "/", 0) == 0)
            for (size_t cut = p.find('/'); cut != std::string::npos; cut = p.find('/', cut + 1))
                underLost.insert(p.substr(cut + 1));
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const std::string path = fs::relative(entry.path(), src).string();
        const bool cut = looped.count(path.substr(0, path.find('/'))) != 0;
        EXPECT_TRUE(cut ? underLost.count(path) : paths.count(path)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, WipedDisk,
                         ::testing::Values(Wipe{"Mbr", false, false, false}, Wipe{"Gpt", true, false, false},
                                           Wipe{"GptAndBootSectors", true, true, false},
                                           Wipe{"SelfAndCyclicParents", true, true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- the rules on hand-made hits

struct Hits {
    std::vector<SectorInfo> list;
    ~Hits()
    {
        for (SectorInfo& e : list)
            FreeMftRecordKey(reinterpret_cast<void*>(uintptr_t(e.detail)));
    }
    // A record hit with a key of its own.
    SectorInfo& Add(uint64_t sector, uint32_t record, uint32_t parent = 5, uint8_t flags = MFT_KEY_IN_USE,
                    uint64_t dataSize = 0, uint64_t allocated = 0, const std::vector<uint8_t>& pairs = {})
    {
        auto* key = static_cast<uint8_t*>(AllocMem(kMftRecordKeyBytes, kMemTagScanDetail));
        std::memcpy(key, &parent, 4);
        std::memcpy(key + 4, &record, 4);
        std::memcpy(key + 28, &dataSize, 8);
        std::memcpy(key + 36, &allocated, 8);
        key[44] = flags;
        if (!pairs.empty()) {
            auto* p = static_cast<uint8_t*>(AllocMem(pairs.size(), kMemTagScanDetail));
            std::memcpy(p, pairs.data(), pairs.size());
            std::memcpy(key + 16, &p, 8);
            const auto n = uint16_t(pairs.size());
            std::memcpy(key + 26, &n, 2);
        }
        SectorInfo e;
        e.kind = STRUCT_FILE_RECORD;
        e.sector = sector;
        e.detail = reinterpret_cast<uintptr_t>(key);
        list.push_back(e);
        return list.back();
    }
};

TEST(MftRuns, RecordsTwoSectorsApartFormOneRun)
{
    struct Case {
        const char* what;
        uint32_t skip;       // record left out (0: none)
        uint32_t shiftFrom;  // records from here lie 8 sectors further (0: none)
        std::vector<size_t> runs;
        uint32_t moreThan = 50; // hits a run holds more of
    };
    const Case cases[] = {
        {"whole", 0, 0, {60}},
        {"a record missing", 130, 0, {59}},
        // Records 100-129 are too few; the search goes on at record 130.
        {"moved half", 0, 130, {}},
        {"moved after 51", 0, 151, {51}},
        {"moved half, short runs taken", 0, 130, {30, 30}, 15},
    };
    for (const Case& c : cases) {
        Hits hits;
        for (uint32_t r = 100; r < 160; ++r)
            if (r != c.skip)
                hits.Add(10000 + 2 * (r - 100) + (c.shiftFrom && r >= c.shiftFrom ? 8 : 0), r);
        std::vector<SectorInfo> run;
        std::vector<size_t> sizes;
        uint32_t cursor = 0;
        while (NextMftRun(hits.list, run, cursor, c.moreThan))
            sizes.push_back(run.size());
        EXPECT_EQ(sizes, c.runs) << c.what;
        EXPECT_EQ(cursor, hits.list.size()) << c.what;
    }
}

TEST(MftRuns, VoteOnTheVolumeStart)
{
    struct Case {
        std::vector<uint64_t> candidates;
        int decidedAt; // 1-based call, 0: never
        uint64_t start;
        uint64_t leader; // taken when nothing is decided: the most votes; 0: a tie, none
    };
    const Case cases[] = {
        {{2048, 2048, 2048}, 3, 2048, 2048},
        {{2048, 4096, 2048, 2048, 4096}, 5, 2048, 2048},
        {{2048, 4096, 4096, 2048, 8}, 0, 0, 0},
        {{4096, 2048, 2048, 8}, 0, 0, 2048},
        {{2048, 4096}, 0, 0, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}, 10, 9, 9},
        // Tied at the tenth call: voting goes on until one leads.
        {{1, 2, 3, 4, 5, 6, 8, 8, 9, 9, 9}, 11, 9, 9},
    };
    for (const Case& c : cases) {
        VolumeStartVote vote;
        int decided = 0;
        uint64_t start = 0;
        for (size_t i = 0; i < c.candidates.size() && !decided; ++i) {
            uint64_t v = c.candidates[i];
            if (vote.Add(v)) {
                decided = int(i + 1);
                start = v;
            }
        }
        EXPECT_EQ(decided, c.decidedAt);
        EXPECT_EQ(start, c.start);
        uint64_t leader = 0;
        EXPECT_EQ(vote.Leader(leader), c.leader != 0);
        EXPECT_EQ(leader, c.leader);
    }
    uint64_t none = 0;
    EXPECT_FALSE(VolumeStartVote().Leader(none));
}

// A folder of 40 files whose index fills two blocks, in a volume written at
// sector kStart of an image; blocks that list its children again (a copy, or
// other names at its numbers) lie where they would put the volume's start
// nearer its table than the true start, so they are read first. Which of
// them may place the volume. Kept in a disk image of two pieces (a live
// file), the second one, which holds the blocks, a cluster past the first:
// the volume starts where the table's piece lays the image out.
TEST(MftRuns, WhichIndexBuffersPlaceAVolume)
{
    namespace nv = kvtest::ntfsvol;
    constexpr uint64_t kStart = 2048, kSpc = nv::kClusterBytes / 512;
    // The volume's files named after `stem`; where its folder's blocks lie.
    struct Made {
        std::vector<uint8_t> image;
        uint32_t folder = 0;
        uint64_t blocks = 0; // first cluster of the folder's two blocks
        uint32_t capacity = 0;
    };
    const auto make = [](const std::u16string& stem) {
        nv::VolumeWriter v(160, false);
        std::vector<nv::Node> files;
        for (int i = 0; i < 40; ++i) {
            std::u16string name = stem + u" ";
            name += char16_t(u'0' + i / 10);
            name += char16_t(u'0' + i % 10);
            files.push_back(nv::File(name + u".bin", 5, nv::kClusterBytes, {{v.Allocate(1), 1}}));
        }
        Made m;
        m.folder = v.AddIndexedFolder(nv::Folder(u"photos"), files);
        m.capacity = v.RecordCapacity();
        m.image = v.Finish();
        m.blocks = v.Allocate(0) - 2 - 1; // the blocks, then $Bitmap's cluster
        return m;
    };
    const Made own = make(u"IMG"), other = make(u"DSC");
    ASSERT_EQ(std::memcmp(&own.image[own.blocks * nv::kClusterBytes], "INDX", 4), 0);
    // Copies 3 clusters on: they would start the volume 24 sectors later,
    // 8 sectors before the table (cluster 4).
    const uint64_t copyAt = kStart + (own.blocks + 3) * kSpc;
    const kv::SectorRange copies{copyAt, 2 * kSpc};

    struct Row {
        const char* what;
        bool copies;       // the blocks again, 3 clusters on
        bool otherNames;   // those copies name other files at the same numbers
        bool ownGone;      // the volume's own blocks are overwritten
        int live;          // the copies inside a live volume: 0 none, 1 in use, 2 free, 3 free in its index runs
        bool extension;    // the folder's index allocation lies in an extension record
        bool inPieces;     // in a disk image of two pieces, the blocks in the second
        uint64_t start;    // 0: not placed
    } rows[] = {
        {"its own blocks", false, false, false, 0, false, false, kStart},
        {"copies in a live volume's clusters in use", true, false, false, 1, false, false, kStart},
        {"copies in a live volume's index runs", true, false, false, 3, false, false, kStart},
        {"other names at its numbers", true, true, false, 0, false, false, kStart},
        {"copies alone in a live volume's free space", true, false, true, 2, false, false, kStart + 3 * kSpc},
        {"its index allocation in an extension record", false, false, false, 0, true, false, kStart},
        {"in a disk image in pieces", false, false, false, 0, false, true, kStart},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> disk(kStart * 512, 0);
        disk.insert(disk.end(), own.image.begin(), own.image.end());
        disk.resize(disk.size() + 64 * nv::kClusterBytes, 0);
        const size_t blockByte = size_t(kStart * 512 + own.blocks * nv::kClusterBytes);
        if (row.copies) {
            const Made& from = row.otherNames ? other : own;
            ASSERT_EQ(from.blocks, own.blocks);
            std::copy_n(&from.image[from.blocks * nv::kClusterBytes], 2 * nv::kClusterBytes, &disk[copyAt * 512]);
        }
        if (row.ownGone)
            std::fill_n(&disk[blockByte], 2 * nv::kClusterBytes, uint8_t(0));
        const uint64_t table = kStart + 4 * kSpc;
        const auto recordAt = [&](uint32_t r) { return &disk[(table + 2 * r) * 512]; };
        if (row.extension) {
            // The folder's record keeps its name and a list; its index
            // allocation goes to the table's last record.
            using kvtest::RecordBuilder;
            const uint32_t ext = own.capacity - 1;
            std::vector<uint8_t> list(0x20, 0);
            kvtest::PutLe(list, 0, 0xA0, 4);
            kvtest::PutLe(list, 4, 0x20, 2);
            kvtest::PutLe(list, 0x10, ext | (1ull << 48), 8);
            const std::vector<uint8_t> base =
                RecordBuilder(own.folder, 3)
                    .Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0, 0)))
                    .Attr(RecordBuilder::Resident(0x20, list))
                    .Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5 | (1ull << 48), u"photos", 1)))
                    .Finish();
            const std::vector<uint8_t> index =
                RecordBuilder(ext, 1, own.folder | (1ull << 48))
                    .Attr(RecordBuilder::NonResident(0xA0, nv::EncodeRuns({{own.blocks, 2}}), 2 * nv::kClusterBytes,
                                                     0, 1, 0, u"$I30"))
                    .Finish();
            std::copy(base.begin(), base.end(), recordAt(own.folder));
            std::copy(index.begin(), index.end(), recordAt(ext));
        }
        // The image's second piece, from the blocks on, a cluster further.
        const uint64_t cut = kStart + own.blocks * kSpc;
        if (row.inPieces)
            disk.insert(disk.begin() + ptrdiff_t(cut * 512), nv::kClusterBytes, uint8_t(0));
        kvtest::TempDir dir("placebuffers");
        const fs::path image = dir / "disk.img";
        kvtest::WriteAll(image, disk);

        Hits hits;
        for (uint32_t r = 0; r < own.capacity; ++r) {
            SectorInfo e;
            e.kind = STRUCT_FILE_RECORD;
            e.sector = table + 2 * r;
            if (std::memcmp(recordAt(r), "FILE", 4) == 0 && NewMftRecordKey(ScanSnapshot(), e, 0, recordAt(r)))
                hits.list.push_back(e);
        }
        std::vector<SectorInfo> indx;
        for (uint64_t s = kStart; (s + kSpc) * 512 <= disk.size(); s += kSpc)
            if (std::memcmp(&disk[s * 512], "INDX", 4) == 0) {
                SectorInfo e;
                e.kind = STRUCT_DIR_ENTRY;
                e.sector = s;
                e.detail = own.folder;
                indx.push_back(e);
            }
        LiveVolumes live;
        PartInfo holder; // the live volume that keeps the image as a file
        if (row.inPieces) {
            const uint64_t sectors = disk.size() / 512;
            FileNode n{};
            n.id = 64;
            n.parentId = NODE_ID_ROOT;
            n.SetName(u"disk.img");
            n.flags = NODE_IN_USE | NODE_OWN_RUNS;
            n.size = 1 << 20;
            const uint64_t runs[4] = {kStart, cut - kStart, cut + kSpc, 2048 - (cut - kStart)};
            n.runInfo = 2;
            n.fragments = static_cast<uint8_t*>(AllocMem(sizeof runs, 887));
            std::memcpy(n.fragments, runs, sizeof runs);
            holder.fileSystem = FS_NTFS;
            holder.sectorCount = sectors;
            ASSERT_NE(holder.Tree().InsertNode(n, 0, FS_NTFS), 0u);
            kv::VolumeUseMap used;
            used.clusterBytes = nv::kClusterBytes;
            used.used.assign(sectors / kSpc / 64 + 1, ~uint64_t(0));
            live.Add({0, sectors}, used, 0, 0, true, &holder);
        }
        if (row.live != 0) {
            kv::VolumeUseMap used;
            used.clusterBytes = nv::kClusterBytes;
            used.used = {row.live == 1 ? 3u : 0u};
            live.Add(copies, used, copies.first);
            if (row.live == 3)
                live.AddIndexRuns(std::vector<kv::SectorRange>{copies});
        }
        DevHandle h;
        ASSERT_TRUE(OpenFileAsDevice(kv::W(image.string()), h, 1));
        uint64_t first = 0;
        uint32_t spc = 0;
        EXPECT_EQ(PlaceNtfsVolume(h, first, spc, indx, hits.list, &live), row.start != 0);
        h.Close();
        EXPECT_EQ(first, row.start);
        EXPECT_EQ(spc, kSpc);
    }
}

// 4 KiB clusters: what the files' records tell of them, whatever share of
// the files is compressed.
TEST(MftRuns, ClusterSizeFromTheFilesRecords)
{
    const std::vector<uint8_t> twoClusters = {0x11, 0x02, 0x10, 0x00};
    // A compressed unit: 5 clusters, then a hole of 11.
    const std::vector<uint8_t> unit = {0x11, 0x05, 0x10, 0x01, 0x0B, 0x00};
    // Runs that do not count the allocation (the rest in other records).
    const std::vector<uint8_t> threeClusters = {0x11, 0x03, 0x10, 0x00};
    const uint8_t plain = MFT_KEY_IN_USE, packed = MFT_KEY_IN_USE | MFT_KEY_PACKED_DATA;
    const struct {
        const char* what;
        uint32_t plainFiles, packedFiles;
        std::vector<uint8_t> plainRuns, packedRuns;
        uint32_t partFiles = 3; // whose first record holds part of their runs
        uint8_t partFlags = MFT_KEY_IN_USE;
    } rows[] = {
        {"plain", 140, 0, twoClusters, unit},
        {"half compressed", 70, 70, twoClusters, unit},
        {"all compressed", 0, 140, twoClusters, unit},
        // Their slack then, compressed files left out.
        {"runs that do not count the allocation", 140, 140, threeClusters, threeClusters, 0},
        // Records whose attribute list says that runs go on elsewhere are
        // left out, however many.
        {"most runs go on in extension records", 0, 20, twoClusters, unit, 140,
         MFT_KEY_IN_USE | MFT_KEY_PACKED_DATA | MFT_KEY_ATTR_LIST},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Hits hits;
        // Slack of 100 to 4000 bytes in plain files, up to 60 KiB in
        // compressed ones (allocated by 64 KiB units).
        for (uint32_t r = 0; r < row.plainFiles; ++r)
            hits.Add(2 * r, 100 + r, 5, plain, 8192 - 100 - r * 28, 8192, row.plainRuns);
        for (uint32_t r = 0; r < row.packedFiles; ++r)
            hits.Add(1000 + 2 * r, 300 + r, 5, packed, 65536 - 100 - r * 400, 65536, row.packedRuns);
        // Outvoted.
        for (uint32_t r = 0; r < row.partFiles; ++r)
            hits.Add(2000 + 2 * r, 500 + r, 5, row.partFlags, 60000, 65536, twoClusters);
        uint32_t spc = 0;
        ASSERT_TRUE(EstimateClusterSize(hits.list, spc));
        EXPECT_EQ(spc, 8u);
    }
    // Folders, deleted files and files without runs say nothing.
    Hits none;
    none.Add(0, 20, 5, MFT_KEY_IN_USE | MFT_KEY_DIR, 100, 4096, twoClusters);
    none.Add(2, 21, 5, 0, 100, 4096, twoClusters);
    none.Add(4, 22, 5, MFT_KEY_IN_USE, 100, 4096);
    uint32_t spc = 0;
    EXPECT_FALSE(EstimateClusterSize(none.list, spc));
}

// Two formats of other cluster sizes at one place: the later table lies
// over the earlier one's first records, and the run is cut where the sizes
// the records' allocations give change for good.
TEST(MftRuns, ARunIsCutWhereItsRecordsClusterSizeChanges)
{
    const std::vector<uint8_t> twoClusters = {0x11, 0x02, 0x10, 0x00};
    // 'k': 2 clusters of 1 KiB, 'f': 2 of 4 KiB, '.': a resident file; in
    // capitals, deleted records (their $DATA header kept as it was).
    const struct {
        const char* records;
        std::vector<size_t> parts;
        size_t leftOut;
    } rows[] = {
        {"kkkkkkkk.kkkk", {13}, 0},
        {"kkkkk.kk..ffff.ffff", {10, 9}, 0},
        // A size that few records in a row give is left out.
        {"ffffffff.fkkff.ffff", {17}, 2},
        {"kkkkkkfff", {6}, 3},
        // A sole other size among records that tell nothing cuts nothing.
        {"..k..", {5}, 0},
        // Deleted records of an earlier format past the later table.
        {"ffffff.fKKKKKKKK", {8, 8}, 0},
        {"ffffffKffff.FF", {13}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.records);
        Hits hits;
        for (uint32_t i = 0; row.records[i]; ++i) {
            const char c = row.records[i];
            const uint8_t inUse = std::islower(c) || c == '.' ? MFT_KEY_IN_USE : 0;
            if (c == '.')
                hits.Add(2 * i, 64 + i, 5, MFT_KEY_IN_USE | MFT_KEY_RESIDENT, 300);
            else
                hits.Add(2 * i, 64 + i, 5, inUse, 1500, std::tolower(c) == 'k' ? 2048 : 8192, twoClusters);
        }
        size_t leftOut = 0;
        std::vector<size_t> sizes;
        for (const auto& part : SplitByClusterSize(hits.list, leftOut))
            sizes.push_back(part.size());
        EXPECT_EQ(sizes, row.parts);
        EXPECT_EQ(leftOut, row.leftOut);
    }
}

} // namespace
