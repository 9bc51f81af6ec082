// Deleted FAT32 entries often keep only the low 16 bits of their first
// cluster. Each candidate high word is tried: the cluster must be free and
// start like the file (the deep scan's kinds at cluster starts, else the
// sector read once); the scan's directory hits, its sector fill map and the
// clusters of files created at about the same time choose among several.
// Not every deleter clears the high word (mtools and Linux keep it), and one
// volume may have met both kinds: each entry is decided on its own. The
// stored cluster is a candidate like the others, a cluster the FAT gives to a
// live file is never taken, and a neighbour's high word that lands on a
// never-written cluster loses to a candidate that holds data.
#include "ParseFileSystem/ParseFat/FatDir.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Base/RunState.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypeId.h"
#include "nodestore/FileTypes.h"

struct FatRelocState {
    std::vector<uint8_t> kinds; // per cluster: the kind found at its first sector, 0 = not known yet
    bool scanKnows = false;     // the scan's store and fill map are of this volume's device
};

namespace {

FatRelocHooks g_hooks;

constexpr uint8_t kKindDir = STRUCT_FAT_DIR;
constexpr uint8_t kKindNone = STRUCT_NONE;
// The map's own mark for a cluster whose first sector is all zeros (never
// written): no file type or structure kind uses the code.
constexpr uint8_t kKindBlank = STRUCT_NONE - 1;
static_assert(kKindBlank > KIND_CODE_LAST, "the blank mark is no kind");
constexpr uint64_t kMaxMapClusters = 0x4000000;

struct Volume {
    PartInfo& part;
    FatGeometry g;
    const uint8_t* fat = nullptr;
    size_t fatEntries = 0;
    bool scanKnows = false;

    bool IsFree(uint64_t c) const
    {
        if (c < 2 || c >= fatEntries)
            return false;
        uint32_t v;
        std::memcpy(&v, fat + c * 4, 4);
        return (v & 0x0FFFFFFF) == 0;
    }
};

struct ClusterHint {
    uint32_t distance; // of the creation times
    uint32_t gap;      // clusters between the hint and the neighbour's own first cluster
    uint32_t cluster;
    bool Before(const ClusterHint& o) const { return distance != o.distance ? distance < o.distance : gap < o.gap; }
};

bool IsLostDirName(WStringView name)
{
    if (name.size() != 11 || name.substr(0, 3) != u"Dir")
        return false;
    return std::all_of(name.begin() + 3, name.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

bool IsDeletedFile(const FileNode& n) { return !n.IsLive() && !n.IsDir(); }

// Kinds the signature matcher gives for one type while a scan runs.
bool IsAlias(uint8_t mapKind, uint8_t type)
{
    auto in = [&](std::initializer_list<uint8_t> set) {
        return std::find(set.begin(), set.end(), mapKind) != set.end();
    };
    switch (type) {
    case FT_DOC:
    case FT_XLS:
    case FT_PPT: return in({FT_DOC, FT_XLS, FT_PPT});
    case FT_ZIP: return in({FT_DOCX, FT_XLSX, FT_PPTX});
    case FT_TIF: return in({FT_CR2, FT_RAW, FT_DNG, FT_NEF, FT_PEF, FT_SR2, FT_MEF, FT_ORF});
    default: return false;
    }
}

uint8_t ClassifyClusterStart(kv::SectorSource& dev, uint64_t sector)
{
    uint8_t s[512] = {};
    const bool read = dev.Read(sector, 1, s) != 0;
    if (std::memcmp(s, ".   ", 4) == 0 && std::memcmp(s + 32, "..  ", 4) == 0)
        return kKindDir;
    if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0)
        return read && std::all_of(s + 4, s + sizeof s, [](uint8_t b) { return b == 0; }) ? kKindBlank : kKindNone;
    const int type = g_hooks.classify ? g_hooks.classify(s, sector) : FILE_TYPE_UNKNOWN;
    return type > 0 && type < 256 ? uint8_t(type) : kKindNone;
}

// The sector fill map says the file cannot end where this start puts its end.
bool FillContradicts(const Volume& v, uint64_t cluster, uint64_t size)
{
    if (!v.scanKnows || !g_hooks.fillValue || size == 0 || cluster < 2)
        return false;
    uint64_t last = v.g.ClusterSector(cluster) + size / 512;
    if (size % 512 == 0)
        --last;
    const uint64_t rest = size % 512;
    const uint64_t expected = rest == 0 ? 255 : std::min<uint64_t>((rest + 1) / 2, 255);
    uint8_t value = 0;
    return g_hooks.fillValue(last, value) && value > expected;
}

bool EndConfirmed(const Volume& v, uint64_t cluster, uint64_t size)
{
    return v.scanKnows && g_hooks.fileEndConfirmed && cluster >= 2 &&
           g_hooks.fileEndConfirmed(v.g.ClusterSector(cluster), size);
}

// Keeps the clusters the fill map allows; all of them when it allows none.
template <class T, class ClusterOf>
bool DropByFill(const Volume& v, std::vector<T>& items, uint64_t size, ClusterOf clusterOf)
{
    std::vector<T> kept;
    for (const T& item : items)
        if (!FillContradicts(v, clusterOf(item), size))
            kept.push_back(item);
    if (kept.empty())
        return false;
    items.swap(kept);
    return true;
}

// Hints go by the neighbour's time distance. Among neighbours made in the
// same second, the one whose own cluster lies nearest the hint goes first:
// files written one after another lie side by side, and a neighbour across a
// 64K boundary gives the other high word.
void AddClusterHint(const Volume& v, std::vector<ClusterHint>& hints, uint32_t distance, uint32_t nodeCluster,
                    uint32_t neighbourCluster)
{
    const uint32_t cluster = nodeCluster | (neighbourCluster & 0xFFFF0000u);
    if (!v.IsFree(cluster))
        return;
    const ClusterHint hint{distance, cluster > neighbourCluster ? cluster - neighbourCluster : neighbourCluster - cluster,
                           cluster};
    for (auto it = hints.begin(); it != hints.end(); ++it) {
        if (it->cluster != cluster)
            continue;
        if (!hint.Before(*it))
            return;
        hints.erase(it);
        break;
    }
    auto at = std::find_if(hints.begin(), hints.end(), [&](const ClusterHint& h) { return !h.Before(hint); });
    hints.insert(at, hint);
}

void AddNeighbourHint(const Volume& v, const FileNode& node, uint64_t neighbourId, std::vector<ClusterHint>& hints)
{
    if (neighbourId <= 5 || neighbourId >= v.part.NodeCount())
        return;
    const FileNode* n = v.part.GetNode(uint32_t(neighbourId));
    if (!n)
        return;
    const uint32_t cluster = n->runInfo;
    if (!n->IsLive() && (cluster & 0xFFFF0000u) == 0)
        return;
    const uint32_t a = node.createTime, b = n->createTime;
    AddClusterHint(v, hints, a > b ? a - b : b - a, node.runInfo, cluster);
}

int CollectClusterHints(const Volume& v, uint32_t id, std::vector<ClusterHint>& hints)
{
    hints.clear();
    const FileNode* node = v.part.GetNode(id);
    if (!node)
        return 0;
    for (uint64_t i = 0; i < 500; ++i) {
        AddNeighbourHint(v, *node, uint64_t{id} + i, hints);
        if (i <= id)
            AddNeighbourHint(v, *node, id - i, hints);
        if (hints.size() > 4 || (hints.size() >= 2 && i > 100))
            break;
    }
    return hints.empty() ? 0 : 1;
}

int PickFolderCluster(const Volume& v, const std::vector<uint32_t>& candidates, FileNode& node)
{
    if (candidates.empty()) {
        node.runInfo = 0;
        return 0;
    }
    if (candidates.size() > 1 && v.scanKnows && g_hooks.dirHitParent) {
        if (const FileNode* parent = v.part.GetNode(node.parentId)) {
            const uint32_t parentCluster = parent->runInfo;
            for (uint32_t c : candidates) {
                uint32_t hitParent = 0;
                if (g_hooks.dirHitParent(v.g.ClusterSector(c), hitParent) && hitParent == parentCluster) {
                    node.runInfo = c;
                    return 1;
                }
            }
        }
    }
    node.runInfo = candidates.front();
    return 1;
}

int PickFileCluster(const Volume& v, std::vector<uint32_t> candidates, FileNode& node, uint32_t id)
{
    if (candidates.empty())
        return 0;
    const uint64_t size = node.size;
    if (IsHeaderCheckedType(node.type)) {
        for (uint32_t c : candidates)
            if (EndConfirmed(v, c, size)) {
                node.runInfo = c;
                return 1;
            }
    }
    if (!DropByFill(v, candidates, size, [](uint32_t c) { return c; }))
        return 0;
    std::vector<ClusterHint> hints;
    if (CollectClusterHints(v, id, hints)) {
        for (const ClusterHint& h : hints)
            if (std::find(candidates.begin(), candidates.end(), h.cluster) != candidates.end()) {
                node.runInfo = h.cluster;
                return 1;
            }
        const uint32_t target = hints.front().cluster;
        uint32_t best = 0;
        uint64_t bestGap = UINT64_MAX;
        for (uint32_t c : candidates) {
            const uint64_t gap = c > target ? c - target : target - c;
            if (gap < bestGap) {
                bestGap = gap;
                best = c;
            }
        }
        if (best != 0) {
            node.runInfo = best;
            return 1;
        }
    }
    node.runInfo = candidates.front();
    return 1;
}

// The kind at a cluster's first sector, read at most once per parse.
uint8_t KindAt(FatRelocState& state, kv::SectorSource& dev, const Volume& v, uint64_t c)
{
    if (c >= state.kinds.size())
        return kKindNone;
    uint8_t& kind = state.kinds[c];
    if (kind == 0)
        kind = ClassifyClusterStart(dev, v.g.ClusterSector(c));
    return kind;
}

// Calls fn for the free clusters that the node's low word gives with each
// high word, in order; fn returns false to stop.
template <class Fn>
void ForEachFreeCandidate(const FatRelocState& state, const Volume& v, uint32_t low, Fn fn)
{
    const uint64_t highWords = (v.g.clusterCount + 2) >> 16;
    for (uint64_t h = 0; h <= highWords; ++h) {
        const uint64_t c = h << 16 | low;
        if (c >= v.fatEntries || c >= state.kinds.size())
            break;
        if (v.IsFree(c) && !fn(uint32_t(c)))
            break;
    }
}

// A file no typed candidate placed: the clusters its neighbours' high words
// name, nearest in time first, then its stored cluster when that is free.
// A cluster never written loses to one that holds data; when none of them
// holds data, the free clusters of every high word that do are the
// candidates. A file left with only a live file's clusters or blank ones
// keeps a free stored cluster, or gets no cluster at all: neither zeros nor
// another file's bytes are handed out as its data.
int RelocateByHints(FatRelocState& state, kv::SectorSource& dev, const Volume& v, FileNode& node, uint32_t id)
{
    std::vector<ClusterHint> hints;
    CollectClusterHints(v, id, hints);
    std::vector<uint32_t> candidates;
    for (const ClusterHint& h : hints)
        candidates.push_back(h.cluster);
    const uint32_t stored = node.runInfo;
    const bool storedFree = v.IsFree(stored);
    if (storedFree && std::find(candidates.begin(), candidates.end(), stored) == candidates.end())
        candidates.push_back(stored);
    if (IsHeaderCheckedType(node.type)) {
        for (uint32_t c : candidates)
            if (EndConfirmed(v, c, node.size)) {
                node.runInfo = c;
                return 1;
            }
    }
    std::vector<uint32_t> written;
    for (uint32_t c : candidates)
        if (KindAt(state, dev, v, c) != kKindBlank)
            written.push_back(c);
    if (written.empty())
        ForEachFreeCandidate(state, v, stored, [&](uint32_t c) {
            if (KindAt(state, dev, v, c) != kKindBlank)
                written.push_back(c);
            return true;
        });
    if (written.empty()) {
        if (storedFree)
            return 0;
        node.runInfo = 0;
        node.dataStart = 0;
        return 0;
    }
    DropByFill(v, written, node.size, [](uint32_t c) { return c; });
    node.runInfo = written.front();
    return 1;
}

int FindTypedClusters(FatRelocState& state, kv::SectorSource& dev, const Volume& v, FileNode& node, uint32_t id,
                      uint8_t type)
{
    const bool scanActive = g_hooks.scanActive && g_hooks.scanActive();
    std::vector<uint32_t> candidates;
    ForEachFreeCandidate(state, v, node.runInfo, [&](uint32_t c) {
        const uint8_t kind = KindAt(state, dev, v, c);
        if (kind == type || (scanActive && IsAlias(kind, type)))
            candidates.push_back(c);
        return true;
    });
    if (node.IsDir())
        return PickFolderCluster(v, candidates, node);
    return PickFileCluster(v, std::move(candidates), node, id);
}

WString FormatCounts(WString text, uint64_t done, uint64_t total)
{
    for (uint64_t value : {done, total}) {
        const size_t at = text.find(u'%');
        const std::string digits = std::to_string(value);
        const WString wide(digits.begin(), digits.end());
        if (at == WString::npos || at + 1 >= text.size()) {
            text += u" " + wide;
            continue;
        }
        size_t end = at + 1;
        while (end < text.size() && (text[end] == u'l' || text[end] == u'I' || (text[end] >= u'0' && text[end] <= u'9')))
            ++end;
        text.replace(at, end + 1 - at, wide);
    }
    return text;
}

} // namespace

void SetFatRelocHooks(const FatRelocHooks& hooks) { g_hooks = hooks; }

int IsRelocCandidate(const FileNode* node, int deletedFiles)
{
    if (!node || node->IsLive())
        return 0;
    const uint32_t cluster = node->runInfo;
    if (cluster == 0 && node->IsDir() && IsLostDirName(node->Name()))
        return 0;
    if (cluster >= 0x10000)
        return 0;
    return node->IsDir() || deletedFiles ? 1 : 0;
}

int BuildClusterTypeMap(FatRelocState*& state, PartInfo& part)
{
    state = nullptr;
    if (part.fileSystem != FS_FAT32 && part.fileSystem != FS_FAT32_REBUILT)
        return 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g) || g.spc == 0)
        return 0;
    // Without a FAT no cluster is known to be free: nothing will be placed.
    const NodeTable* tree = part.TreeIfAny();
    if (!tree || !tree->fatCopy)
        return 0;
    const uint64_t length = std::min<uint64_t>(g.clusterCount + 2, kMaxMapClusters);
    state = new FatRelocState;
    state->kinds.assign(length, 0);
    state->scanKnows = g_hooks.scanCovers && g_hooks.scanCovers(part);
    if (state->scanKnows && g_hooks.forEachKind) {
        // The scan's kinds at cluster starts: no read for what it already saw.
        const uint64_t last = g.first + g.totalSectors;
        g_hooks.forEachKind(g.dataStart, last, [&](uint64_t sector, uint8_t kind) {
            const uint64_t offset = sector - g.dataStart;
            if (offset % g.spc != 0)
                return;
            const uint64_t c = offset / g.spc + 2;
            if (c < length)
                state->kinds[c] = kind;
        });
    }
    return 1;
}

void FreeClusterTypeMap(FatRelocState* state) { delete state; }

int RelocateFatFiles(FatRelocState* state, int runState, kv::SectorSource& dev, PartInfo& part, uint32_t firstId,
                     uint32_t endId, int deletedFiles)
{
    if ((part.fileSystem != FS_FAT32 && part.fileSystem != FS_FAT32_REBUILT) || firstId >= endId || endId <= 5)
        return 0;
    const NodeTable* tree = part.TreeIfAny();
    Volume v{part, {}};
    // Without a FAT no cluster is known to be free: nothing can be placed.
    if (!state || !tree || !tree->fatCopy || !GetFatGeometry(part, v.g) || v.g.spc == 0)
        return 1;
    v.fat = tree->fatCopy;
    v.fatEntries = tree->fatBytes / 4;
    v.scanKnows = state->scanKnows;
    uint64_t total = 0, done = 0;
    if (deletedFiles)
        for (uint32_t id = firstId; id < endId; ++id)
            total += IsRelocCandidate(part.GetNode(id), deletedFiles);
    for (uint32_t id = firstId; id < endId; ++id) {
        FileNode* node = part.GetNode(id);
        if (!IsRelocCandidate(node, deletedFiles))
            continue;
        const uint8_t type = node->type == FT_JAR ? uint8_t(FT_ZIP) : node->type;
        const bool typed = type >= FILE_TYPE_FIRST && type <= KIND_CODE_LAST;
        if ((!typed || !FindTypedClusters(*state, dev, v, *node, id, type)) && IsDeletedFile(*node))
            RelocateByHints(*state, dev, v, *node, id);
        const uint32_t cluster = node->runInfo;
        if (node->type <= FILE_TYPE_LAST && cluster >= 2)
            node->dataStart = v.g.ClusterSector(cluster);
        if (deletedFiles && total != 0) {
            ++done;
            PostProgressMessage(GetLangText(u"RelocationFile"), FormatCounts(GetLangText(u"RelocationFileNum"), done, total),
                                WString());
        }
        if (runState == RUN_STATE_STOP)
            return 0;
    }
    return 1;
}
