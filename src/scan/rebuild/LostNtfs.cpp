#include "scan/rebuild/LostNtfs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseNtfs/MftRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "config/CfgTable.h"
#include "device/FileRun.h"
#include "results/ResultSet.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/MftHits.h"
#include "scan/rebuild/NewerData.h"

using namespace kv::ntfs;

namespace {

constexpr uint32_t kMinRunHits = 50;
// Runs of fewer hits than the end of the scan takes are rebuilt only when
// their folders' index buffers place them; shorter ones not at all.
constexpr uint32_t kMinPlacedRunHits = 16;
// Windows puts $MFT at cluster 786432 of a volume with 4 KiB clusters.
constexpr uint64_t kWindowsMftSector = 0x600000;
constexpr uint32_t kMaxClusterFiles = 4096;
constexpr uint64_t kMaxClusterBytes = 2u << 20;
constexpr uint32_t kIndexBlockBytes = 4096;
constexpr uint32_t kIndexBlockSectors = kIndexBlockBytes / 512;
constexpr uint32_t kRecordBytes = 1024;
// No NTFS volume fits in less.
constexpr uint64_t kLeastImageBytes = 1 << 20;
// Records in a row that give one cluster size for it to cut a run.
constexpr uint32_t kLeastAgreeingRecords = 4;
// Index buffers of its own a folder votes by beyond the small ones' vote,
// and buffers read for it at most (others' buffers share its number).
constexpr uint32_t kBuffersPerFolder = 4;
constexpr uint32_t kBufferReadsPerFolder = 16;
// Folders whose index allocation tells the cluster when no file does.
constexpr uint32_t kClusterFolders = 64;

bool SameTable(const MftKeyView& head, uint64_t headSector, const MftKeyView& k, uint64_t sector)
{
    const auto ds = int64_t(int32_t(uint32_t(sector) - uint32_t(headSector)));
    const auto dr = int64_t(int32_t(k.record - head.record));
    return ds == 2 * dr;
}

// Byte counts of 1 to 512 sectors go up to the next power of two.
uint32_t PadToPow2Sectors(uint32_t bytes)
{
    for (uint32_t s = 1; s <= 512; s *= 2)
        if (bytes <= s * 512)
            return s * 512;
    return bytes;
}

void AddToHistogram(std::vector<std::pair<uint32_t, uint32_t>>& h, uint64_t value)
{
    if (value < 512 || value % 512 != 0 || value > 0xFFFFFFFFull)
        return;
    const uint32_t v = PadToPow2Sectors(uint32_t(value));
    auto it = std::lower_bound(h.begin(), h.end(), v, [](const auto& e, uint32_t x) { return e.first < x; });
    if (it != h.end() && it->first == v)
        ++it->second;
    else
        h.insert(it, {v, 1});
}

// A non-resident attribute is allocated in whole clusters that its mapping
// pairs count, holes included: its allocated size over that count is the
// cluster, however its data are packed.
void AddAllocationFigure(std::vector<std::pair<uint32_t, uint32_t>>& h, uint64_t allocated, uint64_t clusters)
{
    if (clusters != 0 && allocated % clusters == 0 && std::has_single_bit(allocated / clusters) &&
        allocated / clusters >= 512 && allocated / clusters <= kMaxClusterBytes)
        AddToHistogram(h, allocated / clusters);
}

// Sectors per cluster of the figure most attributes gave.
uint32_t MostCommonFigure(const std::vector<std::pair<uint32_t, uint32_t>>& h)
{
    return std::max_element(h.begin(), h.end(), [](const auto& x, const auto& y) { return x.second < y.second; })
               ->first /
           512;
}

// Sectors of the run's extension records, by their base record.
using ExtensionSectors = std::unordered_map<uint32_t, std::vector<uint64_t>>;

ExtensionSectors ExtensionSectorsOf(const std::vector<SectorInfo>& run)
{
    ExtensionSectors out;
    for (const SectorInfo& hit : run) {
        MftKeyView k;
        if (ReadMftKey(hit, k) && k.IsExtension())
            out[k.parent].push_back(uint64_t(hit.sector)); // a packed field: copied
    }
    return out;
}

bool ReadRecordAt(DevHandle& handle, uint64_t sector, uint8_t* rec)
{
    std::memset(rec, 0, kRecordBytes);
    return handle.ReadSectors(rec, sector, 2) &&
           ApplyFixup(std::span<uint8_t>(rec, kRecordBytes), kMagicFile) == FixupResult::Ok;
}

// The $INDEX_ALLOCATION extents of one record: first VCN, runs (each
// extent's mapping pairs count from cluster 0).
void AddIndexExtents(const uint8_t* rec, std::vector<std::pair<uint64_t, std::vector<NtfsRun>>>& extents,
                     uint64_t* allocated, bool& bad)
{
    MftRecordHeader h;
    if (!DecodeMftHeader(Bytes(rec, kRecordBytes), h))
        return;
    AttrWalker walk(Bytes(rec, kRecordBytes), h.firstAttr);
    AttrView a;
    while (walk.Next(a)) {
        if (a.type != ATTR_INDEX_ALLOCATION)
            continue;
        std::vector<NtfsRun> runs;
        if (!a.nonResident || !a.headerOk || a.mappingPairs.size() <= 2 || !DecodeMappingPairs(a.mappingPairs, runs) ||
            !RunsToSectors(RunGeometry{0, 1, 0}, runs)) {
            bad = true;
            return;
        }
        if (allocated && a.startVcn == 0)
            *allocated = a.allocatedSize;
        extents.push_back({a.startVcn, std::move(runs)});
    }
}

// The $INDEX_ALLOCATION runs (absolute clusters) and allocated size of the
// record at the sector, those of its extension records included: a folder
// of a few thousand entries goes on in them.
bool ReadIndexAllocationRuns(DevHandle& handle, uint64_t sector, std::vector<NtfsRun>& runs,
                             uint64_t* allocated = nullptr, const std::vector<uint64_t>* extensions = nullptr)
{
    runs.clear();
    uint8_t rec[kRecordBytes];
    if (!ReadRecordAt(handle, sector, rec))
        return false;
    std::vector<std::pair<uint64_t, std::vector<NtfsRun>>> extents;
    bool bad = false;
    AddIndexExtents(rec, extents, allocated, bad);
    if (extensions)
        for (uint64_t s : *extensions)
            if (ReadRecordAt(handle, s, rec))
                AddIndexExtents(rec, extents, allocated, bad);
    if (bad || extents.empty())
        return false;
    std::sort(extents.begin(), extents.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    uint64_t vcn = 0;
    for (auto& [start, list] : extents) {
        if (start != vcn) // a piece missing or twice: the blocks' places are unknown
            return false;
        for (const NtfsRun& r : list) {
            vcn += r.clusterCount;
            runs.push_back(r);
        }
    }
    return !runs.empty();
}

// Sectors from the volume's start to the index block at `vcn` of a folder
// whose index allocation has these runs. The VCN counts clusters, or 512
// bytes where a cluster is larger than a block.
bool IndexBlockPlace(const std::vector<NtfsRun>& runs, uint64_t vcn, uint32_t spc, uint64_t& sectors)
{
    const uint64_t clusterBytes = uint64_t(spc) * 512;
    const uint64_t vcnBytes = clusterBytes <= kIndexBlockBytes ? clusterBytes : 512;
    if (vcn > (UINT64_MAX >> 20) / vcnBytes)
        return false;
    const uint64_t byte = vcn * vcnBytes;
    uint64_t k = byte / clusterBytes;
    for (const NtfsRun& r : runs) {
        if (k >= r.clusterCount) {
            k -= r.clusterCount;
            continue;
        }
        if (r.sparse || r.lcn + k > (UINT64_MAX >> 20) / spc)
            return false;
        sectors = (r.lcn + k) * spc + byte % clusterBytes / 512;
        return true;
    }
    return false;
}

// How far before the run the volume would start if the buffer at `sector`
// lay in one of a folder's index runs at the nearest place that keeps the
// start before the run; false when no place does.
bool StartGap(const std::vector<NtfsRun>& runs, uint32_t spc, uint64_t sector, uint64_t runSector, uint64_t& gap)
{
    bool any = false;
    for (const NtfsRun& r : runs) {
        if (r.sparse || r.lcn > (UINT64_MAX >> 20) / spc || r.clusterCount > (UINT64_MAX >> 20) / spc)
            continue;
        const uint64_t from = r.lcn * spc, to = (r.lcn + r.clusterCount) * spc; // sectors into the volume
        if (sector < from || (sector >= to && sector - to + 1 > runSector))
            continue;
        const uint64_t latest = std::min(sector - from, runSector);
        if (!any || runSector - latest < gap)
            gap = runSector - latest;
        any = true;
    }
    return any;
}

// The named records of a run by number: parent and name.
class RunRecords {
public:
    struct Entry {
        uint32_t record = 0;
        uint32_t parent = 0;
        std::u16string_view name; // the key's, alive while the run is
    };
    RunRecords() = default;
    explicit RunRecords(const std::vector<SectorInfo>& run) { Add(run); }
    void Add(const std::vector<SectorInfo>& run)
    {
        m_list.reserve(m_list.size() + run.size());
        for (const SectorInfo& e : run) {
            MftKeyView k;
            if (ReadMftKey(e, k) && k.name && !k.IsExtension()) // an unnamed record's parent is unknown
                m_list.push_back({k.record, k.parent, std::u16string_view(k.name, k.nameChars)});
        }
        std::sort(m_list.begin(), m_list.end(), [](const Entry& x, const Entry& y) { return x.record < y.record; });
    }
    // Null when the run does not hold the record.
    const Entry* Find(uint32_t record) const
    {
        auto it = std::lower_bound(m_list.begin(), m_list.end(), record,
                                   [](const Entry& e, uint32_t r) { return e.record < r; });
        return it == m_list.end() || it->record != record ? nullptr : &*it;
    }
    // An index entry names the record when its number and its name agree:
    // every volume numbers its first records alike.
    bool Names(const IndxEntry& e, uint32_t parent) const
    {
        const Entry* r = Find(e.record);
        return r && r->parent == parent && r->name == e.name;
    }

private:
    std::vector<Entry> m_list;
};

bool CountChildMatches(const std::vector<uint32_t>& children, const std::vector<IndxEntry>& entries,
                       const RunRecords& records, uint32_t folder)
{
    uint64_t count = 0;
    for (const IndxEntry& e : entries)
        count += std::find(children.begin(), children.end(), e.record) != children.end() && records.Names(e, folder);
    return count > 2 && count >= children.size();
}

// Sectors of the index buffers of each folder (their entries' parent).
using IndxOwners = std::unordered_multimap<uint32_t, uint64_t>;

IndxOwners OwnersOf(const std::vector<SectorInfo>& indxHits)
{
    IndxOwners owners;
    owners.reserve(indxHits.size());
    for (const SectorInfo& h : indxHits)
        owners.emplace(uint32_t(h.detail), uint64_t(h.sector));
    return owners;
}

// What a run may be placed by: the index buffers of the disk, less those a
// live volume that does not hold the run owns (another partition's folders
// number their records as the lost volume's do).
struct PlaceEvidence {
    const IndxOwners& owners;
    LiveVolumes* live = nullptr;
    // Disk images kept as live files that hold lost tables.
    const std::vector<ImageFile>* images = nullptr;
    // Buffers in the image's other pieces place a run too, read where the
    // run's piece lays them out (else only those that lie as it lays them
    // out do).
    bool throughImage = false;
    bool Foreign(uint64_t buffer, uint64_t runSector) const { return live && live->Owns(buffer, runSector); }
    // The image that holds the sector, or null.
    const ImageFile* ImageOf(uint64_t sector) const
    {
        uint64_t offset = 0;
        for (size_t i = 0; images && i < images->size(); ++i)
            if ((*images)[i].Offset(sector, offset))
                return &(*images)[i];
        return nullptr;
    }
    // Where the buffer lies as the volume of the run at runSector reads it:
    // a volume inside a disk image kept in pieces reads the image as the
    // piece holding its table lays it out; false for a buffer that places
    // no such run (outside the image, or where the image does not lie as
    // that piece lays it out, unless throughImage).
    bool Seen(uint64_t buffer, uint64_t runSector, uint64_t& seen) const
    {
        seen = buffer;
        const ImageFile* image = ImageOf(runSector);
        return !image || (image->Seen(runSector, buffer, seen) && (throughImage || seen == buffer));
    }
};

// An index buffer of a folder too large for one buffer holds a share of
// its children: at least 3 of its entries, and 3 in 4 of those the run
// holds, must be records below the folder under their own names.
bool EntriesBelowFolder(const std::vector<IndxEntry>& entries, uint32_t folder, const RunRecords& records)
{
    uint64_t known = 0, below = 0;
    for (const IndxEntry& e : entries) {
        if (!records.Find(e.record))
            continue;
        ++known;
        below += records.Names(e, folder);
    }
    return below >= 3 && below * 4 >= known * 3;
}

// A folder in use whose index may have blocks: an index allocation in its
// record or, with an attribute list, in its extension records.
bool IndexedFolder(const MftKeyView& k)
{
    return k.IsInUseDir() && (k.flags & (MFT_KEY_INDEX_ALLOC | MFT_KEY_ATTR_LIST));
}

const std::vector<uint64_t>* ExtensionsOf(const ExtensionSectors& ext, uint32_t record)
{
    auto it = ext.find(record);
    return it == ext.end() ? nullptr : &it->second;
}

// Sectors per cluster from the index allocations of the run's folders
// (allocated in whole clusters that their runs count), for a volume whose
// files tell nothing: all resident, or all allocated by compression units.
bool ClusterSizeFromIndexes(DevHandle& handle, const std::vector<SectorInfo>& run, const ExtensionSectors& ext,
                            uint32_t& spc)
{
    std::vector<std::pair<uint32_t, uint32_t>> h; // cluster bytes, folders
    std::vector<NtfsRun> runs;
    uint32_t read = 0;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !IndexedFolder(k))
            continue;
        if (++read > kClusterFolders)
            break;
        uint64_t allocated = 0, clusters = 0;
        if (!ReadIndexAllocationRuns(handle, e.sector, runs, &allocated, ExtensionsOf(ext, k.record)))
            continue;
        for (const NtfsRun& r : runs)
            clusters += r.clusterCount;
        AddAllocationFigure(h, allocated, clusters);
    }
    if (h.empty())
        return false;
    spc = MostCommonFigure(h);
    return true;
}

// A boot sector the NTFS layer takes for a volume of that geometry.
void MakeBootCopy(uint8_t* boot, uint32_t spc, uint64_t totalSectors)
{
    std::memset(boot, 0, 512);
    std::memcpy(boot + 3, "NTFS    ", 8);
    boot[0x0B] = 0x00;
    boot[0x0C] = 0x02;
    uint8_t spcByte = uint8_t(spc);
    if (spc > 128) { // above 64 KiB: a negative shift
        uint32_t shift = 0;
        while ((512ull << shift) < uint64_t(spc) * 512)
            ++shift;
        spcByte = uint8_t(256 - shift);
    }
    boot[0x0D] = spcByte;
    std::memcpy(boot + 0x28, &totalSectors, 8);
    boot[0x40] = 0xF6; // 1024-byte records
    boot[0x44] = 0xF4; // 4096-byte index blocks
    boot[510] = 0x55;
    boot[511] = 0xAA;
}

// A parent that would make a node its own ancestor (itself, or a loop of
// folders) becomes the lost-files folder, cutting the loop at one place so
// that the folders keep their files below them. Each id is walked once.
void CutParentLoops(NodeTable& tree)
{
    const uint32_t count = tree.nodeCount;
    std::vector<uint8_t> state(count, 0); // 1 on the current walk, 2 done
    std::vector<uint32_t> path;
    for (uint32_t id = 1; id < count; ++id) {
        path.clear();
        uint32_t cur = id;
        while (cur < count && cur != NODE_ID_ROOT && cur != NODE_ID_LOST && state[cur] == 0) {
            const FileNode* n = tree.GetNode(cur, 0);
            if (!n)
                break;
            state[cur] = 1;
            path.push_back(cur);
            cur = n->parentId;
        }
        if (cur < count && state[cur] == 1 && !path.empty())
            tree.GetNode(path.back(), 0)->parentId = NODE_ID_LOST;
        for (uint32_t p : path)
            state[p] = 2;
    }
}

// Files and folders met so far, live and deleted, for the progress panel.
struct RebuildProgress {
    ProgressInfo info{};
    uint32_t sincePost = 0;
    void Count(const FileNode& n)
    {
        switch (n.Kind()) {
        case NODE_KIND_DELETED_FILE: ++info.parse.deletedFiles; break;
        case NODE_KIND_FILE: ++info.parse.files; break;
        case NODE_KIND_DELETED_DIR: ++info.parse.deletedFolders; break;
        default: ++info.parse.folders; break;
        }
        if (++sincePost >= 4096)
            Post();
    }
    void Post()
    {
        sincePost = 0;
        info.phase = PHASE_PARSE;
        PostProgress(info);
    }
};

// The sectors of the index blocks of the run's folders in use, by record.
std::vector<FolderIndex> FolderIndexesOf(DevHandle& handle, const std::vector<SectorInfo>& run,
                                         const ExtensionSectors& ext, uint64_t first, uint32_t spc)
{
    std::vector<FolderIndex> out;
    std::vector<NtfsRun> runs;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !IndexedFolder(k) ||
            !ReadIndexAllocationRuns(handle, e.sector, runs, nullptr, ExtensionsOf(ext, k.record)))
            continue;
        FolderIndex f;
        f.record = k.record;
        for (const NtfsRun& r : runs)
            if (!r.sparse && r.lcn <= (UINT64_MAX >> 20) / spc && r.clusterCount <= (UINT64_MAX >> 20) / spc)
                f.sectors.push_back({first + r.lcn * spc, r.clusterCount * spc});
        if (!f.sectors.empty())
            out.push_back(std::move(f));
    }
    return out;
}

// Appends the volume whose tree is built from the run's records, read
// through handle: the end-of-scan rebuild and the one while the scan runs.
// `indexSectors` gets the sectors of its folders' index blocks.
void RebuildNtfsPartFromRun(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                            const std::vector<SectorInfo>& run, uint64_t first, uint32_t spc,
                            std::vector<kv::SectorRange>* indexSectors = nullptr)
{
    PartInfo v;
    v.fileSystem = FS_NTFS;
    v.entryKind = 3;
    v.firstSector = first;
    v.sectorCount = kOpenEndedSectors;
    uint64_t total = kOpenEndedSectors;
    if (handle.lastSector < kOpenEndedSectors && handle.lastSector >= first) {
        total = handle.lastSector + 1 - first; // runs beyond the device are cut
        v.deviceSectors = handle.lastSector + 1;
    }
    MakeBootCopy(v.bootSector, spc, total);
    v.devicePath = devicePath;
    NodeTable& tree = v.Tree();
    std::vector<FileNode> side; // ids the tree reserves, listed under fresh ids
    RebuildProgress progress;
    const bool noMetaFiles = CurrentScan()->options.noNtfsMateFile;
    // Extension records by their base: a file whose runs fill more than its
    // own record goes on in them.
    const ExtensionSectors extensionSectors = ExtensionSectorsOf(run);
    kv::DevSectorSource source(handle);
    ExtensionRecords extensions;
    extensions.dev = &source;
    extensions.recordsOf = [&](uint32_t base, std::vector<std::vector<uint8_t>>& records) {
        auto it = extensionSectors.find(base);
        if (it == extensionSectors.end())
            return;
        for (uint64_t sector : it->second) {
            std::vector<uint8_t> r(kRecordBytes, 0);
            if (handle.ReadSectors(r.data(), sector, 2) &&
                ApplyFixup(std::span<uint8_t>(r.data(), r.size()), kMagicFile) == FixupResult::Ok)
                records.push_back(std::move(r));
        }
    };
    uint8_t rec[kRecordBytes];
    size_t contradicted = 0;
    for (const SectorInfo& hit : run) {
        MftKeyView key;
        if (ReadMftKey(hit, key) && key.IsExtension())
            continue;
        // A record whose allocation tells another cluster size belongs to
        // another format: its runs would read other bytes.
        if (const uint32_t own = RecordClusterBytes(hit); own != 0 && own != uint64_t(spc) * 512) {
            ++contradicted;
            continue;
        }
        const uint64_t sector = hit.sector;
        std::memset(rec, 0, sizeof rec);
        if (!handle.ReadSectors(rec, sector, 2) ||
            ApplyFixup(std::span<uint8_t>(rec, sizeof rec), kMagicFile) == FixupResult::BadMagic)
            continue;
        FileNode n;
        if (!ParseMftRecord(v, std::span<const uint8_t>(rec, sizeof rec), n, noMetaFiles, &extensions))
            continue;
        if (n.Name().empty()) {
            ClearFileNode(&n);
            continue;
        }
        if (n.flags & NODE_RESIDENT)
            n.dataStart = sector;
        progress.Count(n);
        const uint32_t id = n.id;
        if (id == 0 || id == NODE_ID_SYSTEM || id == NODE_ID_LOST || id >= 4000000) {
            n.id = 0;
            side.push_back(n);
            continue;
        }
        if (FileNode* old = tree.GetNode(id, 1))
            ClearFileNode(old);
        if (tree.InsertNode(n, 0, FS_NTFS) == 0)
            ClearFileNode(&n);
    }
    for (FileNode& n : side)
        if (tree.InsertNode(n, 0, FS_NTFS) == 0)
            ClearFileNode(&n);
    progress.Post();
    if (contradicted != 0)
        TraceText(Utf8ToWide("Lost NTFS volume at sector " + std::to_string(first) + ": " +
                             std::to_string(contradicted) + " records of another cluster size left out"));
    if (v.NodeCount() == 0)
        return;
    CutParentLoops(tree);
    v.InitNodeTable();
    // Nodes whose parent is missing or no folder go into the lost-files
    // folder.
    v.RebuildTree(1);
    const std::vector<FolderIndex> folders = FolderIndexesOf(handle, run, extensionSectors, first, spc);
    HoldNewerFilesOfTable(v, folders);
    if (indexSectors)
        for (const FolderIndex& f : folders)
            indexSectors->insert(indexSectors->end(), f.sectors.begin(), f.sectors.end());
    if (v.NodeCount() > 2000)
        v.CompactNodeIds();
    out.push_back(v);
}

// The run as Windows lays a table out: $MFT at volume sector 0x600000, 4 KiB
// clusters.
bool WindowsLayoutStart(const std::vector<SectorInfo>& run, uint64_t& first)
{
    MftKeyView k;
    if (run.empty() || !ReadMftKey(run.front(), k))
        return false;
    const uint64_t s = run.front().sector;
    const uint64_t back = 2ull * k.record + kWindowsMftSector;
    if (s < back)
        return false;
    first = s - back;
    return true;
}

} // namespace

bool NextMftRun(const std::vector<SectorInfo>& hits, std::vector<SectorInfo>& run, uint32_t& cursor,
                uint32_t moreThan)
{
    const uint64_t count = hits.size();
    run.clear();
    if (count < moreThan || cursor + uint64_t(moreThan) > count) {
        cursor = uint32_t(std::min<uint64_t>(count, UINT32_MAX));
        return false;
    }
    uint64_t i = cursor;
    while (i < count) {
        MftKeyView head;
        if (!ReadMftKey(hits[i], head)) {
            TraceText(u"Pointer error ********************************");
            ++i;
            continue;
        }
        const uint64_t headSector = hits[i].sector;
        uint64_t last = i;
        for (uint64_t j = i + 1; j < count; ++j) {
            MftKeyView k;
            if (!ReadMftKey(hits[j], k) || !SameTable(head, headSector, k, hits[j].sector))
                break;
            last = j;
        }
        if (last - i >= moreThan) {
            run.assign(hits.begin() + ptrdiff_t(i), hits.begin() + ptrdiff_t(last + 1));
            cursor = uint32_t(last + 1);
            return true;
        }
        i = last + 1;
    }
    cursor = uint32_t(std::min<uint64_t>(count, UINT32_MAX));
    return false;
}

uint32_t RecordClusterBytes(const SectorInfo& hit)
{
    // A deleted record keeps its $DATA header as it was. A record with an
    // attribute list may hold part of the runs only.
    MftKeyView k;
    if (!ReadMftKey(hit, k) || (k.flags & (MFT_KEY_DIR | MFT_KEY_EXTENSION | MFT_KEY_ATTR_LIST)) || !k.pairs)
        return 0;
    bool damaged = false;
    uint64_t clusters = 0;
    for (const MappingPair& p : ParseMappingPairs(k.Pairs(), &damaged))
        clusters = p.count > UINT64_MAX - clusters ? 0 : clusters + p.count;
    const uint64_t a = k.allocatedSize;
    if (damaged || clusters == 0 || a % clusters != 0 || !std::has_single_bit(a / clusters) || a / clusters < 512 ||
        a / clusters > kMaxClusterBytes)
        return 0;
    return uint32_t(a / clusters);
}

std::vector<std::vector<SectorInfo>> SplitByClusterSize(const std::vector<SectorInfo>& run, size_t& leftOut)
{
    struct Group {
        uint32_t bytes = 0;
        size_t first = 0, last = 0; // indices of its first and last records that tell
        uint32_t count = 0;
    };
    std::vector<uint32_t> figure(run.size());
    std::vector<Group> groups;
    for (size_t i = 0; i < run.size(); ++i) {
        figure[i] = RecordClusterBytes(run[i]);
        if (figure[i] == 0)
            continue;
        if (groups.empty() || groups.back().bytes != figure[i])
            groups.push_back({figure[i], i, i, 0});
        groups.back().last = i;
        ++groups.back().count;
    }
    // A size that few records in a row give is theirs alone: they are left
    // out, never read through their neighbours' geometry.
    std::vector<Group> kept;
    bool dropped = false;
    for (const Group& g : groups) {
        if (g.count < kLeastAgreeingRecords && groups.size() > 1) {
            dropped = true;
            continue;
        }
        if (!kept.empty() && kept.back().bytes == g.bytes)
            kept.back().last = g.last;
        else
            kept.push_back(g);
    }
    std::vector<std::vector<SectorInfo>> parts;
    if (kept.size() <= 1 && !dropped) {
        parts.push_back(run);
        return parts;
    }
    // Records that tell nothing go with the records before them: a later
    // format writes its table from the start over the earlier one's.
    size_t part = 0;
    parts.resize(std::max<size_t>(kept.size(), 1));
    for (size_t i = 0; i < run.size(); ++i) {
        while (part + 1 < kept.size() && i >= kept[part + 1].first)
            ++part;
        if (figure[i] != 0 && !kept.empty() && figure[i] != kept[part].bytes) {
            ++leftOut;
            continue;
        }
        parts[part].push_back(run[i]);
    }
    return parts;
}

bool EstimateClusterSize(const std::vector<SectorInfo>& run, uint32_t& spc)
{
    // Each file's allocation gives the cluster. A record with an attribute
    // list may hold part of the runs only and is left out; any other extent
    // that does not hold the whole attribute gives another figure: the one
    // most files give wins.
    std::vector<std::pair<uint32_t, uint32_t>> exact, h;
    uint32_t files = 0;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !k.IsInUseFile() || !k.pairs)
            continue;
        if (++files > kMaxClusterFiles)
            break;
        const uint64_t d = k.dataSize, a = k.allocatedSize;
        bool damaged = false;
        uint64_t clusters = 0;
        for (const MappingPair& p : ParseMappingPairs(k.Pairs(), &damaged))
            clusters = p.count > UINT64_MAX - clusters ? 0 : clusters + p.count;
        if (!damaged && !(k.flags & MFT_KEY_ATTR_LIST))
            AddAllocationFigure(exact, a, clusters);
        // Compressed and sparse data are allocated by whole compression
        // units: their slack says nothing of the cluster.
        if (a > 511 && a % 512 == 0 && d != 0 && d < a && !(k.flags & MFT_KEY_PACKED_DATA))
            AddToHistogram(h, (a - d + 511) / 512 * 512);
    }
    if (!exact.empty()) {
        spc = MostCommonFigure(exact);
        return true;
    }
    // Else the slack of the files, under one cluster each.
    if (h.empty())
        return false;
    uint64_t total = 0;
    for (const auto& e : h)
        total += e.second;
    size_t pick = h.size() - 1;
    if (total > 127)
        for (size_t i = h.size(); i-- > 0;)
            if (h[i].second >= total * 5 / 100) {
                pick = i;
                break;
            }
    spc = h[pick].first / 512;
    return spc != 0;
}

bool VolumeStartVote::Best(uint64_t& candidate, uint64_t minVotes)
{
    std::sort(m_list.begin(), m_list.end());
    if (m_list.empty() || m_list.back().first < minVotes)
        return false;
    // A tie says nothing of where the volume lies.
    if (m_list.size() > 1 && m_list[m_list.size() - 2].first == m_list.back().first)
        return false;
    candidate = m_list.back().second;
    return true;
}

bool VolumeStartVote::Add(uint64_t& candidate)
{
    ++m_calls;
    auto it = std::find_if(m_list.begin(), m_list.end(), [&](const auto& e) { return e.second == candidate; });
    if (it != m_list.end())
        ++it->first;
    else
        m_list.push_back({1, candidate});
    if (m_calls == 3)
        return m_list.size() == 1;
    if (m_calls == 5)
        return Best(candidate, 3);
    if (m_calls >= 10)
        return Best(candidate, 0);
    return false;
}

namespace {

// Walks the entries of the index buffer at the sector; false when the
// sectors do not hold one.
template <class Each>
bool WalkIndxBuffer(DevHandle& handle, uint32_t sectors, uint64_t sector, uint64_t* vcn, Each&& each)
{
    if (sectors == 0 || sectors > 128)
        return false;
    std::vector<uint8_t> buf(size_t(sectors) * 512);
    if (!handle.ReadSectors(buf.data(), sector, sectors) || Le32(buf, 0) != kMagicIndx)
        return false;
    ApplyFixup(std::span<uint8_t>(buf.data(), buf.size()), kMagicIndx);
    const Bytes b(buf.data(), buf.size());
    if (vcn)
        *vcn = Le64(b, 0x10);
    uint64_t off = 0x18 + uint64_t(Le32(b, 0x18));
    // Entries of 16 bytes and more, inside the bytes read less a whole name
    // entry's header.
    while (off + 81 <= b.size()) {
        const uint16_t flags = Le16(b, off + 12);
        const uint16_t length = Le16(b, off + 8);
        if (flags > 1)
            break;
        each(b, off);
        if (length < 16)
            break;
        off += length;
    }
    return true;
}

} // namespace

bool ReadIndxRecordNumbers(DevHandle& handle, uint32_t sectors, uint64_t sector, std::vector<uint32_t>& out,
                           uint64_t* vcn)
{
    out.clear();
    return WalkIndxBuffer(handle, sectors, sector, vcn, [&](const Bytes& b, uint64_t off) {
        if (Le8(b, off + 0x51) <= 3)
            out.push_back(Le32(b, off));
    });
}

bool ReadIndxEntries(DevHandle& handle, uint32_t sectors, uint64_t sector, std::vector<IndxEntry>& out,
                     uint64_t* vcn)
{
    out.clear();
    return WalkIndxBuffer(handle, sectors, sector, vcn, [&](const Bytes& b, uint64_t off) {
        // DOS names (namespace 2) stand beside the long one: left out.
        const uint8_t space = Le8(b, off + 0x51);
        const uint64_t chars = Le8(b, off + 0x50);
        if (space > 3 || space == 2 || off + 0x52 + 2 * chars > b.size())
            return;
        IndxEntry e;
        e.record = Le32(b, off);
        e.name.resize(size_t(chars));
        for (uint64_t i = 0; i < chars; ++i)
            e.name[size_t(i)] = char16_t(Le16(b, off + 0x52 + 2 * i));
        out.push_back(std::move(e));
    });
}

namespace {

bool PlaceRun(DevHandle& handle, uint64_t& first, uint32_t& spc, const PlaceEvidence& evidence,
              const std::vector<SectorInfo>& run)
{
    if (run.empty())
        return false;
    const ExtensionSectors ext = ExtensionSectorsOf(run);
    if ((!EstimateClusterSize(run, spc) || spc == 0) && !ClusterSizeFromIndexes(handle, run, ext, spc))
        return false;
    const uint64_t runSector = run.front().sector;
    // Children of every folder, in-use records only; a record is never its
    // own child.
    std::unordered_map<uint32_t, std::vector<uint32_t>> children;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (ReadMftKey(e, k) && (k.flags & MFT_KEY_IN_USE) && k.name && k.parent != k.record) {
            std::vector<uint32_t>& list = children[k.parent];
            if (list.size() < 31)
                list.push_back(k.record);
        }
    }
    const RunRecords records(run);
    VolumeStartVote vote;
    std::vector<NtfsRun> runs;
    std::vector<IndxEntry> entries;
    struct Buffer {
        uint64_t gap = 0;    // to the run
        uint64_t sector = 0; // where it lies
        uint64_t seen = 0;   // where the run's volume reads it
        bool operator<(const Buffer& o) const { return gap != o.gap ? gap < o.gap : sector < o.sector; }
    };
    std::vector<Buffer> order;
    // A folder's buffers whose entries are its children (`whole`: all of
    // them, one buffer's worth) give the volume's start, each that far before
    // it as its VCN lies into the folder's index runs, and never past the
    // run's records. An older format's buffer may hold the same names at the
    // same numbers: the folder votes for the start most of its placed
    // buffers give (reading stops when 4 agree), and not on a tie. True when
    // the vote decides.
    const auto folderVotes = [&](const SectorInfo& e, const MftKeyView& k, bool whole, bool& voted) {
        voted = false;
        if (!ReadIndexAllocationRuns(handle, e.sector, runs, nullptr, ExtensionsOf(ext, k.record)))
            return false;
        const std::vector<uint32_t>* kids = nullptr;
        if (whole) {
            auto it = children.find(k.record);
            if (it == children.end() || it->second.size() < 3 || it->second.size() >= 31)
                return false;
            kids = &it->second;
        }
        // Buffers of its number that its index runs can hold with the volume
        // starting before the run, those whose start would lie nearest the
        // run first: an older format's folder of that number may have many
        // more. Only buffers whose entries are its children spend its reads.
        order.clear();
        auto [lo, hi] = evidence.owners.equal_range(k.record);
        for (auto it = lo; it != hi; ++it) {
            uint64_t gap = 0, seen = 0;
            if (evidence.Seen(it->second, runSector, seen) && StartGap(runs, spc, seen, runSector, gap) &&
                !evidence.Foreign(it->second, runSector))
                order.push_back({gap, it->second, seen});
        }
        std::sort(order.begin(), order.end());
        std::vector<uint64_t> starts;
        uint32_t matched = 0;
        for (const auto& [gap, sector, seen] : order) {
            if (matched == kBufferReadsPerFolder)
                break;
            uint64_t vcn = 0, into = 0;
            if (!ReadIndxEntries(handle, std::max(spc, kIndexBlockSectors), sector, entries, &vcn) ||
                !(whole ? CountChildMatches(*kids, entries, records, k.record)
                        : EntriesBelowFolder(entries, k.record, records)))
                continue;
            ++matched;
            if (!IndexBlockPlace(runs, vcn, spc, into) || seen < into || seen - into > runSector)
                continue;
            starts.push_back(seen - into);
            if (uint64_t(std::count(starts.begin(), starts.end(), starts.back())) == kBuffersPerFolder)
                break;
        }
        if (starts.empty())
            return false;
        std::sort(starts.begin(), starts.end());
        uint64_t best = 0, bestCount = 0, secondCount = 0;
        for (size_t i = 0; i < starts.size();) {
            size_t j = i;
            while (j < starts.size() && starts[j] == starts[i])
                ++j;
            if (j - i > bestCount) {
                secondCount = bestCount;
                bestCount = j - i;
                best = starts[i];
            } else if (j - i > secondCount) {
                secondCount = j - i;
            }
            i = j;
        }
        if (bestCount == secondCount)
            return false;
        voted = true;
        if (!vote.Add(best))
            return false;
        first = best;
        return true;
    };
    // Folders of 3 to 30 children, each matched whole against its one
    // buffer, vote first.
    std::unordered_set<uint32_t> matched;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        bool voted = false;
        if (!ReadMftKey(e, k) || !IndexedFolder(k))
            continue;
        if (folderVotes(e, k, true, voted))
            return true;
        if (voted)
            matched.insert(k.record);
    }
    // Undecided: every other indexed folder votes by a few of its buffers
    // whose entries are mostly its children.
    for (const SectorInfo& e : run) {
        MftKeyView k;
        bool voted = false;
        if (!ReadMftKey(e, k) || !IndexedFolder(k) || matched.count(k.record))
            continue;
        if (folderVotes(e, k, false, voted))
            return true;
    }
    return vote.Calls() != 0 && vote.Leader(first);
}

} // namespace

bool PlaceNtfsVolume(DevHandle& handle, uint64_t& first, uint32_t& spc, const std::vector<SectorInfo>& indxHits,
                     const std::vector<SectorInfo>& run, LiveVolumes* live)
{
    const IndxOwners owners = OwnersOf(indxHits);
    std::vector<ImageFile> images;
    if (live && !run.empty())
        live->FindImages({uint64_t(run.front().sector)}, images);
    PlaceEvidence evidence{owners, live, &images};
    if (PlaceRun(handle, first, spc, evidence, run))
        return true;
    evidence.throughImage = true;
    return !images.empty() && PlaceRun(handle, first, spc, evidence, run);
}

void LiveVolumes::Add(const PartInfo& volume, bool current)
{
    // A volume's deleted-files view spans it again.
    const kv::SectorRange extent{volume.firstSector, volume.sectorCount};
    if (auto same = std::find_if(m_volumes.begin(), m_volumes.end(), [&](const Volume& v) { return v.extent == extent; });
        same != m_volumes.end()) {
        if (same->deleted.fileSystem == FS_NONE && same->part.fileSystem == volume.fileSystem)
            same->deleted = volume;
        return;
    }
    Volume v;
    v.extent = extent;
    v.part = volume;
    v.current = current;
    m_volumes.push_back(std::move(v));
}

void LiveVolumes::Add(kv::SectorRange extent, kv::VolumeUseMap used, uint64_t dataStart, uint64_t firstCluster,
                      bool current, const PartInfo* files)
{
    Volume v;
    if (files)
        v.part = *files;
    v.extent = extent;
    v.current = current;
    v.state = used.clusterBytes >= 512 ? 1 : 2;
    v.used = std::move(used);
    v.dataStart = dataStart;
    v.firstCluster = firstCluster;
    m_volumes.push_back(std::move(v));
}

void LiveVolumes::AddParsed(const PartInfoList& volumes, size_t current)
{
    for (size_t i = 0; i < volumes.size(); ++i)
        if (volumes[i].fileSystem != FS_NONE && volumes[i].sectorCount != 0 &&
            volumes[i].sectorCount < kOpenEndedSectors)
            Add(volumes[i], i < current);
}

void LiveVolumes::AddIndexRuns(std::span<const kv::SectorRange> runs)
{
    for (const kv::SectorRange& r : runs)
        m_indexRuns.Add(r);
}

bool LiveVolumes::Owns(uint64_t sector, uint64_t runSector)
{
    for (Volume& v : m_volumes)
        if (v.extent.Contains(sector) && !v.extent.Contains(runSector) && Holds(v, sector))
            return true;
    return false;
}

bool LiveVolumes::TableAt(uint64_t sector, uint32_t record, uint64_t& first, uint32_t& spc) const
{
    for (const Volume& v : m_volumes) {
        NtfsVolume vol;
        if (v.part.fileSystem != FS_NTFS || !v.extent.Contains(sector) || !VolumeFromPart(v.part, vol) ||
            vol.boot.recordBytes != kRecordBytes || vol.boot.mftCluster > (UINT64_MAX >> 20) / vol.boot.sectorsPerCluster)
            continue;
        const uint64_t table = v.part.firstSector + vol.boot.mftCluster * vol.boot.sectorsPerCluster;
        if (sector >= table && sector - table == 2ull * record) {
            first = v.part.firstSector;
            spc = vol.boot.sectorsPerCluster;
            return true;
        }
    }
    return false;
}

bool LiveVolumes::Holds(Volume& v, uint64_t sector)
{
    if (m_indexRuns.Contains(sector))
        return true;
    // Without its allocation an NTFS volume owns its index runs alone; a
    // volume of another file system, whose use is not known, all it spans.
    if (!Known(v))
        return v.part.fileSystem != FS_NTFS;
    // An index block over clusters smaller than itself lies in free clusters
    // or in used ones as a whole: its first sector tells.
    return InUse(v, sector);
}

bool LiveVolumes::Known(Volume& v)
{
    if (v.state == 0)
        Load(v);
    return v.state == 1;
}

bool LiveVolumes::InUse(const Volume& v, uint64_t sector)
{
    return sector < v.dataStart || v.used.InUse(v.firstCluster + (sector - v.dataStart) / (v.used.clusterBytes / 512));
}

bool LiveVolumes::AnyInUse(const Volume& v, kv::SectorRange sectors)
{
    // Its structures before the clusters, then its clusters in use.
    const kv::SectorRange in = sectors.Intersect(v.extent);
    if (in.Empty())
        return false;
    if (in.first < v.dataStart)
        return true;
    const uint64_t spc = v.used.clusterBytes / 512;
    const uint64_t end = v.firstCluster + (in.End() - v.dataStart + spc - 1) / spc;
    return v.used.FirstUsed(v.firstCluster + (in.first - v.dataStart) / spc, end) < end;
}

bool LiveVolumes::CurrentInUse(kv::SectorRange sectors, uint64_t table, std::span<const int> older)
{
    for (size_t i = 0; i < m_volumes.size(); ++i) {
        Volume& v = m_volumes[i];
        if (v.current && v.extent.Overlaps(sectors) && std::find(older.begin(), older.end(), int(i)) == older.end() &&
            Known(v) && !(v.extent.Contains(table) && InUse(v, table)) && AnyInUse(v, sectors))
            return true;
    }
    return false;
}

bool ImageFile::Offset(uint64_t sector, uint64_t& offset) const
{
    auto it = std::upper_bound(pieces.begin(), pieces.end(), sector,
                               [](uint64_t s, const Piece& p) { return s < p.first; });
    if (it == pieces.begin() || sector - std::prev(it)->first >= std::prev(it)->count)
        return false;
    offset = std::prev(it)->offset + (sector - std::prev(it)->first);
    return true;
}

bool ImageFile::Seen(uint64_t at, uint64_t sector, uint64_t& seen) const
{
    uint64_t from = 0, to = 0;
    if (!Offset(at, from) || !Offset(sector, to) || (to < from && from - to > at))
        return false;
    seen = to >= from ? at + (to - from) : at - (from - to);
    return true;
}

std::vector<int> LiveVolumes::FindImages(const std::vector<uint64_t>& sectors, std::vector<ImageFile>& images,
                                         const std::vector<uint32_t>* written)
{
    std::vector<int> out(sectors.size(), -1);
    struct Wanted {
        uint64_t sector = 0;
        size_t index = 0;
        bool used = false; // in use in the volume's map
        uint32_t id = 0, view = 0, written = 0; // the deleted file that names it, written last
    };
    std::vector<Wanted> wanted;
    std::vector<FileRun> runs;
    // The file's runs as an image's pieces (holes hold none, and what
    // follows them lies as far on in the file).
    const auto take = [&](const std::vector<FileRun>& from) {
        ImageFile image;
        for (const FileRun& r : from) {
            if (r.startSector < kZeroReadFirstSector && r.sectorCount != 0)
                image.pieces.push_back({r.startSector, r.sectorCount, image.sectors});
            image.sectors += r.sectorCount;
        }
        std::sort(image.pieces.begin(), image.pieces.end(),
                  [](const ImageFile::Piece& a, const ImageFile::Piece& b) { return a.first < b.first; });
        images.push_back(std::move(image));
        return int(images.size() - 1);
    };
    // Calls hit(w) for each wanted sector the runs hold.
    const auto held = [&](const std::vector<FileRun>& from, auto&& hit) {
        for (const FileRun& r : from) {
            if (r.startSector >= kZeroReadFirstSector)
                continue;
            auto w = std::lower_bound(wanted.begin(), wanted.end(), r.startSector,
                                      [](const Wanted& x, uint64_t s) { return x.sector < s; });
            for (; w != wanted.end() && w->sector - r.startSector < r.sectorCount; ++w)
                hit(*w);
        }
    };
    for (Volume& v : m_volumes) {
        wanted.clear();
        for (size_t i = 0; i < sectors.size(); ++i)
            if (v.current && out[i] < 0 && v.extent.Contains(sectors[i]) && Known(v))
                wanted.push_back({sectors[i], i, InUse(v, sectors[i])});
        if (wanted.empty())
            continue;
        std::sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.sector < b.sector; });
        const bool deleted = written && v.part.fileSystem == FS_NTFS;
        const PartInfo* views[] = {&v.part, &v.deleted};
        for (uint32_t view = 0; view < 2; ++view) {
            const PartInfo& p = *views[view];
            for (uint32_t id = 1; p.fileSystem != FS_NONE && id < p.NodeCount(); ++id) {
                // The volume's own structures ($MFT over an older table at its
                // place) are no image; no volume fits in less than 1 MiB.
                const FileNode* n = p.GetNode(id, 0);
                if (!n || (!n->IsLive() && !deleted) || n->IsDir() || n->size < kLeastImageBytes ||
                    (n->flags & (NODE_RESIDENT | NODE_LOG_GUESS)) || n->Name().starts_with(u'$') ||
                    GetNodeRuns(p, id, runs) == 0)
                    continue;
                int image = -1;
                const uint32_t when = kv::WrittenTime(*n);
                held(runs, [&](Wanted& w) {
                    if (out[w.index] >= 0)
                        return;
                    if (n->IsLive()) {
                        if (w.used)
                            out[w.index] = image >= 0 ? image : (image = take(runs));
                    } else if (!w.used && when >= (*written)[w.index] && (w.id == 0 || when > w.written)) {
                        w.id = id;
                        w.view = view;
                        w.written = when;
                    }
                });
            }
        }
        for (const Wanted& w : wanted)
            if (out[w.index] < 0 && w.id != 0 && GetNodeRuns(*views[w.view], w.id, runs) != 0)
                out[w.index] = take(runs);
    }
    return out;
}

std::vector<std::vector<kv::SectorRange>> LiveVolumes::ImagePlaces(const std::vector<uint64_t>& tables,
                                                                   const std::vector<uint64_t>& firsts,
                                                                   const std::vector<uint32_t>& latest)
{
    std::vector<std::vector<kv::SectorRange>> out(tables.size());
    std::vector<ImageFile> images;
    const std::vector<int> holding = FindImages(tables, images, &latest);
    for (size_t i = 0; i < tables.size(); ++i) {
        if (holding[i] < 0)
            continue;
        const ImageFile& image = images[size_t(holding[i])];
        // The volume's first sector, laid out as the table's piece, must
        // lie in the file: else the file holds a copy of a table whose
        // volume lies elsewhere.
        uint64_t at = 0, first = 0;
        if (!image.Offset(tables[i], at) || (firsts[i] <= tables[i] ? tables[i] - firsts[i] > at
                                                                      : firsts[i] - tables[i] >= image.sectors - at))
            continue;
        std::vector<kv::SectorRange>& own = out[i];
        for (const ImageFile::Piece& p : image.pieces) {
            if (!image.Seen(tables[i], p.first, first) || first != p.first)
                continue;
            if (!own.empty() && own.back().End() == p.first)
                own.back().count += p.count;
            else
                own.push_back({p.first, p.count});
        }
    }
    return out;
}

int LiveVolumes::Find(kv::SectorRange extent) const
{
    for (size_t i = 0; i < m_volumes.size(); ++i)
        if (m_volumes[i].extent == extent)
            return int(i);
    return -1;
}

bool LiveVolumes::InUse(int volume, kv::SectorRange sectors)
{
    if (volume < 0 || size_t(volume) >= m_volumes.size())
        return false;
    Volume& v = m_volumes[size_t(volume)];
    return v.extent.Overlaps(sectors) && Known(v) && AnyInUse(v, sectors);
}

bool LiveVolumes::Stretches(int volume, kv::SectorRange sectors, bool used, std::vector<kv::SectorRange>& out)
{
    if (volume < 0 || size_t(volume) >= m_volumes.size() || !Known(m_volumes[size_t(volume)]))
        return false;
    Volume& v = m_volumes[size_t(volume)];
    kv::SectorRange in = sectors.Intersect(v.extent);
    if (in.Empty())
        return true;
    const auto add = [&](kv::SectorRange r) {
        if (r.Empty())
            return;
        if (!out.empty() && out.back().End() == r.first)
            out.back().count += r.count;
        else
            out.push_back(r);
    };
    if (in.first < v.dataStart) {
        if (used)
            add(in.Clamp(v.dataStart));
        in = kv::SectorRange::FromEnd(v.dataStart, in.End());
        if (in.Empty())
            return true;
    }
    const uint64_t spc = v.used.clusterBytes / 512;
    const uint64_t end = v.firstCluster + (in.End() - v.dataStart + spc - 1) / spc;
    const auto sector = [&](uint64_t c) { return v.dataStart + (c - v.firstCluster) * spc; };
    for (uint64_t c = v.firstCluster + (in.first - v.dataStart) / spc; c < end;) {
        const uint64_t from = used ? v.used.FirstUsed(c, end) : v.used.FirstFree(c, end);
        if (from >= end)
            break;
        c = used ? v.used.FirstFree(from, end) : v.used.FirstUsed(from, end);
        add(in.Intersect(kv::SectorRange::FromEnd(sector(from), sector(c))));
    }
    return true;
}

void LiveVolumes::FolderIndexes(int volume, std::vector<std::pair<kv::SectorRange, uint32_t>>& out)
{
    NtfsVolume vol;
    if (volume < 0 || size_t(volume) >= m_volumes.size() || !m_handle)
        return;
    const PartInfo& p = m_volumes[size_t(volume)].part;
    const NodeTable* tree = p.TreeIfAny();
    if (p.fileSystem != FS_NTFS || !tree || !tree->mftExtents || !VolumeFromPart(p, vol) ||
        vol.boot.recordBytes != kRecordBytes)
        return;
    const uint64_t spc = vol.boot.sectorsPerCluster;
    std::vector<NtfsRun> runs;
    for (uint32_t id = 1; id < p.NodeCount(); ++id) {
        // A parsed volume's ids are its record numbers.
        const FileNode* n = p.GetNode(id, 0);
        if (!n || !n->IsDir() || !n->IsLive())
            continue;
        uint64_t at = uint64_t(id) * (kRecordBytes / 512), sector = UINT64_MAX;
        for (uint32_t i = 0; i < tree->mftExtentCount && sector == UINT64_MAX; ++i) {
            const uint64_t count = tree->mftExtents[2 * i + 1];
            if (at < count && count - at >= 2)
                sector = tree->mftExtents[2 * i] + at;
            else
                at -= std::min(at, count);
        }
        if (sector == UINT64_MAX || !ReadIndexAllocationRuns(*m_handle, sector, runs))
            continue;
        for (const NtfsRun& r : runs)
            if (!r.sparse && r.lcn <= (UINT64_MAX >> 20) / spc && r.clusterCount <= (UINT64_MAX >> 20) / spc)
                out.push_back({{p.firstSector + r.lcn * spc, r.clusterCount * spc}, kv::WrittenTime(*n)});
    }
}

void LiveVolumes::Load(Volume& v)
{
    v.state = 2;
    const kv::DeletedDataOps ops = kv::GetDeletedDataOps(v.part.fileSystem);
    if (!m_handle || !ops.useMap || !ops.useMap(v.part, *m_handle, v.used) || v.used.clusterBytes < 512)
        return;
    switch (v.part.fileSystem) {
    case FS_NTFS:
        v.dataStart = v.part.firstSector;
        v.firstCluster = 0;
        break;
    case FS_FAT16:
    case FS_FAT32:
    case FS_FAT32_REBUILT: {
        FatGeometry g;
        if (!GetFatGeometry(v.part, g))
            return;
        v.dataStart = g.dataStart;
        v.firstCluster = 2;
        break;
    }
    case FS_EXFAT: {
        ExfatGeometry g;
        if (!GetExfatGeometry(v.part, g))
            return;
        v.dataStart = g.ClusterSector(2);
        v.firstCluster = 2;
        break;
    }
    default: return;
    }
    v.state = 1;
}

bool BuildNtfsPartsFromMftRuns(const WString& devicePath, PartInfoList& out, const std::vector<SectorInfo>& hits,
                               uint32_t limit)
{
    out.clear();
    std::vector<SectorInfo> run;
    uint32_t cursor = 0;
    while (NextMftRun(hits, run, cursor, kMinRunHits)) {
        uint64_t first = 0;
        if (run.size() <= 255 || run.front().sector < kWindowsMftSector || !WindowsLayoutStart(run, first))
            continue;
        PartInfo volume;
        volume.devicePath = devicePath;
        DevHandle handle;
        if (!volume.OpenDevice(handle))
            return !out.empty();
        RebuildNtfsPartFromRun(handle, devicePath, out, run, first, 8);
        handle.Close();
        if (out.size() > limit)
            break;
    }
    return !out.empty();
}

namespace {

// The cluster bytes most of a piece's records give (their own allocations);
// 0 when none tells.
uint32_t PieceClusterBytes(const std::vector<SectorInfo>& piece)
{
    std::unordered_map<uint32_t, uint32_t> count;
    uint32_t best = 0;
    for (const SectorInfo& e : piece)
        if (const uint32_t b = RecordClusterBytes(e); b != 0 && ++count[b] > count[best])
            best = b;
    return best;
}

// The lost tables of the end-of-scan rebuild. Pieces placed at one start
// with one cluster size whose record numbers do not meet are one table: a
// full volume grows its table in pieces of 16 records wherever it finds
// room, and their files' folders lie in other pieces.
class LostTables {
public:
    struct Table {
        uint64_t first = 0;
        uint32_t spc = 0;
        bool isShort = true;
        std::vector<SectorInfo> hits;
        std::unordered_set<uint32_t> numbers; // of its records
        // The indexed folders' sectors and the extension records, made when
        // first asked and grown with each piece after.
        std::unordered_map<uint32_t, uint64_t> folders;
        ExtensionSectors ext;
        bool indexed = false;
        // Entries of a folder's buffers placed where the table puts them,
        // read for the folder record at `sector` (0: none found) and the
        // extension records there were; read again when these change.
        struct Listing {
            uint64_t sector = 0;
            size_t extensions = 0;
            std::unordered_map<uint32_t, std::u16string> names;
        };
        std::unordered_map<uint32_t, Listing> listed;
    };
    LostTables(DevHandle& handle, const PlaceEvidence& evidence) : m_handle(handle), m_evidence(evidence) {}
    const std::vector<Table>& Tables() const { return m_tables; }

    // Adds the piece to the table it continues, or as a table of its own;
    // 1 when a table of a long run appeared.
    size_t Add(std::vector<SectorInfo>&& piece, uint64_t first, uint32_t spc, bool isShort)
    {
        if (piece.empty())
            return 0;
        auto it = std::find_if(m_tables.begin(), m_tables.end(), [&](const Table& t) {
            return t.first == first && t.spc == spc && Apart(t, piece);
        });
        if (it == m_tables.end()) {
            m_tables.emplace_back();
            it = m_tables.end() - 1;
            it->first = first;
            it->spc = spc;
        }
        const size_t grew = it->isShort && !isShort;
        it->isShort = it->isShort && isShort;
        Append(*it, std::move(piece));
        return grew;
    }

    // Joins pieces to tables whose folders' buffers, placed where the table
    // puts them, list at least 3 of a piece's records in use (all of fewer),
    // and half of those asked, by number and name; the piece's own folders
    // count as the table's. A piece that joins may hold the folders (or
    // their extension records) of pieces tried before: those are tried
    // again, until none joins. Joined pieces are emptied.
    void JoinListed(std::vector<std::vector<SectorInfo>*>& pieces)
    {
        std::vector<size_t> queue(pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i)
            queue[i] = pieces.size() - 1 - i; // taken from the back: in order
        std::vector<uint8_t> queued(pieces.size(), 1);
        std::unordered_map<uint32_t, std::vector<size_t>> waiting; // by folder record
        std::vector<uint32_t> asked, brings;
        while (!queue.empty()) {
            const size_t i = queue.back();
            queue.pop_back();
            queued[i] = 0;
            std::vector<SectorInfo>& piece = *pieces[i];
            if (piece.empty())
                continue;
            if (!TryJoin(piece, asked, brings)) {
                for (uint32_t f : asked)
                    waiting[f].push_back(i);
                continue;
            }
            piece.clear();
            for (uint32_t f : brings) {
                auto w = waiting.find(f);
                if (w == waiting.end())
                    continue;
                for (size_t j : w->second)
                    if (!queued[j] && !pieces[j]->empty()) {
                        queued[j] = 1;
                        queue.push_back(j);
                    }
                waiting.erase(w);
            }
        }
    }

private:
    static constexpr uint32_t kJoinAsked = 32;

    // What a piece holds of its own: its indexed folders and extension
    // records, counted as the table's while it is tried.
    struct Own {
        std::unordered_map<uint32_t, uint64_t> folders;
        ExtensionSectors ext;
    };

    // Joins the piece to a table that lists it; else `folders` are those
    // asked. `brings`: the records the piece brings (its folders, the bases
    // of its extension records).
    bool TryJoin(std::vector<SectorInfo>& piece, std::vector<uint32_t>& folders, std::vector<uint32_t>& brings)
    {
        folders.clear();
        brings.clear();
        Own own;
        for (const SectorInfo& e : piece) {
            MftKeyView k;
            if (!ReadMftKey(e, k))
                continue;
            if (IndexedFolder(k))
                own.folders.emplace(k.record, uint64_t(e.sector));
            if (k.IsInUseDir() || k.IsExtension())
                brings.push_back(k.IsExtension() ? k.parent : k.record);
        }
        own.ext = ExtensionSectorsOf(piece);
        // A piece that tells its cluster size joins tables of that size only.
        const uint32_t ownBytes = PieceClusterBytes(piece);
        for (Table& t : m_tables) {
            if (!Apart(t, piece) || (ownBytes != 0 && ownBytes != uint64_t(t.spc) * 512))
                continue;
            uint32_t asked = 0, found = 0;
            for (const SectorInfo& e : piece) {
                MftKeyView k;
                if (!ReadMftKey(e, k) || !k.name || !(k.flags & MFT_KEY_IN_USE) || k.IsExtension())
                    continue;
                if (++asked > kJoinAsked)
                    break;
                if (std::find(folders.begin(), folders.end(), k.parent) == folders.end())
                    folders.push_back(k.parent);
                const auto& names = Listed(t, k.parent, own);
                auto it = names.find(k.record);
                found += it != names.end() && it->second == std::u16string_view(k.name, k.nameChars);
            }
            // A piece of one cluster may hold one or two files in use: those
            // listed will do.
            if (found != 0 && found >= std::min(asked, 3u) && found * 2 >= std::min(asked, kJoinAsked)) {
                Append(t, std::move(piece));
                return true;
            }
        }
        return false;
    }

    // Pieces of one table hold other records. (A run may take the end of
    // one piece and the start of another that happens to lie where the
    // table would go on: the numbers between are not its own.)
    static bool Apart(const Table& t, const std::vector<SectorInfo>& piece)
    {
        return std::none_of(piece.begin(), piece.end(), [&](const SectorInfo& e) {
            MftKeyView k;
            return ReadMftKey(e, k) && t.numbers.count(k.record);
        });
    }
    static void Append(Table& t, std::vector<SectorInfo>&& piece)
    {
        // Indexed already: the piece's records are added to the index, not
        // the whole table read again (a table of many small pieces).
        if (t.indexed)
            Index(t, piece);
        for (const SectorInfo& e : piece) {
            MftKeyView k;
            if (ReadMftKey(e, k))
                t.numbers.insert(k.record);
        }
        t.hits.insert(t.hits.end(), piece.begin(), piece.end());
    }
    // The indexed folders' sectors and the extension records among hits.
    static void Index(Table& t, const std::vector<SectorInfo>& hits)
    {
        for (const SectorInfo& e : hits) {
            MftKeyView k;
            if (ReadMftKey(e, k) && IndexedFolder(k))
                t.folders.emplace(k.record, uint64_t(e.sector));
        }
        for (auto& [parent, sectors] : ExtensionSectorsOf(hits)) {
            std::vector<uint64_t>& to = t.ext[parent];
            to.insert(to.end(), sectors.begin(), sectors.end());
        }
    }

    // The entries of the folder's buffers that lie where the table puts
    // them, the folder and its extension records taken from the table or
    // the piece tried; read again only when those change.
    const std::unordered_map<uint32_t, std::u16string>& Listed(Table& t, uint32_t folder, const Own& own)
    {
        if (!t.indexed) {
            Index(t, t.hits);
            t.indexed = true;
        }
        uint64_t sector = 0;
        if (auto at = t.folders.find(folder); at != t.folders.end())
            sector = at->second;
        else if (auto mine = own.folders.find(folder); mine != own.folders.end())
            sector = mine->second;
        std::vector<uint64_t> ext;
        for (const ExtensionSectors* from : {static_cast<const ExtensionSectors*>(&t.ext), &own.ext})
            if (const std::vector<uint64_t>* e = ExtensionsOf(*from, folder))
                ext.insert(ext.end(), e->begin(), e->end());
        auto [slot, fresh] = t.listed.try_emplace(folder);
        Table::Listing& l = slot->second;
        if (!fresh && l.sector == sector && l.extensions == ext.size())
            return l.names;
        l.sector = sector;
        l.extensions = ext.size();
        l.names.clear();
        std::vector<NtfsRun> runs;
        if (sector == 0 || t.hits.empty() || !ReadIndexAllocationRuns(m_handle, sector, runs, nullptr, &ext))
            return l.names;
        const uint64_t runSector = t.hits.front().sector;
        std::vector<IndxEntry> entries;
        auto [lo, hi] = m_evidence.owners.equal_range(folder);
        for (auto it = lo; it != hi; ++it) {
            uint64_t vcn = 0, into = 0;
            if (m_evidence.Foreign(it->second, runSector) ||
                !ReadIndxEntries(m_handle, std::max(t.spc, kIndexBlockSectors), it->second, entries, &vcn) ||
                !IndexBlockPlace(runs, vcn, t.spc, into) || t.first + into != it->second)
                continue;
            for (IndxEntry& e : entries)
                l.names.emplace(e.record, std::move(e.name));
        }
        return l.names;
    }

    DevHandle& m_handle;
    const PlaceEvidence& m_evidence;
    std::vector<Table> m_tables;
};

} // namespace

void FindFileByFragFileSys(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                           std::vector<SectorInfo>& tags, LiveVolumes* given, std::vector<LostTableSpot>* spots)
{
    const ScanSnapshotPtr scan = CurrentScan();
    if (!scan->options.parseFileSys)
        return;
    const PartInfo& source = scan->source;
    ::PostProgressMessage(GetLangText(u"PrepairRecoverFile"), GetLangText(u"FindFileByFragFileSys"), WString());
    std::vector<SectorInfo> indx, records;
    for (const SectorInfo& e : tags) {
        if (e.kind == STRUCT_DIR_ENTRY)
            indx.push_back(e);
        else if (e.kind == STRUCT_FILE_RECORD)
            records.push_back(e);
    }
    if (records.size() <= 9)
        return;
    // Volumes the scan reads: the index buffers their records reach are
    // their own.
    LiveVolumes own(&handle);
    if (!given)
        own.AddParsed(out);
    LiveVolumes& live = given ? *given : own;
    {
        std::lock_guard lock(g_ScanRun.finds.lock);
        live.AddIndexRuns(g_ScanRun.finds.ntfsIndexRuns);
    }
    const IndxOwners owners = OwnersOf(indx);
    // Runs inside disk images kept as live files: their volumes read the
    // image as the piece holding their table lays it out.
    std::vector<uint64_t> heads;
    std::vector<SectorInfo> run;
    for (uint32_t cursor = 0; cursor < records.size() && NextMftRun(records, run, cursor, kMinPlacedRunHits - 1);)
        heads.push_back(uint64_t(run.front().sector)); // a packed field: copied
    std::vector<ImageFile> images;
    live.FindImages(heads, images);
    const PlaceEvidence evidence{owners, &live, &images};
    PlaceEvidence throughImage = evidence;
    throughImage.throughImage = true;
    LostTables lost(handle, evidence);
    std::vector<std::pair<std::vector<SectorInfo>, bool>> unplaced; // piece, short
    size_t volumes = out.size(); // those of short runs do not raise the bar
    size_t leftOut = 0;
    // Records past the end of a volume's own table, numbered as its own:
    // an earlier format at the same place, whose folders the newer records
    // overwrote. Its table started where this one does, so did the volume;
    // its cluster size is the records' own where they tell one (mkntfs puts
    // the table 16 KiB in at any cluster size up to 8 KiB). A few such
    // records are a table still: nothing else lies there.
    const auto atLiveTable = [&](const std::vector<SectorInfo>& piece, uint64_t& first, uint32_t& spc) {
        MftKeyView head;
        if (piece.size() < kLeastAgreeingRecords || !ReadMftKey(piece.front(), head) ||
            !live.TableAt(piece.front().sector, head.record, first, spc))
            return false;
        if (const uint32_t own = PieceClusterBytes(piece); own != 0)
            spc = own / 512;
        return true;
    };
    uint32_t cursor = 0;
    while (cursor < records.size() && NextMftRun(records, run, cursor, kMinPlacedRunHits - 1)) {
        for (std::vector<SectorInfo>& piece : SplitByClusterSize(run, leftOut)) {
            uint64_t first = 0;
            uint32_t spc = 0;
            if (piece.size() < kMinPlacedRunHits) {
                if (atLiveTable(piece, first, spc))
                    unplaced.push_back({std::move(piece), true});
                else
                    leftOut += piece.size();
                continue;
            }
            const uint64_t least = std::clamp<uint64_t>(50 * uint64_t(volumes), 128, 1024);
            const bool isShort = piece.size() < least;
            if (PlaceRun(handle, first, spc, evidence, piece))
                volumes += lost.Add(std::move(piece), first, spc, isShort);
            else
                unplaced.push_back({std::move(piece), isShort});
        }
    }
    // Pieces of fewer records (a table grown in pieces of 4 clusters where
    // little room was left, its last records never used) join a table that
    // lists them.
    cursor = 0;
    while (!lost.Tables().empty() && cursor < records.size() && NextMftRun(records, run, cursor, 0))
        if (run.size() < kMinPlacedRunHits)
            unplaced.push_back({run, true});
    // A piece that its folders do not place may be listed by the folders of
    // a placed table; else a long one is placed where a table laid out as
    // Windows does would start, or at the scanned volume's own start, and
    // the pieces left may join what that gave.
    for (bool added = true; added;) {
        std::vector<std::vector<SectorInfo>*> left;
        for (auto& [piece, isShort] : unplaced)
            if (!piece.empty())
                left.push_back(&piece);
        lost.JoinListed(left);
        added = false;
        for (auto& [piece, isShort] : unplaced) {
            if (piece.empty())
                continue;
            uint64_t first = 0;
            uint32_t spc = 0;
            // A piece in a disk image whose folders' buffers lie in the
            // image's other pieces: placed by them, read where its own piece
            // lays them out.
            if (piece.size() >= kMinPlacedRunHits && evidence.ImageOf(piece.front().sector) &&
                PlaceRun(handle, first, spc, throughImage, piece)) {
            } else if (!atLiveTable(piece, first, spc)) {
                if (isShort)
                    continue;
                if (WindowsLayoutStart(piece, first)) {
                    spc = 8;
                } else if (source.isVolume && source.fileSystem == FS_NTFS && source.bootSector[0x0D] != 0) {
                    NtfsVolume cur;
                    if (!VolumeFromPart(source, cur)) {
                        piece.clear();
                        continue;
                    }
                    first = source.firstSector;
                    // The records' own cluster size where they tell one: an
                    // earlier format of the volume may have had another.
                    if (!EstimateClusterSize(piece, spc) || spc == 0)
                        spc = cur.boot.sectorsPerCluster;
                } else {
                    TraceText(u"Parse ntfs part lba failed");
                    piece.clear();
                    continue;
                }
            }
            lost.Add(std::move(piece), first, spc, isShort);
            piece.clear();
            added = true;
        }
    }
    if (leftOut != 0)
        TraceText(Utf8ToWide(std::to_string(leftOut) + " MFT records of lost NTFS volumes left out: their cluster size "
                                                        "is not their neighbours'"));
    size_t notPlaced = 0;
    for (const auto& [piece, isShort] : unplaced)
        notPlaced += piece.size();
    if (notPlaced != 0)
        TraceText(Utf8ToWide(std::to_string(notPlaced) + " MFT records of lost NTFS volumes not placed"));
    for (const LostTables::Table& t : lost.Tables()) {
        const size_t volume = out.size();
        LostTableSpot spot;
        RebuildNtfsPartFromRun(handle, devicePath, out, t.hits, t.first, t.spc, &spot.indexSectors);
        MftKeyView head;
        if (!spots || out.size() == volume || !ReadMftKey(t.hits.front(), head))
            continue;
        spot.volume = volume;
        spot.firstHit = t.hits.front().sector;
        spot.table = spot.firstHit - std::min<uint64_t>(spot.firstHit, 2ull * head.record);
        for (const SectorInfo& e : t.hits) {
            MftKeyView k;
            if (ReadMftKey(e, k) && e.sector >= spot.table && e.sector - spot.table == 2ull * k.record)
                spot.tableEnd = std::max<uint64_t>(spot.tableEnd, e.sector + 2);
        }
        spots->push_back(spot);
    }
}
