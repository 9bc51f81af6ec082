// A volume with a Windows recycle bin, made by the real tools: one user's bin
// with a deleted file and a deleted folder and their info records (one of
// each version), a record whose path tries to climb out of the volume, and a
// live Users/user1 folder.
#pragma once

#include <string>
#include <vector>

#include "support/Images.h"

namespace kvtest {

// An info record as Windows writes it: version 1 keeps the path in a fixed
// field of 260 characters, version 2 gives its length (with the zero) first.
std::vector<uint8_t> RecycleInfoRecord(int version, const std::u16string& path);

struct RecycleVolume {
    static const std::u16string kUser;       // the bin's user folder
    static const std::vector<uint8_t> kPlan; // was Users/user1/Documents/plan.docx
    static const std::vector<uint8_t> kTripB; // was Users/user1/Pictures/Trip/b.txt
};

enum class RecycleFs { Ntfs, Fat32 };
// The image is dir/vol.img: NTFS of mkntfs filled through ntfs-3g, or FAT32
// of mkfs.fat filled by mtools.
Made MakeRecycleVolume(const TempDir& dir, RecycleFs kind, fs::path& image);

} // namespace kvtest
