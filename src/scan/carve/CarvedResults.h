// The end of a finished normal scan: the classified sectors of the scanned
// region become the carved files (the signature results, one folder per type
// group and type) beside the volumes that the partition assembly builds.
#pragma once

#include <cstdint>
#include <vector>

#include "device/PartInfo.h"
#include "results/FoundFileMeta.h"
#include "scan/core/FoundTree.h"
#include "scan/core/ScanTypes.h"

struct FileTagItem;

// Collects, filters and sizes the tags and runs the assembly; 1 when the
// result list holds at least one volume.
int HandFoundInfo(ScanRunState& runState, PartInfoList& results);

void FilterTagsBySelectedTypes(std::vector<SectorInfo>& tags);
void EstimateFileTagSizes(std::vector<SectorInfo>& tags);
void EstimateFileTagSizes(const PartInfo& device, std::vector<SectorInfo>& tags);
// Bytes from the entry to the next hit (video fragments passed over), or to
// the end of the device record; at most 1800 MiB.
uint64_t GetSizeToNextTag(const PartInfo& device, const std::vector<SectorInfo>& tags, uint32_t index);

int BuildFindFileResult(const WString& devicePath, std::vector<SectorInfo>& tags, PartInfoList& volumes);
void DropNestedFileTags(std::vector<SectorInfo>& tags);
struct KnownFileStart {
    uint64_t sector = 0;
    int type = 0;
};
int CollectKnownFileStarts(const PartInfoList& volumes, std::vector<KnownFileStart>& out, uint32_t& count);
void DropTagsOfKnownFiles(const PartInfoList& volumes, std::vector<SectorInfo>& tags);
void AddFileTagsToResult(PartInfo& result, const std::vector<SectorInfo>& tags);

// The result set's insert of a carved file found during the scan (installed
// with the engine): under its type folder, as at the end of the scan, and
// only of the types the set keeps by the run's ShowAllFile.
void InsertLiveFoundFile(PartInfo& findFile, uint64_t startSector, uint64_t size, int type,
                         const FoundFileMeta* meta, bool truncated);
// Publishes a completed item of the extent engine to the live found-file
// list (the result set).
void AddFoundItemToResult(const FileTagItem& item);
// The carved files of a run of blocks starting there, to the live results.
void AddBlockFindsToResult(uint64_t blockLba, const std::vector<SectorInfo>& entries);
// The carved files the store holds for blockCount blocks from firstBlock,
// each block's sized as a scan sizes them, to the live results in one
// batch; no more than one block's entries are copied at a time.
void AddStoredFindsToResult(uint64_t firstBlock, uint64_t blockCount);
