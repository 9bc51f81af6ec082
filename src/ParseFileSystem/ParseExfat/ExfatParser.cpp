#include "ParseFileSystem/ParseExfat/ExfatParser.h"

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseFat/FsParseCommon.h"

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "config/CfgTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

using kv::Le16;
using kv::Le32;
using kv::Le64;

namespace {

constexpr size_t kEntry = 32;
constexpr uint64_t kMaxDirBytes = 256ull << 20; // the format's largest directory
constexpr uint32_t kMaxFatSectors = 0x100000;
constexpr uint64_t kMaxBitmapBytes = 0x20000000;
constexpr uint16_t kTagExfatDir = 2211;
constexpr uint16_t kTagExfatSector = 2212;
constexpr size_t kMaxNameChars = 260;

std::mutex g_dirLbaLock;
std::unordered_set<uint64_t> g_ExfatDirLbaSet;

char16_t* TrackedName(WStringView name)
{
    auto* out = static_cast<char16_t*>(AllocMem((name.size() + 1) * sizeof(char16_t), TAG_NODE_NAME));
    if (!name.empty())
        std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
    return out;
}

bool IsLabelType(uint8_t t) { return t == 0x83 || t == 0x03; }
bool IsFileType(uint8_t t) { return t == 0x85 || t == 0x05; }
bool IsStreamType(uint8_t t) { return t == 0xC0 || t == 0x40; }
bool IsNameType(uint8_t t) { return t == 0xC1 || t == 0x41; }

// A label entry: at most 15 characters, all non-zero, zero bytes after them.
bool IsSoundLabel(const uint8_t* e, uint32_t maxCount)
{
    const uint32_t count = e[1];
    if (count > maxCount)
        return false;
    for (uint32_t k = 0; k < count; ++k)
        if (Le16(e + 2 + 2 * k) == 0)
            return false;
    for (size_t b = 2 + 2 * count; b < kEntry; ++b)
        if (e[b] != 0)
            return false;
    return true;
}

PackedDateTime ExfatTime(uint16_t date, uint16_t time)
{
    if (date == 0)
        return 0;
    return PackDateTime(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63,
                        (time & 31) * 2);
}

bool FatInsideVolume(const ExfatGeometry& g)
{
    return g.fatLength != 0 && g.fatOffset != 0 &&
           static_cast<uint64_t>(g.fatOffset) + g.fatLength <= g.volumeLength;
}

// Calls fn(cluster) for the clusters of a file in order; the shared walk of
// GetExfatClusters and GetExfatFileRuns.
template <class Fn>
void ForEachFileCluster(const PartInfo& part, const ExfatGeometry& g, uint16_t flags, uint32_t firstCluster,
                        uint64_t size, Fn fn)
{
    size = std::min<uint64_t>(size, static_cast<uint64_t>(g.clusterCount) * g.ClusterBytes());
    if (size == 0)
        return;
    const uint64_t need = (size + g.ClusterBytes() - 1) / g.ClusterBytes();
    if (!(flags & NODE_FAT_CHAIN)) {
        for (uint64_t k = 0, c = firstCluster; k < need && g.IsCluster(c); ++k, ++c)
            fn(static_cast<uint32_t>(c));
        return;
    }
    const NodeTable* tree = part.TreeIfAny();
    if (!tree || !tree->fatCopy)
        return;
    const uint8_t* fat = tree->fatCopy;
    const size_t fatBytes = tree->fatBytes;
    kv::ClusterIntervalSet seen;
    uint64_t listed = 0;
    uint64_t c = firstCluster;
    while (c >= 2 && listed < need) {
        if (!g.IsCluster(c) || c * 4 + 4 > fatBytes || seen.Contains(c))
            break;
        seen.Add(c);
        fn(static_cast<uint32_t>(c));
        ++listed;
        const uint32_t e = Le32(fat + c * 4);
        // A cleared entry (deleted), the end mark or a link outside the
        // bitmap: the data goes on with the next cluster.
        if (e != 0xFFFFFFFF && e >= 2 && tree->allocBitmap && (static_cast<uint64_t>(e) - 2) / 8 < tree->bitmapBytes)
            c = e;
        else
            c = c + 1;
    }
}

struct PendingDir {
    uint32_t cluster;
    uint64_t size;
    bool contiguous;
    uint32_t id;
};

// One walk over a directory tree.
struct ExfatWalk {
    std::atomic<int>* runState;
    kv::SectorSource& dev;
    PartInfo& part;
    ExfatGeometry g;
    int mode;
    // Directory clusters this walk read: folders that overlap (a contiguous
    // folder whose size runs over others, chains that join) are cut where
    // they reach a cluster already read, so each is read and walked once.
    kv::ClusterIntervalSet read;
    std::vector<PendingDir> pending;

    // Cuts the list at the first cluster already read and marks the rest.
    void Claim(std::vector<uint32_t>& clusters)
    {
        for (size_t k = 0; k < clusters.size(); ++k) {
            if (read.Contains(clusters[k])) {
                clusters.resize(k);
                break;
            }
            read.Add(clusters[k]);
        }
    }
};

void WalkBuffer(ExfatWalk& w, std::span<const uint8_t> buf, uint32_t parentId)
{
    const uint8_t* p = buf.data();
    const size_t n = buf.size() / kEntry;
    const ExfatGeometry& g = w.g;
    size_t i = 0;
    while (i < n) {
        const uint8_t* e = p + i * kEntry;
        const uint8_t type = e[0];
        if (type == 0)
            return;
        const uint32_t secondary = e[1];
        if (!IsFileType(type) || secondary < 2 || i + secondary >= n ||
            ExfatSetChecksum(e, secondary) != Le16(e + 2) || !IsStreamType(p[(i + 1) * kEntry])) {
            // Not a set start, a set cut by the end of the directory, or a set
            // whose checksum fails (stale or mixed entries): nothing in it is
            // trusted, and the entries after it are looked at one by one.
            ++i;
            continue;
        }
        const uint8_t* stream = p + (i + 1) * kEntry;
        WString name;
        for (size_t k = i + 2; k <= i + secondary; ++k) {
            const uint8_t* q = p + k * kEntry;
            if (!IsNameType(q[0]))
                continue;
            WString piece;
            for (int c = 0; c < 15; ++c) {
                const char16_t ch = static_cast<char16_t>(Le16(q + 2 + 2 * c));
                if (ch == 0)
                    break;
                piece.push_back(ch);
            }
            if (name.size() + piece.size() >= kMaxNameChars)
                break;
            name += piece;
        }
        const uint8_t nameLength = stream[3];
        if (nameLength != 0 && name.size() > nameLength)
            name.resize(nameLength);
        i += 1 + secondary;
        if (name.empty())
            continue;

        const bool deleted = type == 0x05;
        const bool dir = (Le16(e + 4) & 0x10) != 0;
        const uint32_t firstCluster = Le32(stream + 20);
        const bool contiguous = stream[1] == 3;
        FileNode n;
        std::memset(static_cast<void*>(&n), 0, sizeof n);
        n.parentId = parentId;
        n.runInfo = firstCluster;
        n.dataStart = g.IsCluster(firstCluster) ? g.ClusterSectorRel(firstCluster) : 0;
        // A size beyond the heap is impossible; keep what the volume can hold.
        n.size = std::min<uint64_t>(Le64(stream + 8), static_cast<uint64_t>(g.clusterCount) * g.ClusterBytes());
        SetExfatNodeTimes(e, n);
        uint16_t flags = deleted ? 0 : NODE_IN_USE;
        if (dir)
            flags |= NODE_DIR;
        if (!contiguous)
            flags |= NODE_FAT_CHAIN;
        n.flags = flags;
        n.type = dir ? 0 : kNoFileType;
        n.name = TrackedName(name);
        const uint32_t id = w.part.InsertNode(n, w.mode == EXFAT_REBUILD_MODE ? 1 : 0);
        if (id == 0) {
            // The store is full: its folder's contents have nowhere to go.
            FreeMem(n.name);
            continue;
        }
        kv::CountFoundNode(flags);
        if (dir && n.size > 0 && !kv::IsStopRequested(w.runState))
            w.pending.push_back({firstCluster, n.size, contiguous, id});
    }
}

// Reads one pending folder and walks it.
void WalkPending(ExfatWalk& w, const PendingDir& dir)
{
    const ExfatGeometry& g = w.g;
    if (!g.IsCluster(dir.cluster))
        return;
    const uint64_t sector = g.ClusterSector(dir.cluster);
    if (w.read.Contains(dir.cluster) || (w.mode == EXFAT_REBUILD_MODE && IsExfatDirLbaKnown(sector)))
        return;
    std::vector<uint32_t> clusters;
    GetExfatDirClusters(w.part, dir.cluster, clusters, dir.size, dir.contiguous);
    w.Claim(clusters);
    if (clusters.empty())
        return;
    AddExfatDirLba(sector);
    const size_t bytes = clusters.size() * g.ClusterBytes();
    auto* buffer = static_cast<uint8_t*>(AllocMem(bytes, kTagExfatDir));
    ReadExfatClusters(w.runState, w.dev, w.part, clusters, buffer);
    if (!kv::IsStopRequested(w.runState))
        WalkBuffer(w, {buffer, bytes}, dir.id);
    FreeMem(buffer);
}

void RunWalk(ExfatWalk& w, std::span<const uint8_t> entries, uint32_t parentId)
{
    // Depth first, as a loop: the depth of a tree on disk is not ours to trust.
    // Each directory's folders go on the stack in reverse, so the first is
    // walked first.
    size_t mark = w.pending.size();
    WalkBuffer(w, entries, parentId);
    std::reverse(w.pending.begin() + static_cast<std::ptrdiff_t>(mark), w.pending.end());
    while (!w.pending.empty() && !kv::IsStopRequested(w.runState)) {
        const PendingDir dir = w.pending.back();
        w.pending.pop_back();
        mark = w.pending.size();
        WalkPending(w, dir);
        std::reverse(w.pending.begin() + static_cast<std::ptrdiff_t>(mark), w.pending.end());
    }
}

} // namespace

// ---------------------------------------------------------------------------

int GetExfatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, ExfatGeometry& out)
{
    out = ExfatGeometry{};
    if (boot.size() < 512)
        return 0;
    const uint8_t* b = boot.data();
    ExfatGeometry g;
    g.first = first;
    g.volumeLength = Le64(b + 72);
    if (sectorLimit != 0 && (g.volumeLength == 0 || sectorLimit < g.volumeLength))
        g.volumeLength = sectorLimit;
    g.fatOffset = Le32(b + 80);
    g.fatLength = Le32(b + 84);
    g.heapOffset = Le32(b + 88);
    g.clusterCount = Le32(b + 92);
    g.rootCluster = Le32(b + 96);
    const uint8_t bpsShift = b[108], spcShift = b[109];
    // 512-byte sectors only; clusters of at most 32 MiB.
    if (bpsShift != 9 || spcShift > 16)
        return 0;
    g.spc = 1u << spcShift;
    if (g.clusterCount == 0 || g.heapOffset == 0 || g.heapOffset >= g.volumeLength)
        return 0;
    const uint64_t fits = (g.volumeLength - g.heapOffset) / g.spc;
    if (fits == 0)
        return 0;
    g.clusterCount = static_cast<uint32_t>(std::min<uint64_t>({g.clusterCount, fits, 0xFFFFFFF5u}));
    out = g;
    return 1;
}

int GetExfatGeometry(const PartInfo& part, ExfatGeometry& out)
{
    const uint64_t limit = part.sectorCount >= kOpenEndedSectors ? 0 : part.sectorCount;
    return GetExfatGeometry(part.bootSector, part.firstSector, limit, out);
}

void AddExfatDirLba(uint64_t sector)
{
    std::lock_guard<std::mutex> guard(g_dirLbaLock);
    g_ExfatDirLbaSet.insert(sector);
}

bool IsExfatDirLbaKnown(uint64_t sector)
{
    std::lock_guard<std::mutex> guard(g_dirLbaLock);
    return g_ExfatDirLbaSet.count(sector) != 0;
}

void ClearExfatDirLbaSet()
{
    std::lock_guard<std::mutex> guard(g_dirLbaLock);
    g_ExfatDirLbaSet.clear();
}

std::vector<uint64_t> GetExfatDirLbaSet()
{
    std::lock_guard<std::mutex> guard(g_dirLbaLock);
    std::vector<uint64_t> out(g_ExfatDirLbaSet.begin(), g_ExfatDirLbaSet.end());
    std::sort(out.begin(), out.end());
    return out;
}

void SetExfatDirLbaSet(const std::vector<uint64_t>& sectors)
{
    std::lock_guard<std::mutex> guard(g_dirLbaLock);
    g_ExfatDirLbaSet = std::unordered_set<uint64_t>(sectors.begin(), sectors.end());
}

uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t secondaryCount)
{
    uint16_t sum = 0;
    const size_t bytes = (static_cast<size_t>(secondaryCount) + 1) * kEntry;
    for (size_t k = 0; k < bytes; ++k) {
        if (k == 2 || k == 3)
            continue;
        uint8_t b = set[k];
        if (k % kEntry == 0)
            b |= 0x80;
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

// ---------------------------------------------------------------------------

int LoadExfatFat(kv::SectorSource& dev, PartInfo& part)
{
    NodeTable& tree = part.Tree();
    FreeMem(tree.fatCopy);
    tree.fatCopy = nullptr;
    tree.fatBytes = 0;
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g) || g.fatLength == 0 || g.fatLength > kMaxFatSectors)
        return 0;
    const size_t bytes = static_cast<size_t>(g.fatLength) * 512;
    tree.fatCopy = static_cast<uint8_t*>(AllocMem(bytes, TAG_NODE_FAT_COPY));
    tree.fatBytes = bytes;
    return dev.Read(g.first + g.fatOffset, g.fatLength, tree.fatCopy);
}

int FindExfatBitmapEntry(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, uint32_t& cluster,
                         uint64_t& length)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(boot, first, 0, g) || !g.IsCluster(g.rootCluster))
        return 0;
    uint8_t s[512];
    if (!dev.Read(g.ClusterSector(g.rootCluster), 1, s))
        return 0;
    for (size_t k = 0; k < 16; ++k) {
        const uint8_t* e = s + k * kEntry;
        if (e[0] == 0x81) {
            cluster = Le32(e + 20);
            length = Le64(e + 24) & 0xFFFFFFFFull;
            return 1;
        }
    }
    return 0;
}

int LoadExfatBitmap(kv::SectorSource& dev, PartInfo& part)
{
    NodeTable& tree = part.Tree();
    FreeMem(tree.allocBitmap);
    tree.allocBitmap = nullptr;
    tree.bitmapBytes = 0;
    ExfatGeometry g;
    uint32_t cluster = 0;
    uint64_t length = 0;
    if (!GetExfatGeometry(part, g) ||
        !FindExfatBitmapEntry(dev, part.bootSector, part.firstSector, cluster, length) || !g.IsCluster(cluster))
        return 0;
    const uint64_t whole = (length + 511) / 512 * 512;
    if (whole == 0 || whole > kMaxBitmapBytes)
        return 0;
    tree.allocBitmap = static_cast<uint8_t*>(AllocMem(whole, TAG_NODE_BITMAP_COPY));
    tree.bitmapBytes = static_cast<size_t>(length);
    return dev.Read(g.ClusterSector(cluster), static_cast<uint32_t>(whole / 512), tree.allocBitmap);
}

void GetExfatDirClusters(const PartInfo& part, uint32_t firstCluster, std::vector<uint32_t>& out,
                         uint64_t byteLimit, bool contiguous)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return;
    const uint64_t limit = std::min(byteLimit, kMaxDirBytes);
    const uint64_t clusterBytes = g.ClusterBytes();
    const NodeTable* tree = part.TreeIfAny();
    if (contiguous) {
        const uint64_t need = (limit + clusterBytes - 1) / clusterBytes;
        for (uint64_t c = firstCluster; out.size() < need && g.IsCluster(c); ++c)
            out.push_back(static_cast<uint32_t>(c));
        return;
    }
    if (!tree || !tree->fatCopy) {
        if (g.IsCluster(firstCluster))
            out.push_back(firstCluster);
        return;
    }
    kv::ClusterIntervalSet seen;
    uint64_t c = firstCluster;
    while (c >= 2) {
        if (!g.IsCluster(c) || c * 4 + 4 > tree->fatBytes || out.size() * clusterBytes >= limit || seen.Contains(c))
            break;
        seen.Add(c);
        out.push_back(static_cast<uint32_t>(c));
        const uint32_t e = Le32(tree->fatCopy + c * 4);
        if (e == 0xFFFFFFFF)
            break;
        c = e;
    }
}

int ReadExfatClusters(std::atomic<int>* runState, kv::SectorSource& dev, const PartInfo& part,
                      const std::vector<uint32_t>& clusters, uint8_t* buffer)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 1;
    for (size_t k = 0; k < clusters.size() && !kv::IsStopRequested(runState); ++k)
        dev.Read(g.ClusterSector(clusters[k]), g.spc, buffer + k * g.ClusterBytes());
    return 1;
}

int ParseExfatDirAtCluster(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                           uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, int mode)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g) || !g.IsCluster(firstCluster))
        return 0;
    const uint64_t sector = g.ClusterSector(firstCluster);
    if (mode == EXFAT_REBUILD_MODE && IsExfatDirLbaKnown(sector))
        return 0;
    std::vector<uint32_t> clusters;
    GetExfatDirClusters(part, firstCluster, clusters, byteLimit);
    if (clusters.empty())
        return 0;
    AddExfatDirLba(sector);
    const size_t bytes = clusters.size() * g.ClusterBytes();
    auto* buffer = static_cast<uint8_t*>(AllocMem(bytes, kTagExfatDir));
    ReadExfatClusters(runState, dev, part, clusters, buffer);
    if (kv::IsStopRequested(runState)) {
        FreeMem(buffer);
        return 0;
    }
    ExfatWalk w{runState, dev, part, g, mode, {}, {}};
    w.Claim(clusters);
    RunWalk(w, {buffer, bytes}, parentId);
    FreeMem(buffer);
    return 1;
}

int WalkExfatDir(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, std::span<const uint8_t> entries,
                 uint32_t parentId, int mode)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 0;
    if (mode == EXFAT_REBUILD_MODE) {
        if (entries.size() < 512)
            return 0;
        if (!IsExfatRootStart(entries.data()) && !CheckExfatEntrySets(entries.data(), 0))
            return 0;
    }
    if (entries.size() < kEntry)
        return 1;
    ExfatWalk w{runState, dev, part, g, mode, {}, {}};
    RunWalk(w, entries, parentId);
    return 1;
}

void SetExfatNodeTimes(const uint8_t* e, FileNode& node)
{
    node.createTime = ExfatTime(Le16(e + 10), Le16(e + 8));
    node.modifyTime = ExfatTime(Le16(e + 14), Le16(e + 12));
}

void SetExfatPartSummary(PartInfo& part)
{
    uint32_t earliest = 0, latest = 0;
    const uint32_t count = part.NodeCount();
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* node = part.GetNode(id);
        if (!node || (node->flags & (NODE_IN_USE | NODE_DIR)) != NODE_IN_USE)
            continue;
        const uint32_t created = node->createTime, modified = node->modifyTime;
        if (created != 0 && (earliest == 0 || created < earliest))
            earliest = created;
        latest = std::max({latest, created, modified});
    }
    part.earliestFileTime = earliest;
    part.latestFileTime = latest;
    part.dataRangeStart = part.firstSector;
    part.dataRangeEnd = part.firstSector + part.sectorCount;
}

int ParseExfatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part)
{
    ExfatGeometry g;
    // No usable heap, or a FAT outside the volume: nothing here can be trusted.
    if (!GetExfatGeometry(part, g) || !FatInsideVolume(g))
        return 0;
    LoadExfatFat(dev, part);
    if (kv::IsStopRequested(runState))
        return 0;
    LoadExfatBitmap(dev, part);
    // The root has no size of its own: its chain ends it, up to the format's
    // largest directory.
    if (!kv::IsStopRequested(runState))
        ParseExfatDirAtCluster(runState, dev, part, g.rootCluster, kMaxDirBytes, NODE_ID_ROOT, 0);
    SetExfatPartSummary(part);
    return 1;
}

int ParseExfatFileSys(std::atomic<int>* runState, PartInfo& part)
{
    if (!kv::FileSysParsingEnabled())
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    // A fresh tree: copies of the record made before keep the one they hold.
    part.tree = std::make_shared<NodeTable>();
    part.InitNodeTable();
    const int parsed = ParseExfatVolume(runState, source, part);
    part.RebuildTree(1);
    dev.Close();
    return parsed;
}

// ---------------------------------------------------------------------------

int GetExfatClusters(const PartInfo& part, const FileNode& node, uint32_t firstCluster, std::vector<uint32_t>& out,
                     uint64_t size)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 1;
    ForEachFileCluster(part, g, node.flags, firstCluster, size, [&](uint32_t c) { out.push_back(c); });
    return 1;
}

int GetExfatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 0;
    ForEachFileCluster(part, g, node.flags, node.runInfo, node.size, [&](uint32_t c) {
        const uint64_t sector = g.ClusterSector(c);
        if (!out.empty() && out.back().startSector + out.back().sectorCount == sector)
            out.back().sectorCount += g.spc;
        else
            out.push_back(FileRun{0, 0, sector, g.spc});
    });
    return out.empty() ? 0 : 1;
}

int GetExfatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out)
{
    out.clear();
    const FileNode* node = part.GetNode(id);
    return node ? GetExfatFileRuns(part, *node, out) : 0;
}

int ReadExfatLabel(kv::SectorSource& dev, PartInfo& part)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g) || !g.IsCluster(g.rootCluster))
        return 0;
    const size_t bytes = static_cast<size_t>(g.ClusterBytes());
    auto* buf = static_cast<uint8_t*>(AllocMem(bytes, kTagExfatSector));
    int found = 0;
    if (dev.Read(g.ClusterSector(g.rootCluster), g.spc, buf)) {
        for (size_t k = 0; k < bytes / kEntry; ++k) {
            const uint8_t* e = buf + k * kEntry;
            if (e[0] == 0)
                break;
            if (e[0] == 0x83 && e[1] < 16) {
                WString label;
                for (uint32_t c = 0; c < e[1]; ++c)
                    label.push_back(static_cast<char16_t>(Le16(e + 2 + 2 * c)));
                part.label = label;
                found = 1;
                break;
            }
        }
    }
    FreeMem(buf);
    return found;
}

int ReadExfatLabel(DevHandle& dev, PartInfo& part)
{
    kv::DevSectorSource source(dev);
    return ReadExfatLabel(source, part);
}

int MakeExfatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out)
{
    out = PartInfo{};
    if (boot.size() < 512)
        return 1;
    out.firstSector = first;
    out.sectorCount = Le64(boot.data() + 72);
    std::memcpy(out.bootSector, boot.data(), 512);
    out.fileSystem = FS_EXFAT;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    ReadExfatLabel(dev, out);
    return 1;
}

int FillExfatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                      uint64_t sectorLimit, PartInfo& out)
{
    out = tmpl;
    out.tree.reset();
    out.firstSector = first;
    if (boot.size() >= 512) {
        out.sectorCount = Le64(boot.data() + 72);
        std::memcpy(out.bootSector, boot.data(), 512);
    }
    if (sectorLimit != 0 && out.sectorCount > sectorLimit)
        out.sectorCount = sectorLimit;
    out.fileSystem = FS_EXFAT;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    out.kind = PART_KIND_PARTITION;
    out.fsName = FileSysName(FS_EXFAT);
    out.serial = BootSectorSerial(FS_EXFAT, boot);
    out.label.clear();
    ReadExfatLabel(dev, out);
    out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
    out.freeSectors = 0;
    return 1;
}

int CheckExfatBootAt(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(boot, first, 0, g) || !g.IsCluster(g.rootCluster))
        return 0;
    uint8_t s[512];
    if (!dev.Read(g.ClusterSector(g.rootCluster), 1, s) || !IsExfatRootStart(s))
        return 0;
    if (!dev.Read(first + g.fatOffset, 1, s))
        return 0;
    return Le32(s) == 0xFFFFFFF8 ? 1 : 0;
}

int IsExfatRootStart(const uint8_t* s)
{
    return IsLabelType(s[0]) && s[1] < 16 && IsSoundLabel(s, 15) && s[kEntry] == 0x81 && s[2 * kEntry] == 0x82 &&
                   CheckExfatEntrySets(s, 3)
               ? 1
               : 0;
}

int CheckExfatEntrySets(const uint8_t* s, int startSlot)
{
    if (startSlot < 0 || startSlot >= 16)
        return 0;
    int state = 0, remaining = 0, complete = 0, started = 0, streams = 0;
    for (int slot = startSlot; slot < 16; ++slot) {
        const uint8_t* e = s + static_cast<size_t>(slot) * kEntry;
        const uint8_t t = e[0];
        if (t == 0)
            break;
        if ((slot == 1 && t == 0x81) || (slot == 2 && t == 0x82))
            continue;
        if (!IsFileType(t) && !IsStreamType(t) && !IsNameType(t) && !IsLabelType(t))
            return 0;
        if (IsLabelType(t) && !IsSoundLabel(e, 15))
            return 0;
        if (state == 0) {
            if (IsFileType(t)) {
                remaining = e[1];
                state = 1;
                ++started;
            }
        } else if (state == 1) {
            if (!IsStreamType(t))
                return 0;
            --remaining;
            state = 2;
            ++streams;
        } else {
            if (!IsNameType(t))
                return 0;
            if (--remaining == 0) {
                state = 0;
                ++complete;
            }
        }
    }
    if (complete >= 1)
        return 1;
    return started == 1 && streams == 1 && CheckExfatSetOrder(s) ? 1 : 0;
}

int CheckExfatSetOrder(const uint8_t* s)
{
    int files = 0;
    for (int slot = 0; slot < 16; ++slot) {
        const uint8_t t = s[static_cast<size_t>(slot) * kEntry];
        if (!IsFileType(t) && !IsStreamType(t) && !IsNameType(t))
            return 0;
        if (IsFileType(t)) {
            if (++files > 1)
                return 0;
            if (slot < 15 && !IsStreamType(s[static_cast<size_t>(slot + 1) * kEntry]))
                return 0;
        }
        if (IsStreamType(t) && slot != 0 && !IsFileType(s[static_cast<size_t>(slot - 1) * kEntry]))
            return 0;
    }
    return 1;
}

void RegisterExfatFileSys()
{
    FileSysOps ops;
    ops.parse = ParseExfatFileSys;
    ops.readLabel = [](DevHandle& dev, PartInfo& part) { ReadExfatLabel(dev, part); };
    ops.fillPartInfo = FillExfatPartInfo;
    RegisterFileSysOps(FS_EXFAT, ops);
    RegisterNodeRunsReader(FS_EXFAT, GetExfatFileRuns);
}
