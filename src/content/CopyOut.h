// The copy-out engine: writes found files out of the device being recovered
// into a folder on another volume, by their runs, in reads of up to 8192
// sectors, with unique names and their modification times. Two user actions
// use it: recovering the checked items of every result entry, and recovering
// one item (a file, or a folder with everything below it). Each runs in a
// registered worker behind the modal progress dialog, pauses a running scan
// for the time of the copy and ends with a summary.
//
// The device is only read. Names and paths from the device are hostile: the
// output layer (SafeOutput.h) cleans every component and creates everything
// relative to the chosen folder; the folder itself must not lie on the
// source (OutputGuard.h). A file whose data could not be written, read or
// named is reported as failed and never counted as recovered; a file that
// failed after it was written is removed, or reported as left damaged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Base/RunState.h"
#include "Base/WorkerRegistry.h"
#include "content/SafeOutput.h"
#include "device/CompressedData.h"
#include "device/FileRun.h"
#include "device/PartInfo.h"

enum FileExistsPolicy : int32_t {
    FILE_EXISTS_ASK = 0,
    FILE_EXISTS_OVERWRITE = 1,
    FILE_EXISTS_SKIP = 2,
};

enum ReadErrorPolicy : int32_t {
    READ_ERROR_EMPTY_FILE = 0, // a failed file is emptied
    READ_ERROR_KEEP_PART = 1,  // the data copied so far stays
    READ_ERROR_READ_ALL = 2,   // unreadable sectors become zeros, no prompt
};

// Largest read of a copy: 8192 sectors (4 MiB).
constexpr uint32_t kCopyChunkSectors = 8192;
// Folders of a copy's walk kept open at once: a deeper tree is copied all
// the same, its upper folders opened again on the way back.
constexpr uint32_t kOpenCopyFolders = 64;
// Largest resident value read (one MFT record of 4 KiB).
constexpr uint32_t kResidentBufferBytes = 4096;
// The engine waits for the output volume to hold the data (and to report the
// errors of delayed writes) once per batch of this many files or bytes, and
// at the end of the run.
constexpr uint32_t kCheckpointFiles = 4096;
constexpr uint64_t kCheckpointBytes = 256ull << 20;
// A file of at least this size starts its write-back as soon as it is
// written.
constexpr uint64_t kStartWriteBackBytes = 4ull << 20;

// One found item as the engine needs it (a copy: the tree may change while
// a scan runs).
struct CopyNode {
    WString name;
    uint64_t size = 0;
    uint64_t dataStart = 0;
    uint32_t createTime = 0; // PackedDateTime
    uint32_t modifyTime = 0; // PackedDateTime
    uint16_t flags = 0;      // FileNodeFlags
    uint32_t skip = 0;       // bytes of the first sector before the data (FirstRunSkip)
    bool IsDir() const { return (flags & NODE_DIR) != 0; }
    bool IsResident() const { return (flags & NODE_RESIDENT) != 0; }
    bool IsCompressed() const { return (flags & NODE_NTFS_COMPRESSED) != 0; }
    bool IsEncrypted() const { return (flags & NODE_NTFS_ENCRYPTED) != 0; }
    bool IsCheckedOrPart() const { return (flags & (NODE_CHECKED | NODE_PART_CHECKED)) != 0; }

    static CopyNode From(const FileNode& n)
    {
        CopyNode out;
        out.name = WString(n.Name());
        out.size = n.size;
        out.dataStart = n.dataStart;
        out.createTime = n.createTime;
        out.modifyTime = n.modifyTime;
        out.flags = n.flags;
        out.skip = FirstRunSkip(n);
        return out;
    }
};

// The found-file trees the engine copies from, addressed as the views
// address them (a result entry, possibly with RESULT_VIEW_FLAG, and an id).
// The program's implementation forwards to g_ResultSet; tests give trees.
class CopySource {
public:
    virtual ~CopySource() = default;
    // Recomputes the check marks of every tree from its root.
    virtual void RecalcChecks() const {}
    virtual int GetCheckedEntries(std::vector<uint32_t>& entries) const = 0;
    // Checked or partly checked children of an entry's root.
    virtual void GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const = 0;
    virtual void SumCheckedFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const = 0;
    // All files below an item (a file counts itself).
    virtual void SumFiles(uint32_t entry, uint32_t id, uint32_t& files, uint64_t& bytes) const = 0;
    virtual int GetEntryText(uint32_t entry, WString& out) const = 0;
    // false for a missing or invisible node.
    virtual bool GetNode(uint32_t entry, uint32_t id, CopyNode& out) const = 0;
    // Every child (folders too).
    virtual int GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const = 0;
    virtual int GetRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const = 0;
    // The units of a compressed file (CopyNode::IsCompressed), which has no
    // runs; 1 when found. Default: none.
    virtual int GetCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const;
    // The value of a resident file into buffer (at most capacity bytes);
    // 1 with the count read. Default: resident data cannot be read.
    virtual int ReadResident(DevHandle& dev, uint32_t entry, uint32_t id, uint8_t* buffer, uint32_t capacity,
                             uint32_t& got) const;
    // The device the trees' runs address.
    virtual PartInfo Device() const = 0;
    // Calls fn with the record of the volume whose tree holds the item and
    // the item's id in that tree (a view's link followed), while the tree
    // cannot change; false when the item lies in no such tree. Default: none.
    virtual bool WithVolume(uint32_t entry, uint32_t id,
                            const std::function<void(const PartInfo& volume, uint32_t id)>& fn) const;
};

// What the save-parameter dialog hands back.
struct SaveParams {
    WString folder;
    int32_t fileExistsPolicy = FILE_EXISTS_ASK;
    int32_t readErrorPolicy = READ_ERROR_EMPTY_FILE;
};

// What the end-of-recovery dialog shows after a run.
struct RecoveryEndReport {
    // Files and bytes recovered, then one line each for partial files,
    // failed files and a full destination.
    WString summary;
    std::vector<WString> problems; // from CopyOutcome
    uint32_t unlisted = 0;         // problems beyond the list
    std::vector<WString> renamed;  // from CopyOutcome
    uint32_t renamedUnlisted = 0;
};

// The engine's window onto the user interface (the Qt program implements
// it; tests script it). Message boxes go through UiHooks.
class CopyHost {
public:
    virtual ~CopyHost() = default;
    // The run word of the scan panel (RunStateValue), -1 when no scan.
    virtual int GetScanRunState() const { return -1; }
    // 1 when a running scan was paused.
    virtual int PauseScan() { return 0; }
    virtual void ResumeScan() {}
    // The save-parameter dialog for this many files and bytes; 1 on OK with
    // the choices filled (the dialog refuses unusable folders itself, see
    // CheckSaveFolder).
    virtual int AskSaveParams(uint32_t files, uint64_t bytes, SaveParams& out) = 0;
    // The modal progress dialog: shows g_ProgressSnapshot, writes stop into
    // the word on Stop, returns about 200 ms after the run is done, or after
    // a stop once the worker has ended (ended). The default waits for the
    // same without showing anything.
    virtual void RunProgressDialog(const RunStatePtr& state, const WorkerEndedPtr& ended);
    // The folder the files were written to (the end dialog opens it).
    virtual void SetSaveFolder(const WString& folder) { (void)folder; }
    // The end-of-recovery dialog.
    virtual void ShowRecoveryEnd(const RecoveryEndReport& report) { (void)report; }
};

void SetCopyHost(CopyHost* host); // null restores the headless default
CopyHost& GetCopyHost();

// What one run did.
struct CopyOutcome {
    uint32_t filesSaved = 0;   // complete
    uint32_t filesPartial = 0; // kept, but shorter than their size or with unread parts
    uint32_t filesNotWhole = 0; // of the partial: known not to be wholly their own data
    uint32_t filesFailed = 0;  // not recovered (nothing of their data could be read counts here)
    uint32_t filesLeftDamaged = 0; // of the failed: written in part, and the volume refused to remove them
    uint64_t bytesSaved = 0;   // bytes in saved and partial files
    uint64_t unreadSectors = 0; // sectors of the files' data the device tried and could not give
    uint64_t untriedSectors = 0; // sectors of the files' data not read: the reads ended before them
    bool outputFull = false;   // the destination ran out of space; the run ended
    // The error of the last read of the run that the device ended (it went
    // away, fell silent or was given up: IsDeviceGoneError); 0 when none.
    uint32_t deviceStop = 0;
    uint32_t flushes = 0;      // waits for the destination to hold the data (one per batch)
    bool refused = false;        // the folder was refused before any work
    bool outputOnSource = false; // ... because it lies on the source
    WString firstError;        // the first failure, "name: reason"
    // "name: reason" of the first failed and partial files, in copy order,
    // and how many more there were.
    std::vector<WString> problems;
    uint32_t problemsUnlisted = 0;
    // Files and folders saved under a name other than their own (cleaned,
    // numbered, cut, or another form after the output volume refused
    // theirs): how many, "name: saved as path" of the first of them, and how
    // many more there were.
    uint32_t namesChanged = 0;
    std::vector<WString> renamed;
    uint32_t renamedUnlisted = 0;
};

// The final word on one file of a run, for tools that report file by file:
// the path it was written to ("" when nothing was kept) and whether it came
// out complete (its data confirmed by the output volume).
struct CopiedFile {
    uint32_t entry = 0;
    uint32_t id = 0;
    std::string path;
    bool complete = false;
    bool partial = false; // kept, but not all of it is the file's own data
    bool damaged = false; // failed, yet left at path: the volume would not remove it
    bool notWhole = false; // kept, and known not to be wholly the file's own data
    WString reason;       // why it is not recovered, as the end window says it; "" when complete
    bool renamed = false; // kept at path under a name other than its own
};
using CopiedFileReport = std::function<void(const CopiedFile&)>;

// A folder saved under a name other than its own (the end window lists it):
// the path it was given (as OutputFolder::Path gives it).
struct RenamedFolder {
    uint32_t entry = 0;
    uint32_t id = 0;
    std::string path;
};
using RenamedFolderReport = std::function<void(const RenamedFolder&)>;

// The record of one run, shared by the starter and its worker.
struct SaveJob {
    RunStatePtr state = MakeRunState(); // shared with the progress dialog
    WString folder;          // chosen folder; the worker stores the one it writes to
    kv::OutputFolder root;   // the chosen folder, opened and checked once by the starter
    uint32_t entry = 0;      // the item of a current-selection run
    uint32_t nodeId = 0;
    int32_t fileExistsPolicy = FILE_EXISTS_ASK; // kept; existing names are always avoided
    int32_t readErrorPolicy = READ_ERROR_EMPTY_FILE;
    PartInfo device;         // the source (CopySource::Device)
    const CopySource* source = nullptr;
    ProgressInfo progress{}; // PHASE_COPY record of the worker
    CopyOutcome outcome;
    std::string writtenName; // SaveOneFile: the name the file got (empty when none)
    CopiedFileReport onFileDone; // optional: each file's final result
    RenamedFolderReport onFolderRenamed; // optional: each folder saved under another name
};

// SaveTotals of the application: this run's and the last save's totals.
struct SaveRunTotals {
    uint64_t bytesSaved = 0;
    uint32_t filesSaved = 0;
    uint64_t lastBytes = 0;
    uint32_t lastFiles = 0;
};
extern SaveRunTotals g_SaveTotals;
extern std::mutex g_SaveTotalsLock;
// 1 while a copy worker runs.
extern std::atomic<int32_t> g_FileCopyBusy;

// --- entry points (interface thread) ---
int RecoverCheckedFiles(uint32_t selectedCount, uint64_t selectedBytes);
int RecoverCurrFile(uint32_t entry, uint32_t id);
// The same with an explicit source (tests, tools).
int RecoverCheckedFilesFrom(const CopySource& source, uint32_t selectedCount, uint64_t selectedBytes);
int RecoverCurrFileFrom(const CopySource& source, uint32_t entry, uint32_t id);
int CheckScanEndedFor(const WString& actionText);
// device: the source the files were read from.
void ShowRecoverSummary(const PartInfo& device, const CopyOutcome& outcome);

// The folder tests of the output-folder dialog: 1 when usable, else 0 with
// the language key and the text to show: "NeedSaveDir", "SaveDirErr" (not
// an absolute path to an existing folder), "SaveDirInRecoverPart" (the
// folder's storage is the source's), "SaveDirUnknownDev" (what stores the
// folder cannot be established while the source is a disk),
// "SaveDirNoWrite" (the folder cannot be written to), "SavePartSmall" (free
// space below bytes / 100 x 103; the text gives both sizes). Free space that
// cannot be read passes; the copy refuses each file that does not fit.
int CheckSaveFolder(const WString& folder, const PartInfo& source, uint64_t bytesToSave, WString& errorKey,
                    WString& message);

// --- starters: 1 when the run finished (RUN_STATE_DONE); the worker has
// ended when they return ---
int StartSaveAllToDir(const CopySource& source, const SaveParams& params, CopyOutcome* outcome = nullptr);
int StartSaveCurrFile(const CopySource& source, uint32_t entry, uint32_t id, const SaveParams& params,
                      CopyOutcome* outcome = nullptr);

namespace kv {
class OutputFolder;
}
// The job's item (a file) into the folder: a unique name, its runs or
// resident data, its time; its data confirmed by the output volume before
// it returns. 1 when saved complete; the name it got in job.writtenName;
// counts in job.outcome, progress in job.progress.
int SaveOneFile(SaveJob& job, DevHandle& dev, const kv::OutputFolder& folder);
// A tool's run (kvprobe): the children of item `id` (not the item itself)
// into the folder, each saved as the window saves a checked item (checkedOnly:
// only checked and partly checked nodes), all in one run: one buffer, every
// folder opened once, the data confirmed in batches. Each file's final result
// goes to onFile, each folder saved under another name to onFolder (paths as
// OutputFolder::Path gives them); counts are added to outcome. 1 when the
// run was not stopped.
int CopyChildrenToFolder(const CopySource& source, DevHandle& dev, uint32_t entry, uint32_t id,
                         const kv::OutputFolder& folder, int32_t readErrorPolicy, bool checkedOnly,
                         CopyOutcome& outcome, const CopiedFileReport& onFile,
                         const RenamedFolderReport& onFolder = {});

// --- workers ---
int SaveAllToDirThread(SaveJob* job);
int SaveCurrFileThread(SaveJob* job);
// Runs a worker behind the progress dialog, which stays up until the worker
// has ended, and joins it; 1 when the job finished (RUN_STATE_DONE).
int RunCopyWorker(const std::shared_ptr<SaveJob>& job, int (*worker)(SaveJob*));
// The start of a worker that copies the job's item: the busy flag and a
// progress record totalling the item's files.
void BeginItemCopy(SaveJob& job);
// The end of every copy worker: last progress, the report, the run's totals
// (resetLast: a run without files zeroes the last-save totals), the state
// word 3 unless stopped, the busy flag cleared.
void FinishCopyWorker(SaveJob& job, bool resetLast);

// "%s copy data: %s / %s     File num: %u / %u".
void FormatSaveProgress(WString& out, const ProgressCopy& progress);

// The program's source over g_ResultSet (CopyOutResults.cpp).
const CopySource& ResultSetCopySource();

// Resident NTFS data (the NTFS parser installs its reader).
using ResidentDataReader = int (*)(DevHandle& dev, const PartInfo& tree, uint32_t id, uint8_t* buffer,
                                   uint32_t capacity, uint32_t& got);
void SetResidentDataReader(ResidentDataReader reader);
ResidentDataReader GetResidentDataReader();
