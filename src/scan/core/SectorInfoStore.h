// The sector-information store: per 8 MiB block of the current device the
// list of classified sectors found in it, plus the per-block known file starts
// and the partition starts handled in a run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "scan/core/ScanTypes.h"

using SectorInfoList = std::vector<SectorInfo>;

// The store (ScanRunData::sectorInfoStore): one list per block (null until
// the block is handled), in ascending sector order. Written by the scan
// worker during a run; read after it by the end-of-scan steps, the
// saved-scan file and the file-system rebuilds.

// Blocks of a device of that many sectors (rounded up).
uint64_t BlockCountOfSectors(uint64_t sectors);

// Frees the old store and makes an empty one for the device of the run's
// snapshot. A device of 0 sectors (or of unknown size) shows DevSizeErr and
// ends the program.
bool CreateSectorInfoStore();
void FreeSectorInfoStore();
// Both take over the entries' details; for a block beyond the store they
// free them. Set replaces the block's list by the entries.
void SetBlockSectorInfo(const std::vector<SectorInfo>& entries, uint64_t blockIndex);
// Move puts a whole list in the block's place (a loaded saved scan).
void MoveBlockSectorInfo(std::unique_ptr<SectorInfoList> entries, uint64_t blockIndex);
// Append adds them behind the block's list: the video streams store
// fragments block by block as they move on.
void AppendBlockSectorInfo(const std::vector<SectorInfo>& entries, uint64_t blockIndex);
// Entries of a loaded saved scan, grouped by block. 0 when stopped.
int RebuildSectorInfoStore(ScanRunState& runState, std::vector<SectorInfo>& entries);
// Whether an entry lies inside a region (the run's source, as a rule).
inline bool InsideRegion(const PartInfo& region, const SectorInfo& e)
{
    return e.sector >= region.firstSector && e.sector - region.firstSector < region.sectorCount;
}
void CollectSectorInfo(std::vector<SectorInfo>& out, int structuresOnly, int insideDevice);
void CopySectorInfoToList(std::vector<SectorInfo>& out, int insideDevice);
// One block's entries that lie inside the run's region (out is emptied
// first), and whether it holds any.
void CopyBlockSectorInfo(uint64_t blockIndex, std::vector<SectorInfo>& out);
bool BlockHasSectorInfo(uint64_t blockIndex);
void CollectBootSectorInfo(std::vector<SectorInfo>& out);
void CollectPartSectorInfo(std::vector<SectorInfo>& out, const PartInfo& partition);
void CollectBlockSectorInfo(uint64_t blockFirstSector, const std::vector<SectorInfo>& blockEntries,
                            std::vector<SectorInfo>& out);
void RemoveMftRecordInfo(uint64_t firstSector, uint64_t sectorCount);
// Frees the entry's detail by kind and zeroes the record.
void FreeSectorInfo(SectorInfo& entry);

// Sectors per block at which files known through a live file system start;
// the list is a tracked block that grows by half.
struct KnownFileStartsEntry {
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint64_t* sectors = nullptr;
};
void CreateKnownFileStarts();
void FreeKnownFileStarts();
void AddKnownFileStart(uint64_t sector);
bool IsKnownFileStart(uint64_t sector);

// First sectors of the partitions already parsed in this run
// (ScanRunData::handledPartStarts): 1 when already handled; otherwise records it and returns 0.
int AddHandledPartStart(uint64_t firstSector);

// $MFT extents that volume parses of this run have met (the NTFS parser
// reports each one); an MFT-record hit inside one is a known record.
void AddKnownMftExtent(uint64_t first, uint64_t count);
bool InKnownMftExtent(uint64_t sector);
void ClearKnownMftExtents();
