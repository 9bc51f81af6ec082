// Block bookkeeping of a deep scan: the state byte per block, the read queue
// of blocks read before the sequential walk, the walk's cursor and range, and
// the volume bitmap of the free-space scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "scan/core/ScanTypes.h"

// One state byte per block of the device (ScanRunData::blockStateMap). The reader claims blocks and the
// worker marks them done; each byte has one writer at a time.
uint8_t GetBlockState(uint64_t blockIndex);
void SetBlockState(uint64_t blockIndex, uint8_t state);
// A zeroed map of one byte per block of the current device (or none).
void AllocBlockStateMap(uint32_t blocks);
void FreeBlockStateMap();
// A copy of the map for another thread (the scan-state window).
std::vector<uint8_t> CopyBlockStateMap();


// Sets the cursor and range from the region of the record.
void SetScanRange(const PartInfo& region);
// The block state map, the range and the queue of the run's snapshot (from a
// saved scan when the saved-scan layer offers one and the user takes it).
void LoadOrInitScanState(ScanRunState& runState);
// The next block to read (reader thread only); 0 when the run has none left.
int GetNextScanBlock(uint64_t& blockStart);
void QueuePartBlocks(const PartInfo& region, const DeepScanParams& params);
void QueueFreeSpaceBlocks(const PartInfo& volume);
// Whether the block starting there holds a free cluster of the free-space
// run's volume (by the volume bitmap; every block without a map).
bool BlockMayHoldDeletedData(const PartInfo& volume, uint64_t blockStart);
void QueueBlockFirst(uint64_t sector);
// From the record about to be scanned, before the run (InitDeepScanParams).
void CheckLargeDiskMode(const PartInfo& device);
int LoadVolumeBitmap(ScanRunState& runState, const PartInfo& volume);
