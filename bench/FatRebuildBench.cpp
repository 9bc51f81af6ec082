// The FAT rebuild's work over a large disk's directory hits, in memory: a
// million directory sectors (subdirectory sectors of a few volumes with their
// continuation sectors, and scattered sectors of no volume) go through the
// per-hit key builder, the run collection, the geometry vote and the parent
// links. Prints each step's CPU time and the peak resident memory.
// Usage: bench_fat_rebuild [hits]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <vector>

#include "XorShift.h"
#include "scan/rebuild/FatRebuild.h"



namespace {

XorShift64 g_rng{0x243F6A8885A308D3ull};
uint64_t Next() { return g_rng.Next(); }

// Thread CPU time: the machine is shared, and the steps run on one thread.
struct CpuClock {
    using time_point = double;
    static double now()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
};
double Seconds(double since) { return CpuClock::now() - since; }

long PeakMiB()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

void PutEntry(uint8_t* e, const char* name11, uint8_t attr, uint32_t cluster, uint32_t size)
{
    std::memcpy(e, name11, 11);
    e[11] = attr;
    e[16] = 0x21;
    e[17] = 0x5A;
    e[20] = uint8_t(cluster >> 16);
    e[21] = uint8_t(cluster >> 24);
    e[26] = uint8_t(cluster);
    e[27] = uint8_t(cluster >> 8);
    std::memcpy(e + 28, &size, 4);
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;

    // The key builder on a full subdirectory sector, as the scan calls it per hit.
    uint8_t sector[512] = {};
    PutEntry(sector, ".          ", 0x10, 1234567, 0);
    PutEntry(sector + 32, "..         ", 0x10, 99, 0);
    for (int i = 2; i < 16; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "PHOTO%03dJPG", i);
        PutEntry(sector + i * 32, name, 0x20, 2000000 + uint32_t(i) * 40, 900000);
    }
    double t = CpuClock::now();
    FatDirKey key;
    uint64_t accepted = 0;
    for (uint64_t i = 0; i < count; ++i) {
        sector[26] = uint8_t(i); // a different own cluster each time
        accepted += MakeFatDirKey(sector, key) ? 1 : 0;
    }
    const double keySeconds = Seconds(t);

    // The hits of a 16 TiB disk: 8 volumes whose folders each take a
    // subdirectory sector and up to three continuation sectors, and a
    // quarter of scattered sectors that belong to no volume.
    std::vector<FatDirKey> keys;
    std::vector<SectorInfo> hits;
    keys.reserve(count);
    hits.reserve(count);
    const uint64_t volumes = 8, volumeSectors = 1ull << 32;
    uint32_t nextCluster[volumes] = {};
    for (auto& c : nextCluster)
        c = 3;
    uint64_t sectorCursor[volumes] = {};
    while (hits.size() < count) {
        const uint64_t r = Next();
        if (r % 4 == 0) {
            FatDirKey k;
            k.kind = FAT_KEY_OTHER;
            k.shortCount = uint8_t(1 + r % 7);
            k.time = uint32_t(r >> 32);
            keys.push_back(k);
            hits.push_back({STRUCT_FAT_DIR, 0, (r >> 8) % (volumes * volumeSectors), 0, 0});
            continue;
        }
        const uint64_t v = (r >> 3) % volumes;
        const uint32_t spc = 8u << (v % 4);
        const uint64_t dataStart = v * volumeSectors + 32768;
        const uint32_t own = nextCluster[v];
        nextCluster[v] += uint32_t(1 + (r >> 20) % 50);
        const uint64_t s = dataStart + uint64_t(spc) * (own - 2);
        sectorCursor[v] = s;
        FatDirKey k;
        k.kind = FAT_KEY_SUBDIR;
        k.ownCluster = own;
        k.parentCluster = own > 200 ? own - uint32_t(100 + r % 90) : 0;
        k.shortCount = 14;
        k.time = 1000;
        keys.push_back(k);
        hits.push_back({STRUCT_FAT_DIR, 0, s, 0, 0});
        for (uint64_t extra = (r >> 40) % 4; extra > 0 && hits.size() < count; --extra) {
            FatDirKey more;
            more.kind = FAT_KEY_OTHER;
            more.shortCount = 16;
            keys.push_back(more);
            hits.push_back({STRUCT_FAT_DIR, 0, ++sectorCursor[v], 0, 0});
        }
    }
    for (size_t i = 0; i < hits.size(); ++i)
        hits[i].detail = reinterpret_cast<uintptr_t>(&keys[i]);
    // The store hands the hits over in sector order.
    std::vector<size_t> order(hits.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return hits[a].sector < hits[b].sector; });
    std::vector<SectorInfo> sorted;
    sorted.reserve(hits.size());
    for (size_t i : order)
        sorted.push_back(hits[i]);
    hits.swap(sorted);
    const long inputMiB = PeakMiB();

    t = CpuClock::now();
    FatDirRuns runs;
    CollectFatDirHits(hits, runs);
    const double runSeconds = Seconds(t);

    t = CpuClock::now();
    std::vector<FatGeometryVote> votes;
    EstimateFatGeometries(runs, votes);
    const double voteSeconds = Seconds(t);

    t = CpuClock::now();
    const std::vector<int64_t> parents = LinkDirHitParents(runs);
    const double linkSeconds = Seconds(t);
    uint64_t linked = 0;
    for (int64_t p : parents)
        linked += p >= 0 ? 1 : 0;

    std::printf("directory hits        %llu\n", static_cast<unsigned long long>(hits.size()));
    std::printf("key builder           %.1f ns per sector (%llu accepted)\n", keySeconds * 1e9 / double(count),
                static_cast<unsigned long long>(accepted));
    std::printf("runs                  %zu in %.3f s\n", runs.size(), runSeconds);
    std::printf("geometry votes        %zu kept in %.3f s", votes.size(), voteSeconds);
    for (size_t i = 0; i < votes.size() && i < 8; ++i)
        std::printf("%s%llu@%llu/%llu", i ? ", " : " (", static_cast<unsigned long long>(votes[i].votes),
                    static_cast<unsigned long long>(votes[i].dataStart), static_cast<unsigned long long>(votes[i].spc));
    std::printf("%s\n", votes.empty() ? "" : ")");
    std::printf("parent links          %llu linked in %.3f s\n", static_cast<unsigned long long>(linked), linkSeconds);
    std::printf("peak memory           %ld MiB (hits and keys alone: %ld MiB)\n", PeakMiB(), inputMiB);
    return votes.size() >= volumes ? 0 : 1;
}
