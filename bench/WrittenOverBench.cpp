// What newer data took of lost NTFS volumes, at three sizes each, and the
// time per file beside the smallest size's (a ratio near 1 is linear):
//   live-map     one lost volume's files over a live volume whose map holds
//                every other cluster in use
//   two-formats  an older and a newer table at one place, every older file
//                under a newer one
//   one-table    one rebuilt table whose later half of files lies over its
//                first half (two formats at one place in one run)
//   deleted      a listed volume whose deleted records, three written one
//                after the other over each lost file's clusters, half of
//                them now in use
//   in-turn      a listed volume written on in turn with a lost one inside
//                it: its files over every other lost file, its map holding
//                every other cluster besides
// Each also times the copy-out's verdict of every file. The volumes are
// node trees made here (their files keep their runs); nothing is read.
//
// bench_written_over [--scale F]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "BenchArgs.h"
#include "Base/MemAlloc.h"
#include "device/WrittenOver.h"
#include "scan/rebuild/NewerData.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kSpc = 8;

PartInfo Lost()
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    p.entryKind = 3;
    p.sectorCount = kOpenEndedSectors;
    p.Tree();
    return p;
}

// A listed NTFS volume of that many sectors from sector 0: 4 KiB clusters,
// its table at cluster 4.
PartInfo Listed(uint64_t sectors)
{
    PartInfo p;
    p.fileSystem = FS_NTFS;
    p.sectorCount = sectors;
    std::memcpy(p.bootSector + 3, "NTFS    ", 8);
    p.bootSector[0x0C] = 2;
    p.bootSector[0x0D] = kSpc;
    const uint64_t total = sectors - 1, mft = 4;
    std::memcpy(p.bootSector + 0x28, &total, 8);
    std::memcpy(p.bootSector + 0x30, &mft, 8);
    p.bootSector[0x40] = 0xF6;
    p.bootSector[0x44] = 1;
    p.bootSector[510] = 0x55;
    p.bootSector[511] = 0xAA;
    p.Tree();
    return p;
}

// File `record`: two runs of two clusters, the second 4 clusters past the
// first; written at `written` (PackedDateTime, 0: none).
void AddFile(PartInfo& p, uint32_t record, uint64_t cluster, uint32_t written = 0, bool deleted = false)
{
    FileNode n{};
    n.id = record;
    n.parentId = NODE_ID_ROOT;
    n.SetName(u"f.bin");
    n.createTime = n.modifyTime = written;
    n.flags = (deleted ? 0 : NODE_IN_USE) | NODE_OWN_RUNS;
    n.size = 4 * kSpc * 512;
    n.runInfo = 2;
    n.fragments = static_cast<uint8_t*>(AllocMem(32, 887));
    const uint64_t runs[4] = {cluster * kSpc, 2 * kSpc, (cluster + 4) * kSpc, 2 * kSpc};
    std::memcpy(n.fragments, runs, sizeof runs);
    p.Tree().InsertNode(n, 0, FS_NTFS);
}

struct Figures {
    double mark = 0, verdicts = 0;
    size_t notWhole = 0;
};

Figures Run(const char* name, uint32_t n)
{
    std::vector<PartInfo> volumes;
    std::vector<LostTableSpot> spots;
    LiveVolumes live;
    size_t current = 0;
    const auto addLost = [&](uint64_t tableEnd) {
        volumes.push_back(Lost());
        spots.push_back({volumes.size() - 1, 32, tableEnd, 32 + 2 * 64, {}});
    };
    Figures f;
    if (std::strcmp(name, "live-map") == 0) {
        addLost(2 * (64ull + n));
        for (uint32_t i = 0; i < n; ++i)
            AddFile(volumes[0], 64 + i, 1000 + 8ull * i);
        // Every other cluster of the files' in use (the lost table's free).
        kv::VolumeUseMap used;
        used.clusterBytes = kSpc * 512;
        used.used.assign((1000 + 8ull * n + 64) / 64 + 1, 0x5555555555555555ull);
        std::fill_n(used.used.begin(), 1000 / 64, 0);
        live.Add({0, (1000 + 8ull * n + 64) * kSpc}, used, 0, 0, true);
    } else if (std::strcmp(name, "two-formats") == 0) {
        addLost(2 * (64ull + 2 * n));
        addLost(2 * (64ull + n));
        for (uint32_t i = 0; i < n; ++i) {
            AddFile(volumes[0], 64 + n + i, 1000 + 8ull * i);
            AddFile(volumes[1], 64 + i, 1001 + 8ull * i);
        }
    } else if (std::strcmp(name, "one-table") == 0) {
        addLost(2 * (64ull + n));
        for (uint32_t i = 0; i < n; ++i)
            AddFile(volumes[0], 64 + i, 1000 + 8ull * (i % (n / 2)) + (i >= n / 2));
    } else {
        // The listed volume first, the lost one's table inside it.
        const uint64_t clusters = 1000 + 8ull * n + 64, base = 64;
        volumes.push_back(Listed(clusters * kSpc));
        current = 1;
        addLost(2 * (64ull + n));
        spots.back().table = spots.back().firstHit = 8 * kSpc;
        const uint32_t t0 = 10000, later = 20000;
        kv::VolumeUseMap used;
        used.clusterBytes = kSpc * 512;
        used.used.assign(clusters / 64 + 1, 0);
        for (uint32_t i = 0; i < n; ++i) {
            AddFile(volumes[1], 64 + i, 1000 + 8ull * i, t0 + i % 7);
            if (std::strcmp(name, "deleted") == 0) {
                for (uint32_t k = 0; k < 3; ++k)
                    AddFile(volumes[0], uint32_t(base + 3 * i + k), 1000 + 8ull * i + k, later + k, true);
                if (i % 2)
                    used.used[(1000 + 8ull * i) / 64] |= uint64_t(3) << ((1000 + 8ull * i) % 64);
            } else {
                if (i % 2)
                    AddFile(volumes[0], uint32_t(base + i), 1000 + 8ull * i + 1, t0 + 3);
                used.used[(1000 + 8ull * i + 6) / 64] |= uint64_t(1) << ((1000 + 8ull * i + 6) % 64);
            }
        }
        AddFile(volumes[0], uint32_t(base + 3 * n), 100, t0 - 1); // made before the lost volume's last writing
        live.Add({0, clusters * kSpc}, used, 0, 0, true, &volumes[0]);
    }
    const auto built = Clock::now();
    for (PartInfo& v : volumes)
        HoldNewerFilesOfTable(v, {});
    MarkWrittenOver(volumes, current, spots, live);
    f.mark = std::chrono::duration<double>(Clock::now() - built).count();
    const auto verdicts = Clock::now();
    for (const PartInfo& v : volumes)
        for (uint32_t id = 64; id < v.NodeCount(); ++id)
            f.notWhole += !kv::WrittenOverVerdict(v, id).empty();
    f.verdicts = std::chrono::duration<double>(Clock::now() - verdicts).count();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const double scale = Arg(argc, argv, "--scale") ? std::atof(Arg(argc, argv, "--scale")) : 1.0;
    std::printf("| case | files | not whole | mark s | mark us/file | x smallest | verdicts s | verdict us/file | "
                "x smallest |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const char* name : {"live-map", "two-formats", "one-table", "deleted", "in-turn"}) {
        double markBase = 0, verdictBase = 0;
        for (uint32_t size : {20000u, 60000u, 200000u}) {
            const uint32_t n = std::max<uint32_t>(2, uint32_t(size * scale));
            const Figures f = Run(name, n);
            const double mPer = f.mark * 1e6 / n, vPer = f.verdicts * 1e6 / n;
            if (markBase == 0) {
                markBase = mPer;
                verdictBase = vPer;
            }
            std::printf("| %s | %u | %zu | %.3f | %.2f | %.2f | %.3f | %.2f | %.2f |\n", name, n, f.notWhole, f.mark,
                        mPer, markBase > 0 ? mPer / markBase : 0, f.verdicts, vPer,
                        verdictBase > 0 ? vPer / verdictBase : 0);
        }
    }
    return 0;
}
