// Follow-ups on structure hits while the scan runs: the blocks around boot
// sectors are read next, and runs of blocks full of MFT records become lost
// NTFS volumes in the results as soon as no neighbouring block can extend
// them.
#include <algorithm>
#include <map>

#include "Base/ByteOrder.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/BootSectorRaw.h"
#include "results/ResultSet.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/LostNtfs.h"
#include "scan/rebuild/MftRegions.h"

namespace {

// Candidate regions by block first sector: the block's FILE-record hits
// (copies sharing the store's keys, which live until the store is freed).
std::map<uint64_t, std::vector<SectorInfo>> g_MftRegionList;

const uint8_t* SectorCopy(const SectorInfo& e) { return reinterpret_cast<const uint8_t*>(uintptr_t(e.detail)); }

// A block next to a run that the scan may still read and that could
// extend it.
bool MayStillGrow(uint64_t block)
{
    const uint64_t index = block / kBlockSectors;
    return block >= g_ScanRun.rangeStart.load() && block <= g_ScanRun.rangeEnd.load() && index < g_ScanRun.blockStateCount &&
           GetBlockState(index) != BLOCK_DONE;
}

int HandOverRun(uint64_t firstBlock, uint64_t lastBlock, std::vector<SectorInfo>& out)
{
    std::vector<SectorInfo> hits;
    for (auto it = g_MftRegionList.lower_bound(firstBlock); it != g_MftRegionList.end() && it->first <= lastBlock; ++it)
        hits.insert(hits.end(), it->second.begin(), it->second.end());
    RemoveMftHitRegions(firstBlock, lastBlock);
    return hits.empty() ? 0 : CollectRegionMftHits(hits, out);
}

void QueueIfValid(uint64_t base, uint64_t add)
{
    if (base <= UINT64_MAX - add)
        QueueBlockFirst(base + add);
}

} // namespace

void QueueBootSectorNeighbours(const std::vector<SectorInfo>& entries)
{
    const uint64_t deviceSectors = CurrentScan() ? CurrentScan()->source.deviceSectors : 0;
    for (const SectorInfo& e : entries) {
        const int kind = e.kind;
        if ((kind != STRUCT_NTFS_DBR && kind != STRUCT_FAT16_DBR && kind != STRUCT_FAT32_DBR) || !SectorCopy(e))
            continue;
        const uint64_t s = e.sector;
        const kv::ByteSpan b(SectorCopy(e), kSectorBytes);
        if (s > kBlockSectors)
            QueueBlockFirst(s - kBlockSectors);
        FatBootSector fat;
        ReadFatBootSector(b, fat);
        // A FAT total counts the volume's own sectors.
        const uint64_t total = kind == STRUCT_NTFS_DBR ? kv::ReadLe64(b, kv::bootraw::kNtfsTotalSectors)
                                                       : uint64_t{fat.totalSectors32} * fat.SectorScale();
        // A total beyond the device is no volume's: nothing is read for it.
        if (total == 0 || (deviceSectors != 0 && total > deviceSectors))
            continue;
        QueueIfValid(s, total);
        QueueIfValid(s, total + kBlockSectors);
        if (kind == STRUCT_NTFS_DBR && s > total) {
            QueueBlockFirst(s - total);
            if (s - total >= kBlockSectors)
                QueueBlockFirst(s - total - kBlockSectors);
        }
    }
}

void AddMftHitRegion(uint64_t blockLba, int, const std::vector<SectorInfo>& entries)
{
    std::vector<SectorInfo>& region = g_MftRegionList[blockLba];
    region.clear();
    for (const SectorInfo& e : entries)
        if (e.kind == STRUCT_FILE_RECORD)
            region.push_back(e);
}

bool HaveMftCandidateRegions() { return !g_MftRegionList.empty(); }

int CheckMftRunBefore(uint64_t f, std::vector<SectorInfo>& out)
{
    if (f == 0 || g_MftRegionList.empty() || f < g_MftRegionList.begin()->first || f < kBlockSectors)
        return 0;
    auto it = g_MftRegionList.find(f - kBlockSectors);
    if (it == g_MftRegionList.end())
        return 0;
    const uint64_t last = it->first;
    uint64_t first = last;
    while (it != g_MftRegionList.begin()) {
        auto prev = std::prev(it);
        if (prev->first + kBlockSectors != it->first)
            break;
        it = prev;
        first = it->first;
    }
    if (first >= kBlockSectors && MayStillGrow(first - kBlockSectors))
        return 0;
    return HandOverRun(first, last, out);
}

int CheckMftRunAfter(uint64_t f, std::vector<SectorInfo>& out)
{
    if (g_MftRegionList.empty() || f >= g_MftRegionList.rbegin()->first || f > UINT64_MAX - kBlockSectors)
        return 0;
    auto it = g_MftRegionList.find(f + kBlockSectors);
    if (it == g_MftRegionList.end())
        return 0;
    const uint64_t first = it->first;
    uint64_t last = first;
    for (auto next = std::next(it); next != g_MftRegionList.end() && next->first == last + kBlockSectors; ++next)
        last = next->first;
    if (last <= UINT64_MAX - kBlockSectors && MayStillGrow(last + kBlockSectors))
        return 0;
    return HandOverRun(first, last, out);
}

void RemoveMftHitRegions(uint64_t first, uint64_t last)
{
    g_MftRegionList.erase(g_MftRegionList.lower_bound(first), g_MftRegionList.upper_bound(last));
}

void ClearMftHitRegions() { g_MftRegionList.clear(); }

int CollectRegionMftHits(std::vector<SectorInfo>& hits, std::vector<SectorInfo>& out)
{
    out.clear();
    if (hits.empty())
        return 0;
    // Records of tables that parsed volumes explain (the NTFS parser reports
    // each $MFT extent it meets).
    for (SectorInfo& e : hits)
        if (InKnownMftExtent(e.sector))
            e.kind = STRUCT_NONE;
    for (const SectorInfo& e : hits)
        if (e.kind == STRUCT_FILE_RECORD)
            out.push_back(e);
    return out.empty() ? 0 : 1;
}

void AddNtfsPartsFromMftHits(ScanRunState& runState, std::vector<SectorInfo>& hits)
{
    const uint32_t n = g_ResultSet.EntryCount();
    if ((n > 10 && hits.size() < 1024) || (n > 20 && hits.size() < 10240) || n > 49)
        return;
    PartInfoList volumes;
    if (!BuildNtfsPartsFromMftRuns(CurrentScan()->source.devicePath, volumes, hits, 50 - n))
        return;
    for (PartInfo& v : volumes)
        g_ResultSet.AddPartResultChecked(&runState, v, 1);
}
