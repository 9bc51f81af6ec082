// The FAT16/FAT32 parser: lists the live and deleted entries of a volume into
// its record's node store, keeps the first FAT in the record for the extents
// of its files, and gives the label, the free space, the partition records of
// FAT volumes and the free-cluster test of the free-space scan.
//
// Sector numbers are absolute on the record's device (the record's first
// sector P is added). Everything read from the volume is hostile: cluster
// numbers are checked against the volume's cluster count, chains are walked
// with a visited set, directories are read once per parse.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "results/FileRun.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

// The layout of a FAT volume from its boot sector.
struct FatGeometry {
    int fileSys = FS_NONE;       // FS_FAT16, FS_FAT32 or FS_FAT32_REBUILT
    uint64_t first = 0;          // P
    uint32_t reserved = 0;       // R
    uint32_t fatCount = 0;       // N
    uint32_t rootEntries = 0;    // E
    uint32_t fatSectors = 0;     // F
    uint32_t spc = 0;            // S
    uint64_t totalSectors = 0;   // T (u32 at 32, else the u16 at 19), cut to the record
    uint32_t rootCluster = 0;    // FAT32
    uint64_t rootDirSectors = 0; // RD
    uint64_t dataStart = 0;      // D, the sector of cluster 2
    uint64_t clusterCount = 0;   // C: clusters 2 .. C + 1 exist

    bool IsFat16() const { return fileSys == FS_FAT16; }
    bool IsCluster(uint64_t c) const { return c >= 2 && c <= clusterCount + 1; }
    uint64_t ClusterSector(uint64_t c) const { return dataStart + (c - 2) * spc; }
    uint64_t ClusterBytes() const { return static_cast<uint64_t>(spc) * 512; }
    uint64_t FatStart() const { return first + reserved; }
    uint64_t RootDirStart() const { return first + reserved + static_cast<uint64_t>(fatCount) * fatSectors; }
    bool IsEndOfChain(uint32_t v) const { return IsFat16() ? v >= 0xFFF8 : (v & 0x0FFFFFFF) >= 0x0FFFFFF8; }
};

// 1 when the boot sector describes a volume that can be read: sectors per
// cluster not 0, at least one FAT of at least one sector, and the FATs and
// the root directory inside the volume with room for a cluster after them.
// fileSys 0 takes FAT32 when the root-entry count is 0, else FAT16.
// sectorLimit (0 = none) cuts the total to the record's size.
int GetFatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, int fileSys,
                   FatGeometry& out);
int GetFatGeometry(const PartInfo& part, FatGeometry& out);

// Entry c of a FAT copy (u16 on FAT16, u32 with the top four bits cleared on
// FAT32); present is false when the copy does not reach it.
uint32_t FatCopyEntry(const uint8_t* fat, size_t fatBytes, const FatGeometry& g, uint64_t c, bool& present);

// --- the used-sector set -------------------------------------------------
// First sectors of FAT copies and of every directory cluster a parse read,
// kept until the scan empties it. The scan uses it to drop directory hits a
// parse has covered; a parse does not skip what is in it (each parse keeps
// its own visited set), so parsing a volume twice lists it twice.
void MarkFatSectorUsed(uint64_t sector);
bool IsFatSectorUsed(uint64_t sector);
void ClearFatDirLbaSet();
std::vector<uint64_t> GetFatDirLbaSet();

// --- the relocation seams (deleted FAT32 files that lost their high word) --
// SEAM: the FAT deleted-file relocation replaces these stand-ins.
struct FatRelocState;
int BuildClusterTypeMap(FatRelocState* state, PartInfo& part);
void FreeClusterTypeMap(FatRelocState* state);
int RelocateFatFiles(FatRelocState* state, int runState, kv::SectorSource& dev, PartInfo& part, uint32_t firstId,
                     uint32_t endId, int deletedFiles);

// --- listing -------------------------------------------------------------
// The parse entry of the registration table: 0 unless ParseFileSys is "1",
// the device opens and S is not 0; else ParseFatVolume's result.
int ParseFatFileSys(std::atomic<int>* runState, PartInfo& part);
// 0 when the volume is refused or the walk was stopped after the FAT loaded.
int ParseFatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part);
// Loads the first good FAT (up to 0x40000 sectors) into the record's tree.
int LoadFatCopy(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const FatGeometry& g);

// Lists the directory at firstCluster (0 = the root) and every folder below
// it, live or deleted, under parentId. Every directory cluster reached is
// appended to readList. 0 when the first directory could not be read.
int ParseFatDirTree(std::atomic<int>* runState, kv::SectorSource& dev, FatRelocState* reloc, PartInfo& part,
                    uint32_t firstCluster, uint32_t parentId, int link, int deletedFiles,
                    std::vector<uint64_t>& readList);

// The nodes of one directory buffer (entries wholly inside it).
void AddFatDirEntries(PartInfo& part, std::span<const uint8_t> buffer, uint32_t parentId, int link);
// A live long name starting at entry `first`: 1 and the name when its
// checksum matches the short entry after it; count = pieces read (at least 1).
int ReadFatLongName(std::span<const uint8_t> buffer, size_t first, WString& name, uint32_t& count);
// The 8.3 name through the configured code page, with the lower-case bits of
// byte 12; "!" first for a deleted entry. 0 for an empty name.
int MakeFatShortName(const uint8_t* entry, WString& name);
int MakeFatFileNode(PartInfo& part, const FatGeometry& g, WStringView name, uint32_t parentId, const uint8_t* entry,
                    int link);
// Keeps the earliest and latest file times and the data range in the record.
void SetPartTimeWindow(PartInfo& part);

// --- extents, free space, label, records ----------------------------------
// The runs a node stores itself (NODE_OWN_RUNS: runInfo x {u64 start, u64
// count}): 1 when any run was appended (out emptied first); 0 with out
// untouched when the node has none.
int GetStoredFragRuns(const FileNode& node, std::vector<FileRun>& out);
int GetFatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out);
int GetFatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out);
// 1 when the sector range [first, last] may hold a free cluster.
int FatRangeHasFreeCluster(const PartInfo& part, const uint8_t* fat, size_t fatBytes, uint64_t first, uint64_t last);
// The whole first FAT (at most 0x40000 sectors) in a tracked buffer the
// caller frees with FreeMem; 0 with a null buffer when it cannot be read.
int ReadFatTable(const PartInfo& part, uint8_t*& out, size_t& length);
int ReadFatTable(const PartInfo& part, kv::SectorSource& dev, uint8_t*& out, size_t& length);
int CountFatFreeSectors(PartInfo& part);
int CountFatFreeSectors(PartInfo& part, kv::SectorSource& dev);
// 1 when the root directory's first entry is a volume label.
int ReadFatLabel(kv::SectorSource& dev, PartInfo& part);
int ReadFatLabel(DevHandle& dev, PartInfo& part);
int FillFatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                    uint64_t count, PartInfo& out);
int MakeFatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out);

// Registers FAT16 and FAT32 with the file-system table (parse, label, fill).
void RegisterFatFileSys();
