#include "device/DevEnum.h"

#include "Base/SectorRange.h"
#include "Base/TextUtil.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

PartInfoList g_DiskList;
PartInfoList g_VolumeList;
std::mutex g_DevListLock;

namespace fs = std::filesystem;

namespace {

std::mutex g_StateLock; // hooks, runner, status, worker thread
DevEnumFsHooks g_FsHooks;
DevEnumProgressRunner g_Runner = nullptr;
DevEnumStatus g_Status;
std::thread g_Worker;
std::atomic<bool> g_WorkerRunning{false};

std::string ReadSysText(const fs::path& file)
{
    std::ifstream in(file);
    std::string s;
    std::getline(in, s);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
        s.pop_back();
    return s;
}

uint64_t ReadSysNumber(const fs::path& file)
{
    const std::string s = ReadSysText(file);
    return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

fs::path SysBlock() { return fs::path(kv::SysfsRoot()) / "block"; }

// "sda" < "sdb" < "sdaa"; "loop2" < "loop10": by name length within a prefix,
// then by name, so numbered devices keep their numeric order.
bool DeviceNameLess(const std::string& a, const std::string& b)
{
    auto prefix = [](const std::string& s) {
        size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))
            --i;
        return s.substr(0, i);
    };
    const std::string pa = prefix(a), pb = prefix(b);
    if (pa != pb)
        return pa < pb;
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

bool IsSkippedDiskName(const std::string& n)
{
    for (const char* p : {"ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
        if (n.rfind(p, 0) == 0)
            return true;
    return false;
}

std::string SysNameOf(const WString& devicePath)
{
    const std::string p = kv::U8(devicePath);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

uint64_t LeastGap(int scanOp) { return scanOp == 1 ? kMinGapSectorsDeep : kMinGapSectors; }

void PostPartInfoProgress(uint32_t count, const PartInfo& rec)
{
    ProgressInfo p{};
    p.phase = PHASE_PART_INFO;
    p.partInfo.partitions = count;
    p.partInfo.driveLetter = rec.driveLetter;
    auto copy = [](char16_t* dst, size_t cap, const WString& src) {
        const size_t n = std::min(cap - 1, src.size());
        std::copy_n(src.data(), n, dst);
        dst[n] = 0;
    };
    copy(p.partInfo.fsText, 128, rec.fsName);
    copy(p.partInfo.label, 128, rec.label);
    PostProgress(p);
}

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

} // namespace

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

void SetDevEnumProgressRunner(DevEnumProgressRunner runner)
{
    std::lock_guard lock(g_StateLock);
    g_Runner = runner;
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

int EnumPhysicalDisks(PartInfoList& disks)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(SysBlock(), ec)) {
        const std::string n = entry.path().filename().string();
        if (IsSkippedDiskName(n))
            continue;
        if (n.rfind("loop", 0) == 0 && !fs::exists(entry.path() / "loop" / "backing_file"))
            continue;
        if (ReadSysNumber(entry.path() / "size") == 0)
            continue;
        names.push_back(n);
    }
    std::sort(names.begin(), names.end(), DeviceNameLess);

    DevEnumStatus status;
    status.asRoot = geteuid() == 0;
    const WString caption = GetLangText(u"Message");
    const WString waitText = GetLangText(u"WaiteGetDevInfo");
    int32_t number = 0;
    for (const std::string& n : names) {
        if (number >= 64)
            break;
        const int32_t diskNumber = number++;
        ++status.disksSeen;
        const std::string path = "/dev/" + n;
        PostProgressMessage(caption, waitText, kv::W(path));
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
        rec.sectorCount = rec.deviceSectors = dev.sizeBytes / 512;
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

void EnumVolumes(const PartInfoList& disks, PartInfoList& volumes, const RunState* resultWord)
{
    DevEnumFsHooks hooks;
    {
        std::lock_guard lock(g_StateLock);
        hooks = g_FsHooks;
    }
    const std::vector<kv::MountEntry> mounts = ReadMounts();
    uint32_t found = 0;
    for (const PartInfo& disk : disks) {
        const std::string diskName = SysNameOf(disk.devicePath);
        std::vector<std::string> parts;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(SysBlock() / diskName, ec))
            if (fs::exists(entry.path() / "partition"))
                parts.push_back(entry.path().filename().string());
        std::sort(parts.begin(), parts.end(), DeviceNameLess);
        for (const std::string& p : parts) {
            if (kv::IsStopRequested(resultWord))
                return;
            const fs::path dir = SysBlock() / diskName / p;
            const uint64_t size = ReadSysNumber(dir / "size");
            // The kernel shows an extended partition as a 1 KiB stub; its
            // logical partitions are listed on their own.
            if (size <= 2)
                continue;
            PartInfo rec;
            rec.kind = PART_KIND_VOLUME;
            rec.volumePath = kv::W("/dev/" + p);
            rec.firstSector = 0;
            rec.firstSectorOnDisk = ReadSysNumber(dir / "start");
            rec.sectorCount = size;
            rec.diskNumber = disk.diskNumber;
            rec.diskName = disk.diskName;
            rec.name = disk.name;
            rec.devicePath = rec.volumePath;
            rec.deviceSectors = size;
            rec.trimEnabled = disk.trimEnabled;
            rec.removable = disk.removable;
            rec.isVolume = 1;

            uint32_t major = 0, minor = 0;
            const kv::MountEntry* mount = nullptr;
            if (std::sscanf(ReadSysText(dir / "dev").c_str(), "%u:%u", &major, &minor) == 2)
                mount = FindMount(mounts, major, minor);
            if (mount) {
                rec.mountPoint = kv::W(mount->mountPoint);
                struct statvfs sv {};
                // The sector count stays the partition's: the file system's
                // total is shorter and would cut off the NTFS backup boot sector.
                if (statvfs(mount->mountPoint.c_str(), &sv) == 0)
                    rec.freeSectors = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize / 512;
            }
            DevHandle dev;
            if (hooks.readPartFsInfo && OpenFileAsDevice(rec.devicePath, dev, 1)) {
                hooks.readPartFsInfo(dev, rec);
                dev.Close();
            }
            if (rec.fileSystem == FS_NONE && mount)
                rec.fsName = kv::W(mount->fsType);
            if (rec.label.empty())
                rec.label = GetLangText(u"LocalDisk");
            FormatPartName(rec.name, rec);
            ++found;
            PostPartInfoProgress(found, rec);
            volumes.push_back(std::move(rec));
        }
    }
}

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

void AddDiskGapsAndTables(const PartInfoList& disks, PartInfoList& volumes, int scanOp)
{
    DevEnumFsHooks hooks;
    {
        std::lock_guard lock(g_StateLock);
        hooks = g_FsHooks;
    }
    for (const PartInfo& disk : disks) {
        PartInfoList gaps;
        ListDiskGaps(disk, volumes, gaps, scanOp);
        if (gaps.empty())
            continue;
        if ((!disk.removable || disk.deviceSectors > kLargeRemovableSectors) && hooks.readPartitionTable) {
            PartInfoList parts;
            if (hooks.readPartitionTable(disk, scanOp == 1, gaps, parts)) {
                volumes.insert(volumes.end(), parts.begin(), parts.end());
                continue;
            }
            // No usable table: the gaps are still space the user may scan.
        }
        volumes.insert(volumes.end(), gaps.begin(), gaps.end());
    }
}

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

void GetAllPartInfoThread(RunStatePtr resultWord, int scanOp)
{
    ThreadScope scope(u"GetAllPartInfoThread");
    PartInfoList disks, volumes;
    if (!EnumPhysicalDisks(disks)) {
        std::lock_guard lock(g_DevListLock);
        g_DiskList.clear();
        g_VolumeList.clear();
        resultWord->store(RUN_STATE_STOP);
        return;
    }
    EnumVolumes(disks, volumes, resultWord.get());
    AddDiskGapsAndTables(disks, volumes, scanOp);
    AddBareDisks(disks, volumes);
    {
        std::lock_guard lock(g_DevListLock);
        g_DiskList = std::move(disks);
        g_VolumeList = std::move(volumes);
    }
    // A stop stays: the lists are fresh, but the page asked to stop.
    int32_t expected = RUN_STATE_RUN;
    resultWord->compare_exchange_strong(expected, RUN_STATE_DONE);
}

void JoinDevEnumWorker()
{
    std::thread worker;
    {
        std::lock_guard lock(g_StateLock);
        worker = std::move(g_Worker);
    }
    if (worker.joinable())
        worker.join();
}

int RefreshDevList(PartInfoList& out, int kind, int scanOp)
{
    // One enumeration at a time: a second one would replace the lists under
    // the first.
    if (g_WorkerRunning.exchange(true))
        return 0;
    JoinDevEnumWorker();
    RunStatePtr resultWord = MakeRunState();
    DevEnumProgressRunner runner;
    {
        std::lock_guard lock(g_StateLock);
        runner = g_Runner;
        g_Worker = std::thread([resultWord, scanOp] {
            GetAllPartInfoThread(resultWord, scanOp);
            g_WorkerRunning = false;
        });
    }
    if (runner) {
        runner(*resultWord);
    } else {
        while (!kv::IsRunOver(resultWord->load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (resultWord->load() != RUN_STATE_DONE)
        return 0;
    JoinDevEnumWorker();
    FilterDevList(out, kind);
    return std::any_of(out.begin(), out.end(), [](const PartInfo& p) { return p.usable != 0; }) ? 1 : 0;
}

int MakeImageFilePartInfo(const WString& path, PartInfo& out)
{
    DevHandle dev;
    if (!OpenFileAsDevice(path, dev, 1))
        return 0;
    const uint64_t size = dev.sizeBytes;
    dev.Close();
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
