// Volumes for the failing-disk tests: written by the real tools (mkfs.fat and
// mtools, mkntfs and ntfs-3g) with files of known content, pictures a scan
// can carve among them, some deleted after writing; and the sectors of such
// a volume that hold file data, to be made unreadable.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/Images.h"

namespace kvtest {

struct FilledVolume {
    fs::path image;
    fs::path tree;                    // the files as written, by their paths on the volume
    std::vector<std::string> deleted; // paths on the volume ("/" separated)
    size_t pictures = 0;              // carvable pictures written (deleted ones too)
};

// A volume (64 MiB unless asked) of 150 files (16 MB), 15 of them deleted.
Made MakeFilledFat32(const fs::path& dir, FilledVolume& out, uint64_t mib = 64);
Made MakeFilledNtfs(const fs::path& dir, FilledVolume& out, uint64_t mib = 64);

// count sectors of the image, chosen at random (by seed) among those that
// hold a piece of some file's data, so that each touches a file.
std::set<uint64_t> PickFileSectors(const FilledVolume& volume, size_t count, uint32_t seed);

// Writes the sector numbers one a line (the failing FUSE disk reads them).
void WriteSectorList(const fs::path& file, const std::set<uint64_t>& sectors);

} // namespace kvtest
