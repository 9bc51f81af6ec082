// What newer data took of lost NTFS volumes, at three sizes each, and the
// time per file beside the smallest size's (a ratio near 1 is linear):
//   live-map     one lost volume's files over a live volume whose map holds
//                every other cluster in use
//   two-formats  an older and a newer table at one place, every older file
//                under a newer one
//   one-table    one rebuilt table whose later half of files lies over its
//                first half (two formats at one place in one run)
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

// File `record`: two runs of two clusters, the second 4 clusters past the
// first.
void AddFile(PartInfo& p, uint32_t record, uint64_t cluster)
{
    FileNode n{};
    n.id = record;
    n.parentId = NODE_ID_ROOT;
    n.SetName(u"f.bin");
    n.flags = NODE_IN_USE | NODE_OWN_RUNS;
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
    } else {
        addLost(2 * (64ull + n));
        for (uint32_t i = 0; i < n; ++i)
            AddFile(volumes[0], 64 + i, 1000 + 8ull * (i % (n / 2)) + (i >= n / 2));
    }
    const auto built = Clock::now();
    for (PartInfo& v : volumes)
        HoldNewerFilesOfTable(v, {});
    MarkWrittenOver(volumes, 0, spots, live);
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
    for (const char* name : {"live-map", "two-formats", "one-table"}) {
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
