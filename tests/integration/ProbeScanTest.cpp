// kvprobe scan on disk images made at test time: files of known types
// planted at sector boundaries before a FAT32 partition made by mkfs.fat and
// filled with mtools must be carved and listed, and land in the output folder
// with their bytes under the type folders the program shows; random data and empty disks give no volume; carved files
// on a mostly empty disk end where the empty space begins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "support/Bytes.h"
#include "support/Images.h"
#include "support/OfficeFixtures.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

std::string Field(const std::string& line, const std::string& key) { return JsonField(line, key); }

std::vector<uint8_t> WithHead(std::initializer_list<uint8_t> head, size_t size, uint32_t seed)
{
    std::vector<uint8_t> out = PatternBytes(size, seed);
    std::copy(head.begin(), head.end(), out.begin());
    return out;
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
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    TempDir dir{"probescan"};
    const fs::path img = dir / "disk.img";
    constexpr uint64_t kPartStart = 102400, kPartSectors = 163840; // 80 MiB
    constexpr uint64_t kImageSectors = kPartStart + kPartSectors + 2048;
    KV_ASSERT_MADE(MakeMbrDisk(img, kImageSectors, {{kPartStart, kPartSectors, 0x0C}}));
    KV_ASSERT_MADE(MakeFatIn(img, kPartStart, kPartSectors, "-F 32"));

    const std::vector<uint8_t> a = PatternBytes(5000, 1), b = PatternBytes(300000, 2), c = PatternBytes(700, 3);
    WriteAll(dir / "a.txt", a);
    WriteAll(dir / "b.bin", b);
    WriteAll(dir / "c.dat", c);
    const Mtools mt(img, kPartStart);
    KV_ASSERT_MADE(mt("mcopy", Quote((dir / "a.txt").string()) + " " + Quote((dir / "b.bin").string()) + " ::/"));
    KV_ASSERT_MADE(mt("mmd", "::/sub"));
    KV_ASSERT_MADE(mt("mcopy", Quote((dir / "c.dat").string()) + " ::/sub/c.dat"));

    // Carved files in the space before the partition, each at a sector
    // boundary; one in the second 8 MiB block.
    const auto jpg = CarvableJpeg(3000, 4);
    const auto png = WithHead({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'}, 2000, 5);
    const auto zip = MakeZip(4000, 6);
    const auto doc = MakeWordDocument("Quarterly report", {});
    WriteSector(img, 2048, jpg);
    WriteSector(img, 4096, png);
    WriteSector(img, 6000, doc);
    WriteSector(img, 20000, zip);

    const fs::path out = dir / "out";
    CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> jsonLines = JsonLines(r.output);
    ASSERT_FALSE(jsonLines.empty()) << r.output;
    const std::string json = jsonLines.back();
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
    // Type and group folders bear the names the program shows: the Word
    // types gather in one folder, no folder is named by a type code.
    EXPECT_EQ(FindFile(out / "carved", "800.jpg").parent_path(), out / "carved" / "Photos" / "jpg");
    fs::path docPath;
    for (const auto& e : fs::recursive_directory_iterator(out / "carved")) {
        if (e.is_regular_file() && e.path().extension() == ".doc")
            docPath = e.path();
        if (e.is_directory()) {
            EXPECT_NE(e.path().filename().string().find_first_not_of("0123456789"), std::string::npos) << e.path();
        }
    }
    EXPECT_EQ(docPath.parent_path(), out / "carved" / "Documents" / "Word documents") << r.output;
    // Everything written lies inside the output folder's two subfolders.
    for (const auto& e : fs::directory_iterator(out))
        EXPECT_TRUE(e.path().filename() == "0" || e.path().filename() == "carved") << e.path();

    // --list prints the same findings and writes nothing.
    const fs::path none = dir / "none";
    r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " + Quote(none.string()) + " --list 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_FALSE(fs::exists(none));
    const std::vector<std::string> listed = JsonLines(r.output);
    ASSERT_FALSE(listed.empty());
    const std::string summary = listed.back();
    EXPECT_EQ(Field(summary, "volumes"), "1") << summary;
    EXPECT_EQ(Field(summary, "files"), "3") << summary;
    EXPECT_EQ(Field(summary, "carved"), Field(json, "carved")) << summary;
    EXPECT_EQ(Field(listed[0], "type"), "volume");
    EXPECT_EQ(Field(listed[0], "fs"), "FAT32");
    EXPECT_EQ(Field(listed[0], "first_sector"), "102400");
    std::map<std::string, std::string> files, carvedKinds;
    for (const std::string& l : listed) {
        if (Field(l, "type") == "file")
            files[Field(l, "path")] = Field(l, "size");
        else if (Field(l, "type") == "carved")
            carvedKinds[Field(l, "first_sector")] = Field(l, "kind");
    }
    EXPECT_EQ(files["/a.txt"], "5000");
    EXPECT_EQ(files["/b.bin"], "300000");
    EXPECT_EQ(files["/sub/c.dat"], "700");
    EXPECT_EQ(carvedKinds["2048"], "jpg");
    EXPECT_EQ(carvedKinds["4096"], "png");
    EXPECT_EQ(carvedKinds["6000"], "doc");
    EXPECT_EQ(carvedKinds["20000"], "zip");
}

// Random bytes and a disk that was never written: no boot sector test may
// take them for a volume.
TEST(KvProbeScan, RandomDataAndZerosGiveNoVolume)
{
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    TempDir dir{"novolume"};
    const fs::path random = dir / "random.img", zeros = dir / "zeros.img";
    WriteAll(random, PatternBytes(64u << 20, 1234));
    MakeSparseFile(zeros, 1ull << 30);
    for (const fs::path& img : {random, zeros}) {
        SCOPED_TRACE(img.filename().string());
        const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " +
                                        Quote((dir / "out").string()) + " --list 2>&1");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::vector<std::string> lines = JsonLines(r.output);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Field(lines.back(), "volumes"), "0") << lines.back();
        for (const std::string& l : lines)
            EXPECT_NE(Field(l, "type"), "volume") << l;
    }
}

// A FAT32 volume whose partition table is gone is placed from its boot
// sector, or from the backup at its own sector 6 when the first is gone too
// (the test of a FAT behind the boot sector also passes in the middle of the
// FAT, six sectors on). Volumes of 512- and of 4096-byte sectors alike.
TEST(KvProbeScan, LostFat32VolumeIsPlacedAtItsStartFromEitherBootSector)
{
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    constexpr uint64_t kStart = 2048, kSectors = 614400; // 300 MiB
    const std::vector<uint8_t> a = PatternBytes(5000, 1), b = PatternBytes(300000, 2), c = PatternBytes(700, 3);
    for (uint32_t sectorBytes : {512u, 4096u}) {
        for (bool firstGone : {false, true}) {
            SCOPED_TRACE(std::to_string(sectorBytes) + "-byte sectors" + (firstGone ? ", first boot sector gone" : ""));
            TempDir dir{"lostfat"};
            const fs::path vol = dir / "vol.img", img = dir / "disk.img";
            KV_ASSERT_MADE(MakeFatImage(vol, kSectors >> 11, "-F 32 -S " + std::to_string(sectorBytes)));
            WriteAll(dir / "a.txt", a);
            WriteAll(dir / "b.bin", b);
            WriteAll(dir / "c.dat", c);
            const Mtools mt(vol);
            KV_ASSERT_MADE(mt("mcopy", Quote((dir / "a.txt").string()) + " ::/"));
            KV_ASSERT_MADE(mt("mmd", "::/sub"));
            KV_ASSERT_MADE(mt("mcopy", Quote((dir / "b.bin").string()) + " " + Quote((dir / "c.dat").string()) + " ::/sub/"));
            MakeSparseFile(img, (kStart + kSectors + 2048) * 512);
            KV_ASSERT_MADE(PlaceVolume(img, vol, kStart));
            if (firstGone)
                WriteSector(img, kStart, std::vector<uint8_t>(sectorBytes, 0));

            const fs::path out = dir / "out";
            const CmdResult r =
                kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
            ASSERT_EQ(r.exitCode, 0) << r.output;
            const std::vector<std::string> lines = JsonLines(r.output);
            ASSERT_FALSE(lines.empty()) << r.output;
            EXPECT_EQ(Field(lines.back(), "volumes"), "1") << lines.back();
            EXPECT_EQ(Field(lines.back(), "files"), "3") << lines.back();
            const auto got = [&](const fs::path& p) { return fs::exists(out / p) ? ReadAll(out / p) : std::vector<uint8_t>{}; };
            EXPECT_EQ(got("0/a.txt"), a);
            EXPECT_EQ(got("0/sub/b.bin"), b);
            EXPECT_EQ(got("0/sub/c.dat"), c);
        }
    }
}

// A sparse 4 GiB disk holding a few dozen files, each with random bytes
// around it: a file whose length no reader knows ends where the zeros begin,
// not at the next file (up to 1800 MiB further on).
TEST(KvProbeScan, CarvedFilesEndWhereTheEmptySpaceBegins)
{
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    TempDir dir{"sparsescan"};
    const fs::path img = dir / "sparse.img";
    constexpr uint64_t kSectors = 8ull << 20; // 4 GiB
    MakeSparseFile(img, kSectors * 512);
    // Types whose length no reader works out.
    const std::vector<std::vector<uint8_t>> heads = {
        {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
        {'%', 'P', 'D', 'F', '-', '1', '.', '4'},
        {'G', 'I', 'F', '8', '9', 'a'},
        {'M', 'T', 'h', 'd', 0, 0, 0, 6},
    };
    // Random bytes in which no sector starts like a file (its first word is
    // 0) and no sector is empty (the last byte is not 0).
    const auto noise = [](size_t bytes, uint32_t seed) {
        if (bytes % 512 != 0 && bytes % 512 <= 4)
            bytes += 8;
        std::vector<uint8_t> data = PatternBytes(bytes, seed);
        for (size_t at = 0; at < data.size(); at += 512)
            std::fill_n(data.begin() + long(at), 4, 0);
        data.back() = 0xA5;
        return data;
    };
    std::map<uint64_t, uint64_t> expected; // first sector -> size
    // A file of that many bytes of data and of random bytes after it, with
    // random bytes in the 40 sectors before it.
    const auto plant = [&](uint64_t lba, size_t dataBytes, size_t after, uint32_t seed) {
        WriteSector(img, lba - 40, noise(40 * 512, seed + 1000));
        std::vector<uint8_t> file = noise(dataBytes + after, seed);
        const auto& head = heads[seed % heads.size()];
        std::copy(head.begin(), head.end(), file.begin());
        WriteSector(img, lba, file);
        expected[lba] = (file.size() + 511) / 512 * 512;
    };
    for (uint32_t i = 0; i < 36; ++i)
        plant(2048 + uint64_t(i) * 230000 + (i * 7919) % 5000, 700 + size_t(i) * 90001 + (i % 3) * 2500000,
              (i * 4099) % 70000, i);
    // Two files 100 KiB of zeros apart: too little empty space to cut the
    // first, which runs to the second.
    const uint64_t near = kSectors - 100000;
    plant(near, 10000, 0, 40);
    plant(near + 260, 5000, 3000, 41);
    expected[near] = 260 * 512;

    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " +
                                    Quote((dir / "out").string()) + " --list 2>&1");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::map<uint64_t, uint64_t> carved;
    for (const std::string& l : JsonLines(r.output))
        if (Field(l, "type") == "carved")
            carved[std::stoull(Field(l, "first_sector"))] = std::stoull(Field(l, "size"));
    EXPECT_EQ(carved, expected);
}

} // namespace
