// The end of a finished normal scan: the classified sectors of the scanned
// region become the carved files (the signature results, one folder per type
// group and type) beside the volumes that the partition assembly builds.
#pragma once

#include <cstdint>
#include <vector>

#include "device/PartInfo.h"
#include "results/FoundFileMeta.h"
#include "scan/ScanTypes.h"

// Collects, filters and sizes the tags and runs the assembly; 1 when the
// result list holds at least one volume.
int HandFoundInfo(ScanRunState& runState, PartInfoList& results);
// Hands the volumes to the result set.
void SetScanResults(ScanRunState& runState, PartInfoList& results);

void FilterTagsBySelectedTypes(std::vector<SectorInfo>& tags);
void EstimateFileTagSizes(std::vector<SectorInfo>& tags);
void EstimateFileTagSizes(const PartInfo& device, std::vector<SectorInfo>& tags);
// Bytes from the entry to the next hit (video fragments passed over), or to
// the end of the device record; at most 1800 MiB.
uint64_t GetSizeToNextTag(const PartInfo& device, const std::vector<SectorInfo>& tags, uint32_t index);

// A volume of files found without a file system (file-system code 14) on
// the scanned device: the carved files, the rebuilt videos.
PartInfo MakeFoundFilesVolume(const WString& name, const WString& devicePath);
int BuildFindFileResult(const WString& devicePath, std::vector<SectorInfo>& tags, PartInfoList& volumes);
void DropNestedFileTags(std::vector<SectorInfo>& tags);
struct KnownFileStart {
    uint64_t sector = 0;
    int type = 0;
};
int CollectKnownFileStarts(const PartInfoList& volumes, std::vector<KnownFileStart>& out, uint32_t& count);
void DropTagsOfKnownFiles(const PartInfoList& volumes, std::vector<SectorInfo>& tags);
void AddFileTagsToResult(PartInfo& result, const std::vector<SectorInfo>& tags);

// The signature-result tree: one carved file under its type folder (and the
// type folder under its group folder), and the tidying after the last one.
// meta: the file's details (FoundFileMeta) or null; truncated: its structure
// broke off before its end.
void AddFoundFile(PartInfo& findFile, uint64_t startSector, uint64_t size, int type, const FoundFileMeta* meta,
                  bool truncated = false);
void EnsureTypeFolder(PartInfo& findFile, int type);
void PruneTypeFolders(PartInfo& findFile);
// The result set's insert of a carved file found during the scan (installed
// with the engine): under its type folder, as at the end of the scan, and
// only of the types the set keeps by the run's ShowAllFile.
void InsertLiveFoundFile(PartInfo& findFile, uint64_t startSector, uint64_t size, int type,
                         const FoundFileMeta* meta, bool truncated);
