// kvprobe scan over an image of random bytes with files made by the real
// tools planted in it: each file of a format with a length reader comes back
// with its exact bytes, a file cut short comes back as far as it goes and
// named so, and nothing else is written but files of types without a
// reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "support/Images.h"
#include "support/OfficeFixtures.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Hex(uint64_t v)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// 2019-05-04 10:00:00 UTC as FILETIME ticks.
constexpr uint64_t kSaved = (1556964000ull + 11644473600ull) * 10000000ull;

} // namespace

TEST(CarvedFormats, ToolMadeFilesComeBackWithTheirExactLength)
{
    KV_REQUIRE_TOOLS("convert", "zip", "ffmpeg", "sox");
    TempDir dir{"carvedformats"};
    auto run = [](const std::string& cmd) { KV_ASSERT_MADE(Sh(cmd)); };
    const std::string d = Quote(dir.path().string()) + "/";
    const std::string ff = "ffmpeg -hide_banner -loglevel error -y ";
    const std::string av = "-f lavfi -i testsrc=duration=1:size=160x128:rate=25 -f lavfi -i sine=duration=1 -shortest ";
    run("convert -size 320x240 plasma:fractal -seed 1 " + d + "a.jpg");
    run("convert -size 200x150 gradient:green-yellow " + d + "a.bmp");
    run("convert -size 200x150 gradient:green-yellow " + d + "a.tif");
    run("convert -size 1000x800 gradient:blue-white " + d + "big.tif");
    run("convert -size 320x240 gradient:red-blue " + d + "a.png");
    run("convert -size 200x150 gradient:green-yellow " + d + "a.gif");
    WriteAll(dir / "t1.txt", PatternBytes(3000, 1));
    WriteAll(dir / "t2.bin", PatternBytes(20000, 2));
    WriteAll(dir / "t3.txt", std::vector<uint8_t>(5000, 'x'));
    run("cd " + d + " && zip -q a.zip t1.txt t2.bin t3.txt");
    run(ff + av + d + "a.avi");
    run(ff + av + d + "a.mkv");
    run(ff + av + d + "a.flv");
    run(ff + av + "-f mpeg " + d + "a.mpg");
    run(ff + av + d + "a.mp4");
    run(ff + av + d + "a.mov");
    run(ff + av + "-c:v wmv2 -c:a wmav2 " + d + "a.wmv");
    run(ff + "-f lavfi -i sine=duration=2 -metadata artist=Ann -metadata title='Blue Song' " + d + "a.mp3");
    run("sox -n -r 8000 -c 1 " + d + "a.wav synth 1 sine 440");
    WriteAll(dir / "a.doc", MakeWordDocument("Quarterly report", MakeSummaryInfo("Bo", "Ann", 0, kSaved)));

    // Files with a length reader, and the name each must come back under
    // (the start sector in hex goes before the extension).
    const struct {
        const char* file;
        const char* name; // "%s" stands for the start sector in hex
    } exact[] = {{"a.jpg", "%s.jpg"}, {"a.bmp", "%s.bmp"}, {"a.tif", "%s.tif"},
                 {"big.tif", "%s.raw"}, {"a.zip", "%s.zip"}, {"a.avi", "%s.avi"},
                 {"a.mkv", "%s.mkv"}, {"a.flv", "%s.flv"}, {"a.mpg", "%s.mpg"},
                 {"a.wmv", "%s.wmv"}, {"a.mp4", "%s.mp4"}, {"a.mov", "%s.mov"}, {"a.mp3", "Ann__Blue Song__%s.mp3"}, {"a.wav", "%s.wav"},
                 {"a.doc", "Ann__2019-05-04__Quarterly report__%s.doc"}};
    const std::set<std::string> withoutReader{"png", "gif"};

    const fs::path img = dir / "disk.img";
    constexpr uint64_t kImageSectors = 6 * 16384; // 48 MiB of random bytes
    WriteAll(img, PatternBytes(kImageSectors * 512, 99));
    std::map<std::string, std::vector<uint8_t>> expected; // name -> bytes
    uint64_t lba = 2048;
    uint32_t gap = 7;
    auto plant = [&](const std::vector<uint8_t>& bytes, const std::string& name) {
        WriteAt(img, lba * 512, bytes);
        expected[name] = bytes;
        lba += (bytes.size() + 511) / 512 + gap;
        gap = gap * 5 % 97 + 3;
    };
    for (const auto& e : exact) {
        char name[128];
        std::snprintf(name, sizeof name, e.name, Hex(lba).c_str());
        plant(ReadAll(dir / e.file), name);
        // One file lies across the boundary of two 8 MiB blocks.
        if (std::string(e.file) == "a.bmp")
            lba = 16384 - 40;
    }
    for (const char* f : {"a.png", "a.gif"}) {
        WriteAt(img, lba * 512, ReadAll(dir / f));
        lba += (ReadAll(dir / f).size() + 511) / 512 + 64;
    }
    // A zip cut after its first member (zeros from there), and a picture
    // cut by the end of the image: each comes back as far as it goes.
    const std::vector<uint8_t> zip = ReadAll(dir / "a.zip");
    size_t cut = 4;
    while (cut + 4 < zip.size() && !(zip[cut] == 'P' && zip[cut + 1] == 'K' && zip[cut + 2] == 3 && zip[cut + 3] == 4))
        ++cut;
    ASSERT_LT(cut + 4, zip.size());
    WriteAt(img, lba * 512 + cut, std::vector<uint8_t>(8192, 0));
    plant(std::vector<uint8_t>(zip.begin(), zip.begin() + long(cut)), Hex(lba) + "_truncated.zip");
    const std::vector<uint8_t> jpg = ReadAll(dir / "a.jpg");
    const uint64_t tail = kImageSectors - 20;
    WriteAt(img, tail * 512, std::vector<uint8_t>(jpg.begin(), jpg.begin() + 20 * 512));
    expected[Hex(tail) + "_truncated.jpg"] = std::vector<uint8_t>(jpg.begin(), jpg.begin() + 20 * 512);

    const fs::path out = dir / "out";
    const CmdResult r = kvtest::Run(Quote(BinPath("kvprobe")) + " scan " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, fs::path> carved;
    for (const auto& e : fs::recursive_directory_iterator(out / "carved"))
        if (e.is_regular_file())
            carved[e.path().filename().string()] = e.path();
    for (const auto& [name, bytes] : expected) {
        auto it = carved.find(name);
        ASSERT_NE(it, carved.end()) << name << " not carved; output:\n" << r.output;
        EXPECT_EQ(ReadAll(it->second), bytes) << name << " (" << fs::file_size(it->second) << " bytes carved, "
                                              << bytes.size() << " planted)";
        carved.erase(it);
    }
    // Everything else written is of a type the scan sizes to the next hit.
    for (const auto& [name, path] : carved)
        EXPECT_TRUE(withoutReader.count(path.extension().string().substr(1))) << "unexpected " << path;
}
