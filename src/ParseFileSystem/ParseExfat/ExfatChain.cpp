#include "ParseFileSystem/ParseExfat/ExfatChain.h"

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "Base/SectorRange.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseExfat/ExfatRaw.h"
#include "device/DeletedData.h"

#include <algorithm>

namespace {

namespace r = kv::exfatraw;
constexpr size_t kEntry = r::kEntryBytes;
constexpr uint32_t kMaxFatSectors = 0x100000;
constexpr uint64_t kMaxBitmapBytes = 0x20000000;

// FAT entry c of the record's copy; false when the copy does not hold it.
bool FatEntry(const NodeTable& tree, uint64_t c, uint32_t& e)
{
    const kv::ByteSpan fat(tree.fatCopy, tree.fatBytes);
    if (c > tree.fatBytes || !kv::Fits(fat, c * 4, 4))
        return false;
    e = kv::ReadLe32(fat, c * 4);
    return true;
}

// Calls fn(cluster, certain) for the clusters of a file in order; the shared
// walk of GetExfatClusters, GetExfatFileRuns and the deleted files' places.
// A cluster is certain when the stream names it: every cluster of a
// contiguous stream, and along a chain the first one and those its FAT
// entries lead to. Where the chain is gone (a deleted file's cleared
// entries, an early end mark) the walk reads on with the next cluster, a
// guess, and from there never follows a FAT entry again: that entry is not
// the file's own but that of whatever file holds the cluster.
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
            fn(static_cast<uint32_t>(c), true);
        return;
    }
    const NodeTable* tree = part.TreeIfAny();
    if (!tree || !tree->fatCopy)
        return;
    kv::SectorRangeSet seen; // cluster numbers
    uint64_t listed = 0;
    uint64_t c = firstCluster;
    uint32_t e = 0;
    bool ownChain = true;
    while (c >= 2 && listed < need) {
        if (!g.IsCluster(c) || seen.Contains(c) || !FatEntry(*tree, c, e))
            break;
        seen.Add({c, 1});
        fn(static_cast<uint32_t>(c), ownChain);
        ++listed;
        // A cleared entry (deleted), the end mark or a link outside the
        // bitmap: the data goes on with the next cluster.
        if (ownChain && e != r::kEndOfChain && e >= 2 && tree->allocBitmap &&
            (static_cast<uint64_t>(e) - 2) / 8 < tree->bitmapBytes) {
            c = e;
        } else {
            ownChain = false;
            c = c + 1;
        }
    }
}

} // namespace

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
    for (size_t k = 0; k < sizeof s / kEntry; ++k) {
        const kv::ByteSpan e(s + k * kEntry, kEntry);
        if (e[r::kType] == r::kBitmapEntry) {
            cluster = kv::ReadLe32(e, r::kFirstCluster);
            length = kv::ReadLe64(e, r::kDataLength) & 0xFFFFFFFFull;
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
                         uint64_t byteLimit, bool contiguous, const kv::SectorRangeSet* stopAt)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return;
    const uint64_t limit = std::min(byteLimit, kMaxExfatDirBytes);
    const uint64_t clusterBytes = g.ClusterBytes();
    const NodeTable* tree = part.TreeIfAny();
    if (contiguous) {
        const uint64_t need = (limit + clusterBytes - 1) / clusterBytes;
        for (uint64_t c = firstCluster; out.size() < need && g.IsCluster(c) && !(stopAt && stopAt->Contains(c)); ++c)
            out.push_back(static_cast<uint32_t>(c));
        kv::AddWork(kv::Work::ClustersListed, out.size());
        return;
    }
    if (!tree || !tree->fatCopy) {
        if (g.IsCluster(firstCluster))
            out.push_back(firstCluster);
        return;
    }
    kv::SectorRangeSet seen; // cluster numbers
    uint64_t c = firstCluster;
    uint32_t e = 0;
    while (c >= 2) {
        if (!g.IsCluster(c) || !FatEntry(*tree, c, e) || out.size() * clusterBytes >= limit || seen.Contains(c) ||
            (stopAt && stopAt->Contains(c)))
            break;
        seen.Add({c, 1});
        out.push_back(static_cast<uint32_t>(c));
        if (e == r::kEndOfChain)
            break;
        c = e;
    }
    kv::AddWork(kv::Work::ClustersListed, out.size());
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

int GetExfatClusters(const PartInfo& part, const FileNode& node, uint32_t firstCluster, std::vector<uint32_t>& out,
                     uint64_t size)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 1;
    ForEachFileCluster(part, g, node.flags, firstCluster, size, [&](uint32_t c, bool) { out.push_back(c); });
    return 1;
}

int GetExfatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    out.clear();
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return 0;
    ForEachFileCluster(part, g, node.flags, node.runInfo, node.size, [&](uint32_t c, bool) {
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

namespace {

// Bit c - 2 of the allocation bitmap is cluster c.
bool ExfatUseMap(const PartInfo& part, DevHandle&, kv::VolumeUseMap& out)
{
    ExfatGeometry g;
    const NodeTable* tree = part.TreeIfAny();
    if (!GetExfatGeometry(part, g) || !tree || !tree->allocBitmap)
        return false;
    const uint64_t end = std::min<uint64_t>(uint64_t(g.clusterCount) + 2, uint64_t(tree->bitmapBytes) * 8 + 2);
    out.clusterBytes = g.ClusterBytes();
    out.used.assign(end / 64 + 1, 0);
    out.end = end;
    for (uint64_t c = 2; c < end; ++c)
        if (tree->allocBitmap[(c - 2) / 8] >> ((c - 2) % 8) & 1)
            out.used[c / 64] |= uint64_t{1} << (c % 64);
    return true;
}

bool ExfatDeletedPlace(const PartInfo& part, DevHandle&, const FileNode& node, kv::DeletedPlace& out)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g))
        return false;
    bool guessed = false;
    ForEachFileCluster(part, g, node.flags, node.runInfo, node.size, [&](uint32_t c, bool certain) {
        if (certain && !guessed)
            ++out.certain;
        else
            guessed = true;
        if (!out.spans.empty() && out.spans.back().first + out.spans.back().count == c)
            ++out.spans.back().count;
        else
            out.spans.push_back({c, 1});
    });
    // A stream that keeps a chain says its data is not one run: where the
    // chain is gone, the rest is not on from the last cluster known.
    out.restUnknown = (node.flags & NODE_FAT_CHAIN) != 0;
    out.written = kv::WrittenTime(node);
    return !out.spans.empty();
}

// Only a stream without a chain says where its last byte lies.
bool ExfatDataPastEnd(const PartInfo& part, DevHandle& dev, const FileNode& node)
{
    ExfatGeometry g;
    const uint64_t c = node.runInfo;
    const uint64_t size = node.size;
    if ((node.flags & NODE_FAT_CHAIN) || node.IsDir() || size % 512 == 0 || !GetExfatGeometry(part, g) ||
        !g.IsCluster(c) || !g.IsCluster(c + (size - 1) / g.ClusterBytes()))
        return false;
    return kv::SectorHoldsDataFrom(dev, g.ClusterSector(c) + size / 512, uint32_t(size % 512));
}

} // namespace

void RegisterExfatDeletedData()
{
    kv::RegisterDeletedDataOps(FS_EXFAT, {ExfatUseMap, ExfatDeletedPlace, ExfatDataPastEnd});
}
