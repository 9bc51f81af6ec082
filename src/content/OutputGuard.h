// The check that recovered files never land on the device being recovered.
// Drive letters mean nothing here: the folder's file system is followed down
// to what really stores it (its block device, the disks below device-mapper
// and md devices, the backing file of a loop device, the source of a FUSE
// mount from /proc/self/mountinfo, and again below an image file), and that
// is compared with the source: its device, the whole disk with every
// partition, and the image file behind it.
#pragma once

#include "device/MountInfo.h"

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
    // Some storage could not be followed: a mount whose source names no path
    // (and is neither memory nor a network share), an overlay whose upper
    // folder cannot be seen.
    bool unknown = false;

    bool Intersects(const StorageSet& other) const;
};

// What a write into the folder reaches; false when the folder cannot be
// examined (missing, not a folder).
bool CollectFolderStorage(int folderFd, StorageSet& out);
// What the source is made of: the device path (and volume path) of the
// record, the whole disk with all its partitions, a loop device's file.
void CollectSourceStorage(const PartInfo& source, StorageSet& out);

enum OutputFolderCheck {
    OUTPUT_FOLDER_OK = 0,
    OUTPUT_FOLDER_MISSING = 1,   // cannot be examined
    OUTPUT_FOLDER_ON_SOURCE = 2, // lies on the device being recovered
    OUTPUT_FOLDER_UNKNOWN = 3,   // its storage cannot be established, and the source is a disk
};
// The check of an open folder (what is written through that descriptor);
// the path form opens the folder first.
OutputFolderCheck CheckOutputFolder(int folderFd, const PartInfo& source);
OutputFolderCheck CheckOutputFolder(const std::string& folder, const PartInfo& source);

// The mount of a device number (tests read their own file).
bool FindMount(dev_t dev, MountEntry& out, const std::string& mountinfoPath = "/proc/self/mountinfo");
// Adds what a mount of an anonymous device stores its data on.
void CollectMountStorage(const MountEntry& mount, StorageSet& out);

} // namespace kv
