#include "scan/rebuild/PartAssembly.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "Base/SectorRange.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/BootSectorRaw.h"
#include "ParseFileSystem/FatRaw.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ParseFileSystem/PartTable.h"
#include "config/CfgTable.h"
#include "device/DevEnum.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/ExfatKeys.h"
#include "scan/rebuild/FatRebuild.h"
#include "scan/rebuild/LostNtfs.h"
#include "scan/rebuild/LostParts.h"
#include "scan/rebuild/MftRegions.h"
#include "scan/rebuild/NewerData.h"

bool IsFolderSource(const PartInfo& d)
{
    return (d.kind == PART_KIND_FOLDER || d.kind == PART_KIND_DESKTOP) && d.sourcePath.size() > 3;
}

// ---------------------------------------------------------------- assembly

namespace {

// Found volumes that the device's own table names, each with the boot
// sector read at its entry's start (the table's read for a deep scan leaves
// GPT partitions under 800 MiB to the found volumes): moved to the end of
// the listed ones, which `current` counts, so that they are the device's
// volumes now, as on a disk whose table lists them.
void ListTableNamedParts(const PartInfo& d, PartInfoList& out, size_t& current)
{
    PartInfoList entries;
    if (d.isVolume || d.firstSector != 0 || current >= out.size() || !ReadImagePartitions(d, false, entries))
        return;
    // Gaps between entries name nothing.
    std::erase_if(entries, [](const PartInfo& e) { return e.fileSystem == FS_NONE || e.entryKind == 0; });
    const auto named = [&](const PartInfo& v) {
        return std::any_of(entries.begin(), entries.end(), [&](const PartInfo& e) {
            return e.firstSector == v.firstSector && e.fileSystem == v.fileSystem &&
                   std::memcmp(e.bootSector, v.bootSector, sizeof e.bootSector) == 0;
        });
    };
    const auto listed = std::stable_partition(out.begin() + ptrdiff_t(current), out.end(), named);
    current = size_t(listed - out.begin());
}

} // namespace

int HandFileTagFinded(ScanRunState& runState, const PartInfo& d, std::vector<SectorInfo>& tags, PartInfoList& out)
{
    DevHandle handle;
    if (!OpenFileAsDevice(d.devicePath, handle, 1))
        return 0;
    ClearDeepAnalysisLists();
    ParseDevParts(runState, d, out);
    size_t current = out.size();
    if (!IsFolderSource(d)) {
        PartInfoList found;
        DevHandle copy = handle;
        BuildFoundParts(copy, runState, d, tags, found);
        out.insert(out.end(), found.begin(), found.end());
        ListTableNamedParts(d, out, current);
        // The volumes the scan reads, their allocation read once for both
        // the rebuild and what newer data took of the lost ones.
        LiveVolumes live(&handle);
        live.AddParsed(out, current);
        std::vector<LostTableSpot> spots;
        if (CurrentScan()->params.DeepAnalysis)
            FindFileByFragFileSys(handle, d.devicePath, out, tags, &live, &spots);
        MarkWrittenOver(out, current, spots, live);
        if (CurrentScan()->params.DeepAnalysis) {
            RebuildFatFromHits(handle, tags, out);
            GetExfatPartInfo(runState, handle, tags, out);
        }
    }
    DropEmptyFoundParts(out);
    ::PostProgressMessage(GetLangText(u"PrepairRecoverFile"), GetLangText(u"HandFileTagFinded"),
                          WString());
    if (const auto carved = GetScanParts().carvedFilesVolume)
        carved(d.devicePath, tags, out);
    SplitFoundPartLostFiles(out);
    handle.Close();
    FreePendingBlocks();
    return out.empty() ? 0 : 1;
}

void ParseDevParts(ScanRunState& runState, const PartInfo& d, PartInfoList& out)
{
    PartInfoList list;
    if (d.kind == PART_KIND_IMAGE_FILE) {
        // An image file is not in the enumerated volume lists: its table is
        // read here, and an image without a table may be a volume itself.
        if (!ReadImagePartitions(d, d.scanOp == 1, list)) {
            DevHandle h;
            PartInfo whole = d;
            whole.tree.reset();
            int fs = 0;
            if (OpenFileAsDevice(d.devicePath, h, 1) && DetectPartFileSys(h, whole, fs) && fs != 0) {
                whole.fileSystem = fs;
                whole.kind = PART_KIND_PARTITION;
                whole.firstSectorOnDisk = whole.firstSector;
                list.push_back(whole);
            }
        }
        std::erase_if(list, [](const PartInfo& p) { return p.fileSystem == FS_NONE; });
    } else {
        GetDiskPartsInRange(d, list);
    }
    for (PartInfo& p : list) {
        if (!d.isVolume) {
            // Addressed through the whole device the scan read.
            if (d.kind != PART_KIND_IMAGE_FILE)
                p.firstSector = p.firstSectorOnDisk;
            p.devicePath = d.devicePath;
        }
        if (AddHandledPartStart(p.firstSector) == 0 && ParseFileSysByType(&runState, p, ScanParseEnv(*CurrentScan()))) {
            p.isVolume = 1;
            PickPartFiles(d.scanOp, p, out);
        }
    }
}

void PickPartFiles(int scanOp, PartInfo& p, PartInfoList& out)
{
    const ScanSnapshotPtr scan = CurrentScan();
    if (scan->options.noPickFile)
        out.push_back(p);
    else if (IsFolderSource(scan->source))
        AddScanPartByPath(scanOp, &p, &out, scan->source.sourcePath, false);
    else
        AddScanPart(scanOp, &p, &out, false);
}

void BuildFoundParts(DevHandle& handle, ScanRunState& runState, const PartInfo& d, std::vector<SectorInfo>& tags,
                     PartInfoList& found)
{
    OrganizePartKeyInfo(handle, tags, found);
    for (PartInfo& v : found) {
        v.devicePath = d.devicePath;
        v.deviceSectors = d.deviceSectors;
    }
    FilterFoundPartsByFs(d, found);
    // In sector order, before any is parsed: those past the bound never make
    // a tree.
    if (found.size() > kMaxFoundParts)
        found.resize(kMaxFoundParts);
    const ScanSnapshotPtr scan = CurrentScan();
    const kv::ParseEnv env = ScanParseEnv(*scan);
    for (PartInfo& v : found)
        ParseFoundPartFileSys(&runState, v, env);
    DropKnownStructTags(tags);
    if (scan->options.noPickFile)
        return;
    PartInfoList withDeleted;
    for (PartInfo& v : found) {
        withDeleted.push_back(v);
        PartInfo copy;
        if (PickDeletedFiles(&withDeleted.back(), &copy, false) == 1)
            withDeleted.push_back(copy);
    }
    found.swap(withDeleted);
}

void CollectPartStructTags(const std::vector<SectorInfo>& tags, std::vector<SectorInfo>& out)
{
    out.clear();
    for (const SectorInfo& e : tags)
        if (e.kind >= STRUCT_MBR && e.kind <= STRUCT_GPT_HEADER && e.kind != STRUCT_FILE_RECORD &&
            e.kind != STRUCT_FAT_DIR)
            out.push_back(e);
}

void OrganizePartKeyInfo(DevHandle& handle, const std::vector<SectorInfo>& tags, PartInfoList& out)
{
    ::PostProgressMessage(GetLangText(u"PrepairRecoverFile"), GetLangText(u"OrganizePartKeyInfo"),
                          WString());
    std::vector<SectorInfo> hits;
    CollectPartStructTags(tags, hits);
    // A volume that the file-system filter drops or that is handled already
    // is not listed, and the tables and boot sectors are read no further
    // once the assembly's bound is reached: a device full of them would
    // otherwise hold a record for each.
    const ScanSnapshotPtr scan = CurrentScan();
    PartInfoList list;
    FoundPartList found{list,
                        [&](const PartInfo& p) {
                            return PassesFoundPartFilter(scan->source, p) &&
                                   !g_ScanRun.handledPartStarts.count(p.firstSector);
                        },
                        kMaxFoundParts,
                        {}};
    AddPartsFromEbrHits(handle, hits, found);
    AddPartsFromBootHits(handle, hits, found);
    for (PartInfo& p : list)
        if (AddHandledPartStart(p.firstSector) == 0)
            out.push_back(std::move(p));
}

bool PassesFoundPartFilter(const PartInfo& d, const PartInfo& v)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const DeepScanParams& p = scan->params;
    const uint64_t low = d.firstSector <= 0x400000 ? 0 : d.firstSector;
    const uint64_t high = d.firstSector + d.sectorCount - 1;
    bool enabled = true;
    switch (v.fileSystem) {
    case FS_NTFS: enabled = (p.AnalyseNtfs & 1) != 0; break;
    case FS_FAT16:
    case FS_FAT32: enabled = (p.AnalyseFat & 1) != 0; break;
    case FS_EXFAT: enabled = (p.AnalyseExfat & 1) != 0; break;
    default: break;
    }
    return enabled && v.firstSector >= low && v.firstSector <= high;
}

void FilterFoundPartsByFs(const PartInfo& d, PartInfoList& list)
{
    std::erase_if(list, [&](const PartInfo& v) { return !PassesFoundPartFilter(d, v); });
}

int HasNamedFiles(const PartInfo& v)
{
    const uint32_t last = std::min<uint32_t>(v.NodeCount(), 4000000);
    int count = 0;
    for (uint32_t id = 2; id <= last; ++id) {
        const FileNode* n = v.GetNode(id, 0);
        if (!n)
            continue;
        WStringView name = n->Name();
        if (!name.empty() && name[0] != u'$' && ++count > 2)
            return 1;
    }
    return 0;
}

void DropEmptyFoundParts(PartInfoList& list)
{
    if (list.size() < 9)
        return;
    std::erase_if(list, [](PartInfo& v) {
        if (HasNamedFiles(v))
            return false;
        v.FreeNodes();
        return true;
    });
}

void SplitLostFiles(PartInfo& v)
{
    FileNode* lost = v.GetNode(NODE_ID_LOST, 0);
    if (!lost)
        return;
    std::vector<uint32_t> kids;
    v.GetChildIds(lost, kids, 0);
    if (kids.size() <= 300)
        return;
    NodeTable& t = v.Tree();
    // Every subfolder before any file moves: a split that stopped part-way
    // would leave files whose parent does not list them.
    const uint32_t first = t.nodeCount;
    const uint32_t folders = uint32_t((kids.size() + 299) / 300);
    for (uint32_t e = 0; e < folders; ++e) {
        char name[16];
        std::snprintf(name, sizeof name, "%03u", unsigned(e));
        v.AddDirNode(NODE_ID_LOST, first + e, kv::W(name), 0);
        if (!v.GetNode(first + e, 0)) {
            for (uint32_t made = first; made < first + e; ++made)
                ClearFileNode(v.GetNode(made, 1));
            t.nodeCount = first;
            return;
        }
    }
    for (size_t k = 0; k < kids.size(); ++k)
        if (FileNode* n = v.GetNode(kids[k], 1))
            n->parentId = first + uint32_t(k / 300);
    v.RebuildTree(0);
}

void SplitFoundPartLostFiles(PartInfoList& list)
{
    for (PartInfo& v : list) {
        if (v.NodeCount() <= 4)
            continue;
        const FileNode* lost = v.GetNode(NODE_ID_LOST, 0);
        if (!lost)
            continue;
        std::vector<uint32_t> folders;
        v.GetChildIds(lost, folders, 1);
        if (folders.size() > 300)
            SplitLostFiles(v);
    }
}

// ---------------------------------------------------------------- known hits

namespace {
// The hits a parsed volume's structures explain.
bool IsExplainableKind(int kind)
{
    return kind == STRUCT_FILE_RECORD || kind == STRUCT_DIR_ENTRY || kind == STRUCT_FAT_DIR ||
           kind == STRUCT_EXFAT_DIR_ENTRY;
}
} // namespace

void MarkTagsAtSectors(std::vector<SectorInfo>& entries, std::vector<uint64_t> sectors)
{
    std::sort(sectors.begin(), sectors.end());
    size_t k = 0;
    for (SectorInfo& e : entries) {
        if (!IsExplainableKind(e.kind))
            continue;
        while (k < sectors.size() && sectors[k] < e.sector)
            ++k;
        if (k == sectors.size())
            break;
        if (sectors[k] == e.sector)
            e.kind = STRUCT_NONE;
    }
}

void DropKnownStructTags(std::vector<SectorInfo>& entries)
{
    std::vector<uint64_t> indexStarts;
    {
        std::lock_guard lock(g_ScanRun.finds.lock);
        for (const kv::SectorRange& r : g_ScanRun.finds.ntfsIndexRuns)
            indexStarts.push_back(r.first);
    }
    if (!indexStarts.empty())
        MarkTagsAtSectors(entries, std::move(indexStarts));
    MarkTagsInMftExtents(entries);
    std::vector<uint64_t> exfat = g_ScanRun.finds.ExfatDirSectors();
    if (!exfat.empty())
        MarkTagsAtSectors(entries, std::move(exfat));
}

void MarkTagsInMftExtents(std::vector<SectorInfo>& entries)
{
    // A record's first sector lies an even number of sectors into its
    // extent. The extents of each parity of start are joined and tested per
    // hit: a damaged volume may claim an $MFT of terabytes, whose sectors
    // must not be listed one by one.
    kv::SectorRangeSet extents[2];
    {
        std::lock_guard lock(g_ScanRun.finds.lock);
        for (const kv::SectorRange& r : g_ScanRun.finds.mftExtents)
            extents[r.first % 2].Add(r);
    }
    for (SectorInfo& e : entries) {
        if (!IsExplainableKind(e.kind))
            continue;
        const uint64_t sector = e.sector; // a packed field: copied before use
        if (extents[sector % 2].Contains(sector))
            e.kind = STRUCT_NONE;
    }
}
