/*
 * Builds FAT32 or NTFS images that hold one fixed tree of pictures and data files, and picks
 * sectors of an image that hold file data. WriteTree writes the tree on the host and records the
 * names to delete. MakeFilledFat32 and MakeFilledNtfs format the image and copy the tree onto it
 * with mtools or a mount, handing over that list. PickFileSectors then matches the tree's files
 * against the image sector by sector, and WriteSectorList saves a choice as one number per line.
 */
#include "support/DamagedDisk.h"

#include <fstream>
#include <random>
#include <string_view>
#include <unordered_set>

namespace kvtest {

namespace {

// Pictures of 20 to 120 KiB and other data of 50 to 300 KiB in a few
// folders; every tenth file is deleted after writing.
void WriteTree(FilledVolume& v)
{
    std::mt19937 rng(47);
    const char* folders[] = {"Pictures", "Pictures/Holiday", "Documents", "Backup"};
    for (const char* f : folders)
        fs::create_directories(v.tree / f);
    for (int i = 0; i < 150; ++i) {
        // Two of every three files are pictures, 100 of the 150, and the fixed seed gives the same
        // sizes on every run; pictures counts the deleted pictures too.
        const bool picture = i % 3 != 2;
        const std::string folder = folders[size_t(i) % std::size(folders)];
        char name[32];
        std::snprintf(name, sizeof name, picture ? "IMG_%04d.jpg" : "data%03d.bin", i);
        const size_t size = picture ? 20000 + rng() % 100000 : 50000 + rng() % 250000;
        WriteAll(v.tree / folder / name, picture ? CarvableJpeg(size, uint32_t(i + 1)) : PatternBytes(size, uint32_t(i + 1)));
        v.pictures += picture ? 1 : 0;
        // Files 9, 19, …, 149, 15 in all, are listed for deletion by their path below the tree.
        if (i % 10 == 9)
            v.deleted.push_back(folder + "/" + name);
    }
}

} // namespace

Made MakeFilledFat32(const fs::path& dir, FilledVolume& out, uint64_t mib)
{
    // Resets out, dropping any earlier list and count, before the tree is written.
    out = FilledVolume{dir / "fat32.img", dir / "fat32-tree", {}, 0};
    if (Made m = MakeFatImage(out.image, mib, "-F 32"); !m.ok())
        return m;
    WriteTree(out);
    return Mtools(out.image).CopyTree(out.tree, out.deleted);
}

Made MakeFilledNtfs(const fs::path& dir, FilledVolume& out, uint64_t mib)
{
    out = FilledVolume{dir / "ntfs.img", dir / "ntfs-tree", {}, 0};
    if (Made m = MakeNtfsImage(out.image, mib); !m.ok())
        return m;
    WriteTree(out);
    VolumeMount mount(out.image, MountFs::Ntfs);
    if (!mount.made().ok())
        return mount.made();
    // The copy's result is kept so that the volume is unmounted whether the copy succeeded or not.
    Made m = mount.CopyTree(out.tree, out.deleted);
    mount.Unmount();
    return m;
}

std::set<uint64_t> PickFileSectors(const FilledVolume& volume, size_t count, uint32_t seed)
{
    // Every whole 512-byte piece of every file; the files are random data,
    // so a piece names its sector.
    std::unordered_set<std::string> pieces;
    for (const auto& e : fs::recursive_directory_iterator(volume.tree)) {
        if (!e.is_regular_file())
            continue;
        const std::vector<uint8_t> bytes = ReadAll(e.path());
        // A file's last piece shorter than 512 bytes is left out, and equal pieces of different
        // files count once.
        for (size_t at = 0; at + 512 <= bytes.size(); at += 512)
            pieces.emplace(reinterpret_cast<const char*>(bytes.data() + at), 512);
    }
    const std::vector<uint8_t> image = ReadAll(volume.image);
    std::vector<uint64_t> candidates;
    // Only sector-aligned pieces are compared; a piece found at several sectors makes all of them
    // candidates.
    for (size_t at = 0; at + 512 <= image.size(); at += 512)
        if (pieces.count(std::string(reinterpret_cast<const char*>(image.data() + at), 512)))
            candidates.push_back(at / 512);
    std::mt19937 rng(seed);
    std::shuffle(candidates.begin(), candidates.end(), rng);
    // Taking the first count after the shuffle picks a seeded random subset; with fewer candidates
    // than count, all of them are kept.
    candidates.resize(std::min(count, candidates.size()));
    return std::set<uint64_t>(candidates.begin(), candidates.end());
}

void WriteSectorList(const fs::path& file, const std::set<uint64_t>& sectors)
{
    std::ofstream out(file);
    for (uint64_t s : sectors)
        out << s << "\n";
}

} // namespace kvtest
