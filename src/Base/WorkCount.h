// Work counts of the steps whose cost must follow the size of a volume, not
// its square: tree compaction, name lookups in folders, directory walks. Each
// step adds what it did once per call (a relaxed add, never per element), and
// the tests read the counts on generated volumes of two sizes.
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
    Count
};

void AddWork(Work what, uint64_t amount);
uint64_t WorkDone(Work what);
void ResetWork();

} // namespace kv
