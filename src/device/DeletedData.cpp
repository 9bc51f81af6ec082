#include "device/DeletedData.h"

#include <algorithm>
#include <atomic>
#include <iterator>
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
// Runs that ran off the volume's end placed where a driver put their part
// past it: each costs a look at the volume's map and every living file.
constexpr size_t kMaxWrapping = 64;
// A run's part past the volume's end: the older deleted files (and their
// clusters) it may have gone round before the next file's start.
constexpr size_t kMaxUnder = 32;
constexpr uint64_t kMaxTarget = 65536;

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

uint32_t CreationTime(const FileNode& node)
{
    const uint32_t created = node.createTime;
    return created != 0 ? created : WrittenTime(node);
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

namespace {

// The first cluster at or after c below limit whose bit in held is clear,
// else limit.
uint64_t NextFree(const std::vector<uint64_t>& held, uint64_t c, uint64_t limit)
{
    while (c < limit) {
        const uint64_t free = ~held[c / 64] >> (c % 64);
        if (free != 0)
            return std::min(limit, c + uint64_t(__builtin_ctzll(free)));
        c = (c / 64 + 1) * 64;
    }
    return limit;
}

} // namespace

uint64_t VolumeUseMap::FirstFree(uint64_t first, uint64_t end) const
{
    // Clusters past the map's words count as free.
    const uint64_t limit = std::min<uint64_t>(end, uint64_t(used.size()) * 64);
    return std::min(end, std::max(first, NextFree(used, first, limit)));
}

namespace {

// `count` clusters, the first ones below limit whose bit in held is clear.
std::vector<ClusterSpan> FirstFree(const std::vector<uint64_t>& held, uint64_t limit, uint64_t count)
{
    std::vector<ClusterSpan> out;
    for (uint64_t c = NextFree(held, 0, limit); c < limit && count != 0; c = NextFree(held, c, limit)) {
        uint64_t e = c + 1;
        while (e < limit && e - c < count && !(held[e / 64] >> (e % 64) & 1))
            ++e;
        if (!out.empty() && out.back().first + out.back().count == c)
            out.back().count += e - c;
        else
            out.push_back({c, e - c});
        count -= e - c;
        c = e;
    }
    return out;
}

// The clusters of [first, end) whose bit is clear, word w read as wordAt(w).
template <class WordAt>
uint64_t FreeBetweenWords(const WordAt& wordAt, uint64_t first, uint64_t end)
{
    uint64_t free = 0;
    for (uint64_t c = first; c < end; c = (c / 64 + 1) * 64) {
        const uint64_t bits = std::min<uint64_t>(64 - c % 64, end - c);
        const uint64_t mask = bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
        free += uint64_t(__builtin_popcountll(~wordAt(c / 64) >> (c % 64) & mask));
    }
    return free;
}

// The clusters of [first, end) whose bit in held is clear.
uint64_t FreeBetween(const std::vector<uint64_t>& held, uint64_t first, uint64_t end)
{
    return FreeBetweenWords([&](uint64_t w) { return held[w]; }, first, end);
}

void SetBits(std::vector<uint64_t>& words, uint64_t first, uint64_t end, bool set)
{
    end = std::min<uint64_t>(end, uint64_t(words.size()) * 64);
    for (uint64_t c = first; c < end;) {
        const uint64_t bits = std::min<uint64_t>(64 - c % 64, end - c);
        const uint64_t mask = (bits == 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1)) << (c % 64);
        words[c / 64] = set ? words[c / 64] | mask : words[c / 64] & ~mask;
        c += bits;
    }
}

// The set bits of words before each word (one entry more than words), and
// those before bit cl.
std::vector<uint64_t> CountsBefore(const std::vector<uint64_t>& words)
{
    std::vector<uint64_t> before(words.size() + 1, 0);
    for (size_t w = 0; w < words.size(); ++w)
        before[w + 1] = before[w] + uint64_t(__builtin_popcountll(words[w]));
    return before;
}

uint64_t CountBelow(const std::vector<uint64_t>& words, const std::vector<uint64_t>& before, uint64_t cl)
{
    const uint64_t w = std::min<uint64_t>(cl / 64, words.size());
    if (w == words.size())
        return before[w];
    const uint64_t bits = cl % 64;
    return before[w] + (bits == 0 ? 0 : uint64_t(__builtin_popcountll(words[w] & ((uint64_t{1} << bits) - 1))));
}

// A file there before a writing from `created` to `written` began and
// changed after it ended held this run all the while, where it is its first
// (its clusters were taken at its creation; a later run of a living file
// may have been taken as it grew).
bool HeldThrough(const LiveRun& r, uint32_t created, uint32_t written)
{
    return r.start && LivedThrough(r.created, r.written, created, written);
}

} // namespace

WrappedPart PlaceWrappedPart(const VolumeUseMap& now, const std::vector<LiveRun>& lives,
                             const std::vector<LiveRun>& deleted, uint32_t created, uint32_t written, uint64_t before,
                             uint64_t count)
{
    const uint64_t limit = std::min<uint64_t>(before, uint64_t(now.used.size()) * 64);
    if (count == 0 || limit == 0 || written == 0)
        return {};
    // Held then: in use now, less the living files written at its time or
    // later (their clusters may have been free, or its own) but for those
    // there all through its writing, and the deleted ones of those.
    // Where a file written right after it (at its time, or up to two
    // seconds later in the same minute) starts: the next file a driver
    // wrote went on right after it. Not one whose run ends where this one
    // begins: the driver went on from it to this one.
    auto rightAfter = [&](const LiveRun& r) {
        return r.written >= written && r.written - written <= 2 && !HeldThrough(r, created, written) &&
               r.end != before;
    };
    // One pass over the living files, the most of a part's cost on a big
    // volume.
    std::vector<uint64_t> held(now.used.begin(), now.used.begin() + ptrdiff_t((limit + 63) / 64));
    std::vector<uint64_t> next;
    for (const LiveRun& r : lives) {
        if (!r.folder && r.written != 0 && r.written >= written && !HeldThrough(r, created, written))
            SetBits(held, r.first, std::min(r.end, limit), false);
        if (r.start && rightAfter(r))
            next.push_back(r.first);
    }
    // The words of held under the runs of the deleted files that lived
    // through its writing, as they were before those runs were set: what
    // of those runs may have been free (kept apart, not a second map).
    std::vector<std::pair<uint64_t, uint64_t>> base;
    std::vector<size_t> through;
    std::vector<const LiveRun*> older;
    for (const LiveRun& r : deleted) {
        if (r.first >= limit)
            continue;
        if (HeldThrough(r, created, written))
            through.push_back(size_t(&r - deleted.data()));
        if (rightAfter(r))
            next.push_back(r.first);
        if (r.written != 0 && r.written <= written)
            older.push_back(&r);
    }
    if (through.size() <= kMaxUnder) {
        for (const size_t i : through)
            for (uint64_t w = deleted[i].first / 64; w * 64 < std::min(deleted[i].end, limit); ++w)
                base.emplace_back(w, held[w]);
        std::sort(base.begin(), base.end());
        base.erase(std::unique(base.begin(), base.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   base.end());
    }
    for (const size_t i : through)
        SetBits(held, deleted[i].first, std::min(deleted[i].end, limit), true);
    // Held before those runs were set: a word, a cluster free, the free
    // clusters of [first, end).
    auto baseWord = [&](uint64_t w) {
        const auto it = std::lower_bound(base.begin(), base.end(), std::make_pair(w, uint64_t{0}));
        return it != base.end() && it->first == w ? it->second : held[w];
    };
    auto baseFree = [&](uint64_t c) { return !(baseWord(c / 64) >> (c % 64) & 1); };
    // The free clusters of base's words before each: a range inside one of
    // those runs (its words side by side in base) is counted by two looks,
    // not word by word, for every start and run the search weighs.
    std::vector<uint64_t> baseFreeTo(base.size() + 1, 0);
    for (size_t k = 0; k < base.size(); ++k)
        baseFreeTo[k + 1] = baseFreeTo[k] + uint64_t(__builtin_popcountll(~base[k].second));
    auto baseFreeBetween = [&](uint64_t first, uint64_t end) {
        if (first >= end)
            return uint64_t{0};
        const uint64_t w0 = first / 64, w1 = (end - 1) / 64;
        const size_t k0 = size_t(std::lower_bound(base.begin(), base.end(), std::make_pair(w0, uint64_t{0})) -
                                 base.begin()),
                     k1 = k0 + size_t(w1 - w0);
        if (k1 < base.size() && base[k0].first == w0 && base[k1].first == w1) {
            const uint64_t lead = ~base[k0].second & ((uint64_t{1} << (first % 64)) - 1);
            const uint64_t tail = end % 64 == 0 ? 0 : ~base[k1].second & ~((uint64_t{1} << (end % 64)) - 1);
            return baseFreeTo[k1 + 1] - baseFreeTo[k0] - uint64_t(__builtin_popcountll(lead)) -
                   uint64_t(__builtin_popcountll(tail));
        }
        return FreeBetweenWords(baseWord, first, end);
    };
    std::sort(next.begin(), next.end());
    std::sort(older.begin(), older.end(), [](const LiveRun* a, const LiveRun* b) { return a->first < b->first; });
    // The older deleted files it would cover may have been there still
    // (deleted later), and the part went round them. Where a file written
    // right after it starts at s, the part ended right before s: it took
    // every cluster free then below s, so the older files there that were
    // still there hold exactly the free clusters below s it did not need.
    // Where one choice of them does, that is its place; else the first free
    // clusters with them all gone, not followed.
    WrappedPart first{FirstFree(held, limit, count), false, SIZE_MAX, 0, {}};
    if (first.spans.empty())
        return first;
    const uint64_t start = first.spans.front().first;
    uint64_t end = NextFree(held, first.spans.back().first + first.spans.back().count, limit);
    if (std::binary_search(next.begin(), next.end(), end)) {
        first.followed = true;
        return first;
    }
    // Only the first start past the first place: a later one may be any
    // file's, and some choice of older files would often fit it.
    auto fitOlder = [&]() -> WrappedPart {
        const auto it = std::upper_bound(next.begin(), next.end(), end);
        if (it == next.end() || *it >= limit)
            return {};
        const uint64_t s = *it;
        // Free clusters below s, and the older files' share of them.
        const uint64_t free = FreeBetween(held, start, s);
        if (free <= count)
            return {};
        const uint64_t target = free - count;
        std::vector<const LiveRun*> under;
        std::vector<uint64_t> weight;
        for (const LiveRun* r : older) {
            if (r->first >= s)
                break;
            if (r->first < start)
                continue;
            const uint64_t w = FreeBetween(held, r->first, std::min(r->end, s));
            if (w != 0) {
                under.push_back(r);
                weight.push_back(w);
            }
        }
        if (under.empty() || under.size() > kMaxUnder || target > kMaxTarget)
            return {};
        // Ways to make each total (0, 1, or 2 for more), item by item.
        std::vector<std::vector<uint8_t>> ways(under.size() + 1, std::vector<uint8_t>(target + 1, 0));
        ways[0][0] = 1;
        for (size_t i = 0; i < under.size(); ++i)
            for (uint64_t t = 0; t <= target; ++t)
                ways[i + 1][t] = uint8_t(std::min(2, ways[i][t] + (t >= weight[i] ? ways[i][t - weight[i]] : 0)));
        if (ways[under.size()][target] != 1)
            return {};
        std::vector<uint64_t> kept = held;
        uint64_t t = target;
        for (size_t i = under.size(); i > 0; --i)
            if (t >= weight[i - 1] && ways[i - 1][t - weight[i - 1]] != 0) {
                SetBits(kept, under[i - 1]->first, std::min(under[i - 1]->end, limit), true);
                t -= weight[i - 1];
            }
        std::vector<ClusterSpan> spans = FirstFree(kept, limit, count);
        if (!spans.empty() && NextFree(kept, spans.back().first + spans.back().count, limit) == s)
            return {std::move(spans), true, SIZE_MAX, 0, {}};
        return {};
    };
    if (WrappedPart fit = fitOlder(); fit.followed)
        return fit;
    // A file that lived through its writing holds its first cluster; the
    // rest of its run is assumed. Where cutting one such run at one place
    // lets the part end right before a file written right after it, the
    // part took the clusters past the cut (the file went on elsewhere).
    // That holds only where it is the one account that fits: not where
    // another run, another start, or an older file still there (the cut
    // further back) fits as well.
    if (through.empty() || through.size() > kMaxUnder)
        return first;
    // The least of the free clusters below s an older file still there
    // would have kept (not one that holds s: the next file took it); 0
    // where too many to weigh.
    auto lightest = [&](uint64_t s) {
        constexpr size_t kMaxOlder = 4096;
        uint64_t least = UINT64_MAX;
        auto it = std::lower_bound(older.begin(), older.end(), start,
                                   [](const LiveRun* r, uint64_t v) { return r->first < v; });
        for (size_t looked = 0; it != older.end() && (*it)->first < s; ++it) {
            if ((*it)->end > s)
                continue;
            if (++looked > kMaxOlder)
                return uint64_t{0};
            if (const uint64_t w = FreeBetween(held, (*it)->first, (*it)->end); w != 0)
                least = std::min(least, w);
        }
        return least;
    };
    uint64_t below = 0, from = 0; // free clusters in held below `from`
    size_t tried = 0, accounts = 0;
    uint64_t fitAt = 0, fitCut = 0, fitBelow = 0;
    size_t fitRun = SIZE_MAX;
    std::vector<size_t> unsure; // runs some account cuts
    for (size_t k = 0; k < next.size() && tried < kMaxUnder; ++k) {
        const uint64_t s = next[k];
        if (s >= limit)
            break;
        if (s <= start || (k != 0 && s == next[k - 1]))
            continue;
        ++tried;
        below += FreeBetween(held, from, s);
        from = s;
        if (below >= count)
            break;
        const uint64_t need = count - below;
        const bool sFree = !(held[s / 64] >> (s % 64) & 1);
        for (const size_t i : through) {
            const LiveRun& r = deleted[i];
            const uint64_t e = std::min(r.end, s);
            if (r.first + 1 >= e)
                continue;
            // The clusters of its run past its first that were free but
            // for it: the part may have taken any number of the last ones.
            const uint64_t free = baseFreeBetween(r.first + 1, e);
            if (free < need || !(sFree || (s < r.end && baseFree(s))))
                continue;
            // Past the first account any other makes more than one: the
            // older files are weighed only for the first.
            accounts += accounts == 0 && lightest(s) <= free - need ? 2 : 1;
            if (std::find(unsure.begin(), unsure.end(), i) == unsure.end())
                unsure.push_back(i);
            if (accounts > 1)
                continue;
            // The need-th cluster free but for it, back from e: whole
            // words counted, the last one bit by bit.
            uint64_t want = need, cut = e;
            while (want != 0) {
                const uint64_t w = (cut - 1) / 64, bits = cut - w * 64;
                uint64_t free = ~baseWord(w) & (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
                const uint64_t n = uint64_t(__builtin_popcountll(free));
                if (n < want) {
                    want -= n;
                    cut = w * 64;
                    continue;
                }
                for (; want > 1; --want)
                    free &= ~(uint64_t{1} << (63 - __builtin_clzll(free)));
                cut = w * 64 + uint64_t(63 - __builtin_clzll(free));
                want = 0;
            }
            // Older files starting inside its run may have been there when
            // it was written (it went round them) and gone by the part's:
            // the part may have taken theirs instead of its run's last
            // clusters. Another account, unless theirs are those clusters.
            {
                std::vector<uint64_t> inner;
                uint64_t fromCut = 0;
                bool atCut = false;
                auto it = std::upper_bound(older.begin(), older.end(), r.first,
                                           [](uint64_t v, const LiveRun* o) { return v < o->first; });
                for (; it != older.end() && (*it)->first < e && inner.size() <= kMaxUnder; ++it) {
                    const uint64_t wt = baseFreeBetween((*it)->first, std::min((*it)->end, e));
                    if (wt == 0)
                        continue;
                    inner.push_back(wt);
                    if ((*it)->first >= cut) {
                        fromCut += wt;
                        atCut = atCut || baseFreeBetween(cut, (*it)->first) == 0;
                    }
                }
                if (inner.size() > kMaxUnder || (!inner.empty() && need > kMaxTarget)) {
                    accounts = 2;
                    continue;
                }
                std::vector<uint8_t> ways(inner.empty() ? 1 : need + 1, 0);
                ways[0] = 1;
                for (const uint64_t wt : inner)
                    for (uint64_t t = need; t >= wt && t != 0; --t)
                        ways[t] = uint8_t(std::min(2, ways[t] + ways[t - wt]));
                const size_t same = atCut && fromCut == need ? 1 : 0;
                if (!inner.empty() && ways[need] > same) {
                    accounts = 2;
                    continue;
                }
            }
            fitAt = s;
            fitCut = cut;
            fitRun = i;
            fitBelow = below;
        }
    }
    if (accounts > 1) {
        first.unsure = std::move(unsure);
        return first;
    }
    if (accounts == 0)
        return first;
    // Every cluster free below s, and those of the cut run from the cut on.
    const LiveRun& r = deleted[fitRun];
    std::vector<ClusterSpan> spans = FirstFree(held, fitAt, fitBelow);
    for (uint64_t c = fitCut; c < std::min(r.end, fitAt); ++c)
        if (baseFree(c)) {
            if (!spans.empty() && spans.back().first + spans.back().count == c)
                ++spans.back().count;
            else
                spans.push_back({c, 1});
        }
    std::sort(spans.begin(), spans.end(), [](const ClusterSpan& a, const ClusterSpan& b) { return a.first < b.first; });
    std::vector<ClusterSpan> merged;
    for (const ClusterSpan& x : spans)
        if (!merged.empty() && merged.back().first + merged.back().count == x.first)
            merged.back().count += x.count;
        else
            merged.push_back(x);
    return {std::move(merged), true, fitRun, fitCut, {}};
}

// The constructor's work. Per owner: the cluster where its located data
// ends (else ~0), the time by which a file naming its first cluster shows it
// gone, and what the later steps ask of the certain pieces and the living
// files.
struct DeletedDataCheck::Steps {
    // Where the certain pieces reach: the two largest ends so far (of
    // different owners) let a piece ignore its own owner.
    struct Reach {
        uint64_t end = 0;
        uint32_t owner = UINT32_MAX;
        uint64_t otherEnd = 0; // the largest end of any other owner
    };
    // Per cluster where certain pieces start (at the first piece of each):
    // the latest known creation of an owner starting there, and of any other.
    struct Latest {
        uint32_t created = 0;
        uint32_t owner = UINT32_MAX;
        uint32_t otherCreated = 0;
        uint32_t other = UINT32_MAX;
    };
    // A guess cut where a file written later starts.
    struct Inside {
        uint32_t owner; // of the guess
        uint32_t later; // the latest file starting there
    };

    DeletedDataCheck& c;
    const PartInfo& vol;
    DevHandle& dev;
    const DeletedDataOps ops;
    std::vector<Piece> pieces, certain, guesses;
    std::vector<Piece> placed; // parts past the volume's end, where a driver put them
    // The same, a run per wrapped owner (at most kMaxWrapping): its pieces
    // are disjoint and in order, so their ends ascend as their firsts do.
    std::vector<std::vector<Piece>> placedRuns;
    std::vector<uint64_t> cutAt, runEnd;
    std::vector<uint32_t> goneBy, coverGone;
    std::vector<Reach> reach;
    std::vector<Latest> latest;
    std::vector<Inside> inside;
    std::vector<std::pair<uint32_t, uint32_t>> beside; // (older or of its time, later) not known apart
    std::vector<LiveRun> lives;
    bool livesRead = false;
    std::vector<uint8_t> followed; // per owner: 2 not yet known
    // Runs cut where another's part went: owner, cluster.
    std::vector<std::pair<uint32_t, uint64_t>> cuts;
    // Runs whose data past a cluster the volume cannot place: owner, cluster.
    std::vector<std::pair<uint32_t, uint64_t>> unplaced;
    // The deleted files' first clusters and owners, sorted; made when asked.
    std::vector<std::pair<uint64_t, uint32_t>> starts;
    // Per owner: clusters of a run that went round another file that found
    // no place (they went on somewhere from where the run was cut).
    std::vector<uint64_t> restLeft;

    Steps(DeletedDataCheck& check, const PartInfo& v, DevHandle& d, const DeletedDataOps& o)
        : c(check), vol(v), dev(d), ops(o)
    {
    }
    const Owner& O(uint32_t o) const { return c.m_owners[o]; }
    // a's writing ended before b's began, as the times tell: a file was
    // written from its creation to its last change (a copy, whose
    // modification time is its source's, at its creation). Files written at
    // once (two writers, or a long write beside short ones) are not ordered.
    // A time kept is the start of its step (two seconds on FAT), so times of
    // one step order nothing.
    bool Older(uint32_t a, uint32_t b) const
    {
        const uint32_t ta = O(a).written, tb = O(b).created;
        return ta != 0 && tb != 0 && ta < tb;
    }
    // Of two files that both took one cluster, one was gone before the other
    // took it, and that one's writing ended later: where a's ended before
    // b's, b took it last.
    bool EndedBefore(uint32_t a, uint32_t b) const
    {
        const uint32_t ta = O(a).written, tb = O(b).written;
        return ta != 0 && tb != 0 && ta < tb;
    }
    // a was there before b's writing began and changed after it ended.
    bool LivedThrough(uint32_t a, uint32_t b) const
    {
        return kv::LivedThrough(O(a).created, O(a).written, O(b).created, O(b).written);
    }
    // A run assumed on from a first cluster, not where an entry says its
    // data is not one run.
    bool Assumed(uint32_t o) const { return O(o).written != 0 && !O(o).restUnknown; }
    void UnlocatedAt(uint32_t owner, uint64_t offset, uint64_t cluster)
    {
        c.m_unlocated[owner] = std::min(c.m_unlocated[owner], offset);
        cutAt[owner] = std::min(cutAt[owner], cluster);
    }
    // The living files' clusters and times, sorted, read once when asked.
    const std::vector<LiveRun>& Lives()
    {
        if (!livesRead && ops.liveRuns) {
            ops.liveRuns(vol, lives);
            std::sort(lives.begin(), lives.end(), [](const LiveRun& a, const LiveRun& b) { return a.first < b.first; });
        }
        livesRead = true;
        return lives;
    }

    void GatherPlaces(const NodeTable& tree);
    void GoRound(const std::vector<LiveRun>& runs);
    void PlaceRest(uint32_t w, uint32_t round, uint64_t count, uint64_t offset, const std::vector<LiveRun>& runs,
                   const std::vector<uint32_t>& through);
    void WeighCertain();
    void IndexCertain();
    uint64_t CertainCover(uint64_t first, uint64_t end, uint32_t owner) const;
    uint32_t LaterStartsAt(uint64_t cluster, uint32_t owner) const;
    uint64_t PlacedCover(uint64_t first, uint64_t end, uint32_t owner) const;
    bool IsFollowed(uint32_t n);
    bool HoldsOlder(uint32_t owner, uint64_t cluster, uint64_t& past);
    void CutGuesses();
    void FindBeside();
    void FindCoverGone();
    bool GoneBefore(uint32_t owner, uint32_t by);
    void Decide();
    void WeighWraps();
    void MeetGuesses();
    void MarkReached(const std::vector<uint64_t>& clusters);
    void FromAllocator(const std::vector<uint64_t>& open, const std::vector<uint64_t>& before,
                       const std::vector<uint32_t>& cut,
                       const std::vector<uint64_t>& clusters, std::vector<uint64_t>& from,
                       std::vector<uint64_t>& lead, std::vector<uint64_t>& until);
    void Finish();
};

// Every deleted node's place, split where its certain part ends; a run that
// ran off the volume's end goes on where a FAT driver put it, weighed as if
// its entry named it.
void DeletedDataCheck::Steps::GatherPlaces(const NodeTable& tree)
{
    const uint32_t count = tree.nodeCount;
    c.m_ownerOf.assign(count, 0);
    size_t wraps = 0;
    DeletedPlace place;
    std::vector<LiveRun> runs;       // per owner: its first span
    std::vector<uint64_t> clusters; // per owner: its clusters so far
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* n = tree.GetNode(id);
        if (!n || n->IsLive())
            continue;
        place = DeletedPlace{};
        if (!ops.place(vol, dev, *n, place) || place.spans.empty())
            continue;
        const uint32_t owner = uint32_t(c.m_owners.size());
        const uint32_t created = n->createTime;
        c.m_owners.push_back({id, place.written, created != 0 && place.written != 0 ? created : place.written,
                              place.restUnknown, false, place.spans.front().first, place.pastEnd, place.pastEnd,
                              false});
        c.m_ownerOf[id] = owner + 1;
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
        c.m_owners.back().guessed = offset > place.certain || place.pastEnd != 0;
        runs.push_back({place.spans.front().first, place.spans.front().first + place.spans.front().count,
                        place.written, true, false, c.m_owners.back().created});
        clusters.push_back(offset);
    }
    for (uint32_t owner = 0; owner < c.m_owners.size(); ++owner) {
        Owner& o = c.m_owners[owner];
        if (o.pastEnd == 0 || !Assumed(owner) || wraps++ >= kMaxWrapping)
            continue;
        const WrappedPart part = PlaceWrappedPart(c.m_map, Lives(), runs, o.created, o.written, o.first, o.pastEnd);
        o.placedSure = part.followed;
        if (part.cutRun != SIZE_MAX)
            cuts.push_back({uint32_t(part.cutRun), part.cutAt});
        for (const size_t i : part.unsure)
            unplaced.push_back({uint32_t(i), runs[i].first + 1});
        if (!part.spans.empty())
            placedRuns.emplace_back();
        for (const ClusterSpan& s : part.spans) {
            pieces.push_back({s.first, s.first + s.count, owner, true, clusters[owner], true});
            placedRuns.back().push_back(pieces.back());
            clusters[owner] += s.count;
            o.unplaced -= s.count;
        }
    }
    // A run cut where a wrapped part went holds no guess past the cut.
    for (const auto& [owner, at] : cuts)
        for (Piece& p : pieces)
            if (p.owner == owner && !p.certain)
                p.end = std::max(p.first, std::min(p.end, at));
    GoRound(runs);
    std::erase_if(pieces, [](const Piece& p) { return p.first >= p.end; });
    const size_t owners = c.m_owners.size();
    c.m_overwritten.assign(owners, 0);
    c.m_between.assign(owners, 0);
    c.m_unlocated.assign(owners, UINT64_MAX);
    c.m_reached.assign(owners, 0);
    cutAt.assign(owners, UINT64_MAX);
    for (const auto& [owner, at] : cuts)
        UnlocatedAt(owner, at - O(owner).first, at);
    goneBy.assign(owners, UINT32_MAX);
    coverGone.assign(owners, UINT32_MAX);
    followed.assign(owners, 2);
    // Where each run ends as assumed (a wrapped part lies below its start).
    runEnd.assign(owners, 0);
    for (const Piece& p : pieces)
        runEnd[p.owner] = std::max(runEnd[p.owner], p.end);
    for (const Piece& p : pieces)
        (p.placed ? placed : p.certain ? certain : guesses).push_back(p);
    auto byFirst = [](const Piece& a, const Piece& b) { return a.first < b.first; };
    std::sort(certain.begin(), certain.end(), byFirst);
    std::sort(placed.begin(), placed.end(), byFirst);
}

// A run assumed on from its first cluster that meets the start of a
// deleted file that lived through its writing went round it: that file
// held its first cluster all the while. The guess ends there; whether the
// file's data lies where the rest was put nothing in its entry shows, so it
// is not whole from there (PlaceRest says where the rest went, if the
// volume tells).
void DeletedDataCheck::Steps::GoRound(const std::vector<LiveRun>& runs)
{
    // Only a file written over more than one step lives through another.
    std::vector<uint32_t> through;
    for (uint32_t o = 0; o < c.m_owners.size(); ++o)
        if (O(o).created != 0 && O(o).created < O(o).written && Assumed(o))
            through.push_back(o);
    if (through.empty())
        return;
    std::sort(through.begin(), through.end(), [&](uint32_t a, uint32_t b) { return O(a).first < O(b).first; });
    size_t detours = 0;
    const size_t count = pieces.size();
    for (size_t i = 0; i < count && detours < kMaxWrapping; ++i) {
        const Piece g = pieces[i];
        if (g.certain || g.placed || !Assumed(g.owner) || g.first >= g.end)
            continue;
        auto it = std::lower_bound(through.begin(), through.end(), g.first,
                                   [&](uint32_t o, uint64_t v) { return O(o).first < v; });
        uint32_t round = UINT32_MAX;
        for (size_t k = 0; it != through.end() && O(*it).first < g.end && k < kMaxActive; ++it, ++k)
            if (*it != g.owner && LivedThrough(*it, g.owner)) {
                round = *it;
                break;
            }
        if (round == UINT32_MAX)
            continue;
        if (starts.empty()) {
            for (uint32_t o = 0; o < c.m_owners.size(); ++o)
                starts.emplace_back(O(o).first, o);
            std::sort(starts.begin(), starts.end());
        }
        // Only where the guess reaches that file: nothing in use, and no
        // other file's start, lies before it.
        {
            const uint64_t at = O(round).first;
            auto f = std::upper_bound(starts.begin(), starts.end(), std::make_pair(g.first, UINT32_MAX));
            const bool met = f != starts.end() && f->first < at;
            if (met || c.m_map.FirstUsed(g.first, at) < at)
                continue;
        }
        ++detours;
        const uint64_t at = O(round).first, offset = g.offset + (at - g.first);
        pieces[i].end = at;
        cuts.push_back({g.owner, at});
        restLeft.resize(c.m_owners.size(), 0);
        PlaceRest(g.owner, round, g.end - at, offset, runs, through);
    }
}

// The rest of w's run, `count` clusters, went on past what is certain of
// the run of `round`, a file that lived through its writing: its first
// piece, or its whole run where a file created with it or later, and
// written by the end of w's writing, starts right after it (it was written
// in one piece). Past that, any number of
// its assumed clusters may be its own (it may have gone on elsewhere), and
// the older deleted files there may still have been there (deleted later):
// each choice is an account. Where a file written right after w starts,
// the rest ended right before it; with none, the rest took the first free
// clusters. The rest is placed, and weighed as if w's entry named it, only
// where one account fits; then round's data from where the rest begins is
// elsewhere. Where more fit, round's own data past its certain part cannot
// be placed, and no other file is named on its strength.
void DeletedDataCheck::Steps::PlaceRest(uint32_t w, uint32_t round, uint64_t count, uint64_t offset,
                                        const std::vector<LiveRun>& runs, const std::vector<uint32_t>& through)
{
    constexpr uint64_t kMaxLook = 1 << 16;
    const Owner& wr = O(w);
    const Owner& ar = O(round);
    const uint64_t words = uint64_t(c.m_map.used.size()) * 64;
    const uint64_t mapEnd = c.m_map.end != 0 ? std::min(c.m_map.end, words) : words;
    // The deleted files starting in [first, end).
    auto startsIn = [&](uint64_t first, uint64_t end) {
        return std::make_pair(std::lower_bound(starts.begin(), starts.end(), std::make_pair(first, uint32_t{0})),
                              std::lower_bound(starts.begin(), starts.end(), std::make_pair(end, uint32_t{0})));
    };
    uint64_t certainEnd = ar.first + 1;
    for (const Piece& p : pieces)
        if (p.owner == round && p.certain && !p.placed && p.first == ar.first)
            certainEnd = std::max(certainEnd, p.end);
    // Its run as assumed ends at the first start of another file in it.
    uint64_t runEnd = std::max(certainEnd, std::min(runs[round].end, mapEnd));
    {
        auto [f, e] = startsIn(certainEnd, runEnd);
        for (; f != e; ++f)
            if (f->second != round) {
                runEnd = f->first;
                break;
            }
    }
    bool whole = certainEnd >= runEnd;
    if (!whole) {
        auto [f, e] = startsIn(runEnd, runEnd + 1);
        for (; f != e && !whole; ++f)
            whole = f->second != round && f->second != w && O(f->second).created >= ar.created &&
                    O(f->second).written != 0 && O(f->second).written <= wr.written;
        const std::vector<LiveRun>& live = Lives();
        auto lt = std::lower_bound(live.begin(), live.end(), runEnd,
                                   [](const LiveRun& r, uint64_t v) { return r.first < v; });
        for (size_t k = 0; !whole && lt != live.end() && lt->first == runEnd && k < kMaxActive; ++lt, ++k)
            whole = lt->start && (lt->created != 0 ? lt->created : lt->written) >= ar.created && lt->written != 0 &&
                    lt->written <= wr.written;
    }
    const uint64_t from = whole ? runEnd : certainEnd;
    const uint64_t limit = std::min(mapEnd, std::max(from, runEnd) + count + kMaxLook);
    if (from >= limit) {
        if (!whole)
            unplaced.push_back({round, certainEnd});
        restLeft[w] += count;
        return;
    }
    // Held when w was written, over [from, limit): in use now but for the
    // living files written at its time or later (not those there all
    // through it), and the runs of the other deleted files that lived
    // through it.
    std::vector<uint64_t> held((limit - from + 63) / 64, 0);
    auto bit = [&](const std::vector<uint64_t>& v, uint64_t cl) { return (v[(cl - from) / 64] >> ((cl - from) % 64) & 1) != 0; };
    auto put = [&](std::vector<uint64_t>& v, uint64_t first, uint64_t end, bool set) {
        if (std::max(first, from) < std::min(end, limit))
            SetBits(v, std::max(first, from) - from, std::min(end, limit) - from, set);
    };
    for (uint64_t cl = c.m_map.FirstUsed(from, limit); cl < limit; cl = c.m_map.FirstUsed(cl + 1, limit))
        held[(cl - from) / 64] |= uint64_t{1} << ((cl - from) % 64);
    const std::vector<LiveRun>& live = Lives();
    for (auto li = std::lower_bound(live.begin(), live.end(), from,
                                    [](const LiveRun& r, uint64_t v) { return r.end <= v; });
         li != live.end() && li->first < limit; ++li)
        if (!li->folder && li->written != 0 && li->written >= wr.written && !HeldThrough(*li, wr.created, wr.written))
            put(held, li->first, li->end, false);
    for (const uint32_t o : through)
        if (o != w && o != round && runs[o].end > from && O(o).first < limit && LivedThrough(o, w))
            put(held, runs[o].first, runs[o].end, true);
    if (whole)
        put(held, certainEnd, runEnd, true);
    auto freeIn = [&](uint64_t first, uint64_t end) {
        return std::max(first, from) < std::min(end, limit)
                   ? FreeBetween(held, std::max(first, from) - from, std::min(end, limit) - from)
                   : uint64_t{0};
    };
    // Files written right after w: where the next one starts, the rest
    // ended right before it. Not one whose run ends where w begins.
    std::vector<uint64_t> next;
    auto rightAfter = [&](uint32_t created, uint32_t written) {
        return written >= wr.written && written - wr.written <= 2 &&
               !kv::LivedThrough(created, written, wr.created, wr.written);
    };
    for (auto [f, e] = startsIn(from + 1, limit); f != e; ++f) {
        const uint32_t o = f->second;
        if (o != w && o != round && rightAfter(O(o).created, O(o).written) && runs[o].end != wr.first)
            next.push_back(f->first);
    }
    for (auto li = std::lower_bound(live.begin(), live.end(), from + 1,
                                    [](const LiveRun& r, uint64_t v) { return r.first < v; });
         li != live.end() && li->first < limit; ++li)
        if (li->start && !li->folder && rightAfter(li->created != 0 ? li->created : li->written, li->written) &&
            li->end != wr.first)
            next.push_back(li->first);
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    // The older deleted files in the window that may still have been there.
    std::vector<uint32_t> older;
    std::vector<uint64_t> olderWeight; // its clusters free then in the window
    for (auto [f, e] = startsIn(from, limit); f != e; ++f) {
        const uint32_t o = f->second;
        if (o != w && o != round && O(o).written != 0 && O(o).written <= wr.written && !LivedThrough(o, w)) {
            older.push_back(o);
            olderWeight.push_back(freeIn(runs[o].first, runs[o].end));
        }
    }
    // Accounts: `mine` of round's clusters past its certain part (any of
    // 0..mine), and a choice of older files still there of total `slack`
    // less those. Counted 0, 1, or 2 for more.
    std::vector<uint32_t> under;
    std::vector<uint64_t> weight;
    std::vector<uint8_t> ways;
    auto count2 = [&](uint64_t slack, uint64_t mine, uint64_t s) -> size_t {
        under.clear();
        weight.clear();
        uint64_t sum = 0;
        for (size_t i = 0; i < older.size(); ++i) {
            const uint32_t o = older[i];
            if (O(o).first >= s)
                break;
            if (runs[o].end > s)
                continue; // the next file took s
            if (const uint64_t wt = olderWeight[i]; wt != 0) {
                under.push_back(o);
                weight.push_back(wt);
                sum += wt;
            }
        }
        const uint64_t lo = slack > mine ? slack - mine : 0, hi = std::min(slack, sum);
        if (lo > hi)
            return 0;
        if (under.size() > kMaxUnder || hi > kMaxTarget)
            return 2;
        ways.assign(hi + 1, 0);
        ways[0] = 1;
        for (const uint64_t wt : weight)
            for (uint64_t t = hi; t >= wt; --t)
                ways[t] = uint8_t(std::min(2, ways[t] + ways[t - wt]));
        size_t n = 0;
        for (uint64_t t = lo; t <= hi && n < 2; ++t)
            n += ways[t];
        return std::min<size_t>(n, 2);
    };
    const uint64_t mineAll = whole ? 0 : freeIn(certainEnd, runEnd);
    size_t accounts = 0, tried = 0;
    uint64_t fitAt = limit, fitSlack = 0, fitMine = 0;
    {
        uint64_t room = 0, at = from;
        for (size_t k = 0; k < next.size() && tried < kMaxUnder && accounts < 2; ++k) {
            const uint64_t s = next[k];
            room += freeIn(at, s);
            at = s;
            if (room < count || bit(held, s))
                continue;
            ++tried;
            const uint64_t mine = whole ? 0 : freeIn(certainEnd, std::min(runEnd, s));
            const size_t n = count2(room - count, mine, s);
            if (n != 0 && accounts == 0) {
                fitAt = s;
                fitSlack = room - count;
                fitMine = mine;
            }
            accounts += n;
        }
    }
    // Free clusters of the window, where no file right after it was tried.
    const uint64_t room = tried == 0 ? freeIn(from, limit) : 0;
    if (tried == 0 && accounts == 0 && mineAll == 0) {
        // No file right after it: the rest took the first free clusters,
        // the one account only where no older file still there leaves room
        // for it (none free past the window either).
        bool beyond = limit < mapEnd && c.m_map.FirstFree(limit, mapEnd) < mapEnd;
        for (auto li = std::lower_bound(live.begin(), live.end(), limit,
                                        [](const LiveRun& r, uint64_t v) { return r.end <= v; });
             !beyond && li != live.end(); ++li)
            beyond = !li->folder && li->written != 0 && li->written >= wr.written;
        if (room >= count && !beyond) {
            accounts = 1;
            for (const uint64_t wt : olderWeight)
                if (wt != 0 && room - wt >= count)
                    accounts = 2;
            fitAt = limit;
            fitSlack = room - count;
        }
    }
    if (tried == 0 && accounts != 1) {
        // No file right after it and more than one account: every older
        // file gone, one of them still there, or round's assumed clusters
        // its own. The older files the rest takes in one of them and not in
        // another depend on the choice: not known whole. One still there
        // moves the rest on past as many clusters as it kept of those the
        // rest took first.
        uint64_t reach = from;
        for (uint64_t left = count; reach < limit && left != 0; ++reach)
            left -= !bit(held, reach);
        uint64_t most = 0, skipFirst = 0, skipEnd = 0;
        if (!whole) {
            most = freeIn(certainEnd, std::min(runEnd, reach));
            skipFirst = certainEnd;
            skipEnd = runEnd;
        }
        for (size_t i = 0; i < older.size(); ++i) {
            if (olderWeight[i] == 0 || room - olderWeight[i] < count)
                continue;
            const uint64_t kept = freeIn(runs[older[i]].first, std::min(runs[older[i]].end, reach));
            if (kept > most) {
                most = kept;
                skipFirst = runs[older[i]].first;
                skipEnd = runs[older[i]].end;
            }
        }
        for (uint64_t left = most; reach < limit && left != 0; ++reach)
            if (!bit(held, reach) && (reach < skipFirst || reach >= skipEnd))
                --left;
        if (room >= count)
            for (const uint32_t o : older) {
                const uint64_t first = std::max(runs[o].first, from), end = std::min(runs[o].end, reach);
                if (first < end)
                    if (const uint64_t cl = NextFree(held, first - from, end - from) + from; cl < end)
                        unplaced.push_back({o, cl});
            }
    }
    auto giveUp = [&] {
        if (!whole)
            unplaced.push_back({round, certainEnd});
        restLeft[w] += count;
    };
    if (accounts != 1)
        return giveUp();
    // The one account: which older files were still there, and how many of
    // round's clusters were its own.
    std::vector<uint64_t> kept = held;
    uint64_t keep = 0; // round's clusters kept past its certain part
    if (fitAt != limit) {
        count2(fitSlack, fitMine, fitAt);
        const uint64_t lo = fitSlack > fitMine ? fitSlack - fitMine : 0;
        const uint64_t hi = std::min(fitSlack, ways.empty() ? 0 : uint64_t(ways.size() - 1));
        // Per item, the ways to make each total from the items before it.
        std::vector<std::vector<uint8_t>> table(under.size() + 1, std::vector<uint8_t>(hi + 1, 0));
        table[0][0] = 1;
        for (size_t i = 0; i < under.size(); ++i)
            for (uint64_t t = 0; t <= hi; ++t)
                table[i + 1][t] =
                    uint8_t(std::min(2, table[i][t] + (t >= weight[i] ? table[i][t - weight[i]] : 0)));
        uint64_t t = lo;
        while (t <= hi && table[under.size()][t] == 0)
            ++t;
        if (t > hi)
            return giveUp();
        keep = fitSlack - t;
        for (size_t i = under.size(); i > 0; --i)
            if (t >= weight[i - 1] && table[i - 1][t - weight[i - 1]] != 0) {
                put(kept, runs[under[i - 1]].first, runs[under[i - 1]].end, true);
                t -= weight[i - 1];
            }
    }
    uint64_t cut = certainEnd; // where round's own data ends
    if (!whole) {
        for (uint64_t k = keep; cut < runEnd && k != 0; ++cut)
            if (!bit(kept, cut)) {
                put(kept, cut, cut + 1, true);
                --k;
            }
        while (cut < runEnd && bit(held, cut))
            ++cut;
    }
    std::vector<ClusterSpan> spans;
    uint64_t cl = from, left = count;
    for (; cl < limit && left != 0; ++cl) {
        if (bit(kept, cl))
            continue;
        if (!spans.empty() && spans.back().first + spans.back().count == cl)
            ++spans.back().count;
        else
            spans.push_back({cl, 1});
        --left;
    }
    while (cl < limit && bit(kept, cl))
        ++cl;
    if (left != 0 || (fitAt != limit && cl != fitAt))
        return giveUp();
    if (!whole && cut < runEnd) {
        for (Piece& p : pieces)
            if (p.owner == round && !p.certain && !p.placed)
                p.end = std::max(p.first, std::min(p.end, cut));
        unplaced.push_back({round, cut});
    }
    placedRuns.emplace_back();
    uint64_t done = offset;
    for (const ClusterSpan& sp : spans) {
        pieces.push_back({sp.first, sp.first + sp.count, w, true, done, true});
        placedRuns.back().push_back(pieces.back());
        done += sp.count;
    }
}

// Certain against certain: the one whose writing ended later holds the
// clusters (both took them, so one was gone before the other did, even
// where their writings overlap); where the times do not tell, neither
// does. On the way, per owner: the earliest time after its own of a file
// that names its first cluster with certainty; by then it was gone.
// Clusters the volume uses now where a file's place is certain were
// written over.
void DeletedDataCheck::Steps::WeighCertain()
{
    auto namesFirst = [&](uint32_t owner, uint32_t writer) {
        if (EndedBefore(owner, writer))
            goneBy[owner] = std::min(goneBy[owner], O(writer).written);
    };
    std::vector<const Piece*> all, active;
    for (const Piece& p : certain)
        all.push_back(&p);
    for (const Piece& p : placed)
        all.push_back(&p);
    std::stable_sort(all.begin(), all.end(), [](const Piece* a, const Piece* b) { return a->first < b->first; });
    for (const Piece* q : all) {
        const Piece& p = *q;
        std::erase_if(active, [&](const Piece* a) { return a->end <= p.first; });
        if (active.size() > kMaxActive) {
            c.m_overwritten[p.owner] = 1;
            continue;
        }
        const uint32_t mine = O(p.owner).written;
        for (const Piece* a : active) {
            if (a->owner == p.owner)
                continue;
            if (p.offset == 0)
                namesFirst(p.owner, a->owner);
            if (a->offset == 0 && a->first == p.first)
                namesFirst(a->owner, p.owner);
            const uint32_t theirs = O(a->owner).written;
            if (mine == 0 || theirs == 0 || mine == theirs) {
                c.m_overwritten[p.owner] = c.m_overwritten[a->owner] = 1;
            } else if (mine < theirs) {
                c.m_overwritten[p.owner] = 1;
            } else {
                c.m_overwritten[a->owner] = 1;
            }
        }
        active.push_back(&p);
    }
    for (const Piece* p : all)
        if (c.m_map.FirstUsed(p->first, p->end) < p->end)
            c.m_overwritten[p->owner] = 1;
}

void DeletedDataCheck::Steps::IndexCertain()
{
    reach.resize(certain.size());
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
    latest.resize(certain.size());
    for (size_t i = 0; i < certain.size();) {
        size_t j = i;
        Latest l;
        for (; j < certain.size() && certain[j].first == certain[i].first; ++j) {
            const uint32_t owner = certain[j].owner, created = O(owner).created;
            if (owner == l.owner || created == 0)
                continue;
            if (created > l.created) {
                l.otherCreated = l.created;
                l.other = l.owner;
                l.created = created;
                l.owner = owner;
            } else if (created >= l.otherCreated) {
                l.otherCreated = created;
                l.other = owner;
            }
        }
        latest[i] = l;
        i = j;
    }
}

// The first cluster of [first, end) another owner names with certainty.
uint64_t DeletedDataCheck::Steps::CertainCover(uint64_t first, uint64_t end, uint32_t owner) const
{
    // A certain piece of another owner that began before first and reaches
    // past it covers first itself.
    auto it = std::upper_bound(certain.begin(), certain.end(), first,
                               [](uint64_t v, const Piece& p) { return v < p.first; });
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
}

// The first cluster of [first, end) where the part past the volume's end of
// a file not written before owner was put, else end. Not one owner lived
// through: a driver passed over its clusters.
uint64_t DeletedDataCheck::Steps::PlacedCover(uint64_t first, uint64_t end, uint32_t owner) const
{
    // Per wrapped file, its first piece that ends past first: asked per
    // guess, so a look-up rather than a walk of every placed piece.
    uint64_t cut = end;
    for (const std::vector<Piece>& run : placedRuns) {
        const uint32_t w = run.front().owner;
        if (w == owner || Older(w, owner) || LivedThrough(owner, w))
            continue;
        const auto it =
            std::upper_bound(run.begin(), run.end(), first, [](uint64_t v, const Piece& p) { return v < p.end; });
        if (it != run.end() && it->first < cut)
            cut = std::max(first, it->first);
    }
    return cut;
}

// The file begun latest after owner was written that starts at cluster,
// else ~0.
uint32_t DeletedDataCheck::Steps::LaterStartsAt(uint64_t cluster, uint32_t owner) const
{
    const auto it = std::lower_bound(certain.begin(), certain.end(), cluster,
                                     [](const Piece& p, uint64_t v) { return p.first < v; });
    if (it == certain.end() || it->first != cluster)
        return UINT32_MAX;
    const Latest& l = latest[size_t(it - certain.begin())];
    const uint32_t other = l.owner == owner ? l.other : l.owner;
    return other != UINT32_MAX && Older(owner, other) ? other : UINT32_MAX;
}

// A deleted file's assumed run that a file written at its time or later
// starts right after was written in one piece: an allocator going forward
// puts the next file after the last cluster the one before took, and had
// that one gone round anything, its data would end further on. (Not a run
// that ran off the volume's end.)
bool DeletedDataCheck::Steps::IsFollowed(uint32_t n)
{
    if (followed[n] != 2)
        return followed[n] != 0;
    const uint64_t e = runEnd[n];
    const uint32_t mine = O(n).written;
    bool found = false;
    if (O(n).pastEnd == 0 && Assumed(n)) {
        auto it = std::lower_bound(certain.begin(), certain.end(), e,
                                   [](const Piece& p, uint64_t v) { return p.first < v; });
        for (size_t k = 0; !found && it != certain.end() && it->first == e && k < kMaxActive; ++it, ++k)
            found = it->offset == 0 && it->owner != n && O(it->owner).written >= mine;
        const std::vector<LiveRun>& live = Lives();
        auto lt = std::lower_bound(live.begin(), live.end(), e,
                                   [](const LiveRun& r, uint64_t v) { return r.first < v; });
        for (size_t k = 0; !found && lt != live.end() && lt->first == e && k < kMaxActive; ++lt, ++k)
            found = lt->start && lt->written >= mine;
    }
    followed[n] = found;
    return found;
}

// A run written in one piece holds an older file's start it covers: that
// file was gone when it was written. True where every certain piece at
// cluster is an older owner's (then written over); past: where they end.
bool DeletedDataCheck::Steps::HoldsOlder(uint32_t owner, uint64_t cluster, uint64_t& past)
{
    auto it = std::upper_bound(certain.begin(), certain.end(), cluster,
                               [](uint64_t v, const Piece& p) { return v < p.first; });
    std::vector<uint32_t> under;
    past = cluster + 1;
    size_t looked = 0;
    for (size_t k = size_t(it - certain.begin()); k > 0 && reach[k - 1].end > cluster; --k) {
        if (++looked > kMaxActive)
            return false;
        const Piece& p = certain[k - 1];
        if (p.end <= cluster || p.owner == owner)
            continue;
        if (!Older(p.owner, owner))
            return false;
        under.push_back(p.owner);
        past = std::max(past, p.end);
    }
    if (under.empty() || !IsFollowed(owner))
        return false;
    for (const uint32_t o : under)
        c.m_overwritten[o] = 1;
    return true;
}

// A guess ends at the first cluster in use, or named by another owner with
// certainty (unless it was written in one piece over an older file's
// start), or where a part past the volume's end of a file not older was put
// (an older file's part there was gone by then). Where that owner began
// after it ended it started inside the guess: whether it holds from there
// is decided below.
void DeletedDataCheck::Steps::CutGuesses()
{
    for (Piece& g : guesses) {
        uint64_t from = g.first;
        for (;;) {
            const uint64_t used = std::min(c.m_map.FirstUsed(from, g.end), PlacedCover(from, g.end, g.owner));
            const uint64_t claimed = CertainCover(from, g.end, g.owner);
            const uint64_t cut = std::min(used, claimed);
            if (cut >= g.end)
                break;
            uint64_t past = 0;
            if (claimed == cut && used > cut && HoldsOlder(g.owner, cut, past)) {
                from = std::min(past, g.end);
                continue;
            }
            const uint32_t later = claimed == cut ? LaterStartsAt(cut, g.owner) : UINT32_MAX;
            if (later != UINT32_MAX)
                inside.push_back({g.owner, later});
            UnlocatedAt(g.owner, g.offset + (cut - g.first), cut);
            g.end = cut;
            break;
        }
    }
}

// A file that starts inside another's assumed run (as its entry gives it,
// wherever the guess was cut), unless its writing ended before the other's
// began, holds it from there only where the other was gone by then. Else
// the two may have lived side by side: written in turn into the holes of a
// fragmented volume, or at once (the one begun first may have ended last).
void DeletedDataCheck::Steps::FindBeside()
{
    std::vector<const Piece*> runs, starts;
    for (const Piece& p : pieces)
        if (!p.certain && Assumed(p.owner))
            runs.push_back(&p);
    for (const Piece& p : certain)
        if (p.offset == 0 && O(p.owner).guessed && Assumed(p.owner))
            starts.push_back(&p);
    Covering<Piece> covering(std::move(runs));
    for (const Piece* s : starts) {
        const std::vector<const Piece*>& active = covering.At(s->first);
        if (active.size() > kMaxActive) {
            c.m_between[s->owner] = 1;
            continue;
        }
        for (const Piece* a : active)
            if (a->owner != s->owner && !Older(s->owner, a->owner) && goneBy[a->owner] > O(s->owner).created)
                beside.emplace_back(a->owner, s->owner);
    }
}

// Per owner asked about: the earliest time after its own of a run written
// in one piece over its first cluster. Such a run names what it covers as
// surely as an entry its start.
void DeletedDataCheck::Steps::FindCoverGone()
{
    if (inside.empty() && beside.empty())
        return;
    std::vector<uint32_t> asked;
    for (const Inside& i : inside)
        asked.push_back(i.owner);
    for (const auto& [o, later] : beside)
        asked.push_back(o);
    std::sort(asked.begin(), asked.end(), [&](uint32_t a, uint32_t b) {
        return O(a).first != O(b).first ? O(a).first < O(b).first : a < b;
    });
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    std::vector<const Piece*> runs;
    for (const Piece& p : pieces)
        if (!p.certain && Assumed(p.owner) && O(p.owner).pastEnd == 0)
            runs.push_back(&p);
    Covering<Piece> covering(std::move(runs));
    for (const uint32_t o : asked) {
        const std::vector<const Piece*>& active = covering.At(O(o).first);
        if (active.size() > kMaxActive)
            continue;
        for (const Piece* a : active)
            if (Older(o, a->owner) && IsFollowed(a->owner))
                coverGone[o] = std::min(coverGone[o], O(a->owner).written);
    }
}

// The volume shows owner gone by the time `by`: a file written after it and
// by then names its first cluster, or covers it in one piece, or a living
// file written after it and by then holds it.
bool DeletedDataCheck::Steps::GoneBefore(uint32_t owner, uint32_t by)
{
    if (goneBy[owner] <= by || coverGone[owner] <= by)
        return true;
    const uint64_t first = O(owner).first;
    const std::vector<LiveRun>& live = Lives();
    auto it = std::upper_bound(live.begin(), live.end(), first,
                               [](uint64_t v, const LiveRun& r) { return v < r.first; });
    if (it == live.begin() || (--it)->end <= first)
        return false;
    return it->written > O(owner).written && it->written <= by;
}

// Where the entry says the data is not one run, the walk's run is no run of
// its own to have lived beside: the later file holds it. A later file
// created before the older one was shown gone, and not written in one
// piece, may hold its pieces.
void DeletedDataCheck::Steps::Decide()
{
    for (const Inside& i : inside)
        if (O(i.owner).restUnknown || GoneBefore(i.owner, O(i.later).created))
            c.m_overwritten[i.owner] = 1;
    for (const auto& [o, later] : beside)
        if (!GoneBefore(o, O(later).created) && (O(later).pastEnd != 0 || !IsFollowed(later)))
            c.m_between[later] = 1;
}

// Where the part of a run past the volume's end went the volume shows only
// by the next file's start, which may be another's: besides the files under
// its place, an older deleted file below the run's start was surely written
// over where the clusters that may have been free besides its own (all but
// those of living files written before it and of files that lived through
// its writing) are too few for the part past the end (it was gone), and
// those before its start too (the part reached it).
void DeletedDataCheck::Steps::WeighWraps()
{
    const size_t owners = c.m_owners.size();
    size_t weighed = 0;
    // Only a file written over more than one step lives through another.
    std::vector<const Piece*> writtenLong;
    for (const Piece& p : pieces)
        if (!p.placed && O(p.owner).created < O(p.owner).written)
            writtenLong.push_back(&p);
    for (uint32_t w = 0; w < owners && weighed < kMaxWrapping; ++w) {
        const Owner& wr = O(w);
        if (wr.pastEnd == 0 || !Assumed(w))
            continue;
        ++weighed;
        // The clusters below wr.first that were not free (the living files
        // written before it, and those there all through its writing,
        // deleted since or not): merged runs, and how many lie before each.
        std::vector<std::pair<uint64_t, uint64_t>> held, through;
        auto hold = [&held](uint64_t first, uint64_t end) {
            if (!held.empty() && first <= held.back().second)
                held.back().second = std::max(held.back().second, end);
            else
                held.emplace_back(first, end);
        };
        for (const LiveRun& r : Lives()) {
            if (r.first >= wr.first)
                break;
            if (r.written != 0 && (r.written < wr.written || HeldThrough(r, wr.created, wr.written)))
                hold(r.first, std::min(r.end, wr.first));
        }
        for (const Piece* p : writtenLong)
            if (p->first < wr.first && LivedThrough(p->owner, w))
                through.emplace_back(p->first, std::min(p->end, wr.first));
        if (!through.empty()) { // the deleted ones (few) merged in
            std::sort(through.begin(), through.end());
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            std::merge(held.begin(), held.end(), through.begin(), through.end(), std::back_inserter(runs));
            held.clear();
            for (const auto& [first, end] : runs)
                hold(first, end);
        }
        std::vector<uint64_t> heldBefore(held.size() + 1, 0);
        for (size_t i = 0; i < held.size(); ++i)
            heldBefore[i + 1] = heldBefore[i] + (held[i].second - held[i].first);
        // Clusters below cluster that may have been free.
        auto mayBeFree = [&](uint64_t cluster) {
            cluster = std::min(cluster, wr.first);
            const size_t i = size_t(std::upper_bound(held.begin(), held.end(), cluster,
                                                     [](uint64_t v, const auto& h) { return v < h.first; }) -
                                    held.begin());
            uint64_t n = heldBefore[i];
            if (i != 0 && held[i - 1].second > cluster)
                n -= held[i - 1].second - cluster;
            return cluster - n;
        };
        const uint64_t all = mayBeFree(wr.first), need = wr.pastEnd;
        std::vector<uint64_t> own(owners, 0);
        for (const Piece& p : pieces)
            if (!p.placed && p.first < wr.first && EndedBefore(p.owner, w))
                own[p.owner] += mayBeFree(p.end) - mayBeFree(p.first);
        for (uint32_t o = 0; o < owners; ++o)
            if (own[o] != 0 && all - own[o] < need && mayBeFree(O(o).first) < need)
                c.m_overwritten[o] = 1;
    }
}

// Two guesses over one cluster: neither is evidence, and neither is located
// from there on. An owner found written over is no evidence against
// another: where a later file starts at its start or inside its run, that
// file holds the clusters.
void DeletedDataCheck::Steps::MeetGuesses()
{
    std::sort(guesses.begin(), guesses.end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
    std::vector<Piece*> active;
    for (Piece& g : guesses) {
        if (g.first >= g.end || c.m_overwritten[g.owner])
            continue;
        std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
        bool met = false;
        for (Piece* a : active) {
            if (a->owner == g.owner)
                continue;
            UnlocatedAt(a->owner, a->offset + (g.first - a->first), g.first);
            a->end = g.first;
            met = true;
        }
        if (met)
            UnlocatedAt(g.owner, g.offset, g.first);
        std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
        if (!met)
            active.push_back(&g);
    }
}

// The entry says the rest is not where the walk assumes it. Per owner: its
// clusters, as its place gives them and past the volume's end. The part
// past the end of a run is unlocated where nothing shows the older files
// under it gone (the copy still reads it from there), or it found no place.
void DeletedDataCheck::Steps::Finish()
{
    for (const Piece& g : guesses)
        if (O(g.owner).restUnknown)
            UnlocatedAt(g.owner, g.offset, g.first);
    const size_t owners = c.m_owners.size();
    std::vector<uint64_t> clusters(owners, 0), wrapped(owners, 0);
    for (const Piece& p : pieces)
        (p.placed ? wrapped : clusters)[p.owner] += p.end - p.first;
    for (uint32_t o = 0; o < owners; ++o) {
        if (O(o).pastEnd != 0 && (!O(o).placedSure || O(o).unplaced != 0) && c.m_unlocated[o] == UINT64_MAX)
            UnlocatedAt(o, clusters[o], 0);
        clusters[o] += O(o).pastEnd + (o < restLeft.size() ? restLeft[o] : 0);
    }
    if (ops.dataPastEnd)
        MarkReached(clusters);
    // Data that cannot be placed went nowhere known: told, but not taken as
    // going on forward from where its run was cut (MarkReached).
    for (const auto& [owner, at] : unplaced)
        c.m_unlocated[owner] = std::min(c.m_unlocated[owner], at - O(owner).first);
}

DeletedDataCheck::DeletedDataCheck(const PartInfo& vol, DevHandle& dev)
{
    const DeletedDataOps ops = GetDeletedDataOps(vol.fileSystem);
    const NodeTable* tree = vol.TreeIfAny();
    if (!ops.useMap || !ops.place || !tree || !ops.useMap(vol, dev, m_map) || m_map.clusterBytes == 0)
        return;
    m_known = true;
    Steps s(*this, vol, dev, ops);
    s.GatherPlaces(*tree);
    s.WeighCertain();
    s.IndexCertain();
    s.CutGuesses();
    s.FindBeside();
    s.FindCoverGone();
    s.Decide();
    s.WeighWraps();
    s.MeetGuesses();
    s.Finish();
}

// A file changed after its creation (an edited document, an append) took
// the clusters it added where the driver's allocator stood at its change,
// and on FAT32 the volume keeps that place for every driver (FSInfo's hint):
// right past what was allocated last before its change, as the files of
// that step show (living runs, located deleted ones, and the added data of
// edited files before it, laid on from their own place). Where that step
// shows it, the clusters it left are laid on from there (`from`, the
// furthest place it may have begun; `lead`, open clusters below the nearest)
// as well as from its cut, and from the cut only up to the next file made in
// the step of its creation (`until`): its data of before the change went on
// as the writing that made it did. Elsewhere (FAT16 keeps no such place, a
// driver there may go on from the file's own end) from the cut alone.
void DeletedDataCheck::Steps::FromAllocator(const std::vector<uint64_t>& open, const std::vector<uint64_t>& before,
                                            const std::vector<uint32_t>& cut,
                                            const std::vector<uint64_t>& clusters, std::vector<uint64_t>& from,
                                            std::vector<uint64_t>& lead, std::vector<uint64_t>& until)
{
    constexpr size_t kMaxPlaces = 64;
    if (vol.fileSystem != FS_FAT32)
        return;
    const size_t owners = c.m_owners.size();
    auto edited = [&](uint32_t o) { return O(o).created != 0 && O(o).created < O(o).written; };
    std::vector<uint32_t> asked;
    for (uint32_t i : cut)
        if (edited(i))
            asked.push_back(i);
    if (asked.empty())
        return;
    // Open clusters below a cluster, and the cluster past the n-th one.
    auto below = [&](uint64_t cl) { return CountBelow(open, before, cl); };
    auto past = [&](uint64_t n) -> uint64_t { // n >= 1, at most before.back()
        const size_t w = size_t(std::lower_bound(before.begin(), before.end(), n) - before.begin()) - 1;
        uint64_t word = open[w];
        for (uint64_t k = n - before[w]; k > 1; --k)
            word &= word - 1;
        return uint64_t(w) * 64 + uint64_t(__builtin_ctzll(word)) + 1;
    };
    // What was allocated and when: a living run at its file's creation
    // where it is its first, else at its last change; a located deleted run
    // at its last change; an edited cut file's added data at its change
    // (its place asked in turn); a cut file's run at its creation (its end
    // unknown).
    enum Kind : uint8_t { End, Added, Unknown };
    struct Event {
        uint32_t time;
        Kind kind;
        uint64_t value; // the end, or the owner
    };
    std::vector<Event> events;
    for (const LiveRun& r : Lives())
        if (!r.folder) {
            const uint32_t t = r.start && r.created != 0 ? r.created : r.written;
            if (t != 0)
                events.push_back({t, End, r.end});
        }
    for (uint32_t o = 0; o < owners; ++o) {
        if (O(o).written == 0)
            continue;
        if (cutAt[o] == UINT64_MAX)
            events.push_back({O(o).written, End, runEnd[o]});
        else if (edited(o))
            events.push_back({O(o).written, Added, o});
        else
            events.push_back({O(o).created, Unknown, 0});
    }
    std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
    // Where each file begins, by the step of its creation.
    std::vector<std::pair<uint32_t, uint64_t>> made;
    for (const LiveRun& r : Lives())
        if (r.start && !r.folder)
            made.emplace_back(r.created != 0 ? r.created : r.written, r.first);
    for (uint32_t o = 0; o < owners; ++o)
        made.emplace_back(O(o).created, O(o).first);
    std::sort(made.begin(), made.end());
    // Per owner asked: where its added data may have begun (empty: not known).
    std::vector<std::vector<uint64_t>> places(owners);
    std::vector<uint8_t> done(owners, 0);
    std::sort(asked.begin(), asked.end(), [&](uint32_t a, uint32_t b) { return O(a).written < O(b).written; });
    const uint64_t total = before.back();
    for (uint32_t e : asked) {
        done[e] = 1;
        auto it = std::lower_bound(events.begin(), events.end(), O(e).written,
                                   [](const Event& a, uint32_t t) { return a.time < t; });
        if (it == events.begin())
            continue;
        const uint32_t t = std::prev(it)->time;
        std::vector<uint64_t> at;
        bool known = true;
        for (auto k = std::prev(it); known; --k) {
            if (k->kind == End)
                at.push_back(k->value);
            else if (k->kind == Unknown || !done[k->value] || places[k->value].empty())
                known = false;
            else {
                const uint32_t p = uint32_t(k->value);
                const uint64_t added = clusters[p] > c.m_unlocated[p] ? clusters[p] - c.m_unlocated[p] : 0;
                for (const uint64_t a : places[p]) {
                    const uint64_t n = below(a) + added;
                    if (n > total) {
                        known = false;
                        break;
                    }
                    at.push_back(n == 0 ? a : std::max(a, past(n)));
                }
            }
            known = known && at.size() <= kMaxPlaces;
            if (k == events.begin() || std::prev(k)->time != t)
                break;
        }
        if (!known || at.empty())
            continue;
        std::sort(at.begin(), at.end());
        at.erase(std::unique(at.begin(), at.end()), at.end());
        places[e] = at;
        from[e] = at.back();
        lead[e] = below(at.front());
        for (uint32_t step = O(e).created; step - O(e).created <= 2; ++step) {
            const auto [f, l] = std::equal_range(made.begin(), made.end(), std::make_pair(step, cutAt[e]),
                                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            const auto n = std::upper_bound(f, l, std::make_pair(step, cutAt[e]));
            if (n != l)
                until[e] = std::min(until[e], n->second);
        }
    }
}

// Where the data of a file written later went on unlocated (allocators go
// forward): it lies on the clusters from where its located part ends, in
// the order they were free. It reaches the last cluster of an owner
// starting there or after only when it is longer than the clusters it would
// have taken first: the free clusters between that nobody names (its own
// part most likely went there) and the owner's own run up to its last
// cluster.
void DeletedDataCheck::Steps::MarkReached(const std::vector<uint64_t>& clusters)
{
    const size_t owners = c.m_owners.size();
    // The later files that went on unlocated, and the clusters they left.
    std::vector<uint32_t> cut;
    for (uint32_t i = 0; i < owners; ++i)
        if (cutAt[i] != UINT64_MAX && O(i).written != 0 && c.m_unlocated[i] < clusters[i])
            cut.push_back(i);
    if (cut.empty())
        return;
    // Free clusters nobody names: the map's free ones less every located
    // place (guesses as far as they are located).
    std::vector<uint64_t> open(c.m_map.used.size());
    for (size_t w = 0; w < open.size(); ++w)
        open[w] = ~c.m_map.used[w];
    const uint64_t limit = uint64_t(open.size()) * 64;
    std::vector<std::pair<uint64_t, uint64_t>> named;
    for (const Piece& p : certain)
        named.emplace_back(p.first, p.end);
    for (const Piece& p : placed)
        named.emplace_back(p.first, p.end);
    for (const Piece& g : guesses)
        if (g.first < g.end)
            named.emplace_back(g.first, g.end);
    std::sort(named.begin(), named.end());
    uint64_t from = 0;
    for (const auto& [first, end] : named) {
        const uint64_t c = std::max(first, from);
        const uint64_t e = std::min(end, limit);
        from = std::max(from, end);
        if (c < e)
            SetBits(open, c, e, false);
    }
    // The count of open clusters below a cluster.
    const std::vector<uint64_t> before = CountsBefore(open);
    auto below = [&](uint64_t c) { return CountBelow(open, before, c); };
    // Later files first; per cut cluster (in order), the most a file cut
    // there can still lay down past it: open clusters below its cut plus the
    // clusters it left. A prefix maximum over the cuts up to an owner's
    // first cluster answers whether any of them reaches it.
    // An edited file's clusters may also have gone on from where the
    // allocator stood (FromAllocator), and from its cut only so far.
    std::vector<uint64_t> laidFrom(owners, UINT64_MAX), lead(owners, 0), until(owners, UINT64_MAX);
    FromAllocator(open, before, cut, clusters, laidFrom, lead, until);
    // Reaches from a cut that end somewhere are asked one by one: where
    // there are too many, the rest go on.
    constexpr size_t kMaxUntil = 1024;
    size_t bounded = 0;
    for (uint32_t i : cut)
        if (until[i] != UINT64_MAX && ++bounded > kMaxUntil)
            until[i] = UINT64_MAX;
    std::vector<uint64_t> cuts;
    for (uint32_t i : cut) {
        if (until[i] == UINT64_MAX)
            cuts.push_back(cutAt[i]);
        if (laidFrom[i] != UINT64_MAX)
            cuts.push_back(laidFrom[i]);
    }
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
              [&](uint32_t a, uint32_t b) { return O(a).written > O(b).written; });
    std::vector<uint32_t> boundedCuts; // later files whose reach from the cut ends at `until`
    std::vector<uint8_t> isCut(owners, 0);
    for (uint32_t i : cut)
        isCut[i] = 1;
    for (size_t i = 0; i < byTime.size();) {
        const uint32_t written = O(byTime[i]).written;
        if (written == 0)
            break;
        size_t j = i;
        for (; j < byTime.size() && O(byTime[j]).written == written; ++j) {
            const uint32_t o = byTime[j];
            // Past the open clusters before it, a file reaching its last
            // cluster went through the rest of its run.
            const uint64_t need = below(O(o).first) + (clusters[o] != 0 ? clusters[o] - 1 : 0);
            c.m_reached[o] = bestUpTo(O(o).first) > need;
            for (size_t k = 0; k < boundedCuts.size() && !c.m_reached[o]; ++k) {
                const uint32_t b = boundedCuts[k];
                c.m_reached[o] = cutAt[b] <= O(o).first && O(o).first < until[b] &&
                                 below(cutAt[b]) + (clusters[b] - c.m_unlocated[b]) > need;
            }
        }
        for (; i < j; ++i) {
            const uint32_t o = byTime[i];
            if (!isCut[o])
                continue;
            const uint64_t left = clusters[o] - c.m_unlocated[o];
            if (until[o] == UINT64_MAX)
                add(cutAt[o], below(cutAt[o]) + left);
            else
                boundedCuts.push_back(o);
            if (laidFrom[o] != UINT64_MAX)
                add(laidFrom[o], lead[o] + left);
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
