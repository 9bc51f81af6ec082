#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "Base/DateTime.h"
#include "Base/WorkCount.h"
#include "config/CfgTable.h"
#include "ContentFixture.h"
#include "content/PreviewLoader.h"
#include "content/OutputNames.h"
#include "content/SafeOutput.h"
#include "device/DevHandle.h"
#include "support/FailingOutput.h"
#include "support/FailingSectors.h"
#include "support/FailingTarget.h"
#include "support/Images.h"

namespace fs = std::filesystem;
using ctest::AddDir;
using ctest::AddFile;
using ctest::Extent;

namespace {

constexpr uint64_t kImageBytes = 24u << 20;

class CopyOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = (tmp / "src.img").string();
        bytes = kvtest::PatternBytes(kImageBytes, 7);
        kvtest::WriteAll(image, bytes);
        out = tmp / "out";
        fs::create_directories(out);
        ctest::LoadCopyTexts(settings, options, u"Recovered");
        host.params.folder = kv::W(out.string());
        host.params.readErrorPolicy = READ_ERROR_EMPTY_FILE;
        source.entries.resize(4);
    }
    PartInfo& AddEntry(const WString& name, uint64_t sectors = 0)
    {
        source.entries.push_back(ctest::ImageRecord(image, name, sectors));
        source.device = source.entries.back();
        return source.entries.back();
    }
    std::vector<uint8_t> Expect(const std::vector<Extent>& runs, uint64_t size)
    {
        return kvtest::BytesThroughRuns(bytes, runs, size);
    }

    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    kvtest::TempDir tmp{"copy"};
    std::string image;
    std::vector<uint8_t> bytes;
    fs::path out;
    ctest::TreeSource source;
    ctest::ScriptedHost host;
};

TEST_F(CopyOut, CheckedTreesAreCopiedByteExactWithTimes)
{
    const PackedDateTime t1 = PackDateTime(2021, 6, 15, 10, 20, 30);
    const PackedDateTime t2 = PackDateTime(1999, 12, 31, 23, 59, 58);
    PartInfo& vol = AddEntry(u"Data (sdb1: NTFS)");
    const uint32_t docs = AddDir(vol, NODE_ID_ROOT, u"docs");
    const std::vector<Extent> fragmented = {{9000, 100}, {20, 1400}}; // out of order on the disk
    AddFile(vol, docs, u"report.bin", 700000, fragmented, t1);
    const std::vector<Extent> big = {{100, 21000}}; // three chunks, the last one short
    AddFile(vol, docs, u"big.bin", 21000 * 512 - 17, big, t2);
    AddFile(vol, docs, u"empty.txt", 0, {}, t1);
    AddFile(vol, docs, u"skipped.bin", 512, {{1, 1}}, t1, false);
    const uint32_t deep = AddDir(vol, docs, u"deep");
    AddFile(vol, deep, u"over-long.bin", 1000, {{30000, 8}}, t2); // runs longer than the size: cut
    PartInfo& second = AddEntry(u"Other (sdb2: FAT32)");
    AddFile(second, NODE_ID_ROOT, u"one.bin", 513, {{5, 2}}, t1);

    ASSERT_EQ(RecoverCheckedFilesFrom(source, 5, 0), 1);

    const fs::path base = out / "Recovered";
    EXPECT_EQ(kv::U8(host.savedFolder), base.string());
    const fs::path d = base / "Data (sdb1_ NTFS)" / "docs";
    EXPECT_EQ(kvtest::ReadAll(d / "report.bin"), Expect(fragmented, 700000));
    EXPECT_EQ(kvtest::ReadAll(d / "big.bin"), Expect(big, 21000 * 512 - 17));
    EXPECT_EQ(kvtest::ReadAll(d / "deep/over-long.bin"), Expect({{30000, 8}}, 1000));
    EXPECT_EQ(fs::file_size(d / "empty.txt"), 0u);
    EXPECT_FALSE(fs::exists(d / "skipped.bin"));
    EXPECT_EQ(kvtest::ReadAll(base / "Other (sdb2_ FAT32)/one.bin"), Expect({{5, 2}}, 513));

    struct stat st;
    uint64_t ft = 0;
    ASSERT_EQ(stat((d / "report.bin").c_str(), &st), 0);
    ASSERT_TRUE(PackedDateTimeToFileTime(t1, ft));
    EXPECT_EQ(st.st_mtime, kv::FileTimeToUnix(ft));
    ASSERT_EQ(stat((d / "empty.txt").c_str(), &st), 0); // an empty file gets its time too
    EXPECT_EQ(st.st_mtime, kv::FileTimeToUnix(ft));
    ASSERT_EQ(stat((d / "big.bin").c_str(), &st), 0);
    ASSERT_TRUE(PackedDateTimeToFileTime(t2, ft));
    EXPECT_EQ(st.st_mtime, kv::FileTimeToUnix(ft));

    EXPECT_EQ(g_SaveTotals.lastFiles, 5u);
    EXPECT_EQ(g_SaveTotals.lastBytes, 700000u + 21000 * 512 - 17 + 1000 + 513);
    ASSERT_EQ(host.summaries.size(), 1u);
    EXPECT_EQ(kv::U8(host.summaries[0]).substr(0, 19), "5 files recovered (");
    EXPECT_TRUE(host.messages.empty()) << kv::U8(host.messages[0]);
    EXPECT_EQ(g_FileCopyBusy.load(), 0);
    EXPECT_EQ(g_RunningThreadCount.load(), 0);
}

TEST_F(CopyOut, HostileNamesLandInsideTheFolder)
{
    PartInfo& vol = AddEntry(u"../../label");
    const WString names[] = {u"../../escape.txt", u"a/b.txt", u"x\\y.txt", u"ctl\x01\x1f\x7f.txt", u"/etc/passwd",
                             u".", u"..", u"trail. . .", u"\xD800lone.txt", WString(200, u'\x65E5') + u".jpg"};
    for (const WString& n : names)
        AddFile(vol, NODE_ID_ROOT, n, 100, {{3, 1}});
    const uint32_t up = AddDir(vol, NODE_ID_ROOT, u"..");
    AddFile(vol, up, u"in-dotdot.txt", 100, {{3, 1}});
    const uint32_t abs = AddDir(vol, NODE_ID_ROOT, u"/tmp");
    AddFile(vol, abs, u"in-abs.txt", 100, {{3, 1}});
    // Symbolic links planted where a folder and a file will go.
    const fs::path outside = tmp / "outside";
    const fs::path entryDir = out / "Recovered" / ".._.._label";
    fs::create_directories(outside);
    fs::create_directories(entryDir);
    fs::create_directory_symlink(outside, entryDir / "__"); // where ".." would go
    fs::create_symlink(outside / "planted.txt", entryDir / "a_b.txt");

    ASSERT_EQ(RecoverCheckedFilesFrom(source, 13, 0), 1);

    EXPECT_TRUE(fs::is_empty(outside)) << "nothing may be written through a link";
    const std::string root = fs::canonical(out).string() + "/";
    size_t recovered = 0;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink())
            continue;
        EXPECT_EQ(fs::canonical(it->path()).string().rfind(root, 0), 0u) << it->path();
        if (it->is_regular_file()) {
            ++recovered;
            EXPECT_EQ(kvtest::ReadAll(it->path()), Expect({{3, 1}}, 100)) << it->path();
            EXPECT_LE(it->path().filename().string().size(), 255u);
            for (char c : it->path().filename().string())
                EXPECT_FALSE(uint8_t(c) < 0x20 || c == 0x7f || c == '\\') << it->path();
        }
    }
    // The links stay untouched: the file takes "a_b (1).txt", the ".."
    // folder a free "__ (n)". The name of 200 characters of three bytes each is
    // shortened by the volume's 255 bytes. Every name here changed, and the
    // end says so.
    EXPECT_TRUE(fs::is_symlink(entryDir / "a_b.txt"));
    EXPECT_TRUE(fs::exists(entryDir / "a_b (1).txt"));
    EXPECT_TRUE(fs::is_symlink(entryDir / "__"));
    EXPECT_TRUE(fs::exists(entryDir / "__ (2)/in-dotdot.txt")); // "__ (1)" is the file ".."
    EXPECT_TRUE(fs::exists(entryDir / "_tmp/in-abs.txt"));
    EXPECT_EQ(recovered, std::size(names) + 2);
    ASSERT_EQ(host.ends.size(), 1u);
    EXPECT_TRUE(host.ends[0].problems.empty()) << kv::U8(host.ends[0].problems[0]);
    const std::vector<WString>& renamed = host.ends[0].renamed;
    EXPECT_EQ(renamed.size(), std::size(names) + 2);
    EXPECT_EQ(std::count_if(renamed.begin(), renamed.end(),
                            [&](const WString& line) { return line.rfind(names[9] + u": saved as ", 0) == 0; }),
              1);
}

TEST_F(CopyOut, ExistingFilesAreNeverOverwritten)
{
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"A.JPG", 600, {{40, 2}});
    AddFile(vol, NODE_ID_ROOT, u"x.tar.gz", 600, {{50, 2}});
    const fs::path dir = out / "Recovered" / "V";
    fs::create_directories(dir);
    kvtest::WriteAll(dir / "A.JPG", "old", 3);
    kvtest::WriteAll(dir / "A (1).jpg", "old1", 4);

    ASSERT_EQ(RecoverCheckedFilesFrom(source, 2, 0), 1);
    EXPECT_EQ(kvtest::ReadAll(dir / "A.JPG"), std::vector<uint8_t>({'o', 'l', 'd'}));
    EXPECT_EQ(fs::file_size(dir / "A (1).jpg"), 4u);
    EXPECT_EQ(kvtest::ReadAll(dir / "A (2).jpg"), Expect({{40, 2}}, 600));
    EXPECT_EQ(kvtest::ReadAll(dir / "x.tar.gz"), Expect({{50, 2}}, 600));
    // A second run beside the first.
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 2, 0), 1);
    EXPECT_EQ(kvtest::ReadAll(dir / "x.tar (1).gz"), Expect({{50, 2}}, 600));
}

// The output volumes whose rules for names a copy meets: a folder of the
// test's own file system (case-sensitive, as ext4 and tmpfs are), exFAT
// through exfat-fuse (case-insensitive) and NTFS through ntfs-3g with
// windows_names (which refuses the names Windows refuses).
enum class Target { Folder, Exfat, NtfsWindowsNames };
void PrintTo(Target t, std::ostream* os)
{
    *os << (t == Target::Folder ? "a folder" : t == Target::Exfat ? "exFAT" : "NTFS with windows_names");
}

class CopyOutTarget : public CopyOut {
protected:
    // Mounts the target and makes it the output folder; a skip or a failure
    // when it cannot be made here. beforeMount changes the fresh volume.
    void UseTarget(Target target, const std::function<kvtest::Made(const fs::path&)>& beforeMount = {})
    {
        if (target == Target::Folder)
            return;
        const fs::path img = tmp / "target.img";
        const bool exfat = target == Target::Exfat;
        KV_ASSERT_MADE(exfat ? kvtest::MakeExfatImage(img, 32) : kvtest::MakeNtfsImage(img, 32));
        if (beforeMount)
            KV_ASSERT_MADE(beforeMount(img));
        mount = std::make_unique<kvtest::VolumeMount>(
            img, exfat ? kvtest::MountFs::Exfat : kvtest::MountFs::NtfsWindowsNames);
        KV_ASSERT_MADE(mount->made());
        out = mount->dir();
        host.params.folder = kv::W(out.string());
    }
    // Each path below the entry's folder holds the bytes of its extent, and
    // nothing else is there; nothing failed.
    void ExpectFiles(const fs::path& entryDir, const std::map<std::string, Extent>& files)
    {
        for (const auto& [path, extent] : files)
            EXPECT_TRUE(kvtest::ReadAll(entryDir / path) == Expect({extent}, 512)) << path;
        EXPECT_EQ(kvtest::FilesBelow(entryDir).size(), files.size());
        ASSERT_EQ(host.ends.size(), 1u);
        EXPECT_TRUE(host.ends[0].problems.empty()) << kv::U8(host.ends[0].problems[0]);
    }
    std::unique_ptr<kvtest::VolumeMount> mount; // unmounted before the fixture's folder goes
};

class CopyOutTo : public CopyOutTarget, public ::testing::WithParamInterface<Target> {};

// A folder whose output name a file took first (its own name cleaned to
// the same text, or the same name on a volume that ignores case) gets the
// next free number, as a file does, and its files go into it. Two folders
// of one name on such a volume share one.
TEST_P(CopyOutTo, AFolderWhoseNameIsTakenGetsANumber)
{
    UseTarget(GetParam());
    KV_STOP_IF_NOT_MADE();
    PartInfo& vol = AddEntry(u"V");
    uint64_t sector = 10;
    const auto file = [&](uint32_t parent, const WString& name) {
        AddFile(vol, parent, name, 512, {{sector++, 1}});
    };
    file(NODE_ID_ROOT, u"q_r");
    file(AddDir(vol, NODE_ID_ROOT, u"q:r"), u"in.txt");
    file(NODE_ID_ROOT, u"Backup");
    file(AddDir(vol, NODE_ID_ROOT, u"backup"), u"b.txt");
    file(NODE_ID_ROOT, u"CON");
    file(AddDir(vol, NODE_ID_ROOT, u"con"), u"c.txt");
    file(AddDir(vol, NODE_ID_ROOT, u"Photos"), u"p.jpg");
    file(AddDir(vol, NODE_ID_ROOT, u"photos"), u"p.jpg");

    ASSERT_EQ(RecoverCheckedFilesFrom(source, 8, 0), 1);
    const fs::path entryDir = out / "Recovered/V";
    std::set<std::string> renamed;
    if (GetParam() == Target::Folder) {
        ExpectFiles(entryDir, {{"q_r", {10, 1}}, {"q_r (1)/in.txt", {11, 1}}, {"Backup", {12, 1}},
                               {"backup/b.txt", {13, 1}}, {"CON", {14, 1}}, {"con/c.txt", {15, 1}},
                               {"Photos/p.jpg", {16, 1}}, {"photos/p.jpg", {17, 1}}});
        renamed = {"q:r/: saved as " + (entryDir / "q_r (1)").string()};
    } else {
        ExpectFiles(entryDir, {{"q_r", {10, 1}}, {"q_r (1)/in.txt", {11, 1}}, {"Backup", {12, 1}},
                               {"backup (1)/b.txt", {13, 1}}, {"CON", {14, 1}}, {"con (1)/c.txt", {15, 1}},
                               {"Photos/p.jpg", {16, 1}}, {"Photos/p (1).jpg", {17, 1}}});
        renamed = {"q:r/: saved as " + (entryDir / "q_r (1)").string(),
                   "backup/: saved as " + (entryDir / "backup (1)").string(),
                   "con/: saved as " + (entryDir / "con (1)").string(),
                   "p.jpg: saved as " + (entryDir / "photos/p (1).jpg").string()}; // "photos" is "Photos" there
    }
    std::set<std::string> listed;
    for (const WString& line : host.ends[0].renamed)
        listed.insert(kv::U8(line));
    EXPECT_EQ(listed, renamed);
}

INSTANTIATE_TEST_SUITE_P(Targets, CopyOutTo, ::testing::Values(Target::Folder, Target::Exfat),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return info.param == Target::Folder ? "CaseSensitive" : "ExfatIgnoringCase";
                         });

class CopyOutNames : public CopyOutTarget, public ::testing::WithParamInterface<Target> {};

// A file or folder whose own name the volume takes gets it, whatever comes
// before it in its folder: a name that changes ("x.txt." loses its dot,
// "a:b.txt" its colon) or needs a number never takes a sibling's own name,
// in any case ("B:C.TXT" beside "b_c.txt", which exFAT takes for the same
// name; "έξοδος.txt." beside "ΈΞΟΔΟΣ.txt", as exFAT's up-case table takes
// final sigma for sigma). Every file and folder saved under another name is
// listed with where it went.
TEST_P(CopyOutNames, AnItemWhoseOwnNameTheVolumeTakesAlwaysGetsIt)
{
    UseTarget(GetParam());
    KV_STOP_IF_NOT_MADE();
    PartInfo& vol = AddEntry(u"V");
    const fs::path entryDir = out / "Recovered/V";
    uint64_t sector = 10;
    std::map<std::string, Extent> want;
    std::set<std::string> renamed;
    const auto file = [&](uint32_t parent, const WString& name, const std::string& saved) {
        want[saved] = {sector, 1};
        AddFile(vol, parent, name, 512, {{sector++, 1}});
        if (saved.substr(saved.rfind('/') + 1) != kv::U8(name))
            renamed.insert(kv::U8(name) + ": saved as " + (entryDir / saved).string());
    };
    const auto dir = [&](const WString& name, const std::string& saved) {
        if (saved != kv::U8(name))
            renamed.insert(kv::U8(name) + "/: saved as " + (entryDir / saved).string());
        return AddDir(vol, NODE_ID_ROOT, name);
    };
    file(NODE_ID_ROOT, u"x.txt.", "x (1).txt"); // first, as ntfs-3g lists them
    file(NODE_ID_ROOT, u"x.txt", "x.txt");
    file(NODE_ID_ROOT, u"a_b.txt", "a_b.txt");
    file(NODE_ID_ROOT, u"a:b.txt", "a_b (1).txt");
    file(NODE_ID_ROOT, u"B:C.TXT", "B_C (1).txt");
    file(NODE_ID_ROOT, u"b_c.txt", "b_c.txt");
    const WString small = u"\u03AD\u03BE\u03BF\u03B4\u03BF\u03C2", capital = u"\u0388\u039E\u039F\u0394\u039F\u03A3";
    file(NODE_ID_ROOT, small + u".txt.", kv::U8(small) + " (1).txt");
    file(NODE_ID_ROOT, capital + u".txt", kv::U8(capital) + ".txt");
    // A folder whose name cleans to a sibling folder's own name gets one of
    // its own: the files of the two do not meet.
    file(dir(u"q:r", "q_r (1)"), u"f.txt", "q_r (1)/f.txt");
    file(dir(u"q_r", "q_r"), u"f.txt", "q_r/f.txt");
    // Nine names that clean to one, then two that own it and a number.
    const uint32_t nine = dir(u"nine", "nine");
    const char16_t* changed[] = {u"c:d.txt", u"c*d.txt", u"c?d.txt", u"c\"d.txt", u"c<d.txt",
                                 u"c>d.txt", u"c|d.txt", u"c\\d.txt", u"c\001d.txt"};
    const char* numbers[] = {"(1)", "(3)", "(4)", "(5)", "(6)", "(7)", "(8)", "(9)", "(10)"};
    for (size_t i = 0; i < std::size(changed); ++i)
        file(nine, changed[i], "nine/c_d " + std::string(numbers[i]) + ".txt");
    file(nine, u"c_d.txt", "nine/c_d.txt");
    file(nine, u"c_d (2).txt", "nine/c_d (2).txt");

    ASSERT_EQ(RecoverCheckedFilesFrom(source, uint32_t(want.size()), 0), 1);
    ExpectFiles(entryDir, want);
    const RecoveryEndReport& end = host.ends[0];
    std::set<std::string> listed;
    for (const WString& line : end.renamed)
        listed.insert(kv::U8(line));
    EXPECT_EQ(listed, renamed);
    EXPECT_NE(kv::U8(end.summary).find("Saved under another name: " + std::to_string(renamed.size()) + " "),
              std::string::npos)
        << kv::U8(end.summary);
}

INSTANTIATE_TEST_SUITE_P(Targets, CopyOutNames,
                         ::testing::Values(Target::Folder, Target::Exfat, Target::NtfsWindowsNames),
                         [](const ::testing::TestParamInfo<Target>& info) {
                             return info.param == Target::Folder  ? "Folder"
                                    : info.param == Target::Exfat ? "Exfat"
                                                                  : "NtfsWindowsNames";
                         });

// An exFAT image whose up-case table maps one more unit: `unit`, stored in
// the table as mapping to itself, maps to `to`; the table's checksum follows.
kvtest::Made MapUpcaseUnit(const fs::path& image, char16_t unit, char16_t to)
{
    kvtest::ExfatUpcaseSpot spot;
    if (kvtest::Made m = kvtest::FindExfatUpcaseTable(image, spot); !m.ok())
        return m;
    std::vector<uint8_t> table = kvtest::ReadAt(image, spot.tableOffset, size_t(spot.tableBytes));
    uint32_t at = 0;
    for (size_t i = 0; i + 1 < table.size(); i += 2) {
        const uint16_t value = uint16_t(table[i] | table[i + 1] << 8);
        if (value == 0xFFFF && i + 3 < table.size()) {
            at += uint32_t(table[i + 2] | table[i + 3] << 8);
            i += 2;
        } else if (at++ == unit) {
            if (value != unit)
                return {"", "the table maps the unit already"};
            table[i] = uint8_t(to);
            table[i + 1] = uint8_t(to >> 8);
            const uint32_t sum = kv::UpcaseTableChecksum(table.data(), table.size());
            const uint8_t le[4] = {uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)};
            kvtest::WriteAt(image, spot.tableOffset, table);
            kvtest::WriteAt(image, spot.entryOffset + 4, le, sizeof le);
            return {};
        }
    }
    return {"", "the unit lies in a run of the table"};
}

// exFAT compares names by the up-case table the volume stores, which need
// not be the standard one. On a volume whose table takes dotless ı for I
// (as Turkish upper case does), "ı.txt." made first cleans to a name the
// volume takes for "I.txt"; "I.txt" keeps its own name and bytes all the
// same, as does "σ.txt" beside "ς.txt." by the rest of the table, while
// "ß.txt." beside "SS.txt" needs no number.
TEST_F(CopyOutTarget, AnExfatVolumeComparesNamesByItsOwnUpcaseTable)
{
    UseTarget(Target::Exfat, [](const fs::path& img) { return MapUpcaseUnit(img, u'\u0131', u'I'); });
    KV_STOP_IF_NOT_MADE();
    // The volume's driver itself takes the two names for one.
    const int first = open((out / "\u0131").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(first, 0) << std::strerror(errno);
    close(first);
    EXPECT_EQ(open((out / "I").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    PartInfo& vol = AddEntry(u"V");
    uint64_t sector = 10;
    std::map<std::string, Extent> want;
    const auto file = [&](const WString& name, const std::string& saved) {
        want[saved] = {sector, 1};
        AddFile(vol, NODE_ID_ROOT, name, 512, {{sector++, 1}});
    };
    file(u"\u0131.txt.", "\u0131 (1).txt");
    file(u"I.txt", "I.txt");
    file(u"\u03C2.txt.", "\u03C2 (1).txt");
    file(u"\u03C3.txt", "\u03C3.txt");
    file(u"\u00DF.txt.", "\u00DF.txt");
    file(u"SS.txt", "SS.txt");
    ASSERT_EQ(RecoverCheckedFilesFrom(source, uint32_t(want.size()), 0), 1);
    ExpectFiles(out / "Recovered/V", want);
}

// NTFS mounted with windows_names refuses device names, in any case and
// with any extension: each such file and folder gets a "_" in front (a
// number too when that is taken or is a sibling's own name, "_CON" beside
// "CON" whichever comes first), the rest of the tree goes on, and the end
// of the run lists what was renamed. A name of 255 UTF-16 units (509 bytes
// of UTF-8) is kept whole where the volume keeps it.
TEST_F(CopyOutTarget, NamesTheOutputVolumeRefusesGetAFormItTakes)
{
    UseTarget(Target::NtfsWindowsNames);
    KV_STOP_IF_NOT_MADE();
    PartInfo& vol = AddEntry(u"V");
    uint64_t sector = 10;
    std::map<std::string, Extent> want;
    const auto file = [&](uint32_t parent, const WString& name, const std::string& saved) {
        want[saved] = {sector, 1};
        AddFile(vol, parent, name, 512, {{sector++, 1}});
    };
    WString emoji;
    for (int i = 0; i < 127; ++i)
        emoji += u"\xD83D\xDE00";
    emoji += u"a";
    file(NODE_ID_ROOT, u"_CON", "_CON");
    file(NODE_ID_ROOT, u"CON", "_CON (1)");
    file(NODE_ID_ROOT, u"nul.txt", "_nul.txt");
    file(NODE_ID_ROOT, u"Aux.tar.gz", "_Aux.tar.gz");
    file(NODE_ID_ROOT, u"com1", "_com1");
    file(NODE_ID_ROOT, u"LPT1.doc", "_LPT1.doc");
    file(AddDir(vol, NODE_ID_ROOT, u"aux"), u"x.txt", "_aux/x.txt");
    file(AddDir(vol, NODE_ID_ROOT, u"con"), u"y.txt", "_con (1)/y.txt"); // "_con" is "_CON" to some volumes
    file(NODE_ID_ROOT, emoji, kv::U8(emoji));
    file(NODE_ID_ROOT, u"ordinary.txt", "ordinary.txt");

    ASSERT_EQ(RecoverCheckedFilesFrom(source, uint32_t(want.size()), 0), 1);
    const fs::path entryDir = out / "Recovered/V";
    ExpectFiles(entryDir, want);
    const RecoveryEndReport& end = host.ends[0];
    EXPECT_NE(kv::U8(end.summary).find("Saved under another name: 7 "), std::string::npos) << kv::U8(end.summary);
    std::set<std::string> renamed;
    for (const WString& line : end.renamed)
        renamed.insert(kv::U8(line).substr(0, kv::U8(line).find(':')));
    EXPECT_EQ(renamed, (std::set<std::string>{"CON", "nul.txt", "Aux.tar.gz", "com1", "LPT1.doc", "aux/", "con/"}));
    ASSERT_FALSE(end.renamed.empty());
    EXPECT_EQ(kv::U8(end.renamed[0]), "CON: saved as " + (entryDir / "_CON (1)").string());
}

// A tree far deeper than the folders a walk keeps open, each folder's file
// listed after its subfolder (written once the walk is back from below),
// under a descriptor limit that one open folder per level would pass: every
// file comes back, at its depth.
TEST_F(CopyOut, TreesOfAnyDepthComeBackWithFewFoldersOpen)
{
    constexpr int kDepth = 600;
    PartInfo& vol = AddEntry(u"V");
    uint32_t parent = NODE_ID_ROOT;
    std::vector<uint32_t> dirs;
    for (int level = 0; level < kDepth; ++level)
        dirs.push_back(parent = AddDir(vol, parent, u"d"));
    for (int level = 0; level < kDepth; ++level)
        AddFile(vol, dirs[size_t(level)], u"f.bin", 512, {{uint64_t(100 + level), 1}});

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 300);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const int done = RecoverCheckedFilesFrom(source, kDepth, 0);
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(done, 1);

    fs::path dir = out / "Recovered/V";
    for (int level = 0; level < kDepth; ++level) {
        dir /= "d";
        ASSERT_TRUE(kvtest::ReadAll(dir / "f.bin") == Expect({{uint64_t(100 + level), 1}}, 512)) << level;
    }
    ASSERT_EQ(host.ends.size(), 1u);
    EXPECT_TRUE(host.ends[0].problems.empty()) << kv::U8(host.ends[0].problems[0]);
}

// Runs that reach past the end of the image: the record claims twice the
// image's sectors, so those reads fail.
TEST_F(CopyOut, ReadErrorPolicies)
{
    const uint64_t imageSectors = kImageBytes / 512;
    const std::vector<Extent> runs = {{100, 8192}, {imageSectors, 9000}};
    const uint64_t size = (8192 + 9000) * 512;
    const struct {
        int32_t policy;
        uint64_t expectedSize;
        bool partial;
    } rows[] = {
        {READ_ERROR_EMPTY_FILE, 0, false},
        {READ_ERROR_KEEP_PART, 8192 * 512, true},
        {READ_ERROR_READ_ALL, size, true},
    };
    for (const auto& r : rows) {
        source.entries.resize(4);
        PartInfo& vol = AddEntry(u"V" + kv::W(std::to_string(r.policy)), imageSectors * 2);
        AddFile(vol, NODE_ID_ROOT, u"f.bin", size, runs);
        AddFile(vol, NODE_ID_ROOT, u"later.bin", 512, {{1, 1}}); // after a Cancel nothing more is read
        host.params.readErrorPolicy = r.policy;
        host.messages.clear();
        CopyOutcome outcome;
        ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
        const fs::path f = out / "Recovered" / ("V" + std::to_string(r.policy)) / "f.bin";
        ASSERT_TRUE(fs::exists(f)) << r.policy;
        EXPECT_EQ(fs::file_size(f), r.expectedSize) << r.policy;
        if (r.policy == READ_ERROR_READ_ALL) {
            // What could not be read is zeros.
            auto data = kvtest::ReadAll(f);
            auto want = Expect(runs, size);
            want.resize(size, 0);
            EXPECT_EQ(data, want);
        } else if (r.policy == READ_ERROR_KEEP_PART) {
            EXPECT_EQ(kvtest::ReadAll(f), Expect({{100, 8192}}, 8192 * 512));
        }
        // The failure ends that file only.
        EXPECT_EQ(kvtest::ReadAll(f.parent_path() / "later.bin"), Expect({{1, 1}}, 512));
        EXPECT_EQ(outcome.filesSaved, 1u);
        EXPECT_EQ(outcome.filesPartial, r.partial ? 1u : 0u) << r.policy;
        EXPECT_EQ(outcome.filesFailed, r.partial ? 0u : 1u) << r.policy;
    }
}

// A disk with unreadable sectors inside files: under every policy each
// readable byte the policy keeps is written, only unreadable sectors are
// lost, and a file from which nothing could be read is never counted as
// recovered, whole or in part.
TEST_F(CopyOut, UnreadableSectorsUnderEveryPolicy)
{
    const std::set<uint64_t> bad = {105, 100 + 8191, 20049, 30005, 31000, 32000, 32001};
    kvtest::FailingSectors disk(image, bad);
    std::vector<uint8_t> damaged = bytes;
    for (uint64_t s : bad)
        std::fill_n(damaged.begin() + long(s * 512), 512, 0);
    struct File {
        const char16_t* name;
        uint64_t size;
        std::vector<Extent> runs;
    };
    const File files[] = {
        {u"a.bin", 9050 * 512 - 100, {{100, 9000}, {20000, 50}}}, // bad inside, at a chunk's end and at its end
        {u"last.bin", 3000, {{30000, 6}}},                        // only its last, partial sector is bad
        {u"first.bin", 2048, {{31000, 4}}},                       // its first sector is bad
        {u"gone.bin", 1024, {{32000, 2}}},                        // every sector is bad
        {u"whole.bin", 2048, {{40000, 4}}},
    };
    enum Kept { kEmptied, kBefore, kAll, kRemoved };
    const struct {
        int32_t policy;
        Kept kept[5];
        uint32_t saved, partial, failed;
        uint64_t unread; // sectors of the files met unreadable
    } rows[] = {
        {READ_ERROR_EMPTY_FILE, {kEmptied, kEmptied, kEmptied, kEmptied, kAll}, 1, 0, 4, 6},
        {READ_ERROR_KEEP_PART, {kBefore, kBefore, kRemoved, kRemoved, kAll}, 1, 2, 2, 6},
        {READ_ERROR_READ_ALL, {kAll, kAll, kAll, kRemoved, kAll}, 1, 3, 1, 7},
    };
    for (const auto& r : rows) {
        source.entries.resize(4);
        PartInfo& vol = AddEntry(u"V" + kv::W(std::to_string(r.policy)));
        for (const File& f : files)
            AddFile(vol, NODE_ID_ROOT, f.name, f.size, f.runs);
        host.params.readErrorPolicy = r.policy;
        CopyOutcome outcome;
        ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
        const fs::path dir = out / "Recovered" / ("V" + std::to_string(r.policy));
        for (size_t i = 0; i < std::size(files); ++i) {
            const File& f = files[i];
            const fs::path path = dir / kv::U8(f.name);
            const std::string what = std::to_string(r.policy) + " " + kv::U8(f.name);
            const std::vector<uint8_t> whole = kvtest::BytesThroughRuns(damaged, f.runs, f.size);
            switch (r.kept[i]) {
            case kEmptied: EXPECT_EQ(fs::file_size(path), 0u) << what; break;
            case kRemoved: EXPECT_FALSE(fs::exists(path)) << what; break;
            case kAll: EXPECT_EQ(kvtest::ReadAll(path), whole) << what; break;
            case kBefore: {
                // Up to its first unreadable sector.
                uint64_t keep = f.runs[0].startSector;
                while (!bad.count(keep))
                    ++keep;
                keep = (keep - f.runs[0].startSector) * 512;
                EXPECT_EQ(kvtest::ReadAll(path), std::vector<uint8_t>(whole.begin(), whole.begin() + long(keep)))
                    << what;
                break;
            }
            }
        }
        EXPECT_EQ(outcome.filesSaved, r.saved) << r.policy;
        EXPECT_EQ(outcome.filesPartial, r.partial) << r.policy;
        EXPECT_EQ(outcome.filesFailed, r.failed) << r.policy;
        EXPECT_EQ(outcome.unreadSectors, r.unread) << r.policy;
        // The end report counts them.
        host.ends.clear();
        ShowRecoverSummary(source.device, outcome);
        ASSERT_EQ(host.ends.size(), 1u);
        EXPECT_NE(kv::U8(host.ends[0].summary).find(std::to_string(r.unread) + " sectors"), std::string::npos)
            << kv::U8(host.ends[0].summary);
    }
    // Known once, every bad sector cost the device at most two tries.
    EXPECT_EQ(disk.BadTries().size(), bad.size());
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
}

// A disk that stops answering in the middle of a file: the reads wait for
// it up to the silent limit, then the sectors not read are zeros said to be
// not read (never "unreadable"), and the files after it are not recovered;
// what came before is.
TEST_F(CopyOut, ADeviceThatFallsSilentLeavesSectorsNotReadNotUnreadable)
{
    kvtest::ShortReadLimits limits({200, 1000});
    kvtest::FailingSectors disk(image);
    disk.Hang(4000, false, false);
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"before.bin", 4096, {{100, 8}});
    AddFile(vol, NODE_ID_ROOT, u"hangs.bin", 6000 * 512, {{1000, 6000}});
    AddFile(vol, NODE_ID_ROOT, u"after.bin", 4096, {{9000, 8}});
    host.params.readErrorPolicy = READ_ERROR_READ_ALL;
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
    const fs::path dir = out / "Recovered" / "V";
    EXPECT_EQ(kvtest::ReadAll(dir / "before.bin"), Expect({{100, 8}}, 4096));
    // The first piece of the file came back; the one that hangs and all
    // after it did not.
    std::vector<uint8_t> want = Expect({{1000, 6000}}, 6000 * 512);
    std::fill(want.begin() + 2048 * 512, want.end(), 0);
    EXPECT_EQ(kvtest::ReadAll(dir / "hangs.bin"), want);
    EXPECT_FALSE(fs::exists(dir / "after.bin"));
    EXPECT_EQ(outcome.filesSaved, 1u);
    EXPECT_EQ(outcome.filesPartial, 1u);
    EXPECT_EQ(outcome.filesFailed, 1u);
    EXPECT_EQ(outcome.unreadSectors, 0u);
    EXPECT_EQ(outcome.untriedSectors, 6000u - 2048u + 8u);
    ASSERT_EQ(outcome.problems.size(), 2u);
    for (const WString& p : outcome.problems) {
        EXPECT_NE(kv::U8(p).find("not read"), std::string::npos) << kv::U8(p);
        EXPECT_EQ(kv::U8(p).find("unreadable"), std::string::npos) << kv::U8(p);
    }
    host.ends.clear();
    ShowRecoverSummary(source.device, outcome);
    ASSERT_EQ(host.ends.size(), 1u);
    EXPECT_NE(kv::U8(host.ends[0].summary).find("not read"), std::string::npos) << kv::U8(host.ends[0].summary);
    EXPECT_EQ(disk.BadTries().size(), 0u);
}

// A disk that dies in the middle of a file: the recovery gives it up after
// the verdict's run of failed requests (not file after file), tries no
// sector a third time, and calls nothing of it unreadable, also in the file
// it died in: what was not read is said to be not read. The end window says
// first that the device ended the recovery, and why.
TEST_F(CopyOut, ADeviceThatDiesEndsTheRecoveryAndTheEndWindowSaysWhy)
{
    settings.Lang(u"RecoverDeviceStopped", u"Ended early: %s.")
        .Lang(u"DevStopFailing", u"the device fails every read")
        .Lang(u"RecoverUntriedSectors", u"Not read: %u (%s).")
        .Lang(u"RecoverUnreadSectors", u"Unreadable: %u (%s).");
    kvtest::FailingSectors disk(image);
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"before.bin", 4096, {{100, 8}});
    AddFile(vol, NODE_ID_ROOT, u"dies.bin", 6000 * 512, {{1000, 6000}});
    AddFile(vol, NODE_ID_ROOT, u"after.bin", 4096, {{9000, 8}});
    disk.DieAt(4000);
    host.params.readErrorPolicy = READ_ERROR_READ_ALL;
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 3, 0), 1);
    const fs::path dir = out / "Recovered" / "V";
    EXPECT_EQ(kvtest::ReadAll(dir / "before.bin"), Expect({{100, 8}}, 4096));
    // 64 re-reads of sectors that read before failed in a row, and the few
    // failures before the first of them.
    EXPECT_GE(disk.FailedTries(), 64u);
    EXPECT_LE(disk.FailedTries(), 100u);
    EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
    ASSERT_EQ(host.ends.size(), 1u);
    const std::string summary = kv::U8(host.ends[0].summary);
    EXPECT_EQ(summary.rfind("Ended early: the device fails every read.\n", 0), 0u) << summary;
    EXPECT_EQ(summary.find("Unreadable"), std::string::npos) << summary;
    // The file from the piece that met the death on, and the file after it.
    EXPECT_NE(summary.find("Not read: " + std::to_string(6000 - 2048 + 8)), std::string::npos) << summary;
    for (const WString& p : host.ends[0].problems)
        EXPECT_EQ(kv::U8(p).find("unreadable"), std::string::npos) << kv::U8(p);
}

namespace {
std::function<void()> g_duringCopyRead;
void OnCopyRead(uint64_t, uint32_t)
{
    if (g_duringCopyRead)
        std::exchange(g_duringCopyRead, nullptr)();
}
} // namespace

// While a recovery reads its device, another thread reads another disk,
// which was pulled (as a preview of it does): that read's end is its own,
// and the recovery, which read all it was to read, does not open its end
// window with "ended early".
TEST_F(CopyOut, AnotherDisksStopIsNotTheRecoverysEnd)
{
    settings.Lang(u"RecoverDeviceStopped", u"Ended early: %s.");
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"a.bin", 4096, {{100, 8}});
    const fs::path pulled = tmp / "pulled.img";
    kvtest::WriteAll(pulled, kvtest::PatternBytes(1 << 20, 3));
    DevHandle other;
    ASSERT_EQ(OpenFileAsDevice(kv::W(pulled.string()), other), 1);
    // Its data end early now: the disk is gone.
    fs::resize_file(pulled, 4096);
    uint32_t otherError = 0;
    g_duringCopyRead = [&] {
        std::thread([&] {
            std::vector<uint8_t> buf(8 * 512);
            other.ReadSectors(buf.data(), 100, 8, &otherError);
        }).join();
    };
    kv::SetReadPieceObserver(&OnCopyRead);
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 1, 0), 1);
    kv::SetReadPieceObserver(nullptr);
    other.Close();
    EXPECT_TRUE(IsDeviceGoneError(otherError)) << otherError;
    EXPECT_EQ(kvtest::ReadAll(out / "Recovered" / "V" / "a.bin"), Expect({{100, 8}}, 4096));
    ASSERT_EQ(host.ends.size(), 1u);
    const std::string summary = kv::U8(host.ends[0].summary);
    EXPECT_EQ(summary.find("Ended early"), std::string::npos) << summary;
}

TEST_F(CopyOut, ShortDataIsPartialNotRecovered)
{
    PartInfo& vol = AddEntry(u"V");
    vol.fileSystem = FS_NTFS; // no extent reader: a node without its own runs has none
    AddFile(vol, NODE_ID_ROOT, u"short.bin", 10000, {{10, 4}});
    AddFile(vol, NODE_ID_ROOT, u"past-end.bin", 4096, {{kImageBytes / 512 - 2, 8}});
    AddFile(vol, NODE_ID_ROOT, u"no-runs.bin", 4096, {});
    const uint32_t guessed = AddFile(vol, NODE_ID_ROOT, u"guessed.bin", 1024, {{20, 2}});
    vol.GetNode(guessed)->flags |= NODE_LOG_GUESS; // placed by guesswork from the NTFS log
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
    EXPECT_EQ(outcome.filesPartial, 3u);
    EXPECT_EQ(outcome.filesFailed, 1u);
    EXPECT_EQ(outcome.filesSaved, 0u);
    const fs::path dir = out / "Recovered/V";
    EXPECT_EQ(kvtest::ReadAll(dir / "short.bin"), Expect({{10, 4}}, 2048));
    EXPECT_EQ(fs::file_size(dir / "past-end.bin"), 1024u);
    EXPECT_FALSE(fs::exists(dir / "no-runs.bin")) << "a file that failed leaves nothing behind";
    EXPECT_EQ(kvtest::ReadAll(dir / "guessed.bin"), Expect({{20, 2}}, 1024)) << "kept, but not as recovered";
    // Every file that did not come out whole is named with its reason.
    const std::vector<std::string> expected = {"short.bin: the data on the device ends before the file's size",
                                               "past-end.bin: the data on the device ends before the file's size",
                                               "no-runs.bin: its data could not be located",
                                               "guessed.bin: its place on the disk was guessed from the NTFS log"};
    ASSERT_EQ(outcome.problems.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(kv::U8(outcome.problems[i]), expected[i]);
}

// Holes (runs placed past every device, as NTFS sparse runs are) are written
// as holes; a file larger than the output volume's free space is refused
// before anything is written, and the run goes on.
TEST_F(CopyOut, ARebuiltMtsClipStartsAtItsFirstPacket)
{
    // A clip whose first cluster was lost: its first whole packet lies 128
    // bytes into the first sector, and its runs hold 128 + size bytes.
    PartInfo& vol = AddEntry(u"VideoFile");
    const std::vector<Extent> runs = {{4000, 64}, {100, 32}};
    const uint64_t size = 96 * 512 - 128 - 300;
    const uint32_t clip = AddFile(vol, NODE_ID_ROOT, u"0xFA0.mts", size, runs);
    FileNode* n = vol.GetNode(clip);
    n->type = FT_MTS;
    n->filesBelow = 128;
    // The same offset on another type means nothing.
    const uint32_t other = AddFile(vol, NODE_ID_ROOT, u"other.bin", 1000, {{10, 2}});
    vol.GetNode(other)->filesBelow = 128;

    ASSERT_EQ(RecoverCheckedFilesFrom(source, 4, 0), 1);
    const std::vector<uint8_t> through = Expect(runs, 96 * 512);
    const std::vector<uint8_t> want(through.begin() + 128, through.begin() + 128 + long(size));
    const fs::path dir = out / "Recovered/VideoFile";
    EXPECT_EQ(kvtest::ReadAll(dir / "0xFA0.mts"), want);
    EXPECT_EQ(kvtest::ReadAll(dir / "other.bin"), Expect({{10, 2}}, 1000));
    // The preview reads the same bytes.
    std::vector<uint8_t> head(1000);
    ASSERT_EQ(ReadNodeData(vol, clip, 0, head), 1000u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), want.begin()));
}

TEST_F(CopyOut, HolesStayHolesAndOversizedFilesAreRefused)
{
    constexpr uint64_t kHole = uint64_t(1) << 47;
    constexpr uint64_t kHoleSectors = 8 * 2048; // 8 MiB
    PartInfo& vol = AddEntry(u"V");
    const struct {
        const char16_t* name;
        std::vector<Extent> runs;
    } rows[] = {
        {u"middle.bin", {{10, 4}, {kHole, kHoleSectors}, {20, 4}}},
        {u"tail.bin", {{10, 4}, {kHole, kHoleSectors}}},
        {u"head.bin", {{kHole, kHoleSectors}, {20, 4}}},
    };
    for (const auto& r : rows) {
        uint64_t sectors = 0;
        for (const Extent& e : r.runs)
            sectors += e.sectorCount;
        AddFile(vol, NODE_ID_ROOT, r.name, sectors * 512, r.runs);
    }
    AddFile(vol, NODE_ID_ROOT, u"claims-a-pebibyte.bin", uint64_t(1) << 50, {{10, 4}, {kHole, uint64_t(1) << 41}});
    AddFile(vol, NODE_ID_ROOT, u"zz-after.bin", 512, {{1, 1}});
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
    EXPECT_EQ(outcome.filesSaved, 4u);
    EXPECT_EQ(outcome.filesFailed, 1u);
    EXPECT_NE(kv::U8(outcome.firstError).find("claims-a-pebibyte.bin: needs"), std::string::npos)
        << kv::U8(outcome.firstError);
    const fs::path dir = out / "Recovered/V";
    EXPECT_FALSE(fs::exists(dir / "claims-a-pebibyte.bin"));
    EXPECT_EQ(kvtest::ReadAll(dir / "zz-after.bin"), Expect({{1, 1}}, 512));
    for (const auto& r : rows) {
        const fs::path f = dir / kv::U8(r.name);
        SCOPED_TRACE(f.string());
        std::vector<uint8_t> want;
        for (const Extent& e : r.runs) {
            const auto part = e.startSector == kHole ? std::vector<uint8_t>(e.sectorCount * 512, 0) : Expect({e}, e.sectorCount * 512);
            want.insert(want.end(), part.begin(), part.end());
        }
        EXPECT_EQ(kvtest::ReadAll(f), want);
        struct stat st {};
        ASSERT_EQ(::stat(f.c_str(), &st), 0);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "the hole was written out";
    }
}

TEST_F(CopyOut, StopEmptiesTheCurrentFileAndEndsTheRun)
{
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"huge.bin", 4ull * 40000 * 512, {{0, 40000}, {0, 40000}, {0, 40000}, {0, 40000}});
    AddFile(vol, NODE_ID_ROOT, u"zz-after.bin", 512, {{1, 1}});
    host.onProgress = [](const RunStatePtr& state) {
        // Until the first bytes are copied (slow under a sanitizer) or the job ends.
        ProgressInfo p{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && state->load() == RUN_STATE_RUN) {
            if (TakeProgress(p) && p.copy.bytesDone > 0) {
                int32_t expected = RUN_STATE_RUN;
                state->compare_exchange_strong(expected, RUN_STATE_STOP);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    host.scanState = 0; // a scan is running: it is paused and resumed
    options.Set(&kv::EngineOptions::mustScanEnd, false);
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 2, 0), 1);
    EXPECT_TRUE(host.Said("The recovery was stopped."));
    EXPECT_TRUE(host.summaries.empty());
    EXPECT_EQ(host.pauses, 1);
    EXPECT_EQ(host.resumes, 1);
    EXPECT_EQ(fs::file_size(out / "Recovered/V/huge.bin"), 0u);
    EXPECT_FALSE(fs::exists(out / "Recovered/V/zz-after.bin"));
    EXPECT_EQ(g_FileCopyBusy.load(), 0);
}

TEST_F(CopyOut, RefusalsBeforeAnyWork)
{
    PartInfo& vol = AddEntry(u"V");
    const uint32_t id = AddFile(vol, NODE_ID_ROOT, u"f.bin", 100, {{1, 1}});

    host.scanState = 1; // paused scan with MustScanEnd "1"
    EXPECT_EQ(RecoverCheckedFilesFrom(source, 1, 100), 0);
    EXPECT_TRUE(host.Said("Please wait until the scan has finished: Recover"));
    host.scanState = -1;

    host.params.folder = kv::W((tmp / "missing").string());
    EXPECT_EQ(RecoverCurrFileFrom(source, 4, id), 0);
    EXPECT_TRUE(host.Said("SaveDirErr"));
    host.params.folder = kv::W(out.string());

    ctest::TreeSource none;
    none.entries.resize(4);
    EXPECT_EQ(RecoverCheckedFilesFrom(none, 0, 0), 0);
    EXPECT_TRUE(host.Said("Please select the files to recover."));
    EXPECT_TRUE(fs::is_empty(out));

    // The one-item action saves just that file into the output folder.
    options.Set(&kv::EngineOptions::saveDir, u"");
    EXPECT_EQ(RecoverCurrFileFrom(source, 4, id), 1);
    EXPECT_EQ(kvtest::ReadAll(out / "f.bin"), Expect({{1, 1}}, 100));
    EXPECT_EQ(g_SaveTotals.lastFiles, 1u);
}

// The output-folder dialog's checks, in their order: each refusal names its
// key and a text a person can act on.
TEST_F(CopyOut, SaveFolderChecks)
{
    const PartInfo& vol = AddEntry(u"V");
    fs::create_directories(tmp / "locked");
    kvtest::WriteAll(tmp / "plain.txt", std::vector<uint8_t>(3, 'x'));
    // Root writes through permission bits: a read-only mount refuses it.
    struct Unmount {
        std::string dir;
        ~Unmount() { if (!dir.empty()) kvtest::Run("umount " + kvtest::Quote(dir)); }
    } unmount;
    if (geteuid() == 0) {
        ASSERT_EQ(kvtest::Run("mount -t tmpfs -o ro,size=1m tmpfs " + kvtest::Quote((tmp / "locked").string())).exitCode,
                  0);
        unmount.dir = (tmp / "locked").string();
    } else {
        fs::permissions(tmp / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    g_LangTable.Set(u"NeedSaveDir:", u"Please choose an output folder.");
    g_LangTable.Set(u"SaveDirErr:", u"The output folder does not exist.");
    g_LangTable.Set(u"SavePartSmall:", u"Not enough free space: %s free, %s needed.");
    struct Case {
        std::string folder;
        uint64_t bytes;
        const char* key;
        const char* text;
    };
    const Case cases[] = {
        {"", 0, "NeedSaveDir", "Please choose an output folder."},
        {"out", 0, "SaveDirErr", "does not exist"}, // relative
        {(tmp / "missing").string(), 0, "SaveDirErr", "does not exist"},
        {(tmp / "plain.txt").string(), 0, "SaveDirErr", "does not exist"},
        {(tmp / "locked").string(), 0, "SaveDirNoWrite", "cannot be written"},
        {out.string(), uint64_t(1) << 62, "SavePartSmall", " free, 4320133"},
        {out.string(), 1000, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        WString key, text;
        EXPECT_EQ(CheckSaveFolder(kv::W(c.folder), vol, c.bytes, key, text), *c.key ? 0 : 1);
        EXPECT_EQ(kv::U8(key), c.key);
        EXPECT_NE(kv::U8(text).find(c.text), std::string::npos) << kv::U8(text);
    }
    // The engine refuses a folder it cannot write to before the run, as the
    // dialog does: a volume that turns read-only during a run has lost writes.
    host.params.folder = kv::W((tmp / "locked").string());
    CopyOutcome outcome;
    EXPECT_EQ(StartSaveAllToDir(source, host.params, &outcome), 0);
    EXPECT_TRUE(outcome.refused);
    EXPECT_NE(kv::U8(outcome.firstError).find("SaveDirNoWrite"), std::string::npos) << kv::U8(outcome.firstError);
}

TEST_F(CopyOut, SaveDirIsNotAddedTwice)
{
    PartInfo& vol = AddEntry(u"V");
    const uint32_t id = AddFile(vol, NODE_ID_ROOT, u"f.bin", 100, {{1, 1}});
    fs::create_directories(out / "Recovered");
    host.params.folder = kv::W((out / "Recovered").string() + "/");
    EXPECT_EQ(RecoverCurrFileFrom(source, 4, id), 1);
    EXPECT_TRUE(fs::exists(out / "Recovered/f.bin"));
}

// A small tmpfs as the destination: files that no longer fit are refused
// with a clear message and no incomplete file is counted or left behind. A
// write that fails all the same (here at a file-size limit, as when another
// writer fills the volume) ends the run.
TEST_F(CopyOut, FullDestinationFailsClearly)
{
    KV_REQUIRE_ROOT();
    kvtest::TempDir small("full");
    ASSERT_EQ(kvtest::Run("mount -t tmpfs -o size=1m tmpfs " + kvtest::Quote(small.path().string())).exitCode, 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { kvtest::Run("umount " + kvtest::Quote(dir)); }
    } unmount{small.path().string()};

    PartInfo& vol = AddEntry(u"V");
    for (int i = 0; i < 4; ++i)
        AddFile(vol, NODE_ID_ROOT, u"part" + kv::W(std::to_string(i)) + u".bin", 400 * 1024,
                {{uint64_t(1000 + i * 800), 800}});
    host.params.folder = kv::W(small.path().string());
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 4, 0), 1);

    EXPECT_TRUE(host.Said("free")) << (host.messages.empty() ? "" : kv::U8(host.messages[0]));
    const auto files = kvtest::FilesBelow(small.path());
    EXPECT_EQ(files.size(), g_SaveTotals.lastFiles);
    EXPECT_LT(files.size(), 4u);
    for (const auto& [name, size] : files) {
        EXPECT_EQ(size, 400u * 1024) << name;
        const int i = name[name.size() - 5] - '0';
        EXPECT_EQ(kvtest::ReadAll(small.path() / name), Expect({{uint64_t(1000 + i * 800), 800}}, 400 * 1024));
    }
    EXPECT_EQ(g_SaveTotals.lastBytes, files.size() * 400u * 1024);

    host.messages.clear();
    host.params.folder = kv::W(out.string());
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const rlimit limit{300 * 1024, old.rlim_max};
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int done = RecoverCheckedFilesFrom(source, 4, 0);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldSignal);
    ASSERT_EQ(done, 1);
    EXPECT_TRUE(host.Said("full")) << (host.messages.empty() ? "" : kv::U8(host.messages[0]));
    EXPECT_TRUE(kvtest::FilesBelow(out).empty());
    EXPECT_EQ(g_SaveTotals.lastFiles, 0u);
}

// A FUSE file system over a folder whose flush (at close) or fsync fails, as
// a network or FUSE target reports writes it could not store.
constexpr const char* kFailingFs = R"(import errno, os, sys
from fusepy import FUSE, FuseOSError, Operations

class Failing(Operations):
    def __init__(self, root, fail):
        self.root, self.fail = root, fail
    def _p(self, path):
        return os.path.join(self.root, path.lstrip('/'))
    def getattr(self, path, fh=None):
        st = os.lstat(self._p(path))
        return {k: getattr(st, k) for k in ('st_atime', 'st_ctime', 'st_gid', 'st_mode', 'st_mtime', 'st_nlink', 'st_size', 'st_uid')}
    def readdir(self, path, fh):
        return ['.', '..'] + os.listdir(self._p(path))
    def mkdir(self, path, mode):
        os.mkdir(self._p(path), mode)
    def unlink(self, path):
        os.unlink(self._p(path))
    def chmod(self, path, mode):
        os.chmod(self._p(path), mode)
    def chown(self, path, uid, gid):
        os.chown(self._p(path), uid, gid)
    def utimens(self, path, times=None):
        os.utime(self._p(path), times)
    def create(self, path, mode, fi=None):
        return os.open(self._p(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)
    def open(self, path, flags):
        return os.open(self._p(path), flags)
    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)
    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)
    def truncate(self, path, length, fh=None):
        os.truncate(self._p(path), length)
    def flush(self, path, fh):
        if self.fail == 'flush':
            raise FuseOSError(errno.EIO)
        return 0
    def fsync(self, path, datasync, fh):
        if self.fail == 'fsync':
            raise FuseOSError(errno.EIO)
        return 0
    def release(self, path, fh):
        os.close(fh)
        return 0
    def statfs(self, path):
        st = os.statvfs(self._p(path))
        return {k: getattr(st, k) for k in ('f_bavail', 'f_bfree', 'f_blocks', 'f_bsize', 'f_favail', 'f_ffree', 'f_files', 'f_flag', 'f_frsize', 'f_namemax')}

FUSE(Failing(sys.argv[1], sys.argv[3]), sys.argv[2], foreground=False, nothreads=True)
)";

// Errors of delayed writes reach the summary: every file they may concern is
// reported not recovered, with the reason, and none is counted.
TEST_F(CopyOut, DelayedWriteErrorsFailTheFilesTheyConcern)
{
    KV_REQUIRE_ROOT();
    if (kvtest::Run("/usr/bin/python3 -c 'import fusepy' 2>&1").exitCode != 0)
        GTEST_SKIP() << "python3-fusepy not installed";
    const fs::path script = tmp / "failingfs.py";
    kvtest::WriteAll(script, kFailingFs, std::strlen(kFailingFs));
    PartInfo& vol = AddEntry(u"V");
    const uint32_t sub = AddDir(vol, NODE_ID_ROOT, u"sub");
    const std::vector<std::pair<WString, Extent>> files = {
        {u"a.bin", {10, 3}}, {u"b.bin", {20, 1}}, {u"c.bin", {30, 9}}, {u"d.bin", {40, 2}}};
    for (size_t i = 0; i < files.size(); ++i)
        AddFile(vol, i % 2 ? sub : uint32_t(NODE_ID_ROOT), files[i].first, files[i].second.sectorCount * 512 - 7,
                {files[i].second});
    for (const std::string fail : {"none", "fsync", "flush"}) {
        SCOPED_TRACE(fail);
        const fs::path backing = tmp / ("backing-" + fail);
        fs::create_directories(backing);
        kvtest::Mount target(backing, "/usr/bin/python3 " + kvtest::Quote(script.string()) + " {img} {dir} " + fail);
        ASSERT_TRUE(target.ok()) << target.error();
        host.params.folder = kv::W(target.dir().string());
        host.messages.clear();
        host.summaries.clear();
        ASSERT_EQ(RecoverCheckedFilesFrom(source, 4, 0), 1);
        ASSERT_EQ(host.ends.size(), 1u);
        const RecoveryEndReport end = host.ends.back();
        host.ends.clear();
        EXPECT_EQ(g_SaveTotals.lastFiles, fail == "none" ? files.size() : 0u);
        if (fail == "none") {
            EXPECT_TRUE(end.problems.empty()) << kv::U8(end.problems[0]);
            const fs::path d = backing / "Recovered" / "V";
            for (size_t i = 0; i < files.size(); ++i)
                EXPECT_EQ(kvtest::ReadAll(d / (i % 2 ? "sub/" : "") / kv::U8(files[i].first)),
                          Expect({files[i].second}, files[i].second.sectorCount * 512 - 7));
            continue;
        }
        EXPECT_NE(kv::U8(end.summary).find("4 files could not be recovered"), std::string::npos)
            << kv::U8(end.summary);
        ASSERT_EQ(end.problems.size(), files.size());
        for (const WString& line : end.problems)
            EXPECT_NE(kv::U8(line).find(": write failed: Input/output error"), std::string::npos) << kv::U8(line);
    }
}

// An ext4 volume on a disk that cannot hold what the volume thinks it can
// (its loop image lies on a tmpfs smaller than the image, as storage that is
// thin or failing): write() takes every file, their write-back fails later.
// No file of the batch that failed is counted, each says why.
TEST_F(CopyOut, WriteBackErrorsOfTheTargetDiskFailTheBatch)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("losetup", "mkfs.ext4");
    const kvtest::OvercommittedVolume target(8u << 20, 64u << 20);
    ASSERT_TRUE(target.ok()) << target.error();

    PartInfo& vol = AddEntry(u"V");
    for (int i = 0; i < 16; ++i) // 16 MiB
        AddFile(vol, NODE_ID_ROOT, u"f" + kv::W(std::to_string(i)) + u".bin", 2048 * 512, {{uint64_t(i) * 2048, 2048}});
    host.params.folder = kv::W(target.dir().string());
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 16, 0), 1);
    ASSERT_EQ(host.ends.size(), 1u);
    EXPECT_EQ(g_SaveTotals.lastFiles, 0u);
    const RecoveryEndReport& end = host.ends[0];
    EXPECT_NE(kv::U8(end.summary).find("16 files could not be recovered"), std::string::npos) << kv::U8(end.summary);
    ASSERT_EQ(end.problems.size(), 16u);
    for (const WString& line : end.problems)
        EXPECT_NE(kv::U8(line).find(": write failed: "), std::string::npos) << kv::U8(line);
}

// Every error of the output volume's flush is a failed write, whatever its
// errno (a volume that turned read-only kept nothing that waited), and so is
// a large file's write-back that does not start; only a call the target does
// not have leaves its files recovered. A file that failed does not stay under
// its name looking whole: it is removed, and where the volume refuses that
// too, the end of the run says that a damaged file was left, and where.
TEST_F(CopyOut, FlushErrorsFailTheFilesAndNoneStaysLookingWhole)
{
    PartInfo& vol = AddEntry(u"V");
    const uint32_t sub = AddDir(vol, NODE_ID_ROOT, u"sub");
    const std::vector<std::pair<std::string, Extent>> files = {
        {"a.bin", {10, 3}}, {"sub/b.bin", {20, 1}}, {"c.bin", {30, 9}}, {"sub/big.bin", {100, 9000}}};
    for (const auto& [name, run] : files) {
        const bool inSub = name.rfind("sub/", 0) == 0;
        AddFile(vol, inSub ? sub : uint32_t(NODE_ID_ROOT), kv::W(inSub ? name.substr(4) : name),
                run.sectorCount * 512 - 7, {run});
    }
    using kv::OutputCall;
    struct Case {
        const char* what;
        OutputCall call;
        int error;
        bool removable;
        std::set<std::string> failed; // the rest are recovered
    };
    const std::set<std::string> all = {"a.bin", "sub/b.bin", "c.bin", "sub/big.bin"};
    const Case cases[] = {
        {"the volume turned read-only", OutputCall::SyncFile, EROFS, true, all},
        {"a medium error", OutputCall::SyncFile, ENODATA, true, all},
        {"a time-out of the volume's flush", OutputCall::SyncFs, ETIMEDOUT, true, all},
        {"read-only, and nothing can be removed", OutputCall::SyncFs, EROFS, false, all},
        {"a large file's write-back does not start", OutputCall::SyncRange, EIO, true, {"sub/big.bin"}},
        {"no flush on this target", OutputCall::SyncFile, EINVAL, true, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = out / std::to_string(n++);
        fs::create_directories(folder);
        host.params.folder = kv::W(folder.string());
        host.ends.clear();
        kvtest::FailingOutput target;
        target.Fail(c.call, 1, c.error, 0);
        if (!c.removable)
            target.Fail(OutputCall::Remove, 1, EROFS, 0);
        ASSERT_EQ(RecoverCheckedFilesFrom(source, 4, 0), 1);
        ASSERT_EQ(host.ends.size(), 1u);
        const RecoveryEndReport& end = host.ends[0];
        EXPECT_EQ(g_SaveTotals.lastFiles, files.size() - c.failed.size());
        const fs::path base = folder / "Recovered" / "V";
        std::set<std::string> left;
        for (const auto& [name, size] : kvtest::FilesBelow(base))
            left.insert(name);
        for (const auto& [name, run] : files) {
            SCOPED_TRACE(name);
            const bool failed = c.failed.count(name) != 0;
            if (!failed) {
                EXPECT_EQ(kvtest::ReadAll(base / name), Expect({run}, run.sectorCount * 512 - 7));
            }
            EXPECT_EQ(left.count(name) != 0, !failed || !c.removable);
            if (failed) {
                const std::string leaf = name.substr(name.rfind('/') + 1);
                const auto line = std::find_if(end.problems.begin(), end.problems.end(),
                                               [&](const WString& l) { return kv::U8(l).rfind(leaf + ": ", 0) == 0; });
                ASSERT_NE(line, end.problems.end());
                EXPECT_NE(kv::U8(*line).find(": write failed: " + std::string(std::strerror(c.error))),
                          std::string::npos) << kv::U8(*line);
                EXPECT_EQ(kv::U8(*line).find("a damaged copy was left at " + (base / name).string()) !=
                              std::string::npos, !c.removable) << kv::U8(*line);
            }
        }
        const std::string summary = kv::U8(end.summary);
        if (!c.failed.empty()) {
            EXPECT_NE(summary.find(std::to_string(c.failed.size()) + " files could not be recovered"), std::string::npos)
                << summary;
        }
        EXPECT_EQ(summary.find("left damaged") != std::string::npos, !c.removable) << summary;
    }

    // A tool that reports file by file hears which failed file was left, and
    // where.
    kvtest::FailingOutput target;
    target.Fail(OutputCall::SyncFs, 1, EROFS, 0);
    target.Fail(OutputCall::Remove, 1, EROFS, 0);
    kv::OutputFolder folder;
    fs::create_directories(out / "tool");
    ASSERT_EQ(folder.OpenRoot((out / "tool").string()), 1);
    DevHandle dev;
    ASSERT_TRUE(vol.OpenDevice(dev));
    CopyOutcome outcome;
    std::vector<CopiedFile> reported;
    CopyChildrenToFolder(source, dev, 4, NODE_ID_ROOT, folder, READ_ERROR_EMPTY_FILE, false, outcome,
                         [&](const CopiedFile& f) { reported.push_back(f); });
    dev.Close();
    EXPECT_EQ(outcome.filesLeftDamaged, files.size());
    ASSERT_EQ(reported.size(), files.size());
    for (const CopiedFile& f : reported) {
        EXPECT_TRUE(f.damaged && !f.complete && !f.partial) << f.path;
        EXPECT_TRUE(fs::exists(f.path)) << f.path;
    }
}

// Files saved under another name that fail at the flush of their batch are
// listed among the files not recovered, not among the renamed ones.
TEST_F(CopyOut, RenamedFilesThatFailAtTheFlushAreProblemsNotRenamedFiles)
{
    PartInfo& vol = AddEntry(u"V");
    AddFile(vol, NODE_ID_ROOT, u"a:one.bin", 2048, {{100, 4}});
    AddFile(vol, NODE_ID_ROOT, u"b:two.bin", 512, {{10, 1}});
    kvtest::FailingOutput target;
    target.Fail(kv::OutputCall::SyncFs, 1, EIO, 0);
    ASSERT_EQ(RecoverCheckedFilesFrom(source, 2, 0), 1);
    ASSERT_EQ(host.ends.size(), 1u);
    const RecoveryEndReport& end = host.ends[0];
    EXPECT_TRUE(kvtest::FilesBelow(out / "Recovered/V").empty());
    ASSERT_EQ(end.problems.size(), 2u);
    EXPECT_EQ(kv::U8(end.problems[0]).rfind("a:one.bin: write failed", 0), 0u) << kv::U8(end.problems[0]);
    EXPECT_TRUE(end.renamed.empty()) << kv::U8(end.renamed[0]);
    EXPECT_EQ(kv::U8(end.summary).find("another name"), std::string::npos) << kv::U8(end.summary);
}

// A tool keeps its device handle between runs (kvprobe's recoverer): a run
// hands it back with the stop it had, not with the run's word, which ends
// with the run. The handle's next read looks at its stop (a device's reads
// are waited for through the fault hook), which ASan would catch freed.
TEST_F(CopyOut, ARunGivesTheDeviceHandleBackWithItsOwnStop)
{
    PartInfo& vol = AddEntry(u"V");
    const uint32_t id = AddFile(vol, NODE_ID_ROOT, u"a.bin", 5000, {{40, 10}});
    kvtest::FailingSectors disk(image);
    kv::OutputFolder folder;
    ASSERT_EQ(folder.OpenRoot(out.string()), 1);
    RunState callers{RUN_STATE_RUN};
    std::vector<uint8_t> sector(512);
    const RunState* const stops[] = {nullptr, &callers};
    for (const RunState* own : stops) {
        SCOPED_TRACE(own ? "the caller's word" : "no stop");
        DevHandle dev;
        ASSERT_TRUE(vol.OpenDevice(dev));
        dev.stop = own;
        CopyOutcome outcome;
        ASSERT_EQ(CopyChildrenToFolder(source, dev, 4, NODE_ID_ROOT, folder, READ_ERROR_EMPTY_FILE, false, outcome,
                                       {}),
                  1);
        EXPECT_EQ(outcome.filesSaved, 1u);
        EXPECT_EQ(dev.stop, own);
        EXPECT_EQ(dev.ReadSectors(sector.data(), 40, 1), 1);
        {
            SaveJob job;
            job.source = &source;
            job.entry = 4;
            job.nodeId = id;
            EXPECT_EQ(SaveOneFile(job, dev, folder), 1);
        }
        EXPECT_EQ(dev.stop, own);
        EXPECT_EQ(dev.ReadSectors(sector.data(), 40, 1), 1);
        dev.Close();
    }
}

// An ext4 volume on a disk that stops taking writes (mkfs.ext4's defaults,
// the disk a FUSE file under a loop device): after the run the disk is made
// to take writes again and the volume is mounted anew. Every file called
// recovered is there byte for byte, and every file found there under its
// name was called recovered or reported as left damaged.
TEST_F(CopyOut, ACopyOntoAFailingDiskCallsRecoveredOnlyWhatItHolds)
{
    if (const std::string why = kvtest::FailingExt4::SkipReason(); !why.empty())
        GTEST_SKIP() << why;
    PartInfo& vol = AddEntry(u"V");
    std::map<std::string, std::vector<uint8_t>> expected;
    for (uint32_t i = 0; i < 302; ++i) {
        // 300 files of 64 KiB and two that start their write-back at once.
        const Extent run = i < 300 ? Extent{i * 128 % 45000, 128} : Extent{uint64_t(i - 300) * 20000, 10240};
        const std::string name = "f" + std::to_string(i) + ".bin";
        AddFile(vol, NODE_ID_ROOT, kv::W(name), run.sectorCount * 512 - 7, {run});
        expected[name] = Expect({run}, run.sectorCount * 512 - 7);
    }
    struct Case {
        const char* what;
        kvtest::FailingExt4::Faults faults;
        bool readOnlyFirst; // the volume turns read-only before the run waits for it
    };
    const Case cases[] = {
        {"EIO after 6 MiB; ext4 turns read-only", {6u << 20, false, "errors=remount-ro"}, true},
        {"medium errors over the data area", {0, true, ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::FailingExt4 disk(640u << 20, c.faults);
        ASSERT_TRUE(disk.ok()) << disk.error();
        kvtest::FailingOutput hold;
        if (c.readOnlyFirst)
            hold.Hold(kv::OutputCall::SyncFile, std::chrono::seconds(120));
        std::thread writeBack;
        if (c.readOnlyFirst) {
            // While the run waits for its first flush, the kernel writes
            // back what the disk no longer takes and ext4 turns read-only.
            writeBack = std::thread([&] {
                for (int i = 0; i < 600 && hold.Holding() == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kvtest::Run("sync -f " + kvtest::Quote(disk.dir().string()));
                for (int i = 0; i < 600 && !disk.IsReadOnly(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                hold.Release();
            });
        }
        kv::OutputFolder folder;
        ASSERT_EQ(folder.OpenRoot(disk.dir().string()), 1);
        DevHandle dev;
        ASSERT_TRUE(vol.OpenDevice(dev));
        CopyOutcome outcome;
        std::map<std::string, CopiedFile> reported;
        CopyChildrenToFolder(source, dev, 4, NODE_ID_ROOT, folder, READ_ERROR_EMPTY_FILE, false, outcome,
                             [&](const CopiedFile& f) { reported[f.path] = f; });
        dev.Close();
        if (writeBack.joinable())
            writeBack.join();
        EXPECT_FALSE(hold.TimedOut());
        EXPECT_GT(disk.FailedWrites(), 0u);
        EXPECT_GT(outcome.filesFailed, 0u);
        folder = kv::OutputFolder();
        ASSERT_TRUE(disk.Reopen()) << disk.error();

        const std::string prefix = disk.dir().string() + "/";
        uint32_t recovered = 0;
        for (const auto& [path, f] : reported) {
            if (!f.complete)
                continue;
            ++recovered;
            EXPECT_TRUE(fs::exists(path) && kvtest::ReadAll(path) == expected[path.substr(prefix.size())]) << path;
        }
        EXPECT_EQ(recovered, outcome.filesSaved);
        for (const auto& [name, size] : kvtest::FilesBelow(disk.dir())) {
            if (name.rfind("lost+found", 0) == 0)
                continue;
            const auto it = reported.find(prefix + name);
            EXPECT_TRUE(it != reported.end() && (it->second.complete || it->second.damaged))
                << name << " is there, but was neither recovered nor reported as left";
        }
    }
}

// The run waits for the output volume once per batch of files, and once at
// its end; not once per file.
TEST_F(CopyOut, FlushesFollowBatchesNotFiles)
{
    // On a tmpfs of its own where it can: a wait for the test machine's disk
    // also waits for what everything else on it wrote.
    struct Unmount {
        std::string dir;
        ~Unmount()
        {
            if (!dir.empty())
                kvtest::Run("umount " + kvtest::Quote(dir));
        }
    } unmount;
    if (geteuid() == 0 && kvtest::Run("mount -t tmpfs -o size=256m tmpfs " + kvtest::Quote(out.string())).exitCode == 0)
        unmount.dir = out.string();
    for (const uint32_t files : {10u, 2 * kCheckpointFiles + 1}) {
        source.entries.resize(4);
        PartInfo& vol = AddEntry(u"V" + kv::W(std::to_string(files)));
        for (uint32_t i = 0; i < files; ++i)
            AddFile(vol, NODE_ID_ROOT, u"f" + kv::W(std::to_string(i)) + u".bin", 100, {{i % 4096, 1}});
        CopyOutcome outcome;
        ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
        EXPECT_EQ(outcome.filesSaved, files);
        EXPECT_EQ(outcome.flushes, files / kCheckpointFiles + 1) << files << " files";
    }
    EXPECT_EQ(kvtest::ReadAll(out / "Recovered/V8193/f8192.bin"), Expect({{8192 % 4096, 1}}, 100));
}

// Near a full volume a file that no longer fits is refused and the run goes
// on: the free space counted down covers what small files take on the
// volume, not only their bytes.
TEST_F(CopyOut, AFileThatNoLongerFitsIsRefusedAndTheRunGoesOn)
{
    KV_REQUIRE_ROOT();
    const kvtest::Mount small(fs::path(), "mount -t tmpfs -o size=4m tmpfs {dir}");
    ASSERT_TRUE(small.ok()) << small.error();
    host.params.folder = kv::W(small.dir().string());
    PartInfo& vol = AddEntry(u"V");
    for (uint32_t i = 0; i < 200; ++i) // 800 KiB of pages for 200 bytes
        AddFile(vol, NODE_ID_ROOT, u"s" + kv::W(std::to_string(i)) + u".bin", 1, {{i, 1}});
    AddFile(vol, NODE_ID_ROOT, u"t.bin", 3584 * 1024, {{1000, 7168}});
    for (uint32_t i = 0; i < 5; ++i)
        AddFile(vol, NODE_ID_ROOT, u"u" + kv::W(std::to_string(i)) + u".bin", 100, {{i, 1}});
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
    EXPECT_FALSE(outcome.outputFull);
    EXPECT_EQ(outcome.filesSaved, 205u);
    EXPECT_EQ(outcome.filesFailed, 1u);
    EXPECT_NE(kv::U8(outcome.firstError).find("t.bin: needs"), std::string::npos) << kv::U8(outcome.firstError);
    EXPECT_EQ(kvtest::ReadAll(small.dir() / "Recovered/V/u4.bin"), Expect({{4, 1}}, 100));
}

// Run as root, the program makes what it recovers private, and hands it to
// the user who started it through sudo or pkexec.
TEST_F(CopyOut, RecoveredFilesArePrivateAndGoToTheInvokingUser)
{
    KV_REQUIRE_ROOT();
    PartInfo& vol = AddEntry(u"V");
    const uint32_t sub = AddDir(vol, NODE_ID_ROOT, u"sub");
    AddFile(vol, sub, u"f.bin", 100, {{1, 1}});
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        uid_t uid;
        gid_t gid;
    } rows[] = {
        {{}, 0, 0},
        {{{"SUDO_UID", "4321"}, {"SUDO_GID", "4322"}}, 4321, 4322},
        {{{"PKEXEC_UID", "4321"}}, 4321, 0}, // no such user: the group stays
        {{{"SUDO_UID", "0"}}, 0, 0},
        {{{"SUDO_UID", "12x"}}, 0, 0},
    };
    for (const auto& r : rows) {
        for (const char* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
            unsetenv(name);
        for (const auto& [name, value] : r.env)
            setenv(name, value, 1);
        fs::remove_all(out / "Recovered");
        CopyOutcome outcome;
        ASSERT_EQ(StartSaveAllToDir(source, host.params, &outcome), 1);
        for (const auto& [path, mode] : {std::pair{out / "Recovered", 0700}, std::pair{out / "Recovered/V/sub", 0700},
                                         std::pair{out / "Recovered/V/sub/f.bin", 0600}}) {
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
            EXPECT_EQ(st.st_mode & 0777, unsigned(mode)) << path;
            EXPECT_EQ(st.st_uid, r.uid) << path;
            EXPECT_EQ(st.st_gid, r.gid) << path;
        }
    }
    for (const char* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
        unsetenv(name);
}

// The folder is opened and checked once by the starter; the worker writes
// through that descriptor even when the path has been made to lead
// elsewhere in between.
TEST_F(CopyOut, TheWorkerWritesIntoTheFolderThatWasChecked)
{
    PartInfo& vol = AddEntry(u"V");
    const uint32_t id = AddFile(vol, NODE_ID_ROOT, u"f.bin", 100, {{1, 1}});
    fs::create_directories(out / "chosen");
    fs::create_directories(out / "elsewhere");
    SaveJob job;
    job.source = &source;
    job.entry = 4;
    job.nodeId = id;
    job.device = vol;
    job.folder = kv::W((out / "chosen").string());
    ASSERT_EQ(job.root.OpenRoot((out / "chosen").string()), 1);
    fs::rename(out / "chosen", out / "checked");
    fs::create_directory_symlink(out / "elsewhere", out / "chosen");
    SaveCurrFileThread(&job);
    EXPECT_EQ(job.outcome.filesSaved, 1u) << kv::U8(job.outcome.firstError);
    EXPECT_EQ(kvtest::ReadAll(out / "checked/Recovered/f.bin"), Expect({{1, 1}}, 100));
    EXPECT_TRUE(fs::is_empty(out / "elsewhere"));
}

TEST(SafeOutput, SanitizeComponent)
{
    const struct {
        WString in;
        std::string out;
    } rows[] = {
        {u"../../x", ".._.._x"}, {u"a/b", "a_b"},    {u"a\\b", "a_b"},          {u"..", "__"},
        {u".", "_"},            {u"", "_"},         {u"name. . ", "name"},     {u"...", "_"},
        {u"c\x01:d*?", "c__d__"}, {u"del\x7f", "del_"}, {u"\xDC00x", "\xEF\xBF\xBDx"},
        {u".profile", ".profile"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(kv::SanitizeComponent(r.in), r.out) << kv::U8(r.in);
    // NTFS and exFAT keep 255 UTF-16 units, up to 765 bytes: the name is
    // asked for whole; only what no volume keeps is cut.
    const WString japanese = WString(120, u'\x65E5') + u".jpeg";
    EXPECT_EQ(kv::SanitizeComponent(japanese), kv::U8(japanese));
    const std::string longName = kv::SanitizeComponent(WString(400, u'\x65E5') + u".jpeg");
    EXPECT_LE(longName.size(), kv::kMaxAskedNameBytes);
    EXPECT_EQ(longName.substr(longName.size() - 5), ".jpeg");
    EXPECT_EQ(kv::W(longName).size(), 338u + 5u); // whole characters only
}

// What is tried after the output volume refused a name: the form Windows
// takes (a device name behind "_"), within 255 and then 143 bytes (whole
// characters, the extension kept), then ASCII.
TEST(SafeOutput, NameFormsAfterARefusal)
{
    const std::string japanese = kv::U8(WString(120, u'\x65E5') + u".jpeg");
    const std::string kanji = kv::U8(u"\x65E5");
    auto repeat = [](const std::string& s, size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i)
            out += s;
        return out;
    };
    const struct {
        std::string name;
        std::vector<std::string> forms;
    } rows[] = {
        {"CON", {"_CON"}},
        {"nul.txt", {"_nul.txt"}},
        {"Aux.tar.gz", {"_Aux.tar.gz"}},
        {"com1", {"_com1"}},
        {"LPT1.doc", {"_LPT1.doc"}},
        {"con .txt", {"_con .txt"}},
        {"CONIN$", {"_CONIN$"}},
        {"COM10", {}},
        {"CONSOLE.log", {}},
        {"\xC3\xA9t\xC3\xA9.txt", {"_t_.txt"}},
        {japanese, {repeat(kanji, 83) + ".jpeg", repeat(kanji, 46) + ".jpeg", repeat("_", 120) + ".jpeg"}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(kv::NameFormsAfterRefusal(r.name), r.forms) << r.name;
}

// A folder closed deep in a walk opens again as the ".." of its child, and
// only while that is still the folder it was.
TEST(SafeOutput, AParkedFolderOpensAgainOnlyAsItself)
{
    kvtest::TempDir dir("park");
    kv::OutputFolder root, a, b;
    ASSERT_EQ(root.OpenRoot(dir.path().string()), 1);
    ASSERT_EQ(root.OpenChild("a", a), 1);
    ASSERT_EQ(a.OpenChild("b", b), 1);
    ASSERT_EQ(a.Park(), 1);
    EXPECT_TRUE(a.IsParked());
    EXPECT_FALSE(a.IsOpen());
    ASSERT_EQ(a.Unpark(b), 1);
    int fd = -1;
    std::string name;
    ASSERT_EQ(a.CreateUniqueFile("x.txt", fd, name), 1);
    close(fd);
    EXPECT_TRUE(fs::exists(dir / "a/x.txt"));
    EXPECT_EQ(b.Path(), (dir / "a/b").string());

    ASSERT_EQ(a.Park(), 1);
    fs::rename(dir / "a/b", dir / "b");
    EXPECT_EQ(a.Unpark(b), 0);
    EXPECT_EQ(errno, ESTALE);
    EXPECT_FALSE(a.IsOpen());
}

TEST(SafeOutput, NumberedNames)
{
    EXPECT_EQ(kv::NumberedName("A.JPG", 1), "A (1).jpg");
    EXPECT_EQ(kv::NumberedName("x.tar.gz", 1), "x.tar (1).gz");
    EXPECT_EQ(kv::NumberedName("README", 12), "README (12)");
    EXPECT_EQ(kv::NumberedName(".profile", 2), ".profile (2)");
    EXPECT_EQ(kv::NumberedName(std::string(255, 'n'), 1023).size(), 255u);
}

// Camera folders repeat names: every file of a name that thousands share
// comes back, and the tries grow with the files, not with their square.
TEST(SafeOutput, ThousandsOfFilesOfOneNameAllComeBack)
{
    auto create = [](uint32_t files, std::set<std::string>& names) {
        kvtest::TempDir dir("same-name");
        kv::OutputFolder f;
        EXPECT_EQ(f.OpenRoot(dir.path().string()), 1);
        kv::ResetWork();
        for (uint32_t i = 0; i < files; ++i) {
            int fd = -1;
            std::string name;
            if (!f.CreateUniqueFile("IMG_0001.JPG", fd, name))
                break;
            close(fd);
            names.insert(name);
        }
        EXPECT_EQ(kvtest::FilesBelow(dir.path()).size(), files);
        return kv::WorkDone(kv::Work::NameProbes);
    };
    std::set<std::string> small, large;
    const uint64_t probes1000 = create(1000, small), probes2000 = create(2000, large);
    EXPECT_EQ(large.size(), 2000u);
    EXPECT_TRUE(large.count("IMG_0001.JPG"));
    EXPECT_TRUE(large.count("IMG_0001 (1999).jpg"));
    EXPECT_LE(probes1000, 2u * 1000);
    EXPECT_LE(probes2000, 2u * probes1000 + 2);
}

TEST(SafeOutput, NumbersGoOnPastTheFirstThousandWithoutTouchingAnything)
{
    kvtest::TempDir dir("names");
    kvtest::WriteAll(dir / "a.jpg", "0", 1);
    for (uint32_t n = 1; n <= 1023; ++n)
        kvtest::WriteAll(dir / kv::NumberedName("a.jpg", n), "0", 1);
    kv::OutputFolder f;
    ASSERT_EQ(f.OpenRoot(dir.path().string()), 1);
    int fd = -1;
    std::string name;
    ASSERT_EQ(f.CreateUniqueFile("a.jpg", fd, name), 1);
    close(fd);
    EXPECT_EQ(name, "a (1024).jpg");
    for (const auto& [file, size] : kvtest::FilesBelow(dir.path()))
        EXPECT_EQ(size, file == "a (1024).jpg" ? 0u : 1u) << file;
    // The folder remembers where the name's numbers stand: one try more.
    kv::ResetWork();
    ASSERT_EQ(f.CreateUniqueFile("a.jpg", fd, name), 1);
    close(fd);
    EXPECT_EQ(name, "a (1025).jpg");
    EXPECT_EQ(kv::WorkDone(kv::Work::NameProbes), 1u);
    // A file that is a dangling link still counts as taken.
    fs::create_symlink(dir / "nowhere", dir / "b.txt");
    ASSERT_EQ(f.CreateUniqueFile("b.txt", fd, name), 1);
    close(fd);
    EXPECT_EQ(name, "b (1).txt");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

} // namespace
