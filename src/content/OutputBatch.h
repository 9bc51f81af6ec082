// The output batches of a copy-out run. Files the run keeps are counted at
// once, but their data is only sure once the output volume holds it: they
// wait in a batch, the last of them held open, until a checkpoint hands the
// batch to a wait (the held file's fsync and the folder's syncfs) that runs
// beside the copy of the next files. The checkpoint after it settles the
// batch: each file is confirmed, or, where the volume reported an error,
// handed back to the run as not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Base/WorkerRegistry.h"
#include "content/SafeOutput.h"

namespace kv {

// The reason of an output failure as the run's problem lines give it.
WString ErrnoText(int error);
// The output volume has no room left: the run ends.
bool IsFullError(int error);

// A file counted as kept whose data the output volume has not confirmed
// yet.
struct PendingFile {
    WString name;
    uint64_t bytes = 0;
    bool complete = false; // else counted in filesPartial, not filesSaved
    bool notWhole = false; // known not to be wholly the file's own data
    bool renamed = false;  // saved under a name not its own
    WString reason;        // why it is not complete
    uint32_t entry = 0;
    uint32_t id = 0;
    std::string path;      // as OutputFolder::Path gives it
    OutputFileRef ref;     // to remove it should it fail
};

class OutputBatches {
public:
    // The run's side: what becomes of a batch's files once it has settled,
    // in their order.
    class Owner {
    public:
        // A wait for the output volume has ended; its files follow.
        virtual void WaitEnded() = 0;
        // The output volume holds the file's data.
        virtual void Confirmed(PendingFile& file) = 0;
        // The file was counted as kept and turned out not to be.
        virtual void Unkeep(PendingFile& file, const WString& reason) = 0;
        // The output volume has no room left: the run ends.
        virtual void OutputFull() = 0;

    protected:
        ~Owner() = default;
    };

    // progress: the run's record, shown with a waiting line while a wait
    // lasts.
    OutputBatches(const ProgressInfo& progress, Owner& owner);
    ~OutputBatches();
    OutputBatches(const OutputBatches&) = delete;
    OutputBatches& operator=(const OutputBatches&) = delete;

    // Takes a kept file's descriptor: the file stays open until the next one
    // is kept, so that the checkpoint's fsync can go through it (on a FUSE
    // file system, ntfs-3g or exfat-fuse, only fsync reaches the daemon's own
    // store, syncfs does not).
    void Hold(int fd, const OutputFolder& dir, PendingFile pending);
    // The files kept since the last checkpoint, and their bytes.
    size_t Files() const { return m_pending.size(); }
    uint64_t Bytes() const { return m_pendingBytes; }
    // Settles the batch in flight and starts the wait for the files kept
    // since; last: waits for that one too.
    void Checkpoint(bool last);

private:
    struct Batch;

    void ReleaseHeld(int closeError);
    static void StartWait(Batch& b, int syncFd);
    int SettleWaiting();

    const ProgressInfo& m_progress;
    Owner& m_owner;
    std::vector<PendingFile> m_pending;
    uint64_t m_pendingBytes = 0;
    int m_heldFd = -1;
    int m_syncFd = -1;
    std::unique_ptr<Batch> m_waiting;
};

} // namespace kv
