// Deleted files of volumes used for a while (tests/support/ChurnVolume.h),
// recovered by the harness and judged against where every file lay while it
// lived: how many come back byte for byte, how many are called recovered
// with other bytes, how many intact files are not recovered.
//
// bench_deleted_churn [--fs all|fat32-512|fat32-far|fat32-4k|fat32-8k|exfat|ntfs] [--seeds N] [--first S] [--folder DIR]
//                     [--delete-after P] [--cleared] [--bins DIR,DIR...] [--verbose]
//   Each volume of seed s (S .. S + N - 1, default 1 .. 8) gets more files
//   written after its deletes when s is even (with --delete-after, every
//   volume, and P % of them deleted again: files written over older
//   deleted ones of another folder, then deleted themselves). KV_BIN_DIR
//   chooses the harness (another build's bin folder measures that build);
//   each build named by --bins (a bin folder each) judges the same volumes,
//   a row each. With --cleared the FAT32 volumes are judged again with the
//   high words of their deleted entries cleared; fat32-far's files lie past
//   a living 36 MiB file, above cluster 0x10000, where that matters.
//   --verbose adds a line per fault, a row per seed and the false alarms by
//   their reason, and leaves where each file of the last volume lay, in
//   volume-truth.txt beside it (and the volume as made, before its high
//   words were cleared, in volume-made.img).
// bench_deleted_churn --rounds R [--fs fat32-512|fat32-4k|fat32-8k] [--seeds N] [--first S] [--times clock|copy]
//                     [--bins DIR,DIR...] [--folder DIR] [--verbose]
//   FAT32 volumes used in rounds (churn::MakeRounds, default 6): files of
//   mixed sizes written until the volume is nearly full, a random share of
//   the living deleted, more written on past the volume's end and from its
//   start into the holes, a share of those deleted again; judged with the
//   deleted entries' high words kept and cleared, the columns as above. The
//   files and their places are the same for a seed on every run; the times
//   are the clock's (default) or a copy's, the same on every run (copy).
// bench_deleted_churn --used [--fs all|fat32-512|fat32-4k|fat32-8k|fat16-512|fat16-2k|fat16-32k] [--seeds N]
//                     [--first S] [--rounds R] [--light] [--cleared] [--bins DIR,DIR...] [--folder DIR] [--verbose]
//   Volumes in use (churn::MakeUsed, FAT32 and FAT16 at several cluster
//   sizes, default 4 seeds, 3 sessions a day apart): in each session files
//   written until the volume is nearly full, a share deleted, more written
//   into the holes round the living files, then files that lived through
//   that writing edited where they lie (rewritten, rewritten longer or
//   appended to; created before, changed after), a few more written and a
//   share of what lives deleted. The times are a copy's, the same on every
//   run. Columns as above, a row per file system and build, then totals
//   over all: recovered is byte for byte; wrong, called recovered with bytes
//   not its own; false-alarm, intact in one run and called not whole;
//   intact-fail, intact and failed; contiguous-lost, intact in one run and
//   not recovered byte for byte. With --light (churn::Options::light) the
//   volumes are used as an ordinary user does: each writing from the
//   volume's start, a tenth to a fifth deleted, a few files written into
//   those holes round the living ones, 40 % of the older files edited, then
//   40 % of the few and a tenth to a fifth of what lives deleted.
// bench_deleted_churn --reused [--seeds N] [--first S] [--times copy|one|clock|all] [--mib M] [--pictures]
//                     [--bins DIR,DIR...] [--folder DIR] [--verbose]
//   Sticks used again (tests/support/FatStick.h): 300 files copied by mcopy,
//   40 % deleted, 150 more copied (into the deleted entries' slots and
//   clusters), 30 % of the living deleted; with the deleted entries' high
//   words kept and cleared: the deleted files listed, those recovered byte for
//   byte and those called recovered with other bytes. The times are a copy's at 20 MB/s, one for
//   all, or mcopy's own clock (the default). Each build named by --bins (a
//   bin folder each) judges the same sticks; --verbose adds a line per file
//   some build calls recovered with other bytes, or the builds do not agree
//   on: where it lay, and per build its status and whose data its output
//   begins with. The sticks are 256 MiB
//   (--mib: on one under about 230 MiB the second set runs past the end and
//   mcopy goes on in the holes of the first, over their old bytes). With
//   --pictures every file begins like a JPEG and is named so.
// bench_deleted_churn --apart [--seeds N] [--first S] [--times copy|one|clock|all] [--mib M] [--folder DIR]
//                     [--bins DIR,DIR...] [--verbose]
//   Two-folder sticks (80 MiB FAT32): 300 files of 1-400 KB copied into one
//   folder, 120 deleted, 150 more into a second folder (over the deleted
//   files' clusters, their entries staying), 30 % of the living deleted;
//   judged with the high words kept and cleared (churn::JudgeStick): intact
//   files in one run that are not recovered where the times tell which file
//   came first, and files called recovered with other bytes where the volume
//   shows the overwrite, counted apart from those it cannot tell. Each build
//   named by --bins (a bin folder each) judges the same sticks, a row each.
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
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
    uint64_t leadMib = 0;
};

const Config kConfigs[] = {
    {"fat32-512", churn::Fs::Fat32, 96, "-F 32 -s 1"},
    {"fat32-far", churn::Fs::Fat32, 128, "-F 32 -s 1", 36},
    {"fat32-4k", churn::Fs::Fat32, 300, "-F 32 -s 8"},
    {"fat32-8k", churn::Fs::Fat32, 600, "-F 32 -s 16"},
    {"exfat", churn::Fs::Exfat, 96, ""},
    {"ntfs", churn::Fs::Ntfs, 96, ""},
};

// Volumes in use (--used): the formatter's options beyond its defaults are
// the file system and the cluster size; on the larger FAT32 ones a living
// file takes the start, so that the sessions fill the rest.
const Config kUsedConfigs[] = {
    {"fat32-512", churn::Fs::Fat32, 40, "-F 32 -s 1"},
    {"fat32-4k", churn::Fs::Fat32, 260, "-F 32 -s 8", 200},
    {"fat32-8k", churn::Fs::Fat32, 540, "-F 32 -s 16", 450},
    {"fat16-512", churn::Fs::Fat16, 16, "-F 16 -s 1"},
    {"fat16-2k", churn::Fs::Fat16, 40, "-F 16 -s 4"},
    {"fat16-32k", churn::Fs::Fat16, 136, "-F 16 -s 64"},
};

// What one build of the harness made of a stick's deleted files: per
// listed file, its status and whose bytes its output begins with.
struct StickOutcome {
    std::string status;
    bool exact = false;
    std::string origin; // "file N+S" (sector S of file N), "zeros", "other" or "" (nothing written)
};

// The first eight bytes of every sector of every file of the stick, to tell
// whose data an output begins with.
std::map<uint64_t, std::pair<size_t, uint64_t>> SectorMarks(const fatstick::Stick& stick)
{
    std::map<uint64_t, std::pair<size_t, uint64_t>> marks;
    for (size_t i = 0; i < stick.files.size(); ++i) {
        const std::vector<uint8_t> bytes = fatstick::Content(stick.files[i]);
        for (uint64_t at = 0; at + 8 <= bytes.size(); at += 512) {
            uint64_t key;
            std::memcpy(&key, bytes.data() + at, 8);
            marks[key] = {i, at / 512};
        }
    }
    return marks;
}

bool JudgeStick(const churn::fs::path& image, const churn::fs::path& out, const fatstick::Stick& stick,
                const std::map<uint64_t, std::pair<size_t, uint64_t>>& marks,
                std::map<std::string, StickOutcome>& outcomes)
{
    std::vector<std::pair<const fatstick::File*, std::string>> files;
    if (!churn::RecoverStick(image, stick, out, files).ok())
        return false;
    for (const auto& [file, line] : files) {
        StickOutcome& o = outcomes[file->path];
        o.status = kvtest::JsonField(line, "status");
        if (!churn::fs::is_regular_file(out / kvtest::JsonField(line, "out")))
            continue;
        std::ifstream in(out / kvtest::JsonField(line, "out"), std::ios::binary);
        const std::vector<uint8_t> got{std::istreambuf_iterator<char>(in), {}};
        o.exact = got == fatstick::Content(*file);
        if (got.size() < 8)
            continue;
        uint64_t key;
        std::memcpy(&key, got.data(), 8);
        const auto m = marks.find(key);
        o.origin = m != marks.end() ? "file " + std::to_string(m->second.first) + "+" + std::to_string(m->second.second)
                   : key == 0       ? "zeros"
                                    : "other";
    }
    return true;
}

// Sticks used again, each judged by every build named (bin folders), with
// the deleted entries' high words kept and cleared. With verbose, a line for
// each file some build calls recovered with other bytes, or the builds do not
// agree on.
int Reused(const churn::fs::path& work, uint32_t first, uint32_t seeds, const std::string& times, uint64_t mib,
           bool pictures, const std::vector<std::string>& bins, bool verbose)
{
    const char* kTimes[] = {"copy", "one", "clock"};
    std::printf("%-6s %-6s", "seed", "times");
    for (size_t b = 0; b < bins.size(); ++b)
        std::printf(" | build %zu kept: listed/exact/wrong cleared: listed/exact/wrong", b);
    std::printf("\n");
    std::vector<std::array<uint32_t, 6>> sum(bins.size());
    for (int t = 0; t < 3; ++t) {
        if (times != "all" && times != kTimes[t])
            continue;
        for (uint32_t s = first; s < first + seeds; ++s) {
            const churn::fs::path image = work / "stick.img";
            fatstick::Stick stick;
            if (std::string e = fatstick::Make(
                    image, work,
                    {.seed = s, .sameSecond = t == 1, .clock = t == 2, .deleted = 120, .mib = mib, .reuse = 150,
                     .pictures = pictures},
                    stick);
                !e.empty()) {
                std::fprintf(stderr, "%s\n", e.c_str());
                return 2;
            }
            const auto marks = SectorMarks(stick);
            if (verbose) {
                // Where every file lay, beside the stick, for a closer look.
                std::ofstream truth(work / "stick-truth.txt");
                for (size_t i = 0; i < stick.files.size(); ++i)
                    truth << i << '\t' << stick.files[i].path << '\t' << stick.files[i].cluster << '\t'
                          << stick.files[i].clusters << '\t' << stick.files[i].size << '\t'
                          << stick.files[i].deleted << '\n';
            }
            // [build][kept, cleared]
            std::vector<std::array<std::map<std::string, StickOutcome>, 2>> got(bins.size());
            for (int cleared = 0; cleared < 2; ++cleared) {
                if (cleared)
                    fatstick::ClearDeletedHighWords(image, stick);
                for (size_t b = 0; b < bins.size(); ++b) {
                    if (!bins[b].empty())
                        setenv("KV_BIN_DIR", bins[b].c_str(), 1);
                    if (!JudgeStick(image, work / "out", stick, marks, got[b][cleared]))
                        return 2;
                }
            }
            std::printf("%-6u %-6s", s, kTimes[t]);
            for (size_t b = 0; b < bins.size(); ++b) {
                uint32_t n[6] = {};
                for (int k = 0; k < 2; ++k)
                    for (const auto& [path, o] : got[b][k]) {
                        ++n[3 * k];
                        n[3 * k + 1] += o.status == "recovered" && o.exact;
                        n[3 * k + 2] += o.status == "recovered" && !o.exact;
                    }
                std::printf(" | %14u / %3u / %-3u %13u / %3u / %-3u", n[0], n[1], n[2], n[3], n[4], n[5]);
                for (int k = 0; k < 6; ++k)
                    sum[b][size_t(k)] += n[k];
            }
            std::printf("\n");
            for (int k = 0; verbose && k < 2; ++k)
                for (const auto& [path, o0] : got[0][k]) {
                    bool wrong = false, differ = false;
                    for (size_t b = 0; b < bins.size(); ++b) {
                        const auto it = got[b][k].find(path);
                        wrong |= it != got[b][k].end() && it->second.status == "recovered" && !it->second.exact;
                        differ |= it == got[b][k].end() || it->second.status != o0.status ||
                                  it->second.exact != o0.exact;
                    }
                    if (!wrong && !differ)
                        continue;
                    size_t own = 0;
                    while (own < stick.files.size() && stick.files[own].path != path)
                        ++own;
                    const fatstick::File& f = stick.files[own];
                    std::printf("  %s %-22s file %zu at %u (%u clusters)", k ? "cleared" : "kept", path.c_str(), own,
                                f.cluster, f.clusters);
                    for (size_t b = 0; b < bins.size(); ++b) {
                        const auto it = got[b][k].find(path);
                        if (it == got[b][k].end())
                            std::printf(" | unlisted");
                        else
                            std::printf(" | %s%s %s", it->second.status.c_str(), it->second.exact ? " exact" : "",
                                        it->second.origin.c_str());
                    }
                    std::printf("\n");
                }
            std::fflush(stdout);
        }
    }
    std::printf("%-13s", "total");
    for (size_t b = 0; b < bins.size(); ++b)
        std::printf(" | %14u / %3u / %-3u %13u / %3u / %-3u", sum[b][0], sum[b][1], sum[b][2], sum[b][3], sum[b][4],
                    sum[b][5]);
    std::printf("\n");
    return 0;
}

// Sticks whose later set went into a folder of its own: the earlier deleted
// entries stay beside the files written over their clusters. Each judged
// with the deleted entries' high words kept and cleared.
int Apart(const churn::fs::path& work, uint32_t first, uint32_t seeds, const std::string& times, uint64_t mib,
          const std::vector<std::string>& bins, bool verbose)
{
    const char* kTimes[] = {"copy", "one", "clock"};
    std::printf("%-6s %-6s %-8s %5s %6s %9s %5s %11s %9s %6s %10s %9s %17s %12s\n", "seed", "times", "words", "build",
                "listed", "recovered", "wrong", "wrong-shown", "not-whole", "failed", "intact-run", "undecided",
                "undecided-flagged", "decided-lost");
    std::vector<churn::StickTally> sum(bins.size() * 2);
    for (int t = 0; t < 3; ++t) {
        if (times != "all" && times != kTimes[t])
            continue;
        for (uint32_t s = first; s < first + seeds; ++s) {
            const churn::fs::path image = work / "stick.img";
            fatstick::Stick stick;
            if (std::string e = fatstick::Make(image, work,
                                               {.seed = s, .sameSecond = t == 1, .clock = t == 2, .folders = 1,
                                                .deleted = 120, .mib = mib, .mkfs = "-F 32", .reuse = 150,
                                                .reuseApart = true, .maxSize = 400 << 10},
                                               stick);
                !e.empty()) {
                std::fprintf(stderr, "%s\n", e.c_str());
                return 2;
            }
            if (verbose) {
                // Where every file lay and its time, beside the stick, for a closer look.
                std::ofstream truth(work / "stick-truth.txt");
                for (const fatstick::File& f : stick.files) {
                    truth << f.path << '\t' << f.size << '\t' << f.time << '\t' << f.deleted << '\t';
                    for (size_t k = 0; k < f.chain.size(); ++k)
                        if (k == 0 || f.chain[k] != f.chain[k - 1] + 1)
                            truth << (k ? "," : "") << f.chain[k] << (k + 1 < f.chain.size() && f.chain[k + 1] == f.chain[k] + 1 ? "-" : "");
                        else if (k + 1 == f.chain.size() || f.chain[k + 1] != f.chain[k] + 1)
                            truth << f.chain[k];
                    truth << '\n';
                }
            }
            for (int cleared = 0; cleared < 2; ++cleared) {
                if (cleared)
                    fatstick::ClearDeletedHighWords(image, stick);
                for (size_t b = 0; b < bins.size(); ++b) {
                    if (!bins[b].empty())
                        setenv("KV_BIN_DIR", bins[b].c_str(), 1);
                    churn::StickTally n;
                    if (kvtest::Made m = churn::JudgeStick(image, stick, work / "out", n); !m.ok()) {
                        std::fprintf(stderr, "%s\n", m.why().c_str());
                        return 2;
                    }
                    std::printf("%-6u %-6s %-8s %5zu %6u %9u %5u %11u %9u %6u %10u %9u %17u %12u\n", s, kTimes[t],
                                cleared ? "cleared" : "kept", b, n.listed, n.recovered, n.wrong, n.wrongShown,
                                n.notWhole, n.failed, n.intactContiguous, n.undecided, n.undecidedFlagged,
                                n.decidedLost);
                    if (verbose) {
                        for (const std::string& f : n.faults)
                            std::printf("  fault: %s\n", f.c_str());
                        for (const std::string& f : n.notes)
                            std::printf("  note: %s\n", f.c_str());
                    }
                    sum[size_t(cleared) * bins.size() + b].Add(n);
                }
            }
            std::fflush(stdout);
        }
    }
    for (int cleared = 0; cleared < 2; ++cleared)
        for (size_t b = 0; b < bins.size(); ++b) {
            const churn::StickTally& n = sum[size_t(cleared) * bins.size() + b];
            std::printf("%-13s %-8s %5zu %6u %9u %5u %11u %9u %6u %10u %9u %17u %12u\n", "total",
                        cleared ? "cleared" : "kept", b, n.listed, n.recovered, n.wrong, n.wrongShown, n.notWhole,
                        n.failed, n.intactContiguous, n.undecided, n.undecidedFlagged, n.decidedLost);
        }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string which = Arg(argc, argv, "--fs") ? Arg(argc, argv, "--fs") : "all";
    const uint32_t seeds = Arg(argc, argv, "--seeds") ? uint32_t(std::atoi(Arg(argc, argv, "--seeds"))) : 8;
    const uint32_t first = Arg(argc, argv, "--first") ? uint32_t(std::atoi(Arg(argc, argv, "--first"))) : 1;
    const bool verbose = Flag(argc, argv, "--verbose");
    const uint32_t deleteAfter =
        Arg(argc, argv, "--delete-after") ? uint32_t(std::atoi(Arg(argc, argv, "--delete-after"))) : 0;
    kvtest::TempDir temp("churn");
    const churn::fs::path work = Arg(argc, argv, "--folder") ? churn::fs::path(Arg(argc, argv, "--folder")) : temp.path();
    // Each build named by --bins judges the same volumes: the churned
    // volumes' times come from the clock, so two runs make different ones.
    std::vector<std::string> bins;
    {
        const std::string list = Arg(argc, argv, "--bins") ? Arg(argc, argv, "--bins") : "";
        for (size_t at = 0; at <= list.size();) {
            const size_t comma = std::min(list.find(',', at), list.size());
            bins.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
    }
    if (Flag(argc, argv, "--apart"))
        return Apart(work, first, Arg(argc, argv, "--seeds") ? seeds : 4,
                     Arg(argc, argv, "--times") ? Arg(argc, argv, "--times") : "copy",
                     Arg(argc, argv, "--mib") ? std::strtoull(Arg(argc, argv, "--mib"), nullptr, 10) : 80, bins,
                     verbose);
    if (Flag(argc, argv, "--reused")) {
        return Reused(work, first, Arg(argc, argv, "--seeds") ? seeds : 4,
                      Arg(argc, argv, "--times") ? Arg(argc, argv, "--times") : "clock",
                      Arg(argc, argv, "--mib") ? std::strtoull(Arg(argc, argv, "--mib"), nullptr, 10) : 256,
                      Flag(argc, argv, "--pictures"), bins, verbose);
    }
    const bool used = Flag(argc, argv, "--used");
    const bool rounds = !used && Flag(argc, argv, "--rounds");
    const bool light = used && Flag(argc, argv, "--light");
    const uint32_t roundCount = Arg(argc, argv, "--rounds") && std::atoi(Arg(argc, argv, "--rounds")) > 0
                                    ? uint32_t(std::atoi(Arg(argc, argv, "--rounds")))
                                : used ? 3
                                       : 6;
    const bool copyTimes = Arg(argc, argv, "--times") && std::strcmp(Arg(argc, argv, "--times"), "copy") == 0;
    const bool cleared = rounds || Flag(argc, argv, "--cleared");
    std::printf("%-10s %-7s %5s %7s %9s %5s %12s %9s %6s %6s %10s %15s %12s %11s %11s\n", "volume", "words", "build",
                "listed", "recovered", "wrong", "wrong-intact", "not-whole", "failed", "intact", "contiguous",
                "contiguous-lost", "intact-fail", "false-alarm", "over-start");
    auto row = [](const char* name, int mode, size_t b, const churn::Tally& n) {
        std::printf("%-10s %-7s %5zu %7u %9u %5u %12u %9u %6u %6u %10u %15u %12u %11u %11u\n", name,
                    mode ? "cleared" : "kept", b, n.listed, n.recovered, n.wrong, n.wrongIntact, n.notWhole, n.failed,
                    n.intact, n.intactContiguous, n.intactContiguousLost, n.intactFailed, n.falseAlarms,
                    n.falseAlarmsOverAStart);
    };
    const uint32_t seedCount = used && !Arg(argc, argv, "--seeds") ? 4 : seeds;
    std::vector<churn::Tally> total(bins.size() * 2);
    bool fat32Only = true;
    int ran = 0;
    for (const Config& c : used ? std::span<const Config>(kUsedConfigs) : std::span<const Config>(kConfigs)) {
        if ((which != "all" && which != c.name) || (rounds && (c.fs != churn::Fs::Fat32 || c.leadMib != 0)))
            continue;
        const int modes = cleared && c.fs == churn::Fs::Fat32 ? 2 : 1;
        fat32Only = fat32Only && modes == 2;
        ++ran;
        std::vector<churn::Tally> sum(bins.size() * 2);
        for (uint32_t s = first; s < first + seedCount; ++s) {
            churn::Options o;
            o.fs = c.fs;
            o.seed = s;
            o.mib = c.mib;
            o.mkfs = c.mkfs;
            o.leadMib = c.leadMib;
            o.after = s % 2 == 0 || deleteAfter ? 12 : 0;
            o.afterDeletePercent = deleteAfter;
            o.rounds = roundCount;
            o.copyTimes = copyTimes;
            o.light = light;
            churn::Volume v;
            const kvtest::Made made = used     ? churn::MakeUsed(work, o, v)
                                      : rounds ? churn::MakeRounds(work, o, v)
                                               : churn::Make(work, o, v);
            if (!made.ok()) {
                std::fprintf(stderr, "%s seed %u: %s\n", c.name, s, made.why().c_str());
                return 2;
            }
            if (verbose) {
                // Where every file lay while it lived, beside the volume, for a closer look.
                std::ofstream truth(work / "volume-truth.txt");
                for (const churn::Truth& f : v.files) {
                    truth << f.name << '\t' << f.size << '\t' << f.deleted << '\t' << f.intact << '\t';
                    for (size_t k = 0; k < f.sectors.size();) {
                        size_t n = k;
                        while (n + 1 < f.sectors.size() && f.sectors[n + 1] == f.sectors[n] + 1)
                            ++n;
                        truth << (k ? "," : "") << f.sectors[k] << '-' << f.sectors[n];
                        k = n + 1;
                    }
                    truth << '\n';
                }
            }
            if (verbose && modes == 2) {
                std::error_code ec;
                churn::fs::copy_file(v.image, work / "volume-made.img", churn::fs::copy_options::overwrite_existing, ec);
            }
            for (int mode = 0; mode < modes; ++mode) {
                if (mode == 1)
                    if (const kvtest::Made m = churn::ClearDeletedHighWords(v); !m.ok()) {
                        std::fprintf(stderr, "%s seed %u: %s\n", c.name, s, m.why().c_str());
                        return 2;
                    }
                for (size_t b = 0; b < bins.size(); ++b) {
                    if (!bins[b].empty())
                        setenv("KV_BIN_DIR", bins[b].c_str(), 1);
                    churn::Tally t;
                    const kvtest::Made judged = churn::Judge(v, work / "out", t);
                    if (!judged.ok()) {
                        std::fprintf(stderr, "%s seed %u: %s\n", c.name, s, judged.why().c_str());
                        return 2;
                    }
                    if (verbose) {
                        for (const std::string& f : t.faults)
                            std::printf("  %s seed %u %s build %zu: %s\n", c.name, s, mode ? "cleared" : "kept", b,
                                        f.c_str());
                        row(("seed " + std::to_string(s)).c_str(), mode, b, t);
                    }
                    sum[size_t(mode) * bins.size() + b].Add(t);
                    total[size_t(mode) * bins.size() + b].Add(t);
                }
            }
        }
        for (int mode = 0; mode < modes; ++mode)
            for (size_t b = 0; b < bins.size(); ++b) {
                row(c.name, mode, b, sum[size_t(mode) * bins.size() + b]);
                for (const auto& [reason, n] : sum[size_t(mode) * bins.size() + b].falseAlarmReasons)
                    if (verbose)
                        std::printf("  false alarms: %u \"%s\"\n", n, reason.c_str());
            }
        std::fflush(stdout);
    }
    // Over every volume: with the high words cleared only where all were FAT32.
    for (int mode = 0; ran > 1 && mode < (cleared && fat32Only ? 2 : 1); ++mode)
        for (size_t b = 0; b < bins.size(); ++b)
            row("total", mode, b, total[size_t(mode) * bins.size() + b]);
    return 0;
}
