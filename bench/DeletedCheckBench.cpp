// The copy-out's deleted-data check (kv::DeletedDataCheck) on one volume of
// many deleted files: the time to weigh them all and give every verdict.
//
// bench_deleted_check [--files N] [--runs R] [--seed S]
//   A volume of 16 Mi clusters of a file system of the benchmark's own (the
//   place of a deleted file is its first cluster and the run on from it, as
//   on FAT), N deleted files (default 20,000) of 1 to 400 clusters and as
//   many living ones of 1 to 100 at random places and times, a file in a hundred running
//   off the volume's end (a wrapped part to place), some begun before others
//   and changed after them. Prints the median seconds of R runs (default 7)
//   and the count of each kind of verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "XorShift.h"
#include "device/DeletedData.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace {

constexpr int kBenchFs = 31;
constexpr uint64_t kClusters = uint64_t(1) << 24;

std::vector<uint64_t> g_used;
std::vector<kv::LiveRun> g_lives;

bool UseMap(const PartInfo&, DevHandle&, kv::VolumeUseMap& out)
{
    out.clusterBytes = 4096;
    out.used = g_used;
    return true;
}

bool Place(const PartInfo&, DevHandle&, const FileNode& node, kv::DeletedPlace& out)
{
    const uint64_t size = node.size, first = node.runInfo, want = (size + 4095) / 4096;
    const uint64_t end = std::min(first + want, kClusters);
    out.spans.push_back({first, end - first});
    out.pastEnd = first + want - end;
    out.certain = 1;
    out.written = kv::WrittenTime(node);
    return true;
}

bool DataPastEnd(const PartInfo&, DevHandle&, const FileNode&) { return false; }

void LiveRuns(const PartInfo&, std::vector<kv::LiveRun>& out) { out = g_lives; }

} // namespace

int main(int argc, char** argv)
{
    const uint32_t files = Arg(argc, argv, "--files") ? uint32_t(std::atoi(Arg(argc, argv, "--files"))) : 20000;
    const int runs = Arg(argc, argv, "--runs") ? std::atoi(Arg(argc, argv, "--runs")) : 7;
    XorShift64 rng{Arg(argc, argv, "--seed") ? std::strtoull(Arg(argc, argv, "--seed"), nullptr, 10) : 1};
    auto below = [&](uint64_t n) { return rng.Next() % n; };
    kv::RegisterDeletedDataOps(kBenchFs, {UseMap, Place, DataPastEnd, LiveRuns});

    g_used.assign(kClusters / 64, 0);
    for (uint32_t i = 0; i < files; ++i) {
        const uint64_t first = 2 + below(kClusters - 102), end = first + 1 + below(100);
        const uint32_t created = 100 + uint32_t(below(100000));
        kv::LiveRun r{first, end, created + uint32_t(below(4) == 0 ? below(2000) : 0), true};
        r.created = created;
        g_lives.push_back(r);
        for (uint64_t c = first; c < end; ++c)
            g_used[c / 64] |= uint64_t{1} << (c % 64);
    }
    PartInfo vol;
    vol.fileSystem = kBenchFs;
    vol.InitNodeTable();
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < files; ++i) {
        FileNode n{};
        InitFileNode(NODE_ID_ROOT, u"deleted", &n);
        const uint64_t clusters = 1 + below(400);
        n.runInfo = below(100) == 0 ? kClusters - 1 - below(clusters) : 2 + below(kClusters - 2);
        n.size = clusters * 4096 - below(4096);
        n.createTime = 100 + uint32_t(below(100000));
        // Most written at once; some changed long after (a recording, an
        // edit), some copies keeping an older modification time.
        const uint64_t kind = below(8);
        n.modifyTime = kind == 0 ? n.createTime + uint32_t(below(5000)) : kind == 1 ? n.createTime / 2 : n.createTime;
        ids.push_back(vol.InsertNode(n, 1));
    }

    std::vector<double> seconds;
    std::map<std::string, uint32_t> verdicts;
    DevHandle dev;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const kv::DeletedDataCheck check(vol, dev);
        std::map<std::string, uint32_t> counts;
        for (const uint32_t id : ids)
            ++counts[kv::U8(check.Verdict(id, vol, dev)).substr(0, 14)];
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        verdicts = counts;
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("deleted files %u, living %u: %.3f s (median of %d; %.3f-%.3f)\n", files, files,
                seconds[seconds.size() / 2], runs, seconds.front(), seconds.back());
    for (const auto& [verdict, n] : verdicts)
        std::printf("  %6u %s\n", n, verdict.empty() ? "(whole)" : verdict.c_str());
    return 0;
}
