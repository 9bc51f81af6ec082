#include "device/DevHandle.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "device/PartInfo.h"

std::mutex g_DeviceReadLock;
std::atomic<int> g_SmallReadChunks{0};
std::atomic<uint32_t> g_LastReadError{0};
std::atomic<uint32_t> g_BlockReadCount{0}, g_BlockReadFailures{0};
std::atomic<uint32_t> g_OtherReadCount{0}, g_OtherReadFailures{0};

namespace {

std::atomic<kv::ReadPieceObserver> g_pieceObserver{nullptr};

bool ReadLine(const std::string& file, std::string& out)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// EIO from a device whose sysfs node has gone (or whose size dropped to 0)
// means the device was removed, not that a sector is bad.
bool BlockDeviceGone(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    std::string node = kv::SysfsRoot() + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev));
    std::string size;
    if (!ReadLine(node + "/size", size))
        return true;
    return std::strtoull(size.c_str(), nullptr, 10) == 0;
}

uint64_t SizeOfFd(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes)
            return bytes;
    } else if (st.st_size > 0) {
        return static_cast<uint64_t>(st.st_size);
    }
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

} // namespace

bool IsDeviceGoneError(uint32_t error)
{
    return error == ENODEV || error == ENXIO || error == ENOMEDIUM || error == ENOENT;
}

void DevHandle::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = kNoFd;
}

int DevHandle::ReadAt(void* buffer, uint64_t byteOffset, uint32_t byteCount, uint32_t* error, uint32_t* got)
{
    if (kv::ReadPieceObserver observer = g_pieceObserver.load())
        observer(byteOffset, byteCount);
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    uint32_t err = 0;
    while (done < byteCount) {
        ssize_t got = ::pread(fd, out + done, byteCount - done, static_cast<off_t>(byteOffset + done));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            err = static_cast<uint32_t>(errno);
            if (err == EIO && BlockDeviceGone(fd))
                err = ENODEV;
            break;
        }
        if (got == 0) {
            // Ending before the size the source had when opened means it went
            // away (a detached loop device, a shrunken image, a pulled
            // medium); ending past it is a read beyond the end.
            err = sizeBytes && byteOffset + done < sizeBytes ? ENXIO : EINVAL;
            break;
        }
        done += static_cast<uint32_t>(got);
    }
    if (error)
        *error = err;
    if (got)
        *got = done;
    if (done == byteCount)
        return 1;
    g_LastReadError.store(err);
    return 0;
}

int DevHandle::ReadSectors(void* buffer, uint64_t first, uint32_t count, uint32_t* error)
{
    if (error)
        *error = 0;
    const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
    if (first > kZeroReadFirstSector) {
        std::memset(buffer, 0, bytes);
        return 1;
    }
    const uint32_t piece = g_SmallReadChunks.load() ? kSmallReadPiece : kLargeReadPiece;

    std::lock_guard<std::mutex> guard(g_DeviceReadLock);
    auto* out = static_cast<uint8_t*>(buffer);
    if (first > lastSector) {
        std::memset(buffer, 0, bytes);
        return 0;
    }
    if (count > 0 && first + count - 1 > lastSector)
        count = static_cast<uint32_t>(lastSector - first + 1);

    // Only what no read filled is zeroed (clearing the whole buffer first
    // costs a pass over it per read): the rest of a failed piece, the pieces
    // after it and the sectors past the end.
    int result = 1;
    uint32_t err = 0;
    size_t filled = static_cast<size_t>(count) * kSectorBytes;
    for (uint32_t done = 0; done < count; done += piece) {
        uint32_t n = std::min(piece, count - done);
        uint32_t got = 0;
        if (!ReadAt(out + static_cast<size_t>(done) * kSectorBytes, (first + done) * kSectorBytes, n * kSectorBytes, &err,
                    &got)) {
            filled = static_cast<size_t>(done) * kSectorBytes + got;
            result = 0;
            break;
        }
    }
    std::memset(out + filled, 0, bytes - filled);
    // A read that failed because the device went away says nothing about the
    // medium's quality, so it is not counted. The test is on this read's own
    // error: a stale error of an earlier read must not hide later reads.
    if (!(result == 0 && IsDeviceGoneError(err))) {
        if (count == kBlockSectors) {
            g_BlockReadCount.fetch_add(1);
            if (!result)
                g_BlockReadFailures.fetch_add(1);
        } else {
            g_OtherReadCount.fetch_add(1);
            if (!result)
                g_OtherReadFailures.fetch_add(1);
        }
    }
    if (error)
        *error = err;
    return result;
}

int DevHandle::ReadSectorsRetry(void* buffer, uint64_t first, uint32_t count)
{
    if (failed)
        return 0;
    for (;;) {
        uint32_t err = 0;
        if (ReadSectors(buffer, first, count, &err))
            return 1;
        if (!IsDeviceGoneError(err))
            return 0;
        // Ask until the device opens again or the user gives up. The handle
        // reopens its own path (not whatever is current now) and accepts the
        // device only when it still reaches the sectors this handle reads.
        for (;;) {
            const WString& shown = displayName.empty() ? devicePath : displayName;
            WString text = shown + u" " + GetLangText(u"UsbNeedRetry");
            if (!ShowMessageDlg(text, GetLangText(u"Retry"), GetLangText(u"Cancel"))) {
                failed = 1;
                return 0;
            }
            Close();
            DevHandle reopened;
            if (!OpenFileAsDevice(devicePath, reopened))
                continue;
            if (lastSector < kOpenEndedSectors && reopened.lastSector < lastSector) {
                reopened.Close();
                continue;
            }
            fd = reopened.fd;
            break;
        }
    }
}

uint64_t DevHandle::GetSize(const WString& path)
{
    int fd = ::open(kv::U8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = SizeOfFd(fd);
    ::close(fd);
    return size;
}

uint64_t DevHandle::GetFileSizeOf() const
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size < 0)
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t DevHandle::GetSizeBySeek() const
{
    if (fd < 0)
        return 0;
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<uint64_t>(end) : 0;
}

int DevHandle::GetModelName(WString& out) const
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    return dir.empty() ? 0 : kv::ModelNameFromSysfs(dir, out);
}

int DevHandle::IsUsb() const
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    return !dir.empty() && dir.find("/usb") != std::string::npos ? 1 : 0;
}

int OpenFileAsDevice(const WString& path, DevHandle& out, int /*readOnly*/)
{
    out.fd = DevHandle::kNoFd;
    if (path.empty())
        return 0;
    // Sources are only ever read: the descriptor is read-only whatever the
    // caller asked.
    int fd = ::open(kv::U8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = SizeOfFd(fd);
    if (size < kSectorBytes) {
        ::close(fd);
        return 0;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    out.fd = fd;
    out.displayName = path;
    out.devicePath = path;
    out.sizeBytes = size;
    out.lastSector = size / kSectorBytes - 1;
    out.failed = 0;
    return 1;
}

int IsTrimEnabled(int fd)
{
    std::string dir = kv::SysfsBlockDir(fd, true);
    std::string value;
    if (dir.empty() || !ReadLine(dir + "/queue/discard_max_bytes", value))
        return 0;
    return std::strtoull(value.c_str(), nullptr, 10) != 0 ? 1 : 0;
}

uint64_t GetDiskFreeBytes(const WString& folder)
{
    struct statvfs vfs;
    if (folder.empty() || ::statvfs(kv::U8(folder).c_str(), &vfs) != 0)
        return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

namespace kv {

std::string JoinModelName(std::string vendor, std::string product)
{
    auto trimRight = [](std::string& s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
            s.pop_back();
    };
    trimRight(vendor);
    std::string text;
    if (!vendor.empty() && vendor.find_first_not_of(' ') != std::string::npos)
        text = vendor + " ";
    text += product;
    trimRight(text);
    return text;
}

int ModelNameFromSysfs(const std::string& blockDir, WString& out)
{
    // Only devices with a bus below them have a model; loop, device-mapper
    // and RAM disks take their path as their name.
    const std::string device = blockDir + "/device";
    if (!PathExists(device))
        return 0;
    std::string vendor, product;
    ReadLine(device + "/vendor", vendor);
    if (!ReadLine(device + "/model", product) && !ReadLine(device + "/name", product))
        return 0;
    // libata reports "ATA" for every SATA disk; the disk's own name is the model.
    std::string v = JoinModelName(vendor, "");
    if (v == "ATA")
        vendor.clear();
    std::string text = JoinModelName(vendor, product);
    if (text.empty())
        return 0;
    out = Utf8ToUtf16(text);
    return 1;
}

const std::string& SysfsRoot()
{
    static const std::string root = "/sys";
    return root;
}

std::string SysfsBlockDir(int fd, bool wholeDisk)
{
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    std::string link = SysfsRoot() + "/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev));
    char resolved[PATH_MAX];
    if (!::realpath(link.c_str(), resolved))
        return {};
    std::string dir = resolved;
    if (wholeDisk && PathExists(dir + "/partition")) {
        size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos)
            dir.erase(slash);
    }
    return dir;
}

void SetReadPieceObserver(ReadPieceObserver observer) { g_pieceObserver.store(observer); }

} // namespace kv
