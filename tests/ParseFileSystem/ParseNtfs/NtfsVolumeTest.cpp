// Whole volumes made with mkntfs and ntfs-3g, listed by the parser and
// checked against The Sleuth Kit on the same image: names and paths (live
// and deleted), sizes and times, and every file's content read through our
// runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "Base/DateTime.h"
#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "device/DeletedData.h"
#include "device/FileRun.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/NtfsVolumeWriter.h"
#include "support/Options.h"
#include "support/Settings.h"

using namespace kv::ntfs;
namespace fs = std::filesystem;

namespace {

// dir owns the temporary folder, so the image lives as long as the map entry. made holds the
// outcome of the last build step, and MakeVolume stops at the first step that fails.
struct Volume {
    std::unique_ptr<kvtest::TempDir> dir;
    fs::path image;
    uint32_t clusterBytes = 0;
    kvtest::Made made;
};

// The populated volume of one cluster size, made once per suite.
Volume MakeVolume(uint32_t clusterBytes)
{
    Volume v;
    v.clusterBytes = clusterBytes;
    v.dir = std::make_unique<kvtest::TempDir>("ntfs");
    v.image = *v.dir / "vol.img";
    // Label KvLabel and the cluster size under test; the label is checked in
    // LabelFreeSpaceAndBitmap.
    if (v.made = kvtest::MakeNtfsImage(v.image, 48, "-L KvLabel -c " + std::to_string(clusterBytes)); !v.made.ok())
        return v;
    // Held in an optional so the mount can be released at 587, before ntfsfallocate works on the
    // image directly.
    std::optional<kvtest::VolumeMount> m(std::in_place, v.image, kvtest::MountFs::Ntfs);
    if (v.made = m->made(); !v.made.ok())
        return v;
    const std::string M = kvtest::Quote(m->dir().string());
    const std::string cb = std::to_string(clusterBytes);
    // Builds one case per check. It makes nested and non-ASCII names, a 100000-byte file and an
    // empty one, and one-cluster files with the odd ones removed to leave gaps. frag.bin grows in
    // two-cluster steps between h files, so it splits into runs. It makes a sparse file, ext with
    // 60 streams, then data appended after the g-file holes, and c.txt in comp, given attribute
    // bits. junk is removed so prealloc.bin can take its clusters, and a deleted folder tree and
    // file are left behind.
    std::string script = "set -e; cd " + M + ";"
        "mkdir -p a/b/c del/sub comp;"
        "echo hello > a/b/c/x.txt;"
        "printf 'Zürich' > 'a/ünı 日本.txt';"
        "head -c 100000 /dev/urandom > a/big.bin;"
        ": > empty.txt;"
        "for i in $(seq 1 24); do head -c " + cb + " /dev/urandom > f$i; done;"
        "for i in $(seq 1 2 24); do rm f$i; done;"
        "for i in $(seq 1 6); do head -c $((" + cb + " * 2)) /dev/urandom >> frag.bin; head -c " + cb + " /dev/urandom > h$i; done;"
        "truncate -s 5M sparse.bin; printf abc | dd of=sparse.bin bs=1 seek=3000000 conv=notrunc 2>/dev/null;"
        "touch ext;"
        "python3 -c \"import os\nfor i in range(60): os.setxattr('ext','user.stream_with_long_name_%d'%i,b'y'*300)\";"
        "head -c 4096 /dev/urandom >> ext;"
        "for i in $(seq 1 16); do head -c " + cb + " /dev/urandom > g$i; done;"
        "for i in $(seq 1 2 16); do rm g$i; done;"
        "head -c $((" + cb + " * 12)) /dev/urandom >> ext;"
        "python3 -c \"import os; os.setxattr('comp','system.ntfs_attrib_be',(0x800).to_bytes(4,'big'))\";"
        "python3 -c \"open('comp/c.txt','w').write(''.join('line %d of a compressible text\\n' % i for i in range(9000)))\";"
        "head -c 3000000 /dev/urandom > junk; sync; rm junk; : > prealloc.bin;"
        "echo gone > del/g1; echo gone2 > del/sub/g2; echo bye > gone.txt; sync;"
        "rm -r del gone.txt";
    v.made = kvtest::Sh("bash -c " + kvtest::Quote(script));
    // Unmounts before ntfsfallocate writes to the image.
    m.reset();
    // Space given ahead of writing, over the bytes of a deleted file: the
    // file wrote none of it.
    if (v.made.ok())
        v.made = kvtest::Sh("ntfsfallocate -l 3000000 " + kvtest::Quote(v.image.string()) + " prealloc.bin >/dev/null");
    return v;
}

// result stays 0 when the device cannot be opened.
struct Parsed {
    PartInfo part;
    NtfsParseReport report;
    int result = 0;
};

Parsed ParseImage(const fs::path& image)
{
    Parsed p;
    p.part = fstest::VolumeRecord(image);
    DevHandle dev;
    if (!p.part.OpenDevice(dev))
        return p;
    kv::DevSectorSource src(dev);
    std::atomic<int> run{0};
    p.result = ParseNtfsVolume(&run, p.part, src, fstest::Env(), &p.report);
    dev.Close();
    return p;
}

std::string Stamp(PackedDateTime t)
{
    const auto f = kv::UnpackDateTime(t);
    char buf[32];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", f.year, f.month, f.day, f.hour, f.minute, f.second);
    return buf;
}

class NtfsVolumeTest : public ::testing::TestWithParam<uint32_t> {
protected:
    // One volume per cluster size, built at the first SetUp that asks for it and freed in
    // TearDownTestSuite. A failed build is kept too, so each test of that size reports it without
    // building again.
    static std::map<uint32_t, Volume>& Volumes()
    {
        static std::map<uint32_t, Volume> v;
        return v;
    }
    void SetUp() override
    {
        KV_REQUIRE_TOOLS("fls", "icat", "istat", "blkls", "python3", "ntfsfallocate");
        auto& vols = Volumes();
        if (!vols.count(GetParam()))
            vols[GetParam()] = MakeVolume(GetParam());
        vol = &vols[GetParam()];
        KV_ASSERT_MADE(vol->made);
    }
    static void TearDownTestSuite() { Volumes().clear(); }
    Volume* vol = nullptr;
};

TEST_P(NtfsVolumeTest, ListingMatchesFlsLiveAndDeleted)
{
    Parsed p = ParseImage(vol->image);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.report.tornRecords, 0u);
    EXPECT_EQ(p.report.overLimit, 0u);

    std::set<std::pair<std::string, bool>> ours;
    std::multiset<std::string> ourDeletedNames;
    for (uint32_t id = 1; id < p.part.NodeCount(); ++id) {
        const FileNode* n = p.part.GetNode(id);
        // The root and lost-files nodes have no counterpart in fls.
        if (!n || id == NODE_ID_ROOT || id == NODE_ID_LOST)
            continue;
        ours.insert({fstest::NodePath(p.part, id), !n->IsLive()});
        if (!n->IsLive())
            ourDeletedNames.insert(kv::U8(WString(n->Name())));
    }
    std::set<std::pair<std::string, bool>> theirs;
    int orphans = 0;
    for (const auto& l : kvtest::FlsListing(vol->image)) {
        if (l.virtualEntry || l.path.rfind("$OrphanFiles/OrphanFile-", 0) == 0)
            continue; // TSK's own entries
        // An entry TSK could only list as an orphan must still match one of our deleted names;
        // substr(13) strips "$OrphanFiles/".
        if (l.path.rfind("$OrphanFiles/", 0) == 0) {
            ++orphans;
            EXPECT_TRUE(ourDeletedNames.count(l.path.substr(13))) << l.path;
            continue;
        }
        theirs.insert({l.path, l.deleted});
    }
    for (const auto& t : theirs)
        EXPECT_TRUE(ours.count(t)) << "missing: " << t.first << (t.second ? " (deleted)" : "");
    // Our extra entries fail only when they are deleted, lie outside FileLost/ and TSK listed no
    // orphans, since we may have placed an orphan in a folder.
    for (const auto& o : ours)
        if (!theirs.count(o) && o.first.rfind("FileLost/", 0) != 0 && o.second && orphans == 0)
            ADD_FAILURE() << "extra: " << o.first;
    for (const char* want : {"a/b/c/x.txt", "a/ünı 日本.txt", "ext", "frag.bin", "sparse.bin", "comp/c.txt"})
        EXPECT_TRUE(ours.count({want, false})) << want;
    for (const char* gone : {"del", "del/g1", "del/sub/g2", "gone.txt"})
        EXPECT_TRUE(ours.count({gone, true})) << gone;
    EXPECT_GE(p.report.deletedFiles, 3u);
    EXPECT_GE(p.report.deletedFolders, 2u);
}

TEST_P(NtfsVolumeTest, ContentSizesAndTimesMatchIcatAndIstat)
{
    Parsed p = ParseImage(vol->image);
    ASSERT_EQ(p.result, 1);
    DevHandle dev;
    ASSERT_TRUE(p.part.OpenDevice(dev));
    kv::DevSectorSource src(dev);
    bool sawSparse = false, sawFragmented = false, sawExtension = false, sawCompressed = false, sawUnwritten = false;
    int checked = 0;
    // Node ids match MFT record numbers here, as icat is called with the same id; the low ids are
    // skipped.
    for (uint32_t id = 16; id < p.part.NodeCount(); ++id) {
        FileNode* n = p.part.GetNode(id);
        if (!n || n->IsDir() || n->Name()[0] == u'$')
            continue; // metadata files may sit under fresh ids
        const std::string name = fstest::NodePath(p.part, id);
        const auto want = kvtest::IcatBytes(vol->image, id);
        // Deleted files whose content icat cannot give back are not compared.
        if (!n->IsLive() && want.empty())
            continue;
        SCOPED_TRACE(name);
        const uint64_t size = n->size;
        ASSERT_EQ(size, want.size());
        std::vector<uint8_t> got(n->size);
        const NtfsReadResult r = ReadNtfsStream(src, p.part, *n, 0, std::span<uint8_t>(got.data(), got.size()));
        EXPECT_EQ(r.status, NtfsReadStatus::Ok);
        EXPECT_TRUE(got == want);
        ++checked;

        std::vector<NtfsRun> runs;
        const bool compressed = n->flags & NODE_NTFS_COMPRESSED;
        sawCompressed |= compressed;
        if (compressed) {
            // Raw clusters of a compressed file are not its content, so the runs must be refused;
            // continue also skips the run and time checks.
            EXPECT_FALSE(GetNtfsFileRuns(src, p.part, *n, runs)) << "raw clusters of a compressed file";
            continue;
        }
        if (n->size == 0 || (n->flags & NODE_RESIDENT))
            continue; // a resident value's run is its record, not the content
        ASSERT_TRUE(GetNtfsFileRuns(src, p.part, *n, runs));
        // Reads ext's base record through the MFT extents: an attribute list there and no data
        // proves the fixture moved the data out.
        if (name == "ext") {
            // The fixture must really keep the data outside the base record.
            std::vector<NtfsRun> mft;
            // mftExtents is a flat array of pairs: start sector, then sector count.
            for (uint32_t i = 0; i < p.part.TreeIfAny()->mftExtentCount; ++i) {
                NtfsRun r;
                r.startSector = p.part.TreeIfAny()->mftExtents[2 * i];
                r.sectorCount = p.part.TreeIfAny()->mftExtents[2 * i + 1];
                mft.push_back(r);
            }
            NtfsVolume v;
            ASSERT_TRUE(VolumeFromPart(p.part, v));
            std::vector<uint8_t> rec;
            ASSERT_EQ(ReadMftRecordAt(src, v, mft, id, rec), FixupResult::Ok);
            MftRecordInfo base;
            ASSERT_TRUE(DecodeMftRecord(Bytes(rec.data(), rec.size()), id, base));
            sawExtension = base.hasAttrList && base.data.empty();
        }
        sawFragmented |= runs.size() > 1 && name == "frag.bin";
        if (name == "prealloc.bin") {
            // Zeros past the initialized size (0), though its clusters
            // hold the deleted file's bytes.
            EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0; }));
            EXPECT_TRUE(std::all_of(runs.begin(), runs.end(), [](const NtfsRun& r) { return r.sparse; }));
            std::vector<NtfsRun> allocated;
            ASSERT_TRUE(GetNtfsAllocatedRuns(p.part, *n, allocated));
            // Reads the first allocated run directly: any nonzero byte is junk's data, which a
            // stream read must hide as zeros.
            std::vector<uint8_t> held(allocated.front().sectorCount * 512);
            ASSERT_FALSE(allocated.front().sparse);
            ASSERT_EQ(src.Read(allocated.front().startSector, uint32_t(allocated.front().sectorCount), held.data()), 1);
            sawUnwritten = std::any_of(held.begin(), held.end(), [](uint8_t b) { return b != 0; });
        }
        // The runs as copy-out uses them: whole sectors, holes as zeros.
        std::vector<uint8_t> viaRuns;
        for (const NtfsRun& run : runs) {
            std::vector<uint8_t> buf(run.sectorCount * 512, 0);
            if (run.sparse)
                sawSparse = true;
            else
                ASSERT_EQ(src.Read(run.startSector, static_cast<uint32_t>(run.sectorCount), buf.data()), 1);
            viaRuns.insert(viaRuns.end(), buf.begin(), buf.end());
        }
        // Runs cover whole sectors, so they can run past the file size; the tail is cut off before
        // comparing.
        ASSERT_GE(viaRuns.size(), want.size());
        viaRuns.resize(want.size());
        EXPECT_TRUE(viaRuns == want);

        if (n->IsLive()) {
            // TZ=UTC fixes istat's zone so its text can be compared with Stamp; "Created:\t" is 9
            // characters and "File Modified:\t" 15.
            const auto st = kvtest::Run("TZ=UTC istat " + kvtest::Quote(vol->image.string()) + " " + std::to_string(id));
            const auto created = st.output.find("Created:\t");
            const auto modified = st.output.find("File Modified:\t");
            ASSERT_NE(created, std::string::npos);
            EXPECT_EQ(st.output.substr(created + 9, 19), Stamp(n->createTime));
            EXPECT_EQ(st.output.substr(modified + 15, 19), Stamp(n->modifyTime));
        }
    }
    dev.Close();
    EXPECT_GE(checked, 10);
    EXPECT_TRUE(sawSparse);
    EXPECT_TRUE(sawFragmented);
    EXPECT_TRUE(sawUnwritten) << "the preallocated file's clusters hold nothing but zeros";
    // The extension-record and compression cases are expected only at 4096-byte clusters.
    if (GetParam() == 4096) {
        EXPECT_TRUE(sawExtension) << "data in an extension record behind an attribute list";
        EXPECT_TRUE(sawCompressed);
    }
}

TEST_P(NtfsVolumeTest, LabelFreeSpaceAndBitmap)
{
    Parsed p = ParseImage(vol->image);
    DevHandle dev;
    ASSERT_TRUE(p.part.OpenDevice(dev));
    kv::DevSectorSource src(dev);
    EXPECT_TRUE(ReadNtfsLabel(src, p.part));
    EXPECT_EQ(kv::U8(p.part.label), "KvLabel");

    std::vector<uint8_t> bitmap;
    ASSERT_TRUE(LoadNtfsBitmap(nullptr, src, p.part, bitmap));
    // Record 6 is $Bitmap; the loaded bitmap must match its bytes.
    EXPECT_TRUE(bitmap == kvtest::IcatBytes(vol->image, 6));

    NtfsVolume v;
    ASSERT_TRUE(VolumeFromPart(p.part, v));
    const auto blkls = kvtest::Run("blkls -A " + kvtest::Quote(vol->image.string()) + " | wc -c");
    // blkls -A prints the bytes of unallocated clusters: 40960000 bytes at 4096-byte clusters
    // would make 10000 free.
    const uint64_t freeClusters = std::stoull(blkls.output) / vol->clusterBytes;
    ASSERT_TRUE(GetNtfsFreeSpace(src, p.part));
    EXPECT_EQ(p.part.freeSectors, p.part.sectorCount - (v.boot.TotalClusters() - freeClusters) * v.boot.sectorsPerCluster);

    // Free-cluster questions against the bitmap itself, over unaligned ranges.
    const uint64_t spc = v.boot.sectorsPerCluster;
    // A fixed seed keeps the ranges the same on every run.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 2000; ++i) {
        // Starts up to 4000 sectors past the end, to cover ranges outside the volume.
        const uint64_t a = rng() % (p.part.sectorCount + 4000);
        // Odd rounds use short ranges (under 64 sectors), even rounds long ones.
        const uint64_t b = a + rng() % (i % 2 ? 64 : 20000);
        int want = 0;
        const uint64_t last = std::min<uint64_t>(b, p.part.sectorCount - 1);
        // Reference answer: every cluster from a/spc to last/spc, clipped to the volume and the
        // bitmap; any clear bit makes want 1. With spc 8, a=17 and b=30 test clusters 2 and 3, and
        // a past the end gives 0.
        for (uint64_t c = a / spc; a < p.part.sectorCount && c <= last / spc && c < bitmap.size() * 8; ++c)
            want |= !((bitmap[c / 8] >> (c % 8)) & 1);
        ASSERT_EQ(NtfsRangeHasFreeCluster(p.part, bitmap, a, b), want) << a << ".." << b;
    }
    dev.Close();
}

// The clusters a live file allocated and never wrote (prealloc.bin, over a
// deleted file's bytes) are free in the map of the volume's deleted files
// wherever they are listed: apart from the live ones (a deep scan), or
// alone, the live files gone (the deleted-files mode).
TEST_P(NtfsVolumeTest, TheDeletedFilesAloneHaveTheWholeVolumesMap)
{
    RegisterNtfsParser();
    Parsed whole = ParseImage(vol->image);
    ASSERT_EQ(whole.result, 1);
    DevHandle dev;
    ASSERT_TRUE(whole.part.OpenDevice(dev));
    const auto useMap = kv::GetDeletedDataOps(FS_NTFS).useMap;
    kv::VolumeUseMap want;
    ASSERT_TRUE(useMap(whole.part, dev, want));
    std::vector<uint8_t> bitmap;
    kv::DevSectorSource src(dev);
    ASSERT_TRUE(LoadNtfsBitmap(nullptr, src, whole.part, bitmap));
    uint64_t used = 0;
    for (uint64_t w : want.used)
        used += uint64_t(__builtin_popcountll(w));
    // The map counts fewer used clusters than the bitmap, because prealloc.bin's unwritten
    // clusters count as free in it.
    ASSERT_LT(used, CountUsedClusters(bitmap, bitmap.size() * 8)) << "no clusters allocated and never written";

    // Fresh parses for each, since PickDeletedFiles and AddScanPart work on the parts given to
    // them.
    Parsed split = ParseImage(vol->image), alone = ParseImage(vol->image);
    PartInfo deleted;
    ASSERT_EQ(PickDeletedFiles(&split.part, &deleted, false), 1);
    PartInfoList found;
    AddScanPart(2, &alone.part, &found, false);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(alone.part.NodeCount(), 0u) << "the live files are gone";
    // Both ways of listing the deleted files alone must give the same used clusters as the whole
    // volume.
    for (const PartInfo* part : {&deleted, &found[0]}) {
        kv::VolumeUseMap got;
        ASSERT_TRUE(useMap(*part, dev, got));
        EXPECT_EQ(got.clusterBytes, want.clusterBytes);
        EXPECT_TRUE(got.used == want.used);
    }
    dev.Close();
}

TEST_P(NtfsVolumeTest, DamagedVolumesParseWithWhatCanBeTrusted)
{
    // Record 0 wiped: the table is found through $MFTMirr.
    const fs::path img = *vol->dir / "damaged.img";
    fs::copy_file(vol->image, img, fs::copy_options::overwrite_existing);
    Parsed clean = ParseImage(img);
    NtfsVolume v;
    ASSERT_TRUE(VolumeFromPart(clean.part, v));
    uint64_t aSector = 0, bSector = 0;
    std::vector<NtfsRun> mft;
    for (uint32_t i = 0; i < clean.part.TreeIfAny()->mftExtentCount; ++i) {
        NtfsRun r;
        r.startSector = clean.part.TreeIfAny()->mftExtents[2 * i];
        r.sectorCount = clean.part.TreeIfAny()->mftExtents[2 * i + 1];
        mft.push_back(r);
    }
    ASSERT_TRUE(MftRecordSector(mft, 64, 1024, aSector));
    {
        std::fstream f(img, std::ios::in | std::ios::out | std::ios::binary);
        std::vector<char> zero(1024, 0);
        // Zeros record 0, the MFT's own record, at its first cluster, so the table must be found
        // through $MFTMirr.
        f.seekp(static_cast<std::streamoff>(v.boot.mftCluster * v.boot.ClusterBytes()));
        f.write(zero.data(), zero.size());
        // Record 65 (a/b) made its own parent, record 66 torn.
        std::vector<uint8_t> rec(1024);
        bSector = aSector + 2;
        f.seekg(static_cast<std::streamoff>(bSector * 512));
        f.read(reinterpret_cast<char*>(rec.data()), 1024);
        kv::ntfs::Bytes rb(rec.data(), rec.size());
        const uint16_t firstAttr = kv::ntfs::Le16(rb, 0x14);
        // Walks the attributes from the offset at 0x14 until it finds the file-name attribute
        // (0x30), the end marker or a zero length.
        for (size_t pos = firstAttr; pos + 8 < 1024;) {
            const uint32_t type = kv::ntfs::Le32(rb, pos), len = kv::ntfs::Le32(rb, pos + 4);
            if (type == 0x30) {
                // Puts 65 in the six-byte parent record number at the start of the file-name
                // value, making the folder its own parent.
                kvtest::PutLe(rec, pos + kv::ntfs::Le16(rb, pos + 0x14), 65, 6);
                break;
            }
            if (type == 0xFFFFFFFF || len == 0)
                break;
            pos += len;
        }
        f.seekp(static_cast<std::streamoff>(bSector * 512));
        f.write(reinterpret_cast<const char*>(rec.data()), 1024);
        // Record 66 starts at bSector + 2. Overwriting the last two bytes of its first sector
        // breaks the fixup check, so the record reads as torn.
        f.seekp(static_cast<std::streamoff>((bSector + 2) * 512 + 510));
        f.write("\x55\x66", 2);
    }
    Parsed p = ParseImage(img);
    ASSERT_EQ(p.result, 1);
    EXPECT_TRUE(p.report.mftFromMirror);
    EXPECT_GE(p.report.tornRecords, 1u);
    EXPECT_EQ(p.part.GetNode(66), nullptr);
    const FileNode* b = p.part.GetNode(65);
    ASSERT_NE(b, nullptr);
    const uint32_t parent = b->parentId;
    // A folder that is its own parent cannot reach the root, so it is put under the lost-files
    // node.
    EXPECT_EQ(parent, uint32_t(NODE_ID_LOST));
    EXPECT_NE(p.part.GetNode(67), nullptr); // x.txt still listed, under its lost folder
}

// Names the instances c4096 and c65536.
INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsVolumeTest, ::testing::Values(4096u, 65536u),
                         [](const auto& info) { return "c" + std::to_string(info.param); });

TEST(NtfsParseGate, ParsesOnlyWhenFileSystemParsingIsOn)
{
    kvtest::TempDir dir("gate");
    const fs::path img = dir / "v.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 8));
    PartInfo part = fstest::VolumeRecord(img);
    std::atomic<int> run{0};
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, false);
    // Gives 0 without parsing while file-system parsing is off.
    EXPECT_EQ(ParseNtfsFileSys(&run, part, fstest::Env()), 0);
    options.Set(&kv::EngineOptions::parseFileSys, true);
    ASSERT_EQ(ParseNtfsFileSys(&run, part, fstest::Env()), 1);
    uint32_t mft = 0;
    for (uint32_t id = 1; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id); n && n->Name() == u"$MFT")
            mft = id;
    EXPECT_GE(mft, uint32_t(NODE_ID_FIRST)) << "$MFT listed under a fresh id";

    // Metadata files left out on request; a stopped parse reports failure.
    options.Set(&kv::EngineOptions::noNtfsMateFile, true);
    PartInfo quiet = part;
    // tree is reset so the parse builds the listing again from the volume.
    quiet.tree.reset();
    ASSERT_EQ(ParseNtfsFileSys(&run, quiet, fstest::Env()), 1);
    for (uint32_t id = 1; id < quiet.NodeCount(); ++id) {
        if (const FileNode* n = quiet.GetNode(id); n && id != NODE_ID_ROOT && id != NODE_ID_LOST) {
            EXPECT_NE(n->Name()[0], u'$') << kv::U8(WString(n->Name()));
        }
    }
    options.Set(&kv::EngineOptions::noNtfsMateFile, false);
    // A run flag of 2 stops the parse, which then returns 0.
    run = 2;
    PartInfo stopped = part;
    stopped.tree.reset();
    EXPECT_EQ(ParseNtfsFileSys(&run, stopped, fstest::Env()), 0);
}

// A file given space ahead of its writing (a virtual disk, a download)
// whose run list fills several extension records: joined, its runs are
// holes past its initialized size and end inside the sector that holds it;
// its clusters wholly past it are free in the volume's map, as for a file
// of one record. The clusters hold older bytes throughout.
TEST(NtfsAllocatedAhead, RunsOfSeveralRecordsAreCutAtTheInitializedSizeAndFreeInTheMapPastIt)
{
    namespace nv = kvtest::ntfsvol;
    nv::VolumeWriter v(200, false);
    // 600 clusters full of older bytes, pattern 3, that the file never writes; the 3-cluster head
    // holds the written bytes.
    const uint64_t unwritten = v.Allocate(600);
    const uint64_t head = v.Allocate(3);
    v.Write(unwritten, kvtest::PatternBytes(600 * nv::kClusterBytes, 3));
    // The initialized size ends 1000 bytes into the head's third cluster.
    const uint64_t written = 2 * nv::kClusterBytes + 1000;
    std::vector<uint8_t> want = kvtest::PatternBytes(3 * nv::kClusterBytes, 4);
    v.Write(head, want);
    // The head, then the rest in one-cluster runs out of order.
    std::vector<nv::Run> runs = {{head, 3}};
    // Each pair of clusters is listed in reverse, so no two runs merge and the 601 runs spill over
    // several extension records.
    for (uint64_t c = 0; c < 600; c += 2)
        runs.insert(runs.end(), {{unwritten + c + 1, 1}, {unwritten + c, 1}});
    nv::Node file = nv::File(u"disk.vhd", 5, 603 * nv::kClusterBytes, runs);
    file.initialized = written;
    const uint32_t record = v.Add(file);
    // The records between the file and next.txt are its extension records, and there must be at
    // least two.
    ASSERT_GE(v.Add(nv::File(u"next.txt", 5, 10)) - record - 1, 2u) << "its runs fit fewer than two extension records";
    kvtest::TempDir dir("ahead");
    const fs::path image = dir / "vol.img";
    kvtest::WriteAll(image, v.Finish());
    // Expected content: the head's bytes up to the initialized size, then zeros out to 603
    // clusters.
    want.resize(written);
    want.resize(603 * nv::kClusterBytes, 0);

    RegisterNtfsParser();
    Parsed p = ParseImage(image);
    ASSERT_EQ(p.result, 1);
    const uint32_t id = fstest::FindByPath(p.part, "disk.vhd");
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(p.part.GetNode(id)->flags & NODE_OWN_RUNS);

    // The runs every reader takes, read as they read them.
    std::vector<FileRun> got;
    ASSERT_EQ(GetNodeRuns(p.part, id, got), 1);
    DevHandle dev;
    ASSERT_TRUE(p.part.OpenDevice(dev));
    kv::DevSectorSource src(dev);
    std::vector<uint8_t> viaRuns;
    uint64_t dataSectors = 0;
    for (const FileRun& r : got) {
        std::vector<uint8_t> buf(r.sectorCount * 512, 0);
        // Runs at or above kZeroReadFirstSector are not read from the disk; they stay as zeros.
        if (r.startSector < kZeroReadFirstSector) {
            ASSERT_EQ(src.Read(r.startSector, uint32_t(r.sectorCount), buf.data()), 1);
            dataSectors += r.sectorCount;
            // Only the run that ends in the sector holding the last initialized byte has
            // lastSectorBytes set. written % 512 is 488 when the cluster size is a multiple of
            // 512.
            EXPECT_EQ(r.lastSectorBytes, dataSectors * 512 == (written + 511) / 512 * 512 ? written % 512 : 0u);
        }
        // Applied to each run, as readers do, before appending.
        ZeroPastRunData(r, 0, buf);
        viaRuns.insert(viaRuns.end(), buf.begin(), buf.end());
    }
    EXPECT_EQ(dataSectors, (written + 511) / 512);
    viaRuns.resize(want.size());
    EXPECT_TRUE(viaRuns == want);
    std::vector<uint8_t> stream(want.size());
    EXPECT_EQ(ReadNtfsStream(src, p.part, *p.part.GetNode(id), 0, stream).status, NtfsReadStatus::Ok);
    EXPECT_TRUE(stream == want);

    kv::VolumeUseMap map;
    ASSERT_TRUE(kv::GetDeletedDataOps(FS_NTFS).useMap(p.part, dev, map));
    for (uint64_t c = head; c < head + 3; ++c)
        EXPECT_TRUE(map.InUse(c)) << c;
    // FirstUsed gives the range's end when no cluster in it is in use, so none of the 600
    // unwritten clusters counts as used.
    EXPECT_EQ(map.FirstUsed(unwritten, unwritten + 600), unwritten + 600);
    dev.Close();
}

} // namespace
