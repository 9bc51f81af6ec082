// Lost partitions from the scan's structure hits: the entries of partition
// tables found anywhere on the device, and volumes placed from boot sectors
// (at the volume's start or as its backup copy) once their file tables
// check out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

// The volumes the walks below find: each start once (a set: a device full of
// tables or boot sectors would otherwise compare each hit with every volume
// before it), at most `most` of them, and with keep only those it takes (a
// volume it refuses is not listed, its start still counts as met).
struct FoundPartList {
    PartInfoList& list;
    std::function<bool(const PartInfo&)> keep;
    size_t most = SIZE_MAX;
    std::unordered_set<uint64_t> starts;

    bool Full() const { return list.size() >= most; }
    bool Met(uint64_t start) const { return starts.count(start) != 0; }
    void Offer(PartInfo&& p)
    {
        if (starts.insert(p.firstSector).second && (!keep || keep(p)))
            list.push_back(std::move(p));
    }
};
// Both always return 0; what they find is offered to found. The walks stop
// once it is full.
int AddPartsFromEbrHits(DevHandle& handle, const std::vector<SectorInfo>& hits, FoundPartList& found);
int AddPartsFromBootHits(DevHandle& handle, const std::vector<SectorInfo>& hits, FoundPartList& found);
// 1 when a volume was placed from the boot sector found at `sector`.
int BuildPartFromBootHit(DevHandle& handle, const uint8_t* boot, uint64_t sector, PartInfo& out);
// 1 when a FAT volume with this boot sector would start at volumeStart.
int CheckFatBootAt(DevHandle& handle, const uint8_t* boot, uint64_t volumeStart);
