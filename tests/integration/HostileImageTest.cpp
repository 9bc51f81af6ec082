// kvprobe on images made by the real tools and then patched with a few bytes
// into what a damaged or hostile disk may hold. Each must be listed,
// recovered and scanned promptly, within a bounded amount of memory, with
// its intact files still there.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "Base/ByteOrder.h"
#include "support/Bytes.h"
#include "support/Images.h"
#include "support/QtBytes.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// Far beyond what any of these images takes when handled soundly; the faults
// ran for minutes or until memory or the output volume was exhausted.
constexpr int kTimeLimitSeconds = 120;
constexpr long kMemoryLimitKiB = 600 * 1024;


// A sanitizer's process reserves far more address space than it uses: the
// limit on address space holds for the plain build only.
#if defined(__has_feature)
#define KV_HAS_FEATURE(x) __has_feature(x)
#else
#define KV_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || KV_HAS_FEATURE(address_sanitizer) || \
    KV_HAS_FEATURE(thread_sanitizer)
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

// Runs kvprobe under a time limit (and, given one, a limit on its address
// space, so that a run that grows without end fails at once); the output,
// the exit code, and whether it ended in time.
CmdResult RunProbe(const std::string& args, int seconds = kTimeLimitSeconds, long addressSpaceKiB = 0)
{
    const std::string limit =
        addressSpaceKiB && kLimitAddressSpace ? "ulimit -v " + std::to_string(addressSpaceKiB) + "; " : "";
    CmdResult r = Run(limit + "timeout " + std::to_string(seconds) + " " + Quote(ProbeBin()) + " " + args + " 2>&1");
    EXPECT_NE(r.exitCode, 124) << "kvprobe " << args << " did not end within " << seconds << " s";
    rusage use{};
    getrusage(RUSAGE_CHILDREN, &use);
    EXPECT_LT(use.ru_maxrss, kMemoryLimitKiB) << "kvprobe " << args << " peak memory (KiB)";
    return r;
}

// The JSON lines of one type, by path (volumes by index).
std::map<std::string, std::string> Listed(const std::string& output, const std::string& type)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : JsonLines(output))
        if (JsonField(line, "type") == type)
            out[JsonField(line, type == "volume" ? "index" : "path")] = line;
    return out;
}

uint64_t Le(const std::vector<uint8_t>& b, size_t at, unsigned width) { return kv::ReadLeN(b, at, width); }

// An NTFS volume of plain mkntfs with a few files copied in by ntfscp.
struct NtfsImage {
    fs::path path;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
};

Made MakeNtfsVolume(const fs::path& dir, NtfsImage& out)
{
    out.path = dir / "ntfs.img";
    if (Made m = MakeNtfsImage(out.path, 16); !m.ok())
        return m;
    if (Made m = Need({"ntfscp"}); !m.ok())
        return m;
    out.files = {{"small.txt", PatternBytes(700, 1)}, {"data.bin", PatternBytes(40000, 2)},
                 {"big.bin", PatternBytes(9000, 3)}};
    for (const auto& [name, data] : out.files) {
        WriteAll(dir / name, data);
        if (Made m = Sh("ntfscp " + Quote(out.path.string()) + " " + Quote((dir / name).string()) + " " + Quote(name));
            !m.ok())
            return m;
    }
    return {};
}

// The MFT record (16 to 95) whose $FILE_NAME is `name`.
uint64_t RecordNamed(const fs::path& image, const std::u16string& name)
{
    const std::vector<uint8_t> img = ReadAll(image);
    const uint64_t mft = Le(img, 0x30, 8) * img[13] * 512;
    for (uint64_t r = 16; r < 96; ++r) {
        const size_t at = size_t(mft + r * 1024);
        std::vector<uint8_t> rec(img.begin() + long(at), img.begin() + long(at + 1024));
        for (size_t a = Le(rec, 0x14, 2); a + 0x5A < rec.size() && Le(rec, a, 4) != 0xFFFFFFFF;
             a += Le(rec, a + 4, 4)) {
            if (Le(rec, a + 4, 4) == 0)
                break;
            if (Le(rec, a, 4) != 0x30)
                continue;
            const size_t v = a + Le(rec, a + 0x14, 2);
            std::u16string got;
            for (size_t i = 0; i < rec[v + 0x40]; ++i)
                got.push_back(char16_t(Le(rec, v + 0x42 + 2 * i, 2)));
            if (got == name)
                return r;
        }
    }
    ADD_FAILURE() << "no record named " << std::string(name.begin(), name.end());
    return 0;
}

// Appends a hole of `clusters` to the unnamed $DATA of MFT record `record`
// and makes the attribute's sizes cover it, as a damaged record may claim.
void AppendHole(const fs::path& image, uint64_t record, uint64_t clusters)
{
    std::vector<uint8_t> img = ReadAll(image);
    const uint64_t clusterBytes = uint64_t(img[13]) * 512;
    const size_t at = size_t(Le(img, 0x30, 8) * clusterBytes + record * 1024);
    std::vector<uint8_t> rec(img.begin() + long(at), img.begin() + long(at + 1024));
    const size_t usa = Le(rec, 4, 2), usn = Le(rec, usa, 2);
    for (size_t i = 1; i <= 2; ++i)
        PutLe(rec, i * 512 - 2, Le(rec, usa + 2 * i, 2), 2);
    size_t a = Le(rec, 0x14, 2);
    while (Le(rec, a, 4) != 0x80 || rec[a + 8] != 1 || rec[a + 9] != 0)
        a += Le(rec, a + 4, 4);
    const size_t len = Le(rec, a + 4, 4), pairs = a + Le(rec, a + 0x20, 2);
    size_t end = pairs;
    while (rec[end] != 0)
        end += 1 + (rec[end] & 15) + (rec[end] >> 4);
    // A pair of five count bytes and no offset: a hole.
    std::vector<uint8_t> hole{0x05, 0, 0, 0, 0, 0, 0};
    PutLe(hole, 1, clusters, 5);
    const size_t newLen = (end - a + hole.size() + 7) & ~size_t(7);
    const size_t used = Le(rec, 0x18, 4), grow = newLen - len;
    std::copy_backward(rec.begin() + long(a + len), rec.begin() + long(used), rec.begin() + long(used + grow));
    std::fill(rec.begin() + long(end), rec.begin() + long(a + newLen), 0);
    std::copy(hole.begin(), hole.end(), rec.begin() + long(end));
    PutLe(rec, a + 4, newLen, 4);
    PutLe(rec, 0x18, used + grow, 4);
    PutLe(rec, a + 0x18, Le(rec, a + 0x18, 8) + clusters, 8);               // last VCN
    const uint64_t size = Le(rec, a + 0x28, 8) + clusters * clusterBytes;
    PutLe(rec, a + 0x28, size, 8);                                          // allocated
    PutLe(rec, a + 0x30, size, 8);                                          // data size
    for (size_t i = 1; i <= 2; ++i) {
        PutLe(rec, usa + 2 * i, Le(rec, i * 512 - 2, 2), 2);
        PutLe(rec, i * 512 - 2, usn, 2);
    }
    std::copy(rec.begin(), rec.end(), img.begin() + long(at));
    WriteAll(image, img);
}

class HostileImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    }
    TempDir dir{"hostile"};
};

// $MFT claims 2^40 records through a hole in its run list.
TEST_F(HostileImages, NtfsTableClaimingTwoToTheFortyRecords)
{
    KV_REQUIRE_TOOLS("timeout");
    NtfsImage img;
    KV_ASSERT_MADE(MakeNtfsVolume(dir.path(), img));
    AppendHole(img.path, 0, uint64_t(1) << 38); // 2^40 records of 1 KiB in 4 KiB clusters

    const CmdResult list = RunProbe("list " + Quote(img.path.string()));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const auto files = Listed(list.output, "file");
    for (const auto& [name, data] : img.files) {
        ASSERT_TRUE(files.count("/" + name)) << name << "\n" << list.output;
        EXPECT_EQ(JsonField(files.at("/" + name), "size"), std::to_string(data.size()));
    }

    const fs::path out = dir / "out";
    const CmdResult rec = RunProbe("recover " + Quote(img.path.string()) + " " + Quote(out.string()));
    for (const auto& [name, data] : img.files)
        EXPECT_EQ(ReadAll(out / "0" / name), data) << name << "\n" << rec.output;

    const CmdResult scan = RunProbe("scan " + Quote(img.path.string()) + " " + Quote((dir / "scan").string()));
    EXPECT_TRUE(scan.exitCode == 0 || scan.exitCode == 1) << scan.output;
    for (const auto& [name, data] : img.files)
        EXPECT_EQ(ReadAll(dir / "scan" / "0" / name), data) << name << "\n" << scan.output;
}

// A 9000-byte file whose run list goes on with a hole up to 4 TiB: the copy
// must neither fill the output volume with zeros nor stop the other files.
TEST_F(HostileImages, NtfsFileClaimingFourTebibytes)
{
    KV_REQUIRE_TOOLS("timeout");
    NtfsImage img;
    KV_ASSERT_MADE(MakeNtfsVolume(dir.path(), img));
    AppendHole(img.path, RecordNamed(img.path, u"big.bin"), (uint64_t(4) << 40) / 4096);

    const CmdResult list = RunProbe("list " + Quote(img.path.string()));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const auto files = Listed(list.output, "file");
    ASSERT_TRUE(files.count("/big.bin")) << list.output;
    const uint64_t claimed = std::stoull(JsonField(files.at("/big.bin"), "size"));
    EXPECT_GT(claimed, uint64_t(4) << 40);

    const fs::path out = dir / "out";
    const CmdResult rec = RunProbe("recover " + Quote(img.path.string()) + " " + Quote(out.string()));
    EXPECT_EQ(ReadAll(out / "0" / "small.txt"), img.files[0].second) << rec.output;
    EXPECT_EQ(ReadAll(out / "0" / "data.bin"), img.files[1].second) << rec.output;
    // Either refused for want of space, or written with its hole as a hole.
    struct stat st {};
    if (::stat((out / "0" / "big.bin").c_str(), &st) == 0) {
        EXPECT_EQ(uint64_t(st.st_size), claimed);
        EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20);
    } else {
        const auto recovered = Listed(rec.output, "recovered");
        ASSERT_TRUE(recovered.count("/big.bin")) << rec.output;
        EXPECT_EQ(JsonField(recovered.at("/big.bin"), "ok"), "false");
    }
}

// 128 EBRs, each with three logical entries naming one FAT32 volume.
TEST_F(HostileImages, EbrChainNamingOneVolumeOverAndOver)
{
    KV_REQUIRE_TOOLS("timeout");
    constexpr uint32_t kExt = 2048, kVolume = 4096, kVolumeSectors = 131072; // 64 MiB
    const fs::path vol = dir / "fat32.img";
    KV_ASSERT_MADE(MakeFatImage(vol, kVolumeSectors >> 11, "-F 32"));
    const std::vector<uint8_t> a = PatternBytes(5000, 1), b = PatternBytes(70000, 2);
    WriteAll(dir / "a.txt", a);
    WriteAll(dir / "b.bin", b);
    KV_ASSERT_MADE(Mtools(vol)("mcopy", Quote((dir / "a.txt").string()) + " " + Quote((dir / "b.bin").string()) + " ::/"));

    const uint64_t diskSectors = kVolume + kVolumeSectors + 2048;
    std::vector<uint8_t> disk(diskSectors * 512, 0);
    auto table = [&](uint64_t sector, std::initializer_list<std::tuple<int, uint8_t, uint32_t, uint32_t>> entries) {
        uint8_t* s = disk.data() + sector * 512;
        Sign(s);
        for (const auto& [i, type, first, count] : entries)
            PutMbrEntry(s, {i, 0, type, first, count});
    };
    table(0, {{0, 0x05, kExt, uint32_t(diskSectors - kExt)}});
    for (uint32_t i = 0; i < 128; ++i) {
        const uint32_t rel = kVolume - (kExt + i);
        table(kExt + i, {{0, 0x0C, rel, kVolumeSectors}, {1, 0x0C, rel, kVolumeSectors}, {2, 0x0C, rel, kVolumeSectors}});
        if (i + 1 < 128)
            table(kExt + i, {{3, 0x05, i + 1, 1}});
    }
    const std::vector<uint8_t> fat = ReadAll(vol);
    std::copy(fat.begin(), fat.end(), disk.begin() + long(kVolume) * 512);
    const fs::path img = dir / "disk.img";
    WriteAll(img, disk);

    const CmdResult list = RunProbe("list " + Quote(img.string()));
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const auto volumes = Listed(list.output, "volume");
    ASSERT_EQ(volumes.size(), 1u) << list.output;
    EXPECT_EQ(JsonField(volumes.begin()->second, "first_sector"), std::to_string(kVolume));
    EXPECT_EQ(JsonField(volumes.begin()->second, "fs"), "FAT32");
    const auto files = Listed(list.output, "file");
    ASSERT_TRUE(files.count("/a.txt") && files.count("/b.bin")) << list.output;

    const CmdResult scan = RunProbe("scan " + Quote(img.string()) + " " + Quote((dir / "scan").string()));
    EXPECT_EQ(scan.exitCode, 0) << scan.output;
    EXPECT_EQ(ReadAll(dir / "scan" / "0" / "a.txt"), a) << scan.output;
    EXPECT_EQ(ReadAll(dir / "scan" / "0" / "b.bin"), b) << scan.output;
}

// A camera card (FAT, as mkfs.fat makes it) with a crafted clip: an ftyp, an
// mdat whose 64-bit size lies just under 2^64, a few samples and, elsewhere,
// the moov of those samples, where the mdat's size (modulo 2^64) puts a
// piece of the file on a sector of the card. Beside it, an intact clip.
TEST_F(HostileImages, CameraCardWithAnMdatOfAlmostTwoToTheSixtyFour)
{
    KV_REQUIRE_TOOLS("timeout");
    using namespace kvtest::atoms;
    const fs::path card = dir / "card.img";
    KV_ASSERT_MADE(MakeFatImage(card, 8));
    std::vector<uint8_t> img = ReadAll(card);
    auto samples = [](size_t n, size_t size, std::vector<uint32_t>& sizes) {
        Bytes v;
        for (size_t i = 0; i < n; ++i) {
            const Bytes one = NalSample(size, uint8_t(i));
            v.insert(v.end(), one.begin(), one.end());
            sizes.push_back(uint32_t(size));
        }
        return v;
    };
    auto plant = [&](uint64_t at, const Bytes& bytes) { std::copy(bytes.begin(), bytes.end(), img.begin() + long(at)); };
    const Bytes ftyp = Box("ftyp", Bytes(16, 'a'));

    std::vector<uint32_t> craftedSizes;
    Bytes crafted = Cat({ftyp, {0, 0, 0, 1, 'm', 'd', 'a', 't'}});
    Be(crafted, 0 - uint64_t(0x1000), 8);
    const Bytes craftedSamples = samples(16, 1000, craftedSizes);
    crafted.insert(crafted.end(), craftedSamples.begin(), craftedSamples.end());
    plant(1 << 20, crafted);
    plant((4 << 20) + 24, VideoMoov(craftedSizes, 40));

    std::vector<uint32_t> sizes;
    const Bytes intactSamples = samples(24, 1300, sizes);
    const Bytes intact = Cat({ftyp, Box("mdat", intactSamples), VideoMoov(sizes, 32)});
    plant(5 << 20, intact);
    WriteAll(card, img);

    const fs::path out = dir / "video";
    const CmdResult scan =
        RunProbe("scan " + Quote(card.string()) + " " + Quote(out.string()) + " --video mov", 60, 2L << 20);
    ASSERT_EQ(scan.exitCode, 0) << scan.output;
    bool found = false;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            found = found || (e.is_regular_file() && ReadAll(e.path()) == intact);
    EXPECT_TRUE(found) << scan.output;
}

} // namespace
