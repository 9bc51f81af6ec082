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
#include <mutex>

#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "device/DeviceIo.h"
#include "device/PartInfo.h"

std::atomic<int> g_SmallReadChunks{0};
std::atomic<uint32_t> g_LastReadError{0};
std::atomic<uint32_t> g_BlockReadCount{0}, g_BlockReadFailures{0};
std::atomic<uint32_t> g_OtherReadCount{0}, g_OtherReadFailures{0};

namespace {

std::atomic<kv::ReadPieceObserver> g_pieceObserver{nullptr};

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
    if (!kv::ReadSysfsLine(node + "/size", size))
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
    io.reset();
    ioBase = 0;
}

int DevHandle::ReadAt(void* buffer, uint64_t byteOffset, uint32_t byteCount, uint32_t* error, uint32_t* got)
{
    if (kv::ReadPieceObserver observer = g_pieceObserver.load())
        observer(byteOffset, byteCount);
    kv::IoTry t;
    if (io) {
        t = io->Read(fd, devicePath, buffer, byteOffset, byteCount);
    } else {
        const ssize_t n = ::pread(fd, buffer, byteCount, static_cast<off_t>(byteOffset));
        t = n >= 0 ? kv::IoTry{static_cast<uint32_t>(n), 0} : kv::IoTry{0, errno};
    }
    uint32_t err = static_cast<uint32_t>(t.error);
    if (t.got < byteCount && err == 0) {
        // Fewer bytes and no error: the source is shorter than when it was
        // opened (a detached loop device, a shrunken image, a pulled
        // medium: gone), or the read ran past its end, or a part of it
        // failed (a read split by the kernel stops at its first failed part;
        // reading on at once would try that part twice).
        const uint64_t now = fd >= 0 ? SizeOfFd(fd) : 0;
        const uint64_t size = sizeBytes ? sizeBytes : now;
        if (sizeBytes && now < sizeBytes)
            err = ENXIO;
        else
            err = byteOffset + t.got >= size ? EINVAL : EIO;
    } else if (err == EIO && BlockDeviceGone(fd)) {
        err = ENODEV;
    }
    if (error)
        *error = err;
    if (got)
        *got = t.got;
    if (t.got == byteCount)
        return 1;
    g_LastReadError.store(err);
    return 0;
}

namespace {

// Units that fail in a row before the rescue skips ahead, and its first jump.
constexpr uint64_t kSkipAfterUnits = 8;
constexpr uint64_t kFirstSkipUnits = 16;

// One ReadSectors request (clipped to the device): the request in pieces,
// then each failed piece again unit by unit (a unit is the device's physical
// sector). Every sector is tried at most twice: in its piece, then alone or
// in the final try of a skipped run. What fails is left zero and listed.
class SectorRescue {
public:
    SectorRescue(DevHandle& dev, uint8_t* out, uint64_t first, uint64_t end)
        : m_dev(dev), m_out(out), m_first(first), m_end(end), m_stopAt(end),
          m_unit(dev.io ? dev.io->UnitSectors() : 1)
    {
    }

    void Run(uint32_t piece)
    {
        // Near sectors known to be bad, more are likely: small pieces from
        // the start.
        const uint64_t nearFrom = m_first > piece ? m_first - piece : 0;
        if (!KnownBad(nearFrom, m_end + piece).Empty())
            piece = std::min(piece, kRescueReadPiece);
        std::vector<kv::SectorRange> failed;
        // Failed pieces in a row are one stretch for the rescue, so that a
        // long bad run is recognised across them.
        const auto addFailed = [&failed](kv::SectorRange r) {
            if (!failed.empty() && failed.back().End() == r.first)
                failed.back().count += r.count;
            else if (!r.Empty())
                failed.push_back(r);
        };
        uint64_t inRow = 0, skip = kFirstSkipUnits * kRescueReadPiece;
        for (uint64_t pos = m_first; pos < m_end;) {
            const kv::SectorRange bad = KnownBad(pos, std::min<uint64_t>(pos + piece, m_end));
            if (bad.first == pos && !bad.Empty()) {
                // Known to be unreadable: not tried again, failed as before.
                Unread(bad);
                if (!m_error)
                    m_error = EIO;
                pos = bad.End();
                continue;
            }
            // What a failed read-ahead covered has had its piece's try.
            const kv::SectorRange once = TriedOnce(pos, bad.first);
            if (once.first == pos && !once.Empty()) {
                addFailed(once);
                pos = once.End();
                continue;
            }
            const uint64_t n = once.first - pos;
            uint64_t got = 0;
            switch (Try(pos, n, got)) {
            case Tried::Ok:
                inRow = 0;
                break;
            case Tried::Stop:
                m_stopAt = pos + got;
                for (const kv::SectorRange& f : failed)
                    Unread(f);
                return;
            case Tried::TimedOut:
                Unread({pos, n});
                piece = std::min(piece, kRescueReadPiece);
                break;
            case Tried::Bad:
                addFailed({pos + got, n - got});
                piece = std::min(piece, kRescueReadPiece);
                ++inRow;
                break;
            }
            pos += n;
            // Piece after piece failing: a long bad run. What lies ahead is
            // left to the rescue (which tries it at most twice) rather than
            // tried piece by piece here.
            if (inRow >= kSkipAfterUnits && pos < m_end) {
                const uint64_t jump = std::min(skip, m_end - pos);
                addFailed({pos, jump});
                pos += jump;
                skip *= 2;
            }
        }
        for (const kv::SectorRange& f : failed) {
            if (m_stopped) {
                Unread(f);
            } else {
                Rescue(f);
                TriedAgain(f);
            }
        }
    }

    // Every sector read; else the zeroed ranges and this read's first error.
    bool Complete() const { return m_unread.empty() && m_stopAt == m_end; }
    uint32_t Error() const { return m_error; }
    uint64_t StopAt() const { return m_stopAt; }
    // The zeroed ranges, merged; their bytes are zeroed here.
    std::vector<kv::SectorRange> TakeUnread()
    {
        kv::SectorRangeSet set;
        for (const kv::SectorRange& r : m_unread)
            set.Add(r);
        std::vector<kv::SectorRange> out = set.Ranges();
        for (const kv::SectorRange& r : out)
            std::memset(At(r.first), 0, static_cast<size_t>(r.count) * kSectorBytes);
        return out;
    }

private:
    enum class Tried { Ok, Bad, TimedOut, Stop };

    uint8_t* At(uint64_t sector) const { return m_out + static_cast<size_t>(sector - m_first) * kSectorBytes; }

    // Known-bad sectors of [from, to) in this handle's numbering.
    kv::SectorRange KnownBad(uint64_t from, uint64_t to) const
    {
        if (!m_dev.io || to <= from)
            return {to, 0};
        const kv::SectorRange r = m_dev.io->FirstBadIn({from + m_dev.ioBase, to - from});
        return {r.first - m_dev.ioBase, r.count};
    }
    // Sectors of [from, to) that a failed read-ahead tried once, and
    // forgetting them after their second try.
    kv::SectorRange TriedOnce(uint64_t from, uint64_t to) const
    {
        kv::ReadAhead* ahead = m_dev.io ? m_dev.io->Ahead() : nullptr;
        if (!ahead || to <= from)
            return {to, 0};
        const kv::SectorRange r = ahead->FirstTriedOnceIn({from + m_dev.ioBase, to - from});
        return {r.first - m_dev.ioBase, r.count};
    }
    void TriedAgain(kv::SectorRange r)
    {
        if (kv::ReadAhead* ahead = m_dev.io ? m_dev.io->Ahead() : nullptr)
            ahead->TriedAgain({r.first + m_dev.ioBase, r.count});
    }
    void MarkBad(kv::SectorRange r)
    {
        if (m_dev.io && !r.Empty())
            m_dev.io->MarkBad({r.first + m_dev.ioBase, r.count});
    }
    void Unread(kv::SectorRange r)
    {
        if (!r.Empty())
            m_unread.push_back(r);
    }
    // Unit boundaries lie on the device's physical sectors.
    uint64_t UnitEnd(uint64_t s) const
    {
        const uint64_t abs = s + m_dev.ioBase;
        return (abs / m_unit + 1) * m_unit - m_dev.ioBase;
    }
    uint64_t UnitStart(uint64_t s) const
    {
        const uint64_t abs = s + m_dev.ioBase;
        return abs / m_unit * m_unit - m_dev.ioBase;
    }

    // One device try of n sectors at s; got: whole sectors that arrived.
    Tried Try(uint64_t s, uint64_t n, uint64_t& got)
    {
        got = 0;
        uint32_t err = 0, bytes = 0;
        if (m_dev.ReadAt(At(s), s * kSectorBytes, static_cast<uint32_t>(n * kSectorBytes), &err, &bytes))
            return Tried::Ok;
        got = bytes / kSectorBytes;
        if (!m_error)
            m_error = err;
        if (IsDeviceGoneError(err) || err == EINVAL || err == EBADF) {
            m_stopped = true;
            return Tried::Stop;
        }
        return err == ETIMEDOUT ? Tried::TimedOut : Tried::Bad;
    }

    // A failed piece: every sector in it has had one try.
    void Rescue(kv::SectorRange f)
    {
        uint64_t s = f.first;
        const uint64_t e = f.End();
        uint64_t inRow = 0;
        uint64_t skip = kFirstSkipUnits * m_unit;
        std::vector<kv::SectorRange> skipped;
        while (s < e) {
            const uint64_t n = std::min(UnitEnd(s), e) - s;
            uint64_t got = 0;
            const Tried t = Try(s, n, got);
            if (t == Tried::Stop) {
                Unread(kv::SectorRange::FromEnd(s, e));
                for (const kv::SectorRange& r : skipped)
                    Unread(r);
                return;
            }
            if (t == Tried::Ok) {
                // A long run ended inside what was skipped last: its end is
                // found from here backwards.
                if (!skipped.empty() && skipped.back().End() == s && !TrimBack(skipped.back()))
                    return Abandon(s, e, skipped);
                s += n;
                inRow = 0;
                continue;
            }
            Unread({s, n});
            if (t == Tried::TimedOut) // no more waiting on this piece
                return Abandon(s + n, e, skipped);
            MarkBad({s, n});
            s += n;
            if (++inRow >= kSkipAfterUnits && s < e) {
                const uint64_t jump = std::min(skip, e - s);
                skipped.push_back({s, jump});
                s += jump;
                skip *= 2;
            }
        }
        // What a long run made us skip is tried once more, piece by piece.
        for (size_t i = 0; i < skipped.size(); ++i) {
            for (uint64_t at = skipped[i].first; at < skipped[i].End();) {
                const uint64_t n = std::min<uint64_t>(skipped[i].End() - at, kLargeReadPiece);
                uint64_t got = 0;
                const Tried t = Try(at, n, got);
                if (t == Tried::Stop)
                    return Abandon(at, skipped[i].End(), {skipped.begin() + long(i) + 1, skipped.end()});
                if (t != Tried::Ok) {
                    Unread({at + got, n - got});
                    if (t == Tried::Bad)
                        MarkBad({at + got, n - got});
                }
                at += n;
            }
        }
    }

    // Reads the units of a skipped region backwards from its end up to the
    // first that fails; the region keeps what lies before that one. false
    // when the device stopped answering.
    bool TrimBack(kv::SectorRange& region)
    {
        uint64_t x = region.End();
        while (x > region.first) {
            const uint64_t a = std::max(UnitStart(x - 1), region.first);
            uint64_t got = 0;
            const Tried t = Try(a, x - a, got);
            if (t == Tried::Stop)
                return false;
            if (t != Tried::Ok) {
                Unread(kv::SectorRange::FromEnd(a, x));
                if (t == Tried::Bad)
                    MarkBad(kv::SectorRange::FromEnd(a, x));
                x = a;
                break;
            }
            x = a;
        }
        region = kv::SectorRange::FromEnd(region.first, x);
        return true;
    }

    // Leaves [from, to) and the skipped regions unread.
    void Abandon(uint64_t from, uint64_t to, const std::vector<kv::SectorRange>& skipped)
    {
        Unread(kv::SectorRange::FromEnd(from, to));
        for (const kv::SectorRange& r : skipped)
            Unread(r);
    }

    DevHandle& m_dev;
    uint8_t* m_out;
    const uint64_t m_first, m_end;
    uint64_t m_stopAt;
    const uint64_t m_unit;
    uint32_t m_error = 0;
    bool m_stopped = false;
    std::vector<kv::SectorRange> m_unread;
};

std::mutex g_unopenedReadLock;

} // namespace

int DevHandle::ReadSectors(void* buffer, uint64_t first, uint32_t count, uint32_t* error,
                           std::vector<kv::SectorRange>* unread)
{
    if (error)
        *error = 0;
    if (unread)
        unread->clear();
    const size_t bytes = static_cast<size_t>(count) * kSectorBytes;
    if (first > kZeroReadFirstSector) {
        std::memset(buffer, 0, bytes);
        return 1;
    }
    const uint32_t piece = g_SmallReadChunks.load() ? kSmallReadPiece : kLargeReadPiece;
    if (!io && fd >= 0)
        io = kv::DeviceIo::For(fd, ioBase);

    // What the device's read-ahead holds is copied without waiting for the
    // device, which may be busy reading ahead.
    kv::ReadAhead* ahead = io ? io->Ahead() : nullptr;
    if (ahead && first <= lastSector) {
        const uint32_t n = count > 0 && first + count - 1 > lastSector ? uint32_t(lastSector - first + 1) : count;
        if (ahead->ServeHeld(*this, static_cast<uint8_t*>(buffer), first, n)) {
            std::memset(static_cast<uint8_t*>(buffer) + size_t(n) * kSectorBytes, 0, bytes - size_t(n) * kSectorBytes);
            g_OtherReadCount.fetch_add(1);
            return 1;
        }
    }

    std::lock_guard<std::mutex> guard(io ? io->ReadLock() : g_unopenedReadLock);
    auto* out = static_cast<uint8_t*>(buffer);
    if (first > lastSector) {
        std::memset(buffer, 0, bytes);
        if (unread && count)
            unread->push_back({first, count});
        return 0;
    }
    if (count > 0 && first + count - 1 > lastSector)
        count = static_cast<uint32_t>(lastSector - first + 1);

    SectorRescue read(*this, out, first, first + count);
    // A small read may come from a window read for it; a failed read
    // switches the read-ahead off.
    if (!ahead || !ahead->Serve(*this, out, first, count))
        read.Run(piece);
    const int result = read.Complete() ? 1 : 0;
    const uint32_t err = result ? 0 : read.Error();
    if (ahead && !result)
        ahead->ReadFailed(err);
    std::vector<kv::SectorRange> missing = read.TakeUnread();
    // Only what no read filled is zeroed here (clearing the whole buffer
    // first costs a pass over it per read): what failed, what lies after a
    // stop and the sectors past the end.
    const size_t filled = static_cast<size_t>(read.StopAt() - first) * kSectorBytes;
    std::memset(out + filled, 0, bytes - filled);
    // What was not read after a stop (the device went away, its data ended)
    // is missing too, though not known to be bad.
    if (read.StopAt() < first + count) {
        if (!missing.empty() && missing.back().End() == read.StopAt())
            missing.back().count += first + count - read.StopAt();
        else
            missing.push_back(kv::SectorRange::FromEnd(read.StopAt(), first + count));
    }
    if (unread)
        *unread = std::move(missing);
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

int DevHandle::ReadSectorsRetry(void* buffer, uint64_t first, uint32_t count, std::vector<kv::SectorRange>* unread)
{
    if (failed) {
        if (unread)
            unread->assign(1, kv::SectorRange{first, count});
        return 0;
    }
    for (;;) {
        uint32_t err = 0;
        if (ReadSectors(buffer, first, count, &err, unread))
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
            io = reopened.io;
            ioBase = reopened.ioBase;
            // A device that went away may have failed for a loose contact:
            // what it failed to read before is tried again.
            if (io)
                io->ForgetBad();
            break;
        }
    }
}

uint64_t DevHandle::KnownBadSectors() const
{
    return io ? io->BadSectorCount() : 0;
}

bool DevHandle::IsKnownBad(uint64_t sector) const
{
    return io && !io->FirstBadIn({sector + ioBase, 1}).Empty();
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
    // A disk is read past the page cache: its read-ahead would try a bad
    // sector several times for one read, and a scan would fill the cache
    // with a whole disk. An image file keeps it (its reads are cheap to
    // repeat, and the file system below may not take O_DIRECT).
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags | O_DIRECT);
    } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    out.fd = fd;
    out.io = kv::DeviceIo::For(fd, out.ioBase);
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
    if (dir.empty() || !kv::ReadSysfsLine(dir + "/queue/discard_max_bytes", value))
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
    kv::ReadSysfsLine(device + "/vendor", vendor);
    if (!kv::ReadSysfsLine(device + "/model", product) && !kv::ReadSysfsLine(device + "/name", product))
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

bool ReadSysfsLine(const std::string& file, std::string& out)
{
    std::ifstream in(file);
    if (!in)
        return false;
    std::getline(in, out);
    return true;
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
