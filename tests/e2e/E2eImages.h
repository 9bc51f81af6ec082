// The disk images the end-to-end test recovers from, made with the real
// tools and their default options, and the original files to compare with.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

// A disk with an MBR, an NTFS volume (a folder tree, names in several
// scripts, a deleted file) and a FAT32 volume (pictures in folders, a long
// unicode name, a file in three pieces, two deleted files). Every file's
// original is kept under originals/ntfs and originals/fat with its path on
// the volume.
struct TwoVolumeDisk {
    fs::path image;
    fs::path originals;
    std::vector<std::string> ntfsDeleted; // paths on the volume
    std::vector<std::string> fatDeleted;
};
// Empty error when made.
std::string MakeTwoVolumeDisk(const fs::path& dir, TwoVolumeDisk& out);

// A FAT32 volume that held pictures and was formatted again: only carving
// finds them. The pictures are kept under originals/.
struct FormattedCard {
    fs::path image;
    fs::path originals;
};
std::string MakeFormattedCard(const fs::path& dir, FormattedCard& out);

} // namespace e2e
