#include "ScanSave/DiskClone.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Base/FileUtil.h"
#include "Base/MemAlloc.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "Base/Trace.h"
#include "config/CfgTable.h"
#include "content/OutputGuard.h"
#include "content/SafeOutput.h"
#include "device/DeviceRetry.h"
#include "platform/Paths.h"
#include "scan/ScanRun.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHost.h"

namespace {

std::mutex g_pathLock;
std::string g_CloneTargetPath;

std::string ClonePathFile() { return kv::UserDataDir() + "/ClonePath.txt"; }

struct FolderAndName {
    std::string folder, name;
};
FolderAndName SplitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Of the sectors on the image, those read and those that could not be read
// (neither counts the untried ones).
struct ImageSectors {
    uint64_t imaged, unread;
};
ImageSectors SectorsOnImage(const CloneOutcome& out)
{
    const uint64_t taken = out.sectorsOnImage;
    return {taken - std::min(taken, out.sectorsUnread + out.sectorsUntried), std::min(taken, out.sectorsUnread)};
}

} // namespace

ProgressClone CloneProgressRecord(const CloneOutcome& out)
{
    // In sectors: a block with one bad sector is not 8 MiB failed.
    ProgressClone record = out.progress;
    const ImageSectors on = SectorsOnImage(out);
    record.sectorsTotal = out.sectorsTotal;
    record.sectorsImaged = on.imaged;
    record.sectorsUnread = on.unread;
    record.sectorsNotRead = std::max(out.sectorsUntried, out.sectorsNotRead);
    return record;
}

uint32_t CloneReadSuccess(const ProgressClone& record)
{
    // The rate is of the reads made: what a stop left unread is said apart
    // (a disk given up after 1 MB that all read is no 0 %), but it is never
    // 100 % while a sector was not read, nor with nothing imaged.
    const uint64_t imaged = record.sectorsImaged, tried = imaged + record.sectorsUnread;
    const uint32_t rate = tried ? uint32_t(imaged * 100 / tried) : 0;
    return rate == 100 && record.sectorsNotRead ? 99 : rate;
}

WString FormatCloneStatus(const ProgressClone& r)
{
    return FormatLangText(GetLangText(u"CloneStatus"),
                          {FormatByteSize(r.sectorsImaged * kSectorBytes), FormatByteSize(r.sectorsUnread * kSectorBytes),
                           FormatByteSize(r.sectorsTotal * kSectorBytes), kv::W(std::to_string(CloneReadSuccess(r)))});
}

namespace {

// The live line counts what the summary counts. The last record replaces
// one the window has not taken yet: the line ends on the summary's figures.
void PublishClone(const CloneOutcome& out, bool last = false)
{
    ProgressInfo info{};
    info.phase = PHASE_CLONE;
    info.clone = CloneProgressRecord(out);
    if (last)
        ReplaceProgress(info);
    else
        PostProgress(info);
}

} // namespace

void SetCloneTargetPath(const std::string& path)
{
    std::lock_guard lock(g_pathLock);
    g_CloneTargetPath = path;
}

std::string CloneTargetPath()
{
    std::lock_guard lock(g_pathLock);
    return g_CloneTargetPath;
}

bool SaveLastClonePath(const WString& path)
{
    std::string bytes;
    for (char16_t c : path) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    return ReplaceFileContents(ClonePathFile(), bytes.data(), bytes.size()) == 1;
}

bool LoadLastClonePath(WString& path)
{
    uint8_t* bytes = nullptr;
    uint32_t size = 0;
    if (!ReadWholeFile(kv::W(ClonePathFile()), bytes, size))
        return false;
    WString text;
    for (uint32_t i = 0; i + 1 < size && i < 520; i += 2)
        text.push_back(char16_t(bytes[i] | bytes[i + 1] << 8));
    FreeMem(bytes);
    // A drive letter means nothing here: a plausible path is absolute.
    if (size < 3 || size > 518 || text.empty() || text[0] != u'/' || text.find(u'\0') != WString::npos)
        return false;
    path = text;
    return true;
}

CloneTargetCheck CheckCloneTarget(const std::string& path, uint64_t imageBytes, const PartInfo& source)
{
    const FolderAndName parts = SplitPath(path);
    if (parts.name.empty() || parts.name == "." || parts.name == "..")
        return CLONE_TARGET_CANNOT_CREATE;
    const int dir = ::open(parts.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return CLONE_TARGET_CANNOT_CREATE;
    CloneTargetCheck result = CLONE_TARGET_OK;
    if (kv::CheckOutputFolder(dir, source) != kv::OUTPUT_FOLDER_OK)
        result = CLONE_TARGET_ON_SOURCE;
    // An image source is stored in its own file, which the folder check
    // does not see: writing over it would clone what is being overwritten.
    struct stat target {}, src {};
    if (result == CLONE_TARGET_OK && ::fstatat(dir, parts.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::stat(kv::U8(source.devicePath).c_str(), &src) == 0 && target.st_dev == src.st_dev &&
        target.st_ino == src.st_ino)
        result = CLONE_TARGET_ON_SOURCE;
    if (result == CLONE_TARGET_OK) {
        const int fd = ::openat(dir, parts.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || !WriteFileSafe(fd, "    ", 4))
            result = CLONE_TARGET_CANNOT_CREATE;
        if (fd >= 0)
            ::close(fd);
    }
    struct statvfs fs {};
    if (result == CLONE_TARGET_OK &&
        (::fstatvfs(dir, &fs) != 0 || uint64_t(fs.f_bavail) * fs.f_frsize < imageBytes + kCloneSpareBytes))
        result = CLONE_TARGET_NO_SPACE;
    ::close(dir);
    return result;
}

WString CloneTargetCheckText(CloneTargetCheck check)
{
    switch (check) {
    case CLONE_TARGET_CANNOT_CREATE: return GetLangText(u"CloneCreateFailed");
    case CLONE_TARGET_ON_SOURCE: return GetLangText(u"CloneOnSource");
    case CLONE_TARGET_NO_SPACE: return GetLangText(u"CloneNoSpace");
    default: return {};
    }
}

WString FormatCloneSummary(const CloneOutcome& out)
{
    // Counted in sectors, not blocks: a block with one bad sector is 8 MiB
    // less 512 bytes imaged, and a device of 4 MiB is no 8 MiB image.
    const ProgressClone r = CloneProgressRecord(out);
    return FormatLangText(GetLangText(u"CloneSummary"),
                          {FormatByteSize(r.sectorsTotal * kSectorBytes), FormatByteSize(r.sectorsImaged * kSectorBytes),
                           FormatByteSize(r.sectorsUnread * kSectorBytes),
                           kv::W(std::to_string(CloneReadSuccess(r)))});
}

bool IsCloneComplete(const ProgressClone& p)
{
    return uint64_t(p.blocksCopied) + p.blocksFailed == p.blocksTotal;
}

bool IsCloneComplete(const CloneOutcome& outcome)
{
    return IsCloneComplete(outcome.progress) && outcome.sectorsUntried == 0;
}

namespace {

// The image's blocks between the write position and what is known to be on
// the target. Each block is handed to the target's write-back as soon as it
// is written; once more than kCloneUnsyncedBytes wait, the writer waits for
// all of them and the metadata that reaches them (fdatasync), and only then
// counts them (and drops them from the page cache: the image is not read
// again). Any error of that write-back is a failed write, whatever its
// errno, unless the call has no meaning for the target; from then on no
// block is counted.
class CloneWriteback {
public:
    CloneWriteback(int fd, CloneOutcome& out) : m_fd(fd), m_out(out) {}

    // readOk: the block was read (whole or but for unread sectors).
    void Written(uint64_t offset, uint64_t bytes, bool readOk, uint64_t unread)
    {
        if (m_failed)
            return;
        if (m_steer && kv::SyncOutputRange(m_fd, offset, bytes, SYNC_FILE_RANGE_WRITE) != 0) {
            // A pipe or a character device has no write-back to start: the
            // wait below tells.
            if (!kv::SyncUnsupported(kv::OutputCall::SyncRange, errno))
                return Fail(errno);
            m_steer = false;
        }
        m_waiting.push_back({offset, bytes, readOk, unread});
        m_waitingBytes += bytes;
        if (m_waitingBytes > kCloneUnsyncedBytes)
            SettleAll();
    }
    // Waits for every written block; counts them when the target has them.
    void SettleAll()
    {
        if (m_failed || m_waiting.empty())
            return;
        // A target that cannot be flushed keeps nothing back to wait for.
        if (kv::SyncOutputFile(m_fd) != 0 && !kv::SyncUnsupported(kv::OutputCall::SyncFile, errno))
            return Fail(errno);
        for (const Block& b : m_waiting) {
            ::posix_fadvise(m_fd, off_t(b.offset), off_t(b.bytes), POSIX_FADV_DONTNEED);
            if (b.readOk)
                ++m_out.progress.blocksCopied;
            else
                ++m_out.progress.blocksFailed;
            m_out.sectorsUnread += b.unread;
            m_out.sectorsOnImage += b.bytes / kSectorBytes;
        }
        m_waiting.clear();
        m_waitingBytes = 0;
    }
    uint64_t WaitingBytes() const { return m_waitingBytes; }

private:
    struct Block {
        uint64_t offset, bytes;
        bool readOk;
        uint64_t unread;
    };

    // The blocks waiting may or may not be on the target: none is counted,
    // nor any later one.
    void Fail(int error)
    {
        if (!m_out.writeFailed)
            m_out.writeError = error;
        m_out.writeFailed = true;
        m_failed = true;
        m_waiting.clear();
        m_waitingBytes = 0;
    }

    int m_fd;
    CloneOutcome& m_out;
    std::deque<Block> m_waiting;
    uint64_t m_waitingBytes = 0;
    bool m_steer = true;
    bool m_failed = false;
};

std::mutex g_lastOutcomeLock;
CloneOutcome g_lastOutcome;

} // namespace

CloneOutcome WriteCloneImage(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const uint64_t regionEnd = scan->source.firstSector + scan->source.sectorCount;
    CloneOutcome out;
    out.sectorsTotal = scan->source.sectorCount;
    out.progress.blocksTotal =
        uint32_t((g_ScanRun.rangeEnd.load() - g_ScanRun.rangeStart.load()) / kBlockSectors + (scan->source.sectorCount ? 1 : 0));
    PublishClone(out);
    const int fd = ::open(CloneTargetPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        out.writeFailed = true;
        out.writeError = errno;
        StopScan(runState);
    }
    CloneWriteback writeback(fd, out);
    const auto write = [&](const ReadRingBlock& block) {
        if (out.writeFailed)
            return;
        if (!block.readOk)
            TraceText(kv::W("Clone: block at sector " + std::to_string(block.firstLba) +
                            " was not read whole; what could not be read is zeros in the image"));
        // Up to the region's end only: an image longer than its device
        // would put the backup GPT and the volume ends in the wrong place.
        const uint64_t sectors =
            std::min<uint64_t>(kBlockSectors, regionEnd - std::min(regionEnd, block.firstLba));
        // The block holds what could be read: the image differs from the
        // device only in the sectors that could not be, and in those the
        // read stopped before (which leave the image incomplete).
        const bool read = ReadRingBlockUsable(block);
        const uint64_t zeros = block.readOk ? 0 : read ? block.unreadSectors : sectors;
        const uint64_t untried = std::min<uint64_t>(zeros, block.untriedSectors);
        const uint64_t unread = zeros - untried;
        out.sectorsUntried += untried;
        out.sectorsStopped += std::min<uint64_t>(untried, block.stoppedSectors);
        out.sectorsTaken += sectors;
        const uint64_t bytes = sectors * kSectorBytes;
        const uint64_t offset = block.firstLba * kSectorBytes;
        bool ok = true;
        for (uint64_t done = 0; ok && done < bytes;) {
            const ssize_t n = ::pwrite(fd, block.data + done, bytes - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            if (!ok)
                out.writeError = n < 0 ? errno : ENOSPC;
            done += n > 0 ? uint64_t(n) : 0;
        }
        if (ok)
            writeback.Written(offset, bytes, read, unread);
        else
            out.writeFailed = true;
        if (out.writeFailed)
            StopScan(runState);
        out.maxUnsyncedBytes = std::max(out.maxUnsyncedBytes, writeback.WaitingBytes());
        PublishClone(out);
    };
    if (fd < 0) {
        g_ScanRun.takesLostBlocks.store(0);
    } else {
        DrainReadRing(runState, write);
        // A stopped run keeps what was read: the blocks the ring and the
        // reader held at the stop.
        DrainLostBlocks(write);
        writeback.SettleAll();
        // A failed flush is a failed write: the image may lack its end.
        const bool synced = kv::SyncOutputFile(fd, true) == 0 || kv::SyncUnsupported(kv::OutputCall::SyncFile, errno);
        const int syncError = errno;
        const bool closed = kv::CloseOutput(fd) == 0;
        if ((!synced || !closed) && !out.writeFailed) {
            out.writeFailed = true;
            out.writeError = !synced ? syncError : errno;
        }
        PublishClone(out);
    }
    out.sectorsNotRead = out.sectorsUntried;
    return out;
}

void NoteCloneDeviceStop(CloneOutcome& out)
{
    // What the device kept from being read: the rest of the region, and
    // what was untried.
    const ScanSnapshotPtr scan = CurrentScan();
    if ((out.deviceError = g_ScanRun.endedByDevice.load()) == 0 || !scan)
        return;
    out.deviceStop = DeviceStopCause(scan->source.devicePath, out.deviceError);
    out.sectorsNotRead =
        out.sectorsUntried + scan->source.sectorCount - std::min(scan->source.sectorCount, out.sectorsTaken);
}

WString CloneResultText(const CloneOutcome& outcome, int finalState)
{
    // Complete only when every block reached the image, read or counted as
    // unreadable: a run that skipped blocks made a hollow image.
    // A run the device ended says so first, and why.
    const bool lost = outcome.deviceError != 0 && !outcome.writeFailed;
    WString text = lost ? FormatLangText(GetLangText(u"CloneDeviceStopped"), {outcome.deviceStop})
                        : GetLangText(outcome.writeFailed           ? u"CloneWriteFailed"
                                      : finalState == RUN_STATE_STOP ? u"CloneStopped"
                                      : !IsCloneComplete(outcome)    ? u"CloneIncomplete"
                                                                     : u"CloneDone");
    if (outcome.writeFailed && outcome.writeError)
        text += u" (" + kv::W(std::strerror(outcome.writeError)) + u")";
    text += u"\n" + FormatCloneSummary(outcome) + u"\n";
    if (outcome.sectorsUnread)
        text += SectorCountText(u"CloneUnreadSectors", outcome.sectorsUnread) + u"\n";
    // What the user's stop kept from being read is said apart from what the
    // device kept from it.
    const uint64_t byStop = lost ? 0 : std::min(outcome.sectorsStopped, outcome.sectorsUntried);
    if (lost && outcome.sectorsNotRead)
        text += SectorCountText(u"CloneNotReadSectors", outcome.sectorsNotRead) + u"\n";
    else if (outcome.sectorsUntried > byStop)
        text += SectorCountText(u"CloneUntriedSectors", outcome.sectorsUntried - byStop) + u"\n";
    if (byStop)
        text += SectorCountText(u"CloneStoppedSectors", byStop) + u"\n";
    text += FormatLangText(GetLangText(u"CloneAdvice"), {GetSoftCfg(u"ProName")}) + u" " + kv::W(CloneTargetPath());
    return text;
}

int DiskCloneHandThread(ScanRunState* runStatePtr)
{
    ScanRunState& runState = *runStatePtr;
    ThreadScope scope(u"DiskCloneHandThread");
    CloneOutcome outcome = WriteCloneImage(runState);
    const int finalState = runState.load();
    EndDiskScan(finalState);
    // The reader is done now (a stop may reach the writer first).
    NoteCloneDeviceStop(outcome);
    PublishClone(outcome, true);
    {
        std::lock_guard lock(g_lastOutcomeLock);
        g_lastOutcome = outcome;
    }
    GetScanHost().ShowMessage(CloneResultText(outcome, finalState));
    return 0;
}

CloneOutcome LastCloneOutcome()
{
    std::lock_guard lock(g_lastOutcomeLock);
    return g_lastOutcome;
}
