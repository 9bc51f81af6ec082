// Work counts of the steps whose cost must follow the size of a volume or a
// device, not its square: tree compaction, name lookups in folders, directory
// walks, the length readers' walks, the end-of-scan sweeps, the result set's
// totals and the search for a free output name. Each step adds what it did
// once per call (a relaxed add, never per element), and the tests read the
// counts on generated volumes and images of two sizes; the program never
// reads them.
#pragma once

#include <cstdint>

namespace kv {

enum class Work : int {
    ChildListSteps,    // child-list entries looked at to find, rename or re-parent a child
    NodeBytesMoved,    // node records copied while renumbering a tree
    SectorMarksMoved,  // directory-sector marks written or shifted in the sorted list
    FolderPairs,       // pairs of same-start folders looked at
    ClustersListed,    // directory clusters listed before a folder is read
    DirSectorsRead,    // FAT directory sectors read by the walks
    KnownSectorsSet,   // exFAT directory sectors put into (or taken out of) the known set
    ReaderSteps,       // records, segments, objects and table entries a length reader walks
    NestedTagTests,    // carved files compared by the nested-file drop
    EmptyRunBlocks,    // blocks the empty-run lookup passes
    ViewCountSteps,    // links and folders the classified views' totals visit
    TreeWalkIds,       // ids a result query's walk marks, or words it prepares for them
    NameProbes,        // names tried for a new output file
    FatHitChecks,      // FAT directory hits and marked sectors compared by the rebuild
    Count
};

void AddWork(Work what, uint64_t amount);
uint64_t WorkDone(Work what);
void ResetWork();

// Counts in a loop with many ways out and adds the total once, when it goes
// out of scope.
class WorkTally {
public:
    explicit WorkTally(Work what) : m_what(what) {}
    ~WorkTally() { AddWork(m_what, m_count); }
    WorkTally(const WorkTally&) = delete;
    WorkTally& operator=(const WorkTally&) = delete;
    void Add(uint64_t amount = 1) { m_count += amount; }

private:
    Work m_what;
    uint64_t m_count = 0;
};

} // namespace kv
