#include "content/OutputBatch.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "Base/TextUtil.h"
#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"

namespace kv {

WString ErrnoText(int error)
{
    if (error == EEXIST)
        return u"no free name left";
    return W(std::strerror(error));
}

bool IsFullError(int error)
{
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The files of one checkpoint, and the wait for them, which runs beside the
// copy of the next files.
struct OutputBatches::Batch {
    std::vector<PendingFile> files;
    int heldFd = -1;
    int earlierError = 0; // the batch before failed while these were written
    std::mutex lock;
    std::condition_variable ended;
    bool done = false; // the fields below are set
    int syncError = 0;
    int closeError = 0;
    std::thread waiter;
};

OutputBatches::OutputBatches(const ProgressInfo& progress, Owner& owner) : m_progress(progress), m_owner(owner) {}

OutputBatches::~OutputBatches()
{
    if (m_syncFd >= 0)
        close(m_syncFd);
}

void OutputBatches::Hold(int fd, const OutputFolder& dir, PendingFile pending)
{
    if (m_heldFd >= 0)
        ReleaseHeld(CloseOutput(m_heldFd) != 0 ? errno : 0);
    if (m_syncFd < 0) {
        // syncfs reports the write-back errors of the folder's file
        // system since this descriptor was opened, before the run wrote.
        m_syncFd = fcntl(dir.Fd(), F_DUPFD_CLOEXEC, 0);
    }
    m_heldFd = fd;
    m_pendingBytes += pending.bytes;
    m_pending.push_back(std::move(pending));
}

// After the held file was closed. A close that failed (the flush of a
// network or FUSE file system) fails that file alone.
void OutputBatches::ReleaseHeld(int closeError)
{
    m_heldFd = -1;
    if (closeError == 0 || m_pending.empty())
        return;
    PendingFile f = std::move(m_pending.back());
    m_pending.pop_back();
    m_pendingBytes -= f.bytes;
    m_owner.Unkeep(f, u"write failed: " + ErrnoText(closeError));
    if (IsFullError(closeError))
        m_owner.OutputFull();
}

// The fsync of the held file and syncfs of the folder's file system, on a
// thread of their own.
void OutputBatches::StartWait(Batch& b, int syncFd)
{
    b.waiter = std::thread([&b, syncFd] {
        int syncError = 0, closeError = 0;
        if (b.heldFd >= 0) {
            if (SyncOutputFile(b.heldFd) != 0 && !SyncUnsupported(OutputCall::SyncFile, errno))
                syncError = errno;
            if (CloseOutput(b.heldFd) != 0)
                closeError = errno;
        }
        if (syncFd >= 0 && SyncOutputFs(syncFd) != 0 && !SyncUnsupported(OutputCall::SyncFs, errno) &&
            syncError == 0)
            syncError = errno;
        std::lock_guard guard(b.lock);
        b.syncError = syncError;
        b.closeError = closeError;
        b.done = true;
        b.ended.notify_one();
    });
}

// Waits for the batch in flight and settles its files; while the wait
// lasts, the progress dialog says what the run waits for instead of the
// last file's name. Its error, which may concern the files written
// meanwhile too.
int OutputBatches::SettleWaiting()
{
    if (!m_waiting)
        return 0;
    Batch& b = *m_waiting;
    {
        ProgressInfo shown = m_progress;
        SetPackedText(shown.copy.currentName, sizeof shown.copy.currentName,
                      GetLangTextOr(u"WaitSaveDirWrite", u"Waiting for the output volume to store the data..."));
        shown.copy.currentSize = shown.copy.currentDone = 0;
        bool posted = false;
        std::unique_lock guard(b.lock);
        while (!b.ended.wait_for(guard, std::chrono::milliseconds(50), [&] { return b.done; }))
            if (!posted)
                posted = PostProgress(shown) != 0;
    }
    b.waiter.join();
    m_owner.WaitEnded();
    if (b.heldFd >= 0 && b.closeError != 0 && !b.files.empty()) {
        // The held file's own flush failed: that file alone.
        m_owner.Unkeep(b.files.back(), u"write failed: " + ErrnoText(b.closeError));
        if (IsFullError(b.closeError))
            m_owner.OutputFull();
        b.files.pop_back();
    }
    const int error = b.syncError != 0 ? b.syncError : b.earlierError;
    for (PendingFile& f : b.files) {
        if (error != 0)
            m_owner.Unkeep(f, u"write failed: " + ErrnoText(error) +
                                  u" (the output volume reported it for the files written with this one)");
        else
            m_owner.Confirmed(f);
    }
    if (IsFullError(error))
        m_owner.OutputFull();
    const int syncError = b.syncError;
    m_waiting.reset();
    return syncError;
}

// Hands the files kept since the last checkpoint to a wait until the
// output volume holds their data, which also learns the errors of their
// delayed writes. The wait runs while the next files are copied; the
// checkpoint after it (or the last, which waits at once) settles it. An
// error that cannot be pinned on one file fails every file it may
// concern: they stay on the volume but are not counted as recovered.
void OutputBatches::Checkpoint(bool last)
{
    const int earlierError = SettleWaiting();
    if (!m_pending.empty() || m_heldFd >= 0) {
        m_waiting = std::make_unique<Batch>();
        m_waiting->files = std::move(m_pending);
        m_waiting->heldFd = m_heldFd;
        m_waiting->earlierError = earlierError;
        m_pending.clear();
        m_pendingBytes = 0;
        m_heldFd = -1;
        StartWait(*m_waiting, m_syncFd);
    }
    if (last)
        SettleWaiting();
}

} // namespace kv
