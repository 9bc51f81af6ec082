#include "ParseFileSystem/ParseFat/FatTable.h"

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "ParseFileSystem/FatRaw.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseFat/FatDir.h"
#include "device/DeletedData.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>

namespace {

constexpr uint32_t kMaxFatLoadSectors = 0x40000;
constexpr uint16_t kTagFatTable = 2202;

} // namespace

uint32_t FatCopyEntry(const uint8_t* fat, size_t fatBytes, const FatGeometry& g, uint64_t c, bool& present)
{
    present = false;
    if (!fat)
        return 0;
    const kv::ByteSpan table(fat, fatBytes);
    // c is a cluster number read from the volume: c * 4 may not wrap.
    if (c > fatBytes)
        return 0;
    if (g.IsFat16()) {
        present = kv::Fits(table, c * 2, 2);
        return kv::ReadLe16(table, c * 2);
    }
    present = kv::Fits(table, c * 4, 4);
    return kv::ReadLe32(table, c * 4) & kv::fatraw::kFat32EntryMask;
}

int LoadFatCopy(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const FatGeometry& g,
                kv::ParseFinds* finds)
{
    NodeTable& tree = part.Tree();
    FreeMem(tree.fatCopy);
    tree.fatCopy = nullptr;
    tree.fatBytes = 0;

    uint64_t n = g.fatSectors;
    if (n > kMaxFatLoadSectors)
        n = std::min<uint64_t>({n, (g.totalSectors / g.spc) / 8, kMaxFatLoadSectors});
    if (n == 0)
        return kv::IsStopRequested(runState) ? 0 : 1;
    const uint32_t sectors = static_cast<uint32_t>(n);
    const size_t bytes = static_cast<size_t>(n) * 512;
    auto passes = [&](const uint8_t* fat) { return g.IsFat16() || IsFat32FatSector({fat, 512}); };

    auto* fat = static_cast<uint8_t*>(AllocMem(bytes, TAG_NODE_FAT_COPY));
    const int firstRead = dev.Read(g.FatStart(), sectors, fat);
    if (!(firstRead && passes(fat)) && g.fatCount >= 2) {
        // The second copy in a buffer of its own: the first stays usable when
        // the second turns out no better.
        auto* second = static_cast<uint8_t*>(AllocMem(bytes, TAG_NODE_FAT_COPY));
        const int secondRead = dev.Read(g.FatStart() + g.fatSectors, sectors, second);
        if ((secondRead && passes(second)) || (secondRead && !firstRead)) {
            std::swap(fat, second);
            FreeMem(second);
        } else if (!secondRead && !firstRead) {
            FreeMem(second);
            for (uint32_t k = 0; k < sectors && !kv::IsStopRequested(runState); ++k) {
                uint8_t* dst = fat + static_cast<size_t>(k) * 512;
                if (!dev.Read(g.FatStart() + k, 1, dst))
                    dev.Read(g.FatStart() + g.fatSectors + k, 1, dst);
            }
        } else {
            FreeMem(second);
        }
    } else if (!firstRead) {
        for (uint32_t k = 0; k < sectors && !kv::IsStopRequested(runState); ++k)
            dev.Read(g.FatStart() + k, 1, fat + static_cast<size_t>(k) * 512);
    }
    if (passes(fat) && finds) {
        finds->MarkFatSector(g.FatStart());
        if (g.fatCount >= 2)
            finds->MarkFatSector(g.FatStart() + g.fatSectors);
    }
    tree.fatCopy = fat;
    tree.fatBytes = bytes;
    return kv::IsStopRequested(runState) ? 0 : 1;
}

// ---------------------------------------------------------------------------

namespace {
bool FatUseMap(const PartInfo& part, DevHandle&, kv::VolumeUseMap& out);
void FatLiveRuns(const PartInfo& part, std::vector<kv::LiveRun>& out);
void FatDeletedRuns(const PartInfo& part, std::vector<kv::LiveRun>& out);
} // namespace

int GetFatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    out.clear();
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    const uint64_t clusterBytes = g.ClusterBytes();
    const uint64_t nodeSize = node.size; // packed field: read by value
    const uint64_t size = std::min(nodeSize, g.clusterCount * clusterBytes);
    uint64_t b = node.runInfo;
    if ((node.flags & (NODE_DIR | NODE_IN_USE)) == NODE_DIR) {
        // A deleted folder: its chain is gone, its size says how far it went.
        const uint64_t sectors = (size + 511) / 512;
        if (g.IsCluster(b) && sectors > 0)
            out.push_back(FileRun{0, 0, g.ClusterSector(b), sectors});
        return out.empty() ? 0 : 1;
    }
    const NodeTable* tree = part.TreeIfAny();
    const uint8_t* fat = tree ? tree->fatCopy : nullptr;
    const size_t fatBytes = tree ? tree->fatBytes : 0;
    const bool deleted = !node.IsLive();
    // The walk ends where the chain comes back to a cluster it has read. What
    // it has read are runs of clusters: a step on to the next cluster can meet
    // an earlier run only at that run's first cluster, so only a jump needs
    // to look the runs up (a deleted file of a million clusters is a million
    // compares, not a million lookups).
    std::map<uint64_t, uint64_t> done; // runs read: first cluster -> end
    uint64_t first = 0, end = 0;       // the run being read: [first, end)
    uint64_t nextDone = UINT64_MAX;    // the first cluster of the next run read after it
    auto closeRun = [&] {
        if (end == first)
            return;
        out.push_back(FileRun{0, 0, g.ClusterSector(first), (end - first) * g.spc});
        done.emplace(first, end);
    };
    uint64_t total = 0;
    while (g.IsCluster(b)) {
        if (end != first && b == end) {
            if (b == nextDone)
                break;
        } else {
            if (b >= first && b < end)
                break;
            auto after = done.upper_bound(b);
            if (after != done.begin() && std::prev(after)->second > b)
                break;
            closeRun();
            first = b;
            after = done.upper_bound(b);
            nextDone = after == done.end() ? UINT64_MAX : after->first;
        }
        end = b + 1;
        total += clusterBytes;
        if (total >= size)
            break;
        bool present = false;
        const uint32_t e = deleted ? 0 : FatCopyEntry(fat, fatBytes, g, b, present);
        // A cleared entry (a deleted file), an early end of chain or a link
        // into reserved clusters: the data most likely goes on contiguously.
        // A deleted file's chain is gone: an entry that is set now belongs
        // to whatever file holds the cluster, and is never followed.
        if (deleted || !present || e == 0 || g.IsEndOfChain(e) || !g.IsCluster(e))
            b = b + 1;
        else
            b = e;
    }
    closeRun();
    // A deleted file's run that ran off the volume's end went on where a
    // FAT driver puts it: the first clusters free from the volume's start
    // when it was written.
    if (deleted && total < size && !out.empty() && !g.IsCluster(b)) {
        kv::VolumeUseMap map;
        std::vector<kv::LiveRun> lives, others;
        DevHandle none;
        if (FatUseMap(part, none, map)) {
            FatLiveRuns(part, lives);
            FatDeletedRuns(part, others);
            const uint64_t left = (size - total + clusterBytes - 1) / clusterBytes;
            const kv::WrappedPart part = kv::PlaceWrappedPart(map, lives, others, kv::CreationTime(node),
                                                              kv::WrittenTime(node), node.runInfo, left);
            for (const kv::ClusterSpan& s : part.spans)
                out.push_back(FileRun{0, 0, g.ClusterSector(s.first), s.count * g.spc});
        }
    }
    return out.empty() ? 0 : 1;
}

int GetFatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out)
{
    out.clear();
    const FileNode* node = part.GetNode(id);
    return node ? GetFatFileRuns(part, *node, out) : 0;
}

int FatRangeHasFreeCluster(const PartInfo& part, const uint8_t* fat, size_t fatBytes, uint64_t first, uint64_t last)
{
    const uint64_t p = part.firstSector;
    const uint64_t v = p + part.sectorCount - 1;
    if (last < p || first > v)
        return 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 1;
    if (first <= g.dataStart || last >= v)
        return 1;
    const uint64_t c1 = (first - g.dataStart) / g.spc + 2;
    const uint64_t c2 = (last - g.dataStart) / g.spc + 2;
    for (uint64_t c = c1; c <= c2; ++c) {
        bool present = false;
        const uint32_t e = FatCopyEntry(fat, fatBytes, g, c, present);
        if (!present)
            break;
        if (e == 0)
            return 1;
    }
    return 0;
}

int ReadFatTable(const PartInfo& part, kv::SectorSource& dev, uint8_t*& out, size_t& length)
{
    out = nullptr;
    length = 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    const uint32_t sectors = static_cast<uint32_t>(std::min<uint64_t>(g.fatSectors, kMaxFatLoadSectors));
    const size_t bytes = static_cast<size_t>(sectors) * 512;
    auto* fat = static_cast<uint8_t*>(AllocMem(bytes + 4, kTagFatTable));
    if (!dev.Read(g.FatStart(), sectors, fat)) {
        FreeMem(fat);
        return 0;
    }
    out = fat;
    length = bytes;
    return 1;
}

int ReadFatTable(const PartInfo& part, uint8_t*& out, size_t& length)
{
    out = nullptr;
    length = 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = ReadFatTable(part, source, out, length);
    dev.Close();
    return result;
}

int CountFatFreeSectors(PartInfo& part, kv::SectorSource& dev)
{
    uint8_t* fat = nullptr;
    size_t length = 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g) || !ReadFatTable(part, dev, fat, length))
        return 0;
    uint64_t used = 0;
    for (uint64_t c = 2; c <= g.clusterCount + 1; ++c) {
        bool present = false;
        const uint32_t e = FatCopyEntry(fat, length, g, c, present);
        if (!present)
            break;
        if (e != 0)
            ++used;
    }
    FreeMem(fat);
    const uint64_t usedSectors = used * g.spc;
    part.freeSectors = part.sectorCount > usedSectors ? part.sectorCount - usedSectors : 0;
    return 1;
}

int CountFatFreeSectors(PartInfo& part)
{
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = CountFatFreeSectors(part, source);
    dev.Close();
    return result;
}

namespace {

bool FatUseMap(const PartInfo& part, DevHandle&, kv::VolumeUseMap& out)
{
    FatGeometry g;
    const NodeTable* tree = part.TreeIfAny();
    if (!GetFatGeometry(part, g) || !tree || !tree->fatCopy)
        return false;
    const uint64_t end = g.clusterCount + 2;
    out.clusterBytes = g.ClusterBytes();
    out.used.assign(end / 64 + 1, 0);
    out.end = end;
    out.used[0] = 3; // entries 0 and 1 are the FAT's own, no cluster
    for (uint64_t c = 2; c < end; ++c) {
        bool present = false;
        const uint32_t e = FatCopyEntry(tree->fatCopy, tree->fatBytes, g, c, present);
        if (!present)
            break;
        if (e != 0)
            out.used[c / 64] |= uint64_t{1} << (c % 64);
    }
    return true;
}

// The entry names the first cluster; the rest of the run is assumed, its
// chain being gone. A deleted folder's entry names its first cluster only.
bool FatDeletedPlace(const PartInfo& part, DevHandle&, const FileNode& node, kv::DeletedPlace& out)
{
    FatGeometry g;
    const uint64_t c = node.runInfo;
    const uint64_t size = node.size;
    if (!GetFatGeometry(part, g) || !g.IsCluster(c) || (!node.IsDir() && size == 0))
        return false;
    const uint64_t bytes = g.ClusterBytes();
    const uint64_t want = node.IsDir() ? 1 : std::min(size / bytes + (size % bytes != 0), g.clusterCount);
    uint64_t end = c;
    while (end < c + want && g.IsCluster(end))
        ++end;
    out.spans.push_back({c, end - c});
    out.pastEnd = c + want - end;
    out.certain = 1;
    out.written = kv::WrittenTime(node);
    return true;
}

// The sector of the last byte where the run assumed from the first cluster
// puts it.
bool FatDataPastEnd(const PartInfo& part, DevHandle& dev, const FileNode& node)
{
    FatGeometry g;
    const uint64_t c = node.runInfo;
    const uint64_t size = node.size;
    if (node.IsDir() || size % 512 == 0 || !GetFatGeometry(part, g) || !g.IsCluster(c) ||
        !g.IsCluster(c + (size - 1) / g.ClusterBytes()))
        return false;
    return kv::SectorHoldsDataFrom(dev, g.ClusterSector(c) + size / 512, uint32_t(size % 512));
}

// Every living file's chain, walked once (linear in the clusters in use).
void FatLiveRuns(const PartInfo& part, std::vector<kv::LiveRun>& out)
{
    out.clear();
    const NodeTable* tree = part.TreeIfAny();
    FatGeometry g;
    if (!tree || !GetFatGeometry(part, g))
        return;
    std::vector<FileRun> runs;
    for (uint32_t id = NODE_ID_FIRST; id < tree->nodeCount; ++id) {
        const FileNode* n = tree->GetNode(id);
        if (!n || !n->IsLive() || !GetFatFileRuns(part, *n, runs))
            continue;
        const uint32_t written = kv::WrittenTime(*n), created = kv::CreationTime(*n);
        for (const FileRun& r : runs) {
            const uint64_t first = (r.startSector - g.ClusterSector(2)) / g.spc + 2;
            const uint64_t end = first + (r.sectorCount + g.spc - 1) / g.spc;
            out.push_back({first, end, written, &r == &runs.front(), n->IsDir(), created});
        }
    }
}

// Every deleted file's run within the volume, as the check gathers them.
void FatDeletedRuns(const PartInfo& part, std::vector<kv::LiveRun>& out)
{
    out.clear();
    const NodeTable* tree = part.TreeIfAny();
    if (!tree)
        return;
    DevHandle none;
    kv::DeletedPlace place;
    for (uint32_t id = NODE_ID_FIRST; id < tree->nodeCount; ++id) {
        const FileNode* n = tree->GetNode(id);
        place = kv::DeletedPlace{};
        if (!n || n->IsLive() || !FatDeletedPlace(part, none, *n, place) || place.spans.empty())
            continue;
        const kv::ClusterSpan& s = place.spans.front();
        out.push_back({s.first, s.first + s.count, place.written, true, false, kv::CreationTime(*n)});
    }
}

} // namespace

void RegisterFatDeletedData()
{
    kv::RegisterDeletedDataOps(FS_FAT16, {FatUseMap, FatDeletedPlace, FatDataPastEnd, FatLiveRuns});
    kv::RegisterDeletedDataOps(FS_FAT32, {FatUseMap, FatDeletedPlace, FatDataPastEnd, FatLiveRuns});
}
