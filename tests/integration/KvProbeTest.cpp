// kvprobe on NTFS images made by mkntfs and filled through ntfs-3g: the
// listing must name every file with its size, and recover must write the
// same bytes, only inside the output folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Probe() { return BinPath("kvprobe"); }
std::string Field(const std::string& line, const std::string& key) { return JsonField(line, key); }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] == '{')
            out.push_back(line);
    return out;
}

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
    CmdResult r = kvtest::Run("mkntfs -F -f -H 255 -S 63 -c 4096 " + Quote(img.string()) + " 2>&1");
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
    const std::vector<std::string> lines = Lines(output);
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
    const auto recovered = ByPath(Lines(rec.output), "recovered");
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
