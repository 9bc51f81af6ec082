#include "scan/EmptyRuns.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "scan/ScanTypes.h"

namespace {

struct BlockEdges {
    uint16_t lead = 0;  // kBlockSectors: the whole block is empty
    uint16_t trail = 0;
};
static_assert(kBlockSectors <= UINT16_MAX);

// Written by the scan worker once per block, read by the end-of-scan steps.
std::mutex g_lock;
std::vector<BlockEdges> g_edges;
std::vector<uint64_t> g_inner;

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
    std::lock_guard lock(g_lock);
    g_edges.assign(size_t(blocks), BlockEdges{});
    g_edges.shrink_to_fit();
    g_inner.clear();
    g_inner.shrink_to_fit();
}

void SetBlockEmptyRuns(uint64_t block, uint32_t lead, uint32_t trail, const uint64_t* inner, size_t innerCount)
{
    std::lock_guard lock(g_lock);
    if (block >= g_edges.size())
        return;
    g_edges[size_t(block)] = BlockEdges{uint16_t(std::min<uint32_t>(lead, kBlockSectors)),
                                        uint16_t(std::min<uint32_t>(trail, kBlockSectors))};
    g_inner.insert(g_inner.end(), inner, inner + innerCount);
}

std::vector<uint64_t> EmptyRunStarts()
{
    std::lock_guard lock(g_lock);
    std::vector<uint64_t> out = g_inner;
    // A run that reaches the end of the previous block: where it began and
    // how long it is so far.
    uint64_t runStart = 0, runLength = 0;
    auto endRun = [&] {
        if (runLength >= kEmptyRunSectors)
            out.push_back(runStart);
        runLength = 0;
    };
    for (size_t b = 0; b < g_edges.size(); ++b) {
        const BlockEdges e = g_edges[b];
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
