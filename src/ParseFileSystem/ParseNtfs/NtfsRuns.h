// Mapping pairs (the run lists of non-resident attributes) and their sector
// runs. A run list of a deleted or damaged record may point anywhere: the
// sector conversion checks every run against the volume and cuts the list at
// the first run that leaves it, keeping what can be trusted.
#pragma once

#include <cstdint>
#include <vector>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

struct MappingPair {
    int64_t offset = 0;   // relative to the previous run's first cluster
    uint64_t count = 0;   // clusters
    bool sparse = false;  // no offset bytes: a hole that reads as zeros
};

// One run of a file (the FileRun of the data-extent layer as NTFS fills it).
struct NtfsRun {
    int64_t clusterOffset = 0; // as decoded; kSparseClusterOffset for a hole
    uint64_t clusterCount = 0;
    uint64_t lcn = 0;          // absolute first cluster (0 for a hole)
    uint64_t startSector = 0;  // relative to the device handle; holes lie past 2^44 clusters
    uint64_t sectorCount = 0;
    bool sparse = false;
    uint32_t lastSectorBytes = 0; // of its last sector, the bytes that are data (0: all); as in FileRun
};

struct RunGeometry {
    uint64_t firstSector = 0;    // the volume's first sector on the handle
    uint32_t sectorsPerCluster = 0;
    uint64_t totalClusters = 0;  // 0 = unknown (no upper check)
};

// Decodes pairs up to the 0 header byte or the end of the bytes. A pair that
// runs past the bytes, a count or offset field wider than 8 bytes, or a count
// of 0 ends the list; *damaged is set then.
std::vector<MappingPair> ParseMappingPairs(Bytes bytes, bool* damaged = nullptr);
// Empties runs and appends one run per pair (offset and count only). True
// when at least one run was appended.
bool DecodeMappingPairs(Bytes bytes, std::vector<NtfsRun>& runs);
// Fills the absolute cluster, start sector and sector count of every run.
// False when a run lay outside the volume (or before cluster 0); the list is
// then cut before it.
bool RunsToSectors(const RunGeometry& geo, std::vector<NtfsRun>& runs);
// DecodeMappingPairs + RunsToSectors. False when nothing usable remains;
// *cut tells that the list was shortened.
bool DecodeRunList(Bytes bytes, const RunGeometry& geo, std::vector<NtfsRun>& runs, bool* cut = nullptr);

// A hole in a NODE_OWN_RUNS fragment array is a start sector past 2^44.
bool IsSparseSector(uint64_t sector);

} // namespace kv::ntfs
