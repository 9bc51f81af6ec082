/*
 * Checks an NTFS boot sector and turns its geometry into NtfsBootInfo. The cluster, record and
 * index sizes are stored as signed bytes: a positive value is a count, a negative one a power of
 * two. The decoding here refuses values outside the supported ranges.
 */
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"

namespace kv::ntfs {
namespace {

// Clusters-per-record style byte: positive = clusters, negative = 2^-n bytes.
uint64_t SizeFromClusterByte(uint8_t raw, uint64_t clusterBytes)
{
    // For example, 0xF6 is -10, giving 1024 bytes, and 2 gives two clusters. Zero, or a shift
    // outside 9..16, gives 0, which the caller refuses.
    const int8_t v = static_cast<int8_t>(raw);
    if (v > 0)
        return uint64_t(v) * clusterBytes;
    const int shift = -v;
    return shift >= 9 && shift <= 16 ? (1ull << shift) : 0;
}

bool IsPow2(uint64_t v) { return v && (v & (v - 1)) == 0; }

} // namespace

bool DecodeNtfsBoot(Bytes s, NtfsBootInfo& out)
{
    out = {};
    if (s.size() < 512 || Le32(s, 3) != 0x5346544E) // "NTFS"
        return false;
    out.bytesPerSector = Le16(s, 0x0B);
    uint32_t spc = Le8(s, 0x0D);
    // Cluster sizes above 64 KiB are stored as a negative shift.
    if (spc > 0x80)
        spc = (256 - spc) <= 12 ? (1u << (256 - spc)) / 512 : 0;
    if (out.bytesPerSector != 512 || !IsPow2(spc))
        return false;
    out.sectorsPerCluster = spc;
    out.totalSectors = Le64(s, 0x28);
    out.mftCluster = Le64(s, 0x30);
    out.mirrCluster = Le64(s, 0x38);
    const uint64_t rec = SizeFromClusterByte(Le8(s, 0x40), out.ClusterBytes());
    const uint64_t idx = SizeFromClusterByte(Le8(s, 0x44), out.ClusterBytes());
    if (rec < 512 || rec > 65536 || !IsPow2(rec))
        return false;
    out.recordBytes = static_cast<uint32_t>(rec);
    // Unlike the record size, a bad index size does not refuse the sector; 4096 is used instead.
    out.indexBytes = idx >= 512 && idx <= 65536 && IsPow2(idx) ? static_cast<uint32_t>(idx) : 4096;
    return out.totalSectors != 0;
}

} // namespace kv::ntfs
