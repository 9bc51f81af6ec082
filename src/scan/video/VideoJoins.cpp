// The runs of a rebuilt camera clip and the choice of where each begins.
#include "scan/video/VideoJoins.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Base/ByteOrder.h"
#include "scan/core/QtAtoms.h"

namespace {

uint64_t CeilSector(uint64_t bytes) { return bytes / 512 + (bytes % 512 ? 1 : 0); }

// Work that stops once its amount is spent.
struct Budget {
    uint64_t left;
    bool Take(uint64_t amount)
    {
        if (amount > left) {
            left = 0;
            return false;
        }
        left -= amount;
        return true;
    }
};

// A join window with more sectors than this keeps only its more aligned
// offsets (a window that wide comes from samples the match passed over).
constexpr size_t kMaxJoinStarts = 16384;
// A straddling sample larger than this is not read.
constexpr uint64_t kMaxCheckedSample = 16u << 20;
// What one clip's layout may cost, whatever sizes and offsets its card
// holds: its runs, the join offsets its windows keep open, the device bytes
// read to check the samples at its joins and edges, and the NAL units
// walked for them. Past a limit the clip is not laid out (runs) or its
// joins are chosen with what is known so far.
constexpr size_t kMaxClipRuns = 65536;
constexpr uint64_t kMaxClipJoinStarts = 1u << 20;
constexpr uint64_t kMaxClipSampleBytes = 512u << 20;
constexpr uint64_t kMaxUnitSteps = 1u << 26;
// The steps of meeting all clips' runs on the device.
constexpr uint64_t kMaxMeetSteps = 1u << 28;
// The bytes at a sample's start that made it a candidate: its length and
// the NAL header after it.
constexpr uint64_t kSampleMarkBytes = 6;
// Open ends tried for a cut moov's last bytes, and the moov bytes parsed
// while trying them.
constexpr size_t kMaxTailPlaces = 4096;
constexpr uint64_t kMaxTailParseBytes = 256u << 20;
constexpr size_t kMaxTailHits = 16;
// Cluster sizes after a clip's end where the next run may begin: 512 bytes
// to 128 KiB.
constexpr int kMinClusterShift = 9, kMaxClusterShift = 17;

// The sector offsets in (lo, hi], at most `most` of them (the more aligned
// when there are more); at least the first after lo. The bounds come from
// the card's sizes and may lie anywhere below 2^64: the offsets are counted,
// never stepped past hi, where a step would wrap.
std::vector<uint64_t> JoinStarts(uint64_t lo, uint64_t hi, uint64_t most)
{
    most = std::clamp<uint64_t>(most, 1, kMaxJoinStarts);
    // The first multiple of step above lo; false when it lies past hi (or
    // past 2^64).
    auto firstAbove = [lo, hi](uint64_t step, uint64_t& first) {
        const uint64_t k = lo / step + 1;
        if (k > UINT64_MAX / step || k * step > hi)
            return false;
        first = k * step;
        return true;
    };
    uint64_t step = 512, first = 0;
    std::vector<uint64_t> out;
    if (!firstAbove(step, first)) {
        out.push_back((lo / 512 + 1) * 512);
        return out;
    }
    // A window of more than `most` steps holds a multiple of the doubled
    // step as well.
    while ((hi - first) / step >= most && step <= UINT64_MAX / 2 && firstAbove(step * 2, first))
        step *= 2;
    const uint64_t count = std::min((hi - first) / step, most - 1) + 1;
    out.reserve(size_t(count));
    for (uint64_t k = 0; k < count; ++k)
        out.push_back(first + k * step);
    return out;
}

bool ReadDeviceBytes(kv::SectorSource& device, uint64_t position, uint64_t count, std::vector<uint8_t>& out)
{
    out.clear();
    const uint64_t first = position / 512, skip = position % 512;
    if (count == 0 || count > kv::qt::kMaxMoovBytes || first > device.LastSector())
        return false;
    const uint64_t sectors = CeilSector(skip + count);
    if (sectors - 1 > device.LastSector() - first)
        return false;
    // A read the rebuild's allowance cannot cover is not even prepared.
    if (const auto* budgeted = dynamic_cast<const BudgetedSectorSource*>(&device);
        budgeted && budgeted->SectorsLeft() < sectors)
        return false;
    out.resize(sectors * 512);
    if (device.Read(first, uint32_t(sectors), out.data()) != 1) {
        out.clear();
        return false;
    }
    if (skip)
        out.erase(out.begin(), out.begin() + std::ptrdiff_t(skip));
    out.resize(count);
    return true;
}

// Transport-stream packets (188 bytes, or 192 with a time stamp, as
// camcorders write them) begin with the sync byte 0x47. Four at one packet
// spacing are a camcorder's stream on the card, never the coded bytes of a
// NAL unit (one chance in 2^32).
constexpr uint64_t kStreamMarkBytes = 3 * 192 + 1;
bool StreamMarkAt(const uint8_t* b)
{
    if (b[0] != 0x47)
        return false;
    for (uint64_t packet : {188u, 192u})
        if (b[packet] == 0x47 && b[2 * packet] == 0x47 && b[3 * packet] == 0x47)
            return true;
    return false;
}

// A sample that a join may cut, as the earlier run holds it (from its start)
// and as the later run does (from the earliest possible join), with the file
// offsets where each holds 00 00 00, 00 00 01 or 00 00 02, and where each
// holds packets of a stream.
struct StraddledSample {
    uint64_t at = 0, end = 0, laterFrom = 0;
    std::vector<uint8_t> earlier, later;
    std::vector<uint64_t> earlierBad, laterBad, earlierStream, laterStream;

    uint8_t Byte(uint64_t o, uint64_t join) const { return o < join ? earlier[o - at] : later[o - laterFrom]; }
};

std::vector<uint64_t> EscapedSequences(const std::vector<uint8_t>& bytes, uint64_t firstOffset)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i + 2 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] <= 2)
            out.push_back(firstOffset + i);
    return out;
}

std::vector<uint64_t> StreamMarks(const std::vector<uint8_t>& bytes, uint64_t firstOffset)
{
    std::vector<uint64_t> out;
    for (size_t i = 0; i + kStreamMarkBytes <= bytes.size(); ++i)
        if (StreamMarkAt(bytes.data() + i))
            out.push_back(firstOffset + i);
    return out;
}

bool AnyIn(const std::vector<uint64_t>& sorted, uint64_t from, uint64_t to)
{
    if (from >= to)
        return false;
    auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
    return it != sorted.end() && *it < to;
}

// Whether the sample is a whole chain of NAL units when the later run takes
// over at `join`; each unit walked takes a step.
bool SampleHolds(const StraddledSample& x, uint64_t join, Budget& steps)
{
    uint64_t p = x.at;
    while (p < x.end) {
        if (x.end - p < 5 || !steps.Take(1))
            return false;
        uint64_t n = 0;
        for (int i = 0; i < 4; ++i)
            n = n << 8 | x.Byte(p + uint64_t(i), join);
        if (n == 0 || n > x.end - p - 4 || (x.Byte(p + 4, join) & 0x80))
            return false;
        const uint64_t u0 = p + 4, u1 = u0 + n;
        if (x.Byte(u1 - 1, join) == 0)
            return false;
        if (n >= 3) {
            // Sequences starting at t in [u0, u1 - 2): wholly before the
            // join, wholly after it, or across it.
            const uint64_t lastStart = u1 - 2;
            if (AnyIn(x.earlierBad, u0, std::min(lastStart, join - 2)) ||
                AnyIn(x.laterBad, std::max(u0, join), lastStart))
                return false;
            // Stream packets wholly on one side of the join.
            const uint64_t earlierEnd = std::min(u1, join);
            if ((earlierEnd >= u0 + kStreamMarkBytes &&
                 AnyIn(x.earlierStream, u0, earlierEnd - kStreamMarkBytes + 1)) ||
                (u1 >= std::max(u0, join) + kStreamMarkBytes &&
                 AnyIn(x.laterStream, std::max(u0, join), u1 - kStreamMarkBytes + 1)))
                return false;
            for (uint64_t t = std::max(u0, join - 2); t < std::min(lastStart, join); ++t)
                if (x.Byte(t, join) == 0 && x.Byte(t + 1, join) == 0 && x.Byte(t + 2, join) <= 2)
                    return false;
        }
        p = u1;
    }
    return true;
}

// Whether the bytes are a whole chain of NAL units.
bool NalChainHolds(const std::vector<uint8_t>& b)
{
    uint64_t p = 0;
    while (p < b.size()) {
        if (b.size() - p < 5)
            return false;
        const uint64_t n = kv::ReadBe32(b, p);
        if (n == 0 || n > b.size() - p - 4 || (b[p + 4] & 0x80) || b[p + 3 + n] == 0)
            return false;
        for (uint64_t t = p + 4; t + 2 < p + 4 + n; ++t)
            if ((b[t] == 0 && b[t + 1] == 0 && b[t + 2] <= 2) ||
                (t + kStreamMarkBytes <= p + 4 + n && StreamMarkAt(b.data() + t)))
                return false;
        p += 4 + n;
    }
    return true;
}

bool ReadSampleBytes(kv::SectorSource& device, uint64_t position, uint64_t count, std::vector<uint8_t>& out,
                     Budget& bytes)
{
    return count <= kMaxCheckedSample && bytes.Take(count) && ReadDeviceBytes(device, position, count, out);
}

bool SampleHoldsAt(kv::SectorSource& device, uint64_t position, uint32_t size, Budget& bytes)
{
    std::vector<uint8_t> sample;
    return size >= 5 && ReadSampleBytes(device, position, size, sample, bytes) && NalChainHolds(sample);
}

// A sample at the edge of a fragment that holds only where the neighbouring
// fragment puts it was matched by chance (the match looks past misses, and
// a length and a NAL header are common enough in other data).
void SettleEdgeSamples(kv::SectorSource& device, const std::vector<uint64_t>& q, const std::vector<uint32_t>& sizes,
                       std::vector<uint64_t>& s)
{
    const size_t n = q.size();
    Budget bytes{kMaxClipSampleBytes};
    auto baseOf = [&](size_t j) { return s[j] - q[j]; };
    auto belongs = [&](size_t j, uint64_t here, uint64_t there) {
        return SampleHoldsAt(device, there + q[j], sizes[j], bytes) &&
               !SampleHoldsAt(device, here + q[j], sizes[j], bytes);
    };
    for (size_t i = 1; i < n; ++i) {
        const uint64_t a = baseOf(i - 1), b = baseOf(i);
        if (a == b)
            continue;
        for (size_t j = i; j-- > 0 && baseOf(j) == a && belongs(j, a, b);)
            s[j] = b + q[j];
        for (size_t j = i; j < n && baseOf(j) == b && belongs(j, b, a); ++j)
            s[j] = a + q[j];
    }
}

// Keeps the joins that leave the run's straddling sample a whole chain of
// NAL units, when any does (a sample of another kind keeps them all).
void KeepWholeSamples(kv::SectorSource& device, const VideoClipLayout& clip, size_t k, std::vector<uint64_t>& starts,
                      Budget& bytes, Budget& steps)
{
    const VideoRun &run = clip.runs[k], &prev = clip.runs[k - 1];
    const size_t t = run.tailSample;
    if (starts.size() < 2 || t >= clip.sampleSizes.size() || t >= clip.sampleOffsets.size())
        return;
    StraddledSample x;
    x.at = clip.sampleOffsets[t];
    const uint64_t size = clip.sampleSizes[t];
    x.end = x.at + size;
    // Joins past the sample leave it whole in the earlier run: it tells
    // nothing about them.
    if (size < 5 || size > kMaxCheckedSample || starts.front() >= x.end || starts.front() <= x.at)
        return;
    x.laterFrom = starts.front();
    if (!ReadSampleBytes(device, prev.base + x.at, size, x.earlier, bytes) ||
        !ReadSampleBytes(device, run.base + x.laterFrom, x.end - x.laterFrom, x.later, bytes))
        return;
    x.earlierBad = EscapedSequences(x.earlier, x.at);
    x.laterBad = EscapedSequences(x.later, x.laterFrom);
    x.earlierStream = StreamMarks(x.earlier, x.at);
    x.laterStream = StreamMarks(x.later, x.laterFrom);
    std::vector<uint64_t> kept;
    int wholeBefore = -1;
    for (uint64_t g : starts) {
        bool holds = false;
        if (g >= x.end) {
            if (wholeBefore < 0)
                wholeBefore = NalChainHolds(x.earlier) ? 1 : 0;
            holds = wholeBefore == 1;
        } else {
            holds = SampleHolds(x, g, steps);
        }
        if (steps.left == 0)
            return; // not every join was checked
        if (holds)
            kept.push_back(g);
    }
    if (!kept.empty())
        starts = std::move(kept);
}

// One side of a join on the device: where a run may end, or where the next
// may begin (device = base + offset for each offset still possible), or a
// fixed set of device positions (a clip's first sector; the cluster ends
// after a clip's last byte).
struct JoinSide {
    uint64_t base = 0;
    std::vector<uint64_t>* offsets = nullptr;
    std::vector<uint64_t> device; // sorted
    JoinSide* partner = nullptr;  // the other side of the same join

    void Refresh()
    {
        if (!offsets)
            return;
        device.clear();
        for (uint64_t o : *offsets)
            device.push_back(base + o);
        std::sort(device.begin(), device.end());
    }
};

bool Meet(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b, std::vector<uint64_t>* both = nullptr)
{
    if (both)
        both->clear();
    size_t i = 0, j = 0;
    bool any = false;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (b[j] < a[i]) {
            ++j;
        } else {
            any = true;
            if (!both)
                return true;
            both->push_back(a[i]);
            ++i;
            ++j;
        }
    }
    return any;
}

void Narrow(JoinSide& side, const std::vector<uint64_t>& device, bool& changed)
{
    if (device.size() == side.device.size())
        return;
    changed = true;
    if (!side.offsets) {
        side.device = device;
        return;
    }
    side.offsets->clear();
    for (uint64_t d : device)
        side.offsets->push_back(d - side.base);
    std::sort(side.offsets->begin(), side.offsets->end());
    side.Refresh();
    side.partner->Refresh();
}

// Clips written in turn fill the device piece after piece: a run ends where
// the next piece begins. Where only one piece can begin at a run's possible
// ends (or only one can end at its possible starts), they meet there.
void MeetOnDevice(std::vector<VideoClipLayout>& clips)
{
    std::vector<JoinSide> ends, starts;
    std::vector<std::pair<size_t, size_t>> joins;
    for (VideoClipLayout& clip : clips) {
        std::vector<VideoRun>& runs = clip.runs;
        if (runs.empty())
            continue;
        JoinSide first;
        first.device = {runs[0].base};
        starts.push_back(first);
        for (size_t k = 1; k < runs.size(); ++k) {
            joins.push_back({ends.size(), starts.size()});
            ends.push_back({runs[k - 1].base, &runs[k].starts, {}});
            starts.push_back({runs[k].base, &runs[k].starts, {}});
        }
        if (!clip.cutMoov.empty())
            continue;
        JoinSide last;
        for (int z = kMinClusterShift; z <= kMaxClusterShift; ++z) {
            const uint64_t unit = uint64_t(1) << z;
            last.device.push_back(runs.back().base + (clip.fileBytes + unit - 1) / unit * unit);
        }
        std::sort(last.device.begin(), last.device.end());
        last.device.erase(std::unique(last.device.begin(), last.device.end()), last.device.end());
        ends.push_back(last);
    }
    for (auto [e, s] : joins) {
        ends[e].partner = &starts[s];
        starts[s].partner = &ends[e];
        ends[e].Refresh();
        starts[s].Refresh();
    }
    std::vector<uint64_t> both;
    std::vector<size_t> order;
    std::vector<uint64_t> fronts, backs;
    // Each comparison of positions takes a step; once they are spent, what
    // is still open stays open.
    Budget steps{kMaxMeetSteps};
    bool changed = true;
    for (int pass = 0; changed && pass < 64; ++pass) {
        changed = false;
        for (int dir = 0; dir < 2; ++dir) {
            std::vector<JoinSide>& from = dir == 0 ? ends : starts;
            std::vector<JoinSide>& to = dir == 0 ? starts : ends;
            // The other sides by their lowest position as the pass begins, so
            // each side looks only at those whose span can reach it. Sides
            // only narrow, so these bounds still hold all that can meet.
            order.clear();
            fronts.assign(to.size(), 0);
            backs.assign(to.size(), 0);
            uint64_t span = 0;
            for (size_t i = 0; i < to.size(); ++i)
                if (!to[i].device.empty()) {
                    order.push_back(i);
                    fronts[i] = to[i].device.front();
                    backs[i] = to[i].device.back();
                    span = std::max(span, backs[i] - fronts[i]);
                }
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return fronts[a] < fronts[b]; });
            for (JoinSide& side : from) {
                if (side.device.empty())
                    continue;
                const uint64_t lo = side.device.front() >= span ? side.device.front() - span : 0;
                auto it = std::lower_bound(order.begin(), order.end(), lo,
                                           [&](size_t i, uint64_t v) { return fronts[i] < v; });
                JoinSide* hit = nullptr;
                size_t hits = 0;
                for (; it != order.end() && fronts[*it] <= side.device.back() && hits < 2; ++it) {
                    if (!steps.Take(1 + side.device.size() + to[*it].device.size()))
                        return;
                    if (backs[*it] >= side.device.front() && Meet(side.device, to[*it].device)) {
                        hit = &to[*it];
                        ++hits;
                    }
                }
                if (hits != 1)
                    continue;
                if (!steps.Take(2 * (side.device.size() + hit->device.size())))
                    return;
                Meet(side.device, hit->device, &both);
                Narrow(side, both, changed);
                Narrow(*hit, both, changed);
            }
        }
    }
}

uint64_t MostAligned(const std::vector<uint64_t>& offsets)
{
    uint64_t best = offsets.front();
    int zeros = std::countr_zero(best);
    for (uint64_t g : offsets)
        if (std::countr_zero(g) > zeros) {
            best = g;
            zeros = std::countr_zero(g);
        }
    return best;
}

} // namespace

// Where the pieces that the runs account for leave off on the device: run
// ends where no run begins, where a piece of another file may begin, and
// run starts where no run ends, where one may end.
// With them the card's allocation grid: every run begins at a multiple of
// `unit` from `phase` (the largest power of two that fits all run starts).
struct OpenPlaces {
    std::vector<uint64_t> ends, starts;
    uint64_t unit = 512, phase = 0;
};

namespace {

OpenPlaces FindOpenPlaces(const std::vector<VideoClipLayout>& clips)
{
    OpenPlaces open;
    std::vector<uint64_t>& ends = open.ends;
    std::vector<uint64_t>& starts = open.starts;
    for (const VideoClipLayout& clip : clips) {
        const std::vector<VideoRun>& runs = clip.runs;
        for (size_t k = 0; k < runs.size(); ++k) {
            starts.push_back(runs[k].base + runs[k].starts.front());
            if (k > 0)
                ends.push_back(runs[k - 1].base + runs[k].starts.front());
        }
        if (!runs.empty() && clip.cutMoov.empty())
            for (int z = kMinClusterShift; z <= kMaxClusterShift; ++z) {
                const uint64_t unit = uint64_t(1) << z;
                ends.push_back(runs.back().base + (clip.fileBytes + unit - 1) / unit * unit);
            }
    }
    for (std::vector<uint64_t>* v : {&starts, &ends}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // Positions congruent modulo 2^k agree in their k low bits.
    uint64_t differ = 0;
    for (uint64_t x : starts)
        differ |= x ^ starts.front();
    if (!starts.empty()) {
        open.unit = std::clamp<uint64_t>(differ & (~differ + 1), 512, uint64_t(1) << kMaxClusterShift);
        open.phase = starts.front() % open.unit;
    }
    const std::vector<uint64_t> allStarts = starts;
    std::erase_if(starts, [&](uint64_t x) { return x % 512 || std::binary_search(ends.begin(), ends.end(), x); });
    std::erase_if(ends, [&](uint64_t e) { return e % 512 || std::binary_search(allStarts.begin(), allStarts.end(), e); });
    return open;
}

// The open places of the clips, kept in the budget for the next search
// until the clips change; the runs walked to find them are paid from its
// places. Null once those are spent.
const OpenPlaces* KeptOpenPlaces(const std::vector<VideoClipLayout>& clips, MoovTailBudget& budget)
{
    if (budget.open)
        return budget.open.get();
    if (budget.places == 0)
        return nullptr;
    uint64_t runs = 0;
    for (const VideoClipLayout& clip : clips)
        runs += clip.runs.size() + 1;
    if (runs > budget.places) {
        budget.places = 0;
        return nullptr;
    }
    budget.places -= runs;
    budget.open = std::make_shared<const OpenPlaces>(FindOpenPlaces(clips));
    return budget.open.get();
}

// Where a cut moov's last bytes lie, taken from `cut` bytes into the moov for
// one of the cuts tried (from firstCut on, sector by sector): a piece that
// begins at an open end, or ends (in a cluster of 512 bytes to 128 KiB) at an
// open start. The place and cut where the moov then holds together (chunks
// below fileBytes) and gives a video track (the samples q, when given): the
// only one, or else the only one that both begins at an open end and ends at
// an open start (bytes inside a large atom that nothing checks, such as the
// codec's settings, may hold either way). False when none is.
struct MoovTail {
    uint64_t place = 0, cut = 0;
    std::vector<uint8_t> moov; // the whole moov
    bool bothSides = false;
};
bool FindMoovTail(kv::SectorSource& device, const std::vector<uint8_t>& found, uint64_t firstCut,
                  const OpenPlaces& open, uint64_t fileBytes, const std::vector<uint64_t>* q, MoovTail& out,
                  MoovTailBudget& budget)
{
    if (firstCut >= found.size() || open.ends.size() + open.starts.size() > kMaxTailPlaces)
        return false;
    auto span = [](uint64_t bytes, int z) {
        const uint64_t unit = uint64_t(1) << z;
        return (bytes + unit - 1) / unit * unit;
    };
    std::vector<uint8_t> tail, moov;
    std::vector<uint64_t> places;
    std::vector<MoovTail> hits;
    uint64_t parsed = 0;
    for (uint64_t cut = firstCut; cut < found.size(); cut += 512) {
        const uint64_t tailBytes = found.size() - cut;
        places = open.ends;
        for (uint64_t s : open.starts)
            for (int z = kMinClusterShift; z <= kMaxClusterShift; ++z)
                if (s >= span(tailBytes, z))
                    places.push_back(s - span(tailBytes, z));
        if (places.size() > budget.places)
            return false;
        budget.places -= places.size();
        std::sort(places.begin(), places.end());
        places.erase(std::unique(places.begin(), places.end()), places.end());
        for (uint64_t place : places) {
            if (parsed > kMaxTailParseBytes || hits.size() > kMaxTailHits || found.size() > budget.parseBytes)
                return false;
            if (!ReadDeviceBytes(device, place, tailBytes, tail))
                continue;
            moov.assign(found.begin(), found.begin() + std::ptrdiff_t(cut));
            moov.insert(moov.end(), tail.begin(), tail.end());
            parsed += moov.size();
            budget.parseBytes -= moov.size();
            kv::qt::MoovInfo info;
            if (!kv::qt::MoovHoldsTogether(moov, fileBytes) || !kv::qt::ParseMoov(moov, info) ||
                (q && !std::equal(q->begin(), q->end(), info.sampleOffsets.begin(), info.sampleOffsets.end())))
                continue;
            MoovTail hit{place, cut, moov, false};
            if (std::binary_search(open.ends.begin(), open.ends.end(), place))
                for (int z = kMinClusterShift; z <= kMaxClusterShift && !hit.bothSides; ++z)
                    hit.bothSides = std::binary_search(open.starts.begin(), open.starts.end(),
                                                       place + span(tailBytes, z));
            hits.push_back(std::move(hit));
        }
    }
    // Several: those on the card's grid, then those that meet runs on both
    // sides.
    if (hits.size() > 1)
        std::erase_if(hits, [&](const MoovTail& h) { return h.place % open.unit != open.phase; });
    if (hits.size() > 1)
        std::erase_if(hits, [](const MoovTail& h) { return !h.bothSides; });
    if (hits.size() != 1)
        return false;
    out = std::move(hits.front());
    return true;
}

// A cut moov's last bytes begin a piece of their own: found, they become
// the clip's last run. True when one was found.
bool FindMoovTails(std::vector<VideoClipLayout>& clips, kv::SectorSource& device)
{
    MoovTailBudget budget;
    bool found = false;
    for (VideoClipLayout& clip : clips) {
        if (clip.cutMoov.empty() || clip.runs.empty())
            continue;
        const OpenPlaces* open = KeptOpenPlaces(clips, budget);
        if (!open)
            break;
        const uint64_t moovAt = clip.fileBytes - clip.cutMoov.size();
        const uint64_t first = (moovAt + 8) / 512 * 512 + 512;
        MoovTail tail;
        if (!FindMoovTail(device, clip.cutMoov, first - moovAt, *open, clip.fileBytes, &clip.sampleOffsets, tail,
                          budget) ||
            moovAt + tail.cut <= clip.runs.back().starts.front())
            continue;
        clip.runs.emplace_back(tail.place - (moovAt + tail.cut), std::vector<uint64_t>{moovAt + tail.cut});
        clip.cutMoov.clear();
        found = true;
        budget.open.reset();
    }
    return found;
}

void PickJoins(std::vector<VideoClipLayout>& clips)
{
    for (VideoClipLayout& clip : clips)
        for (VideoRun& run : clip.runs)
            if (run.starts.size() > 1)
                run.starts = {MostAligned(run.starts)};
}

} // namespace

bool PlanVideoRuns(uint64_t ftypLba, uint64_t ftypSize, const MoovRecord& moov, uint64_t moovLba,
                   const MdatRecord& mdat, const std::vector<uint64_t>& q, std::vector<uint64_t> s,
                   kv::SectorSource* device, VideoClipLayout& out, const std::vector<uint8_t>* readMoov)
{
    out = {};
    const size_t n = q.size();
    if (n == 0 || s.size() != n)
        return false;
    // A lone sample between two of one fragment came from a chance candidate
    // while the match looked past misses: a file system that placed the
    // samples around it at one spacing placed it there too.
    for (size_t j = 1; j + 1 < n; ++j) {
        const uint64_t before = s[j - 1] - q[j - 1];
        if (s[j + 1] - q[j + 1] == before)
            s[j] = before + q[j];
    }
    // The moov again from its place, for what its record does not keep.
    std::vector<uint8_t> ownBytes;
    if (!readMoov && device && moov.atomSize >= 8 && moov.atomSize < kv::qt::kMaxMoovBytes)
        ReadDeviceBytes(*device, moov.position, moov.atomSize, ownBytes);
    const std::vector<uint8_t>& moovBytes = readMoov ? *readMoov : ownBytes;
    if (device && !moovBytes.empty()) {
        kv::qt::MoovInfo info;
        if (kv::qt::ParseMoov(moovBytes, info) && info.sampleOffsets.size() == n && info.sampleSizes.size() == n &&
            std::equal(q.begin(), q.end(), info.sampleOffsets.begin())) {
            out.sampleSizes = std::move(info.sampleSizes);
            SettleEdgeSamples(*device, q, out.sampleSizes, s);
        }
    }
    const uint64_t F = ftypLba * 512, Sm = moov.atomSize, Sd = mdat.size;
    std::vector<VideoRun>& runs = out.runs;
    // Whatever holds the ftyp holds the file's first bytes.
    runs.emplace_back(F, std::vector<uint64_t>{0});
    // The file's own bytes known to lie with the ftyp: the mdat header when
    // it shares the ftyp's sector, the moov when it does.
    uint64_t headEnd = ftypSize;
    const bool mdatFirst = mdat.position / 512 == ftypLba && mdat.position >= F;
    uint64_t mdatOffset = 0, fileEnd = 0;
    if (mdatFirst) {
        mdatOffset = mdat.position - F;
        headEnd = mdatOffset + 8;
        fileEnd = mdatOffset + Sd + Sm;
    } else {
        if (moovLba == ftypLba && moov.position >= F)
            headEnd = moov.position - F + Sm;
        fileEnd = ftypSize + Sm + Sd;
    }
    size_t last = SIZE_MAX; // the current run's last sample
    uint64_t joinStarts = kMaxClipJoinStarts;
    // A new run begins after the bytes known to be the current run's own and
    // at or before its own first byte, hi; or up to the few bytes after hi
    // that made its first sample a candidate: a join inside a sample's length
    // field leaves it a candidate in the later run when the bytes before the
    // join happen to match (the zeros of a short length and of a cluster's
    // slack).
    auto open = [&](uint64_t base, uint64_t hi) {
        uint64_t lo = runs.back().starts.back();
        if (last != SIZE_MAX)
            lo = std::max(lo, q[last]);
        if (runs.size() == 1)
            lo = std::max(lo, headEnd);
        runs.emplace_back(base, JoinStarts(lo, hi + kSampleMarkBytes - 1, joinStarts), last);
        joinStarts -= std::min<uint64_t>(joinStarts, runs.back().starts.size());
    };
    for (size_t i = 0; i < n; ++i) {
        // Modulo 2^64: a run lower on the device than its file offsets has a
        // "negative" base and still maps each offset to its place.
        const uint64_t base = s[i] - q[i];
        if (base % 512 != 0)
            return false;
        if (base != runs.back().base) {
            if (runs.size() >= kMaxClipRuns)
                return false; // no camera's file lies in so many pieces
            open(base, q[i]);
        }
        last = i;
    }
    if (!mdatFirst) {
        // An mdat after the moov: its header, found in a run before the
        // first sample, tells where the file ends.
        for (const VideoRun& r : runs) {
            const uint64_t at = mdat.position - r.base;
            if (at >= r.starts.front() && at <= q[0])
                fileEnd = at + Sd;
        }
    } else {
        // A moov written after the mdat may lie in a fragment of its own.
        const uint64_t base = moov.position - (mdatOffset + Sd);
        if (base != runs.back().base && base % 512 == 0)
            open(base, mdatOffset + Sd);
    }
    out.fileBytes = fileEnd;
    out.sampleOffsets = q;
    if (mdatFirst && !moovBytes.empty() && moovBytes.size() < fileEnd &&
        !kv::qt::MoovHoldsTogether(moovBytes, fileEnd))
        out.cutMoov = moovBytes;
    return true;
}

void ResolveVideoJoins(std::vector<VideoClipLayout>& clips, kv::SectorSource* device)
{
    auto fromSamples = [&] {
        for (VideoClipLayout& clip : clips) {
            Budget bytes{kMaxClipSampleBytes}, steps{kMaxUnitSteps};
            for (size_t k = 0; k < clip.runs.size(); ++k) {
                VideoRun& run = clip.runs[k];
                if (run.sampleRead) {
                    run.starts = run.possible;
                    continue;
                }
                if (device && k > 0)
                    KeepWholeSamples(*device, clip, k, run.starts, bytes, steps);
                run.possible = run.starts;
                run.sampleRead = true;
            }
        }
    };
    fromSamples();
    MeetOnDevice(clips);
    PickJoins(clips);
    // The runs of cut moovs' last bytes meet runs of other clips in turn:
    // the joins are chosen again with them.
    if (device && FindMoovTails(clips, *device)) {
        fromSamples();
        MeetOnDevice(clips);
        PickJoins(clips);
    }
}

std::vector<VideoExtent> VideoLayoutExtents(const VideoClipLayout& clip, uint64_t deviceSectors)
{
    std::vector<VideoExtent> extents;
    const std::vector<VideoRun>& runs = clip.runs;
    for (size_t k = 0; k < runs.size(); ++k) {
        if (runs[k].starts.empty() || (k + 1 < runs.size() && runs[k + 1].starts.empty()))
            return {};
        const uint64_t from = runs[k].starts.front();
        const uint64_t end = k + 1 < runs.size() ? runs[k + 1].starts.front() : clip.fileBytes;
        const uint64_t at = runs[k].base + from;
        if (end <= from || at % 512 != 0)
            return {};
        const uint64_t start = at / 512, count = CeilSector(end - from);
        if (count == 0 || start >= deviceSectors || count > deviceSectors - start)
            return {};
        extents.push_back({start, count});
    }
    return extents;
}

std::vector<VideoExtent> BuildVideoExtents(uint64_t ftypLba, uint64_t ftypSize, const MoovRecord& moov,
                                           uint64_t moovLba, const MdatRecord& mdat, const std::vector<uint64_t>& q,
                                           const std::vector<uint64_t>& s, uint64_t deviceSectors, uint64_t& fileBytes)
{
    std::vector<VideoClipLayout> clips(1);
    if (!PlanVideoRuns(ftypLba, ftypSize, moov, moovLba, mdat, q, s, nullptr, clips[0]))
        return {};
    ResolveVideoJoins(clips, nullptr);
    std::vector<VideoExtent> extents = VideoLayoutExtents(clips[0], deviceSectors);
    if (!extents.empty())
        fileBytes = clips[0].fileBytes;
    return extents;
}

bool JoinCutMoov(kv::SectorSource& device, uint64_t lba, const std::vector<VideoClipLayout>& clips, uint64_t& position,
                 std::vector<uint8_t>& moov, MoovTailBudget* shared)
{
    MoovTailBudget own;
    MoovTailBudget& budget = shared ? *shared : own;
    std::vector<uint8_t> head, found;
    if (!ReadDeviceBytes(device, lba * 512, 1024, head))
        return false;
    for (uint64_t i = 0; i < 512; ++i) {
        const uint32_t size = kv::ReadBe32(head, i);
        if (kv::ReadBe32(head, i + 4) != kv::qt::FourCc("moov") || size < 16 || size >= kv::qt::kMaxMoovBytes)
            continue;
        // A moov begins with its header atom; one that holds together as it
        // is (a sound file's, say) was not cut.
        const uint64_t at = lba * 512 + i;
        if (size > budget.parseBytes)
            return false;
        budget.parseBytes -= size;
        if (!ReadDeviceBytes(device, at, size, found) || kv::ReadBe32(found, 12) != kv::qt::FourCc("mvhd") ||
            kv::qt::MoovHoldsTogether(found, UINT64_MAX))
            continue;
        const OpenPlaces* open = KeptOpenPlaces(clips, budget);
        if (!open)
            return false;
        // The break lies on a sector of the device, after the atom's header.
        uint64_t firstCut = (512 - at % 512) % 512;
        while (firstCut <= 8)
            firstCut += 512;
        MoovTail tail;
        if (!FindMoovTail(device, found, firstCut, *open, UINT64_MAX, nullptr, tail, budget))
            continue;
        position = at;
        moov = std::move(tail.moov);
        return true;
    }
    return false;
}

bool MoovHoldsWhereFound(kv::SectorSource& device, const MoovRecord& moov)
{
    std::vector<uint8_t> bytes;
    return MoovHoldsWhereFound(device, moov, bytes);
}

bool MoovHoldsWhereFound(kv::SectorSource& device, const MoovRecord& moov, std::vector<uint8_t>& bytes)
{
    return !ReadDeviceBytes(device, moov.position, moov.atomSize, bytes) ||
           kv::qt::MoovHoldsTogether(bytes, UINT64_MAX);
}

int BudgetedSectorSource::Read(uint64_t first, uint32_t count, uint8_t* buffer)
{
    if (count > m_left) {
        std::memset(buffer, 0, size_t(count) * 512);
        return 0;
    }
    m_left -= count;
    return m_device.Read(first, count, buffer);
}
