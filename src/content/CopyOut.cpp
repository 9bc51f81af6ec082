#include "content/CopyOut.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ReportChannel.h"
#include "content/CopyCompressed.h"
#include "content/OutputBatch.h"
#include "content/OutputGuard.h"
#include "content/SafeOutput.h"
#include "device/DeletedData.h"
#include "device/DeviceRetry.h"
#include "device/WrittenOver.h"

SaveRunTotals g_SaveTotals;
std::mutex g_SaveTotalsLock;
std::atomic<int32_t> g_FileCopyBusy{0};

namespace {

constexpr uint16_t kCopyBufferTag = 3344;
constexpr size_t kMaxProblemLines = 50;
constexpr char16_t kEncryptedReason[] = u"encrypted: its content cannot be read without the owner's key";

// A line of one of the end window's lists: the first kMaxProblemLines are
// kept, the others counted.
void AddLine(std::vector<WString>& lines, uint32_t& unlisted, const WString& line)
{
    if (lines.size() < kMaxProblemLines)
        lines.push_back(line);
    else
        ++unlisted;
}

class HeadlessHost : public CopyHost {
public:
    int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
};
HeadlessHost g_headlessHost;
std::atomic<CopyHost*> g_host{nullptr};
std::atomic<ResidentDataReader> g_residentReader{nullptr};

WString Num(uint64_t v)
{
    return kv::W(std::to_string(v));
}

using kv::ErrnoText;
using kv::IsFullError;
using kv::PendingFile;

void AddTotals(const CopyOutcome& o, bool resetLast)
{
    std::lock_guard lock(g_SaveTotalsLock);
    const uint32_t files = o.filesSaved + o.filesPartial;
    if (files != 0) {
        g_SaveTotals.bytesSaved += o.bytesSaved;
        g_SaveTotals.filesSaved += files;
        g_SaveTotals.lastBytes = o.bytesSaved;
        g_SaveTotals.lastFiles = files;
    } else if (resetLast) {
        g_SaveTotals.lastBytes = 0;
        g_SaveTotals.lastFiles = 0;
    }
}

using kv::CopyResult;
using kv::ReadLoss;

// "N unreadable sectors", "N sectors not read (<cause>)" or both: only
// sectors the device tried and failed are called unreadable. cause: what
// ended the device's reads, when the run knows it.
WString LossText(const ReadLoss& loss, const WString& cause)
{
    const uint64_t unreadable = loss.unreadSectors - loss.untriedSectors;
    WString text;
    if (unreadable != 0)
        text = Num(unreadable) + u" unreadable sectors";
    if (loss.untriedSectors != 0)
        text += (text.empty() ? u"" : u" and ") + Num(loss.untriedSectors) + u" sectors not read (" +
                (cause.empty() ? WString(u"the device stopped answering or went away") : cause) + u")";
    return text;
}

// One run's walk over the source trees.
class CopyRun : kv::OutputBatches::Owner {
public:
    CopyRun(SaveJob& job, DevHandle& dev)
        : m_job(job), m_dev(dev), m_callerStop(dev.stop), m_callerNote(dev.stopNote), m_src(*job.source),
          m_batches(job.progress, *this), m_compressed(job, dev)
    {
        // While the device hangs, its reads wait for it until the run is
        // stopped; a read the device ends is this run's to tell.
        m_dev.stop = job.state.get();
        m_dev.stopNote = &m_deviceStop;
        m_buffer = static_cast<uint8_t*>(AllocMem(uint64_t(kCopyChunkSectors) * kSectorBytes, kCopyBufferTag));
    }
    ~CopyRun()
    {
        Finish();
        FreeMem(m_buffer);
        // The handle may outlive the run's word (a tool keeps its handle
        // between runs): it gets its own stop back. Whoever runs this run
        // (a tool's note) learns of its stop too.
        m_dev.stop = m_callerStop;
        m_dev.stopNote = m_callerNote;
        if (const uint32_t error = m_deviceStop.Error()) {
            m_job.outcome.deviceStop = error;
            if (kv::DeviceStopNote* caller = m_dev.StopNote())
                caller->Note(error);
        }
    }
    CopyRun(const CopyRun&) = delete;
    CopyRun& operator=(const CopyRun&) = delete;

    // What ended this run's device reads, in words; empty when nothing did.
    WString StopCause() const
    {
        const uint32_t error = m_deviceStop.Error();
        return error ? DeviceStopCause(m_dev.devicePath, error) : WString();
    }

    bool Stopped() const
    {
        return m_job.state->load() == RUN_STATE_STOP || m_job.outcome.outputFull || m_dev.failed;
    }

    // The own names of the items a walk saves into a folder, compared as
    // the folder's volume compares names (see kv::SiblingNames).
    kv::SiblingNames OwnNames(uint32_t entry, const std::vector<uint32_t>& ids, bool checkedOnly,
                              const kv::OutputFolder& into) const
    {
        kv::SiblingNames names(RuleOf(into));
        CopyNode node;
        for (uint32_t id : ids)
            if (m_src.GetNode(entry, id, node) && (!checkedOnly || node.IsCheckedOrPart()))
                names.Add(node.name);
        return names;
    }

    // How the volume of an output folder compares names; a folder that
    // cannot be examined gets the conservative rule.
    const kv::NameRule& RuleOf(const kv::OutputFolder& dir) const
    {
        static const kv::NameRule conservative = kv::NameRule::Conservative();
        struct stat st;
        if (fstat(dir.Fd(), &st) != 0)
            return conservative;
        auto it = m_nameRules.find(st.st_dev);
        if (it == m_nameRules.end())
            it = m_nameRules.emplace(st.st_dev, kv::NameRule::OfFolder(dir.Fd())).first;
        return it->second;
    }

    // Saves an item (file or folder tree) into the folder; siblings: the own
    // names of the items saved beside it. Folders are walked with an
    // explicit stack: a damaged tree may be deep or cyclic. However deep it
    // goes, only the folders nearest the walk stay open; the others are
    // opened again on the way back.
    void SaveTree(uint32_t entry, uint32_t id, const kv::OutputFolder& into, bool checkedOnly,
                  const kv::SiblingNames* siblings = nullptr)
    {
        struct Frame {
            uint32_t id = 0;
            kv::OutputFolder dir;
            std::vector<uint32_t> children;
            kv::SiblingNames names; // of the children
            size_t next = 0;
        };
        std::deque<Frame> stack; // references to elements survive push_back
        std::unordered_set<uint64_t> visited;
        auto visit = [&](uint32_t nodeId, const kv::OutputFolder& dir, const kv::SiblingNames* names) {
            if (Stopped())
                return;
            CopyNode node;
            if (!m_src.GetNode(entry, nodeId, node))
                return;
            if (checkedOnly && !node.IsCheckedOrPart())
                return;
            if (!visited.insert(uint64_t(entry) << 32 | nodeId).second)
                return; // a folder met twice (a loop in a damaged tree)
            if (!node.IsDir()) {
                SaveOneFile(entry, nodeId, node, dir, names);
                return;
            }
            Frame frame;
            frame.id = nodeId;
            bool own = false;
            const std::string clean = kv::SanitizeComponent(node.name, &own);
            if (!dir.OpenChild(clean, frame.dir, own, names)) {
                const int error = errno;
                FailSubtree(entry, nodeId, node, u"folder cannot be created: " + ErrnoText(error));
                if (IsFullError(error))
                    m_job.outcome.outputFull = true;
                return;
            }
            if (!own || frame.dir.Name() != clean) {
                NoteRenamed(node.name + u"/", frame.dir.Path());
                if (m_job.onFolderRenamed)
                    m_job.onFolderRenamed(RenamedFolder{entry, nodeId, frame.dir.Path()});
            }
            m_src.GetChildren(entry, nodeId, frame.children);
            frame.names = OwnNames(entry, frame.children, checkedOnly, frame.dir);
            stack.push_back(std::move(frame));
            if (stack.size() > kOpenCopyFolders)
                stack[stack.size() - kOpenCopyFolders - 1].dir.Park();
        };
        visit(id, into, siblings);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (!Stopped() && top.next < top.children.size()) {
                const uint32_t child = top.children[top.next++];
                visit(child, top.dir, &top.names);
                continue;
            }
            Frame done = std::move(top);
            stack.pop_back();
            if (stack.empty() || !stack.back().dir.IsParked() || stack.back().dir.Unpark(done.dir))
                continue;
            // The output tree was moved while the copy ran: what the walk
            // had still to copy into it has nowhere safe to go.
            const int error = errno;
            for (; !stack.empty(); stack.pop_back())
                for (Frame& f = stack.back(); f.next < f.children.size(); ++f.next) {
                    CopyNode child;
                    if (m_src.GetNode(entry, f.children[f.next], child) && (!checkedOnly || child.IsCheckedOrPart()))
                        FailSubtree(entry, f.children[f.next], child,
                                    u"its output folder cannot be opened again: " + ErrnoText(error));
                }
        }
    }

    // The end of a run, stopped or not: waits until the output volume holds
    // what was written, so that no file whose data it may not have passes
    // for recovered.
    void Finish() { Checkpoint(true); }

private:
    ProgressCopy& Progress() { return m_job.progress.copy; }

    void Publish() { PostProgress(m_job.progress); }

    // Why a file failed or is incomplete, for the end of the run.
    void Note(const WString& name, const WString& reason)
    {
        CopyOutcome& o = m_job.outcome;
        const WString line = name + u": " + reason;
        m_fileReason = reason;
        if (o.firstError.empty())
            o.firstError = line;
        AddLine(o.problems, o.problemsUnlisted, line);
    }

    // A file kept whose data is known not to be wholly its own (parts of it
    // overwritten, not located or not expandable): never called recovered.
    void NoteNotWhole(const WString& name, const WString& reason)
    {
        if (!m_fileNotWhole)
            ++m_job.outcome.filesNotWhole;
        m_fileNotWhole = true;
        Note(name, reason);
    }

    // A kept file's reason; with units that did not expand it is not whole.
    void NoteKept(const WString& name, const WString& reason)
    {
        if (m_unitDamage.empty())
            Note(name, reason);
        else
            NoteNotWhole(name, reason + u"; " + m_unitDamage);
    }

    void Fail(const WString& name, const WString& reason)
    {
        ++m_job.outcome.filesFailed;
        Note(name, reason);
    }

    // The reason is the last one noted for the file.
    void Report(uint32_t entry, uint32_t id, std::string path, bool complete, bool partial = false,
                bool damaged = false)
    {
        if (!m_job.onFileDone)
            return;
        const bool renamed = m_fileRenamed && !path.empty();
        m_job.onFileDone(CopiedFile{entry, id, std::move(path), complete, partial, damaged,
                                    !complete && m_fileNotWhole, complete ? WString() : m_fileReason, renamed});
    }

    // A file that is not recovered does not stay under its name looking
    // whole: it was removed (removed, else removeError). Where the volume
    // kept it all the same (it turned read-only), the run says that a
    // damaged file was left, and where.
    void FailRemoved(uint32_t entry, uint32_t id, const WString& name, const WString& reason, bool removed,
                     int removeError, const std::string& path)
    {
        if (removed) {
            Fail(name, reason);
            Report(entry, id, {}, false);
            return;
        }
        ++m_job.outcome.filesLeftDamaged;
        Fail(name, reason + u"; a damaged copy was left at " + kv::W(path) + u" (it could not be removed: " +
                       ErrnoText(removeError) + u")");
        Report(entry, id, path, false, false, true);
    }

    // The volume's free space is read once per batch and counted down by
    // what each file takes at most (its units and one more for its entry);
    // a file that does not fit by the count reads it again (another writer
    // may have freed space since).
    bool Fits(const kv::OutputFolder& dir, uint64_t size, uint64_t& freeBytes)
    {
        if (m_freeKnown && size <= m_freeBytes)
            return true;
        m_freeBytes = dir.FreeBytes(&m_freeUnit);
        m_freeKnown = true;
        freeBytes = m_freeBytes;
        return size <= m_freeBytes;
    }
    void CountDownFree(uint64_t written)
    {
        const uint64_t unit = m_freeUnit ? m_freeUnit : 4096;
        const uint64_t taken = (written / unit + (written % unit != 0) + 1) * unit;
        m_freeBytes -= std::min(m_freeBytes, taken);
    }

    void FailSubtree(uint32_t entry, uint32_t id, const CopyNode& node, const WString& reason)
    {
        uint32_t files = 0;
        uint64_t bytes = 0;
        m_src.SumFiles(entry, id, files, bytes);
        m_job.outcome.filesFailed += files;
        Note(node.name + u"/", reason);
        Progress().filesDone += files;
    }

public:
    // A file or folder saved under a name other than its own (cleaned,
    // numbered, cut or another form after a refusal).
    void NoteRenamed(const WString& name, const std::string& path)
    {
        CopyOutcome& o = m_job.outcome;
        ++o.namesChanged;
        AddLine(o.renamed, o.renamedUnlisted, name + u": saved as " + kv::W(path));
    }
    // A renamed file that failed after all is among the problems instead.
    void UnnoteRenamed(const WString& name, const std::string& path)
    {
        CopyOutcome& o = m_job.outcome;
        --o.namesChanged;
        const auto line = std::find(o.renamed.begin(), o.renamed.end(), name + u": saved as " + kv::W(path));
        if (line != o.renamed.end())
            o.renamed.erase(line);
        else if (o.renamedUnlisted != 0)
            --o.renamedUnlisted;
    }

    // One file into a folder (siblings: the own names of the items saved
    // beside it); 1 when it was saved complete. The name it got (empty when
    // none) in finalName.
    int SaveOneFile(uint32_t entry, uint32_t id, const CopyNode& node, const kv::OutputFolder& dir,
                    const kv::SiblingNames* siblings = nullptr)
    {
        std::string ignored;
        return SaveOneFile(entry, id, node, dir, ignored, siblings);
    }
    int SaveOneFile(uint32_t entry, uint32_t id, const CopyNode& node, const kv::OutputFolder& dir,
                    std::string& finalName, const kv::SiblingNames* siblings = nullptr)
    {
        finalName.clear();
        m_fileReason.clear();
        m_fileNotWhole = false;
        m_fileRenamed = false;
        m_unitDamage.clear();
        ProgressCopy& p = Progress();
        SetPackedText(p.currentName, sizeof p.currentName, node.name);
        p.currentSize = node.size;
        p.currentDone = 0;
        Publish();

        // A damaged record may claim terabytes: a file that cannot fit is
        // refused before anything is written, and the run goes on.
        uint64_t freeBytes = 0;
        if (!Fits(dir, node.size, freeBytes)) {
            Fail(node.name, u"needs " + FormatByteSize(node.size) + u", the output volume has " +
                                FormatByteSize(freeBytes) + u" free");
            ++p.filesDone;
            Report(entry, id, {}, false);
            return 0;
        }
        int fd = -1;
        bool own = false;
        const std::string clean = kv::SanitizeComponent(node.name, &own);
        if (!dir.CreateUniqueFile(clean, fd, finalName, own, siblings)) {
            const int error = errno;
            Fail(node.name, ErrnoText(error));
            if (IsFullError(error))
                m_job.outcome.outputFull = true;
            ++p.filesDone;
            Report(entry, id, {}, false);
            return 0;
        }
        m_fileRenamed = !own || finalName != clean;
        const WString notWhole = DataVerdict(entry, id, node);
        uint64_t written = 0;
        int error = 0;
        ReadLoss loss;
        CopyResult result = CopyResult::Ok;
        if (node.size != 0) {
            if (node.IsEncrypted())
                result = CopyResult::Encrypted;
            else if (node.IsCompressed())
                result = m_compressed.Copy(fd, entry, id, node.size, m_buffer, written, error, loss, m_unitDamage);
            else if (!m_src.GetRuns(entry, id, m_runs))
                result = CopyResult::NoData;
            else if (node.IsResident())
                result = CopyResidentData(fd, entry, id, node, written, error);
            else
                result = CopyFileRuns(fd, m_runs, node.size, node.skip, written, error, loss);
        }
        const bool hadReadErrors = loss.unreadSectors != 0;
        // A file for which the device gave nothing (its first sector was
        // unreadable, or every one was, or the copy stopped before any) is
        // not recovered, whatever it holds: zeros or nothing.
        const bool nothingRead = node.size != 0 && loss.readBytes == 0 && !node.IsResident() &&
                                 (hadReadErrors || result == CopyResult::Stopped || result == CopyResult::ReadFailed);
        bool keep = result == CopyResult::Ok || result == CopyResult::Short ||
                    ((result == CopyResult::ReadFailed || result == CopyResult::Stopped) &&
                     m_job.readErrorPolicy != READ_ERROR_EMPTY_FILE);
        if ((result == CopyResult::ReadFailed || result == CopyResult::Stopped) &&
            m_job.readErrorPolicy == READ_ERROR_EMPTY_FILE) {
            if (ftruncate(fd, 0) != 0 && !error)
                error = errno;
            written = 0;
        }
        // A large file that stays starts its way to the disk now; small ones
        // go together at the checkpoint (or with the kernel's write-back),
        // where neighbouring blocks of many files make few, large writes.
        if (keep && written >= kStartWriteBackBytes &&
            kv::SyncOutputRange(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 &&
            !kv::SyncUnsupported(kv::OutputCall::SyncRange, errno)) {
            error = errno;
            result = CopyResult::WriteFailed;
            keep = false;
        }
        // Linux keeps no settable creation time; the modification time is
        // restored for every file, empty ones included.
        uint64_t fileTime = 0;
        if (node.modifyTime != 0 && PackedDateTimeToFileTime(node.modifyTime, fileTime))
            kv::SetFileTimes(fd, kv::FileTimeToUnix(fileTime));
        // A file that stays is closed after the next one (see Hold); the
        // others now.
        if (!keep && kv::CloseOutput(fd) != 0 && result != CopyResult::WriteFailed) {
            error = errno;
            result = CopyResult::WriteFailed;
        }
        ++p.filesDone;
        CopyOutcome& o = m_job.outcome;
        o.unreadSectors += loss.unreadSectors - loss.untriedSectors;
        o.untriedSectors += loss.untriedSectors;
        // Data read from a place guessed from the NTFS log may be another
        // file's: never counted as recovered.
        const bool guessed = (node.flags & NODE_LOG_GUESS) != 0;
        const bool complete =
            result == CopyResult::Ok && !hadReadErrors && !guessed && m_unitDamage.empty() && notWhole.empty();
        const std::string path = dir.Path() + "/" + finalName;
        if (nothingRead && keep) {
            close(fd);
            const bool removed = dir.RemoveFile(finalName);
            const int removeError = errno;
            FailRemoved(entry, id, node.name,
                        result == CopyResult::Stopped && !hadReadErrors
                            ? WString(u"stopped before any of its data was read")
                            : u"none of its data could be read (" + LossText(loss, StopCause()) + u")",
                        removed, removeError, path);
            if (removed)
                finalName.clear();
            return 0;
        }
        switch (result) {
        case CopyResult::Ok:
            if (hadReadErrors) {
                ++o.filesPartial;
                NoteKept(node.name, LossText(loss, StopCause()) + u" written as zeros");
            } else if (!m_unitDamage.empty()) {
                ++o.filesPartial;
                NoteNotWhole(node.name, m_unitDamage);
            } else if (guessed) {
                ++o.filesPartial;
                Note(node.name, u"its place on the disk was guessed from the NTFS log");
            } else if (!notWhole.empty()) {
                ++o.filesPartial;
                NoteNotWhole(node.name, notWhole);
            } else {
                ++o.filesSaved;
            }
            o.bytesSaved += written;
            break;
        case CopyResult::Short:
            ++o.filesPartial;
            o.bytesSaved += written;
            NoteKept(node.name, u"the data on the device ends before the file's size");
            break;
        case CopyResult::ReadFailed:
        case CopyResult::Stopped:
            if (keep) {
                ++o.filesPartial;
                o.bytesSaved += written;
                NoteKept(node.name, result == CopyResult::Stopped
                                        ? WString(u"stopped, only the first part was recovered")
                                        : u"unreadable sector after " + Num(written) +
                                              u" bytes, only the part before it was recovered");
            } else {
                Fail(node.name, result == CopyResult::Stopped ? WString(u"stopped") : WString(u"read error"));
            }
            break;
        case CopyResult::NoData:
        case CopyResult::Encrypted:
        case CopyResult::WriteFailed: {
            // An incomplete copy must not pass for a recovered file.
            const bool removed = dir.RemoveFile(finalName);
            const int removeError = errno;
            FailRemoved(entry, id, node.name,
                        result == CopyResult::NoData      ? WString(u"its data could not be located")
                        : result == CopyResult::Encrypted ? WString(kEncryptedReason)
                                                          : u"write failed: " + ErrnoText(error),
                        removed, removeError, path);
            if (IsFullError(error))
                o.outputFull = true;
            if (removed)
                finalName.clear();
            return 0;
        }
        }
        if (!keep) {
            // Emptied where it stays (the read-error policy).
            if (m_fileRenamed)
                NoteRenamed(node.name, path);
            Report(entry, id, path, false);
            return 0;
        }
        // Kept short or with read errors, and known besides not to be
        // wholly its own.
        if (!notWhole.empty() && !m_fileNotWhole)
            NoteNotWhole(node.name, notWhole);
        if (m_fileRenamed)
            NoteRenamed(node.name, path);
        PendingFile pending;
        pending.name = node.name;
        pending.bytes = written;
        pending.complete = complete;
        pending.reason = m_fileReason;
        pending.notWhole = m_fileNotWhole;
        pending.renamed = m_fileRenamed;
        pending.entry = entry;
        pending.id = id;
        pending.path = path;
        pending.ref = dir.FileRef(finalName);
        CountDownFree(written);
        m_batches.Hold(fd, dir, std::move(pending));
        if (m_batches.Files() >= kCheckpointFiles || m_batches.Bytes() >= kCheckpointBytes)
            Checkpoint(false);
        return complete ? 1 : 0;
    }

private:
    // Why the data read for a file is not all its own ("" when it is, or
    // nothing is known): what its volume says of a deleted file's clusters
    // (each volume's map and deleted files are gathered once per run), or,
    // for a lost volume's file, that newer data wrote over it.
    WString DataVerdict(uint32_t entry, uint32_t id, const CopyNode& node)
    {
        WString verdict;
        if (node.flags & NODE_DIR)
            return verdict;
        m_src.WithVolume(entry, id, [&](const PartInfo& volume, uint32_t nodeId) {
            if (!(node.flags & NODE_IN_USE)) {
                std::unique_ptr<kv::DeletedDataCheck>& check = m_deletedChecks[volume.TreeIfAny()];
                if (!check)
                    check = std::make_unique<kv::DeletedDataCheck>(volume, m_dev);
                verdict = check->Verdict(nodeId, volume, m_dev);
            }
            if (verdict.empty())
                verdict = kv::WrittenOverVerdict(volume, nodeId);
        });
        return verdict;
    }

    // A file that was counted as kept and then turned out not to be: it is
    // no longer counted and goes (see FailRemoved).
    void Unkeep(PendingFile& f, const WString& reason) override
    {
        CopyOutcome& o = m_job.outcome;
        if (!f.complete)
            --o.filesPartial;
        else
            --o.filesSaved;
        if (f.notWhole)
            --o.filesNotWhole;
        o.bytesSaved -= f.bytes;
        const bool removed = f.ref.Remove();
        const int removeError = errno;
        m_fileRenamed = f.renamed;
        if (f.renamed)
            UnnoteRenamed(f.name, f.path);
        FailRemoved(f.entry, f.id, f.name, reason, removed, removeError, f.path);
    }

    void WaitEnded() override { ++m_job.outcome.flushes; }
    void Confirmed(PendingFile& f) override
    {
        m_fileReason = std::move(f.reason);
        m_fileNotWhole = f.notWhole;
        m_fileRenamed = f.renamed;
        Report(f.entry, f.id, std::move(f.path), f.complete, !f.complete);
    }
    void OutputFull() override { m_job.outcome.outputFull = true; }

    // A checkpoint of the output batches: the free space is read again
    // after it.
    void Checkpoint(bool last)
    {
        m_freeKnown = false;
        m_batches.Checkpoint(last);
    }

    // skip: bytes of the first sector that come before the file's data.
    CopyResult CopyFileRuns(int fd, const std::vector<FileRun>& runs, uint64_t fileSize, uint64_t skip,
                            uint64_t& written, int& error, ReadLoss& loss)
    {
        ProgressCopy& p = Progress();
        bool clipped = false;
        bool endsInHole = false;
        for (const FileRun& run : runs) {
            if (written >= fileSize)
                break;
            uint64_t sectors =
                std::min<uint64_t>(run.sectorCount, (fileSize - written + skip + kSectorBytes - 1) / kSectorBytes);
            if (run.startSector > kZeroReadFirstSector) {
                const uint64_t dropped = std::min<uint64_t>(skip, sectors * kSectorBytes);
                skip -= dropped;
                const uint64_t bytes = std::min<uint64_t>(sectors * kSectorBytes - dropped, fileSize - written);
                if (!kv::SkipHole(fd, bytes, Progress(), written, error))
                    return CopyResult::WriteFailed;
                endsInHole = true;
                continue;
            }
            endsInHole = false;
            // A run past the end of the device would read as zeros.
            const uint64_t end = m_dev.lastSector + 1;
            if (run.startSector >= end) {
                clipped = true;
                break;
            }
            if (sectors > end - run.startSector) {
                sectors = end - run.startSector;
                clipped = true;
            }
            for (uint64_t done = 0; done < sectors;) {
                if (m_job.state->load() == RUN_STATE_STOP)
                    return CopyResult::Stopped;
                const uint32_t count = uint32_t(std::min<uint64_t>(kCopyChunkSectors, sectors - done));
                const uint64_t first = run.startSector + done;
                // A failed read leaves zeros only in the sectors that failed
                // (m_unread); the device read the rest of the chunk.
                const bool readAll = m_job.readErrorPolicy == READ_ERROR_READ_ALL;
                const bool ok = (readAll ? m_dev.ReadSectors(m_buffer, first, count, nullptr, &m_unread, &m_untried)
                                         : m_dev.ReadSectorsRetry(m_buffer, first, count, &m_unread, &m_untried)) != 0;
                ZeroPastRunData(run, done * kSectorBytes, std::span<uint8_t>(m_buffer, size_t(count) * kSectorBytes));
                const uint64_t dropped = std::min<uint64_t>(skip, uint64_t(count) * kSectorBytes);
                skip -= dropped;
                const uint64_t bytes = std::min<uint64_t>(uint64_t(count) * kSectorBytes - dropped, fileSize - written);
                // The other policies end the file at its first unreadable
                // sector, keeping what the chunk read before it.
                uint64_t keep = bytes;
                if (!ok && !readAll) {
                    const uint64_t good = m_unread.empty() ? 0 : (m_unread.front().first - first) * kSectorBytes;
                    keep = good > dropped ? std::min(bytes, good - dropped) : 0;
                }
                // The file's bytes of this chunk lie at [dropped, dropped + bytes)
                // of the buffer: the bytes of r among them up to end.
                const auto fileBytes = [&](const kv::SectorRange& r, uint64_t end) {
                    const uint64_t lo = std::max((r.first - first) * kSectorBytes, dropped);
                    const uint64_t hi = std::min((r.End() - first) * kSectorBytes, end);
                    return lo < hi ? hi - lo : 0;
                };
                const auto sectors = [](uint64_t n) { return (n + kSectorBytes - 1) / kSectorBytes; };
                uint64_t zeros = 0;
                for (const kv::SectorRange& r : m_unread) {
                    loss.unreadSectors += sectors(fileBytes(r, dropped + bytes));
                    zeros += fileBytes(r, dropped + keep);
                }
                for (const kv::SectorRange& r : m_untried)
                    loss.untriedSectors += sectors(fileBytes(r, dropped + bytes));
                if (!kv::WriteAllBytes(fd, m_buffer + dropped, size_t(keep))) {
                    error = errno;
                    return CopyResult::WriteFailed;
                }
                written += keep;
                loss.readBytes += keep - zeros;
                done += count;
                p.bytesDone += keep;
                p.currentDone += keep;
                Publish();
                if (!ok && !readAll)
                    return CopyResult::ReadFailed;
            }
            if (clipped)
                break;
        }
        if (endsInHole && ftruncate(fd, off_t(written)) != 0) {
            error = errno;
            return CopyResult::WriteFailed;
        }
        return written < fileSize ? CopyResult::Short : CopyResult::Ok;
    }

    CopyResult CopyResidentData(int fd, uint32_t entry, uint32_t id, const CopyNode& node, uint64_t& written,
                                int& error)
    {
        // A resident value lives inside one file record; a larger size means
        // a damaged record, not a bigger buffer.
        uint8_t value[kResidentBufferBytes];
        uint32_t got = 0;
        if (node.size > sizeof value ||
            !m_src.ReadResident(m_dev, entry, id, value, uint32_t(sizeof value), got) || got != node.size)
            return CopyResult::NoData;
        if (!kv::WriteAllBytes(fd, value, got)) {
            error = errno;
            return CopyResult::WriteFailed;
        }
        written = got;
        Progress().bytesDone += got;
        Progress().currentDone += got;
        Publish();
        return CopyResult::Ok;
    }

    SaveJob& m_job;
    DevHandle& m_dev;
    const RunState* const m_callerStop; // the handle's stop before the run
    kv::DeviceStopNote* const m_callerNote; // and its note
    kv::DeviceStopNote m_deviceStop;        // what ended reads of this run
    const CopySource& m_src;
    uint8_t* m_buffer = nullptr;
    std::vector<FileRun> m_runs;
    bool m_freeKnown = false;
    uint64_t m_freeBytes = 0;
    uint64_t m_freeUnit = 0;
    kv::OutputBatches m_batches;
    std::vector<kv::SectorRange> m_unread;  // of the last chunk read
    std::vector<kv::SectorRange> m_untried; // the part of them not tried
    std::map<const NodeTable*, std::unique_ptr<kv::DeletedDataCheck>> m_deletedChecks; // per volume's tree
    WString m_fileReason;                   // the last reason noted for the current file
    bool m_fileNotWhole = false;            // the current file is known not to be whole
    bool m_fileRenamed = false;             // the current file's name is not its own
    mutable std::map<dev_t, kv::NameRule> m_nameRules; // per output volume, found once a run
    kv::CompressedCopy m_compressed;        // the copy of compressed files
    WString m_unitDamage;                   // why some units of the current file did not expand; "" when all did
};

// The folder files are written to: the chosen folder, or its subfolder named
// by the brand setting SaveDir unless the chosen folder already is one.
bool OpenDefaultSaveDir(SaveJob& job, kv::OutputFolder& out)
{
    std::string folder = kv::U8(job.folder);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // The folder the starter opened and checked: never looked up again by
    // its path, which may have been changed to lead elsewhere since.
    kv::OutputFolder& root = job.root;
    if (!root.IsOpen()) {
        job.outcome.firstError = job.folder + u": the output folder was not opened";
        return false;
    }
    const WString saveDir = kv::EngineOptionsNow()->saveDir;
    const size_t slash = folder.rfind('/');
    const bool alreadyThere = slash != std::string::npos && slash != 0 && slash + 1 < folder.size() &&
                              folder.substr(slash + 1) == kv::U8(saveDir);
    if (saveDir.empty() || alreadyThere) {
        out = std::move(root);
    } else {
        const std::string name = kv::SanitizeComponent(saveDir);
        if (!root.OpenChild(name, out)) {
            job.outcome.firstError = kv::W(folder + "/" + name) + u": " + ErrnoText(errno);
            return false;
        }
        folder += "/" + out.Name();
    }
    job.folder = kv::W(folder);
    GetCopyHost().SetSaveFolder(job.folder);
    return true;
}

void EndWorker(SaveJob& job)
{
    int32_t expected = RUN_STATE_RUN;
    job.state->compare_exchange_strong(expected, RUN_STATE_DONE);
    g_FileCopyBusy = 0;
}

void ReportSave(SaveJob& job)
{
    WString text;
    FormatSaveProgress(text, job.progress.copy);
    SendEventReport(EVT_SAVE, text, 1);
}

std::shared_ptr<SaveJob> MakeJob(const CopySource& source, const SaveParams& params)
{
    auto job = std::make_shared<SaveJob>();
    job->folder = params.folder;
    job->fileExistsPolicy = params.fileExistsPolicy;
    job->readErrorPolicy = params.readErrorPolicy;
    job->device = source.Device();
    job->source = &source;
    return job;
}

// The checks of an opened output folder: where it lies, and that it can be
// written to. A read-only volume is refused before the run, so that a
// volume turning read-only during one can only mean lost writes.
WString OpenedFolderKey(const kv::OutputFolder& root, const PartInfo& source)
{
    switch (kv::CheckOutputFolder(root.Fd(), source)) {
    case kv::OUTPUT_FOLDER_MISSING: return u"SaveDirErr";
    case kv::OUTPUT_FOLDER_ON_SOURCE: return u"SaveDirInRecoverPart";
    case kv::OUTPUT_FOLDER_UNKNOWN: return u"SaveDirUnknownDev";
    case kv::OUTPUT_FOLDER_OK: break;
    }
    // Root passes the permission bits, but a read-only mount still says so.
    if (faccessat(root.Fd(), ".", W_OK | X_OK, AT_EACCESS) != 0)
        return u"SaveDirNoWrite";
    return {};
}

// The text of a folder refusal: the language text, the English text of the
// newer keys while a language file lacks them, else the key.
WString FolderRefusalText(const WString& key)
{
    if (key == u"SaveDirUnknownDev")
        return GetLangTextOr(u"SaveDirUnknownDev", u"The disk that holds the output folder cannot be determined. "
                                            u"Choose a folder on another volume.");
    if (key == u"SaveDirNoWrite")
        return GetLangTextOr(u"SaveDirNoWrite", u"The output folder cannot be written to. Choose another folder.");
    const WString text = GetLangText(key);
    return text.empty() ? key : text;
}

// The engine opens the folder once and checks what that descriptor reaches:
// the dialog is not the only way in, and writing to the source destroys
// what is being recovered. The job writes through the same descriptor.
bool RefuseFolder(const SaveParams& params, SaveJob& job, CopyOutcome* outcome)
{
    WString key;
    if (params.folder.empty())
        key = u"NeedSaveDir";
    else if (!job.root.OpenRoot(kv::U8(params.folder)))
        key = u"SaveDirErr";
    else
        key = OpenedFolderKey(job.root, job.device);
    if (key.empty())
        return false;
    if (outcome) {
        *outcome = CopyOutcome();
        outcome->refused = true;
        outcome->outputOnSource = key == u"SaveDirInRecoverPart";
        outcome->firstError = params.folder + u": " + key;
    }
    ShowMessageDlg(FolderRefusalText(key));
    return true;
}

bool RefuseWhileBusy()
{
    if (!g_FileCopyBusy)
        return false;
    ShowMessageDlg(GetLangTextOr(u"WaitHandLastData", u"Please wait until the current operation has finished."));
    return true;
}

} // namespace

int SaveOneFile(SaveJob& job, DevHandle& dev, const kv::OutputFolder& folder)
{
    job.writtenName.clear();
    CopyNode node;
    if (!job.source->GetNode(job.entry, job.nodeId, node) || node.IsDir())
        return 0;
    CopyRun run(job, dev);
    const uint32_t failed = job.outcome.filesFailed;
    const int ok = run.SaveOneFile(job.entry, job.nodeId, node, folder, job.writtenName);
    run.Finish();
    return ok && job.outcome.filesFailed == failed ? 1 : 0;
}

int CopyChildrenToFolder(const CopySource& source, DevHandle& dev, uint32_t entry, uint32_t id,
                         const kv::OutputFolder& folder, int32_t readErrorPolicy, bool checkedOnly,
                         CopyOutcome& outcome, const CopiedFileReport& onFile,
                         const RenamedFolderReport& onFolder)
{
    SaveJob job;
    job.source = &source;
    job.entry = entry;
    job.nodeId = id;
    job.readErrorPolicy = readErrorPolicy;
    job.progress.phase = PHASE_COPY;
    job.onFileDone = onFile;
    job.onFolderRenamed = onFolder;
    {
        CopyRun run(job, dev);
        std::vector<uint32_t> children;
        source.GetChildren(entry, id, children);
        const kv::SiblingNames names = run.OwnNames(entry, children, checkedOnly, folder);
        for (uint32_t c : children) {
            if (run.Stopped())
                break;
            run.SaveTree(entry, c, folder, checkedOnly, &names);
        }
        run.Finish();
    }
    outcome.filesSaved += job.outcome.filesSaved;
    outcome.filesPartial += job.outcome.filesPartial;
    outcome.filesNotWhole += job.outcome.filesNotWhole;
    outcome.filesFailed += job.outcome.filesFailed;
    outcome.filesLeftDamaged += job.outcome.filesLeftDamaged;
    outcome.bytesSaved += job.outcome.bytesSaved;
    outcome.flushes += job.outcome.flushes;
    outcome.unreadSectors += job.outcome.unreadSectors;
    outcome.untriedSectors += job.outcome.untriedSectors;
    outcome.outputFull = outcome.outputFull || job.outcome.outputFull;
    if (job.outcome.deviceStop)
        outcome.deviceStop = job.outcome.deviceStop;
    if (outcome.firstError.empty())
        outcome.firstError = job.outcome.firstError;
    for (const WString& line : job.outcome.problems)
        AddLine(outcome.problems, outcome.problemsUnlisted, line);
    outcome.problemsUnlisted += job.outcome.problemsUnlisted;
    outcome.namesChanged += job.outcome.namesChanged;
    for (const WString& line : job.outcome.renamed)
        AddLine(outcome.renamed, outcome.renamedUnlisted, line);
    outcome.renamedUnlisted += job.outcome.renamedUnlisted;
    return job.state->load() == RUN_STATE_STOP ? 0 : 1;
}

int RunCopyWorker(const std::shared_ptr<SaveJob>& job, int (*worker)(SaveJob*))
{
    ClearProgressSnapshot();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([job, worker, ended] {
        worker(job.get());
        ended->store(true);
    });
    // After a stop the worker still waits for the output volume to hold the
    // files of its last batch (seconds to minutes on a slow stick): the
    // dialog stays up and the window keeps answering meanwhile, instead of
    // this thread blocking in the join. Nothing the worker uses may go before
    // it does, and a scan must not resume under it.
    GetCopyHost().RunProgressDialog(job->state, ended);
    thread.join();
    return job->state->load() == RUN_STATE_DONE ? 1 : 0;
}

void BeginItemCopy(SaveJob& job)
{
    g_FileCopyBusy = 1;
    job.progress = ProgressInfo{};
    job.progress.phase = PHASE_COPY;
    uint32_t files = 0;
    uint64_t bytes = 0;
    job.source->SumFiles(job.entry, job.nodeId, files, bytes);
    job.progress.copy.filesTotal = files;
    job.progress.copy.bytesTotal = bytes;
}

void FinishCopyWorker(SaveJob& job, bool resetLast)
{
    PostProgress(job.progress);
    ReportSave(job);
    AddTotals(job.outcome, resetLast);
    EndWorker(job);
}

int CopySource::GetCompressedLayout(uint32_t, uint32_t, kv::CompressedLayout& out) const
{
    out.runs.clear();
    return 0;
}

bool CopySource::WithVolume(uint32_t, uint32_t, const std::function<void(const PartInfo&, uint32_t)>&) const
{
    return false;
}

int CopySource::ReadResident(DevHandle&, uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t& got) const
{
    got = 0;
    return 0;
}

void CopyHost::RunProgressDialog(const RunStatePtr&, const WorkerEndedPtr& ended)
{
    while (!ended->load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void SetCopyHost(CopyHost* host)
{
    g_host = host;
}

CopyHost& GetCopyHost()
{
    CopyHost* h = g_host.load();
    return h ? *h : g_headlessHost;
}

void SetResidentDataReader(ResidentDataReader reader)
{
    g_residentReader = reader;
}

ResidentDataReader GetResidentDataReader()
{
    return g_residentReader.load();
}

int CheckScanEndedFor(const WString& actionText)
{
    const int state = GetCopyHost().GetScanRunState();
    if ((state == RUN_STATE_RUN || state == RUN_STATE_PAUSE) && kv::EngineOptionsNow()->mustScanEnd) {
        ShowMessageDlg(FormatLangText(GetLangText(u"MustScanEndToHand"), {actionText}));
        return 0;
    }
    return 1;
}

int CheckSaveFolder(const WString& folder, const PartInfo& source, uint64_t bytesToSave, WString& errorKey,
                    WString& message)
{
    const auto refuse = [&](const WString& key, const WString& text) {
        errorKey = key;
        message = text.empty() ? FolderRefusalText(key) : text;
        return 0;
    };
    if (folder.empty())
        return refuse(u"NeedSaveDir", {});
    // A relative path would be taken from wherever the program was started.
    kv::OutputFolder root;
    if (folder[0] != u'/' || !root.OpenRoot(kv::U8(folder)))
        return refuse(u"SaveDirErr", {});
    const WString key = OpenedFolderKey(root, source);
    if (!key.empty())
        return refuse(key, {});
    const uint64_t freeBytes = root.FreeBytes();
    const uint64_t needed = bytesToSave / 100 * 103;
    if (freeBytes < needed)
        return refuse(u"SavePartSmall", FormatLangText(FolderRefusalText(u"SavePartSmall"),
                                                       {FormatByteSize(freeBytes), FormatByteSize(needed)}));
    errorKey.clear();
    message.clear();
    return 1;
}

void FormatSaveProgress(WString& out, const ProgressCopy& progress)
{
    WString owner;
    GetOwnerVersionTag(owner);
    out = owner + u" copy data: " + FormatByteSize(progress.bytesDone) + u" / " + FormatByteSize(progress.bytesTotal) +
          u"     File num: " + Num(progress.filesDone) + u" / " + Num(progress.filesTotal);
}

namespace {

// The first error stands; a device that did not open is named only when
// nothing failed before it.
void NoteDeviceNotOpened(SaveJob& job)
{
    if (job.outcome.firstError.empty())
        job.outcome.firstError = job.device.name + u": the device cannot be opened";
}

} // namespace

int SaveAllToDirThread(SaveJob* job)
{
    ThreadScope scope(u"SaveAllToDirThread");
    g_FileCopyBusy = 1;
    job->progress = ProgressInfo{};
    job->progress.phase = PHASE_COPY;
    const CopySource& src = *job->source;
    std::vector<uint32_t> entries;
    src.GetCheckedEntries(entries);
    for (uint32_t e : entries) {
        std::vector<uint32_t> children;
        src.GetCheckedChildren(e, children);
        for (uint32_t c : children) {
            uint32_t files = 0;
            uint64_t bytes = 0;
            src.SumCheckedFiles(e, c, files, bytes);
            job->progress.copy.filesTotal += files;
            job->progress.copy.bytesTotal += bytes;
        }
    }
    DevHandle dev;
    kv::OutputFolder base;
    if (job->device.OpenDeviceRetry(dev) && OpenDefaultSaveDir(*job, base)) {
        CopyRun run(*job, dev);
        for (uint32_t e : entries) {
            if (run.Stopped())
                break;
            CopyNode root;
            if (!src.GetNode(e, NODE_ID_ROOT, root))
                continue;
            WString text;
            src.GetEntryText(e, text);
            kv::OutputFolder entryDir;
            // The entry's folder is named by its tree text, cleaned: only
            // another name than that is news.
            const std::string entryName = kv::SanitizeComponent(text);
            if (!base.OpenChild(entryName, entryDir)) {
                job->outcome.firstError = text + u": folder cannot be created: " + kv::W(std::strerror(errno));
                continue;
            }
            if (entryDir.Name() != entryName)
                run.NoteRenamed(text + u"/", entryDir.Path());
            std::vector<uint32_t> children;
            src.GetCheckedChildren(e, children);
            const kv::SiblingNames names = run.OwnNames(e, children, true, entryDir);
            for (uint32_t c : children) {
                if (run.Stopped())
                    break;
                job->entry = e;
                job->nodeId = c;
                run.SaveTree(e, c, entryDir, true, &names);
            }
        }
        run.Finish();
    } else {
        NoteDeviceNotOpened(*job);
    }
    dev.Close();
    FinishCopyWorker(*job, false);
    return 0;
}

int SaveCurrFileThread(SaveJob* job)
{
    ThreadScope scope(u"SaveCurrFileThread");
    BeginItemCopy(*job);
    kv::OutputFolder base;
    if (OpenDefaultSaveDir(*job, base)) {
        DevHandle dev;
        if (job->device.OpenDeviceRetry(dev) && job->state->load() != RUN_STATE_STOP) {
            CopyRun run(*job, dev);
            run.SaveTree(job->entry, job->nodeId, base, false);
            run.Finish();
        } else {
            NoteDeviceNotOpened(*job);
        }
        dev.Close();
    }
    FinishCopyWorker(*job, true);
    return 0;
}

int StartSaveAllToDir(const CopySource& source, const SaveParams& params, CopyOutcome* outcome)
{
    auto job = MakeJob(source, params);
    if (RefuseFolder(params, *job, outcome))
        return 0;
    const int done = RunCopyWorker(job, SaveAllToDirThread);
    if (outcome)
        *outcome = job->outcome;
    return done;
}

int StartSaveCurrFile(const CopySource& source, uint32_t entry, uint32_t id, const SaveParams& params,
                      CopyOutcome* outcome)
{
    auto job = MakeJob(source, params);
    if (RefuseFolder(params, *job, outcome))
        return 0;
    job->entry = entry;
    job->nodeId = id;
    const int done = RunCopyWorker(job, SaveCurrFileThread);
    if (outcome)
        *outcome = job->outcome;
    return done;
}

void ShowRecoverSummary(const PartInfo& device, const CopyOutcome& outcome)
{
    const uint32_t failures = g_OtherReadFailures.load();
    if (failures != 0) {
        WString text = FormatLangText(GetLangText(u"RecoverEncountErr"), {Num(failures)});
        if (device.removable)
            text += u"\n" + GetLangText(u"MaybeUsbPoorContact");
        ShowMessageDlg(text);
        SendEventReport(EVT_RECOVER_READ_ERRORS,
                        u"Disk scan error: " + Num(failures) + u" / " + Num(g_OtherReadCount.load()), 1);
    }
    uint32_t files;
    uint64_t bytes;
    {
        std::lock_guard lock(g_SaveTotalsLock);
        files = g_SaveTotals.lastFiles;
        bytes = g_SaveTotals.lastBytes;
    }
    // One dialog tells what came out and, file by file, what did not.
    RecoveryEndReport report;
    // A run the device ended (its reads were refused, or it went away or
    // fell silent) says so first, and why.
    if (const uint32_t lost = outcome.deviceStop)
        report.summary = FormatLangText(GetLangText(u"RecoverDeviceStopped"),
                                        {DeviceStopCause(device.devicePath, lost)}) +
                         u"\n";
    report.summary += FormatLangText(GetLangText(u"RecoverTotalInfo"), {Num(files), FormatByteSize(bytes)});
    if (outcome.filesPartial != 0)
        report.summary += u"\n" + FormatLangText(GetLangTextOr(u"RecoverPartFiles", u"%u files were recovered incomplete."),
                                                 {Num(outcome.filesPartial)});
    if (outcome.filesNotWhole != 0)
        report.summary +=
            u"\n" + FormatLangText(GetLangTextOr(u"RecoverNotWholeFiles",
                                                 u"Of them, not wholly their own data (overwritten in part, or not "
                                                 u"all of it located), kept as found: %u."),
                                   {Num(outcome.filesNotWhole)});
    if (outcome.filesFailed != 0)
        report.summary += u"\n" + FormatLangText(GetLangTextOr(u"RecoverFailedFiles", u"%u files could not be recovered."),
                                                 {Num(outcome.filesFailed)});
    if (outcome.filesLeftDamaged != 0)
        report.summary +=
            u"\n" + FormatLangText(GetLangTextOr(u"RecoverDamagedLeft",
                                                  u"%u of them were left damaged in the output folder, as they "
                                                  u"could not be removed."),
                                    {Num(outcome.filesLeftDamaged)});
    if (outcome.unreadSectors != 0)
        report.summary += u"\n" + FormatLangText(GetLangTextOr(u"RecoverUnreadSectors",
                                                        u"%u sectors of the files could not be read (%s)."),
                                                 {Num(outcome.unreadSectors),
                                                  FormatByteSize(outcome.unreadSectors * kSectorBytes)});
    if (outcome.untriedSectors != 0)
        report.summary +=
            u"\n" + FormatLangText(GetLangTextOr(u"RecoverUntriedSectors",
                                                 u"%u sectors of the files were not read (%s): the device stopped "
                                                 u"answering or went away."),
                                   {Num(outcome.untriedSectors),
                                    FormatByteSize(outcome.untriedSectors * kSectorBytes)});
    if (outcome.outputFull)
        report.summary +=
            u"\n" + GetLangTextOr(u"SaveDirFull", u"The output folder's volume is full; the recovery ended early.");
    if (outcome.namesChanged != 0)
        report.summary +=
            u"\n" + FormatLangText(GetLangTextOr(u"RecoverRenamed", u"Saved under another name: %u (listed below)."),
                                   {Num(outcome.namesChanged)});
    report.problems = outcome.problems;
    report.unlisted = outcome.problemsUnlisted;
    report.renamed = outcome.renamed;
    report.renamedUnlisted = outcome.renamedUnlisted;
    GetCopyHost().ShowRecoveryEnd(report);
}

int RecoverCheckedFilesFrom(const CopySource& source, uint32_t selectedCount, uint64_t selectedBytes)
{
    if (RefuseWhileBusy() || !CheckScanEndedFor(GetLangText(u"Recover")))
        return 0;
    source.RecalcChecks();
    std::vector<uint32_t> entries;
    source.GetCheckedEntries(entries);
    if (entries.empty()) {
        ShowMessageDlg(GetLangText(u"SelRecoverFile"));
        return 0;
    }
    CopyHost& host = GetCopyHost();
    SaveParams params;
    if (!host.AskSaveParams(selectedCount, selectedBytes, params))
        return 0;
    SendEventReport(EVT_RECOVER_ALL, u"", 1);
    g_OtherReadFailures = 0;
    g_OtherReadCount = 0;
    const int paused = host.PauseScan();
    {
        std::lock_guard lock(g_SaveTotalsLock);
        g_SaveTotals = SaveRunTotals();
    }
    CopyOutcome outcome;
    const int done = StartSaveAllToDir(source, params, &outcome);
    if (paused)
        host.ResumeScan();
    if (done)
        ShowRecoverSummary(source.Device(), outcome);
    else if (!outcome.refused)
        ShowMessageDlg(GetLangText(u"RecoverTerminat"));
    return outcome.refused ? 0 : 1;
}

int RecoverCurrFileFrom(const CopySource& source, uint32_t entry, uint32_t id)
{
    if (RefuseWhileBusy() || !CheckScanEndedFor(GetLangText(u"Recover")))
        return 0;
    CopyNode node;
    if (!source.GetNode(entry, id, node))
        return 0;
    uint32_t files = 0;
    uint64_t bytes = 0;
    source.SumFiles(entry, id, files, bytes);
    CopyHost& host = GetCopyHost();
    SaveParams params;
    if (!host.AskSaveParams(files, bytes, params))
        return 0;
    SendEventReport(EVT_ACTION, u"Quick save file", 1);
    g_OtherReadFailures = 0;
    g_OtherReadCount = 0;
    const int paused = host.PauseScan();
    CopyOutcome outcome;
    const int done = StartSaveCurrFile(source, entry, id, params, &outcome);
    if (paused)
        host.ResumeScan();
    if (done)
        ShowRecoverSummary(source.Device(), outcome);
    else if (!outcome.refused)
        ShowMessageDlg(GetLangText(u"RecoverTerminat"));
    return done;
}
