// Lost exFAT volumes from directory keys alone: the cluster size is the
// subdirectory size the keys report most, the heap position comes from votes
// (a sampled file and a carved header of the same type and size; else a
// subdirectory and a later directory run a whole number of clusters away),
// and keys that agree on a position form one rebuilt volume.
//
// Keys are indexed by their place in the key list (ascending sector); ranges
// and groups are index intervals [first, last].
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "scan/rebuild/ExfatKeys.h"

struct DirSizeRange {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t spc = 0; // sectors per cluster
    uint32_t votes = 0;
};

// A sampled file of a key (sector 0) or a carved header (key and cluster 0).
struct ExfatSampleRef {
    uint32_t key = 0;
    uint8_t kind = 0;
    uint64_t sector = 0;
    uint32_t cluster = 0;
    uint32_t size = 0;
};

struct HeapVote {
    uint32_t key = 0;
    uint64_t sector = 0; // of cluster 0: the heap starts 2 clusters later
    uint32_t count = 0;
};

struct ExfatGroup {
    uint32_t first = 0;
    uint32_t last = 0;
    uint32_t spc = 0;
    uint64_t heapStart = 0; // absolute sector of cluster 2
};

// Ranges of keys of one cluster size; false when no key names a
// power-of-two subdirectory size.
bool SplitExfatKeysByDirSize(const ExfatKeyList& keys, std::vector<DirSizeRange>& ranges);
// The sampled-type headers among the hits, sorted by size.
std::vector<ExfatSampleRef> CollectHeaderHits(const std::vector<SectorInfo>& hits);
// Progress of the directory pairing, in percent of the keys.
using ExfatVoteProgress = std::function<void(uint32_t percent)>;
// Groups of keys with their heap start; false when none. No header hit at
// all still tries the directory pairing.
bool EstimateExfatHeapStarts(const ExfatKeyList& keys, const std::vector<DirSizeRange>& ranges,
                             const std::vector<ExfatSampleRef>& headerHits, std::vector<ExfatGroup>& groups,
                             const ExfatVoteProgress& progress = {});
void FixExfatGroupBounds(const ExfatKeyList& keys, std::vector<ExfatGroup>& groups);

// The record of a volume rebuilt with that heap start: open-ended, no boot
// region; a heap beyond what the boot sector's 32-bit offset holds moves the
// record's first sector up instead.
PartInfo MakeExfatRebuiltRecord(uint64_t heapStart, uint32_t spc);

// One rebuilt volume per group, each parsed as if the others were not there;
// appended to parts, and the keys they used removed.
void BuildExfatPartsFromGroups(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys,
                               const std::vector<ExfatGroup>& groups, PartInfoList& parts);

// Rebuilds volumes from the keys that fit no listed volume, appends them to
// parts and removes the keys they used.
void FindExfatPartsFromKeys(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys,
                            const std::vector<SectorInfo>& headerHits, PartInfoList& parts);
