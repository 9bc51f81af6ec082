// kvprobe on images made by the real tools: NTFS volumes filled through
// ntfs-3g must be listed with every file and its size, and recover must write
// the same bytes, only inside the output folder and never onto the source,
// with hostile names escaped on the terminal; volumes of every file system
// made with the tools' default options must list as The Sleuth Kit lists
// them, with the same contents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "support/Images.h"
#include "support/Oracle.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Field(const std::string& line, const std::string& key) { return JsonField(line, key); }

struct Written {
    std::string path; // inside the volume, "/" separated
    std::vector<uint8_t> data;
    bool deleted = false;
};

// Makes an NTFS volume file and fills it through ntfs-3g.
Made MakeNtfsVolume(const fs::path& img, uint64_t mib, std::vector<Written>& files)
{
    if (Made m = MakeNtfsImage(img, mib); !m.ok())
        return m;
    VolumeMount m(img, MountFs::Ntfs);
    if (!m.made().ok())
        return m.made();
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
    return {};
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
    for (const auto& [f, size] : FilesBelow(out))
        if (f.rfind("0/$", 0) != 0)
            ++ours;
    EXPECT_EQ(ours, expected);
}

class KvProbeNtfs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin(); }
    TempDir dir{"kvprobe"};
};

TEST_F(KvProbeNtfs, ListsAndRecoversAVolumeImage)
{
    std::vector<Written> files;
    const fs::path img = dir / "ntfs.img";
    KV_ASSERT_MADE(MakeNtfsVolume(img, 64, files));

    const CmdResult list = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    CheckListing(list.output, files, 0);

    const fs::path out = dir / "out";
    const CmdResult rec = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    CheckRecovered(out, files, false);
    const auto recovered = ByPath(JsonLines(rec.output), "recovered");
    ASSERT_TRUE(recovered.count("/back\\slash.txt")) << rec.output;
    EXPECT_EQ(Field(recovered.at("/back\\slash.txt"), "out"), "0/back_slash.txt");

    const fs::path del = dir / "deleted";
    const CmdResult recDel =
        kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(del.string()) + " --deleted-only 2>&1");
    ASSERT_EQ(recDel.exitCode, 0) << recDel.output;
    CheckRecovered(del, files, true);
}

TEST_F(KvProbeNtfs, FindsTheVolumeThroughAPartitionTable)
{
    std::vector<Written> files;
    const fs::path vol = dir / "vol.img";
    constexpr uint64_t kStart = 2048, kSectors = 131072; // 64 MiB
    KV_ASSERT_MADE(MakeNtfsVolume(vol, kSectors >> 11, files));
    const fs::path disk = dir / "disk.img";
    KV_ASSERT_MADE(MakeMbrDisk(disk, kStart + kSectors + 2048, {{kStart, kSectors}}));
    KV_ASSERT_MADE(PlaceVolume(disk, vol, kStart));

    const CmdResult list = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(disk.string()) + " 2>&1");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    CheckListing(list.output, files, kStart);

    const fs::path out = dir / "out";
    const CmdResult rec = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(disk.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    CheckRecovered(out, files, false);
}

TEST_F(KvProbeNtfs, RefusesAnOutputFolderOnTheSource)
{
    std::vector<Written> files;
    const fs::path img = dir / "ntfs.img";
    KV_ASSERT_MADE(MakeNtfsVolume(img, 16, files));
    VolumeMount m(img, MountFs::Ntfs);
    KV_ASSERT_MADE(m.made());
    // The volume mounted from the image: a folder in it, missing or there,
    // is stored in the image being recovered.
    const struct {
        const char* command;
        fs::path out;
    } rows[] = {{"recover", m.dir() / "out"}, {"recover", m.dir()}, {"recover", m.dir() / "docs"},
                {"scan", m.dir() / "out"}};
    for (const auto& row : rows) {
        const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " " + row.command + " " + Quote(img.string()) + " " +
                                        Quote(row.out.string()) + " 2>&1");
        EXPECT_EQ(r.exitCode, 2) << row.command << " " << row.out << ": " << r.output;
        EXPECT_NE(r.output.find("lies on the source"), std::string::npos) << r.output;
    }
    EXPECT_FALSE(fs::exists(m.dir() / "out"));
    EXPECT_FALSE(fs::exists(m.dir() / "0"));
    EXPECT_FALSE(fs::exists(m.dir() / "docs" / "0"));
}

TEST_F(KvProbeNtfs, HostileNamesReachTheTerminalEscaped)
{
    const fs::path img = dir / "ntfs.img";
    KV_ASSERT_MADE(MakeNtfsImage(img, 16));
    // An escape sequence with a bell, a C1 control sequence introducer and a
    // right-to-left override that shows "c\u202etxt.exe" as "cexe.txt".
    const std::vector<std::string> names = {"a\x1b[31mred\a.txt", "b\xc2\x9b" "2J.txt", "c\xe2\x80\xaetxt.exe"};
    {
        VolumeMount m(img, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        for (const std::string& n : names)
            WriteAll(m.dir() / n, PatternBytes(10, 1));
    }
    const auto raw = [](const std::string& out) {
        for (const char* bad : {"\x1b", "\a", "\xc2\x9b", "\xe2\x80\xae"})
            if (out.find(bad) != std::string::npos)
                return true;
        return false;
    };
    CmdResult r = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(raw(r.output)) << r.output;
    // The JSON still gives the names back as they are.
    const auto listed = ByPath(JsonLines(r.output), "file");
    for (const std::string& n : names)
        EXPECT_TRUE(listed.count("/" + n)) << n;

    r = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote((dir / "out").string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(raw(r.output)) << r.output;
    EXPECT_EQ(ByPath(JsonLines(r.output), "recovered").count("/" + names[0]), 1u);

    // A path given on the command line, with bytes that are no UTF-8, comes
    // back in a message readably.
    r = kvtest::Run(Quote(ProbeBin()) + " list " + Quote((dir / "x\x1b]0;title\a\xff.img").string()) + " 2>&1");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_FALSE(raw(r.output)) << r.output;
    EXPECT_NE(r.output.find("x\\x1b]0;title\\x07\\xff.img"), std::string::npos) << r.output;
}

// ntfs-3g keeps names Windows refuses: "x.txt." made before "x.txt", and
// "a:b.txt" beside "a_b.txt". Each file whose own name the output folder
// takes gets it with its own bytes; the others are cleaned, numbered past
// those names and said to be renamed.
TEST_F(KvProbeNtfs, AFileKeepsItsOwnNameBesideOnesThatCleanToIt)
{
    const fs::path img = dir / "ntfs.img";
    KV_ASSERT_MADE(MakeNtfsImage(img, 16));
    const struct {
        const char* name;
        const char* out;
        bool renamed;
    } rows[] = {{"x.txt.", "0/x (1).txt", true},
                {"x.txt", "0/x.txt", false},
                {"a:b.txt", "0/a_b (1).txt", true},
                {"a_b.txt", "0/a_b.txt", false}};
    {
        VolumeMount m(img, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        uint32_t seed = 1;
        for (const auto& r : rows)
            WriteAll(m.dir() / r.name, PatternBytes(700, seed++));
    }
    const fs::path out = dir / "out";
    const CmdResult rec = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    const auto recovered = ByPath(JsonLines(rec.output), "recovered");
    uint32_t seed = 1;
    for (const auto& r : rows) {
        const std::string path = std::string("/") + r.name;
        ASSERT_TRUE(recovered.count(path)) << path << "\n" << rec.output;
        const std::string& line = recovered.at(path);
        EXPECT_EQ(Field(line, "out"), r.out) << line;
        EXPECT_EQ(Field(line, "renamed"), r.renamed ? "true" : "false") << line;
        EXPECT_EQ(ReadAll(out / Field(line, "out")), PatternBytes(700, seed++)) << line;
    }
}

// A folder saved under another name is said, with where it went: its files
// keep their own names ("renamed":false), and only that line explains why
// their path changed. "d." (made first) beside "d" cleans to a number on
// every target, a name of 260 bytes is cut where names end at 255 bytes
// (not on NTFS), "aux" takes a "_" on NTFS with windows_names (not in a
// Linux folder); a folder that keeps its name gets no line.
TEST_F(KvProbeNtfs, FoldersSavedUnderAnotherNameAreListed)
{
    const fs::path img = dir / "ntfs.img";
    KV_ASSERT_MADE(MakeNtfsImage(img, 16));
    std::string longName;
    for (int i = 0; i < 130; ++i)
        longName += "\xC3\xA9"; // é
    const std::string cutName = longName.substr(0, 254);
    const char* folders[] = {"d.", "d", "aux", longName.c_str()};
    {
        VolumeMount m(img, MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        uint32_t seed = 1;
        for (const char* f : folders) {
            fs::create_directory(m.dir() / f);
            WriteAll(m.dir() / f / "f.txt", PatternBytes(700, seed++));
        }
    }
    struct Target {
        const char* name;
        bool ntfsWindowsNames;
        std::map<std::string, std::string> renamed; // folder -> where it went
    };
    const Target targets[] = {
        {"a Linux folder", false, {{"d.", "0/d (1)"}, {longName, "0/" + cutName}}},
        {"NTFS with windows_names", true, {{"d.", "0/d (1)"}, {"aux", "0/_aux"}}},
    };
    for (const Target& t : targets) {
        SCOPED_TRACE(t.name);
        fs::path out = dir / "out";
        std::unique_ptr<VolumeMount> mount;
        if (t.ntfsWindowsNames) {
            KV_ASSERT_MADE(MakeNtfsImage(dir / "target.img", 16));
            mount = std::make_unique<VolumeMount>(dir / "target.img", MountFs::NtfsWindowsNames);
            KV_ASSERT_MADE(mount->made());
            out = mount->dir() / "out";
        }
        const CmdResult rec =
            kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
        ASSERT_EQ(rec.exitCode, 0) << rec.output;
        const std::vector<std::string> lines = JsonLines(rec.output);
        const auto listed = ByPath(lines, "renamed-folder");
        const auto recovered = ByPath(lines, "recovered");
        std::map<std::string, std::string> saw;
        for (const auto& [path, line] : listed)
            saw[path.substr(1)] = Field(line, "out");
        EXPECT_EQ(saw, t.renamed) << rec.output;
        uint32_t seed = 1;
        for (const char* f : folders) {
            const auto moved = t.renamed.find(f);
            const std::string folderOut = moved == t.renamed.end() ? std::string("0/") + f : moved->second;
            const std::string path = std::string("/") + f + "/f.txt";
            ASSERT_TRUE(recovered.count(path)) << path << "\n" << rec.output;
            const std::string& line = recovered.at(path);
            EXPECT_EQ(Field(line, "out"), folderOut + "/f.txt") << line;
            EXPECT_EQ(Field(line, "renamed"), "false") << line;
            EXPECT_EQ(ReadAll(out / Field(line, "out")), PatternBytes(700, seed++)) << line;
        }
        // Each folder's line comes before the lines of its files.
        for (const auto& [folder, where] : t.renamed) {
            const auto at = [&](const std::string& type, const std::string& path) {
                for (size_t i = 0; i < lines.size(); ++i)
                    if (Field(lines[i], "type") == type && Field(lines[i], "path") == path)
                        return i;
                return lines.size();
            };
            EXPECT_LT(at("renamed-folder", "/" + folder), at("recovered", "/" + folder + "/f.txt")) << folder;
        }
    }
}

// --- volumes made with the tools' defaults, against The Sleuth Kit --------

enum class Kind { Ntfs, Fat, Exfat };
enum class Table { None, Mbr, Gpt };

struct DefaultVolume {
    const char* name;
    const char* fs;      // the listing's "fs"
    uint64_t mib;        // volume size
    Kind kind;
    const char* options; // beyond the tool's defaults
    Table table;
};
void PrintTo(const DefaultVolume& v, std::ostream* os) { *os << v.name; }

// Each tool as a user runs it: no options beyond the file system's kind, so
// the disk geometry is whatever the tool writes (0/0 from mkntfs on a file,
// 32 sectors and a size-dependent head count from mkfs.fat). One volume of
// each keeps the 255 heads / 63 sectors of older partitioning tools.
const DefaultVolume kDefaultVolumes[] = {
    {"Ntfs", "NTFS", 64, Kind::Ntfs, "", Table::None},
    {"NtfsBehindMbr", "NTFS", 64, Kind::Ntfs, "", Table::Mbr},
    {"NtfsBehindGpt", "NTFS", 64, Kind::Ntfs, "", Table::Gpt},
    {"NtfsHeads255Sectors63", "NTFS", 64, Kind::Ntfs, "-H 255 -S 63", Table::None},
    {"Fat16Of16MiB", "FAT16", 16, Kind::Fat, "", Table::None},
    {"Fat16Of64MiB", "FAT16", 64, Kind::Fat, "", Table::None},
    {"Fat16Of256MiB", "FAT16", 256, Kind::Fat, "", Table::None},
    {"Fat16Heads255Sectors63", "FAT16", 64, Kind::Fat, "-g 255/63", Table::None},
    {"Fat32", "FAT32", 64, Kind::Fat, "-F 32", Table::None},
    {"Exfat", "exFAT", 64, Kind::Exfat, "", Table::None},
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
const std::vector<std::string> kDeleted = {"Deleted Long Name.txt", "docs/Removed File.dat"};

// The volume made by its tool and filled as users fill it: mtools for FAT,
// a FUSE mount for the others.
Made MakeFilledVolume(const fs::path& img, const DefaultVolume& v, const fs::path& src)
{
    if (v.kind == Kind::Fat) {
        if (Made m = MakeFatImage(img, v.mib, v.options); !m.ok())
            return m;
        return Mtools(img).CopyTree(src, kDeleted);
    }
    const Made made = v.kind == Kind::Ntfs ? MakeNtfsImage(img, v.mib, v.options) : MakeExfatImage(img, v.mib, v.options);
    if (!made.ok())
        return made;
    VolumeMount m(img, v.kind == Kind::Ntfs ? MountFs::Ntfs : MountFs::Exfat);
    return m.CopyTree(src, kDeleted);
}

class DefaultVolumes : public ::testing::TestWithParam<DefaultVolume> {
protected:
    void SetUp() override
    {
        KV_REQUIRE_TOOLS("fls", "icat");
        ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    }
    TempDir dir{"defaults"};
};

TEST_P(DefaultVolumes, ListAndContentsMatchTheSleuthKit)
{
    const DefaultVolume& v = GetParam();
    const uint64_t sectors = v.mib << 11;
    const fs::path vol = dir / "vol.img";
    MakeSourceTree(dir / "src");
    KV_ASSERT_MADE(MakeFilledVolume(vol, v, dir / "src"));

    fs::path img = vol;
    uint64_t first = 0;
    if (v.table != Table::None) {
        first = 2048;
        img = dir / "disk.img";
        const std::vector<DiskPart> parts = {{first, sectors}};
        KV_ASSERT_MADE(v.table == Table::Mbr ? MakeMbrDisk(img, first + sectors + 2048, parts)
                                             : MakeGptDisk(img, first + sectors + 2048, parts));
        KV_ASSERT_MADE(PlaceVolume(img, vol, first));
    }

    // Listed by us: one volume of the expected file system.
    CmdResult r = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(img.string()) + " 2>&1");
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
    for (const std::string& gone : kDeleted)
        EXPECT_TRUE(theirs.count({gone, false, true})) << gone << " is not listed as deleted";

    // Every live file recovered with the bytes icat reads.
    const fs::path out = dir / "out";
    r = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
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

// --- FAT volumes of 512- to 4096-byte sectors, against what was written ---

struct FatSectorVolume {
    const char* name;
    const char* fs;
    uint64_t mib;
    const char* options; // beyond the tool's defaults
};
void PrintTo(const FatSectorVolume& v, std::ostream* os) { *os << v.name; }

// 512-byte sectors are the control; mkfs.fat counts everything else in the
// sectors it is given.
const FatSectorVolume kFatSectorVolumes[] = {
    {"Fat32Of512ByteSectors", "FAT32", 300, "-F 32"},
    {"Fat32Of2048ByteSectors", "FAT32", 300, "-F 32 -S 2048"},
    {"Fat32Of4096ByteSectors", "FAT32", 300, "-F 32 -S 4096"},
    {"Fat16Of4096ByteSectors", "FAT16", 64, "-S 4096"},
};

class FatSectorSizes : public ::testing::TestWithParam<FatSectorVolume> {
protected:
    void SetUp() override { ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin(); }
    TempDir dir{"fatsectors"};
};

TEST_P(FatSectorSizes, EveryLiveAndDeletedFileListsAndCopiesOutExact)
{
    const FatSectorVolume& v = GetParam();
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(MakeFatImage(img, v.mib, v.options));
    const Mtools mt(img);
    const fs::path src = dir / "src";
    fs::create_directories(src);

    // A fragmented file first: it fills the hole a deleted file left and goes
    // on behind the next file, so its chain must be read from the FAT. On
    // FAT32 the free-cluster hint is set to "unknown" (a driver that did not
    // keep it leaves that), so mtools looks for free clusters from the
    // start as it does on FAT16. The deleted file lies in a folder of its
    // own, where no new entry takes its place.
    const std::string hole = "gaps/Hole In The Middle.bin";
    WriteAll(src / "hole.bin", PatternBytes(20000, 11));
    WriteAll(src / "after.bin", PatternBytes(20000, 12));
    WriteAll(src / "frag.bin", PatternBytes(50000, 13));
    KV_ASSERT_MADE(mt("mmd", "::/gaps"));
    KV_ASSERT_MADE(mt("mcopy", Quote((src / "hole.bin").string()) + " " + Quote("::/" + hole)));
    KV_ASSERT_MADE(mt("mcopy", Quote((src / "after.bin").string()) + " ::/"));
    KV_ASSERT_MADE(mt("mdel", Quote("::/" + hole)));
    if (std::string(v.fs) == "FAT32") {
        const std::vector<uint8_t> boot = ReadAt(img, 0, 512);
        const uint64_t sectorBytes = boot[11] | boot[12] << 8;
        const uint64_t fsInfo = boot[48] | boot[49] << 8;
        const uint8_t unknown[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        WriteAt(img, fsInfo * sectorBytes + 492, unknown, 4);
    }
    KV_ASSERT_MADE(mt("mcopy", Quote((src / "frag.bin").string()) + " ::/"));
    fs::remove_all(src);

    // Then files in folders, two of them deleted last, so that their
    // clusters stay as they were.
    MakeSourceTree(src);
    KV_ASSERT_MADE(mt.CopyTree(src, kDeleted));

    // Every file the volume has or had, with its bytes; the hole's data now
    // belongs to frag.bin.
    std::map<std::string, std::pair<std::vector<uint8_t>, bool>> written; // path -> bytes, deleted
    for (const auto& [rel, size] : FilesBelow(src))
        written["/" + rel] = {ReadAll(src / rel), false};
    for (const std::string& gone : kDeleted)
        written["/" + gone].second = true;
    written["/after.bin"] = {PatternBytes(20000, 12), false};
    written["/frag.bin"] = {PatternBytes(50000, 13), false};
    written["/" + hole] = {{}, true};

    CmdResult r = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = JsonLines(r.output);
    ASSERT_FALSE(lines.empty()) << r.output;
    EXPECT_EQ(Field(lines[0], "fs"), v.fs) << lines[0];
    EXPECT_EQ(Field(lines[0], "sectors"), std::to_string(v.mib << 11)) << lines[0];
    std::map<std::string, std::pair<std::string, bool>> listed; // path -> size, deleted
    for (const auto& [path, line] : ByPath(lines, "file"))
        if (Field(line, "dir") == "false")
            listed[path] = {Field(line, "size"), Field(line, "deleted") == "true"};
    std::map<std::string, std::pair<std::string, bool>> expected;
    for (const auto& [path, file] : written)
        expected[path] = {std::to_string(path == "/" + hole ? 20000 : file.first.size()), file.second};
    EXPECT_EQ(listed, expected) << r.output;

    // The hole's file has nothing of its own left to copy (on FAT32 its
    // cluster is known to be frag.bin's and the copy fails, FAT16 gives it
    // frag.bin's bytes): its outcome, and so the exit status, is not checked.
    const fs::path out = dir / "out";
    r = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    const auto recovered = ByPath(JsonLines(r.output), "recovered");
    int compared = 0;
    for (const auto& [path, file] : written) {
        if (path == "/" + hole)
            continue;
        ASSERT_TRUE(recovered.count(path)) << path << "\n" << r.output;
        EXPECT_EQ(Field(recovered.at(path), "status"), "recovered") << recovered.at(path);
        const fs::path got = out / "0" / path.substr(1);
        ASSERT_TRUE(fs::is_regular_file(got)) << got;
        EXPECT_TRUE(ReadAll(got) == file.first) << path;
        ++compared;
    }
    EXPECT_EQ(compared, 10);
}

INSTANTIATE_TEST_SUITE_P(Tools, FatSectorSizes, ::testing::ValuesIn(kFatSectorVolumes),
                         [](const ::testing::TestParamInfo<FatSectorVolume>& info) {
                             return std::string(info.param.name);
                         });

// --- long names on FAT32 ------------------------------------------------

// Names of 196 to 255 characters take 16 to 20 long-name pieces. Files and
// folders with such names, live and deleted, in the root and below it, as
// mtools writes them onto a volume of mkfs.fat's defaults: every one listed
// by its full name and copied out with its bytes.
TEST(KvProbeFat, NamesOf196To255CharactersListAndCopyOutExact)
{
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    TempDir dir("fatlong");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(MakeFatImage(img, 64, "-F 32"));
    const std::string f196 = NameOfLength("root file ", 196, ".txt"), d230 = NameOfLength("root folder ", 230),
                      f255 = NameOfLength("file in a long folder ", 255, ".bin"),
                      d196 = NameOfLength("folder in a long folder ", 196),
                      s230 = NameOfLength("file in sub ", 230, ".dat"), s255 = NameOfLength("folder in sub ", 255),
                      gone255 = NameOfLength("deleted root file ", 255, ".txt"),
                      gone196 = NameOfLength("deleted file in sub ", 196, ".txt"),
                      goneDir = NameOfLength("deleted folder in sub ", 230);
    // path -> deleted; every file's bytes are its own.
    const std::vector<std::pair<std::string, bool>> files = {
        {f196, false},
        {d230 + "/" + f255, false},
        {d230 + "/" + d196 + "/Short Note.txt", false},
        {gone255, true},
        {"sub/" + s230, false},
        {"sub/" + s255 + "/Inner File.txt", false},
        {"sub/" + gone196, true},
        {"sub/" + goneDir + "/Hidden Note.txt", true},
    };
    const fs::path src = dir / "src";
    std::map<std::string, std::vector<uint8_t>> bytes;
    uint32_t seed = 1;
    for (const auto& [path, deleted] : files) {
        fs::create_directories((src / path).parent_path());
        bytes["/" + path] = PatternBytes(3000 + seed * 611, seed);
        WriteAll(src / path, bytes["/" + path]);
        ++seed;
    }
    const Mtools mt(img);
    KV_ASSERT_MADE(mt.CopyTree(src, {gone255, "sub/" + gone196}));
    KV_ASSERT_MADE(mt("mdeltree", Quote("::/sub/" + goneDir)));

    CmdResult r = kvtest::Run(Quote(ProbeBin()) + " list " + Quote(img.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::set<std::tuple<std::string, bool, bool>> listed, expected; // path, folder, deleted
    for (const auto& [path, line] : ByPath(JsonLines(r.output), "file"))
        listed.insert({path, Field(line, "dir") == "true", Field(line, "deleted") == "true"});
    for (const auto& [path, deleted] : files) {
        expected.insert({"/" + path, false, deleted});
        for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            expected.insert({"/" + folder, true, folder.find(goneDir) != std::string::npos});
        }
    }
    EXPECT_EQ(listed, expected) << r.output;

    const fs::path out = dir / "out";
    r = kvtest::Run(Quote(ProbeBin()) + " recover " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const auto recovered = ByPath(JsonLines(r.output), "recovered");
    for (const auto& [path, data] : bytes) {
        ASSERT_TRUE(recovered.count(path)) << path << "\n" << r.output;
        EXPECT_EQ(Field(recovered.at(path), "status"), "recovered") << recovered.at(path);
        EXPECT_TRUE(ReadAll(out / "0" / path.substr(1)) == data) << path;
    }
}

TEST(KvProbe, BadArgumentsAndMissingImages)
{
    if (!fs::exists(ProbeBin()))
        GTEST_SKIP() << "kvprobe not built";
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " list 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " recover a b --everything 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " list /nonexistent/image 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " scan /nonexistent/image 2>&1").exitCode, 2);
    EXPECT_EQ(kvtest::Run(Quote(ProbeBin()) + " scan /nonexistent/image /tmp/kvprobe-none 2>&1").exitCode, 2);
    // An option where OUTDIR belongs is not taken for a folder.
    TempDir dir{"kvprobe-args"};
    WriteAll(dir / "zero.img", std::vector<uint8_t>(1 << 20, 0));
    EXPECT_EQ(kvtest::Run("cd " + Quote(dir.path().string()) + " && " + Quote(ProbeBin()) + " scan zero.img --list 2>&1")
                  .exitCode,
              2);
    EXPECT_FALSE(fs::exists(dir / "--list"));
}

} // namespace
