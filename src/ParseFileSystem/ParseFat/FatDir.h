// FAT directories: the walk over a volume's folders (iterative, each
// directory read once per parse), the nodes made from their entries, long
// and short names, and the set of directory sectors a parse has read that
// the deep scan shares. Entries are decoded by ParseFileSystem/FatDirEntry.h,
// the same decoder the structure-sector recogniser uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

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
