// The file allocation table: entries, chains and the extents of files, the
// copy a parse keeps in the record's tree, and the free-space questions of
// the free-space scan. Cluster numbers from the volume are checked against
// its cluster count, and chains are walked with a visited set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/FileRun.h"
#include "device/PartInfo.h"

// Entry c of a FAT copy (u16 on FAT16, u32 with the top four bits cleared on
// FAT32); present is false when the copy does not reach it.
uint32_t FatCopyEntry(const uint8_t* fat, size_t fatBytes, const FatGeometry& g, uint64_t c, bool& present);

// Loads the first good FAT (up to 0x40000 sectors) into the record's tree;
// the first sector of each copy that passed is marked in finds (when given).
int LoadFatCopy(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const FatGeometry& g,
                kv::ParseFinds* finds);

// The extents of a file or folder from its first cluster along the record's
// FAT copy.
int GetFatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out);
int GetFatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out);
// 1 when the sector range [first, last] may hold a free cluster.
int FatRangeHasFreeCluster(const PartInfo& part, const uint8_t* fat, size_t fatBytes, uint64_t first, uint64_t last);
// The whole first FAT (at most 0x40000 sectors) in a tracked buffer the
// caller frees with FreeMem; 0 with a null buffer when it cannot be read.
int ReadFatTable(const PartInfo& part, uint8_t*& out, size_t& length);
int ReadFatTable(const PartInfo& part, kv::SectorSource& dev, uint8_t*& out, size_t& length);
int CountFatFreeSectors(PartInfo& part);
// Tells the check of deleted files' data (device/DeletedData.h) the
// volume's FAT and where a deleted file's clusters lie.
void RegisterFatDeletedData();
int CountFatFreeSectors(PartInfo& part, kv::SectorSource& dev);
