/*
 * Decodes NTFS mapping pairs into runs and places each run on the device in sectors.
 * ParseMappingPairs splits the header-coded pairs. DecodeMappingPairs and DecodeRunList copy them
 * into NtfsRun entries. RunsToSectors then turns the relative cluster offsets into absolute
 * clusters and sectors, cutting the list at the first run that fails its checks. Holes get start
 * sectors far past any real volume, which IsSparseSector recognises.
 */
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"

#include "device/DevHandle.h"

namespace kv::ntfs {
namespace {
// Longer holes are not a plausible file.
constexpr uint64_t kMaxSparseClusters = 1ull << 40;
} // namespace

std::vector<MappingPair> ParseMappingPairs(Bytes b, bool* damaged)
{
    std::vector<MappingPair> out;
    bool bad = false;
    size_t p = 0;
    while (p < b.size() && b[p] != 0) {
        const uint8_t h = b[p];
        // The low nibble of the header is the byte width of the count field and the high nibble
        // that of the signed offset; e.g. header 0x21 followed by 10 00 04 gives count 0x10 = 16
        // clusters and offset 0x0400 = 1024.
        const size_t cs = h & 0x0F, os = h >> 4;
        if (cs == 0 || cs > 8 || os > 8 || !Fits(b, p + 1, cs + os)) {
            bad = true;
            break;
        }
        MappingPair pair;
        pair.count = LeN(b, p + 1, cs);
        // A count of 0 or one with bit 63 set also ends the list as damaged.
        if (pair.count == 0 || (pair.count >> 63)) {
            bad = true;
            break;
        }
        if (os) {
            uint64_t raw = LeN(b, p + 1 + cs, os);
            // Sign extension: a 1-byte offset field holding 0xFF becomes -1, one cluster back from
            // the previous run.
            if (os < 8 && (raw >> (8 * os - 1)) & 1)
                raw |= ~0ull << (8 * os);
            pair.offset = static_cast<int64_t>(raw);
        } else {
            pair.offset = static_cast<int64_t>(kSparseClusterOffset);
            pair.sparse = true;
        }
        out.push_back(pair);
        p += 1 + cs + os;
    }
    if (damaged)
        *damaged = bad;
    return out;
}

bool DecodeMappingPairs(Bytes bytes, std::vector<NtfsRun>& runs)
{
    runs.clear();
    for (const MappingPair& p : ParseMappingPairs(bytes)) {
        NtfsRun r;
        r.clusterOffset = p.offset;
        r.clusterCount = p.count;
        r.sparse = p.sparse;
        runs.push_back(r);
    }
    return !runs.empty();
}

bool RunsToSectors(const RunGeometry& g, std::vector<NtfsRun>& runs)
{
    const uint64_t spc = g.sectorsPerCluster ? g.sectorsPerCluster : 1;
    // lcn is the running absolute cluster; holes do not move it, so the next real run's offset
    // still counts from the last real run.
    int64_t lcn = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        NtfsRun& r = runs[i];
        bool ok = true;
        if (r.sparse) {
            ok = r.clusterCount <= kMaxSparseClusters;
            r.lcn = 0;
            // A hole's start sector is placed kSparseClusterOffset clusters further on, far beyond
            // any real volume.
            r.startSector = g.firstSector + uint64_t(lcn < 0 ? 0 : lcn) * spc + kSparseClusterOffset * spc;
        } else {
            int64_t next;
            ok = !__builtin_add_overflow(lcn, r.clusterOffset, &next) && next >= 0;
            if (ok && g.totalClusters)
                ok = uint64_t(next) < g.totalClusters && r.clusterCount <= g.totalClusters - uint64_t(next);
            if (ok && !g.totalClusters)
                ok = uint64_t(next) < (1ull << 44) && r.clusterCount < (1ull << 44);
            if (ok) {
                lcn = next;
                r.lcn = uint64_t(next);
                r.startSector = g.firstSector + r.lcn * spc;
            }
        }
        if (!ok) {
            // Keeps the runs before i; the failing run and all after it are dropped.
            runs.resize(i);
            return false;
        }
        r.sectorCount = r.clusterCount * spc;
    }
    return true;
}

bool DecodeRunList(Bytes bytes, const RunGeometry& geo, std::vector<NtfsRun>& runs, bool* cut)
{
    runs.clear();
    bool damaged = false;
    for (const MappingPair& p : ParseMappingPairs(bytes, &damaged)) {
        NtfsRun r;
        r.clusterOffset = p.offset;
        r.clusterCount = p.count;
        r.sparse = p.sparse;
        runs.push_back(r);
    }
    const bool whole = RunsToSectors(geo, runs) && !damaged;
    if (cut)
        *cut = !whole;
    // True even when the list was cut, as long as a prefix survived.
    return !runs.empty();
}

bool IsSparseSector(uint64_t sector) { return sector > kZeroReadFirstSector; }

} // namespace kv::ntfs
