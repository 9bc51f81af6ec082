// Lost partitions from the scan's structure hits: the entries of partition
// tables found anywhere on the device, and volumes placed from boot sectors
// (at the volume's start or as its backup copy) once their file tables
// check out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

bool HasPartStartingAt(const PartInfoList& list, uint64_t sector);
// Both always return 0; what they find is appended to list.
int AddPartsFromEbrHits(DevHandle& handle, const std::vector<SectorInfo>& hits, PartInfoList& list);
// With keep, a volume it refuses is not listed (its start still counts as
// met); the walk stops once the list holds `most` volumes.
int AddPartsFromBootHits(DevHandle& handle, const std::vector<SectorInfo>& hits, PartInfoList& list,
                         const std::function<bool(const PartInfo&)>& keep = {}, size_t most = SIZE_MAX);
// 1 when a volume was placed from the boot sector found at `sector`.
int BuildPartFromBootHit(DevHandle& handle, const uint8_t* boot, uint64_t sector, PartInfo& out);
// 1 when a FAT volume with this boot sector would start at volumeStart.
int CheckFatBootAt(DevHandle& handle, const uint8_t* boot, uint64_t volumeStart);
