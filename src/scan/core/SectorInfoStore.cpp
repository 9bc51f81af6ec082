#include "scan/core/SectorInfoStore.h"

#include <algorithm>
#include <cstring>

#include "Base/MemAlloc.h"
#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypes.h"
#include "results/FoundFileMeta.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/VideoFrag.h"

namespace {
// Site tag of the known-start lists in the tracked allocator.
constexpr uint16_t kMemTagKnownStarts = 403;
void FreeDetail(const SectorInfo& e) { FreeMem(reinterpret_cast<void*>(uintptr_t(e.detail))); }
void* DetailPtr(const SectorInfo& e) { return reinterpret_cast<void*>(uintptr_t(e.detail)); }
// A structure key by the freer of the part that built it (a plain block
// without one).
void FreeKey(void (*free)(void*), const SectorInfo& e)
{
    if (free)
        free(DetailPtr(e));
    else
        FreeDetail(e);
}
bool IsBootKind(int k)
{
    return k == STRUCT_NTFS_DBR || k == STRUCT_FAT16_DBR || k == STRUCT_FAT32_DBR || k == STRUCT_EXFAT_DBR;
}
// A device of more blocks than this cannot be real (2^31 blocks = 16 PiB).
constexpr uint64_t kMaxBlocks = 0x80000000ull;
} // namespace

uint64_t BlockCountOfSectors(uint64_t sectors) { return (sectors + kBlockSectors - 1) / kBlockSectors; }

bool CreateSectorInfoStore()
{
    FreeSectorInfoStore();
    const uint64_t deviceSectors = CurrentScan()->source.deviceSectors;
    const uint64_t blocks = BlockCountOfSectors(deviceSectors);
    // An unknown size would make a table of 2^34 blocks: treated as no size.
    if (deviceSectors == 0 || deviceSectors >= kOpenEndedSectors || blocks > kMaxBlocks) {
        GetScanHost().ShowMessage(GetLangText(u"DevSizeErr"));
        FatalExit(1, kv::W("Dev size failed!"));
    }
    g_ScanRun.sectorInfoStore.resize(size_t(blocks));
    g_ScanRun.sectorInfoBlockCount = uint32_t(blocks);
    ResetEmptyRuns(blocks);
    return true;
}

void FreeSectorInfoStore()
{
    for (auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            for (SectorInfo& e : *list)
                FreeSectorInfo(e);
    g_ScanRun.sectorInfoStore.clear();
    g_ScanRun.sectorInfoStore.shrink_to_fit();
    g_ScanRun.sectorInfoBlockCount = 0;
    ResetEmptyRuns(0);
}

namespace {

// False when the block lies beyond the store; the entries' details are
// freed then, as nobody else holds them.
bool InsideStore(const std::vector<SectorInfo>& entries, uint64_t blockIndex)
{
    if (blockIndex < g_ScanRun.sectorInfoBlockCount)
        return true;
    for (SectorInfo e : entries)
        FreeSectorInfo(e);
    return false;
}

} // namespace

void SetBlockSectorInfo(const std::vector<SectorInfo>& entries, uint64_t blockIndex)
{
    if (!InsideStore(entries, blockIndex))
        return;
    auto& slot = g_ScanRun.sectorInfoStore[size_t(blockIndex)];
    // The old list's details are not shared with the new entries: free them
    // with it, or they leak.
    if (slot)
        for (SectorInfo& e : *slot)
            FreeSectorInfo(e);
    slot = std::make_unique<SectorInfoList>(entries.begin(), entries.end());
}

void MoveBlockSectorInfo(std::unique_ptr<SectorInfoList> entries, uint64_t blockIndex)
{
    if (!entries || !InsideStore(*entries, blockIndex))
        return;
    auto& slot = g_ScanRun.sectorInfoStore[size_t(blockIndex)];
    if (slot)
        for (SectorInfo& e : *slot)
            FreeSectorInfo(e);
    slot = std::move(entries);
}

void AppendBlockSectorInfo(const std::vector<SectorInfo>& entries, uint64_t blockIndex)
{
    if (!InsideStore(entries, blockIndex))
        return;
    auto& slot = g_ScanRun.sectorInfoStore[size_t(blockIndex)];
    if (!slot)
        slot = std::make_unique<SectorInfoList>();
    slot->insert(slot->end(), entries.begin(), entries.end());
}

void FileTagItem::StoreSectorInfo() const
{
    // A detail that no entry takes (a block the store does not hold, or one
    // whose entries were replaced) would be lost with nobody to free it. The
    // stream item's detail is its reader's own buffer.
    auto dropDetail = [this] {
        if (!detail || type == VIDEO_MTS_FRAG)
            return;
        SectorInfo e;
        e.kind = uint8_t(type);
        e.subKind = uint8_t(result);
        e.detail = detail;
        FreeSectorInfo(e);
    };
    const uint64_t block = start / kBlockSectors;
    if (block >= g_ScanRun.sectorInfoBlockCount || !g_ScanRun.sectorInfoStore[block])
        return dropDetail();
    SectorInfoList& list = *g_ScanRun.sectorInfoStore[block];
    const bool videoItem = type == VIDEO_MOOV || type == VIDEO_MDAT_RUN;
    auto land = [&](SectorInfo& e) {
        // A video item lands only on its own entry while that still waits
        // for it (a photo may share the sector, and so may another moov,
        // whose record must not be overwritten), and a file never on a video
        // piece.
        if (videoItem && (e.kind != type || e.detail != 0 ||
                          e.subKind != (type == VIDEO_MOOV ? EXTENT_NEED_DATA : EXTENT_INVALID)))
            return false;
        if (e.kind != type && e.kind >= VIDEO_FTYP && e.kind <= VIDEO_NAL_LEN_OFFSETS)
            return false;
        if (videoItem) {
            e.subKind = uint8_t(result);
            e.detail = detail;
        } else {
            e.kind = uint8_t(type);
            e.subKind = uint8_t(result);
            e.value = size;
            if (detail && CarriesFoundFileMeta(type))
                e.detail = detail;
            else if (detail)
                FreeMem(reinterpret_cast<void*>(uintptr_t(detail))); // a record no name uses
        }
        return true;
    };
    // A block's entries lie in sector order (the insert below keeps it): the
    // item's sector is looked up rather than walked to, since a block may
    // hold an item for every few bytes.
    auto it = std::lower_bound(list.begin(), list.end(), start,
                               [](const SectorInfo& e, uint64_t sector) { return e.sector < sector; });
    for (; it != list.end() && it->sector == start; ++it)
        if (land(*it))
            return;
    if (type < STRUCT_MBR || type > STRUCT_GPT_HEADER)
        return dropDetail();
    SectorInfo e;
    e.kind = uint8_t(type);
    e.subKind = uint8_t(result);
    e.sector = start;
    e.value = size;
    // The exFAT directory key is what the rebuild needs from this hit; an
    // entry inserted without it would lose the key.
    if (type == STRUCT_EXFAT_DIR_ENTRY)
        e.detail = detail;
    auto at = std::upper_bound(list.begin(), list.end(), start,
                               [](uint64_t sector, const SectorInfo& x) { return sector < x.sector; });
    list.insert(at, e);
}

int RebuildSectorInfoStore(ScanRunState& runState, std::vector<SectorInfo>& entries)
{
    // A saved file from elsewhere may be out of order: without sorting, one
    // block's entries would form several groups, each replacing the last.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const SectorInfo& a, const SectorInfo& b) { return a.sector < b.sector; });
    std::vector<SectorInfo> group;
    size_t i = 0;
    while (i < entries.size()) {
        if (runState.load() == RUN_STATE_STOP)
            return 0;
        const uint64_t block = entries[i].sector / kBlockSectors;
        group.clear();
        while (i < entries.size() && entries[i].sector / kBlockSectors == block)
            group.push_back(entries[i++]);
        SetBlockSectorInfo(group, block);
    }
    return 1;
}

void CollectSectorInfo(std::vector<SectorInfo>& out, int structuresOnly, int insideDevice)
{
    out.clear();
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    for (const auto& list : g_ScanRun.sectorInfoStore) {
        if (!list)
            continue;
        for (const SectorInfo& e : *list) {
            if (structuresOnly && e.kind < STRUCT_MBR)
                continue;
            if (insideDevice && !InsideRegion(d, e))
                continue;
            out.push_back(e);
        }
    }
}

void CopySectorInfoToList(std::vector<SectorInfo>& out, int insideDevice) { CollectSectorInfo(out, 0, insideDevice); }

void CopyBlockSectorInfo(uint64_t b, std::vector<SectorInfo>& out)
{
    out.clear();
    if (b >= g_ScanRun.sectorInfoBlockCount || !g_ScanRun.sectorInfoStore[b])
        return;
    const ScanSnapshotPtr scan = CurrentScan();
    for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[b])
        if (InsideRegion(scan->source, e))
            out.push_back(e);
}

bool BlockHasSectorInfo(uint64_t b)
{
    if (b >= g_ScanRun.sectorInfoBlockCount || !g_ScanRun.sectorInfoStore[b])
        return false;
    const ScanSnapshotPtr scan = CurrentScan();
    const SectorInfoList& list = *g_ScanRun.sectorInfoStore[b];
    return std::any_of(list.begin(), list.end(), [&](const SectorInfo& e) { return InsideRegion(scan->source, e); });
}

void CollectBootSectorInfo(std::vector<SectorInfo>& out)
{
    out.clear();
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            for (const SectorInfo& e : *list)
                if (IsBootKind(e.kind) && InsideRegion(d, e))
                    out.push_back(e);
}

void CollectPartSectorInfo(std::vector<SectorInfo>& out, const PartInfo& part)
{
    out.clear();
    const bool aligned = (CurrentScan()->params.ClusterAlignedStarts & 1) != 0;
    const uint64_t first = part.firstSector;
    const uint64_t last = part.firstSector + part.sectorCount; // inclusive, as the rebuilds expect
    const uint64_t firstBlock = first / kBlockSectors;
    const uint64_t lastBlock = std::min<uint64_t>(last / kBlockSectors + 1, g_ScanRun.sectorInfoBlockCount);
    for (uint64_t b = firstBlock; b < lastBlock; ++b) {
        if (!g_ScanRun.sectorInfoStore[b])
            continue;
        for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[b]) {
            if (e.sector < first || e.sector > last)
                continue;
            if (e.kind > FILE_TYPE_LAST || g_ScanRun.volumeClusterSectors == 0 || !aligned ||
                (e.sector >= g_ScanRun.volumeFirstDataSector &&
                 (e.sector - g_ScanRun.volumeFirstDataSector) % g_ScanRun.volumeClusterSectors == 0))
                out.push_back(e);
        }
    }
}

void CollectBlockSectorInfo(uint64_t f, const std::vector<SectorInfo>& blockEntries, std::vector<SectorInfo>& out)
{
    out.clear();
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    const uint64_t block = f / kBlockSectors;
    if (f >= kBlockSectors && d.firstSector < f) {
        for (uint64_t b = block; b-- > 0;) {
            if (b >= g_ScanRun.sectorInfoBlockCount || !g_ScanRun.sectorInfoStore[b])
                break;
            if (!g_ScanRun.sectorInfoStore[b]->empty()) {
                const SectorInfo& e = g_ScanRun.sectorInfoStore[b]->back();
                if (e.sector >= d.firstSector)
                    out.push_back(e);
                break;
            }
        }
    }
    out.insert(out.end(), blockEntries.begin(), blockEntries.end());
    if (f + kBlockSectors < d.firstSector + d.sectorCount) {
        for (uint64_t b = block + 1; b < g_ScanRun.sectorInfoBlockCount; ++b) {
            if (!g_ScanRun.sectorInfoStore[b])
                break;
            if (!g_ScanRun.sectorInfoStore[b]->empty()) {
                const SectorInfo& e = g_ScanRun.sectorInfoStore[b]->front();
                if (e.sector >= d.firstSector)
                    out.push_back(e);
                break;
            }
        }
    }
    for (SectorInfo& e : out)
        if (e.kind <= FILE_TYPE_LAST && IsKnownFileStart(e.sector))
            e.kind = STRUCT_NONE;
}

void RemoveMftRecordInfo(uint64_t first, uint64_t count)
{
    const uint64_t lastBlock = std::min<uint64_t>((first + count) / kBlockSectors, g_ScanRun.sectorInfoBlockCount - 1ull);
    if (g_ScanRun.sectorInfoBlockCount == 0)
        return;
    for (uint64_t b = first / kBlockSectors; b <= lastBlock; ++b) {
        auto& list = g_ScanRun.sectorInfoStore[b];
        if (!list)
            continue;
        auto keep = std::remove_if(list->begin(), list->end(), [&](SectorInfo& e) {
            if (e.kind != STRUCT_FILE_RECORD || e.sector < first || e.sector - first >= count)
                return false;
            FreeSectorInfo(e);
            return true;
        });
        if (keep == list->end())
            continue;
        list->erase(keep, list->end());
        if (list->empty())
            list.reset();
    }
}

void FreeSectorInfo(SectorInfo& e)
{
    switch (e.kind) {
    case STRUCT_MBR:
    case STRUCT_EBR:
    case STRUCT_NTFS_DBR:
    case STRUCT_FAT16_DBR:
    case STRUCT_FAT32_DBR:
    case STRUCT_EXFAT_DBR: FreeDetail(e); break;
    case STRUCT_FILE_RECORD: FreeKey(GetScanParts().freeMftRecordKey, e); break;
    case STRUCT_FAT_DIR: FreeKey(GetScanParts().freeFatDirKey, e); break;
    case STRUCT_EXFAT_DIR_ENTRY: FreeKey(GetScanParts().freeExfatPartKey, e); break;
    case VIDEO_MOOV:
    case VIDEO_MDAT:
    case VIDEO_MDAT_RUN:
    case VIDEO_BOX_SIZE_OFFSETS:
    case VIDEO_LEN2_OFFSETS:
    case VIDEO_START_CODE_OFFSETS:
    case VIDEO_MTS_HEAD:
    case VIDEO_MTS_FRAG:
    case VIDEO_NAL_LEN_OFFSETS: FreeVideoFragDetail(e); break;
    default:
        // A file's metadata record: the found-file list took its texts into
        // the file's name. 225 holds an inline value.
        if (e.kind < kFirstNonFileKind)
            FreeDetail(e);
        break;
    }
    e = SectorInfo{};
}

void CreateKnownFileStarts()
{
    FreeKnownFileStarts();
    g_ScanRun.knownFileStarts.resize(g_ScanRun.sectorInfoBlockCount);
}

void FreeKnownFileStarts()
{
    for (auto& e : g_ScanRun.knownFileStarts)
        FreeMem(e.sectors);
    g_ScanRun.knownFileStarts.clear();
    g_ScanRun.knownFileStarts.shrink_to_fit();
}

void AddKnownFileStart(uint64_t sector)
{
    const uint64_t block = sector / kBlockSectors;
    if (sector == 0 || block >= g_ScanRun.knownFileStarts.size())
        return;
    KnownFileStartsEntry& e = g_ScanRun.knownFileStarts[block];
    if (e.count == e.capacity) {
        const uint32_t cap = e.capacity == 0 ? 8 : e.capacity * 15 / 10;
        // AllocMem never returns null: exhaustion asks the user or ends the
        // run through the allocator's own report.
        auto* grown = static_cast<uint64_t*>(AllocMem(uint64_t(cap) * sizeof(uint64_t), kMemTagKnownStarts));
        if (e.count != 0)
            std::memcpy(grown, e.sectors, e.count * sizeof(uint64_t));
        FreeMem(e.sectors);
        e.sectors = grown;
        e.capacity = cap;
    }
    e.sectors[e.count++] = sector;
}

bool IsKnownFileStart(uint64_t sector)
{
    const uint64_t block = sector / kBlockSectors;
    if (block >= g_ScanRun.knownFileStarts.size())
        return false;
    const KnownFileStartsEntry& e = g_ScanRun.knownFileStarts[block];
    return std::find(e.sectors, e.sectors + e.count, sector) != e.sectors + e.count;
}

void AddKnownMftExtent(uint64_t first, uint64_t count)
{
    std::lock_guard lock(g_ScanRun.knownMftLock);
    g_ScanRun.knownMftExtents.Add({first, count});
}

bool InKnownMftExtent(uint64_t sector)
{
    std::lock_guard lock(g_ScanRun.knownMftLock);
    return g_ScanRun.knownMftExtents.Contains(sector);
}

void ClearKnownMftExtents()
{
    std::lock_guard lock(g_ScanRun.knownMftLock);
    g_ScanRun.knownMftExtents.Clear();
}

int AddHandledPartStart(uint64_t firstSector)
{
    // A set: a device full of boot sectors asks once per hit.
    return g_ScanRun.handledPartStarts.insert(firstSector).second ? 0 : 1;
}
