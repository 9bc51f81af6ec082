#include "device/DeletedData.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace kv {

namespace {

constexpr int kOpsSlots = 32;
std::atomic<bool (*)(const PartInfo&, DevHandle&, VolumeUseMap&)> g_useMap[kOpsSlots];
std::atomic<bool (*)(const PartInfo&, DevHandle&, const FileNode&, DeletedPlace&)> g_place[kOpsSlots];
std::atomic<bool (*)(const PartInfo&, DevHandle&, const FileNode&)> g_pastEnd[kOpsSlots];
std::atomic<void (*)(const PartInfo&, std::vector<LiveRun>&)> g_liveRuns[kOpsSlots];

// Claims of other owners met by one claim at a time: past this many at one
// place nobody can tell who wrote last, and the newcomer counts as
// overwritten (a cluster rewritten by hundreds of deleted files is no
// file's own any more but the last's, and that one cannot be told).
constexpr size_t kMaxActive = 256;
// Runs that ran off the volume's end weighed at their start: each costs a
// look at every living file and deleted piece.
constexpr size_t kMaxWrapping = 16;

// Runs (sorted by their first cluster) asked which of them cover a
// cluster, the clusters asked in ascending order: each run is taken in and
// let go once.
template <class Run>
class Covering {
public:
    explicit Covering(std::vector<const Run*> runs) : m_runs(std::move(runs))
    {
        std::sort(m_runs.begin(), m_runs.end(), [](const Run* a, const Run* b) { return a->first < b->first; });
    }
    const std::vector<const Run*>& At(uint64_t c)
    {
        for (; m_next < m_runs.size() && m_runs[m_next]->first <= c; ++m_next)
            m_active.push_back(m_runs[m_next]);
        std::erase_if(m_active, [&](const Run* a) { return a->end <= c; });
        return m_active;
    }

private:
    std::vector<const Run*> m_runs, m_active;
    size_t m_next = 0;
};

} // namespace

void RegisterDeletedDataOps(int fileSys, const DeletedDataOps& ops)
{
    if (fileSys < 0 || fileSys >= kOpsSlots)
        return;
    g_useMap[fileSys].store(ops.useMap);
    g_place[fileSys].store(ops.place);
    g_pastEnd[fileSys].store(ops.dataPastEnd);
    g_liveRuns[fileSys].store(ops.liveRuns);
}

DeletedDataOps GetDeletedDataOps(int fileSys)
{
    DeletedDataOps ops;
    if (fileSys >= 0 && fileSys < kOpsSlots) {
        ops.useMap = g_useMap[fileSys].load();
        ops.place = g_place[fileSys].load();
        ops.dataPastEnd = g_pastEnd[fileSys].load();
        ops.liveRuns = g_liveRuns[fileSys].load();
    }
    return ops;
}

uint32_t WrittenTime(const FileNode& node)
{
    const uint32_t created = node.createTime, modified = node.modifyTime;
    return std::max(created, modified);
}

bool SectorHoldsDataFrom(DevHandle& dev, uint64_t sector, uint32_t bytes)
{
    uint8_t s[512];
    return bytes < sizeof s && dev.ReadSectors(s, sector, 1) &&
           std::any_of(s + bytes, s + sizeof s, [](uint8_t b) { return b != 0; });
}

uint64_t VolumeUseMap::FirstUsed(uint64_t first, uint64_t end) const
{
    const uint64_t limit = std::min<uint64_t>(end, uint64_t(used.size()) * 64);
    uint64_t c = first;
    while (c < limit) {
        const uint64_t word = used[c / 64] >> (c % 64);
        if (word != 0)
            return std::min<uint64_t>(c + uint64_t(__builtin_ctzll(word)), end);
        c = (c / 64 + 1) * 64;
    }
    return end;
}

DeletedDataCheck::DeletedDataCheck(const PartInfo& vol, DevHandle& dev)
{
    const DeletedDataOps ops = GetDeletedDataOps(vol.fileSystem);
    const NodeTable* tree = vol.TreeIfAny();
    if (!ops.useMap || !ops.place || !tree || !ops.useMap(vol, dev, m_map) || m_map.clusterBytes == 0)
        return;
    m_known = true;
    const uint32_t count = tree->nodeCount;
    m_ownerOf.assign(count, 0);
    // Every deleted node's place, split where its certain part ends.
    std::vector<Piece> pieces;
    DeletedPlace place;
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* n = tree->GetNode(id);
        if (!n || n->IsLive())
            continue;
        place = DeletedPlace{};
        if (!ops.place(vol, dev, *n, place) || place.spans.empty())
            continue;
        const uint32_t owner = uint32_t(m_owners.size());
        m_owners.push_back({id, place.written, place.restUnknown, false, place.spans.front().first, place.pastEnd});
        m_ownerOf[id] = owner + 1;
        uint64_t offset = 0;
        for (const ClusterSpan& s : place.spans) {
            uint64_t first = s.first;
            const uint64_t end = s.first + s.count;
            if (offset < place.certain && first < end) {
                const uint64_t cut = std::min(end, first + (place.certain - offset));
                pieces.push_back({first, cut, owner, true, offset});
                offset += cut - first;
                first = cut;
            }
            if (first < end) {
                pieces.push_back({first, end, owner, false, offset});
                offset += end - first;
            }
        }
        m_owners.back().guessed = offset > place.certain || place.pastEnd != 0;
    }
    const size_t owners = m_owners.size();
    m_overwritten.assign(owners, 0);
    m_between.assign(owners, 0);
    m_unlocated.assign(owners, UINT64_MAX);
    m_reached.assign(owners, 0);
    // Per owner: the cluster where its located data ends, else ~0.
    std::vector<uint64_t> cutAt(owners, UINT64_MAX);
    auto unlocatedAt = [&](uint32_t owner, uint64_t offset, uint64_t cluster) {
        m_unlocated[owner] = std::min(m_unlocated[owner], offset);
        cutAt[owner] = std::min(cutAt[owner], cluster);
    };
    auto older = [&](uint32_t a, uint32_t b) { // a was written before b, as the times tell
        const uint32_t ta = m_owners[a].written, tb = m_owners[b].written;
        return ta != 0 && tb != 0 && ta < tb;
    };

    // Certain against certain: the one written later holds the clusters;
    // where the times do not tell, neither does. On the way, per owner: the
    // earliest time after its own of a file that names its first cluster
    // with certainty; by then it was gone.
    std::vector<Piece> certain, guesses;
    for (const Piece& p : pieces)
        (p.certain ? certain : guesses).push_back(p);
    auto byFirst = [](const Piece& a, const Piece& b) { return a.first < b.first; };
    std::sort(certain.begin(), certain.end(), byFirst);
    std::vector<uint32_t> goneBy(owners, UINT32_MAX);
    auto namesFirst = [&](uint32_t owner, uint32_t writer) {
        if (older(owner, writer))
            goneBy[owner] = std::min(goneBy[owner], m_owners[writer].written);
    };
    {
        std::vector<const Piece*> active;
        for (const Piece& p : certain) {
            std::erase_if(active, [&](const Piece* a) { return a->end <= p.first; });
            if (active.size() > kMaxActive) {
                m_overwritten[p.owner] = 1;
                continue;
            }
            const uint32_t mine = m_owners[p.owner].written;
            for (const Piece* a : active) {
                if (a->owner == p.owner)
                    continue;
                if (p.offset == 0)
                    namesFirst(p.owner, a->owner);
                if (a->offset == 0 && a->first == p.first)
                    namesFirst(a->owner, p.owner);
                const uint32_t theirs = m_owners[a->owner].written;
                if (mine == 0 || theirs == 0 || mine == theirs) {
                    m_overwritten[p.owner] = m_overwritten[a->owner] = 1;
                } else if (mine < theirs) {
                    m_overwritten[p.owner] = 1;
                } else {
                    m_overwritten[a->owner] = 1;
                }
            }
            active.push_back(&p);
        }
    }
    // Clusters the volume uses now where the file's place is certain: they
    // were written over.
    for (const Piece& p : certain)
        if (m_map.FirstUsed(p.first, p.end) < p.end)
            m_overwritten[p.owner] = 1;
    // Where the certain pieces reach: for the guess pieces, the first
    // cluster another owner names with certainty. The two largest ends so
    // far (of different owners) let a piece ignore its own owner.
    struct Reach {
        uint64_t end = 0;
        uint32_t owner = UINT32_MAX;
        uint64_t otherEnd = 0; // the largest end of any other owner
    };
    std::vector<Reach> reach(certain.size());
    Reach r;
    for (size_t i = 0; i < certain.size(); ++i) {
        const Piece& p = certain[i];
        if (p.owner == r.owner) {
            r.end = std::max(r.end, p.end);
        } else if (p.end > r.end) {
            r.otherEnd = r.end;
            r.end = p.end;
            r.owner = p.owner;
        } else {
            r.otherEnd = std::max(r.otherEnd, p.end);
        }
        reach[i] = r;
    }
    // The first cluster of [first, end) another owner names with certainty.
    auto certainCover = [&](uint64_t first, uint64_t end, uint32_t owner) {
        // A certain piece of another owner that began before first and
        // reaches past it covers first itself.
        auto it = std::upper_bound(certain.begin(), certain.end(), first,
                                   [](uint64_t c, const Piece& p) { return c < p.first; });
        if (it != certain.begin()) {
            const Reach& before = reach[size_t(it - certain.begin()) - 1];
            const uint64_t e = before.owner == owner ? before.otherEnd : before.end;
            if (e > first)
                return first;
        }
        for (; it != certain.end() && it->first < end; ++it)
            if (it->owner != owner)
                return it->first;
        return end;
    };
    // Per cluster where certain pieces start (at the first piece of each):
    // the latest known time of an owner starting there, and the latest of
    // any other owner.
    struct Latest {
        uint32_t written = 0;
        uint32_t owner = UINT32_MAX;
        uint32_t otherWritten = 0;
    };
    std::vector<Latest> latest(certain.size());
    for (size_t i = 0; i < certain.size();) {
        size_t j = i;
        Latest l;
        for (; j < certain.size() && certain[j].first == certain[i].first; ++j) {
            const uint32_t owner = certain[j].owner, written = m_owners[owner].written;
            if (owner == l.owner || written == 0)
                continue;
            if (written > l.written) {
                l.otherWritten = l.written;
                l.written = written;
                l.owner = owner;
            } else {
                l.otherWritten = std::max(l.otherWritten, written);
            }
        }
        latest[i] = l;
        i = j;
    }
    // The latest time of a file written after owner that starts at cluster
    // c, else 0.
    auto laterStartsAt = [&](uint64_t c, uint32_t owner) -> uint32_t {
        const auto it = std::lower_bound(certain.begin(), certain.end(), c,
                                         [](const Piece& p, uint64_t v) { return p.first < v; });
        if (it == certain.end() || it->first != c)
            return 0;
        const Latest& l = latest[size_t(it - certain.begin())];
        const uint32_t mine = m_owners[owner].written, theirs = l.owner == owner ? l.otherWritten : l.written;
        return mine != 0 && theirs > mine ? theirs : 0;
    };
    // A guess ends at the first cluster in use, or named by another owner
    // with certainty. Where that owner was written later it started inside
    // the guess: whether it holds from there is decided below.
    struct Inside {
        uint32_t owner;  // of the guess
        uint32_t latest; // the latest time of a file starting there
    };
    std::vector<Inside> inside;
    for (Piece& g : guesses) {
        const uint64_t used = m_map.FirstUsed(g.first, g.end);
        const uint64_t claimed = certainCover(g.first, g.end, g.owner);
        const uint64_t cut = std::min(used, claimed);
        if (cut < g.end) {
            const uint32_t later = claimed == cut ? laterStartsAt(cut, g.owner) : 0;
            if (later != 0)
                inside.push_back({g.owner, later});
            unlocatedAt(g.owner, g.offset + (cut - g.first), cut);
            g.end = cut;
        }
    }
    // A file written later that starts inside an older one's assumed run
    // (as its entry gives it, wherever the guess was cut) holds it from
    // there only where the older one was gone by then: a file written after
    // it and not after the later one names its first cluster with certainty
    // (a deleted file's entry, a living file's chain). Else the two may have
    // lived side by side, written in turn into the holes of a fragmented
    // volume: the older one's run ends there, and the later one's may hold
    // the older one's pieces.
    std::vector<std::pair<uint32_t, uint32_t>> beside; // (older, later) not known apart
    {
        // Runs assumed on from a first cluster (not where an entry says its
        // data is not one run), and the starts of files read so.
        auto assumed = [&](uint32_t o) { return m_owners[o].written != 0 && !m_owners[o].restUnknown; };
        std::vector<const Piece*> runs, starts;
        for (const Piece& p : pieces)
            if (!p.certain && assumed(p.owner))
                runs.push_back(&p);
        for (const Piece& p : certain)
            if (p.offset == 0 && m_owners[p.owner].guessed && assumed(p.owner))
                starts.push_back(&p);
        Covering<Piece> covering(std::move(runs));
        for (const Piece* s : starts) {
            const std::vector<const Piece*>& active = covering.At(s->first);
            if (active.size() > kMaxActive) {
                m_between[s->owner] = 1;
                continue;
            }
            for (const Piece* a : active)
                if (older(a->owner, s->owner) && goneBy[a->owner] > m_owners[s->owner].written)
                    beside.emplace_back(a->owner, s->owner);
        }
    }
    // Runs that ran off the volume's end: at least the clusters past the end
    // went on from the volume's start (more, where the file went round
    // others before the end).
    std::vector<uint32_t> wrapping;
    for (uint32_t o = 0; o < owners && wrapping.size() < kMaxWrapping; ++o)
        if (m_owners[o].pastEnd != 0 && m_owners[o].written != 0 && !m_owners[o].restUnknown)
            wrapping.push_back(o);
    // The living files' clusters and times, sorted, when something asks.
    std::vector<LiveRun> lives;
    if ((!wrapping.empty() || !inside.empty() || !beside.empty()) && ops.liveRuns) {
        ops.liveRuns(vol, lives);
        std::sort(lives.begin(), lives.end(), [](const LiveRun& a, const LiveRun& b) { return a.first < b.first; });
    }
    // A deleted file's assumed run that a file written at its time or later
    // starts right after was written in one piece: an allocator going
    // forward puts the next file after the last cluster the one before took,
    // and had that one gone round anything, its data would end further on.
    // Such a run names what it covers as surely as an entry its start. Per
    // owner: the earliest time after its own of such a run over its first
    // cluster. (Not a run that ran off the volume's end.)
    std::vector<uint32_t> coverGone(owners, UINT32_MAX);
    std::vector<uint64_t> runEnd(owners, 0);
    for (const Piece& p : pieces)
        runEnd[p.owner] = std::max(runEnd[p.owner], p.end);
    std::vector<uint8_t> followed(owners, 2); // 2: not yet known
    auto isFollowed = [&](uint32_t n) {
        if (followed[n] != 2)
            return followed[n] != 0;
        const uint64_t e = runEnd[n];
        const uint32_t mine = m_owners[n].written;
        bool found = false;
        auto it = std::lower_bound(certain.begin(), certain.end(), e,
                                   [](const Piece& p, uint64_t v) { return p.first < v; });
        for (size_t k = 0; !found && it != certain.end() && it->first == e && k < kMaxActive; ++it, ++k)
            found = it->offset == 0 && it->owner != n && m_owners[it->owner].written >= mine;
        auto lt = std::lower_bound(lives.begin(), lives.end(), e,
                                   [](const LiveRun& r, uint64_t v) { return r.first < v; });
        for (size_t k = 0; !found && lt != lives.end() && lt->first == e && k < kMaxActive; ++lt, ++k)
            found = lt->start && lt->written >= mine;
        followed[n] = found;
        return found;
    };
    if (!inside.empty() || !beside.empty()) {
        std::vector<uint32_t> asked;
        for (const Inside& i : inside)
            asked.push_back(i.owner);
        for (const auto& [o, later] : beside)
            asked.push_back(o);
        std::sort(asked.begin(), asked.end(), [&](uint32_t a, uint32_t b) {
            return m_owners[a].first != m_owners[b].first ? m_owners[a].first < m_owners[b].first : a < b;
        });
        asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
        std::vector<const Piece*> runs;
        for (const Piece& p : pieces)
            if (!p.certain && m_owners[p.owner].written != 0 && !m_owners[p.owner].restUnknown &&
                m_owners[p.owner].pastEnd == 0)
                runs.push_back(&p);
        Covering<Piece> covering(std::move(runs));
        for (const uint32_t o : asked) {
            const std::vector<const Piece*>& active = covering.At(m_owners[o].first);
            if (active.size() > kMaxActive)
                continue;
            for (const Piece* a : active)
                if (older(o, a->owner) && isFollowed(a->owner))
                    coverGone[o] = std::min(coverGone[o], m_owners[a->owner].written);
        }
    }
    auto goneBefore = [&](uint32_t owner, uint32_t by) {
        if (goneBy[owner] <= by || coverGone[owner] <= by)
            return true;
        const uint64_t first = m_owners[owner].first;
        auto it = std::upper_bound(lives.begin(), lives.end(), first,
                                   [](uint64_t c, const LiveRun& r) { return c < r.first; });
        if (it == lives.begin() || (--it)->end <= first)
            return false;
        return it->written > m_owners[owner].written && it->written <= by;
    };
    // Where the entry says the data is not one run, the walk's run is no
    // run of its own to have lived beside: the later file holds it.
    for (const Inside& i : inside)
        if (m_owners[i.owner].restUnknown || goneBefore(i.owner, i.latest))
            m_overwritten[i.owner] = 1;
    // A later file whose own run the next file follows holds no other's
    // pieces, whoever lived beside it.
    for (const auto& [o, later] : beside)
        if (!goneBefore(o, m_owners[later].written) && (m_owners[later].pastEnd != 0 || !isFollowed(later)))
            m_between[later] = 1;
    // A run that ran off the volume's end went on from the volume's start,
    // over the first clusters free then. Which those were the volume does
    // not keep, but it shows which were not: those of living files written
    // before it. An older deleted file there was surely written over where
    // the clusters that may have been free besides its own are too few for
    // the part past the end (it was gone), and those before its start too
    // (the part reached it). Its start, or any part of it.
    for (const uint32_t w : wrapping) {
        const Owner& wr = m_owners[w];
        // The clusters below wr.first that were not free: merged runs, and
        // how many lie before each.
        std::vector<std::pair<uint64_t, uint64_t>> held;
        for (const LiveRun& r : lives) {
            if (r.first >= wr.first)
                break;
            if (r.written == 0 || r.written >= wr.written)
                continue;
            const uint64_t end = std::min(r.end, wr.first);
            if (!held.empty() && r.first <= held.back().second)
                held.back().second = std::max(held.back().second, end);
            else
                held.emplace_back(r.first, end);
        }
        std::vector<uint64_t> heldBefore(held.size() + 1, 0);
        for (size_t i = 0; i < held.size(); ++i)
            heldBefore[i + 1] = heldBefore[i] + (held[i].second - held[i].first);
        // Clusters below c that may have been free.
        auto mayBeFree = [&](uint64_t c) {
            c = std::min(c, wr.first);
            const size_t i = size_t(std::upper_bound(held.begin(), held.end(), c,
                                                     [](uint64_t v, const auto& h) { return v < h.first; }) -
                                    held.begin());
            uint64_t n = heldBefore[i];
            if (i != 0 && held[i - 1].second > c)
                n -= held[i - 1].second - c;
            return c - n;
        };
        const uint64_t all = mayBeFree(wr.first), need = wr.pastEnd;
        std::vector<uint64_t> own(owners, 0);
        for (const Piece& p : pieces)
            if (p.first < wr.first && older(p.owner, w))
                own[p.owner] += mayBeFree(p.end) - mayBeFree(p.first);
        for (uint32_t o = 0; o < owners; ++o)
            if (own[o] != 0 && all - own[o] < need && mayBeFree(m_owners[o].first) < need)
                m_overwritten[o] = 1;
    }
    // Two guesses over one cluster: neither is evidence, and neither is
    // located from there on. An owner found written over is no evidence
    // against another: where a later file starts at its start or inside its
    // run, that file holds the clusters.
    std::sort(guesses.begin(), guesses.end(), byFirst);
    {
        std::vector<Piece*> active;
        for (Piece& g : guesses) {
            if (g.first >= g.end || m_overwritten[g.owner])
                continue;
            std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
            bool met = false;
            for (Piece* a : active) {
                if (a->owner == g.owner)
                    continue;
                unlocatedAt(a->owner, a->offset + (g.first - a->first), g.first);
                a->end = g.first;
                met = true;
            }
            if (met)
                unlocatedAt(g.owner, g.offset, g.first);
            std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
            if (!met)
                active.push_back(&g);
        }
    }
    // The entry says the rest is not where the walk assumes it.
    for (const Piece& g : guesses)
        if (m_owners[g.owner].restUnknown)
            unlocatedAt(g.owner, g.offset, g.first);
    // Per owner: its clusters, as its place gives them and past the
    // volume's end. A run that ran off the end went on from the volume's
    // start: what it placed is located, the rest lies from cluster 0 on.
    std::vector<uint64_t> clusters(owners, 0);
    for (const Piece& p : pieces)
        clusters[p.owner] += p.end - p.first;
    for (uint32_t o = 0; o < owners; ++o)
        if (m_owners[o].pastEnd != 0) {
            if (m_unlocated[o] == UINT64_MAX)
                unlocatedAt(o, clusters[o], 0);
            clusters[o] += m_owners[o].pastEnd;
        }
    if (ops.dataPastEnd)
        MarkReached(clusters, certain, guesses, cutAt);
}

// Where the data of a file written later went on unlocated (allocators go
// forward): it lies on the clusters from where its located part ends, in
// the order they were free. It reaches the last cluster of an owner
// starting there or after only when it is longer than the clusters it would
// have taken first: the free clusters between that nobody names (its own
// part most likely went there) and the owner's own run up to its last
// cluster.
void DeletedDataCheck::MarkReached(const std::vector<uint64_t>& clusters, const std::vector<Piece>& certain,
                                   const std::vector<Piece>& guesses, const std::vector<uint64_t>& cutAt)
{
    const size_t owners = m_owners.size();
    // The later files that went on unlocated, and the clusters they left.
    std::vector<uint32_t> cut;
    for (uint32_t i = 0; i < owners; ++i)
        if (cutAt[i] != UINT64_MAX && m_owners[i].written != 0 && m_unlocated[i] < clusters[i])
            cut.push_back(i);
    if (cut.empty())
        return;
    // Free clusters nobody names: the map's free ones less every located
    // place (guesses as far as they are located).
    std::vector<uint64_t> open(m_map.used.size());
    for (size_t w = 0; w < open.size(); ++w)
        open[w] = ~m_map.used[w];
    const uint64_t limit = uint64_t(open.size()) * 64;
    std::vector<std::pair<uint64_t, uint64_t>> named;
    for (const Piece& p : certain)
        named.emplace_back(p.first, p.end);
    for (const Piece& g : guesses)
        if (g.first < g.end)
            named.emplace_back(g.first, g.end);
    std::sort(named.begin(), named.end());
    uint64_t from = 0;
    for (const auto& [first, end] : named) {
        uint64_t c = std::max(first, from);
        const uint64_t e = std::min(end, limit);
        from = std::max(from, end);
        for (; c < e;) {
            const uint64_t bits = std::min<uint64_t>(64 - c % 64, e - c);
            open[c / 64] &= ~((bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1)) << (c % 64));
            c += bits;
        }
    }
    // The count of open clusters below each point asked about.
    std::vector<uint64_t> points;
    for (uint32_t i : cut)
        points.push_back(cutAt[i]);
    for (uint32_t i = 0; i < owners; ++i)
        points.push_back(m_owners[i].first);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<uint64_t> openBelow(points.size());
    {
        uint64_t count = 0, at = 0; // open clusters in [0, at)
        for (size_t k = 0; k < points.size(); ++k) {
            const uint64_t to = std::min(points[k], limit);
            while (at < to) {
                if (at % 64 == 0 && to - at >= 64) {
                    count += uint64_t(__builtin_popcountll(open[at / 64]));
                    at += 64;
                } else {
                    count += open[at / 64] >> (at % 64) & 1;
                    ++at;
                }
            }
            openBelow[k] = count;
        }
    }
    auto below = [&](uint64_t c) {
        return openBelow[size_t(std::lower_bound(points.begin(), points.end(), c) - points.begin())];
    };
    // Later files first; per cut cluster (in order), the most a file cut
    // there can still lay down past it: open clusters below its cut plus the
    // clusters it left. A prefix maximum over the cuts up to an owner's
    // first cluster answers whether any of them reaches it.
    std::vector<uint64_t> cuts;
    for (uint32_t i : cut)
        cuts.push_back(cutAt[i]);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<uint64_t> best(cuts.size() + 1, 0); // Fenwick tree of maxima, 1-based
    auto add = [&](uint64_t c, uint64_t value) {
        for (size_t k = size_t(std::lower_bound(cuts.begin(), cuts.end(), c) - cuts.begin()) + 1; k < best.size();
             k += k & (~k + 1))
            best[k] = std::max(best[k], value);
    };
    auto bestUpTo = [&](uint64_t c) {
        uint64_t m = 0;
        for (size_t k = size_t(std::upper_bound(cuts.begin(), cuts.end(), c) - cuts.begin()); k > 0; k -= k & (~k + 1))
            m = std::max(m, best[k]);
        return m;
    };
    std::vector<uint32_t> byTime(owners);
    for (uint32_t i = 0; i < owners; ++i)
        byTime[i] = i;
    std::sort(byTime.begin(), byTime.end(),
              [&](uint32_t a, uint32_t b) { return m_owners[a].written > m_owners[b].written; });
    std::vector<uint8_t> isCut(owners, 0);
    for (uint32_t i : cut)
        isCut[i] = 1;
    for (size_t i = 0; i < byTime.size();) {
        const uint32_t written = m_owners[byTime[i]].written;
        if (written == 0)
            break;
        size_t j = i;
        for (; j < byTime.size() && m_owners[byTime[j]].written == written; ++j) {
            const uint32_t o = byTime[j];
            // Past the open clusters before it, a file reaching its last
            // cluster went through the rest of its run.
            const uint64_t need = below(m_owners[o].first) + (clusters[o] != 0 ? clusters[o] - 1 : 0);
            m_reached[o] = bestUpTo(m_owners[o].first) > need;
        }
        for (; i < j; ++i) {
            const uint32_t o = byTime[i];
            if (isCut[o])
                add(cutAt[o], below(cutAt[o]) + (clusters[o] - m_unlocated[o]));
        }
    }
}

WString DeletedDataCheck::Verdict(uint32_t id) const
{
    if (!m_known || id >= m_ownerOf.size() || m_ownerOf[id] == 0)
        return {};
    const uint32_t owner = m_ownerOf[id] - 1;
    if (m_overwritten[owner])
        return u"overwritten in part by another file";
    if (m_between[owner])
        return u"its data may lie between the pieces of another deleted file";
    if (m_unlocated[owner] == UINT64_MAX)
        return {};
    // The file is kept as read: its reason is not a failed file's ("its
    // data could not be located", nothing written).
    const uint64_t bytes = m_unlocated[owner] * m_map.clusterBytes;
    if (bytes == 0)
        return u"its data could not be located; what its entry points to was kept";
    const std::string n = std::to_string(bytes < 1024 ? bytes : bytes / 1024);
    return u"its data after " + WString(n.begin(), n.end()) + (bytes < 1024 ? u" bytes" : u" KB") +
           u" could not be located";
}

WString DeletedDataCheck::Verdict(uint32_t id, const PartInfo& vol, DevHandle& dev) const
{
    WString verdict = Verdict(id);
    if (!verdict.empty() || !m_known || id >= m_ownerOf.size() || m_ownerOf[id] == 0)
        return verdict;
    const uint32_t owner = m_ownerOf[id] - 1;
    const DeletedDataOps ops = GetDeletedDataOps(vol.fileSystem);
    const NodeTable* tree = vol.TreeIfAny();
    const FileNode* node = tree ? tree->GetNode(id) : nullptr;
    if (ops.dataPastEnd && m_reached[owner] && node && ops.dataPastEnd(vol, dev, *node))
        return u"overwritten in part by another file";
    return verdict;
}

} // namespace kv
