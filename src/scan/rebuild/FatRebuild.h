// FAT volumes from the directory sectors a deep scan found: each hit keeps a
// short key of its sector; at the end of the scan the hits become runs of
// consecutive directory sectors, which give lost folders to the FAT volumes
// they lie in, and, by votes on where cluster 2 lies and how large clusters
// are, rebuild the volumes whose boot sector and FATs are gone.
#pragma once

#include <cstdint>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

enum FatDirKeyKind : uint32_t {
    FAT_KEY_ROOT = 1,   // a volume label is the first entry
    FAT_KEY_SUBDIR = 2, // the sector starts with "." and ".."
    FAT_KEY_OTHER = 3,
};

// The detail of a FAT-directory hit; 28 bytes as the saved-scan file keeps it.
#pragma pack(push, 1)
struct FatDirKey {
    uint32_t kind = 0;
    uint32_t time = 0;           // PackedDateTime: creation of the last short entry
    uint32_t ownCluster = 0;     // "." (subdirectories)
    uint32_t parentCluster = 0;  // ".."
    uint32_t highestCluster = 0; // of the short entries' first clusters
    uint8_t shortCount = 0;
    uint8_t longNameCount = 0;
    uint8_t folderCount = 0;
    uint8_t reserved[5] = {};
};
#pragma pack(pop)
static_assert(sizeof(FatDirKey) == 28, "the saved-scan file keeps 28 bytes");

// The key of one directory sector; false when the sector cannot be a FAT
// directory sector (two entries starting at one cluster, a label out of
// place, a cluster out of range, neither a short entry nor a full sector).
bool MakeFatDirKey(const uint8_t* sector, FatDirKey& key);

// A run of consecutive directory sectors: its first sector, its length and
// the first sector's key with the later sectors merged in.
struct FatDirRun {
    uint64_t sector = 0;
    uint64_t length = 0;
    FatDirKey key;
};
using FatDirRuns = std::vector<FatDirRun>;

// The FAT-directory hits (in sector order) as runs; runs whose first sector a
// parse has read are dropped.
void CollectFatDirHits(const std::vector<SectorInfo>& hits, FatDirRuns& runs);

struct FatGeometryVote {
    uint64_t votes = 0;
    uint64_t dataStart = 0; // the sector of cluster 2
    uint64_t spc = 0;       // sectors per cluster
};
// Votes of the subdirectory runs, best first, weak ones dropped.
void EstimateFatGeometries(const FatDirRuns& runs, std::vector<FatGeometryVote>& votes);

// The run each run's ".." names (by own cluster), or -1; a run naming itself
// gets none.
std::vector<int64_t> LinkDirHitParents(const FatDirRuns& runs);

// One FAT32 table the scan found and measured.
struct FatTableHit {
    uint64_t sector = 0;
    uint32_t sectors = 0;
    std::vector<uint8_t> bytes;
};
// Whether the directories of a rebuilt volume (root run first) agree with a
// table: more than 31 entries whose chains fit. Walks subfolders with a loop.
int ScoreDirsAgainstFat(DevHandle& dev, const FatDirRuns& group, uint32_t spc, const FatTableHit& table);

// Builds the volume of cluster size spc whose cluster 2 is dataStart from its
// runs; 1 when it lists at least one node.
int BuildRebuiltFatVolume(DevHandle& dev, FatDirRuns& runs, const FatTableHit* table, uint64_t dataStart,
                          uint32_t spc, PartInfo& out);

// Gives the FAT relocation what the scan knows: kinds at cluster starts, the
// signature matcher, the sector fill map and directory hits.
void InstallFatRelocHooks();

// ---- the scan's entries (ScanHooks.h)

// The key of a FAT-directory hit; false, with the kind set to STRUCT_NONE,
// when the sector is no directory sector.
bool BuildFatDirKey(SectorInfo& entry, const uint8_t* sector);
void FreeFatDirKey(void* key);
// Lost folders for the FAT volumes in out, rebuilt volumes appended to it.
void RebuildFatFromHits(DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out);
