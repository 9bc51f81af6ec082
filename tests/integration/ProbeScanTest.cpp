// kvprobe scan on a small disk image: files of known types planted at sector
// boundaries before a FAT32 partition made by mkfs.fat and filled with
// mtools. The deep scan must carve the planted files and list the volume, and
// both must land in the output folder with their bytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Probe() { return BinPath("kvprobe"); }
std::string Field(const std::string& line, const std::string& key) { return JsonField(line, key); }

void PlantAt(const fs::path& image, uint64_t lba, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(lba * 512)), ssize_t(bytes.size()));
    ::close(fd);
}

std::vector<uint8_t> WithHead(std::initializer_list<uint8_t> head, size_t size, uint32_t seed)
{
    std::vector<uint8_t> out = PatternBytes(size, seed);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
}

// A picture the JPEG reader can measure: start of image, an APP0 segment, a
// scan header, entropy-coded bytes (no FF in them) and the end marker.
std::vector<uint8_t> MakeJpeg(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out = PatternBytes(size, seed);
    for (uint8_t& b : out)
        if (b == 0xFF)
            b = 0;
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                            0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0x3F, 0};
    std::copy(std::begin(head), std::end(head), out.begin());
    out[size - 2] = 0xFF;
    out[size - 1] = 0xD9;
    return out;
}

void PutLe(std::vector<uint8_t>& v, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        v[at + size_t(i)] = uint8_t(value >> (8 * i));
}

// A zip archive with one stored member: local header, data, central
// directory entry and end record.
std::vector<uint8_t> MakeZip(size_t dataSize, uint32_t seed)
{
    const std::vector<uint8_t> data = PatternBytes(dataSize, seed);
    std::vector<uint8_t> out(30 + 1 + dataSize + 46 + 1 + 22);
    PutLe(out, 0, 0x04034B50, 4);
    PutLe(out, 18, dataSize, 4);
    PutLe(out, 22, dataSize, 4);
    PutLe(out, 26, 1, 2);
    out[30] = 'a';
    std::copy(data.begin(), data.end(), out.begin() + 31);
    const size_t c = 31 + dataSize;
    PutLe(out, c, 0x02014B50, 4);
    PutLe(out, c + 20, dataSize, 4);
    PutLe(out, c + 24, dataSize, 4);
    PutLe(out, c + 28, 1, 2);
    out[c + 46] = 'a';
    const size_t e = c + 47;
    PutLe(out, e, 0x06054B50, 4);
    PutLe(out, e + 8, 1, 2);
    PutLe(out, e + 10, 1, 2);
    PutLe(out, e + 12, 47, 4);
    PutLe(out, e + 16, c, 4);
    return out;
}

// The one file of that name below the folder, or an empty path.
fs::path FindFile(const fs::path& root, const std::string& name)
{
    if (!fs::exists(root))
        return {};
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename() == name)
            return e.path();
    return {};
}

bool StartsWith(const std::vector<uint8_t>& data, const std::vector<uint8_t>& head)
{
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
}

TEST(KvProbeScan, CarvesPlantedFilesAndRecoversTheFat32Volume)
{
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmd");
    ASSERT_TRUE(fs::exists(Probe())) << Probe();
    TempDir dir{"probescan"};
    const fs::path img = dir / "disk.img";
    constexpr uint64_t kPartStart = 102400, kPartSectors = 163840; // 80 MiB
    constexpr uint64_t kImageSectors = kPartStart + kPartSectors + 2048;
    MakeSparseFile(img, kImageSectors * 512);
    CmdResult r = kvtest::Run("printf 'label: dos\\nstart=102400, size=163840, type=c\\n' | sfdisk -q " + Quote(img.string()) +
                      " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = kvtest::Run("mkfs.fat -F 32 --offset=102400 " + Quote(img.string()) + " 81920 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;

    const std::vector<uint8_t> a = PatternBytes(5000, 1), b = PatternBytes(300000, 2), c = PatternBytes(700, 3);
    WriteAll(dir / "a.txt", a);
    WriteAll(dir / "b.bin", b);
    WriteAll(dir / "c.dat", c);
    const std::string at = Quote(img.string() + "@@" + std::to_string(kPartStart * 512));
    const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
    for (const std::string& cmd :
         {mt + "mcopy -i " + at + " " + Quote((dir / "a.txt").string()) + " " + Quote((dir / "b.bin").string()) + " ::/",
          mt + "mmd -i " + at + " ::/sub",
          mt + "mcopy -i " + at + " " + Quote((dir / "c.dat").string()) + " ::/sub/c.dat"}) {
        r = kvtest::Run(cmd + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    }

    // Carved files in the space before the partition, each at a sector
    // boundary; one in the second 8 MiB block.
    const auto jpg = MakeJpeg(3000, 4);
    const auto png = WithHead({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, 2000, 5);
    const auto zip = MakeZip(4000, 6);
    PlantAt(img, 2048, jpg);
    PlantAt(img, 4096, png);
    PlantAt(img, 20000, zip);

    const fs::path out = dir / "out";
    r = kvtest::Run(Quote(Probe()) + " scan " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string json;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] == '{')
            json = line;
    ASSERT_FALSE(json.empty()) << r.output;
    for (const char* key : {"seconds", "bytes_scanned", "mb_per_s", "volumes", "files", "carved"})
        EXPECT_FALSE(Field(json, key).empty()) << key << " missing: " << json;
    EXPECT_EQ(Field(json, "bytes_scanned"), std::to_string(kImageSectors * 512)) << json;
    EXPECT_EQ(Field(json, "volumes"), "1") << json;
    EXPECT_EQ(Field(json, "files"), "3") << json;
    EXPECT_GE(std::stoi(Field(json, "carved")), 3) << json;

    // The volume's files with their bytes.
    EXPECT_EQ(ReadAll(out / "0" / "a.txt"), a);
    EXPECT_EQ(ReadAll(out / "0" / "b.bin"), b);
    EXPECT_EQ(ReadAll(out / "0" / "sub" / "c.dat"), c);
    // The carved files, named by their first sector in hex, start with the
    // planted bytes; the JPEG and the zip end where they end.
    const struct {
        const char* name;
        const std::vector<uint8_t>& head;
    } carved[] = {{"800.jpg", jpg}, {"1000.png", png}, {"4e20.zip", zip}};
    for (const auto& k : carved) {
        const fs::path p = FindFile(out / "carved", k.name);
        ASSERT_FALSE(p.empty()) << k.name << " not carved; output: " << r.output;
        EXPECT_TRUE(StartsWith(ReadAll(p), k.head)) << p;
    }
    EXPECT_EQ(ReadAll(FindFile(out / "carved", "800.jpg")), jpg);
    EXPECT_EQ(ReadAll(FindFile(out / "carved", "4e20.zip")), zip);
    // Everything written lies inside the output folder's two subfolders.
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_TRUE(e.path().filename() == "0" || e.path().filename() == "carved") << e.path();
}

} // namespace
