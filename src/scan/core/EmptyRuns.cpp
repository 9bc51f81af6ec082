#include "scan/core/EmptyRuns.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Base/WorkCount.h"
#include "scan/core/ScanState.h"

namespace {
static_assert(kBlockSectors <= UINT16_MAX);
EmptyRunState& Runs() { return g_ScanRun.emptyRuns; }
} // namespace

bool IsEmptySector(const uint8_t* sector)
{
    // Eight bytes at a time against the first byte repeated: a sector of
    // data differs in its first word.
    uint64_t pattern;
    std::memset(&pattern, sector[0], sizeof pattern);
    for (size_t i = 0; i < 512; i += 8) {
        uint64_t v;
        std::memcpy(&v, sector + i, 8);
        if (v != pattern)
            return false;
    }
    return true;
}

void ResetEmptyRuns(uint64_t blocks)
{
    EmptyRunState& r = Runs();
    std::lock_guard lock(r.lock);
    r.edges.assign(size_t(blocks), BlockEdges{});
    r.edges.shrink_to_fit();
    r.inner.clear();
    r.inner.shrink_to_fit();
}

void SetBlockEmptyRuns(uint64_t block, uint32_t lead, uint32_t trail, const uint64_t* inner, size_t innerCount)
{
    EmptyRunState& r = Runs();
    std::lock_guard lock(r.lock);
    if (block >= r.edges.size())
        return;
    r.edges[size_t(block)] = BlockEdges{uint16_t(std::min<uint32_t>(lead, kBlockSectors)),
                                        uint16_t(std::min<uint32_t>(trail, kBlockSectors))};
    // Kept in order (a block's runs are one stretch of it, given in order),
    // so that a lookup takes the runs of its range alone.
    if (innerCount != 0)
        r.inner.insert(std::upper_bound(r.inner.begin(), r.inner.end(), inner[0]), inner, inner + innerCount);
}

std::vector<uint64_t> EmptyRunStarts() { return EmptyRunStarts(0, UINT64_MAX); }

std::vector<uint64_t> EmptyRunStarts(uint64_t from, uint64_t to)
{
    EmptyRunState& r = Runs();
    std::lock_guard lock(r.lock);
    if (from > to)
        return {};
    std::vector<uint64_t> out(std::lower_bound(r.inner.begin(), r.inner.end(), from),
                              std::upper_bound(r.inner.begin(), r.inner.end(), to));
    const uint64_t b0 = from / kBlockSectors;
    if (b0 >= r.edges.size())
        return out;
    // A run that reaches the end of the previous block: where it began and
    // how long it is so far. A run already under way where the walk begins
    // started before `from` and is never listed.
    auto reachesEnd = [](const BlockEdges& e) { return e.lead == kBlockSectors || e.trail != 0; };
    bool carried = b0 > 0 && reachesEnd(r.edges[size_t(b0 - 1)]);
    uint64_t runStart = 0, runLength = 0, walked = 0;
    auto endRun = [&] {
        if (runLength >= kEmptyRunSectors && !carried && runStart >= from && runStart <= to)
            out.push_back(runStart);
        runLength = 0;
        carried = false;
    };
    for (uint64_t b = b0; b < r.edges.size(); ++b) {
        const uint64_t first = b * kBlockSectors;
        // Past the range, a run under way matters only when it began in it
        // and its length is not yet known to count.
        if (first > to && (runLength == 0 || carried || runStart > to || runLength >= kEmptyRunSectors))
            break;
        ++walked;
        const BlockEdges e = r.edges[size_t(b)];
        if (runLength == 0)
            runStart = first;
        runLength += e.lead;
        if (e.lead == kBlockSectors)
            continue;
        endRun();
        if (e.trail != 0) {
            runStart = first + kBlockSectors - e.trail;
            runLength = e.trail;
        }
    }
    endRun();
    kv::AddWork(kv::Work::EmptyRunBlocks, walked);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
