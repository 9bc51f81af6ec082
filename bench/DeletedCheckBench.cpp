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
// bench_deleted_check --wrapped [--clusters N] [--parts K] [--runs R] [--seed S]
//   The cost of placing a wrapped part (kv::PlaceWrappedPart) on a crowded
//   map, per wrapped file, at 8.4 M and 67 M clusters (or N): the volume
//   full of living files, a free cluster between few of them; at its start
//   an older deleted file of 8 clusters, 31 deleted files that lived
//   through the wrapped files' writing (each its first 1,100 clusters, older
//   living files over the rest of its run as assumed), one more whose run
//   as assumed holds 32 small living files written right after the wrapped
//   ones (where a part may end), then some older small deleted files among
//   the living ones. No cut of those runs lets a part end right before a
//   file written after it: the search tries the most it can. K
//   wrapped parts (default 40) of 128 to 1,024 clusters. Prints the median
//   of R runs (default 5) of the mean seconds per part, and how many parts
//   were followed.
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

// Parts that ran off the end of a crowded volume of `clusters`, placed over
// its start: the mean seconds per part, the median of `runs`.
int Wrapped(uint64_t clusters, uint32_t parts, int runs, uint64_t seed)
{
    XorShift64 rng{seed};
    auto below = [&](uint64_t n) { return rng.Next() % n; };
    constexpr uint32_t kCreated = 50000, kWritten = 50002; // the wrapped files' writing
    kv::VolumeUseMap now;
    now.clusterBytes = 4096;
    now.used.assign(size_t(clusters / 64), 0);
    std::vector<kv::LiveRun> living, deleted;
    auto live = [&](uint64_t first, uint64_t end, uint32_t written) {
        kv::LiveRun r{first, end, written, true};
        r.created = written;
        living.push_back(r);
        for (uint64_t c = first; c < end; ++c)
            now.used[c / 64] |= uint64_t{1} << (c % 64);
    };
    auto older = [&] { return 100 + uint32_t(below(kCreated - 200)); };
    now.used[0] = 3;
    // An older deleted file of 8 clusters first, fewer than any part needs.
    deleted.push_back({2, 10, older(), true});
    // Deleted files that lived through the writing, each its first 1,100
    // clusters, older living files over the rest of its run as assumed.
    uint64_t c = 10;
    for (int i = 0; i < 31; ++i) {
        const uint64_t first = c, assumed = 1600 + below(400);
        kv::LiveRun d{first, first + assumed, kWritten + 1000 + uint32_t(below(1000)), true};
        d.created = kCreated - 1000 - uint32_t(below(1000));
        deleted.push_back(d);
        for (c = first + 1100; c < first + assumed;) {
            const uint64_t end = std::min(first + assumed, c + 1 + below(100));
            live(c, end, older());
            c = end;
        }
    }
    // One more that lived through it, its first cluster, and over its run
    // as assumed small files written right after the wrapped ones (where a
    // part may end), an older one after each.
    kv::LiveRun last{c, c + 1 + 32 * 3 + 10, kWritten + 1000, true};
    last.created = kCreated - 1000;
    deleted.push_back(last);
    for (int i = 0; i < 32; ++i)
        live(c + 1 + 3 * uint64_t(i), c + 3 + 3 * uint64_t(i), kWritten + uint32_t(below(3)));
    for (int i = 0; i < 32; ++i)
        live(c + 3 + 3 * uint64_t(i), c + 4 + 3 * uint64_t(i), older());
    for (c += 1 + 32 * 3; c < last.end; ++c)
        live(c, c + 1, older());
    // Past them, living files end to end, a free cluster between few, and
    // 100 older small deleted files.
    for (const uint64_t from = c; c + 200 < clusters;) {
        const uint64_t end = c + 1 + below(100);
        if (c > from && c < from + 400000 && below(40) == 0)
            deleted.push_back({c, end, older(), true});
        else
            live(c, end, older());
        c = end + (below(64) == 0 ? 1 : 0);
    }
    std::vector<uint64_t> counts;
    for (uint32_t i = 0; i < parts; ++i)
        counts.push_back(128 + below(897));
    std::vector<double> perPart;
    uint32_t followed = 0;
    for (int r = 0; r < runs; ++r) {
        followed = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const uint64_t count : counts)
            followed += kv::PlaceWrappedPart(now, living, deleted, kCreated, kWritten, clusters - 100, count).followed;
        perPart.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / parts);
    }
    std::sort(perPart.begin(), perPart.end());
    std::printf("wrapped parts on %llu clusters (%zu living files, %zu deleted): %.4f s per part (median of %d; "
                "%.4f-%.4f), %u of %u followed\n",
                static_cast<unsigned long long>(clusters), living.size(), deleted.size(), perPart[perPart.size() / 2],
                runs, perPart.front(), perPart.back(), followed, parts);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (Flag(argc, argv, "--wrapped")) {
        const uint32_t parts = Arg(argc, argv, "--parts") ? uint32_t(std::atoi(Arg(argc, argv, "--parts"))) : 40;
        const int runs = Arg(argc, argv, "--runs") ? std::atoi(Arg(argc, argv, "--runs")) : 5;
        const uint64_t seed = Arg(argc, argv, "--seed") ? std::strtoull(Arg(argc, argv, "--seed"), nullptr, 10) : 1;
        if (Arg(argc, argv, "--clusters"))
            return Wrapped(std::strtoull(Arg(argc, argv, "--clusters"), nullptr, 10), parts, runs, seed);
        for (const uint64_t clusters : {uint64_t{1} << 23, uint64_t{1} << 26})
            if (const int rc = Wrapped(clusters, parts, runs, seed); rc != 0)
                return rc;
        return 0;
    }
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
