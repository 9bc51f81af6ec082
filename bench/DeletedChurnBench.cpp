// Deleted files of volumes used for a while (tests/support/ChurnVolume.h),
// recovered by the harness and judged against where every file lay while it
// lived: how many come back byte for byte, how many are called recovered
// with other bytes, how many intact files are not recovered.
//
// bench_deleted_churn [--fs all|fat32-512|fat32-4k|fat32-8k|exfat|ntfs] [--seeds N] [--first S] [--folder DIR]
//                     [--verbose]
//   Each volume of seed s (S .. S + N - 1, default 1 .. 8) gets more files
//   written after its deletes when s is even. KV_BIN_DIR chooses the
//   harness (another build's bin folder measures that build).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "support/ChurnVolume.h"

namespace {

struct Config {
    const char* name;
    churn::Fs fs;
    uint64_t mib;
    const char* mkfs;
};

const Config kConfigs[] = {
    {"fat32-512", churn::Fs::Fat32, 96, "-F 32 -s 1"},
    {"fat32-4k", churn::Fs::Fat32, 300, "-F 32 -s 8"},
    {"fat32-8k", churn::Fs::Fat32, 600, "-F 32 -s 16"},
    {"exfat", churn::Fs::Exfat, 96, ""},
    {"ntfs", churn::Fs::Ntfs, 96, ""},
};

} // namespace

int main(int argc, char** argv)
{
    const std::string which = Arg(argc, argv, "--fs") ? Arg(argc, argv, "--fs") : "all";
    const uint32_t seeds = Arg(argc, argv, "--seeds") ? uint32_t(std::atoi(Arg(argc, argv, "--seeds"))) : 8;
    const uint32_t first = Arg(argc, argv, "--first") ? uint32_t(std::atoi(Arg(argc, argv, "--first"))) : 1;
    const bool verbose = Flag(argc, argv, "--verbose");
    kvtest::TempDir temp("churn");
    const churn::fs::path work = Arg(argc, argv, "--folder") ? churn::fs::path(Arg(argc, argv, "--folder")) : temp.path();
    std::printf("%-10s %7s %9s %5s %12s %9s %6s %6s %10s %15s %12s %11s\n", "volume", "listed", "recovered", "wrong",
                "wrong-intact", "not-whole", "failed", "intact", "contiguous", "contiguous-lost", "intact-fail",
                "false-alarm");
    for (const Config& c : kConfigs) {
        if (which != "all" && which != c.name)
            continue;
        churn::Tally sum;
        for (uint32_t s = first; s < first + seeds; ++s) {
            churn::Options o;
            o.fs = c.fs;
            o.seed = s;
            o.mib = c.mib;
            o.mkfs = c.mkfs;
            o.after = s % 2 == 0 ? 12 : 0;
            churn::Volume v;
            const kvtest::Made made = churn::Make(work, o, v);
            if (!made.ok()) {
                std::fprintf(stderr, "%s seed %u: %s\n", c.name, s, made.why().c_str());
                return 2;
            }
            churn::Tally t;
            const kvtest::Made judged = churn::Judge(v, work / "out", t);
            if (!judged.ok()) {
                std::fprintf(stderr, "%s seed %u: %s\n", c.name, s, judged.why().c_str());
                return 2;
            }
            if (verbose)
                for (const std::string& f : t.faults)
                    std::printf("  %s seed %u: %s\n", c.name, s, f.c_str());
            sum.Add(t);
        }
        std::printf("%-10s %7u %9u %5u %12u %9u %6u %6u %10u %15u %12u %11u\n", c.name, sum.listed, sum.recovered,
                    sum.wrong, sum.wrongIntact, sum.notWhole, sum.failed, sum.intact, sum.intactContiguous, sum.intactContiguousLost,
                    sum.intactFailed, sum.falseAlarms);
        std::fflush(stdout);
    }
    return 0;
}
