// kvprobe on images made by the real tools: NTFS volumes filled through
// ntfs-3g must be listed with every file and its size, and recover must write
// the same bytes, only inside the output folder; volumes of every file system
// made with the tools' default options must list as The Sleuth Kit lists
// them, with the same contents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Probe() { return BinPath("kvprobe"); }
std::string Field(const std::string& line, const std::string& key) { return JsonField(line, key); }

struct Written {
    std::string path; // inside the volume, "/" separated
    std::vector<uint8_t> data;
    bool deleted = false;
};

// Makes an NTFS volume file and fills it; returns false (with a reason) when
// a tool fails.
bool MakeNtfsVolume(const fs::path& img, uint64_t bytes, std::vector<Written>& files, std::string& why)
{
    MakeSparseFile(img, bytes);
    CmdResult r = kvtest::Run("mkntfs -F -Q " + Quote(img.string()) + " 2>&1");
    if (r.exitCode != 0) {
        why = "mkntfs: " + r.output;
        return false;
    }
    Mount m(img, "ntfs-3g {img} {dir}");
    if (!m.ok()) {
        why = "ntfs-3g: " + m.error();
        return false;
    }
    files = {
        {"/docs/a.txt", PatternBytes(6, 1)},
        {"/docs/sub/big.bin", PatternBytes(300000, 2)},    // several clusters
        {"/docs/sub/deeper/frag.dat", PatternBytes(70000, 3)},
        {"/small.dat", PatternBytes(700, 4)},              // resident in its record
        {"/empty.bin", {}},
        {"/back\\slash.txt", PatternBytes(10, 5)},         // a separator of another system
        {"/docs/gone.bin", PatternBytes(20000, 6), true},  // deleted after writing
        {"/gone-small.txt", PatternBytes(100, 7), true},
    };
    for (const Written& w : files) {
        fs::path p = m.dir() / w.path.substr(1);
        fs::create_directories(p.parent_path());
        WriteAll(p, w.data);
    }
    fs::create_directories(m.dir() / "emptydir");
    kvtest::Run("sync");
    for (const Written& w : files)
        if (w.deleted)
            fs::remove(m.dir() / w.path.substr(1));
    m.Unmount();
    return true;
}

std::map<std::string, std::string> ByPath(const std::vector<std::string>& lines, const char* type)
{
    std::map<std::string, std::string> out;
    for (const std::string& l : lines)
        if (Field(l, "type") == type)
            out[Field(l, "path")] = l;
    return out;
}

void CheckListing(const std::string& output, const std::vector<Written>& files, uint64_t firstSector)
{
    const std::vector<std::string> lines = JsonLines(output);
    ASSERT_FALSE(lines.empty()) << output;
    EXPECT_EQ(Field(lines[0], "type"), "volume");
    EXPECT_EQ(Field(lines[0], "index"), "0");
    EXPECT_EQ(Field(lines[0], "fs"), "NTFS");
    EXPECT_EQ(Field(lines[0], "first_sector"), std::to_string(firstSector));
    const auto listed = ByPath(lines, "file");
    for (const Written& w : files) {
        auto it = listed.find(w.path);
        ASSERT_NE(it, listed.end()) << w.path << " not listed\n" << output;
        EXPECT_EQ(Field(it->second, "volume"), "0");
        EXPECT_EQ(Field(it->second, "dir"), "false");
        EXPECT_EQ(Field(it->second, "deleted"), w.deleted ? "true" : "false") << w.path;
        EXPECT_EQ(Field(it->second, "size"), std::to_string(w.data.size())) << w.path;
        EXPECT_EQ(Field(it->second, "mtime").size(), 19u) << it->second;
    }
    for (const char* dir : {"/docs", "/docs/sub", "/emptydir"}) {
        auto it = listed.find(dir);
        ASSERT_NE(it, listed.end()) << dir;
        EXPECT_EQ(Field(it->second, "dir"), "true");
    }
}

// Every regular file below root, relative.
std::vector<std::string> FilesBelow(const fs::path& root)
{
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out.push_back(fs::relative(e.path(), root).string());
    return out;
}

void CheckRecovered(const fs::path& out, const std::vector<Written>& files, bool deletedOnly)
{
    size_t expected = 0;
    for (const Written& w : files) {
        if (deletedOnly && !w.deleted)
            continue;
        ++expected;
        std::string rel = w.path.substr(1);
        for (char& c : rel)
            if (c == '\\')
                c = '_';
        const fs::path p = out / "0" / rel;
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(ReadAll(p), w.data) << w.path;
    }
    // Nothing else of ours (the listing also holds the NTFS system files).
    size_t ours = 0;
    for (const std::string& f : FilesBelow(out))
        if (f.rfind("0/$", 0) != 0)
            ++ours;
    EXPECT_EQ(ours, expected);
}

class KvProbeNtfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
        KV_REQUIRE_ROOT();
        ASSERT_TRUE(fs::exists(Probe())) << Probe();
    }
    TempDir dir{"kvprobe"};
};

TEST_F(KvProbeNtfs, ListsAndRecoversAVolumeImage)
{
    std::vector<Written> files;
    std::string why;
    const fs::path img = dir / "ntfs.img";
    ASSERT_TRUE(MakeNtfsVolume(img, 64ull << 20, files, why)) << why;

    const CmdResult list = kvtest::Run(Quote(Probe()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    CheckListing(list.output, files, 0);

    const fs::path out = dir / "out";
    const CmdResult rec = kvtest::Run(Quote(Probe()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    CheckRecovered(out, files, false);
    const auto recovered = ByPath(JsonLines(rec.output), "recovered");
    ASSERT_TRUE(recovered.count("/back\\slash.txt")) << rec.output;
    EXPECT_EQ(Field(recovered.at("/back\\slash.txt"), "out"), "0/back_slash.txt");

    const fs::path del = dir / "deleted";
    const CmdResult recDel =
        kvtest::Run(Quote(Probe()) + " recover " + Quote(img.string()) + " " + Quote(del.string()) + " --deleted-only 2>&1");
    ASSERT_EQ(recDel.exitCode, 0) << recDel.output;
    CheckRecovered(del, files, true);
}

TEST_F(KvProbeNtfs, FindsTheVolumeThroughAPartitionTable)
{
    KV_REQUIRE_TOOLS("sfdisk");
    std::vector<Written> files;
    std::string why;
    const fs::path vol = dir / "vol.img";
    constexpr uint64_t kStart = 2048, kSectors = 131072; // 64 MiB
    ASSERT_TRUE(MakeNtfsVolume(vol, kSectors * 512, files, why)) << why;
    const fs::path disk = dir / "disk.img";
    MakeSparseFile(disk, (kStart + kSectors + 2048) * 512);
    CmdResult r = kvtest::Run("echo 'start=2048, size=131072, type=7' | sfdisk --no-reread " + Quote(disk.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = kvtest::Run("dd if=" + Quote(vol.string()) + " of=" + Quote(disk.string()) +
            " bs=512 seek=2048 conv=notrunc,sparse status=none 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const CmdResult list = kvtest::Run(Quote(Probe()) + " list " + Quote(disk.string()) + " 2>&1");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    CheckListing(list.output, files, kStart);

    const fs::path out = dir / "out";
    const CmdResult rec = kvtest::Run(Quote(Probe()) + " recover " + Quote(disk.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    CheckRecovered(out, files, false);
}

// --- volumes made with the tools' defaults, against The Sleuth Kit --------

enum class Fill { Mtools, Ntfs3g, ExfatFuse };
enum class Table { None, Mbr, Gpt };

struct DefaultVolume {
    const char* name;
    const char* fs;   // the listing's "fs"
    uint64_t mib;     // volume size
    const char* mkfs; // run as "<mkfs> IMAGE"
    Fill fill;
    Table table;
};
void PrintTo(const DefaultVolume& v, std::ostream* os) { *os << v.name; }

// Each tool as a user runs it: no options beyond the file system's kind, so
// the disk geometry is whatever the tool writes (0/0 from mkntfs on a file,
// 32 sectors and a size-dependent head count from mkfs.fat). One volume of
// each keeps the 255 heads / 63 sectors of older partitioning tools.
const DefaultVolume kDefaultVolumes[] = {
    {"Ntfs", "NTFS", 64, "mkntfs -F -Q", Fill::Ntfs3g, Table::None},
    {"NtfsBehindMbr", "NTFS", 64, "mkntfs -F -Q", Fill::Ntfs3g, Table::Mbr},
    {"NtfsBehindGpt", "NTFS", 64, "mkntfs -F -Q", Fill::Ntfs3g, Table::Gpt},
    {"NtfsHeads255Sectors63", "NTFS", 64, "mkntfs -F -Q -H 255 -S 63", Fill::Ntfs3g, Table::None},
    {"Fat16Of16MiB", "FAT16", 16, "mkfs.fat", Fill::Mtools, Table::None},
    {"Fat16Of64MiB", "FAT16", 64, "mkfs.fat", Fill::Mtools, Table::None},
    {"Fat16Of256MiB", "FAT16", 256, "mkfs.fat", Fill::Mtools, Table::None},
    {"Fat16Heads255Sectors63", "FAT16", 64, "mkfs.fat -g 255/63", Fill::Mtools, Table::None},
    {"Fat32", "FAT32", 64, "mkfs.fat -F 32", Fill::Mtools, Table::None},
    {"Exfat", "exFAT", 64, "mkfs.exfat", Fill::ExfatFuse, Table::None},
};

// The files every volume gets; the last two are deleted after writing.
void MakeSourceTree(const fs::path& src)
{
    fs::create_directories(src / "docs/sub/deeper");
    WriteAll(src / "docs/a.txt", PatternBytes(6, 1));
    WriteAll(src / "docs/sub/big.bin", PatternBytes(300000, 2));
    WriteAll(src / "docs/sub/deeper/frag.dat", PatternBytes(70000, 3));
    WriteAll(src / "small.dat", PatternBytes(700, 4));
    WriteAll(src / "empty.bin", {});
    WriteAll(src / "Ünïcødé name.txt", PatternBytes(2000, 5));
    WriteAll(src / "Deleted Long Name.txt", PatternBytes(5000, 6));
    WriteAll(src / "docs/Removed File.dat", PatternBytes(9000, 7));
}
const char* const kDeleted[] = {"Deleted Long Name.txt", "docs/Removed File.dat"};

// Copies the tree into a mounted volume and deletes the two files.
std::string FillMounted(const Mount& m, const fs::path& src)
{
    if (!m.ok())
        return m.error();
    CmdResult r = kvtest::Run("cp -r " + Quote(src.string()) + "/. " + Quote(m.dir().string()) + " && sync");
    for (const char* gone : kDeleted)
        fs::remove(m.dir() / gone);
    return r.exitCode == 0 ? std::string() : r.output;
}

std::string FillVolume(const fs::path& img, Fill fill, const fs::path& src)
{
    switch (fill) {
    case Fill::Mtools: {
        const std::string mt = "MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8 ";
        const std::string i = " -i " + Quote(img.string()) + " ";
        std::string cmd = "cd " + Quote(src.string()) + " && " + mt + "mcopy -s" + i + "* ::/ && " + mt + "mdel" + i;
        for (const char* gone : kDeleted)
            cmd += " " + Quote(std::string("::/") + gone);
        const CmdResult r = kvtest::Run(cmd);
        return r.exitCode == 0 ? std::string() : cmd + ": " + r.output;
    }
    case Fill::Ntfs3g: return FillMounted(Mount(img, "ntfs-3g {img} {dir}"), src);
    case Fill::ExfatFuse: {
        // exfat-fuse run by root wants a block device.
        LoopDevice loop(img, false, false);
        if (!loop.ok())
            return loop.error();
        return FillMounted(Mount(loop.device(), "mount.exfat-fuse {img} {dir} >/dev/null 2>&1"), src);
    }
    }
    return "unknown fill";
}

class DefaultVolumes : public ::testing::TestWithParam<DefaultVolume> {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOLS("fls", "icat", "mkntfs", "ntfs-3g", "mkfs.fat", "mcopy", "mkfs.exfat", "mount.exfat-fuse",
                         "losetup", "sfdisk", "sgdisk");
        KV_REQUIRE_ROOT();
        ASSERT_TRUE(fs::exists(Probe())) << Probe();
    }
    TempDir dir{"defaults"};
};

TEST_P(DefaultVolumes, ListAndContentsMatchTheSleuthKit)
{
    const DefaultVolume& v = GetParam();
    const uint64_t sectors = v.mib << 11;
    const fs::path vol = dir / "vol.img";
    MakeSparseFile(vol, sectors * 512);
    CmdResult r = kvtest::Run(std::string(v.mkfs) + " " + Quote(vol.string()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    MakeSourceTree(dir / "src");
    const std::string fillError = FillVolume(vol, v.fill, dir / "src");
    ASSERT_TRUE(fillError.empty()) << fillError;

    fs::path img = vol;
    uint64_t first = 0;
    if (v.table != Table::None) {
        first = 2048;
        img = dir / "disk.img";
        MakeSparseFile(img, (first + sectors + 2048) * 512);
        const std::string q = Quote(img.string());
        r = kvtest::Run(v.table == Table::Mbr
                            ? "echo 'start=2048, size=" + std::to_string(sectors) + ", type=7' | sfdisk -q " + q
                            : "sgdisk -n1:2048:+" + std::to_string(v.mib) + "M -t1:0700 " + q);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = kvtest::Run("dd if=" + Quote(vol.string()) + " of=" + q + " bs=1M seek=1 conv=notrunc,sparse status=none");
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }

    // Listed by us: one volume of the expected file system.
    r = kvtest::Run(Quote(Probe()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = JsonLines(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Field(lines[0], "fs"), v.fs) << lines[0];
    EXPECT_EQ(Field(lines[0], "first_sector"), std::to_string(first));
    // (path, folder, deleted) of everything but the file systems' own
    // entries ($MFT, $FAT1, $ALLOC_BITMAP and the like).
    using Item = std::tuple<std::string, bool, bool>;
    std::set<Item> ours, theirs;
    for (const std::string& l : lines) {
        if (Field(l, "type") != "file" || Field(l, "volume") != "0")
            continue;
        std::string path = Field(l, "path").substr(1);
        const bool deleted = Field(l, "deleted") == "true";
        // A deleted short name lost its first character: we show '!', TSK '_'.
        const size_t name = path.rfind('/') + 1;
        if (deleted && path[name] == '!')
            path[name] = '_';
        if (path[0] != '$')
            ours.insert({path, Field(l, "dir") == "true", deleted});
    }
    const std::vector<FlsEntry> tsk = FlsListing(img, first);
    ASSERT_FALSE(tsk.empty());
    for (const FlsEntry& e : tsk)
        if (e.path[0] != '$' && e.path.find("(Volume Label Entry)") == std::string::npos)
            theirs.insert({e.path, e.dir, e.deleted});
    EXPECT_EQ(ours, theirs);
    for (const char* gone : kDeleted)
        EXPECT_TRUE(theirs.count({gone, false, true})) << gone << " is not listed as deleted";

    // Every live file recovered with the bytes icat reads.
    const fs::path out = dir / "out";
    r = kvtest::Run(Quote(Probe()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    int compared = 0;
    for (const FlsEntry& e : tsk) {
        if (e.dir || e.deleted || e.path[0] == '$' || !ours.count({e.path, false, false}))
            continue;
        const fs::path got = out / "0" / e.path;
        ASSERT_TRUE(fs::is_regular_file(got)) << got;
        EXPECT_EQ(ReadAll(got), IcatBytes(img, e.address, first)) << e.path;
        ++compared;
    }
    EXPECT_EQ(compared, 6);
}

INSTANTIATE_TEST_SUITE_P(Tools, DefaultVolumes, ::testing::ValuesIn(kDefaultVolumes),
                         [](const ::testing::TestParamInfo<DefaultVolume>& info) {
                             return std::string(info.param.name);
                         });

TEST(KvProbe, BadArgumentsAndMissingImages)
{
    if (!fs::exists(Probe()))
        GTEST_SKIP() << "kvprobe not built";
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " list 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " recover a b --everything 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " list /nonexistent/image 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " scan /nonexistent/image 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(Probe()) + " scan /nonexistent/image /tmp/kvprobe-none 2>&1").exitCode, 2);
}

} // namespace
