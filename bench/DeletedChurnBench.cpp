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
// bench_deleted_churn --reused [--seeds N] [--first S] [--folder DIR]
//   Sticks used again (tests/support/FatStick.h): 300 files copied by mcopy,
//   40 % deleted, 150 more copied (into the deleted entries' slots and
//   clusters), 30 % of the living deleted; with the deleted entries' high
//   words kept and cleared: the deleted files listed, and those called
//   recovered with other bytes.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "support/ChurnVolume.h"
#include "support/FatStick.h"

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

// Listed deleted files of a stick, and those called recovered with other
// bytes.
bool JudgeStick(const churn::fs::path& image, const churn::fs::path& out, const fatstick::Stick& stick,
                uint32_t& listed, uint32_t& wrong)
{
    churn::fs::remove_all(out);
    const kvtest::CmdResult r = kvtest::Run(kvtest::Quote(kvtest::ProbeBin()) + " recover " +
                                            kvtest::Quote(image.string()) + " " + kvtest::Quote(out.string()) +
                                            " --deleted-only 2>/dev/null");
    if (r.exitCode != 0 && r.exitCode != 1)
        return false;
    std::map<std::string, const fatstick::File*> byPath;
    for (const fatstick::File& f : stick.files)
        if (f.deleted)
            byPath["/" + f.path] = &f;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto it = byPath.find(kvtest::JsonField(line, "path"));
        if (kvtest::JsonField(line, "type") != "recovered" || it == byPath.end())
            continue;
        ++listed;
        if (kvtest::JsonField(line, "status") != "recovered")
            continue;
        std::ifstream in(out / kvtest::JsonField(line, "out"), std::ios::binary);
        const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), {}};
        wrong += got != fatstick::Bytes(it->second->size, it->second->seed);
    }
    return true;
}

int Reused(const churn::fs::path& work, uint32_t first, uint32_t seeds)
{
    std::printf("%-6s %-22s %-22s\n", "seed", "kept: listed / wrong", "cleared: listed / wrong");
    uint32_t sum[4] = {};
    for (uint32_t s = first; s < first + seeds; ++s) {
        const churn::fs::path image = work / "stick.img";
        fatstick::Stick stick;
        if (std::string e = fatstick::Make(image, work, {.seed = s, .clock = true, .deleted = 120, .reuse = 150}, stick);
            !e.empty()) {
            std::fprintf(stderr, "%s\n", e.c_str());
            return 2;
        }
        uint32_t n[4] = {};
        if (!JudgeStick(image, work / "out", stick, n[0], n[1]))
            return 2;
        fatstick::ClearDeletedHighWords(image, stick);
        if (!JudgeStick(image, work / "out", stick, n[2], n[3]))
            return 2;
        std::printf("%-6u %10u / %-9u %10u / %-9u\n", s, n[0], n[1], n[2], n[3]);
        for (int k = 0; k < 4; ++k)
            sum[k] += n[k];
    }
    std::printf("%-6s %10u / %-9u %10u / %-9u\n", "total", sum[0], sum[1], sum[2], sum[3]);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string which = Arg(argc, argv, "--fs") ? Arg(argc, argv, "--fs") : "all";
    const uint32_t seeds = Arg(argc, argv, "--seeds") ? uint32_t(std::atoi(Arg(argc, argv, "--seeds"))) : 8;
    const uint32_t first = Arg(argc, argv, "--first") ? uint32_t(std::atoi(Arg(argc, argv, "--first"))) : 1;
    const bool verbose = Flag(argc, argv, "--verbose");
    kvtest::TempDir temp("churn");
    const churn::fs::path work = Arg(argc, argv, "--folder") ? churn::fs::path(Arg(argc, argv, "--folder")) : temp.path();
    if (Flag(argc, argv, "--reused"))
        return Reused(work, first, Arg(argc, argv, "--seeds") ? seeds : 4);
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
