// Runs of empty sectors met by the classification. A carved file whose
// length no reader knows is estimated up to the next hit (at most 1800 MiB);
// on a new, wiped or sparse disk the next hit can lie gigabytes away across
// nothing but zeros, so estimates also end where such a run begins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// A run counts from 1 MiB of empty sectors on. The types whose files hold
// long flat stretches, uncompressed pictures and sound, have length readers
// and are never estimated; the estimated types are compressed data or text,
// and a megabyte of sectors that each repeat one byte is not their content.
// Shorter runs (the zeroed tail of a cluster, a small gap) do not cut.
inline constexpr uint32_t kEmptyRunSectors = 2048;

// What a run keeps (ScanRunData::emptyRuns): per block its empty sectors at
// both ends, and the runs found wholly inside blocks. Written by the worker
// once per block, read by the end-of-scan steps.
struct BlockEdges {
    uint16_t lead = 0; // kBlockSectors: the whole block is empty
    uint16_t trail = 0;
};
struct EmptyRunState {
    std::mutex lock;
    std::vector<BlockEdges> edges;
    std::vector<uint64_t> inner;
};

// A sector whose 512 bytes are all equal: zeros of unused space, 0xFF of
// erased flash.
bool IsEmptySector(const uint8_t* sector);

// Drops what earlier runs recorded and makes room for a device of that many
// 8 MiB blocks (0 frees everything).
void ResetEmptyRuns(uint64_t blocks);

// What one classified block holds: its empty sectors at its start (lead; a
// whole block of them gives the block's sector count) and at its end
// (trail), and the first sectors of the runs of at least kEmptyRunSectors
// that lie wholly inside it, in ascending order.
void SetBlockEmptyRuns(uint64_t block, uint32_t lead, uint32_t trail, const uint64_t* inner, size_t innerCount);

// The first sectors of every run of at least kEmptyRunSectors, in ascending
// order; runs that cross block boundaries are joined over consecutive
// classified blocks (a block that was not read ends a run).
std::vector<uint64_t> EmptyRunStarts();
// The same, only the runs that start in [from, to]; the blocks walked are
// those of the range (and at most two past it, to tell a run's length).
std::vector<uint64_t> EmptyRunStarts(uint64_t from, uint64_t to);
