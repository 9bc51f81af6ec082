/*
 * Rebuilds exFAT volume records from the exFAT directory keys found on the device.
 * SplitExfatKeysByDirSize cuts the key list into ranges by dominant subdirectory size, taken over
 * 512 as sectors per cluster. EstimateExfatHeapStarts then has each key vote for the sector of
 * cluster 0, by matching its file samples to carved headers of equal kind and size or, failing
 * that, by chaining its subdirectory samples to nearby directory keys. Votes form groups of
 * consecutive keys sharing one heap start; FixExfatGroupBounds joins them end to end, and
 * BuildExfatPartsFromGroups parses each group into a rebuilt volume and drops the keys it used.
 */
#include "scan/rebuild/ExfatKeyGeometry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Base/ByteOrder.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/BootSectorRaw.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseExfat/ExfatDir.h"
#include "config/CfgTable.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanState.h"

namespace {

namespace b = kv::bootraw;

// Of the hits of one size, a sample meets at most this many: identical
// sizes beyond that say nothing more about the position and would multiply.
constexpr size_t kMaxSameSizeHits = 256;
// TopHeapVotes keeps this many best sectors; PickVotePerKey tries them in rank order.
constexpr size_t kTopSectors = 5;
// A key's subdirectory samples meet only the next 7 keys (k from i+1 up to i+8, exclusive).
constexpr uint32_t kChainWindow = 8;
// Only a key's first 9 samples take part in the chain votes.
constexpr uint32_t kChainSamples = 9;
// A rebuilt volume keeps its heap offset below this; a heap further out
// moves the record's first sector instead.
constexpr uint64_t kFarHeapOffset = 0x80000000ull;

// ---- cluster size

struct SizeVote {
    // A subdirectory size in bytes; votes sums the dirSizeCount of every key reporting it.
    uint32_t size;
    uint64_t votes;
};

// True when the size is now strong (more than 9 votes; never on its first).
bool AddDirSizeVote(std::vector<SizeVote>& votes, uint32_t size, uint32_t count)
{
    // Counts 4 then 6 for one size give 10 votes, strong on the second call.
    for (SizeVote& v : votes) {
        if (v.size == size) {
            v.votes += count;
            return v.votes > 9;
        }
    }
    votes.push_back({size, count});
    return false;
}

// The subdirectory size that dominates the keys from s on: the first that
// turns strong, else the most voted (not strong). False when none has one.
bool FindDominantDirSize(const ExfatKeyList& keys, size_t s, uint32_t& size, bool& strong)
{
    std::vector<SizeVote> votes;
    size = 0;
    strong = false;
    for (size_t i = s; i < keys.size(); ++i) {
        // Keys with no subdirectory size do not vote.
        if (keys[i].dirSize == 0)
            continue;
        if (AddDirSizeVote(votes, keys[i].dirSize, keys[i].dirSizeCount)) {
            size = keys[i].dirSize;
            strong = true;
            return true;
        }
    }
    if (votes.empty())
        return false;
    // Ties go to the size met first, as only a strictly greater total replaces best.
    const SizeVote* best = &votes[0];
    for (const SizeVote& v : votes)
        if (v.votes > best->votes)
            best = &v;
    size = best->size;
    return true;
}

// ---- votes

using RawVote = std::pair<uint32_t, uint64_t>; // key, sector of cluster 0

// One vote per distinct {key, sector} with its count, in key then sector
// order: a sort instead of a map, as a million keys give millions of votes.
void CountVotes(std::vector<RawVote>& raw, std::vector<HeapVote>& out)
{
    // Equal pairs end up side by side and each run becomes one vote: raw (3,100),(3,100),(3,80)
    // gives (3,80,1) and (3,100,2). Votes are appended to out, never cleared, so a caller can
    // count into a list that already holds others.
    std::sort(raw.begin(), raw.end());
    for (size_t i = 0; i < raw.size();) {
        size_t j = i;
        while (j < raw.size() && raw[j] == raw[i])
            ++j;
        out.push_back({raw[i].first, raw[i].second, uint32_t(std::min<size_t>(j - i, UINT32_MAX))});
        i = j;
    }
}

// The file samples of the keys (a subdirectory sample meets no carved header).
std::vector<ExfatSampleRef> BuildExfatSampleRefs(const ExfatKeyList& keys, size_t first, size_t count)
{
    std::vector<ExfatSampleRef> refs;
    // Key indices are relative to first; the sample's first cluster takes the place where a hit
    // keeps its sector.
    for (size_t i = 0; i < count; ++i) {
        const ExfatPartKey& k = keys[first + i];
        for (uint32_t j = 0; j < std::min(k.sampleCount, kExfatKeySamples); ++j)
            if (IsExfatSampleType(k.samples[j].kind))
                refs.push_back({uint32_t(i), k.samples[j].kind, 0, k.samples[j].firstCluster, k.samples[j].size});
    }
    // Stable, so samples of one size keep key order for the forward cursor walk.
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& c) { return a.size < c.size; });
    return refs;
}

// Both lists sorted by size: the hit cursor only moves forward.
void MatchSamplesToHits(const std::vector<ExfatSampleRef>& hits, const std::vector<ExfatSampleRef>& refs, uint32_t c,
                        std::vector<HeapVote>& votes)
{
    std::vector<RawVote> raw;
    size_t cursor = 0;
    for (const ExfatSampleRef& ref : refs) {
        // refs rise in size too, so a hit smaller than this ref is smaller than every later one.
        while (cursor < hits.size() && hits[cursor].size < ref.size)
            ++cursor;
        // Sector offset of the sample's cluster from cluster 0; the hit must lie beyond it so the
        // subtraction cannot wrap. Cluster 10 with c=8 gives 80, so a hit at 1080 votes for
        // cluster 0 at 1000.
        const uint64_t offset = uint64_t(ref.cluster) * c;
        for (size_t h = cursor; h < hits.size() && hits[h].size == ref.size && h - cursor < kMaxSameSizeHits; ++h)
            if (hits[h].kind == ref.kind && hits[h].sector > offset)
                raw.emplace_back(ref.key, hits[h].sector - offset);
    }
    CountVotes(raw, votes);
}

// For each key, only its votes of its highest count (key order). In place:
// a million keys give millions of votes.
void KeepBestVotesPerKey(std::vector<HeapVote>& votes)
{
    // Key ascending, count descending, then sector: each key's first vote holds its top count.
    std::sort(votes.begin(), votes.end(), [](const HeapVote& x, const HeapVote& y) {
        if (x.key != y.key)
            return x.key < y.key;
        return x.count != y.count ? x.count > y.count : x.sector < y.sector;
    });
    size_t out = 0;
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        const HeapVote best = votes[i];
        // Every vote tying the top count is kept; j ends on the next key's first vote.
        for (; j < votes.size() && votes[j].key == best.key; ++j)
            if (votes[j].count == best.count)
                votes[out++] = votes[j];
        i = j;
    }
    votes.resize(out);
}

std::vector<uint64_t> TopHeapVotes(const std::vector<HeapVote>& votes)
{
    struct Total {
        uint64_t sector;
        size_t firstSeen;
        uint64_t votes;
    };
    std::vector<Total> all;
    all.reserve(votes.size());
    for (size_t i = 0; i < votes.size(); ++i)
        all.push_back({votes[i].sector, i, votes[i].count});
    // With firstSeen as tiebreak, each merged total keeps the earliest vote index of its sector.
    std::sort(all.begin(), all.end(), [](const Total& x, const Total& y) {
        return x.sector != y.sector ? x.sector < y.sector : x.firstSeen < y.firstSeen;
    });
    std::vector<Total> totals;
    for (const Total& t : all) {
        if (!totals.empty() && totals.back().sector == t.sector)
            totals.back().votes += t.votes;
        else
            totals.push_back(t);
    }
    // Most votes first; equal totals in the order they were first met.
    std::sort(totals.begin(), totals.end(), [](const Total& x, const Total& y) {
        return x.votes != y.votes ? x.votes > y.votes : x.firstSeen < y.firstSeen;
    });
    std::vector<uint64_t> top;
    for (size_t i = 0; i < totals.size() && i < kTopSectors; ++i)
        top.push_back(totals[i].sector);
    return top;
}

// One vote per key: the best-ranked top sector it voted for; keys that voted
// for none of them are dropped.
void PickVotePerKey(std::vector<HeapVote>& votes, const std::vector<uint64_t>& top)
{
    size_t out = 0;
    for (size_t i = 0; i < votes.size();) {
        size_t j = i;
        while (j < votes.size() && votes[j].key == votes[i].key)
            ++j;
        size_t pick = j;
        // Top sectors are tried in rank order; the first one this key voted for becomes its pick.
        for (size_t t = 0; t < top.size() && pick == j; ++t)
            for (size_t k = i; k < j; ++k)
                if (votes[k].sector == top[t]) {
                    pick = k;
                    break;
                }
        if (pick != j)
            votes[out++] = votes[pick];
        i = j;
    }
    votes.resize(out);
}

bool MakeExfatGroupsFromVotes(uint32_t n, uint32_t c, const std::vector<HeapVote>& votes,
                              const std::vector<uint64_t>& top, std::vector<ExfatGroup>& groups)
{
    if (votes.empty() || top.empty() || n == 0)
        return false;
    const size_t before = groups.size();
    if (votes.size() >= 3) {
        // Every vote sector exceeds the offset subtracted from it, so 0 means no group yet.
        uint64_t current = 0;
        for (size_t j = 0; j < votes.size(); ++j) {
            const HeapVote& v = votes[j];
            if (v.sector == current) {
                if (groups.size() > before)
                    groups.back().last = v.key;
            } else if (j + 2 < votes.size() && votes[j + 1].sector == v.sector && votes[j + 2].sector == v.sector) {
                // A new group starts only where three votes in a row name a sector other than the
                // current one; a lone different vote is skipped without ending the group. Sectors
                // A A A B A B B B start groups at the first A and the second B. The first group
                // always starts at key 0.
                const uint32_t first = groups.size() > before ? v.key : 0;
                // heapStart is the sector of cluster 2, the first heap cluster: cluster 0's sector
                // plus 2c.
                groups.push_back({first, v.key, c, v.sector + 2ull * c});
                current = v.sector;
            }
        }
    }
    // Fewer than three votes, or no run of three: all n keys share the best-ranked sector.
    if (groups.size() == before)
        groups.push_back({0, n - 1, c, top[0] + 2ull * c});
    else
        groups.back().last = n - 1;
    return true;
}

bool GroupKeysByVotes(uint32_t n, uint32_t c, std::vector<HeapVote>& votes, std::vector<ExfatGroup>& groups)
{
    if (c == 0 || votes.empty())
        return false;
    // Order matters: PickVotePerKey needs the key-ordered, thinned votes and the top list built
    // from them. The result is true even when n is 0 and no group is made.
    KeepBestVotesPerKey(votes);
    const std::vector<uint64_t> top = TopHeapVotes(votes);
    PickVotePerKey(votes, top);
    if (n != 0)
        MakeExfatGroupsFromVotes(n, c, votes, top, groups);
    return true;
}

// A subdirectory sampled in key i and a directory run shortly after it on
// the disk, a whole number of clusters away, vote for the position of
// cluster 0.
bool CollectDirChainVotes(const ExfatKeyList& keys, uint32_t first, uint32_t n, uint32_t c,
                          std::vector<ExfatGroup>& groups, const ExfatVoteProgress& progress)
{
    if (c == 0)
        return false;
    std::vector<HeapVote> votes;
    std::vector<RawVote> raw;
    uint32_t shown = UINT32_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        // The percent counts across the whole key list, so later ranges continue it; it is posted
        // only when it changes.
        const uint32_t percent = uint32_t(uint64_t(first + i) * 100 / keys.size());
        if (progress && percent != shown)
            progress(shown = percent);
        const ExfatPartKey& key = keys[first + i];
        raw.clear();
        const uint32_t samples = std::min({key.sampleCount, kChainSamples, kExfatKeySamples});
        for (uint32_t j = 0; j < samples; ++j) {
            const ExfatKeySample& s = key.samples[j];
            if (s.kind != STRUCT_EXFAT_DIR_ENTRY)
                continue;
            const uint64_t offset = uint64_t(s.firstCluster) * c;
            const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(i) + kChainWindow, n));
            for (uint32_t k = i + 1; k < end; ++k) {
                const ExfatPartKey& cand = keys[first + k];
                const uint64_t distance = cand.sector > key.sector ? cand.sector - key.sector : key.sector - cand.sector;
                // A directory key a whole, nonzero number of clusters away, whose earliest time is
                // not before the subdirectory sample's time, is taken as that subdirectory's
                // cluster, so cluster 0 lies firstCluster clusters before it.
                if (cand.kind == EXFAT_KEY_DIR && distance != 0 && distance % c == 0 && s.time <= cand.earliestTime &&
                    cand.sector > offset)
                    raw.emplace_back(i, cand.sector - offset);
            }
        }
        // A key's votes come together: only its best ones are kept.
        const size_t mark = votes.size();
        // Only this key's new votes, from mark on, are thinned to its highest count; with no raw
        // votes best stays 0 and nothing is removed.
        CountVotes(raw, votes);
        uint32_t best = 0;
        for (size_t v = mark; v < votes.size(); ++v)
            best = std::max(best, votes[v].count);
        votes.erase(std::remove_if(votes.begin() + std::ptrdiff_t(mark), votes.end(),
                                   [&](const HeapVote& v) { return v.count != best; }),
                    votes.end());
    }
    return n != 0 && GroupKeysByVotes(n, c, votes, groups);
}

void MakeExfatPartFromKeys(RunState* runState, kv::SectorSource& dev, uint64_t heapStart, uint32_t spc,
                           std::span<const ExfatPartKey> keys, PartInfoList& parts)
{
    PartInfo rebuilt = MakeExfatRebuiltRecord(heapStart, spc);
    if (DevHandle* h = dev.Handle())
        rebuilt.devicePath = h->devicePath;
    // The node table is set up before the keys are parsed into the record.
    rebuilt.InitNodeTable();
    ParseExfatKeysIntoRebuilt(runState, dev, rebuilt, keys, heapStart, spc, true);
    parts.push_back(rebuilt);
}

} // namespace

void BuildExfatPartsFromGroups(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys,
                               const std::vector<ExfatGroup>& groups, PartInfoList& parts)
{
    std::vector<bool> used(keys.size(), false);
    bool trial = false;
    for (const ExfatGroup& g : groups) {
        // Groups with out-of-list or reversed bounds, or no cluster size, are skipped and mark no
        // key.
        if (g.first >= keys.size() || g.last < g.first || g.spc == 0)
            continue;
        const size_t last = std::min<size_t>(g.last, keys.size() - 1);
        // Each volume is parsed as if alone (a directory may belong to two):
        // what the previous volume's parse added to the known sectors is
        // taken out again, the last volume's stays.
        if (trial)
            g_ScanRun.finds.EndExfatTrial(true);
        g_ScanRun.finds.BeginExfatTrial();
        trial = true;
        MakeExfatPartFromKeys(runState, dev, g.heapStart, g.spc,
                              std::span<const ExfatPartKey>(keys).subspan(g.first, last + 1 - g.first), parts);
        // Keys are only marked in the loop and removed after it, as the spans handed to each parse
        // view the key list itself.
        std::fill(used.begin() + g.first, used.begin() + last + 1, true);
    }
    if (trial)
        g_ScanRun.finds.EndExfatTrial(false);
    ExfatKeyList gone;
    for (size_t i = 0; i < keys.size(); ++i)
        if (used[i]) {
            // Each used key's sector is recorded as an exFAT directory sector before the key
            // leaves the list.
            g_ScanRun.finds.AddExfatDirSector(keys[i].sector);
            gone.push_back(keys[i]);
        }
    RemoveExfatKeys(keys, gone);
}

bool SplitExfatKeysByDirSize(const ExfatKeyList& keys, std::vector<DirSizeRange>& ranges)
{
    ranges.clear();
    uint32_t size = 0;
    bool strong = false;
    if (!FindDominantDirSize(keys, 0, size, strong))
        return false;
    // 32768 bytes gives 64 sectors per cluster. A size below 512 gives 0, and such a range yields
    // no group.
    ranges.push_back({0, 0, size / 512, 0});
    // A new range starts where another size turns dominant; a loop, not a
    // call per change of size.
    size_t start = 0;
    uint32_t current = size;
    for (bool restart = true; restart;) {
        restart = false;
        bool seen = false;
        for (size_t i = start; i < keys.size(); ++i) {
            const uint32_t e = keys[i].dirSize;
            // Keys before the first one of the current size are passed over.
            if (e == 0 || (!seen && e != current))
                continue;
            seen = true;
            if (e == current) {
                ranges.back().votes += keys[i].dirSizeCount;
                ranges.back().last = uint32_t(i);
                continue;
            }
            uint32_t next = 0;
            // A different size opens a range only if, from this key on, a size turns strong and it
            // is this one; otherwise the key is ignored.
            if (FindDominantDirSize(keys, i, next, strong) && strong && next == e) {
                ranges.push_back({uint32_t(i), 0, e / 512, 0});
                start = i;
                // The rescan starts at the new range's first key, which matches current and so
                // sets the range's last.
                current = e;
                restart = true;
                break;
            }
        }
    }
    return true;
}

std::vector<ExfatSampleRef> CollectHeaderHits(const std::vector<SectorInfo>& hits)
{
    std::vector<ExfatSampleRef> out;
    for (const SectorInfo& h : hits)
        if (h.subKind == EXTENT_COMPLETE && IsExfatSampleType(h.kind))
            out.push_back({0, h.kind, h.sector, 0, uint32_t(h.value)});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& c) { return a.size < c.size; });
    return out;
}

bool EstimateExfatHeapStarts(const ExfatKeyList& keys, const std::vector<DirSizeRange>& ranges,
                             const std::vector<ExfatSampleRef>& headerHits, std::vector<ExfatGroup>& groups,
                             const ExfatVoteProgress& progress)
{
    groups.clear();
    for (const DirSizeRange& range : ranges) {
        const uint32_t c = range.spc;
        const uint32_t first = range.first;
        // last is clamped to the list; an out-of-list or reversed range gives n of 0.
        const uint32_t n = range.first < keys.size() && range.last >= range.first
                               ? uint32_t(std::min<size_t>(range.last, keys.size() - 1) - range.first + 1)
                               : 0;
        std::vector<ExfatGroup> found;
        bool voted = false;
        if (!headerHits.empty() && n != 0) {
            std::vector<HeapVote> votes;
            MatchSamplesToHits(headerHits, BuildExfatSampleRefs(keys, first, n), c, votes);
            if (!votes.empty()) {
                voted = true;
                GroupKeysByVotes(n, c, votes, found);
            }
        }
        // Without header hits, or none that a sample meets: the directories
        // themselves give the position.
        if (!voted)
            CollectDirChainVotes(keys, first, n, c, found, progress);
        // Group bounds come back relative to the range and are shifted to whole-list indices.
        for (ExfatGroup& g : found) {
            g.first += first;
            g.last += first;
            groups.push_back(g);
        }
    }
    return !groups.empty();
}

void FixExfatGroupBounds(const ExfatKeyList& keys, std::vector<ExfatGroup>& groups)
{
    if (groups.empty() || keys.empty())
        return;
    // The outer bounds are stretched so every key lies in some group.
    groups.front().first = 0;
    groups.back().last = uint32_t(keys.size() - 1);
    for (size_t g = 1; g < groups.size(); ++g) {
        const uint32_t f = groups[g].first;
        if (f == 0)
            continue;
        const uint32_t p = groups[g - 1].last;
        // Each group ends just before the next begins. Keys after the previous group's old end
        // that lie beyond the next group's heap start pull that start back: old end 9, f 15, heap
        // start 5000 and key 12 the first beyond it make the group start at 12 while the previous
        // one still ends at 14, so keys 12 to 14 fall in both.
        groups[g - 1].last = f - 1;
        for (uint64_t k = uint64_t(p) + 1; k < f && k < keys.size(); ++k)
            if (keys[k].sector > groups[g].heapStart) {
                groups[g].first = uint32_t(k);
                break;
            }
    }
}

PartInfo MakeExfatRebuiltRecord(uint64_t heapStart, uint32_t spc)
{
    PartInfo r;
    r.fileSystem = FS_EXFAT_REBUILT;
    // A heap start above 32 bits moves the first sector so the 32-bit heap offset field holds
    // 2^31: heap start 0x100000000 gives first sector and offset 0x80000000.
    r.firstSector = heapStart > UINT32_MAX ? heapStart - kFarHeapOffset : 0;
    // The min keeps the count at least 1.
    r.sectorCount = kOpenEndedSectors - std::min(r.firstSector, kOpenEndedSectors - 1);
    uint8_t shift = 0;
    // shift is the floor of log2 of spc (64 gives 6); 2^20 or more leaves 0.
    if (spc < (1u << 20))
        for (uint32_t s = spc; s > 1; s >>= 1)
            ++shift;
    const std::span<uint8_t> boot(r.bootSector);
    kv::PutLe64(boot, b::kExfatVolumeLength, r.sectorCount);
    kv::PutLe32(boot, b::kExfatHeapOffset, uint32_t(heapStart - r.firstSector));
    kv::PutLe32(boot, b::kExfatClusterCount, 0xFFFFFFF5u);
    // Sector shift 9: 512-byte sectors.
    boot[b::kExfatSectorShift] = 9;
    boot[b::kExfatClusterShift] = shift;
    r.fsName = FileSysName(FS_EXFAT);
    r.name = GetLangText(u"LocalDisk");
    r.kind = PART_KIND_PARTITION;
    return r;
}

void FindExfatPartsFromKeys(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys,
                            const std::vector<SectorInfo>& headerHits, PartInfoList& parts)
{
    std::vector<DirSizeRange> ranges;
    if (!SplitExfatKeysByDirSize(keys, ranges))
        return;
    const WString caption = GetLangText(u"WaitParsing");
    const WString text = GetLangText(u"ParsingProgress");
    const auto progress = [&](uint32_t percent) {
        // The percent text is built in ASCII and widened char by char onto the localized line.
        char tail[32];
        std::snprintf(tail, sizeof tail, ":  %u%%", percent);
        WString line = text;
        for (const char* c = tail; *c; ++c)
            line.push_back(char16_t(*c));
        ::PostProgressMessage(caption, line, WString());
    };
    std::vector<ExfatGroup> groups;
    if (!EstimateExfatHeapStarts(keys, ranges, CollectHeaderHits(headerHits), groups, progress))
        return;
    // Bounds are fixed over the whole key list before any parse, so each group's key span is
    // final.
    FixExfatGroupBounds(keys, groups);
    BuildExfatPartsFromGroups(runState, dev, keys, groups, parts);
}
