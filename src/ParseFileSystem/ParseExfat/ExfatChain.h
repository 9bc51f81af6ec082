// The exFAT FAT and allocation bitmap a parse keeps in the record's tree, and
// the clusters of directories and files: along the FAT, or one after another
// for a stream that says its clusters are contiguous. Cluster numbers are
// checked against the heap and chains are walked with a visited set.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "Base/SectorRange.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/FileRun.h"
#include "device/PartInfo.h"

int LoadExfatFat(kv::SectorSource& dev, PartInfo& part);
int FindExfatBitmapEntry(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                         uint32_t& cluster, uint64_t& length);
int LoadExfatBitmap(kv::SectorSource& dev, PartInfo& part);

// The directory's clusters from the FAT (contiguous: from the first on),
// at most byteLimit bytes and never more than the format's 256 MiB; with
// stopAt, up to the first cluster that set holds (a walk's clusters already
// read), so an overlapping folder is not listed whole only to be cut.
void GetExfatDirClusters(const PartInfo& part, uint32_t firstCluster, std::vector<uint32_t>& out,
                         uint64_t byteLimit, bool contiguous = false, const kv::SectorRangeSet* stopAt = nullptr);
int ReadExfatClusters(std::atomic<int>* runState, kv::SectorSource& dev, const PartInfo& part,
                      const std::vector<uint32_t>& clusters, uint8_t* buffer);

int GetExfatClusters(const PartInfo& part, const FileNode& node, uint32_t firstCluster, std::vector<uint32_t>& out,
                     uint64_t size);
int GetExfatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out);
int GetExfatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out);

// Tells the check of deleted files' data (device/DeletedData.h) the
// volume's bitmap and where a deleted file's clusters lie.
void RegisterExfatDeletedData();

// The format's largest directory.
inline constexpr uint64_t kMaxExfatDirBytes = 256ull << 20;
