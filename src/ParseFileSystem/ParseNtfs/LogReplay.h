// The replay of the log's facts onto a freshly listed NTFS node store. Per
// MFT record the facts are folded, in log order, into one chain entry per
// file that lived in the record; the entries then give deleted files their
// lost sizes and runs, hang deleted files whose parent record was reused
// under folders rebuilt from the log, and add the files the log alone still
// knows. A file added without runs from the log gets a guessed place and
// NODE_LOG_GUESS. Runs before the tree's child lists are rebuilt; every walk
// over parents is a loop with a visited set or a step limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "Base/RunState.h"
#include "ParseFileSystem/ParseNtfs/UsnJournal.h"
#include "device/PartInfo.h"

namespace kv::ntfs {

struct LogReplayReport {
    uint64_t facts = 0;        // log and journal facts replayed
    uint64_t chainEntries = 0;
    uint64_t sizesFilled = 0;  // deleted files that regained their size
    uint64_t parentsMoved = 0;
    uint64_t foldersMade = 0;  // deleted folders rebuilt from the log
    uint64_t filesAdded = 0;   // files known only from the log
    uint64_t guessed = 0;      // ... of which the data place is a guess or unknown
    // Work of the look-ups: children of a folder compared by name with a
    // file of the log, and chain entries looked at to pick a folder entry.
    uint64_t siblingSteps = 0;
    uint64_t folderEntrySteps = 0;
};

// Replays `records` (in LSN order, as decoded) with the journal's deletions
// merged in. part is the volume just listed (node ids are record numbers).
void ApplyLsnRecords(RunState* runState, PartInfo& part, std::vector<LsnRecord> records,
                     std::vector<UsnEntry> journal, LogReplayReport& report);

} // namespace kv::ntfs
