// Small pieces the parsers share: what a parse is given (its settings and
// the run's finds) and the count of found nodes that the scan shows as
// progress. (The code page of 8-bit names is taken in with the options.)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Base/RunState.h"
#include "Base/SectorRange.h"
#include "config/EngineOptions.h"

namespace kv {

// What parsing leaves behind for the run that asked for it: the sectors the
// parsed volumes explain, which the scan later drops from its hits or does
// not parse again. One per deep-scan run; a parse outside a run gives its
// own (or none). Every member is under `lock`: a run's parse thread and its
// worker both add.
struct ParseFinds {
    mutable std::mutex lock;
    std::vector<SectorRange> mftExtents;        // every $MFT extent of a listed NTFS volume, once
    std::vector<SectorRange> ntfsIndexRuns;     // the index runs read (the folders' index blocks)
    // FAT sectors and directory sectors read: ascending up to fatSortedCount,
    // then in the order marked; read them through FatSectors.
    mutable std::vector<uint64_t> fatDirSectors;
    mutable size_t fatSortedCount = 0;
    std::unordered_set<uint64_t> exfatDirSectors; // exFAT directory sectors read

    void Clear();
    void MarkFatSector(uint64_t sector);
    bool IsFatSectorUsed(uint64_t sector) const;
    std::vector<uint64_t> FatSectors() const; // ascending, each once
    void AddExfatDirSector(uint64_t sector);
    bool IsExfatDirSectorKnown(uint64_t sector) const;
    std::vector<uint64_t> ExfatDirSectors() const; // ascending
    void SetExfatDirSectors(const std::vector<uint64_t>& sectors);
    // A trial parse of exFAT directories: the sectors added after
    // BeginExfatTrial are taken out again by EndExfatTrial(true), and kept by
    // EndExfatTrial(false).
    void BeginExfatTrial();
    void EndExfatTrial(bool takeBack);

private:
    size_t SortFatSectorsLocked() const; // the elements it touched
    bool exfatTrial = false;
    std::vector<uint64_t> exfatTrialAdded; // sectors new to the set since BeginExfatTrial
};

// What a parse is given besides its volume and source: the settings it obeys
// (a copy of the run's options) and where its finds go (null: nowhere).
struct ParseEnv {
    bool parseFileSys = false;   // ParseFileSys: without it nothing is parsed
    bool noParseLsn = false;     // NoParseLsn
    bool noNtfsMateFile = false; // NoNtfsMateFile
    ParseFinds* finds = nullptr;

    static ParseEnv From(const EngineOptions& options, ParseFinds* finds)
    {
        return ParseEnv{options.parseFileSys, options.noParseLsn, options.noNtfsMateFile, finds};
    }
};

// Found nodes are counted by kind for the scan's progress. The scan sits
// above the parsers and installs its counter (CountFoundNodeKind) here; no
// counter, no count.
using FoundNodeCounter = void (*)(uint16_t nodeFlags);
void SetFoundNodeCounter(FoundNodeCounter counter);
FoundNodeCounter GetFoundNodeCounter();
void CountFoundNode(uint16_t nodeFlags);

} // namespace kv
