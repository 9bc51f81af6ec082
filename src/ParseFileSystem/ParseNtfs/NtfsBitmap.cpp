/*
 * Loads the volume's $Bitmap and answers questions about it. LoadNtfsBitmap finds the MFT, reads
 * record 6, joins its unnamed $DATA extents into runs and reads them through a temporary own-runs
 * node with the regular stream reader. CountUsedClusters counts set bits. NtfsRangeHasFreeCluster
 * maps a sector range onto clusters and looks for a clear bit.
 */
#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"

#include <algorithm>

#include "ParseFileSystem/ParseNtfs/NtfsData.h"

namespace kv::ntfs {

uint64_t CountUsedClusters(std::span<const uint8_t> bitmap, uint64_t totalClusters)
{
    // Bits past either the map's end or the volume's cluster count are not counted.
    const uint64_t bits = std::min<uint64_t>(totalClusters, uint64_t(bitmap.size()) * 8);
    uint64_t used = 0;
    const uint64_t whole = bits / 8;
    // Whole bytes are counted at once, then the leftover bits one by one. For example, bits = 13
    // counts byte 0 whole, then bits 8..12 of byte 1.
    for (uint64_t i = 0; i < whole; ++i)
        used += static_cast<uint64_t>(__builtin_popcount(bitmap[i]));
    for (uint64_t b = whole * 8; b < bits; ++b)
        used += (bitmap[b / 8] >> (b % 8)) & 1;
    return used;
}

bool LoadNtfsBitmap(RunState* runState, SectorSource& dev, const PartInfo& vol, std::vector<uint8_t>& bitmap)
{
    bitmap.clear();
    NtfsVolume v;
    std::vector<NtfsRun> mft;
    if (!VolumeFromPart(vol, v) || !FindMftRuns(dev, v, mft))
        return false;
    std::vector<uint8_t> rec;
    if (ReadMftRecordAt(dev, v, mft, kRecBitmap, rec) != FixupResult::Ok)
        return false;
    MftRecordInfo info;
    if (!DecodeMftRecord(Bytes(rec.data(), rec.size()), kRecBitmap, info))
        return false;
    std::vector<NtfsRun> runs;
    uint64_t size = 0;
    if (info.data.empty() || info.data.front().resident)
        return false;
    // A resident or missing $DATA, an empty stream, or one above 4 GiB is refused.
    if (!JoinDataExtents(v, info.data, runs, size) || size == 0 || size > (1ull << 32))
        return false;
    // One bit per cluster of the volume (in whole 8-byte words): a larger
    // claim describes nothing and is not read.
    size = std::min<uint64_t>(size, (v.boot.TotalClusters() + 63) / 64 * 8);
    FileNode node{};
    SetNodeFragments(node, runs);
    node.flags = NODE_OWN_RUNS | NODE_IN_USE;
    node.size = size;
    bitmap.resize(size);
    const NtfsReadResult r = ReadNtfsStream(dev, vol, node, 0, std::span<uint8_t>(bitmap.data(), bitmap.size()), runState);
    // The temporary node is cleared on both outcomes, before the result is judged.
    ClearFileNode(&node);
    // A partial read is not kept: the map is emptied so no cluster is taken as in use on the
    // strength of unread bytes.
    if (r.status != NtfsReadStatus::Ok || r.bytes != size) {
        bitmap.clear();
        return false;
    }
    return true;
}

bool LoadNtfsBitmap(RunState* runState, const PartInfo& vol, std::vector<uint8_t>& bitmap)
{
    bitmap.clear();
    DevHandle h;
    if (!vol.OpenDevice(h))
        return false;
    DevSectorSource src(h);
    const bool ok = LoadNtfsBitmap(runState, src, vol, bitmap);
    // The device is opened only for this one load and closed before returning.
    h.Close();
    return ok;
}

} // namespace kv::ntfs

int NtfsRangeHasFreeCluster(const PartInfo& vol, std::span<const uint8_t> bitmap, uint64_t first, uint64_t last)
{
    // Without a map nothing is known, so the range counts as possibly free and the caller scans
    // it.
    if (bitmap.empty())
        return 1;
    kv::ntfs::NtfsVolume v;
    // When the volume's geometry cannot be read, one sector per cluster is assumed.
    const uint64_t c = kv::ntfs::VolumeFromPart(vol, v) ? v.boot.sectorsPerCluster : 1;
    const uint64_t s = vol.firstSector;
    if (vol.sectorCount == 0 || last < first)
        return 0;
    const uint64_t e = s + vol.sectorCount - 1;
    if (last < s || first > e)
        return 0;
    // The range is clipped to the volume first. For example, with the volume at sector 2048 and 8
    // sectors per cluster, sectors 2056..2071 give clusters 1..2.
    first = std::max(first, s);
    last = std::min(last, e);
    const uint64_t c0 = (first - s) / c;
    uint64_t c1 = (last - s) / c;
    // Clusters past the map's end are not examined; a range that starts there reports 0.
    const uint64_t maxCluster = uint64_t(bitmap.size()) * 8 - 1;
    if (c0 > maxCluster)
        return 0;
    c1 = std::min(c1, maxCluster);
    uint64_t k = c0;
    while (k <= c1) {
        // A byte-aligned group of eight clusters that lies wholly in the range is checked at once
        // against 0xFF.
        if (k % 8 == 0 && k + 7 <= c1) {
            if (bitmap[k / 8] != 0xFF)
                return 1;
            k += 8;
            continue;
        }
        if (!((bitmap[k / 8] >> (k % 8)) & 1))
            return 1;
        ++k;
    }
    return 0;
}
