// The check that recovered files never land on the device being recovered.
// Drive letters mean nothing here: the folder's file system is followed down
// to what really stores it (its block device, the disks below device-mapper
// and md devices, the backing file of a loop device, the source of a FUSE
// mount from /proc/self/mountinfo, and again below an image file), and that
// is compared with the source: its device, the whole disk with every
// partition, and the image file behind it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>

class PartInfo;

namespace kv {

struct StorageSet {
    std::set<dev_t> blocks;                    // block device numbers
    std::set<std::pair<dev_t, ino_t>> files;   // image files (device, inode)

    bool Intersects(const StorageSet& other) const;
};

// What a write into the folder reaches; false when the folder cannot be
// examined (missing, not a folder).
bool CollectFolderStorage(const std::string& folder, StorageSet& out);
// What the source is made of: the device path (and volume path) of the
// record, the whole disk with all its partitions, a loop device's file.
void CollectSourceStorage(const PartInfo& source, StorageSet& out);

enum OutputFolderCheck {
    OUTPUT_FOLDER_OK = 0,
    OUTPUT_FOLDER_MISSING = 1,   // cannot be examined
    OUTPUT_FOLDER_ON_SOURCE = 2, // lies on the device being recovered
};
OutputFolderCheck CheckOutputFolder(const std::string& folder, const PartInfo& source);

// The mountinfo source field of a device number (tests read their own file).
std::string MountSourceOf(dev_t dev, const std::string& mountinfoPath = "/proc/self/mountinfo");

} // namespace kv
