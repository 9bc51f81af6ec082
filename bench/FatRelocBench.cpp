// Deleted FAT32 files whose entries kept or lost the high word of their
// first cluster, listed through the FAT parser as `kvprobe list` does.
//
// bench_fat_reloc notes [--folder DIR] [--notes N] [--gib G] [--stop-ms MS] [--probe PATH]
//   A sparse volume of G GiB (default 128; mkfs.fat -F 32 -s 8) with N notes
//   (default 2,000) in four folders: listed before the delete, then after
//   mdel with the notes' clusters zeroed, as TRIM leaves flash. Prints the
//   seconds and the reads of each listing, and how long a listing takes to
//   end after its run word is set to stop MS ms in (default 20). With the
//   harness beside this program (or --probe), `kvprobe list` is timed too.
// bench_fat_reloc sticks [--folder DIR] [--seeds N] [--deleted K] [--batch B] [--shuffled]
//   The bulk-copied sticks of tests/support/FatStick.h, seeds 1..N (default
//   12) with the times of a copy at 20 MB/s, with one time for all and with
//   the times mcopy takes from the clock, K files deleted (default 45), the
//   files copied B at a time into the folders in turn (default: folder after
//   folder), each folder's entries in another order than on disk
//   (--shuffled): how many
//   deleted files come back byte for byte with their high words kept and
//   cleared, and how many are given bytes inside another deleted file's run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "ChildRun.h"
#include "ParseFileSystem/BootSector.h"
#include "device/DevHandle.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "engine/EngineSetup.h"
#include "support/FatStick.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int g_argc = 0;
char** g_argv = nullptr;

// The record's device as the program reads it (DevHandle: pieces, read
// counters, Stop between pieces), its reads counted.
class CountedSource final : public kv::SectorSource {
public:
    explicit CountedSource(DevHandle& dev) : m_dev(dev) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        reads.fetch_add(1, std::memory_order_relaxed);
        return m_dev.ReadSectors(buffer, first, count);
    }
    uint64_t LastSector() const override { return m_dev.lastSector; }
    DevHandle* Handle() override { return &m_dev; }
    std::atomic<uint64_t> reads{0};

private:
    DevHandle& m_dev;
};

PartInfo Record(const std::string& image)
{
    PartInfo part;
    part.devicePath = kv::W(image);
    part.kind = PART_KIND_VOLUME;
    std::vector<uint8_t> head(512, 0);
    const int fd = open(image.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)!pread(fd, head.data(), 512, 0);
        close(fd);
    }
    std::copy(head.begin(), head.end(), part.bootSector);
    part.sectorCount = fs::file_size(image) / 512;
    part.fileSystem = BootSectorFileSys(head);
    return part;
}

struct Listing {
    double seconds = 0;
    uint64_t reads = 0;
    uint32_t nodes = 0;
    int result = 0;
};

// One parse; with stopMs, the run word is set to stop that long after the
// start, and the seconds are those from the stop to the parse's end.
Listing List(const std::string& image, int stopMs = -1, PartInfo* out = nullptr)
{
    PartInfo part = Record(image);
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return {};
    CountedSource source(dev);
    std::atomic<int> run{RUN_STATE_RUN};
    const kv::ParseEnv env = kv::ParseEnv::From(kv::EngineOptions{}, nullptr);
    Listing l;
    std::atomic<bool> ended{false};
    Clock::time_point stopAt{};
    std::thread stopper;
    if (stopMs >= 0)
        stopper = std::thread([&] {
            const auto until = Clock::now() + std::chrono::milliseconds(stopMs);
            while (!ended.load() && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            stopAt = Clock::now();
            run.store(RUN_STATE_STOP);
        });
    const auto t0 = Clock::now();
    l.result = ParseFatVolume(&run, source, part, env);
    const auto t1 = Clock::now();
    ended = true;
    if (stopper.joinable())
        stopper.join();
    l.seconds = std::chrono::duration<double>(t1 - (stopMs >= 0 ? std::max(stopAt, t0) : t0)).count();
    if (stopMs >= 0 && stopAt >= t1)
        l.seconds = -1; // ended before the stop
    l.reads = source.reads.load();
    l.nodes = part.NodeCount();
    dev.Close();
    if (out)
        *out = std::move(part);
    return l;
}

int Notes(const fs::path& folder, uint64_t notes, uint64_t gib, int stopMs, const std::string& probe)
{
    const std::string tag = std::to_string(getpid());
    const fs::path image = folder / ("fatreloc-notes-" + tag + ".img"), src = folder / ("fatreloc-notes-src-" + tag);
    fs::remove(image);
    fs::remove_all(src);
    std::printf("volume      %llu GiB, mkfs.fat -F 32 -s 8, %llu notes in 4 folders\n", (unsigned long long)gib,
                (unsigned long long)notes);
    if (!fatstick::Run("truncate -s " + std::to_string(gib) + "G " + fatstick::Quote(image.string()) +
                       " && mkfs.fat -F 32 -s 8 " + fatstick::Quote(image.string()) + " >/dev/null")
             .empty())
        return 1;
    for (int d = 0; d < 4; ++d) {
        fs::create_directories(src / ("notes" + std::to_string(d)));
        if (!fatstick::Mtools(image, "mmd", "::notes" + std::to_string(d)).empty())
            return 1;
    }
    for (int d = 0; d < 4; ++d) {
        for (uint64_t i = uint64_t(d); i < notes; i += 4) {
            const fs::path p = src / ("notes" + std::to_string(d)) / ("note " + std::to_string(i) + ".txt");
            FILE* f = std::fopen(p.c_str(), "w");
            for (uint64_t line = 0; line < 10 + i % 90; ++line)
                std::fprintf(f, "note %llu, line %llu: nothing much to say\n", (unsigned long long)i,
                             (unsigned long long)line);
            std::fclose(f);
        }
        // The shell expands the folder's names: one command line of them all
        // would pass the kernel's limit on one argument at a few thousand.
        const std::string folder = (src / ("notes" + std::to_string(d))).string();
        const std::string e =
            fatstick::Mtools(image, "mcopy", fatstick::Quote(folder) + "/* ::notes" + std::to_string(d) + "/");
        if (!e.empty()) {
            std::fprintf(stderr, "%s\n", e.c_str());
            return 1;
        }
    }
    fs::remove_all(src);
    std::map<std::string, std::vector<uint32_t>> where;
    for (int d = 0; d < 4; ++d) {
        std::string text;
        fatstick::Mtools(image, "mshowfat", fatstick::Quote("::/notes" + std::to_string(d) + "/*"), &text);
        fatstick::ReadShowfat(text, where);
    }
    // Medians of three: the machine is shared.
    auto probeList = [&] {
        if (probe.empty())
            return -1.0;
        std::vector<double> t;
        for (int i = 0; i < 3; ++i) {
            const ChildRun run = RunChild({probe, "list", image.string()});
            t.push_back(run.status == 0 ? run.seconds : -1);
        }
        std::sort(t.begin(), t.end());
        return t[1];
    };
    auto list = [&] {
        std::vector<Listing> l;
        for (int i = 0; i < 3; ++i)
            l.push_back(List(image.string()));
        std::sort(l.begin(), l.end(), [](const Listing& a, const Listing& b) { return a.seconds < b.seconds; });
        return l[1];
    };
    const Listing before = list();
    const double probeBefore = probeList();

    for (int d = 0; d < 4; ++d)
        if (!fatstick::Mtools(image, "mdel", fatstick::Quote("::/notes" + std::to_string(d) + "/*")).empty())
            return 1;
    uint8_t boot[512] = {};
    {
        const int fd = open(image.c_str(), O_RDONLY);
        (void)!pread(fd, boot, 512, 0);
        close(fd);
    }
    uint32_t fatSectors = 0;
    std::memcpy(&fatSectors, boot + 36, 4);
    const uint64_t spc = boot[13], dataStart = (uint32_t(boot[14]) | uint32_t(boot[15]) << 8) + uint64_t(boot[16]) * fatSectors;
    const int fd = open(image.c_str(), O_RDWR);
    uint64_t zeroed = 0;
    for (const auto& [path, clusters] : where) {
        if (path.find("/note ") == std::string::npos)
            continue;
        bool all = true;
        for (uint32_t c : clusters)
            all &= fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t((dataStart + (c - 2) * spc) * 512),
                             off_t(spc * 512)) == 0;
        zeroed += all;
    }
    close(fd);
    const Listing after = list();
    const double probeAfter = probeList();

    std::printf("notes zeroed %llu\n", (unsigned long long)zeroed);
    std::printf("listing     before the delete %.3f s, %llu reads, %u nodes\n", before.seconds,
                (unsigned long long)before.reads, before.nodes);
    std::printf("            after, clusters zeroed %.3f s, %llu reads, %u nodes (%.2f x)\n", after.seconds,
                (unsigned long long)after.reads, after.nodes, after.seconds / before.seconds);
    // Stop at the given time into the listing, and at a third, half and
    // nine tenths of its length.
    std::vector<int> stops = {stopMs};
    for (int part : {3, 2})
        stops.push_back(int(after.seconds * 1000 / part));
    stops.push_back(int(after.seconds * 900));
    for (int ms : stops) {
        const Listing stopped = List(image.string(), ms);
        if (stopped.seconds < 0)
            std::printf("stop        set %d ms in: the listing had ended before\n", ms);
        else
            std::printf("stop        set %d ms in: the listing ended %.3f s later, after %llu reads\n", ms,
                        stopped.seconds, (unsigned long long)stopped.reads);
    }
    if (!probe.empty())
        std::printf("kvprobe list before %.3f s, after %.3f s\n", probeBefore, probeAfter);
    fs::remove(image);
    return after.result == 1 ? 0 : 1;
}

std::vector<uint8_t> Bytes(const PartInfo& part, uint32_t id, const std::string& image,
                           std::vector<std::pair<uint64_t, uint64_t>>& ranges)
{
    std::vector<FileRun> runs;
    std::vector<uint8_t> out;
    ranges.clear();
    if (!GetFatFileRuns(part, id, runs))
        return out;
    const int fd = open(image.c_str(), O_RDONLY);
    for (const FileRun& r : runs) {
        ranges.push_back({r.startSector, r.startSector + r.sectorCount});
        std::vector<uint8_t> chunk(r.sectorCount * 512);
        (void)!pread(fd, chunk.data(), chunk.size(), off_t(r.startSector * 512));
        out.insert(out.end(), chunk.begin(), chunk.end());
    }
    close(fd);
    out.resize(std::min<size_t>(out.size(), size_t(part.GetNode(id)->size)));
    return out;
}

std::string PathOf(const PartInfo& part, uint32_t id)
{
    std::string out;
    for (int steps = 0; id != NODE_ID_ROOT && steps < 100; ++steps) {
        const FileNode* n = part.GetNode(id);
        if (!n)
            return {};
        out = kv::U8(n->Name()) + (out.empty() ? "" : "/" + out);
        id = n->parentId;
    }
    return out;
}

struct Tally {
    uint64_t deleted = 0, exact = 0, none = 0, inOther = 0;
};

Tally Check(const fs::path& image, const fatstick::Stick& stick, std::string& wrong)
{
    PartInfo part;
    List(image.string(), -1, &part);
    std::map<std::string, const fatstick::File*> gone;
    for (const fatstick::File& f : stick.files)
        if (f.deleted)
            gone[f.path] = &f;
    Tally t;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id) {
        const FileNode* n = part.GetNode(id);
        if (!n || n->IsLive() || n->IsDir())
            continue;
        const auto it = gone.find(PathOf(part, id));
        if (it == gone.end())
            continue;
        ++t.deleted;
        const std::vector<uint8_t> bytes = Bytes(part, id, image.string(), ranges);
        if (ranges.empty())
            ++t.none;
        else if (bytes == fatstick::Bytes(it->second->size, it->second->seed))
            ++t.exact;
        bool inOther = false;
        for (const auto& [first, end] : ranges)
            for (const auto& [path, f] : gone) {
                const uint64_t a = stick.dataStart + uint64_t(f->cluster - 2) * stick.spc;
                const uint64_t b = a + uint64_t(f->clusters) * stick.spc;
                inOther |= path != it->first && first < b && a < end;
            }
        if (inOther) {
            ++t.inOther;
            wrong += " " + it->first + "@" + std::to_string(uint32_t(n->runInfo)) + "(own " +
                     std::to_string(it->second->cluster) + ")";
        }
    }
    return t;
}

int Sticks(const fs::path& folder, uint32_t seeds, uint32_t deleted, uint32_t batch, bool shuffled)
{
    std::printf("%-6s %-10s | %-26s | %-26s\n", "seed", "times", "kept: exact/none/in other", "cleared: exact/none/in other");
    static const char* const kTimes[] = {"copy", "one", "clock"};
    Tally sum[3][2];
    for (int same = 0; same < 3; ++same)
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            const fs::path work = folder / ("fatreloc-stick-" + std::to_string(getpid()));
            fs::create_directories(work);
            const fs::path image = work / "stick.img";
            fatstick::Stick stick;
            if (std::string e = fatstick::Make(image, work,
                                                {.seed = seed, .sameSecond = same == 1, .clock = same == 2, .batch = batch, .shuffled = shuffled,
                                                 .folders = Arg(g_argc, g_argv, "--folders") ? uint32_t(std::atoi(Arg(g_argc, g_argv, "--folders"))) : 8,
                                                 .deleted = deleted},
                                                stick);
                !e.empty()) {
                std::fprintf(stderr, "%s\n", e.c_str());
                return 1;
            }
            std::string wrongKept, wrongCleared;
            const Tally kept = Check(image, stick, wrongKept);
            fatstick::ClearDeletedHighWords(image, stick);
            const Tally cleared = Check(image, stick, wrongCleared);
            std::printf("%-6u %-10s | %3llu: %3llu/%3llu/%3llu          | %3llu: %3llu/%3llu/%3llu%s%s\n", seed,
                        kTimes[same], (unsigned long long)kept.deleted, (unsigned long long)kept.exact,
                        (unsigned long long)kept.none, (unsigned long long)kept.inOther,
                        (unsigned long long)cleared.deleted, (unsigned long long)cleared.exact,
                        (unsigned long long)cleared.none, (unsigned long long)cleared.inOther,
                        wrongKept.empty() ? "" : ("  kept wrong:" + wrongKept).c_str(),
                        wrongCleared.empty() ? "" : ("  cleared wrong:" + wrongCleared).c_str());
            for (int k = 0; k < 2; ++k) {
                Tally& s = sum[same][k];
                const Tally& t = k ? cleared : kept;
                s.deleted += t.deleted;
                s.exact += t.exact;
                s.none += t.none;
                s.inOther += t.inOther;
            }
            fs::remove_all(work);
        }
    for (int same = 0; same < 3; ++same)
        for (int k = 0; k < 2; ++k) {
            const Tally& s = sum[same][k];
            std::printf("total %-5s %-8s deleted %llu, exact %llu, no data %llu, in another deleted file %llu\n",
                        kTimes[same], k ? "cleared" : "kept", (unsigned long long)s.deleted,
                        (unsigned long long)s.exact, (unsigned long long)s.none, (unsigned long long)s.inOther);
        }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    InstallEngine();
    g_argc = argc;
    g_argv = argv;
    const std::string mode = argc > 1 ? argv[1] : "notes";
    const fs::path folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : "/dev/shm";
    if (mode == "sticks")
        return Sticks(folder, Arg(argc, argv, "--seeds") ? uint32_t(std::atoi(Arg(argc, argv, "--seeds"))) : 12,
                      Arg(argc, argv, "--deleted") ? uint32_t(std::atoi(Arg(argc, argv, "--deleted"))) : 45,
                      Arg(argc, argv, "--batch") ? uint32_t(std::atoi(Arg(argc, argv, "--batch"))) : 0,
                      Flag(argc, argv, "--shuffled"));
    std::string probe = Arg(argc, argv, "--probe") ? Arg(argc, argv, "--probe") : "";
    if (probe.empty()) {
        const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "kvprobe";
        if (fs::exists(beside))
            probe = beside.string();
    }
    return Notes(folder, Arg(argc, argv, "--notes") ? std::strtoull(Arg(argc, argv, "--notes"), nullptr, 10) : 2000,
                 Arg(argc, argv, "--gib") ? std::strtoull(Arg(argc, argv, "--gib"), nullptr, 10) : 128,
                 Arg(argc, argv, "--stop-ms") ? std::atoi(Arg(argc, argv, "--stop-ms")) : 20, probe);
}
