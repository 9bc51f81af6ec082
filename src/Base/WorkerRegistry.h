// The worker-thread registry and the shared progress snapshot.
//
// Registered workers call ThreadBegin first and ThreadEnd last with the same
// name (or hold a ThreadScope); a new scan is refused while
// g_RunningThreadCount is not 0. Workers publish progress by copying their
// whole ProgressInfo into g_ProgressSnapshot, only while the snapshot is empty
// (phase 0); the progress displays take it under the lock and empty it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Utf.h"

enum ProgressPhase : int32_t {
    PHASE_NONE = 0, // the snapshot is empty
    PHASE_PARSE = 1,
    PHASE_DEEP_SCAN = 2,
    PHASE_COPY = 3,
    PHASE_PREPARE = 4,
    PHASE_PART_INFO = 5,
    PHASE_READ_ERROR = 6,
    PHASE_LOAD_SESSION = 7,
    PHASE_SAVE_SESSION = 8,
    PHASE_SECTOR_INFO = 9,
    PHASE_SORT = 10,
    PHASE_MESSAGE = 11,
    PHASE_VIDEO_REBUILD = 12,
    PHASE_MTS_SCAN = 13,
    PHASE_CLONE = 14,
};

#pragma pack(push, 1)
struct ProgressParse {
    uint32_t files, folders, deletedFiles, deletedFolders;
};
struct ProgressDeepScan {
    uint64_t sectorsTotal;
    uint64_t sectorsDone; // shown clamped to the total
    uint32_t files;
    uint32_t ebrHits, ntfsBootHits, fatBootHits, exfatBootHits;
    uint32_t mftHits, fatDirHits, ntfsIndexHits, exfatDirHits;
};
struct ProgressCopy {
    uint32_t filesTotal, filesDone;
    uint64_t bytesTotal, bytesDone;
    uint64_t currentSize, currentDone;
    char16_t currentName[260]; // NUL-terminated
};
struct ProgressPartInfo {
    uint32_t partitions;
    char16_t driveLetter;
    char16_t fsText[128];
    char16_t label[128];
};
struct ProgressCounts { // LOAD_SESSION, SAVE_SESSION, SORT, VIDEO_REBUILD
    uint32_t done, total;
};
struct ProgressMessage {
    char16_t caption[64];
    char16_t text[128];
    char16_t detail[128];
};
struct ProgressMtsScan {
    uint64_t sectorsTotal, sectorsDone;
    uint32_t fragments;
};
struct ProgressClone {
    uint32_t blocksCopied, blocksFailed, blocksTotal;
    // As the clone's summary counts: the sectors of the cloned region, and
    // of those on the image the ones read and the ones that could not be;
    // the sectors the reads never reached (untried, and once the device
    // ended the run, the rest of the region).
    uint64_t sectorsTotal, sectorsImaged, sectorsUnread, sectorsNotRead;
};

// The 648-byte progress record: a union selected by its phase, copied whole.
struct ProgressInfo {
    int32_t phase;    // ProgressPhase; 0 = empty
    int32_t reserved; // 0 in posted records
    union {
        ProgressParse parse;
        ProgressDeepScan deepScan;
        ProgressCopy copy;
        ProgressPartInfo partInfo;
        ProgressCounts counts;
        ProgressMessage message;
        ProgressMtsScan mtsScan;
        ProgressClone clone;
        uint8_t raw[640];
    };
};
#pragma pack(pop)

static_assert(sizeof(ProgressInfo) == 648, "ProgressInfo is a 648-byte record");
static_assert(sizeof(ProgressCopy) == 560 && sizeof(ProgressPartInfo) == 518);

extern std::atomic<int32_t> g_RunningThreadCount;
// 1 once the program is closing (its end-of-run report went out): workers
// skip questions they would otherwise ask.
extern std::atomic<int32_t> g_AppExiting;
extern ProgressInfo g_ProgressSnapshot;
extern std::mutex g_ProgressSnapshotLock;

void ThreadBegin(const WString& name);
void ThreadEnd(const WString& name);

// Begins on construction and ends on destruction, so no path of a worker can
// leave the count raised.
class ThreadScope {
public:
    explicit ThreadScope(WString name) : m_name(std::move(name)) { ThreadBegin(m_name); }
    ~ThreadScope() { ThreadEnd(m_name); }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    WString m_name;
};

// Copies the record over the snapshot when the snapshot is empty; returns 1
// when posted, 0 when skipped (the display has not taken the last one).
int PostProgress(const ProgressInfo& record);
// Copies the record over the snapshot whatever it holds: a worker's last
// record, which the display must not miss.
void ReplaceProgress(const ProgressInfo& record);
// Under the lock: when the snapshot holds a record (of `phase`, unless that
// is PHASE_NONE), copies it to out, empties the snapshot and returns 1;
// else 0.
int TakeProgress(ProgressInfo& out, int32_t phase = PHASE_NONE);
// Copies the snapshot without emptying it (the video window's peek).
void PeekProgress(ProgressInfo& out);
// Zeroes the snapshot (a new progress dialog).
void ClearProgressSnapshot();
// Posts a PHASE_MESSAGE record; texts longer than their fields (63, 127, 127
// units) are cut without splitting a surrogate pair.
int PostProgressMessage(const WString& caption, const WString& text, const WString& detail);

namespace kv {
// The line ThreadBegin/ThreadEnd build: "%s     Thread %d begin! Thread num=%d  ".
std::string ThreadTraceLine(const WString& name, bool begin, int threadId, int count);
} // namespace kv
