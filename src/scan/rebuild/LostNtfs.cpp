#include "scan/rebuild/LostNtfs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseNtfs/MftRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "config/CfgTable.h"
#include "results/ResultSet.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/MftHits.h"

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
// Index buffers read for a folder beyond the small ones' vote.
constexpr uint32_t kBuffersPerFolder = 4;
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

// The $INDEX_ALLOCATION runs (absolute clusters) and allocated size of the
// record at the sector.
bool ReadIndexAllocationRuns(DevHandle& handle, uint64_t sector, std::vector<NtfsRun>& runs,
                             uint64_t* allocated = nullptr)
{
    uint8_t rec[kRecordBytes] = {};
    if (!handle.ReadSectors(rec, sector, 2) ||
        ApplyFixup(std::span<uint8_t>(rec, sizeof rec), kMagicFile) != FixupResult::Ok)
        return false;
    MftRecordHeader h;
    if (!DecodeMftHeader(Bytes(rec, sizeof rec), h))
        return false;
    AttrWalker walk(Bytes(rec, sizeof rec), h.firstAttr);
    AttrView a;
    while (walk.Next(a)) {
        if (a.type != ATTR_INDEX_ALLOCATION)
            continue;
        if (!a.nonResident || !a.headerOk || a.mappingPairs.size() <= 2 || !DecodeMappingPairs(a.mappingPairs, runs))
            return false;
        if (allocated)
            *allocated = a.allocatedSize;
        return RunsToSectors(RunGeometry{0, 1, 0}, runs) && !runs.empty();
    }
    return false;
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

bool CountChildMatches(const std::vector<uint32_t>& children, const std::vector<uint32_t>& entries)
{
    std::vector<uint32_t> sorted = entries;
    std::sort(sorted.begin(), sorted.end());
    uint64_t count = 0;
    for (uint32_t c : children) {
        auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), c);
        count += uint64_t(hi - lo);
    }
    return count > 2 && count >= children.size();
}

// Sectors of the index buffers of each folder (their entries' parent).
using IndxOwners = std::unordered_multimap<uint32_t, uint64_t>;

bool FindDirIndxBuffer(DevHandle& handle, uint32_t spc, const IndxOwners& owners, uint32_t folder,
                       const std::vector<uint32_t>& children, uint64_t& sector, uint64_t& vcn)
{
    if (children.size() >= 31)
        return false;
    std::vector<uint32_t> entries;
    auto [lo, hi] = owners.equal_range(folder);
    for (auto it = lo; it != hi; ++it) {
        // An index block is 4096 bytes whatever the cluster size.
        if (ReadIndxRecordNumbers(handle, std::max(spc, kIndexBlockSectors), it->second, entries, &vcn) &&
            CountChildMatches(children, entries)) {
            sector = it->second;
            return true;
        }
    }
    return false;
}

// The parent of each record of a run, by record number.
class RunParents {
public:
    explicit RunParents(const std::vector<SectorInfo>& run)
    {
        m_list.reserve(run.size());
        for (const SectorInfo& e : run) {
            MftKeyView k;
            if (ReadMftKey(e, k) && k.name) // an unnamed record's parent is unknown
                m_list.push_back({k.record, k.parent});
        }
        std::sort(m_list.begin(), m_list.end());
    }
    // False when the run does not hold the record.
    bool ParentOf(uint32_t record, uint32_t& parent) const
    {
        auto it = std::lower_bound(m_list.begin(), m_list.end(), std::pair<uint32_t, uint32_t>{record, 0});
        if (it == m_list.end() || it->first != record)
            return false;
        parent = it->second;
        return true;
    }

private:
    std::vector<std::pair<uint32_t, uint32_t>> m_list;
};

// An index buffer of a folder too large for one buffer holds a share of
// its children: at least 3 of its entries, and 3 in 4 of those the run
// holds, must be records below the folder.
bool EntriesBelowFolder(const std::vector<uint32_t>& entries, uint32_t folder, const RunParents& parents)
{
    uint64_t known = 0, below = 0;
    for (uint32_t r : entries) {
        uint32_t parent = 0;
        if (!parents.ParentOf(r, parent))
            continue;
        ++known;
        below += parent == folder;
    }
    return below >= 3 && below * 4 >= known * 3;
}

// Sectors per cluster from the index allocations of the run's folders
// (allocated in whole clusters that their runs count), for a volume whose
// files tell nothing: all resident, or all allocated by compression units.
bool ClusterSizeFromIndexes(DevHandle& handle, const std::vector<SectorInfo>& run, uint32_t& spc)
{
    std::vector<std::pair<uint32_t, uint32_t>> h; // cluster bytes, folders
    std::vector<NtfsRun> runs;
    uint32_t read = 0;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !k.IsInUseDir() || !(k.flags & MFT_KEY_INDEX_ALLOC))
            continue;
        if (++read > kClusterFolders)
            break;
        uint64_t allocated = 0, clusters = 0;
        if (!ReadIndexAllocationRuns(handle, e.sector, runs, &allocated))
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

// Appends the volume whose tree is built from the run's records, read
// through handle: the end-of-scan rebuild and the one while the scan runs.
void RebuildNtfsPartFromRun(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                            const std::vector<SectorInfo>& run, uint64_t first, uint32_t spc)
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
    std::unordered_map<uint32_t, std::vector<uint64_t>> extensionSectors;
    for (const SectorInfo& hit : run) {
        MftKeyView k;
        if (ReadMftKey(hit, k) && k.IsExtension())
            extensionSectors[k.parent].push_back(uint64_t(hit.sector)); // a packed field: copied
    }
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
    for (const SectorInfo& hit : run) {
        MftKeyView key;
        if (ReadMftKey(hit, key) && key.IsExtension())
            continue;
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
    if (v.NodeCount() == 0)
        return;
    CutParentLoops(tree);
    v.InitNodeTable();
    // Nodes whose parent is missing or no folder go into the lost-files
    // folder.
    v.RebuildTree(1);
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

bool ReadIndxRecordNumbers(DevHandle& handle, uint32_t sectors, uint64_t sector, std::vector<uint32_t>& out,
                           uint64_t* vcn)
{
    out.clear();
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
        if (Le8(b, off + 0x51) <= 3)
            out.push_back(Le32(b, off));
        if (length < 16)
            break;
        off += length;
    }
    return true;
}

bool PlaceNtfsVolume(DevHandle& handle, uint64_t& first, uint32_t& spc, const std::vector<SectorInfo>& indxHits,
                     const std::vector<SectorInfo>& run)
{
    if ((!EstimateClusterSize(run, spc) || spc == 0) && !ClusterSizeFromIndexes(handle, run, spc))
        return false;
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
    IndxOwners owners; // made when the first folder asks
    const auto ownersMade = [&]() -> const IndxOwners& {
        if (owners.empty())
            for (const SectorInfo& h : indxHits)
                owners.emplace(uint32_t(h.detail), uint64_t(h.sector));
        return owners;
    };
    VolumeStartVote vote;
    std::vector<NtfsRun> runs;
    // The folder's index buffer at the sector holds block vcn of its index
    // allocation: the volume starts that far before it. True when the vote
    // decides.
    const auto voteFor = [&](uint64_t recordSector, uint64_t indx, uint64_t vcn) {
        uint64_t into = 0;
        if (!ReadIndexAllocationRuns(handle, recordSector, runs) || !IndexBlockPlace(runs, vcn, spc, into) ||
            indx < into)
            return false;
        uint64_t candidate = indx - into;
        if (!vote.Add(candidate))
            return false;
        first = candidate;
        return true;
    };
    // Folders of 3 to 30 children, each matched whole against its one
    // buffer, vote first.
    std::unordered_set<uint32_t> matched;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !k.IsInUseDir() || !(k.flags & MFT_KEY_INDEX_ALLOC))
            continue;
        auto it = children.find(k.record);
        if (it == children.end() || it->second.size() < 3)
            continue;
        uint64_t indx = 0, vcn = 0;
        if (!FindDirIndxBuffer(handle, spc, ownersMade(), k.record, it->second, indx, vcn))
            continue;
        matched.insert(k.record);
        if (voteFor(e.sector, indx, vcn))
            return true;
    }
    // Undecided: every other folder with an index allocation votes by the
    // first of a few of its buffers whose entries are its children.
    const RunParents parents(run);
    std::vector<uint32_t> entries;
    for (const SectorInfo& e : run) {
        MftKeyView k;
        if (!ReadMftKey(e, k) || !k.IsInUseDir() || !(k.flags & MFT_KEY_INDEX_ALLOC) || matched.count(k.record))
            continue;
        auto [lo, hi] = ownersMade().equal_range(k.record);
        uint32_t tried = 0;
        for (auto it = lo; it != hi && tried < kBuffersPerFolder; ++it, ++tried) {
            uint64_t vcn = 0;
            if (!ReadIndxRecordNumbers(handle, std::max(spc, kIndexBlockSectors), it->second, entries, &vcn) ||
                !EntriesBelowFolder(entries, k.record, parents))
                continue;
            if (voteFor(e.sector, it->second, vcn))
                return true;
            break;
        }
    }
    return vote.Calls() != 0 && vote.Leader(first);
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

void FindFileByFragFileSys(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                           std::vector<SectorInfo>& tags)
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
    std::vector<SectorInfo> run;
    uint32_t cursor = 0;
    size_t placedShort = 0; // volumes of short runs: they do not raise the bar
    while (cursor < records.size() && NextMftRun(records, run, cursor, kMinPlacedRunHits - 1)) {
        const uint64_t least = std::clamp<uint64_t>(50 * uint64_t(out.size() - placedShort), 128, 1024);
        const bool isShort = run.size() < least;
        uint64_t first = 0;
        uint32_t spc = 0;
        if (!PlaceNtfsVolume(handle, first, spc, indx, run)) {
            if (isShort)
                continue;
            if (WindowsLayoutStart(run, first)) {
                spc = 8;
            } else if (source.isVolume && source.fileSystem == FS_NTFS && source.bootSector[0x0D] != 0) {
                NtfsVolume cur;
                if (!VolumeFromPart(source, cur))
                    continue;
                first = source.firstSector;
                spc = cur.boot.sectorsPerCluster;
            } else {
                TraceText(u"Parse ntfs part lba failed");
                continue;
            }
        }
        const size_t before = out.size();
        RebuildNtfsPartFromRun(handle, devicePath, out, run, first, spc);
        if (isShort)
            placedShort += out.size() - before;
    }
}
