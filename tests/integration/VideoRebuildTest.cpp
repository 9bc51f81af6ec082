// The camera-video runs of kvprobe on memory cards made at test time: three
// MP4 clips and one camcorder MTS clip made by ffmpeg are written
// interleaved, so each lies in several fragments, onto an exFAT card through
// the real driver and then deleted, and the same card reformatted; and onto
// a reformatted FAT32 card where a camera left them. Each rebuilt clip must
// have its original's bytes and decode without an error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "support/Images.h"
#include "support/TestSupport.h"
#include "support/VideoCards.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

// Camera files are written in large pieces; the pieces of the clips take
// turns on the card.
constexpr size_t kChunk = 512 * 1024;

struct Clips {
    std::vector<fs::path> mp4, mts;
    std::vector<fs::path> All() const
    {
        std::vector<fs::path> all = mp4;
        all.insert(all.end(), mts.begin(), mts.end());
        return all;
    }
};

// ffmpeg with its default encoders; the MTS clip in the camcorder form
// (192-byte packets, the recording's stream ids). lengthen: the clips run
// that many times longer.
bool MakeClips(const fs::path& dir, Clips& clips, int lengthen = 1)
{
    const struct {
        const char* source;
        int seconds;
        int tone;
    } kMp4[] = {{"testsrc2=size=1280x720:rate=30", 3, 300},
                {"mandelbrot=size=640x360:rate=30", 4, 500},
                {"testsrc=size=1280x720:rate=30", 5, 700}};
    for (size_t i = 0; i < 3; ++i) {
        const fs::path out = dir / ("clip" + std::to_string(i + 1) + ".mp4");
        const std::string cmd = "ffmpeg -v error -y -f lavfi -i " + std::string(kMp4[i].source) + " -f lavfi -i sine=frequency=" +
                                std::to_string(kMp4[i].tone) + " -t " + std::to_string(kMp4[i].seconds * lengthen) + " " +
                                Quote(out.string());
        if (Run(cmd).exitCode != 0)
            return false;
        clips.mp4.push_back(out);
    }
    const fs::path mts = dir / "clip4.mts";
    if (Run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine -t " +
            std::to_string(4 * lengthen) + " -f mpegts "
            "-mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100 " +
            Quote(mts.string()))
            .exitCode != 0)
        return false;
    clips.mts.push_back(mts);
    return true;
}

// Appends a piece of each clip in turn, each piece synced before the next,
// so the driver gives every clip its next free clusters.
void WriteInterleaved(const fs::path& folder, const std::vector<fs::path>& clips)
{
    std::vector<std::vector<uint8_t>> data;
    std::vector<int> fds;
    for (const fs::path& c : clips) {
        data.push_back(ReadAll(c));
        fds.push_back(::open((folder / c.filename()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_GE(fds.back(), 0);
    }
    for (size_t at = 0, left = clips.size(); left > 0; at += kChunk) {
        left = 0;
        for (size_t i = 0; i < clips.size(); ++i) {
            if (at >= data[i].size())
                continue;
            const size_t n = std::min(kChunk, data[i].size() - at);
            ASSERT_EQ(::write(fds[i], data[i].data() + at, n), ssize_t(n));
            ASSERT_EQ(::fsync(fds[i]), 0);
            ++left;
        }
    }
    for (int fd : fds)
        ::close(fd);
}

// The same pieces as a FAT32 driver would place them on an empty card, each
// from a cluster boundary (32 KiB covers every cluster size of the card).
void PlantInterleaved(const fs::path& image, uint64_t at, const std::vector<fs::path>& clips)
{
    std::vector<std::vector<uint8_t>> data;
    for (const fs::path& c : clips)
        data.push_back(ReadAll(c));
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t piece = 0, left = clips.size(); left > 0; piece += kChunk) {
        left = 0;
        for (const auto& d : data) {
            if (piece >= d.size())
                continue;
            const size_t n = std::min(kChunk, d.size() - piece);
            ASSERT_EQ(::pwrite(fd, d.data() + piece, n, off_t(at)), ssize_t(n));
            at += (n + 32767) / 32768 * 32768;
            ++left;
        }
    }
    ::close(fd);
}

// The first byte of a FAT32 volume's data area, from its boot sector.
uint64_t Fat32DataStart(const fs::path& image)
{
    std::vector<uint8_t> boot(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(boot.data()), 512);
    const uint64_t reserved = boot[14] | boot[15] << 8, fats = boot[16];
    const uint64_t fatSectors = boot[36] | boot[37] << 8 | boot[38] << 16 | uint64_t(boot[39]) << 24;
    return (reserved + fats * fatSectors) * 512;
}

// Where a FAT volume's clusters lie, from its boot sector.
struct FatGeometry {
    uint64_t dataStart = 0, clusterBytes = 0;
    uint32_t firstFree = 2; // the first cluster after a FAT32 root folder
};
FatGeometry ReadFatGeometry(const fs::path& image)
{
    std::vector<uint8_t> b(512);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(b.data()), 512);
    auto le = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = v << 8 | b[at + size_t(i)];
        return v;
    };
    const uint64_t sectorBytes = le(11, 2), fat16 = le(22, 2), rootEntries = le(17, 2);
    FatGeometry g;
    g.clusterBytes = sectorBytes * b[13];
    g.dataStart = (le(14, 2) + b[16] * (fat16 ? fat16 : le(36, 4))) * sectorBytes + rootEntries * 32;
    g.firstFree = fat16 ? 2 : 3;
    return g;
}

// A camera writing several clips at once: a piece of each in turn, of
// 256 KiB to 1.5 MiB. As a FAT driver does, a clip's piece first fills the
// rest of its last cluster, then takes the next free clusters. breaks gets,
// per clip, the file offsets where its bytes go on elsewhere on the card.
void PlantInPieces(const fs::path& image, const std::vector<fs::path>& clips, uint32_t seed,
                   std::vector<std::vector<uint64_t>>& breaks)
{
    const FatGeometry g = ReadFatGeometry(image);
    ASSERT_GT(g.clusterBytes, 0u);
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pieceBytes(256 << 10, 3 << 19);
    std::vector<std::vector<uint8_t>> data;
    for (const fs::path& c : clips)
        data.push_back(ReadAll(c));
    std::vector<size_t> written(clips.size(), 0);
    std::vector<uint64_t> lastCluster(clips.size(), 0); // device byte of a clip's last cluster
    breaks.assign(clips.size(), {});
    uint64_t next = g.dataStart + (g.firstFree - 2) * g.clusterBytes;
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (size_t left = clips.size(); left > 0;) {
        left = 0;
        for (size_t i = 0; i < clips.size(); ++i) {
            size_t& at = written[i];
            if (at >= data[i].size())
                continue;
            ++left;
            size_t n = std::min(pieceBytes(random), data[i].size() - at);
            if (at % g.clusterBytes) {
                const size_t fill = std::min<size_t>(n, g.clusterBytes - at % g.clusterBytes);
                ASSERT_EQ(::pwrite(fd, data[i].data() + at, fill, off_t(lastCluster[i] + at % g.clusterBytes)),
                          ssize_t(fill));
                at += fill;
                n -= fill;
            }
            if (n == 0)
                continue;
            if (at > 0 && next != lastCluster[i] + g.clusterBytes)
                breaks[i].push_back(at);
            ASSERT_EQ(::pwrite(fd, data[i].data() + at, n, off_t(next)), ssize_t(n));
            const uint64_t clusters = (n + g.clusterBytes - 1) / g.clusterBytes;
            lastCluster[i] = next + (clusters - 1) * g.clusterBytes;
            next += clusters * g.clusterBytes;
            at += n;
        }
    }
    ::close(fd);
}

// The file offsets [first, end) of a file's top-level atom of that type;
// {0, 0} when it has none.
std::pair<uint64_t, uint64_t> TopAtom(const std::vector<uint8_t>& file, const char* type)
{
    auto be = [&](uint64_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | file[size_t(at) + size_t(i)];
        return v;
    };
    for (uint64_t p = 0; p + 16 <= file.size();) {
        uint64_t size = be(p, 4);
        if (size == 1)
            size = be(p + 8, 8);
        if (size < 8 || size > file.size() - p)
            break;
        if (std::equal(type, type + 4, file.begin() + std::ptrdiff_t(p + 4)))
            return {p, p + size};
        p += size;
    }
    return {0, 0};
}

// Runs the video mode and checks every clip of the list came back whole.
void ExpectRebuilt(const fs::path& image, const char* mode, const std::vector<fs::path>& originals,
                   const TempDir& tmp, const std::string& tag)
{
    const fs::path out = tmp / (std::string("out-") + mode + "-" + tag);
    const CmdResult r = Run(Quote(BinPath("kvprobe")) + " scan " + Quote(image.string()) + " " + Quote(out.string()) +
                            " --video " + mode);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::map<std::vector<uint8_t>, fs::path> rebuilt;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file())
                rebuilt[ReadAll(e.path())] = e.path();
    for (const fs::path& o : originals) {
        const auto it = rebuilt.find(ReadAll(o));
        ASSERT_NE(it, rebuilt.end()) << tag << ": " << o.filename() << " was not rebuilt whole; " << rebuilt.size()
                                     << " clips came back\n" << r.output;
        const CmdResult decode = Run("ffmpeg -v error -i " + Quote(it->second.string()) + " -f null - 2>&1");
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.output, "") << it->second;
    }
}

} // namespace

TEST(VideoRebuild, DeletedAndReformattedExfatCard)
{
    KV_ASSERT_MADE(Need({"ffmpeg", "mkfs.exfat", "mount.exfat-fuse"}, true));
    TempDir tmp("video");
    Clips clips;
    ASSERT_TRUE(MakeClips(tmp.path(), clips));
    const fs::path card = tmp / "card.img";
    KV_ASSERT_MADE(MakeExfatImage(card, 600));
    {
        VolumeMount m(card, MountFs::Exfat);
        KV_ASSERT_MADE(m.made());
        WriteInterleaved(m.dir(), clips.All());
        for (const fs::path& c : clips.All())
            fs::remove(m.dir() / c.filename());
        m.Unmount();
    }
    ExpectRebuilt(card, "mov", clips.mp4, tmp, "deleted");
    ExpectRebuilt(card, "mts", clips.mts, tmp, "deleted");
    KV_ASSERT_MADE(FormatExfat(card));
    ExpectRebuilt(card, "mov", clips.mp4, tmp, "reformatted");
    ExpectRebuilt(card, "mts", clips.mts, tmp, "reformatted");
}

TEST(VideoRebuild, ReformattedFat32Card)
{
    KV_ASSERT_MADE(Need({"ffmpeg", "mkfs.fat"}));
    TempDir tmp("video");
    Clips clips;
    ASSERT_TRUE(MakeClips(tmp.path(), clips));
    const fs::path card = tmp / "card.img";
    KV_ASSERT_MADE(MakeFatImage(card, 600));
    // Past the root folder's cluster, where the camera's clips went.
    PlantInterleaved(card, Fat32DataStart(card) + (1 << 20), clips.All());
    KV_ASSERT_MADE(FormatFat(card));
    ExpectRebuilt(card, "mov", clips.mp4, tmp, "fat32");
    // The brand's sample-length runs add their chains to the candidates.
    ExpectRebuilt(card, "mov-runs", clips.mp4, tmp, "fat32");
    ExpectRebuilt(card, "mts", clips.mts, tmp, "fat32");
}

TEST(VideoRebuild, ClipsInPiecesOfManySizesOnA2KiBClusterCard)
{
    KV_ASSERT_MADE(Need({"ffmpeg", "mkfs.fat"}));
    TempDir tmp("video");
    Clips clips;
    ASSERT_TRUE(MakeClips(tmp.path(), clips, 2));
    // Cards as cameras format them (2 KiB clusters), each with the pieces
    // in its own sizes, formatted again after the camera left them. Besides
    // joins between the clips' pieces, these layouts put one between pieces
    // of the camcorder's stream (9) and breaks inside moovs (32, 47).
    const std::vector<fs::path> all = clips.All();
    for (uint32_t seed : {1u, 9u, 32u, 47u}) {
        const fs::path card = tmp / ("card" + std::to_string(seed) + ".img");
        KV_ASSERT_MADE(MakeFatImage(card, 512, "-s 4"));
        ASSERT_EQ(ReadFatGeometry(card).clusterBytes, 2048u);
        std::vector<std::vector<uint64_t>> breaks;
        PlantInPieces(card, all, seed, breaks);
        if (seed == 32 || seed == 47) {
            bool cutMoov = false;
            for (size_t i = 0; i < clips.mp4.size(); ++i) {
                const auto [first, end] = TopAtom(ReadAll(all[i]), "moov");
                for (uint64_t b : breaks[i])
                    cutMoov = cutMoov || (b > first && b < end);
            }
            ASSERT_TRUE(cutMoov) << "seed " << seed << " no longer breaks a clip inside its moov";
        }
        KV_ASSERT_MADE(FormatFat(card, "-s 4"));
        ExpectRebuilt(card, "mov", clips.mp4, tmp, "pieces" + std::to_string(seed));
        if (seed == 1)
            ExpectRebuilt(card, "mts", clips.mts, tmp, "pieces" + std::to_string(seed));
        fs::remove(card);
    }
}

TEST(VideoRebuild, SecondHalfStoredBeforeTheFirst)
{
    KV_ASSERT_MADE(Need({"ffmpeg", "mkfs.fat"}));
    TempDir tmp("video");
    Clips clips;
    ASSERT_TRUE(MakeClips(tmp.path(), clips));
    // A small card (FAT16, 2 KiB clusters): the clip's second half took the
    // first free clusters and its first half the clusters after them, so the
    // second half lies lower on the card than where it begins in the file.
    const fs::path card = tmp / "card.img";
    KV_ASSERT_MADE(MakeFatImage(card, 120, "-s 4"));
    const FatGeometry g = ReadFatGeometry(card);
    const std::vector<uint8_t> clip = ReadAll(clips.mp4[0]);
    const size_t half = clip.size() / 2 / g.clusterBytes * g.clusterBytes;
    const uint64_t second = g.dataStart, first = second + (clip.size() - half + g.clusterBytes - 1) / g.clusterBytes * g.clusterBytes;
    ASSERT_LT(second, half);
    const int fd = ::open(card.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, clip.data() + half, clip.size() - half, off_t(second)), ssize_t(clip.size() - half));
    ASSERT_EQ(::pwrite(fd, clip.data(), half, off_t(first)), ssize_t(half));
    ::close(fd);
    KV_ASSERT_MADE(FormatFat(card, "-s 4"));
    ExpectRebuilt(card, "mov", {clips.mp4[0]}, tmp, "second-first");
}

TEST(VideoRebuild, CamcorderRecordingStoredInReverse)
{
    // A recording in 128 pieces of 12 KiB (1.5 MiB), the last piece first
    // on the card: each join is found at the other end of what is left.
    TempDir tmp("video");
    std::vector<uint8_t> recording;
    const fs::path card = tmp / "card.img";
    WriteAll(card, kvtest::cards::ReversedRecording(128, 1 << 20, recording));
    const fs::path out = tmp / "out";
    const CmdResult r = kvtest::Run(Quote(BinPath("kvprobe")) + " scan " + Quote(card.string()) + " " +
                                    Quote(out.string()) + " --video mts");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::vector<uint8_t>> rebuilt;
    if (fs::exists(out))
        for (const auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file())
                rebuilt.push_back(ReadAll(e.path()));
    ASSERT_EQ(rebuilt.size(), 1u) << r.output;
    EXPECT_TRUE(rebuilt[0] == recording) << rebuilt[0].size() << " bytes came back of " << recording.size();
}
