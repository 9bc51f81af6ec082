// FAT directories: the walk over a volume's folders (iterative, each
// directory read once per parse), the nodes made from their entries, long
// and short names, and the set of directory sectors a parse has read that
// the deep scan shares. Entries are decoded by ParseFileSystem/FatDirEntry.h,
// the same decoder the structure-sector recogniser uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

// --- relocation of deleted FAT32 entries that lost their high word -------
// A state per parse: the kind found at each cluster's first sector.
struct FatRelocState;
// What the deep scan knows, installed by the scan; unset hooks know nothing.
struct FatRelocHooks {
    // Whether the scan's store and fill map describe the record's device;
    // the hooks below that read them are used only then.
    bool (*scanCovers)(const PartInfo& part) = nullptr;
    // Calls fn(sector, kind) for the scan's entries in [first, last].
    void (*forEachKind)(uint64_t first, uint64_t last, const std::function<void(uint64_t, uint8_t)>& fn) = nullptr;
    // The file type that starts in the sector, or FILE_TYPE_UNKNOWN.
    int (*classify)(const uint8_t* sector, uint64_t lba) = nullptr;
    // 1 when the fill map confirms a file of that size ends where it should.
    int (*fileEndConfirmed)(uint64_t firstSector, uint64_t size) = nullptr;
    // The fill map's value of a sector; false when it does not cover it.
    bool (*fillValue)(uint64_t sector, uint8_t& value) = nullptr;
    // The ".." cluster of a directory hit at the sector; false when none.
    bool (*dirHitParent)(uint64_t sector, uint32_t& parentCluster) = nullptr;
    // A scan runs or is paused: the matcher's related kinds count as a match.
    bool (*scanActive)() = nullptr;
};
void SetFatRelocHooks(const FatRelocHooks& hooks);
// Builds the state for a FAT32 (or rebuilt) record; 0 and null otherwise.
int BuildClusterTypeMap(FatRelocState*& state, PartInfo& part);
void FreeClusterTypeMap(FatRelocState* state);
int IsRelocCandidate(const FileNode* node, int deletedFiles);
// Gives the deleted folders (and, with deletedFiles, the deleted files) among
// ids [firstId, endId) whose first cluster has no high word the cluster they
// most likely had, each from its own evidence and never inside the run of
// another deleted file whose place is settled. A deleted file left with only
// a live file's clusters, another file's run or never-written clusters gets
// first cluster 0: no data. 1 when every id was handled; the run word (null:
// never stopped) set to stop ends it, between files and within the search.
int RelocateFatFiles(FatRelocState* state, std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                     uint32_t firstId, uint32_t endId, int deletedFiles);

// Directories whose first cluster has no chain (no FAT copy, as in a volume
// rebuilt from the scan's hits, or a cluster the FAT calls free, as a lost
// folder's) are read as far as the run of directory sectors that starts at
// their first sector reaches (first sector -> sectors); null: one cluster.
// For the calling thread; gives the previous setting back for the caller to
// restore.
const std::unordered_map<uint64_t, uint64_t>* SetFatDirExtents(const std::unordered_map<uint64_t, uint64_t>* extents);

// Lists the directory at firstCluster (0 = the root) and every folder below
// it, live or deleted, under parentId. Every directory cluster reached is
// appended to readList, and its first sector marked in finds (when given):
// the scan drops directory hits a parse has covered. A parse does not skip
// what finds holds (each keeps its own visited set), so parsing a volume
// twice lists it twice. Walks that share a visited set read each directory
// once between them: the first to reach one lists it. 0 when the first
// directory could not be read.
int ParseFatDirTree(std::atomic<int>* runState, kv::SectorSource& dev, FatRelocState* reloc, PartInfo& part,
                    uint32_t firstCluster, uint32_t parentId, int link, int deletedFiles,
                    std::vector<uint64_t>& readList, kv::ParseFinds* finds,
                    std::unordered_set<uint64_t>* visited = nullptr);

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
