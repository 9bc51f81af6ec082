// The NTFS boot sector as the parsers use it: geometry, where the master
// file table lies and how large its records are.
#pragma once

#include <cstdint>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

struct NtfsBootInfo {
    uint16_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0; // 512-byte sectors per cluster
    uint64_t totalSectors = 0;
    uint64_t mftCluster = 0;
    uint64_t mirrCluster = 0;
    uint32_t recordBytes = 0;       // MFT record size
    uint32_t indexBytes = 0;        // index buffer size
    uint64_t ClusterBytes() const { return uint64_t(sectorsPerCluster) * 512; }
    uint64_t TotalClusters() const { return sectorsPerCluster ? totalSectors / sectorsPerCluster : 0; }
};

// Decodes the fields of a boot sector. False when the sector is not one we
// can work with: no "NTFS" id, a sector size other than 512, a cluster size
// that is not a power of two, or a record size outside 512..65536 bytes.
bool DecodeNtfsBoot(Bytes sector, NtfsBootInfo& out);

} // namespace kv::ntfs
