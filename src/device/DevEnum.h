// Device and partition enumeration on Linux: the disks of /sys/block (with
// loop devices that have a backing file), their kernel partitions as
// volumes with mount points from /proc/self/mountinfo, the gaps between
// the volumes of each disk (read through the disk's partition table), and
// bare disks. The lists are rebuilt by a listing (DevListing) and filtered
// for the device page.
//
// A listing walks the disks without reading them (sysfs, the mount table),
// then reads each disk on a thread of its own: one disk that hangs holds up
// no other. A disk whose read has outlasted the try limit is listed as not
// answering, with the partitions the kernel knows and no file systems, and
// its reader goes on: the lists are completed when the disk answers.
//
// Layering: reading partition tables and boot sectors belongs to
// ParseFileSystem, which sits above this library. It installs those two
// steps here with SetDevEnumFsHooks (InstallDevEnumFsHooks at start-up);
// without them, gaps stay raw regions and volumes carry no file system.
#pragma once

#include "Base/RunState.h"
#include "device/MountInfo.h"
#include "device/PartInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum DevListKind : int {
    DEV_LIST_ALL = 0,
    DEV_LIST_LETTERED = 1,           // entries with a volume name; disks not usable
    DEV_LIST_UNLETTERED = 2,         // entries without a volume name, and every disk
    DEV_LIST_REMOVABLE = 3,          // removable entries and disks
    DEV_LIST_LETTERED_AND_DISKS = 4, // entries with a volume name, and every disk
};

inline constexpr uint64_t kMinGapSectors = 102400;
inline constexpr uint64_t kMinGapSectorsDeep = 0x190000;
// Removable disks from this size on get their table read like fixed disks.
inline constexpr uint64_t kLargeRemovableSectors = 0x10DFFFFF;

// The lists of the last enumeration. The worker replaces them under
// g_DevListLock; readers on other threads take it too.
extern PartInfoList g_DiskList;
extern PartInfoList g_VolumeList;
extern std::mutex g_DevListLock;

// What the device page needs to explain an empty list.
struct DevEnumStatus {
    int disksSeen = 0;                  // block devices considered
    int disksListed = 0;
    std::vector<std::string> denied;    // paths that failed for lack of permission
    int deniedError = 0;                // the errno of those failures
    bool asRoot = false;                // the enumeration ran with root's rights
};
DevEnumStatus GetDevEnumStatus();
// The status an enumeration would leave (tests of its readers).
void SetDevEnumStatusForTest(const DevEnumStatus& status);
// A text for the user when disks exist that could not be opened for lack of
// permission (empty otherwise): what access is missing and for which paths.
// A program running as root is told instead that the system refused it
// these disks, and the system's reason.
WString DevAccessProblemText();

// The handles given to the hooks carry the listing's stop (DevHandle::stop):
// what the hooks open further reads for the same run.
struct DevEnumFsHooks {
    // Detects the volume's file system and fills fs code, name, label and
    // serial (ReadPartFsInfo); the handle is open on the volume.
    void (*readPartFsInfo)(DevHandle& volume, PartInfo& record) = nullptr;
    // ReadPartitionTable of the disk through the handle, inside the regions
    // (deepScan: the GPT minimum of a deep scan).
    int (*readPartitionTable)(const PartInfo& disk, DevHandle& dev, bool deepScan, PartInfoList& regions,
                              PartInfoList& result) = nullptr;
};
void SetDevEnumFsHooks(const DevEnumFsHooks& hooks);
DevEnumFsHooks GetDevEnumFsHooks();

// The folder of block devices the listing walks (/sys/block); tests give a
// folder of links to the devices they made. Empty: the system's.
void SetDevEnumBlockFolder(const std::string& folder);

// The kernel's number of the medium in the disk below a block device node
// (sysfs diskseq: a card put in, a loop device given another file, gets a
// new one); 0 when it has none (no block device, a kernel before 5.15).
uint64_t MediumNumberOf(const WString& devicePath);
// What is under a listed record's node is no longer what it was listed
// with: the node has gone, the kernel numbers its medium anew, or it has
// another size. Only sysfs is read, never the device (which may hang).
bool ListedMediumChanged(const PartInfo& record);

namespace kv {
struct DevListingState;
}

// One run of the listing. Its threads are the program's (joined at
// shut-down); the object only looks at them.
class DevListing {
public:
    // Starts the walk and, after it, a reader per disk; a listing started
    // before is stopped. The word is the run's: the readers' handles carry
    // it (stop makes their reads give up), and it reads done once the
    // listing has settled, stop when the walk found no disk.
    static std::shared_ptr<DevListing> Start(int scanOp, RunStatePtr word = MakeRunState());

    // Raised each time the listing replaced g_DiskList and g_VolumeList.
    uint32_t Changes() const;
    // The walk is over and every disk was read to the end or found not
    // answering: the lists are as complete as they can be for now.
    bool Settled() const;
    // Every thread of the run has ended (the readers of silent disks too).
    bool Ended() const;
    // The readers give up; the lists keep what was published.
    void Stop();

    struct Progress {
        int disks = 0;     // found by the walk
        WString reading;   // a disk still being read within its try
        std::vector<WString> notAnswering; // disks whose try timed out, by path
    };
    Progress GetProgress() const;

    explicit DevListing(std::shared_ptr<kv::DevListingState> state);

private:
    std::shared_ptr<kv::DevListingState> m_state;
};

// Shut-down: every listing's readers give up; whether a thread of a listing
// still runs; joins them (after they ended, or waiting).
void StopDevEnumWorkers();
bool DevEnumWorkersRunning();
void JoinDevEnumWorker();

int EnumPhysicalDisks(PartInfoList& disks);
// Gaps of more than the least gap (102400 sectors, 0x190000 for a deep scan,
// scanOp 1) between and after the volumes of the disk.
void ListDiskGaps(const PartInfo& disk, const PartInfoList& volumes, PartInfoList& gaps, int scanOp);
// The gaps of the disk beside its volumes, or the partitions its table
// (read through the installed hook, with the handle's stop) has in them; a
// removable disk below kLargeRemovableSectors keeps its gaps unread.
PartInfoList DiskGapsAndTables(const PartInfo& disk, const PartInfoList& volumes, int scanOp,
                               const RunState* stop = nullptr);
void AddBareDisks(const PartInfoList& disks, PartInfoList& volumes);
void FilterDevList(PartInfoList& out, int kind);
// The listed volumes a scan of source reads: the volume itself when source
// is one, else every volume of its disk that starts inside its region.
int GetDiskPartsInRange(const PartInfo& source, PartInfoList& out);

// A disk-image record (kind 8, disk number 99) for an image path; 0 when it
// cannot be opened or is shorter than one sector.
int MakeImageFilePartInfo(const WString& path, PartInfo& out);
