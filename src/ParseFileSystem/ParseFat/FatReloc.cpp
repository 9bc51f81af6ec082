// Deleted FAT32 entries often keep only the low 16 bits of their first
// cluster. Each candidate high word is tried: the cluster must be free and
// start like the file (the deep scan's kinds at cluster starts, else the
// sector read once); the scan's directory hits, its sector fill map and the
// clusters of files created at about the same time choose among several.
// Not every deleter clears the high word (mtools and Linux keep it), and one
// volume may have met both kinds: each entry is decided on its own, but
// against what the others say. A deleted file's run (its first cluster and
// as many after it as its size needs) that is settled, because its entry kept
// a high word or because it was placed here, is never given to another one;
// a cluster the FAT gives to a live file is never taken. A file's stored
// cluster that is free, holds data and lies in no settled run stays its
// start unless a typed header, the fill map or where the file's end falls
// speaks for another; a file whose low word continues the known run of the
// file beside it follows it; only the rest go by their neighbours' high
// words, and the search over every high word, which costs a read per
// cluster, has one budget per parse. A start nothing but data speaks for is
// not taken, nor one the volume speaks against: the file's neighbours name
// its start and that cluster is in use now (it was written over), or the
// file's run from there would cover the clean last sector of the deleted
// file it starts in.
#include "ParseFileSystem/ParseFat/FatDir.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "Base/RunState.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypeId.h"
#include "nodestore/FileTypes.h"

struct FatRelocState {
    std::vector<uint8_t> kinds; // per cluster: the kind found at its first sector, 0 = not known yet
    bool scanKnows = false;     // the scan's store and fill map are of this volume's device
    uint64_t searchReads = 0;   // clusters the search over every high word has read in this parse
    // Last sectors read here: bytes up to the last non-zero one (0xFFFF: the
    // read failed).
    std::unordered_map<uint64_t, uint16_t> endBytes;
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
// Reads the search over every high word may make in one parse, whatever the
// number of entries: on a large volume it is a read per high word per entry,
// and on a disk each read is a seek. The kinds the map already holds cost
// nothing and are used past the budget too.
constexpr uint64_t kSearchReadBudget = 4096;
// Rounds of placing the files left with one candidate, each of which may
// leave others with one.
constexpr int kSingleRounds = 8;

// Cluster runs [first, end) given to deleted files, merged.
class Claims {
public:
    bool Overlaps(uint64_t first, uint64_t end) const
    {
        auto it = m_runs.upper_bound(first);
        if (it != m_runs.begin() && std::prev(it)->second > first)
            return true;
        return it != m_runs.end() && it->first < end;
    }
    void Add(uint64_t first, uint64_t end)
    {
        auto it = m_runs.upper_bound(first);
        if (it != m_runs.begin() && std::prev(it)->second >= first) {
            --it;
            first = it->first;
            end = std::max(end, it->second);
            it = m_runs.erase(it);
        }
        while (it != m_runs.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = m_runs.erase(it);
        }
        m_runs.emplace(first, end);
    }

private:
    std::map<uint64_t, uint64_t> m_runs;
};

struct Volume {
    PartInfo& part;
    FatGeometry g;
    const uint8_t* fat = nullptr;
    size_t fatEntries = 0;
    bool scanKnows = false;
    const std::atomic<int>* runState = nullptr;
    Claims claims; // the settled runs of deleted files
    FatRelocState* state = nullptr;
    kv::SectorSource* dev = nullptr;
    // The same runs one by one: first cluster, its node; the longest run.
    std::multimap<uint64_t, uint32_t> settled;
    uint64_t longestRun = 0;

    bool Stopped() const { return kv::IsStopRequested(runState); }
    // The clusters a deleted file starting at c takes: its size's worth,
    // at least one.
    uint64_t RunEnd(uint64_t c, uint64_t size) const
    {
        const uint64_t bytes = g.ClusterBytes();
        return c + std::max<uint64_t>(1, size / bytes + (size % bytes != 0));
    }
    bool Taken(uint64_t c, uint64_t size) const { return claims.Overlaps(c, RunEnd(c, size)); }
    void Claim(uint64_t c, uint64_t size, uint32_t id)
    {
        claims.Add(c, RunEnd(c, size));
        settled.emplace(c, id);
        longestRun = std::max(longestRun, RunEnd(c, size) - c);
    }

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

// The sector of the file's last byte, if it started at cluster, and the
// highest fill value (the sector's last non-zero 16-bit word, counted from
// 1) its end allows there.
uint64_t LastSector(const Volume& v, uint64_t cluster, uint64_t size, uint8_t& allowed)
{
    const uint64_t rest = size % 512;
    allowed = rest == 0 ? 255 : uint8_t(std::min<uint64_t>((rest + 1) / 2, 255));
    return v.g.ClusterSector(cluster) + size / 512 - (rest == 0 ? 1 : 0);
}

// The sector fill map says the file cannot end where this start puts its end.
bool FillContradicts(const Volume& v, uint64_t cluster, uint64_t size)
{
    if (!v.scanKnows || !g_hooks.fillValue || size == 0 || cluster < 2)
        return false;
    uint8_t expected = 0, value = 0;
    const uint64_t last = LastSector(v, cluster, size, expected);
    return g_hooks.fillValue(last, value) && value > expected;
}

// What the sector of a file's last byte says of a start: nothing is past the
// file's end there (it fits), data is (it fails), or it cannot tell (a size
// of whole sectors, a sector that cannot be read, the budget spent).
enum class EndTest { Fits, Fails, Unknown };

// The fill test, also where the scan's map has no word: then the sector of
// the last byte is read (each once, at most kSearchReadBudget of them per
// parse) and must hold nothing past the file's end. Writers leave the rest
// of a file's last sector zero on space not written before, the Linux
// driver on every write; mtools leaves older bytes there when it writes over
// them, so the test chooses between starts: the entry's own cluster is
// given up only for a start that passes.
EndTest TestEnd(const Volume& v, uint64_t cluster, uint64_t size)
{
    const uint64_t rest = size % 512;
    if (rest == 0 || cluster < 2)
        return EndTest::Unknown;
    uint8_t expected = 0, value = 0;
    const uint64_t last = LastSector(v, cluster, size, expected);
    if (v.scanKnows && g_hooks.fillValue && g_hooks.fillValue(last, value))
        return value > expected ? EndTest::Fails : EndTest::Fits;
    if (!v.state || !v.dev || last >= v.g.first + v.g.totalSectors)
        return EndTest::Unknown;
    constexpr uint16_t kUnread = 0xFFFF;
    auto known = v.state->endBytes.find(last);
    if (known == v.state->endBytes.end()) {
        uint8_t s[512] = {};
        if (v.state->endBytes.size() >= kSearchReadBudget || v.Stopped())
            return EndTest::Unknown;
        size_t used = sizeof s;
        if (!v.dev->Read(last, 1, s))
            used = kUnread;
        while (used != kUnread && used > 0 && s[used - 1] == 0)
            --used;
        known = v.state->endBytes.emplace(last, uint16_t(used)).first;
    }
    if (known->second == kUnread)
        return EndTest::Unknown;
    return known->second > rest ? EndTest::Fails : EndTest::Fits;
}

bool EndContradicts(const Volume& v, uint64_t cluster, uint64_t size)
{
    return TestEnd(v, cluster, size) == EndTest::Fails;
}

bool EndConfirmed(const Volume& v, uint64_t cluster, uint64_t size)
{
    return v.scanKnows && g_hooks.fileEndConfirmed && cluster >= 2 &&
           g_hooks.fileEndConfirmed(v.g.ClusterSector(cluster), size);
}

// Keeps the clusters whose end the fill map allows (with read, also those
// where a read of the last sector allows it); false, with all of them kept,
// when it allows none.
bool DropByFill(const Volume& v, std::vector<uint32_t>& clusters, uint64_t size, bool read)
{
    std::vector<uint32_t> kept;
    for (uint32_t c : clusters)
        if (!(read ? EndContradicts(v, c, size) : FillContradicts(v, c, size)))
            kept.push_back(c);
    if (kept.empty())
        return false;
    clusters.swap(kept);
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

// Among typed candidates the stored cluster stays when the fill map leaves
// it: another cluster of the same type says nothing against it.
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
    if (!DropByFill(v, candidates, size, false))
        return 0;
    // Starts whose end a read allows go first; a start like the file's is
    // evidence enough where none does (a writer may have left older bytes
    // after the file's end).
    DropByFill(v, candidates, size, true);
    const uint32_t stored = node.runInfo;
    if (std::find(candidates.begin(), candidates.end(), stored) != candidates.end())
        return 1;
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

// The search may look at cluster c: the map knows its kind, or the parse's
// budget still allows a read of it (which this counts).
bool SearchMayLook(FatRelocState& state, const Volume& v, uint64_t c)
{
    if (state.kinds[c] != 0)
        return true;
    if (state.searchReads >= kSearchReadBudget || v.Stopped())
        return false;
    ++state.searchReads;
    return true;
}

// The free clusters that the low word gives under each high word and whose
// kind passes `keep`, in cluster order. Kinds the map holds come first and
// cost nothing; the others are read while the parse's budget lasts.
template <class Keep>
std::vector<uint32_t> FreeCandidates(FatRelocState& state, kv::SectorSource& dev, const Volume& v, uint32_t low,
                                     Keep keep)
{
    std::vector<uint32_t> out, unknown;
    const uint64_t highWords = (v.g.clusterCount + 2) >> 16;
    for (uint64_t h = 0; h <= highWords; ++h) {
        const uint64_t c = h << 16 | low;
        if (c >= v.fatEntries || c >= state.kinds.size())
            break;
        if (!v.IsFree(c))
            continue;
        if (state.kinds[c] == 0)
            unknown.push_back(uint32_t(c));
        else if (keep(state.kinds[c]))
            out.push_back(uint32_t(c));
    }
    for (uint32_t c : unknown) {
        if (!SearchMayLook(state, v, c))
            break;
        if (keep(KindAt(state, dev, v, c)))
            out.push_back(c);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool HoldsData(uint8_t kind) { return kind != kKindBlank; }

int FindTypedClusters(FatRelocState& state, kv::SectorSource& dev, const Volume& v, FileNode& node, uint32_t id,
                      uint8_t type)
{
    const bool scanActive = g_hooks.scanActive && g_hooks.scanActive();
    const uint64_t size = node.IsDir() ? 0 : uint64_t(node.size);
    auto matches = [&](uint8_t kind) { return kind == type || (scanActive && IsAlias(kind, type)); };
    // A file whose stored cluster starts like it keeps it (PickFileCluster):
    // without a scan's fill map nothing could speak for another, and the
    // search would cost a read per high word.
    const uint32_t stored = node.runInfo;
    if (!node.IsDir() && !v.scanKnows && v.IsFree(stored) && !v.Taken(stored, size) &&
        matches(KindAt(state, dev, v, stored)))
        return 1;
    std::vector<uint32_t> candidates = FreeCandidates(state, dev, v, stored, matches);
    std::erase_if(candidates, [&](uint32_t c) { return v.Taken(c, size); });
    if (node.IsDir())
        return PickFolderCluster(v, candidates, node);
    return PickFileCluster(v, std::move(candidates), node, id);
}

// A deleted file no typed candidate placed, with the clusters that may be
// its start, best first.
struct Pending {
    uint32_t id;
    std::vector<uint32_t> options;
    bool search = false;  // its stored cluster is known not to be its own
    bool endless = false; // its stored cluster would be kept but for the fill test
};

// The clusters its neighbours' high words name that hold data, nearest in
// time first. The search over the other high words follows (SearchAll) only
// when the stored cluster is known not to be the file's (a live file's,
// inside another deleted file's run, or against the fill map): a blank
// stored cluster may be the file's own, wiped, and stale data that merely
// shares its low word is no evidence.
Pending HintOptions(FatRelocState& state, kv::SectorSource& dev, Volume& v, const FileNode& node, uint32_t id,
                    bool endless)
{
    const uint64_t size = node.size;
    const uint32_t stored = node.runInfo;
    std::vector<ClusterHint> hints;
    CollectClusterHints(v, id, hints);
    Pending p{id, {}};
    for (const ClusterHint& h : hints)
        if (h.cluster != stored && !v.Taken(h.cluster, size) && HoldsData(KindAt(state, dev, v, h.cluster)))
            p.options.push_back(h.cluster);
    p.search = endless || !(v.IsFree(stored) && !v.Taken(stored, size) && !FillContradicts(v, stored, size));
    p.endless = endless;
    return p;
}

// The free clusters with data under every high word, for every file that
// searches, high word by high word: when the budget runs out, each file has
// had the same high words tried, the low ones first, where an allocator
// that fills a volume from the front puts most files.
void SearchAll(FatRelocState& state, kv::SectorSource& dev, const Volume& v, std::vector<Pending>& pending)
{
    const uint64_t highWords = (v.g.clusterCount + 2) >> 16;
    const uint64_t limit = std::min<uint64_t>(v.fatEntries, state.kinds.size());
    std::vector<std::vector<uint32_t>> found(pending.size());
    for (uint64_t h = 0; h <= highWords && !v.Stopped(); ++h)
        for (size_t i = 0; i < pending.size(); ++i) {
            const Pending& p = pending[i];
            const FileNode& node = *v.part.GetNode(p.id);
            const uint32_t stored = node.runInfo;
            const uint64_t c = h << 16 | (stored & 0xFFFF);
            if (!p.search || c >= limit || c == stored || !v.IsFree(c) || !SearchMayLook(state, v, c))
                continue;
            if (HoldsData(KindAt(state, dev, v, c)) && !v.Taken(c, node.size) &&
                std::find(p.options.begin(), p.options.end(), c) == p.options.end())
                found[i].push_back(uint32_t(c));
        }
    for (size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        p.options.insert(p.options.end(), found[i].begin(), found[i].end());
        // Only a start whose end the fill test allows is evidence. Without
        // one, a stored cluster that holds data stays the file's start (the
        // test only doubted it: a writer may have left older bytes after the
        // file's end); otherwise no start is evidenced, and a cluster that
        // merely holds data is not taken.
        const uint64_t size = v.part.GetNode(p.id)->size;
        if (!DropByFill(v, p.options, size, true)) {
            if (p.endless)
                p.options.insert(p.options.begin(), uint32_t{v.part.GetNode(p.id)->runInfo});
            else
                p.options.clear();
        }
    }
}

// The options of the files still open, by start, as runs: whether a start
// lies inside a run another open file may have.
class Contest {
public:
    Contest(const Volume& v, PartInfo& part, const std::vector<Pending>& pending) : m_v(v), m_pending(pending)
    {
        for (size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].id == 0)
                continue;
            const uint64_t size = part.GetNode(pending[i].id)->size;
            for (uint32_t c : pending[i].options) {
                m_runs.push_back({c, v.RunEnd(c, size), i});
                m_longest = std::max(m_longest, v.RunEnd(c, size) - c);
            }
        }
        std::sort(m_runs.begin(), m_runs.end(), [](const Run& a, const Run& b) { return a.first < b.first; });
    }
    // Cluster c lies inside the run of an option of another file that is
    // still open and not taken. Past kMaxLook runs looked at, it counts as
    // inside: the choice is then the one made without this test.
    bool Inside(size_t i, uint64_t c) const
    {
        constexpr int kMaxLook = 64;
        auto it = std::upper_bound(m_runs.begin(), m_runs.end(), c, [](uint64_t x, const Run& r) { return x < r.first; });
        int looked = 0;
        while (it != m_runs.begin()) {
            --it;
            if (it->first + m_longest <= c)
                break;
            if (++looked > kMaxLook)
                return true;
            const Pending& other = m_pending[it->owner];
            if (it->owner == i || other.id == 0 || it->end <= c)
                continue;
            if (std::find(other.options.begin(), other.options.end(), uint32_t(it->first)) != other.options.end() &&
                !m_v.claims.Overlaps(it->first, it->end))
                return true;
        }
        return false;
    }

private:
    struct Run {
        uint64_t first, end;
        size_t owner;
    };
    const Volume& m_v;
    const std::vector<Pending>& m_pending;
    std::vector<Run> m_runs;
    uint64_t m_longest = 0;
};

// What a file with no option keeps: its stored cluster when that is free
// and in no other file's run, unless all it shows is zeros (wiped, or never
// written): then no cluster, and its copy fails instead of handing out
// zeros. A file that only begins with zeros (a disk image) keeps it.
// The file's stored cluster shows only zeros: its first sector and the
// sector where its last byte would lie.
bool ShowsOnlyZeros(FatRelocState& state, kv::SectorSource& dev, const Volume& v, const FileNode& node)
{
    const uint32_t stored = node.runInfo;
    const uint64_t size = node.size;
    if (KindAt(state, dev, v, stored) != kKindBlank)
        return false;
    uint8_t s[512] = {};
    const uint64_t last = v.g.ClusterSector(stored) + (size > 512 ? (size - 1) / 512 : 0);
    return !(last != v.g.ClusterSector(stored) && last < v.g.first + v.g.totalSectors && dev.Read(last, 1, s) &&
             std::any_of(s, s + sizeof s, [](uint8_t b) { return b != 0; }));
}

// A start s for a file of `size` bytes lies inside the settled run of
// another deleted file whose last sector holds nothing past its end, and the
// file's own data from s would reach past that end: had the file been
// written there, the rest of that sector would hold its data. The other
// file's clean end says s is not this file's start (or the file went round,
// and where it went on is unknown). A file that ends before the other's end
// leaves it clean: written over the other (mtools leaves the older bytes
// after its own end), it keeps its start. Past kMaxLook runs looked at, it
// cannot tell.
bool CleanEndInsideRefutes(const Volume& v, uint64_t s, uint64_t size, uint32_t id)
{
    constexpr int kMaxLook = 64;
    int looked = 0;
    for (auto it = v.settled.upper_bound(s); it != v.settled.begin();) {
        --it;
        if (it->first + v.longestRun <= s || ++looked > kMaxLook)
            break;
        const FileNode* other = it->second != id ? v.part.GetNode(it->second) : nullptr;
        if (!other || other->IsDir())
            continue;
        const uint64_t otherEnd = v.RunEnd(it->first, other->size);
        if (otherEnd > s && (s - it->first) * v.g.ClusterBytes() + size > uint64_t(other->size) &&
            TestEnd(v, it->first, other->size) == EndTest::Fits)
            return true;
    }
    return false;
}

void PlaceWithoutOption(FatRelocState& state, kv::SectorSource& dev, const Volume& v, FileNode& node, uint32_t id)
{
    const uint32_t stored = node.runInfo;
    if (v.IsFree(stored) && !ShowsOnlyZeros(state, dev, v, node) && !CleanEndInsideRefutes(v, stored, node.size, id))
        return;
    node.runInfo = 0;
    node.dataStart = 0;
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

int RelocateFatFiles(FatRelocState* state, std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                     uint32_t firstId, uint32_t endId, int deletedFiles)
{
    if ((part.fileSystem != FS_FAT32 && part.fileSystem != FS_FAT32_REBUILT) || firstId >= endId || endId <= 5)
        return 0;
    const NodeTable* tree = part.TreeIfAny();
    Volume v{part, {}, nullptr, 0, false, runState, {}, nullptr, nullptr, {}, 0};
    // Without a FAT no cluster is known to be free: nothing can be placed.
    if (!state || !tree || !tree->fatCopy || !GetFatGeometry(part, v.g) || v.g.spc == 0)
        return 1;
    v.fat = tree->fatCopy;
    v.fatEntries = tree->fatBytes / 4;
    v.scanKnows = state->scanKnows;
    v.state = state;
    v.dev = &dev;
    // Settled runs: deleted entries that kept a high word, where their first
    // cluster is still free (a live file over it says the run was reused).
    // Only the files' pass weighs them: the walk places folders directory by
    // directory, and a look over every node each time would cost the square.
    for (uint32_t id = NODE_ID_FIRST; deletedFiles && id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (n && !n->IsLive() && n->runInfo >= 0x10000 && v.IsFree(n->runInfo))
            v.Claim(n->runInfo, n->IsDir() ? 0 : uint64_t(n->size), id);
    }
    uint64_t total = 0, done = 0;
    if (deletedFiles)
        for (uint32_t id = firstId; id < endId; ++id)
            total += IsRelocCandidate(part.GetNode(id), deletedFiles);
    // A node is done: its data start follows its (possibly new) first
    // cluster, its run is settled, and the progress moves on.
    std::vector<uint8_t> placed(endId - firstId, 0);
    auto finish = [&](uint32_t id) {
        FileNode& node = *part.GetNode(id);
        placed[id - firstId] = 1;
        const uint32_t cluster = node.runInfo;
        if (node.type <= FILE_TYPE_LAST && cluster >= 2)
            node.dataStart = v.g.ClusterSector(cluster);
        if (v.IsFree(cluster))
            v.Claim(cluster, node.IsDir() ? 0 : uint64_t(node.size), id);
        if (deletedFiles && total != 0) {
            ++done;
            PostProgressMessage(GetLangText(u"RelocationFile"), FormatCounts(GetLangText(u"RelocationFileNum"), done, total),
                                WString());
        }
    };

    // On a volume of fewer than 65536 clusters an entry's low word is its
    // whole first cluster: no high word can have been lost, and the cluster
    // is the entry's own evidence. It is never given up for lying inside the
    // run another deleted file is assumed to have (that run ends there), nor
    // for a live file's use of it (the copy-out tells the file overwritten).
    // Only a blank one is still given up, as below.
    const bool lowWordIsAll = v.g.clusterCount + 2 <= 0x10000;
    // Folders and typed files by their kind.
    std::vector<uint32_t> files;
    for (uint32_t id = firstId; id < endId; ++id) {
        if (v.Stopped())
            return 0;
        FileNode* node = part.GetNode(id);
        if (!IsRelocCandidate(node, deletedFiles))
            continue;
        if (lowWordIsAll) {
            if (IsDeletedFile(*node) && v.IsFree(node->runInfo) && ShowsOnlyZeros(*state, dev, v, *node)) {
                node->runInfo = 0;
                node->dataStart = 0;
            }
            finish(id);
            continue;
        }
        const uint8_t type = node->type == FT_JAR ? uint8_t(FT_ZIP) : node->type;
        const bool typed = type >= FILE_TYPE_FIRST && type <= KIND_CODE_LAST;
        if ((!typed || !FindTypedClusters(*state, dev, v, *node, id, type)) && IsDeletedFile(*node))
            files.push_back(id);
        else
            finish(id);
    }

    // The fill map (a scan's only) confirms where a file of a checked type
    // ends.
    std::vector<uint32_t> rest;
    for (uint32_t id : files) {
        if (v.Stopped())
            return 0;
        FileNode& node = *part.GetNode(id);
        bool confirmed = false;
        if (v.scanKnows && IsHeaderCheckedType(node.type)) {
            std::vector<ClusterHint> hints;
            CollectClusterHints(v, id, hints);
            std::vector<uint32_t> tries;
            for (const ClusterHint& h : hints)
                tries.push_back(h.cluster);
            tries.push_back(uint32_t{node.runInfo});
            for (uint32_t c : tries)
                if (v.IsFree(c) && !v.Taken(c, node.size) && EndConfirmed(v, c, node.size)) {
                    node.runInfo = c;
                    confirmed = true;
                    break;
                }
        }
        if (confirmed)
            finish(id);
        else
            rest.push_back(id);
    }

    // Stored clusters that are free, hold data, lie in no settled run and
    // where the file's end fits stay, in cluster order: where two such runs
    // overlap, the one that starts first is taken, since a file does not
    // start inside another. A stored cluster whose data runs on past the
    // file's end is most often another file's under the lost high word: it
    // waits for the search, and stays only if no start fits better. One
    // whose end cannot tell (a size of whole sectors) is no evidence either:
    // it stays unless the file's neighbours place the file elsewhere.
    std::vector<std::pair<uint32_t, uint32_t>> own, undecided; // stored cluster, id
    std::vector<uint8_t> endless(endId - firstId, 0);
    files.clear();
    for (uint32_t id : rest) {
        if (v.Stopped())
            return 0;
        const FileNode& node = *part.GetNode(id);
        const uint32_t stored = node.runInfo;
        const bool holds = v.IsFree(stored) && !v.Taken(stored, node.size) &&
                           HoldsData(KindAt(*state, dev, v, stored)) && !FillContradicts(v, stored, node.size);
        const EndTest end = holds ? TestEnd(v, stored, node.size) : EndTest::Fails;
        if (end == EndTest::Fits) {
            own.push_back({stored, id});
        } else if (end == EndTest::Unknown) {
            undecided.push_back({stored, id});
        } else {
            endless[id - firstId] = holds;
            files.push_back(id);
        }
    }
    auto keepStored = [&](std::vector<std::pair<uint32_t, uint32_t>>& which) {
        std::sort(which.begin(), which.end());
        for (const auto& [stored, id] : which) {
            if (placed[id - firstId])
                continue;
            if (v.Taken(stored, part.GetNode(id)->size))
                files.push_back(id);
            else
                finish(id);
        }
    };
    keepStored(own);

    // Files copied one after another lie one after another: a file whose low
    // word is that of the cluster right after the run of the file before it
    // in its folder (or right before the run of the one after it), where that
    // file's place is known, starts there when the cluster is free, holds
    // data and lies in no settled run. Where that cluster is in use now, the
    // file's start is known and written over: it gets none (its copy fails),
    // not a cluster that merely shares its low word. Each file placed so may
    // place the next.
    std::vector<uint32_t> lostStart(endId - firstId, 0); // the known start of a file written over
    auto knownStart = [&](uint32_t id, uint32_t parent, uint64_t& start, uint64_t& size) {
        const FileNode* n = id >= NODE_ID_FIRST && id < part.NodeCount() ? part.GetNode(id) : nullptr;
        if (!n || n->IsDir() || n->parentId != parent)
            return false;
        const bool mine = id >= firstId && id < endId;
        start = mine && lostStart[id - firstId] ? lostStart[id - firstId] : uint32_t{n->runInfo};
        size = n->size;
        const bool known = n->IsLive() || start >= 0x10000 || (mine && placed[id - firstId]);
        return known && start >= 2 && start < v.fatEntries;
    };
    auto followNeighbours = [&] {
        std::sort(files.begin(), files.end());
        for (int round = 0; round < kSingleRounds && !files.empty(); ++round) {
            std::vector<uint32_t> left;
            for (uint32_t id : files) {
                if (v.Stopped())
                    return;
                FileNode& node = *part.GetNode(id);
                const uint32_t stored = node.runInfo;
                std::vector<uint64_t> tries;
                uint64_t start = 0, size = 0;
                if (knownStart(id - 1, node.parentId, start, size))
                    tries.push_back(v.RunEnd(start, size));
                if (knownStart(id + 1, node.parentId, start, size) && start >= v.RunEnd(0, node.size))
                    tries.push_back(start - v.RunEnd(0, node.size));
                bool done = false;
                for (uint64_t c : tries) {
                    if ((c & 0xFFFF) != stored || c == stored || c >= v.g.clusterCount + 2)
                        continue;
                    if (!v.IsFree(c)) {
                        lostStart[id - firstId] = uint32_t(c);
                        node.runInfo = 0;
                        node.dataStart = 0;
                    } else if (v.Taken(c, node.size) || FillContradicts(v, c, node.size) ||
                               !HoldsData(KindAt(*state, dev, v, c))) {
                        continue;
                    } else {
                        node.runInfo = uint32_t(c);
                    }
                    finish(id);
                    done = true;
                    break;
                }
                if (!done)
                    left.push_back(id);
            }
            if (left.size() == files.size())
                break;
            files.swap(left);
        }
    };
    // Undecided stored clusters wait for the neighbours; each kept may then
    // place the files beside it.
    for (const auto& [stored, id] : undecided)
        files.push_back(id);
    followNeighbours();
    if (v.Stopped())
        return 0;
    std::vector<uint8_t> waits(endId - firstId, 0);
    for (const auto& [stored, id] : undecided)
        waits[id - firstId] = 1;
    std::erase_if(files, [&](uint32_t id) { return waits[id - firstId] != 0; });
    keepStored(undecided);
    followNeighbours(); // leaves the files in id order
    if (v.Stopped())
        return 0;

    // The rest go by their neighbours' high words and the search. A file
    // left with one option takes it first, which may leave others with one.
    std::vector<Pending> pending;
    for (uint32_t id : files) {
        if (v.Stopped())
            return 0;
        pending.push_back(HintOptions(*state, dev, v, *part.GetNode(id), id, endless[id - firstId] != 0));
    }
    SearchAll(*state, dev, v, pending);
    auto open = [&](Pending& p) {
        const uint64_t size = part.GetNode(p.id)->size;
        const uint32_t stored = part.GetNode(p.id)->runInfo;
        // The stored cluster of a file whose end test failed is its start
        // unless another file's settled run covers it: its own run is only
        // assumed (the file may go on elsewhere).
        std::erase_if(p.options, [&](uint32_t c) { return v.Taken(c, p.endless && c == stored ? 0 : size); });
    };
    // Files left with one option that counts take it first, round after
    // round: each placement may leave others with one.
    auto placeSingles = [&](auto counts) {
        for (int round = 0; round < kSingleRounds && !v.Stopped(); ++round) {
            bool progress = false;
            for (size_t i = 0; i < pending.size(); ++i) {
                Pending& p = pending[i];
                if (p.id == 0)
                    continue;
                open(p);
                uint32_t only = 0;
                int count = 0;
                for (uint32_t c : p.options)
                    if (counts(i, c) && ++count == 1)
                        only = c;
                if (count != 1)
                    continue;
                part.GetNode(p.id)->runInfo = only;
                finish(p.id);
                p.id = 0;
                progress = true;
            }
            if (!progress)
                break;
        }
    };
    placeSingles([](size_t, uint32_t) { return true; });
    // A start inside another deleted file's run has that file's own start
    // among its options, before it; a file's true start lies inside another
    // option's run only by chance. So the options that lie inside no other
    // open file's option count first: singles among them, then each file in
    // id order takes its first such option, failing that its first option.
    Contest contest(v, part, pending);
    placeSingles([&](size_t i, uint32_t c) { return !contest.Inside(i, c); });
    for (size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        if (v.Stopped())
            return 0;
        if (p.id == 0)
            continue;
        open(p);
        FileNode& node = *part.GetNode(p.id);
        if (p.options.empty()) {
            PlaceWithoutOption(*state, dev, v, node, p.id);
        } else {
            const auto free = std::find_if(p.options.begin(), p.options.end(),
                                           [&](uint32_t c) { return !contest.Inside(i, c); });
            node.runInfo = free != p.options.end() ? *free : p.options.front();
        }
        finish(p.id);
        p.id = 0;
    }
    return v.Stopped() ? 0 : 1;
}
