// The exFAT parser: lists the live and deleted entry sets of a volume into
// its record's node store, keeps the FAT and the allocation bitmap in the
// record, gives the extents of found files, the label and the partition
// records, and holds the validators of exFAT directory sectors that the
// deep scan shares.
//
// Node data starts are relative to the volume (heap offset + cluster); the
// runs are absolute on the record's device. Entry sets count only when their
// checksum holds; cluster numbers are checked against the heap, chains are
// walked with a visited set, and every directory is read once per parse.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "results/FileRun.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

constexpr int EXFAT_REBUILD_MODE = 1;

struct ExfatGeometry {
    uint64_t first = 0;         // the volume's first sector on the device
    uint64_t volumeLength = 0;  // sectors, cut to the record
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t heapOffset = 0;
    uint32_t clusterCount = 0;  // clusters 2 .. count + 1 exist
    uint32_t rootCluster = 0;
    uint32_t spc = 0;           // sectors per cluster

    bool IsCluster(uint64_t c) const { return c >= 2 && c <= static_cast<uint64_t>(clusterCount) + 1; }
    uint64_t ClusterSectorRel(uint64_t c) const { return heapOffset + (c - 2) * spc; }
    uint64_t ClusterSector(uint64_t c) const { return first + ClusterSectorRel(c); }
    uint64_t ClusterBytes() const { return static_cast<uint64_t>(spc) * 512; }
};

// 1 when the boot sector describes a volume of 512-byte sectors whose FAT
// and cluster heap lie inside it. sectorLimit (0 = none) cuts the length.
int GetExfatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, ExfatGeometry& out);
int GetExfatGeometry(const PartInfo& part, ExfatGeometry& out);

// --- directory sectors already parsed (shared with the scan) ---------------
void AddExfatDirLba(uint64_t sector);
bool IsExfatDirLbaKnown(uint64_t sector);
void ClearExfatDirLbaSet();
std::vector<uint64_t> GetExfatDirLbaSet();
void SetExfatDirLbaSet(const std::vector<uint64_t>& sectors);

// --- listing -------------------------------------------------------------
int ParseExfatFileSys(std::atomic<int>* runState, PartInfo& part);
int ParseExfatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part);
int LoadExfatFat(kv::SectorSource& dev, PartInfo& part);
int FindExfatBitmapEntry(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                         uint32_t& cluster, uint64_t& length);
int LoadExfatBitmap(kv::SectorSource& dev, PartInfo& part);
// Reads the directory at firstCluster (up to byteLimit bytes) and walks it.
int ParseExfatDirAtCluster(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                           uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, int mode);
// The directory's clusters from the FAT (contiguous: from the first on),
// at most byteLimit bytes and never more than the format's 256 MiB.
void GetExfatDirClusters(const PartInfo& part, uint32_t firstCluster, std::vector<uint32_t>& out,
                         uint64_t byteLimit, bool contiguous = false);
int ReadExfatClusters(std::atomic<int>* runState, kv::SectorSource& dev, const PartInfo& part,
                      const std::vector<uint32_t>& clusters, uint8_t* buffer);
// Walks the entry sets of a directory buffer and of every folder below it.
// 0 only when rebuild mode refuses the first sector.
int WalkExfatDir(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, std::span<const uint8_t> entries,
                 uint32_t parentId, int mode);
void SetExfatNodeTimes(const uint8_t* fileEntry, FileNode& node);
void SetExfatPartSummary(PartInfo& part);
// The checksum of an entry set of secondaryCount + 1 entries, with every
// type byte taken as in use (a deletion clears that bit only).
uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t secondaryCount);

// --- extents, label, records, validators -----------------------------------
int GetExfatClusters(const PartInfo& part, const FileNode& node, uint32_t firstCluster, std::vector<uint32_t>& out,
                     uint64_t size);
int GetExfatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out);
int GetExfatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out);
int ReadExfatLabel(kv::SectorSource& dev, PartInfo& part);
int ReadExfatLabel(DevHandle& dev, PartInfo& part);
int MakeExfatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out);
int FillExfatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                      uint64_t sectorLimit, PartInfo& out);
int CheckExfatBootAt(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first);
// Sector validators (512 bytes): complete sets from a slot on, and the order
// of one set that runs past the sector's end.
int CheckExfatEntrySets(const uint8_t* sector, int startSlot);
int CheckExfatSetOrder(const uint8_t* sector);
// Entry 0 a label, 1 the bitmap, 2 the up-case table, then sound sets.
int IsExfatRootStart(const uint8_t* sector);

void RegisterExfatFileSys();
