// Lost exFAT volumes through kvprobe scan: an exFAT volume filled through
// exfat-fuse, then formatted again by mkfs.exfat, or its boot region wiped
// (alone, or inside a disk without a partition table). The folders come back
// from the directory runs the scan found, with their names and the bytes of
// files whose clusters were not overwritten.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>

#include "support/Bytes.h"
#include "support/Images.h"

namespace fs = std::filesystem;
using namespace kvtest;

namespace {

using Tree = std::map<std::string, std::vector<uint8_t>>; // "/" separated path -> bytes

Tree OriginalTree()
{
    Tree t;
    t["docs/a.txt"] = PatternBytes(6000, 1);
    t["docs/sub/big.bin"] = PatternBytes(300000, 2); // many clusters
    t["docs/sub/deeper/leaf.dat"] = PatternBytes(777, 3);
    t["pics/one.jpg"] = CarvableJpeg(20000, 4);
    t["pics/two.jpg"] = CarvableJpeg(45000, 5);
    // Names of 240 to 255 characters: entry sets of 16 and 17 name entries,
    // some of which fill a sector with name entries alone.
    for (int k = 0; k < 6; ++k)
        t["docs/" + NameOfLength("long file " + std::to_string(k) + " ", 240 + size_t(k) * 3, ".txt")] =
            PatternBytes(900 + size_t(k), 40 + uint32_t(k));
    t[NameOfLength("top folder with a long name ", 250) + "/" + NameOfLength("inner ", 255, ".bin")] =
        PatternBytes(5000, 50);
    for (int i = 1; i <= 12; ++i) // enough directories of one size to vote the cluster size
        t["many/sub" + std::to_string(i) + "/note.txt"] = PatternBytes(100 + size_t(i), 10 + uint32_t(i));
    return t;
}

// Files written below the folder, by their path relative to it.
Tree ReadTree(const fs::path& root)
{
    Tree t;
    if (!fs::exists(root))
        return t;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            t[fs::relative(e.path(), root).generic_string()] = ReadAll(e.path());
    return t;
}

Made FillVolume(const fs::path& img, const Tree& tree)
{
    if (Made m = MakeExfatImage(img, 64); !m.ok())
        return m;
    VolumeMount m(img, MountFs::Exfat);
    if (!m.made().ok())
        return m.made();
    for (const auto& [path, bytes] : tree) {
        fs::create_directories((m.dir() / path).parent_path());
        WriteAll(m.dir() / path, bytes);
    }
    return {};
}

// The sectors before the cluster heap: boot regions, FAT.
uint64_t HeapOffset(const fs::path& img)
{
    const std::vector<uint8_t> boot = ReadAll(img);
    return boot.size() >= 92 ? uint64_t(boot[88]) | uint64_t(boot[89]) << 8 | uint64_t(boot[90]) << 16 |
                                   uint64_t(boot[91]) << 24
                             : 0;
}

void Zero(const fs::path& img, uint64_t firstSector, uint64_t sectors)
{
    WriteSector(img, firstSector, std::vector<uint8_t>(sectors * 512, 0));
}

// Everything kvprobe wrote for the volumes (not the carved files), by path
// below the volume's folder.
Tree Recovered(const fs::path& img, const fs::path& out)
{
    const CmdResult r = kvtest::Run(Quote(ProbeBin()) + " scan " + Quote(img.string()) + " " + Quote(out.string()) + " 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Tree all;
    if (!fs::exists(out))
        return all;
    for (const auto& v : fs::directory_iterator(out))
        if (v.path().filename() != "carved")
            for (auto& [path, bytes] : ReadTree(v.path()))
                all[path] = std::move(bytes);
    return all;
}

TEST(ExfatRebuild, FoldersComeBackAfterTheBootRegionIsGoneOrTheVolumeIsFormattedAgain)
{
    KV_ASSERT_MADE(Need({"mkfs.exfat", "losetup"}, true));
    ASSERT_TRUE(fs::exists(ProbeBin())) << ProbeBin();
    TempDir dir{"exfatrebuild"};
    const fs::path volume = dir / "volume.img";
    const Tree tree = OriginalTree();
    KV_ASSERT_MADE(FillVolume(volume, tree));
    const uint64_t heap = HeapOffset(volume);
    ASSERT_GT(heap, 0u);
    const uint64_t volumeSectors = fs::file_size(volume) / 512;

    // The boot region alone, and inside a disk whose table is gone too: the
    // root directory survives, so the whole tree comes back by its names.
    // The heap is found by the carved pictures; with their headers broken,
    // by the folders and the directory runs that follow them.
    const struct {
        uint64_t at;
        bool breakPictures;
    } cases[] = {{0, false}, {10240, false}, {0, true}};
    for (const auto& c : cases) {
        const std::string name = std::to_string(c.at) + (c.breakPictures ? "b" : "");
        SCOPED_TRACE("volume at sector " + name);
        const fs::path img = dir / ("wiped" + name + ".img");
        {
            std::vector<uint8_t> none;
            WriteAll(img, none);
        }
        fs::resize_file(img, (c.at + volumeSectors + 2048) * 512);
        KV_ASSERT_MADE(PlaceVolume(img, volume, c.at));
        Zero(img, 0, c.at + heap);
        if (c.breakPictures) {
            const std::vector<uint8_t> image = ReadAll(img);
            for (const auto& [path, bytes] : tree)
                if (path.ends_with(".jpg"))
                    for (size_t o = 0; o + 512 <= image.size(); o += 512)
                        if (std::equal(bytes.begin(), bytes.begin() + 512, image.begin() + std::ptrdiff_t(o)))
                            Zero(img, o / 512, 1);
        }
        const Tree got = Recovered(img, dir / ("out" + name));
        for (const auto& [path, bytes] : tree) {
            if (c.breakPictures && path.ends_with(".jpg"))
                continue;
            const auto it = got.find(path);
            ASSERT_NE(it, got.end()) << path << " not recovered";
            EXPECT_EQ(it->second, bytes) << path;
        }
    }

    // Formatted again: the new root replaces the old one, whose files are
    // gone; each old top folder comes back as a lost folder with its tree.
    const fs::path img = dir / "formatted.img";
    fs::copy_file(volume, img);
    KV_ASSERT_MADE(FormatExfat(img));
    const Tree got = Recovered(img, dir / "outf");
    for (const auto& [path, bytes] : tree) {
        // docs/sub/big.bin -> a lost folder's sub/big.bin
        const std::string inside = path.substr(path.find('/') + 1);
        bool found = false;
        for (const auto& [p, b] : got) {
            const size_t slash = p.find('/');
            if (slash != std::string::npos && p.compare(0, 3, "Dir") == 0 && p.substr(slash + 1) == inside) {
                found = true;
                EXPECT_EQ(b, bytes) << p;
            }
        }
        EXPECT_TRUE(found) << path << " not recovered in a lost folder";
    }
}

} // namespace
