#include "scan/carve/CarvedResults.h"

#include <algorithm>
#include <cstdio>

#include "Base/WorkCount.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FoundTree.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"

namespace {

// The longest size an estimate gives (1800 MiB in sectors).
constexpr uint64_t kMaxEstimateSectors = 3686400;
bool IsFileKind(int kind) { return kind < kFirstNonFileKind; }

uint64_t CeilSectors(uint64_t bytes) { return bytes / 512 + (bytes % 512 ? 1 : 0); }

// The per-type selected flag of types 36-176 (0 for other codes).
bool FileTypeSelected(int type)
{
    return type >= FILE_TYPE_FIRST && type <= FILE_TYPE_LAST && FileCatalogueReady() &&
           g_FileTypes[size_t(type)].selected.get() == 1;
}

bool AllFileTypesSelected()
{
    if (!FileCatalogueReady())
        return true;
    for (int t = FILE_TYPE_FIRST; t <= FILE_TYPE_LAST; ++t)
        if (g_FileTypes[size_t(t)].selected.get() != 1)
            return false;
    return true;
}

bool ShowAllFileTypes() { return CurrentScan()->options.showAllFile; }

} // namespace

// ---------------------------------------------------------------- the steps

int HandFoundInfo(ScanRunState& runState, PartInfoList& results)
{
    results.clear();
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    ::PostProgressMessage(GetLangText(u"PrepairRecoverFile"), GetLangText(u"HandFoundInfo"), WString());
    std::vector<SectorInfo> tags;
    if (IsFreeSpaceScanOp(d.scanOp)) {
        CollectPartSectorInfo(tags, d);
    } else {
        for (uint32_t b = 0; b < g_ScanRun.sectorInfoBlockCount; ++b) {
            if (!g_ScanRun.sectorInfoStore[b])
                continue;
            for (const SectorInfo& e : *g_ScanRun.sectorInfoStore[b])
                if (InsideRegion(d, e))
                    tags.push_back(e);
        }
    }
    FilterTagsBySelectedTypes(tags);
    if (!tags.empty())
        EstimateFileTagSizes(d, tags);
    const auto assemble = GetScanParts().assembleVolumes;
    return assemble ? assemble(runState, d, tags, results) : 0;
}

void FilterTagsBySelectedTypes(std::vector<SectorInfo>& tags)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const DeepScanParams& p = scan->params;
    const bool ntfs = (p.AnalyseNtfs & 1) != 0, fat = (p.AnalyseFat & 1) != 0, exfat = (p.AnalyseExfat & 1) != 0;
    const bool allTypes = AllFileTypesSelected();
    if (allTypes && ntfs && fat && exfat)
        return;
    std::erase_if(tags, [&](const SectorInfo& e) {
        switch (e.kind) {
        case STRUCT_NTFS_DBR:
        case STRUCT_FILE_RECORD:
        case STRUCT_DIR_ENTRY: return !ntfs;
        case STRUCT_FAT16_DBR:
        case STRUCT_FAT32_DBR:
        case STRUCT_FAT32_FAT_TABLE:
        case STRUCT_FAT_DIR: return !fat;
        case STRUCT_EXFAT_DBR:
        case STRUCT_EXFAT_DIR_ENTRY: return !exfat;
        default: break;
        }
        return !allTypes && e.kind >= FILE_TYPE_FIRST && e.kind <= FILE_TYPE_LAST && !FileTypeSelected(e.kind);
    });
}

uint64_t GetSizeToNextTag(const PartInfo& d, const std::vector<SectorInfo>& tags, uint32_t i)
{
    const uint64_t s = tags[i].sector;
    uint64_t next = d.firstSector + d.sectorCount;
    for (size_t k = size_t(i) + 1; k < tags.size(); ++k)
        if (tags[k].kind < kFirstNonFileKind || tags[k].kind >= STRUCT_MBR) {
            next = tags[k].sector;
            break;
        }
    if (next <= s)
        return 0;
    return std::min(next - s, kMaxEstimateSectors) * 512;
}

void EstimateFileTagSizes(std::vector<SectorInfo>& tags) { EstimateFileTagSizes(CurrentScan()->source, tags); }

void EstimateFileTagSizes(const PartInfo& d, std::vector<SectorInfo>& tags)
{
    const bool freeSpaceNtfs = IsFreeSpaceScanOp(d.scanOp) && d.fileSystem == FS_NTFS;
    const uint64_t c = g_ScanRun.volumeClusterSectors, f = g_ScanRun.volumeFirstDataSector;
    const uint64_t rangeStart = g_ScanRun.rangeStart.load(), rangeEnd = g_ScanRun.rangeEnd.load() + kBlockSectors;
    const uint64_t bitmapBits = uint64_t(g_ScanRun.volumeBitmap.size()) * 8;
    // Every file entry without a size is estimated, the last one too (it runs
    // to the region's end), and so is an entry whose end was never found
    // (its item still pending or pruned): it is listed like a file of a type
    // without a reader instead of being lost.
    std::vector<uint64_t> sizes(tags.size(), 0);
    uint64_t from = UINT64_MAX, to = 0;
    for (uint32_t i = 0; i < tags.size(); ++i) {
        const SectorInfo& e = tags[i];
        if (!IsFileKind(e.kind) || e.value != 0)
            continue;
        sizes[i] = GetSizeToNextTag(d, tags, i);
        const uint64_t s = e.sector;
        from = std::min(from, s);
        to = std::max(to, s + CeilSectors(sizes[i]));
    }
    // Only the empty runs that can cut these estimates: the live results
    // estimate a few blocks at a time, and the whole device's runs each time
    // would make a scan quadratic in its blocks.
    const std::vector<uint64_t> emptyRuns = from <= to ? EmptyRunStarts(from, to) : std::vector<uint64_t>();
    for (uint32_t i = 0; i < tags.size(); ++i) {
        SectorInfo& e = tags[i];
        if (!IsFileKind(e.kind) || e.value != 0)
            continue;
        if (e.subKind == EXTENT_NEED_DATA)
            e.subKind = EXTENT_NO_READER;
        uint64_t size = sizes[i];
        const uint64_t s = e.sector;
        // Nor does it run through a megabyte of empty sectors.
        if (auto run = std::upper_bound(emptyRuns.begin(), emptyRuns.end(), s); run != emptyRuns.end())
            size = std::min(size, (*run - s) * 512);
        if (freeSpaceNtfs && c != 0 && size != 0 && s >= rangeStart && s < rangeEnd && s >= f) {
            // A carved file in free space ends where the volume's used data
            // begins.
            const uint64_t h = (s - f) / c;
            uint64_t g = (size + c * 512 - 1) / (c * 512);
            if ((s - f) % c != 0)
                ++g;
            uint64_t k = h;
            for (; k < h + g && k < bitmapBits; ++k)
                if (g_ScanRun.volumeBitmap[size_t(k / 8)] & (1u << (k % 8)))
                    break;
            const uint64_t cut = (k - h) * c * 512;
            if (cut > 0 && cut < size)
                size = cut;
        }
        e.value = size;
    }
}

int BuildFindFileResult(const WString& devicePath, std::vector<SectorInfo>& tags, PartInfoList& volumes)
{
    const ScanSnapshotPtr scan = CurrentScan();
    PartInfo result = MakeFoundFilesVolume(GetLangText(u"FindFile"), devicePath);
    DropNestedFileTags(tags);
    if (scan->params.DropKnownFiles & 1)
        DropTagsOfKnownFiles(volumes, tags);
    AddFileTagsToResult(result, tags);
    PruneTypeFolders(result);
    volumes.push_back(result);
    return 1;
}

void DropNestedFileTags(std::vector<SectorInfo>& tags)
{
    // One sweep in start order: a complete file lies inside an earlier
    // complete file of its kind exactly when it ends no later than the
    // furthest end among those (none of them starts after it). Files that
    // overlap without nesting push that end on; each file is looked at once.
    std::vector<uint64_t> furthest(kFirstNonFileKind, 0); // end + 1 per kind; 0: none yet
    uint64_t tests = 0;
    for (SectorInfo& b : tags) {
        if (!IsFileKind(b.kind) || b.subKind != EXTENT_COMPLETE)
            continue;
        ++tests;
        const uint64_t end = b.sector + CeilSectors(b.value);
        uint64_t& reach = furthest[size_t(b.kind)];
        if (reach > end)
            b.subKind = EXTENT_INVALID;
        else
            reach = end + 1;
    }
    kv::AddWork(kv::Work::NestedTagTests, tests);
    std::erase_if(tags, [](const SectorInfo& e) { return IsFileKind(e.kind) && e.subKind == EXTENT_INVALID; });
}

int CollectKnownFileStarts(const PartInfoList& volumes, std::vector<KnownFileStart>& out, uint32_t& count)
{
    out.clear();
    count = 0;
    uint64_t total = 0;
    for (const PartInfo& v : volumes)
        total += v.NodeCount();
    if (total < 12 || total > 16000000)
        return 0;
    for (const PartInfo& v : volumes)
        for (uint32_t id = 1; id < v.NodeCount(); ++id)
            if (const FileNode* n = v.GetNode(id, 0); n && !n->IsDir() && n->dataStart != 0)
                out.push_back(KnownFileStart{n->dataStart, n->type});
    std::sort(out.begin(), out.end(),
              [](const KnownFileStart& a, const KnownFileStart& b) { return a.sector < b.sector; });
    count = uint32_t(out.size());
    return 1;
}

void DropTagsOfKnownFiles(const PartInfoList& volumes, std::vector<SectorInfo>& tags)
{
    std::vector<KnownFileStart> starts;
    uint32_t count = 0;
    if (!CollectKnownFileStarts(volumes, starts, count))
        return;
    size_t i = 0, k = 0;
    while (i < tags.size() && k < starts.size()) {
        if (tags[i].sector < starts[k].sector) {
            ++i;
        } else if (starts[k].sector < tags[i].sector) {
            ++k;
        } else {
            if (tags[i].kind == starts[k].type)
                tags[i].subKind = EXTENT_INVALID;
            ++i;
            ++k;
        }
    }
}

void AddFileTagsToResult(PartInfo& result, const std::vector<SectorInfo>& tags)
{
    // A new tree: the MOV the live results listed last must not hide its
    // own entry here.
    g_ScanRun.lastMovTagLba = ~0ull;
    for (const SectorInfo& e : tags)
        if (IsFileKind(e.kind) && e.subKind != EXTENT_INVALID && e.subKind != EXTENT_NEED_DATA)
            AddFoundFile(result, e.sector, e.value, e.kind, reinterpret_cast<const FoundFileMeta*>(uintptr_t(e.detail)),
                         e.subKind == EXTENT_TRUNCATED);
}

// ---------------------------------------------------------------- live finds

void InsertLiveFoundFile(PartInfo& findFile, uint64_t start, uint64_t size, int type, const FoundFileMeta* meta,
                         bool truncated)
{
    // The scan's own options, not the settings tables: this runs on the
    // scan thread.
    const ScanSnapshotPtr scan = CurrentScan();
    if (scan->options.showAllFile || IsFragModeType(type, scan->options))
        AddFoundFile(findFile, start, size, type, meta, truncated);
}

void AddFoundItemToResult(const FileTagItem& item)
{
    if ((item.result != EXTENT_COMPLETE && item.result != EXTENT_TRUNCATED) || item.type < 0 ||
        item.type >= kFirstNonFileKind)
        return;
    if (!ShowAllFileTypes() && !FileTypeSelected(item.type))
        return;
    g_ResultSet.AddScanFind(item.start, item.size, item.type,
                            reinterpret_cast<const FoundFileMeta*>(uintptr_t(item.detail)),
                            item.result == EXTENT_TRUNCATED);
}

namespace {

// A block's carved files with their neighbours, sized, for the live tree.
struct BlockFinds {
    uint64_t blockLba = 0, lastOwn = 0;
    std::vector<SectorInfo> tags;
    std::vector<uint8_t> pending;
};

void PrepareBlockFinds(uint64_t blockLba, const std::vector<SectorInfo>& entries, BlockFinds& out)
{
    // The neighbours only bound the sizes of the run's own files. A run of
    // several blocks meets its own entries again among them: the list is
    // kept in sector order without repeats.
    out.blockLba = blockLba;
    out.lastOwn = entries.back().sector;
    std::vector<SectorInfo>& tags = out.tags;
    CollectBlockSectorInfo(blockLba, entries, tags);
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SectorInfo& a, const SectorInfo& b) { return a.sector < b.sector; });
    tags.erase(std::unique(tags.begin(), tags.end(),
                           [](const SectorInfo& a, const SectorInfo& b) {
                               return a.sector == b.sector && a.kind == b.kind;
                           }),
               tags.end());
    // A file whose end is still awaited is listed by the extent engine when
    // it completes.
    out.pending.assign(tags.size(), 0);
    for (size_t i = 0; i < tags.size(); ++i)
        out.pending[i] = tags[i].subKind == EXTENT_NEED_DATA;
    EstimateFileTagSizes(tags);
}

void InsertBlockFinds(PartInfo& findFile, const BlockFinds& f)
{
    const bool allTypes = ShowAllFileTypes();
    for (size_t i = 0; i < f.tags.size(); ++i) {
        const SectorInfo& e = f.tags[i];
        if (e.sector < f.blockLba || e.sector > f.lastOwn || f.pending[i] || !IsFileKind(e.kind) ||
            e.subKind == EXTENT_INVALID || (!allTypes && !FileTypeSelected(e.kind)))
            continue;
        InsertLiveFoundFile(findFile, e.sector, e.value, e.kind,
                            reinterpret_cast<const FoundFileMeta*>(uintptr_t(e.detail)),
                            e.subKind == EXTENT_TRUNCATED);
    }
}

} // namespace

void AddBlockFindsToResult(uint64_t blockLba, const std::vector<SectorInfo>& entries)
{
    if (entries.empty() || g_ResultSet.EntryCount() <= RESULT_ENTRY_FINDFILE)
        return;
    BlockFinds finds;
    PrepareBlockFinds(blockLba, entries, finds);
    g_ResultSet.AddScanFinds([&](PartInfo& findFile) { InsertBlockFinds(findFile, finds); });
}

void AddStoredFindsToResult(uint64_t firstBlock, uint64_t blockCount)
{
    if (blockCount == 0 || g_ResultSet.EntryCount() <= RESULT_ENTRY_FINDFILE)
        return;
    std::vector<SectorInfo> entries;
    BlockFinds finds;
    g_ResultSet.AddScanFinds([&](PartInfo& findFile) {
        for (uint64_t b = firstBlock; b < firstBlock + blockCount; ++b) {
            CopyBlockSectorInfo(b, entries);
            if (entries.empty())
                continue;
            PrepareBlockFinds(b * kBlockSectors, entries, finds);
            InsertBlockFinds(findFile, finds);
        }
    });
}
