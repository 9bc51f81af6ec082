// A million exFAT directory keys (one lost volume of 32 KiB clusters whose
// folders name the runs that follow them, a jpg sampled in every fourth key)
// through the cluster-size split and the heap votes: with carved headers, and
// without any (the directory pairing). Prints the time of each and the heap
// start found.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "scan/core/ExtentEngine.h"
#include "scan/rebuild/ExfatKeyGeometry.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Run(const char* what, const ExfatKeyList& keys, const std::vector<SectorInfo>& headers)
{
    auto start = std::chrono::steady_clock::now();
    std::vector<DirSizeRange> ranges;
    std::vector<ExfatGroup> groups;
    SplitExfatKeysByDirSize(keys, ranges);
    const double split = Seconds(start);
    start = std::chrono::steady_clock::now();
    if (EstimateExfatHeapStarts(keys, ranges, CollectHeaderHits(headers), groups))
        FixExfatGroupBounds(keys, groups);
    const double s = Seconds(start);
    std::printf("%-24s split %6.3f s  votes %6.3f s  %6.2f us/key  ranges %zu  groups %zu  heap %llu\n", what, split,
                s, (split + s) * 1e6 / keys.size(), ranges.size(), groups.size(),
                groups.empty() ? 0ull : (unsigned long long)groups[0].heapStart);
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t n = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1000000u;
    constexpr uint32_t c = 64;
    constexpr uint64_t heap = 1u << 20;
    ExfatKeyList keys(n);
    std::vector<SectorInfo> headers;
    for (uint32_t i = 0; i < n; ++i) {
        ExfatPartKey& k = keys[i];
        const uint64_t cluster = 2 + 3ull * i;
        k.kind = EXFAT_KEY_DIR;
        k.sector = heap + (cluster - 2) * c;
        k.sectors = 2;
        k.earliestTime = 1000 + i;
        AddExfatKeySample(k, 1000 + i, true, false, uint32_t(cluster + 3), 32768, u"child");
        if (i % 4 == 0) {
            const uint32_t fileCluster = uint32_t(cluster + 1), size = 100000 + i;
            k.samples[k.sampleCount++] = ExfatKeySample{FT_JPG, fileCluster, size, 1000 + i};
            SectorInfo h;
            h.kind = FT_JPG;
            h.subKind = EXTENT_COMPLETE;
            h.sector = heap + (fileCluster - 2) * uint64_t(c);
            h.value = size;
            headers.push_back(h);
        }
    }
    std::printf("keys %u, carved headers %zu, true heap %llu\n", n, headers.size(), (unsigned long long)heap);
    Run("with carved headers", keys, headers);
    Run("directory pairing only", keys, {});
    return 0;
}
