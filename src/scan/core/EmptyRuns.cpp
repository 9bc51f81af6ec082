#include "scan/core/EmptyRuns.h"

#include <algorithm>
#include <cstring>
#include <mutex>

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
    r.inner.insert(r.inner.end(), inner, inner + innerCount);
}

std::vector<uint64_t> EmptyRunStarts()
{
    EmptyRunState& r = Runs();
    std::lock_guard lock(r.lock);
    std::vector<uint64_t> out = r.inner;
    // A run that reaches the end of the previous block: where it began and
    // how long it is so far.
    uint64_t runStart = 0, runLength = 0;
    auto endRun = [&] {
        if (runLength >= kEmptyRunSectors)
            out.push_back(runStart);
        runLength = 0;
    };
    for (size_t b = 0; b < r.edges.size(); ++b) {
        const BlockEdges e = r.edges[b];
        const uint64_t first = uint64_t(b) * kBlockSectors;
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
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}
