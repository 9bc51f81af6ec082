// The volume's $Bitmap: one bit per cluster from cluster 0, bit (n mod 8) of
// byte (n div 8), set = in use. The free-space scans ask it which blocks
// touch a free cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "Base/RunState.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

namespace kv::ntfs {

// Set bits among the first totalClusters bits.
uint64_t CountUsedClusters(std::span<const uint8_t> bitmap, uint64_t totalClusters);

// Loads the $Bitmap (record 6) of the volume; false (and an empty map) when
// any of it cannot be read, so the caller scans every block instead of
// trusting a partial map.
bool LoadNtfsBitmap(RunState* runState, SectorSource& dev, const PartInfo& vol, std::vector<uint8_t>& bitmap);
bool LoadNtfsBitmap(RunState* runState, const PartInfo& vol, std::vector<uint8_t>& bitmap);

} // namespace kv::ntfs

// 1 when the sectors first..last (inclusive, in the volume's addressing)
// touch a free cluster inside the volume, or when there is no bitmap; 0 when
// every examined cluster is in use or the range lies outside the volume.
// Every cluster the range touches is examined, also partly covered ones.
int NtfsRangeHasFreeCluster(const PartInfo& vol, std::span<const uint8_t> bitmap, uint64_t first, uint64_t last);
