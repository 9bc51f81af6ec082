// The volumes of a finished scan: the device's live partitions, the lost
// partitions that partition-table and boot-sector hits point to, the volumes
// rebuilt from MFT, FAT-directory and exFAT-directory hits, each with its
// deleted files; and the end-of-scan clean-up of hits that known structures
// already explain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

// The lost volumes that partition-table and boot-sector hits give, at most,
// at the end of a scan and among the live results (volumes found from boot
// sectors while the device is read). A disk holds a few partitions, their
// backup boot sectors and the volumes of the images stored on it; each
// volume holds its whole tree until the results are built, so a device that
// shows thousands of boot sectors must not make one tree for each.
constexpr size_t kMaxFoundParts = 256;

int HandFileTagFinded(ScanRunState& runState, const PartInfo& device, std::vector<SectorInfo>& tags,
                      PartInfoList& out);
void ParseDevParts(ScanRunState& runState, const PartInfo& device, PartInfoList& out);
// A folder or the desktop chosen as the source (scanned through its volume).
bool IsFolderSource(const PartInfo& source);
void PickPartFiles(int scanOp, PartInfo& volume, PartInfoList& out);
void BuildFoundParts(DevHandle& handle, ScanRunState& runState, const PartInfo& device,
                     std::vector<SectorInfo>& tags, PartInfoList& found);
void OrganizePartKeyInfo(DevHandle& handle, const std::vector<SectorInfo>& tags, PartInfoList& out);
void CollectPartStructTags(const std::vector<SectorInfo>& tags, std::vector<SectorInfo>& out);
void FilterFoundPartsByFs(const PartInfo& device, PartInfoList& list);
// Whether the filter keeps a found volume: its file system is analysed and
// it starts inside the device record (or in its first 2 GiB).
bool PassesFoundPartFilter(const PartInfo& device, const PartInfo& volume);
void DropEmptyFoundParts(PartInfoList& list);
int HasNamedFiles(const PartInfo& volume);
void SplitFoundPartLostFiles(PartInfoList& list);
// "%03u" subfolders of 300 children each under the lost-files folder; when
// one cannot be made, none is and the folder stays as it was.
void SplitLostFiles(PartInfo& volume);

// Hits that parsed volumes explain become STRUCT_NONE.
void DropKnownStructTags(std::vector<SectorInfo>& entries);
void MarkTagsAtSectors(std::vector<SectorInfo>& entries, std::vector<uint64_t> sectors);
// The same for the first sectors of the records of every known $MFT extent.
void MarkTagsInMftExtents(std::vector<SectorInfo>& entries);
