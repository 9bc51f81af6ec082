#include "ParseFileSystem/ParseExfat/ExfatDir.h"

#include "Base/MemAlloc.h"
#include "Base/SectorRange.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseExfat/ExfatChain.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

constexpr size_t kEntry = kv::exfatraw::kEntryBytes;
constexpr uint16_t kTagExfatDir = 2211;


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
    kv::ParseFinds* finds;

    bool Known(uint64_t sector) const { return finds && finds->IsExfatDirSectorKnown(sector); }
    void Note(uint64_t sector)
    {
        if (finds)
            finds->AddExfatDirSector(sector);
    }
    // Directory clusters this walk read: folders that overlap (a contiguous
    // folder whose size runs over others, chains that join) are cut where
    // they reach a cluster already read, so each is read and walked once.
    kv::SectorRangeSet read; // cluster numbers
    std::vector<PendingDir> pending;

    // Cuts the list at the first cluster already read and marks the rest.
    void Claim(std::vector<uint32_t>& clusters)
    {
        for (size_t k = 0; k < clusters.size(); ++k) {
            if (read.Contains(clusters[k])) {
                clusters.resize(k);
                break;
            }
            read.Add({clusters[k], 1});
        }
    }
};

void WalkBuffer(ExfatWalk& w, std::span<const uint8_t> buf, uint32_t parentId)
{
    const size_t n = buf.size() / kEntry;
    const ExfatGeometry& g = w.g;
    size_t i = 0;
    ExfatFileSet set;
    while (i < n) {
        if (buf[i * kEntry + kv::exfatraw::kType] == 0)
            return;
        const size_t used = DecodeExfatFileSet(buf.subspan(i * kEntry), set);
        if (used == 0) {
            // Not a set start, a set cut by the end of the directory, or a set
            // whose checksum fails (stale or mixed entries): nothing in it is
            // trusted, and the entries after it are looked at one by one.
            ++i;
            continue;
        }
        i += used;
        if (set.name.empty())
            continue;

        FileNode n;
        std::memset(static_cast<void*>(&n), 0, sizeof n);
        n.parentId = parentId;
        n.runInfo = set.firstCluster;
        n.dataStart = g.IsCluster(set.firstCluster) ? g.ClusterSectorRel(set.firstCluster) : 0;
        // A size beyond the heap is impossible; keep what the volume can hold.
        n.size = std::min<uint64_t>(set.validLength, static_cast<uint64_t>(g.clusterCount) * g.ClusterBytes());
        n.createTime = set.created;
        n.modifyTime = set.modified;
        uint16_t flags = set.deleted ? 0 : NODE_IN_USE;
        if (set.dir)
            flags |= NODE_DIR;
        if (!set.contiguous)
            flags |= NODE_FAT_CHAIN;
        n.flags = flags;
        n.type = set.dir ? 0 : kNoFileType;
        n.SetName(set.name);
        const uint32_t id = w.part.InsertNode(n, w.mode == EXFAT_REBUILD_MODE ? 1 : 0);
        if (id == 0) {
            // The store is full: its folder's contents have nowhere to go.
            FreeMem(n.name);
            continue;
        }
        kv::CountFoundNode(flags);
        if (set.dir && n.size > 0 && !kv::IsStopRequested(w.runState))
            w.pending.push_back({set.firstCluster, n.size, set.contiguous, id});
    }
}

// Reads one pending folder and walks it.
void WalkPending(ExfatWalk& w, const PendingDir& dir)
{
    const ExfatGeometry& g = w.g;
    if (!g.IsCluster(dir.cluster))
        return;
    const uint64_t sector = g.ClusterSector(dir.cluster);
    if (w.read.Contains(dir.cluster) || (w.mode == EXFAT_REBUILD_MODE && w.Known(sector)))
        return;
    std::vector<uint32_t> clusters;
    GetExfatDirClusters(w.part, dir.cluster, clusters, dir.size, dir.contiguous, &w.read);
    w.Claim(clusters);
    if (clusters.empty())
        return;
    w.Note(sector);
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

int ParseExfatDirAtCluster(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                           uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, int mode,
                           kv::ParseFinds* finds)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g) || !g.IsCluster(firstCluster))
        return 0;
    const uint64_t sector = g.ClusterSector(firstCluster);
    if (mode == EXFAT_REBUILD_MODE && finds && finds->IsExfatDirSectorKnown(sector))
        return 0;
    std::vector<uint32_t> clusters;
    GetExfatDirClusters(part, firstCluster, clusters, byteLimit);
    if (clusters.empty())
        return 0;
    if (finds)
        finds->AddExfatDirSector(sector);
    const size_t bytes = clusters.size() * g.ClusterBytes();
    auto* buffer = static_cast<uint8_t*>(AllocMem(bytes, kTagExfatDir));
    ReadExfatClusters(runState, dev, part, clusters, buffer);
    if (kv::IsStopRequested(runState)) {
        FreeMem(buffer);
        return 0;
    }
    ExfatWalk w{runState, dev, part, g, mode, finds, {}, {}};
    w.Claim(clusters);
    RunWalk(w, {buffer, bytes}, parentId);
    FreeMem(buffer);
    return 1;
}

int WalkExfatDir(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, std::span<const uint8_t> entries,
                 uint32_t parentId, int mode, kv::ParseFinds* finds)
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
    ExfatWalk w{runState, dev, part, g, mode, finds, {}, {}};
    RunWalk(w, entries, parentId);
    return 1;
}
