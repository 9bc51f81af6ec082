/*
 * Lists Linux block devices from sysfs and the mount table, and turns them into disk and volume
 * records. DevListing::Start makes a DevListingState, stops the run that was current, and starts
 * RunListing. RunListing finds the disks, keeps each one's DeviceIo, and starts one ReadDisk
 * thread per disk. Each ReadDisk lists the disk's kernel partitions, reads their file systems
 * through the registered hooks, and finds gaps and partition tables. RunListing waits until each
 * disk is done or has reads that hang, and Publish then replaces g_DiskList and g_VolumeList, but
 * only for the run that is still current and not stopped.
 */
#include "device/DevEnum.h"

#include "Base/SectorRange.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"

#include "device/DeviceIo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

// The published lists, replaced as a whole by Publish and read under g_DevListLock by
// FilterDevList and GetDiskPartsInRange.
PartInfoList g_DiskList;
PartInfoList g_VolumeList;
std::mutex g_DevListLock;

namespace fs = std::filesystem;

namespace {

std::mutex g_StateLock; // hooks, status, block folder, listings
DevEnumFsHooks g_FsHooks;
DevEnumStatus g_Status;
// Empty means SysfsRoot()/block; SetDevEnumBlockFolder points the walk at another tree.
std::string g_BlockFolder;

// Reads only the first line and strips trailing newlines, CRs and spaces; a missing file leaves
// the stream failed and gives "".
std::string ReadSysText(const fs::path& file)
{
    std::ifstream in(file);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Decimal only; a missing, empty or non-numeric file gives 0, so callers take 0 as "absent" (a
// disk of size 0 is skipped).
uint64_t ReadSysNumber(const fs::path& file)
{
    const std::string s = ReadSysText(file);
    return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

// Returns a copy taken under g_StateLock, so a later SetDevEnumBlockFolder does not change a walk
// already under way.
fs::path SysBlock()
{
    std::lock_guard lock(g_StateLock);
    return g_BlockFolder.empty() ? fs::path(kv::SysfsRoot()) / "block" : fs::path(g_BlockFolder);
}

// The sysfs folders of the block device node at path and of its disk;
// false when path names no block device.
bool SysfsDirsOf(const WString& devicePath, fs::path& node, fs::path& disk)
{
    // stat follows symlinks, so a link to a device node is accepted; a path to anything but a
    // block device fails.
    struct stat st {};
    if (devicePath.empty() || ::stat(kv::U8(devicePath).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    std::error_code ec;
    // /sys/dev/block/MAJ:MIN is a link to the device's folder, which canonical resolves; an
    // unknown device number sets ec.
    node = fs::canonical(fs::path(kv::SysfsRoot()) / "dev" / "block" /
                             (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))),
                         ec);
    if (ec)
        return false;
    // A partition's folder holds a "partition" file and sits inside its disk's folder, so its
    // parent is the disk.
    disk = fs::exists(node / "partition") ? node.parent_path() : node;
    return true;
}

// "sda" < "sdb" < "sdaa"; "loop2" < "loop10": by name length within a prefix,
// then by name, so numbered devices keep their numeric order.
bool DeviceNameLess(const std::string& a, const std::string& b)
{
    // Strips trailing digits, so names that differ only in their number share a prefix.
    auto prefix = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))
            --i;
        return s.substr(0, i);
    };
    const std::string pa = prefix(a), pb = prefix(b);
    if (pa != pb)
        return pa < pb;
    // Same prefix: the shorter name first. "loop2" (5 characters) comes before "loop10" (6), where
    // plain string order would put "loop10" first.
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// Prefix test (rfind at 0), so "dm-" skips dm-0, dm-1 and so on, and "sr" skips any name that
// starts with it.
bool IsSkippedDiskName(const std::string& n)
{
    for (const char* p : {"ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
        if (n.rfind(p, 0) == 0)
            return true;
    return false;
}

// The last path component: "/dev/sda" gives "sda", used as a folder name under SysBlock.
std::string SysNameOf(const WString& devicePath)
{
    const std::string p = kv::U8(devicePath);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// scanOp 1 is the same deep mode that DiskGapsAndTables passes to readPartitionTable as a bool.
uint64_t LeastGap(int scanOp) { return scanOp == 1 ? kMinGapSectorsDeep : kMinGapSectors; }

// A device mounted at several places gives the shortest mount point string; on equal lengths the
// first entry wins, because the test is strict.
const kv::MountEntry* FindMount(const std::vector<kv::MountEntry>& mounts, uint32_t major, uint32_t minor)
{
    const kv::MountEntry* best = nullptr;
    for (const kv::MountEntry& m : mounts)
        if (m.major == major && m.minor == minor &&
            (!best || m.mountPoint.size() < best->mountPoint.size()))
            best = &m;
    return best;
}

std::vector<kv::MountEntry> ReadMounts() { return kv::ReadMountInfo("/proc/self/mountinfo"); }

DevEnumFsHooks Hooks()
{
    std::lock_guard lock(g_StateLock);
    return g_FsHooks;
}

// A kernel partition of a disk as the walk finds it (sysfs and the mount
// table, no read of the device), and the file system type it is mounted with.
struct KernelVolume {
    PartInfo rec;
    std::string mountFs;
};

// Reads no sector of the device: partitions are the subfolders of the disk's sysfs folder that
// hold a "partition" file, sorted with DeviceNameLess. Their size and start are sysfs counts of
// 512-byte sectors.
std::vector<KernelVolume> ListKernelVolumes(const PartInfo& disk, const std::vector<kv::MountEntry>& mounts)
{
    const std::string diskName = SysNameOf(disk.devicePath);
    const fs::path block = SysBlock();
    std::vector<std::string> parts;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(block / diskName, ec))
        if (fs::exists(entry.path() / "partition"))
            parts.push_back(entry.path().filename().string());
    std::sort(parts.begin(), parts.end(), DeviceNameLess);
    std::vector<KernelVolume> out;
    for (const std::string& p : parts) {
        const fs::path dir = block / diskName / p;
        const uint64_t size = ReadSysNumber(dir / "size");
        // The kernel shows an extended partition as a 1 KiB stub; its
        // logical partitions are listed on their own.
        if (size <= 2)
            continue;
        KernelVolume v;
        PartInfo& rec = v.rec;
        rec.kind = PART_KIND_VOLUME;
        rec.volumePath = kv::W("/dev/" + p);
        // firstSector is relative to the partition's own node, and devicePath names that node, so
        // reads through rec go through it; firstSectorOnDisk places it on the disk.
        rec.firstSector = 0;
        rec.firstSectorOnDisk = ReadSysNumber(dir / "start");
        rec.sectorCount = size;
        rec.diskNumber = disk.diskNumber;
        rec.diskName = disk.diskName;
        rec.name = disk.name;
        rec.devicePath = rec.volumePath;
        rec.deviceSectors = size;
        rec.medium = disk.medium;
        rec.trimEnabled = disk.trimEnabled;
        rec.removable = disk.removable;
        rec.isVolume = 1;

        uint32_t major = 0, minor = 0;
        const kv::MountEntry* mount = nullptr;
        // The "dev" file holds "MAJ:MIN"; with no match, or no mount, the record has no mount
        // point, mountFs stays "" and freeSectors keeps its default.
        if (std::sscanf(ReadSysText(dir / "dev").c_str(), "%u:%u", &major, &minor) == 2)
            mount = FindMount(mounts, major, minor);
        if (mount) {
            rec.mountPoint = kv::W(mount->mountPoint);
            v.mountFs = mount->fsType;
            struct statvfs sv {};
            // The sector count stays the partition's: the file system's
            // total is shorter and would cut off the NTFS backup boot sector.
            if (statvfs(mount->mountPoint.c_str(), &sv) == 0)
                rec.freeSectors = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize / 512;
        }
        out.push_back(std::move(v));
    }
    return out;
}

// The texts of a volume record once its file system is known, or known not
// to be readable.
void FinishVolume(PartInfo& rec, const std::string& mountFs)
{
    if (rec.fileSystem == FS_NONE && !mountFs.empty())
        rec.fsName = kv::W(mountFs);
    if (rec.label.empty())
        rec.label = GetLangText(u"LocalDisk");
    FormatPartName(rec.name, rec);
}

// Reads the file system of a kernel volume through a handle that carries
// the run's stop, and finishes its record.
PartInfo ReadVolume(const DevEnumFsHooks& hooks, const KernelVolume& v, const RunState* stop)
{
    PartInfo rec = v.rec;
    DevHandle dev;
    // Where the hook is absent or the open fails, the record keeps only what the walk found, and
    // FinishVolume still names it.
    if (hooks.readPartFsInfo && OpenFileAsDevice(rec.devicePath, dev, 1)) {
        // Gives the handle the run's stop, so the hook's reads end when the listing is stopped.
        dev.stop = stop;
        hooks.readPartFsInfo(dev, rec);
        dev.Close();
    }
    FinishVolume(rec, v.mountFs);
    return rec;
}

} // namespace

// Returns nothing when the volumes leave no gap bigger than the least size. Tables are read only
// for fixed disks, or removable ones above kLargeRemovableSectors, and a zero result from the hook
// falls back to the raw gaps.
PartInfoList DiskGapsAndTables(const PartInfo& disk, const PartInfoList& volumes, int scanOp, const RunState* stop)
{
    const DevEnumFsHooks hooks = Hooks();
    PartInfoList gaps;
    ListDiskGaps(disk, volumes, gaps, scanOp);
    if (gaps.empty())
        return gaps;
    if ((!disk.removable || disk.deviceSectors > kLargeRemovableSectors) && hooks.readPartitionTable) {
        DevHandle dev;
        PartInfoList parts;
        if (disk.OpenDevice(dev)) {
            dev.stop = stop;
            const int read = hooks.readPartitionTable(disk, dev, scanOp == 1, gaps, parts);
            dev.Close();
            // Parts found in tables take the disk's medium number, which ListedMediumChanged
            // compares later.
            for (PartInfo& p : parts)
                p.medium = disk.medium;
            if (read)
                return parts;
        }
        // No usable table: the gaps are still space the user may scan.
    }
    return gaps;
}

// Hooks and status are copied in and out under g_StateLock. Readers take a copy with Hooks(), so a
// change reaches only reads begun after it.
void SetDevEnumFsHooks(const DevEnumFsHooks& hooks)
{
    std::lock_guard lock(g_StateLock);
    g_FsHooks = hooks;
}

DevEnumFsHooks GetDevEnumFsHooks()
{
    std::lock_guard lock(g_StateLock);
    return g_FsHooks;
}

DevEnumStatus GetDevEnumStatus()
{
    std::lock_guard lock(g_StateLock);
    return g_Status;
}

void SetDevEnumStatusForTest(const DevEnumStatus& status)
{
    std::lock_guard lock(g_StateLock);
    g_Status = status;
}

// "" when nothing was refused. Otherwise the refused paths joined with ", "; as root, the text
// carries the reason from deniedError, or from EPERM where none was kept.
WString DevAccessProblemText()
{
    const DevEnumStatus st = GetDevEnumStatus();
    if (st.denied.empty())
        return {};
    std::string paths;
    for (const std::string& p : st.denied)
        paths += (paths.empty() ? "" : ", ") + p;
    if (st.asRoot) {
        // More rights would not help: a container or a security policy
        // keeps the disks from this program.
        const std::string why = std::strerror(st.deniedError ? st.deniedError : EPERM);
        return FormatLangText(GetLangText(u"DiskAccessRefused"), {kv::W(paths), kv::W(why)});
    }
    return GetLangText(u"NeedDiskAccess") + u" " + kv::W(paths);
}

// Lists at most 64 disks. Numbers are given in sorted order before each open, so a disk that
// cannot be opened still uses up its number. g_Status is replaced whole at the end; returns 1 when
// any disk was listed.
int EnumPhysicalDisks(PartInfoList& disks)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(SysBlock(), ec)) {
        const std::string n = entry.path().filename().string();
        if (IsSkippedDiskName(n))
            continue;
        // A loop device with no backing_file has nothing attached.
        if (n.rfind("loop", 0) == 0 && !fs::exists(entry.path() / "loop" / "backing_file"))
            continue;
        if (ReadSysNumber(entry.path() / "size") == 0)
            continue;
        names.push_back(n);
    }
    std::sort(names.begin(), names.end(), DeviceNameLess);

    DevEnumStatus status;
    status.asRoot = geteuid() == 0;
    int32_t number = 0;
    for (const std::string& n : names) {
        if (number >= 64)
            break;
        const int32_t diskNumber = number++;
        ++status.disksSeen;
        const std::string path = "/dev/" + n;
        DevHandle dev;
        if (!OpenFileAsDevice(kv::W(path), dev, 1)) {
            // Tell "no permission" apart from a device that is just not there.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            else if (errno == EACCES || errno == EPERM) {
                status.denied.push_back(path);
                status.deniedError = errno;
            }
            continue;
        }
        // Smaller than one 512-byte sector.
        if (dev.sizeBytes <= 511) {
            dev.Close();
            continue;
        }
        PartInfo rec;
        rec.kind = PART_KIND_DISK;
        rec.diskNumber = diskNumber;
        WString model;
        if (dev.GetModelName(model) && !model.empty()) {
            rec.name = model;
        } else {
            rec.name = kv::W(path);
            const std::string backing = ReadSysText(SysBlock() / n / "loop" / "backing_file");
            if (!backing.empty())
                rec.name += kv::W(" (" + backing + ")");
        }
        rec.diskName = rec.name;
        rec.devicePath = kv::W(path);
        rec.firstSector = 0;
        // Whole sectors only: a trailing partial sector is dropped.
        rec.sectorCount = rec.deviceSectors = dev.sizeBytes / 512;
        // The kernel's disk sequence number, 0 where sysfs has none; ListedMediumChanged uses it
        // to tell a swapped medium.
        rec.medium = ReadSysNumber(SysBlock() / n / "diskseq");
        rec.removable = (dev.IsUsb() || ReadSysNumber(SysBlock() / n / "removable") == 1) ? 1 : 0;
        rec.trimEnabled = IsTrimEnabled(dev.fd);
        dev.Close();
        disks.push_back(std::move(rec));
        ++status.disksListed;
    }
    {
        std::lock_guard lock(g_StateLock);
        g_Status = status;
    }
    return disks.empty() ? 0 : 1;
}

uint64_t MediumNumberOf(const WString& devicePath)
{
    fs::path node, disk;
    return SysfsDirsOf(devicePath, node, disk) ? ReadSysNumber(disk / "diskseq") : 0;
}

// A node that has gone counts as a change only for records that had a sequence number. Two
// non-zero numbers that differ are a change. Otherwise the size is compared, unless the record had
// none or was open-ended.
bool ListedMediumChanged(const PartInfo& record)
{
    fs::path node, disk;
    if (!SysfsDirsOf(record.devicePath, node, disk))
        return record.medium != 0; // a numbered disk's node that has gone
    const uint64_t medium = ReadSysNumber(disk / "diskseq");
    if (record.medium != 0 && medium != 0 && medium != record.medium)
        return true;
    const uint64_t sectors = ReadSysNumber(node / "size");
    return record.deviceSectors != 0 && record.deviceSectors < kOpenEndedSectors && sectors != record.deviceSectors;
}

// Only volumes with the disk's number count. The whole span runs to the larger of the device size
// and the end of the volumes, so volumes past the reported size still fit in it. Gaps of at most
// the least size are dropped.
void ListDiskGaps(const PartInfo& disk, const PartInfoList& volumes, PartInfoList& gaps, int scanOp)
{
    // Nested and overlapping volumes join, so no false gap opens inside one.
    kv::SectorRangeSet used;
    for (const PartInfo& v : volumes)
        if (v.diskNumber == disk.diskNumber)
            used.Add({v.firstSectorOnDisk, v.sectorCount});
    const uint64_t least = LeastGap(scanOp);
    const auto whole = kv::SectorRange::FromEnd(0, std::max(disk.deviceSectors, used.End()));
    for (const kv::SectorRange& free : used.Gaps(whole)) {
        if (free.count <= least)
            continue;
        PartInfo gap = disk;
        gap.firstSector = free.first;
        gap.sectorCount = free.count;
        gap.kind = PART_KIND_RAW_REGION;
        gaps.push_back(std::move(gap));
    }
}

// Checks only the entries present before the call. Each disk with none gets one raw-region record
// that covers the whole device.
void AddBareDisks(const PartInfoList& disks, PartInfoList& volumes)
{
    const size_t existing = volumes.size();
    for (const PartInfo& disk : disks) {
        const bool hasEntry = std::any_of(volumes.begin(), volumes.begin() + static_cast<std::ptrdiff_t>(existing),
                                          [&](const PartInfo& v) { return v.diskNumber == disk.diskNumber; });
        if (hasEntry)
            continue;
        PartInfo rec = disk;
        rec.firstSector = 0;
        rec.sectorCount = disk.deviceSectors;
        rec.kind = PART_KIND_RAW_REGION;
        volumes.push_back(std::move(rec));
    }
}

// Copies every record into out; the kind only decides which records get usable = 1. That mark is
// set on the shared lists themselves and is never cleared here.
void FilterDevList(PartInfoList& out, int kind)
{
    std::lock_guard lock(g_DevListLock);
    out.clear();
    for (PartInfo& v : g_VolumeList) {
        bool use;
        switch (kind) {
        case DEV_LIST_LETTERED:
        case DEV_LIST_LETTERED_AND_DISKS: use = !v.volumePath.empty(); break;
        case DEV_LIST_UNLETTERED: use = v.volumePath.empty(); break;
        case DEV_LIST_REMOVABLE: use = v.removable != 0; break;
        default: use = true; break;
        }
        if (use)
            v.usable = 1;
    }
    for (PartInfo& d : g_DiskList) {
        bool use;
        switch (kind) {
        case DEV_LIST_LETTERED: use = false; break;
        case DEV_LIST_REMOVABLE: use = d.removable != 0; break;
        default: use = true; break;
        }
        if (use)
            d.usable = 1;
    }
    out.insert(out.end(), g_VolumeList.begin(), g_VolumeList.end());
    out.insert(out.end(), g_DiskList.begin(), g_DiskList.end());
}

// A volume source matches at most one record, by volumePath. Otherwise every volume whose first
// sector lies inside the source range is returned. The end saturates at UINT64_MAX where first +
// count overflows, and a volume that starts inside but runs past the end is included.
int GetDiskPartsInRange(const PartInfo& source, PartInfoList& out)
{
    out.clear();
    const uint64_t firstSector = source.firstSector, sectorCount = source.sectorCount;
    const int32_t diskNumber = source.diskNumber;
    std::lock_guard lock(g_DevListLock);
    if (source.isVolume) {
        for (const PartInfo& v : g_VolumeList)
            if (v.isVolume && v.volumePath == source.volumePath) {
                out.push_back(v);
                break;
            }
    } else {
        const uint64_t end = firstSector + sectorCount < firstSector ? UINT64_MAX : firstSector + sectorCount;
        for (const PartInfo& v : g_VolumeList)
            if (v.diskNumber == diskNumber && v.isVolume && v.firstSectorOnDisk >= firstSector &&
                v.firstSectorOnDisk < end)
                out.push_back(v);
    }
    return out.empty() ? 0 : 1;
}

// ---------------------------------------------------------------- the listing

namespace kv {

// One disk of a listing: what the walk found, and what its reader has read.
struct DiskRead {
    // Reading until the reader ends, or until RunListing sees hung reads. Done carries the volumes
    // and tables that were read. NotAnswering shows only the kernel's partitions, marked not
    // answering.
    enum class State { Reading, NotAnswering, Done };
    PartInfo disk;
    std::shared_ptr<DeviceIo> io;      // to see a try of it time out
    std::vector<KernelVolume> kernel;  // known before any read
    bool kernelKnown = false;
    PartInfoList volumes, tables;      // once read
    State state = State::Reading;
};

// Shared through shared_ptr by the DevListing handle, g_Listings and every thread's lambda, so the
// last owner to let go may be one of its own threads.
struct DevListingState {
    int scanOp = 0;
    RunStatePtr word; // the readers' stop; done once settled
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<DiskRead> disks;
    // Set only after the last Publish of RunListing.
    std::atomic<bool> settled{false};
    // Counts the publications that reached the shared lists.
    std::atomic<uint32_t> changes{0};
    int running = 0;                  // threads of the run not ended
    std::vector<std::thread> threads; // every thread of the run, joined at shut-down or once ended

    bool Stopped() const { return kv::IsStopRequested(word.get()); }

    // Never ends the process over a thread: one that ended is joined, one
    // that still runs (or is the caller) keeps the state it shares.
    ~DevListingState()
    {
        // The last reference may be dropped inside one of these threads; joining the calling
        // thread would throw, so that one is detached.
        for (std::thread& t : threads) {
            if (!t.joinable())
                continue;
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
    }
};

} // namespace kv

namespace {

using kv::DevListingState;
using kv::DiskRead;

std::vector<std::shared_ptr<DevListingState>> g_Listings; // under g_StateLock
std::shared_ptr<DevListingState> g_Current;               // the one that may publish

// Replaces the lists with what the run knows now: disks still being read
// within their try are left out until they settle.
void Publish(const std::shared_ptr<DevListingState>& s)
{
    PartInfoList disks, volumes, tables;
    {
        std::lock_guard lock(s->m);
        for (const DiskRead& d : s->disks) {
            if (d.state == DiskRead::State::Reading)
                continue;
            PartInfo disk = d.disk;
            disk.notAnswering = d.state == DiskRead::State::NotAnswering ? 1 : 0;
            disks.push_back(disk);
            if (d.state == DiskRead::State::Done) {
                volumes.insert(volumes.end(), d.volumes.begin(), d.volumes.end());
                tables.insert(tables.end(), d.tables.begin(), d.tables.end());
                continue;
            }
            for (const KernelVolume& v : d.kernel) {
                PartInfo rec = v.rec;
                FinishVolume(rec, v.mountFs);
                rec.notAnswering = 1;
                volumes.push_back(std::move(rec));
            }
        }
    }
    // Table parts follow the volumes, so AddBareDisks sees them as entries too.
    volumes.insert(volumes.end(), tables.begin(), tables.end());
    const size_t listed = volumes.size();
    AddBareDisks(disks, volumes);
    // Only the bare-disk records added just now take their disk's not-answering mark.
    for (size_t i = listed; i < volumes.size(); ++i)
        for (const PartInfo& d : disks)
            if (d.diskNumber == volumes[i].diskNumber)
                volumes[i].notAnswering = d.notAnswering;
    std::lock_guard state(g_StateLock);
    if (g_Current != s || s->Stopped())
        return;
    {
        std::lock_guard lock(g_DevListLock);
        g_DiskList = std::move(disks);
        g_VolumeList = std::move(volumes);
    }
    s->changes.fetch_add(1);
}

// The notify wakes RunListing's wait at once, instead of after its 100 ms timeout.
void EndThread(const std::shared_ptr<DevListingState>& s)
{
    std::lock_guard lock(s->m);
    --s->running;
    s->cv.notify_all();
}

// The disk vector is filled before any reader starts and is never resized, so index stays valid.
// The record is read under s->m because RunListing changes the state fields of the same elements.
void ReadDisk(std::shared_ptr<DevListingState> s, size_t index, std::vector<kv::MountEntry> mounts)
{
    // Every handle the readers open below (file-system probes included)
    // stops with the listing.
    kv::ThreadReadsFor reads(s->word.get());
    const DevEnumFsHooks hooks = Hooks();
    PartInfo disk;
    {
        std::lock_guard lock(s->m);
        disk = s->disks[index].disk;
    }
    const std::vector<KernelVolume> kernel = ListKernelVolumes(disk, mounts);
    {
        std::lock_guard lock(s->m);
        // Kept in the state at once, so a disk that stops answering later can still show its
        // partitions.
        s->disks[index].kernel = kernel;
        s->disks[index].kernelKnown = true;
    }
    PartInfoList volumes;
    for (const KernelVolume& v : kernel)
        if (!s->Stopped())
            volumes.push_back(ReadVolume(hooks, v, s->word.get()));
    PartInfoList tables;
    if (!s->Stopped())
        tables = DiskGapsAndTables(disk, volumes, s->scanOp, s->word.get());
    bool publish = false;
    {
        std::lock_guard lock(s->m);
        DiskRead& d = s->disks[index];
        // A stopped read has not seen the disk to the end; one that ended in
        // the device's silence leaves it not answering.
        if (!s->Stopped() && !(d.io && d.io->HungReads() > 0)) {
            d.volumes = std::move(volumes);
            d.tables = std::move(tables);
            d.state = DiskRead::State::Done;
            publish = true;
        } else if (d.state == DiskRead::State::Reading) {
            d.state = DiskRead::State::NotAnswering;
            publish = true;
        }
    }
    if (publish)
        Publish(s);
    EndThread(s);
}

// Starts a thread of the run (counted until it ends).
void StartThread(const std::shared_ptr<DevListingState>& s, std::function<void()> body)
{
    std::lock_guard lock(s->m);
    ++s->running;
    s->threads.emplace_back(std::move(body));
}

// The walk, then the wait for each disk to answer or to outlast its try.
void RunListing(std::shared_ptr<DevListingState> s)
{
    PartInfoList disks;
    const int found = EnumPhysicalDisks(disks);
    const std::vector<kv::MountEntry> mounts = ReadMounts();
    {
        std::lock_guard lock(s->m);
        for (PartInfo& disk : disks) {
            DiskRead d;
            DevHandle dev;
            if (OpenFileAsDevice(disk.devicePath, dev, 1))
                d.io = dev.io;
            dev.Close();
            d.disk = std::move(disk);
            s->disks.push_back(std::move(d));
        }
    }
    for (size_t i = 0; found && i < s->disks.size(); ++i)
        StartThread(s, [s, i, mounts] { ReadDisk(s, i, mounts); });
    {
        std::unique_lock lock(s->m);
        while (!s->Stopped()) {
            bool waiting = false, silent = false;
            for (DiskRead& d : s->disks) {
                if (d.state != DiskRead::State::Reading)
                    continue;
                // A try that outlasted its limit: the reader goes on alone.
                if (d.kernelKnown && d.io && d.io->HungReads() > 0) {
                    d.state = DiskRead::State::NotAnswering;
                    silent = true;
                } else {
                    waiting = true;
                }
            }
            if (silent) {
                lock.unlock();
                Publish(s);
                lock.lock();
                continue;
            }
            if (!waiting)
                break;
            // The readers wake it when they end; a try timing out says
            // nothing, so it looks again now and then.
            s->cv.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    Publish(s);
    s->settled = true;
    int32_t expected = RUN_STATE_RUN;
    // Moves from RUN to DONE (STOP when no disk was found), but leaves a STOP already set by
    // Stop().
    s->word->compare_exchange_strong(expected, found ? RUN_STATE_DONE : RUN_STATE_STOP);
    EndThread(s);
}

// Joins the threads of ended runs and forgets them (g_StateLock held).
void ReapListings()
{
    std::erase_if(g_Listings, [](const std::shared_ptr<DevListingState>& s) {
        std::lock_guard lock(s->m);
        if (s->running != 0 || s == g_Current)
            return false;
        for (std::thread& t : s->threads)
            if (t.joinable())
                t.join();
        s->threads.clear();
        return true;
    });
}

} // namespace

DevListing::DevListing(std::shared_ptr<kv::DevListingState> state) : m_state(std::move(state)) {}

// The new run becomes g_Current and the previous one is told to stop; from then on, Publish
// refuses the old run.
std::shared_ptr<DevListing> DevListing::Start(int scanOp, RunStatePtr word)
{
    auto s = std::make_shared<DevListingState>();
    s->scanOp = scanOp;
    s->word = word ? std::move(word) : MakeRunState();
    {
        std::lock_guard lock(g_StateLock);
        if (g_Current)
            g_Current->word->store(RUN_STATE_STOP);
        g_Current = s;
        ReapListings();
        g_Listings.push_back(s);
    }
    StartThread(s, [s] { RunListing(s); });
    return std::make_shared<DevListing>(s);
}

uint32_t DevListing::Changes() const { return m_state->changes.load(); }
bool DevListing::Settled() const { return m_state->settled.load(); }

bool DevListing::Ended() const
{
    std::lock_guard lock(m_state->m);
    return m_state->running == 0;
}

// The notify lets RunListing see the stop at once, instead of after up to 100 ms.
void DevListing::Stop()
{
    m_state->word->store(RUN_STATE_STOP);
    m_state->cv.notify_all();
}

// reading names the first disk still Reading in list order; notAnswering lists every disk marked
// so.
DevListing::Progress DevListing::GetProgress() const
{
    Progress p;
    std::lock_guard lock(m_state->m);
    p.disks = int(m_state->disks.size());
    for (const DiskRead& d : m_state->disks) {
        if (d.state == DiskRead::State::Reading && p.reading.empty())
            p.reading = d.disk.devicePath;
        if (d.state == DiskRead::State::NotAnswering)
            p.notAnswering.push_back(d.disk.devicePath);
    }
    return p;
}

void SetDevEnumBlockFolder(const std::string& folder)
{
    std::lock_guard lock(g_StateLock);
    g_BlockFolder = folder;
}

// Only asks each run to stop; it does not wait for the threads.
void StopDevEnumWorkers()
{
    std::lock_guard lock(g_StateLock);
    for (const auto& s : g_Listings) {
        s->word->store(RUN_STATE_STOP);
        s->cv.notify_all();
    }
}

// Takes g_StateLock before s->m, the same order as ReapListings.
bool DevEnumWorkersRunning()
{
    std::lock_guard lock(g_StateLock);
    for (const auto& s : g_Listings) {
        std::lock_guard state(s->m);
        if (s->running != 0)
            return true;
    }
    return false;
}

// Takes every run and clears g_Current under g_StateLock, so no run can publish afterwards. The
// joins happen after the lock is released, because readers take g_StateLock in Hooks and Publish.
void JoinDevEnumWorker()
{
    std::vector<std::shared_ptr<DevListingState>> listings;
    {
        std::lock_guard lock(g_StateLock);
        listings.swap(g_Listings);
        g_Current.reset();
    }
    for (const auto& s : listings) {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(s->m);
            // The threads are moved out, so the state's destructor later finds none to join.
            threads.swap(s->threads);
        }
        for (std::thread& t : threads)
            t.join();
    }
}

int MakeImageFilePartInfo(const WString& path, PartInfo& out)
{
    DevHandle dev;
    if (!OpenFileAsDevice(path, dev, 1))
        return 0;
    const uint64_t size = dev.sizeBytes;
    dev.Close();
    // A file shorter than one sector is refused.
    if (size < 512)
        return 0;
    out = PartInfo();
    out.kind = PART_KIND_IMAGE_FILE;
    out.diskNumber = kImageDiskNumber;
    out.name = out.diskName = path;
    out.devicePath = out.sourcePath = path;
    out.sectorCount = out.deviceSectors = size / 512;
    // Removable below 135 GiB, as the device panel's image item marks it.
    out.removable = (size & ~uint64_t{0x3FFFFFFF}) < 0x21C0000000ull ? 1 : 0;
    return 1;
}
