/*
 * Holds the shared exit flag, the running-thread count and a single-slot progress mailbox guarded
 * by one mutex. A snapshot whose phase is PHASE_NONE means the slot is empty: PostProgress fills
 * only an empty slot, TakeProgress copies the record out and marks the slot empty, ReplaceProgress
 * overwrites, and PeekProgress reads without emptying. Thread begin and end change the count
 * atomically and build a trace line that is then discarded.
 */
#include "Base/WorkerRegistry.h"

#include "Base/TextUtil.h"

#include <unistd.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

std::atomic<int32_t> g_AppExiting{0};
std::atomic<int32_t> g_RunningThreadCount{0};
ProgressInfo g_ProgressSnapshot{};
std::mutex g_ProgressSnapshotLock;

namespace kv {

std::string ThreadTraceLine(const WString& name, bool begin, int threadId, int count)
{
    std::string utf8 = U8(name);
    // Lines longer than 511 bytes are cut by snprintf.
    char line[512];
    std::snprintf(line, sizeof line, "%s     Thread %d %s! Thread num=%d  ", utf8.c_str(), threadId,
                  begin ? "begin" : "end", count);
    return line;
}

} // namespace kv

namespace {

int CurrentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

} // namespace

void ThreadBegin(const WString& name)
{
    int count = g_RunningThreadCount.fetch_add(1) + 1;
    // The trace has no sink; the line is built as the debug trace would.
    (void)kv::ThreadTraceLine(name, true, CurrentThreadId(), count);
}

void ThreadEnd(const WString& name)
{
    int count = g_RunningThreadCount.fetch_sub(1) - 1;
    (void)kv::ThreadTraceLine(name, false, CurrentThreadId(), count);
}

int PostProgress(const ProgressInfo& record)
{
    // The emptiness test is made under the lock too: it is as cheap as the copy
    // and keeps the snapshot free of torn reads.
    std::lock_guard<std::mutex> guard(g_ProgressSnapshotLock);
    // A record that has not been taken is never overwritten: the post returns 0 and the caller's
    // record is dropped.
    if (g_ProgressSnapshot.phase != PHASE_NONE)
        return 0;
    std::memcpy(&g_ProgressSnapshot, &record, sizeof(ProgressInfo));
    return 1;
}

void ReplaceProgress(const ProgressInfo& record)
{
    std::lock_guard<std::mutex> guard(g_ProgressSnapshotLock);
    std::memcpy(&g_ProgressSnapshot, &record, sizeof(ProgressInfo));
}

int TakeProgress(ProgressInfo& out, int32_t phase)
{
    std::lock_guard<std::mutex> guard(g_ProgressSnapshotLock);
    // PHASE_NONE as the filter takes any waiting record; otherwise a record of another phase stays
    // in the slot.
    if (g_ProgressSnapshot.phase == PHASE_NONE || (phase != PHASE_NONE && g_ProgressSnapshot.phase != phase))
        return 0;
    std::memcpy(&out, &g_ProgressSnapshot, sizeof(ProgressInfo));
    g_ProgressSnapshot.phase = PHASE_NONE;
    return 1;
}

void PeekProgress(ProgressInfo& out)
{
    std::lock_guard<std::mutex> guard(g_ProgressSnapshotLock);
    std::memcpy(&out, &g_ProgressSnapshot, sizeof(ProgressInfo));
}

void ClearProgressSnapshot()
{
    std::lock_guard<std::mutex> guard(g_ProgressSnapshotLock);
    // Zero-fills every field, the phase included.
    std::memset(&g_ProgressSnapshot, 0, sizeof(ProgressInfo));
}

int PostProgressMessage(const WString& caption, const WString& text, const WString& detail)
{
    ProgressInfo record;
    std::memset(&record, 0, sizeof record);
    record.phase = PHASE_MESSAGE;
    // Each text is cut to fit its field; the message is delivered only if the slot is empty.
    SetPackedText(record.message.caption, sizeof record.message.caption, caption);
    SetPackedText(record.message.text, sizeof record.message.text, text);
    SetPackedText(record.message.detail, sizeof record.message.detail, detail);
    return PostProgress(record);
}
