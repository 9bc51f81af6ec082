// Deep-scan throughput against the plain read of the same file. The image is
// random data with whole small files planted at sector boundaries (pictures,
// archives, sound, documents), held in the page cache (/dev/shm by default).
// For 1, 2 and all processors (the process is bound to that many), it prints
// the MB/s of reading the file with 8 MiB reads (as `dd bs=8M` does) beside
// the MB/s of the whole deep scan, from the driver's start to its results
// (what `kvprobe scan` times), and their ratio, with the time to the end of
// reading and the processor time of the whole scan; then the classification
// rate of blocks already in memory.
//
// bench_scan [--mib N] [--files N] [--folder DIR] [--runs N]
//   N files in an image of N MiB (default 300 in 2048); each figure is the
//   median of --runs runs (default 3).
// bench_scan --sparse-gib N [--folder DIR]
//   scans a sparse image of N GiB (holes only) and prints the peak RSS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "BenchScan.h"
#include "engine/EngineSetup.h"
#include "scan/ScanRun.h"
#include "XorShift.h"
#include "scan/core/BlockSweep.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"

using Clock = std::chrono::steady_clock;

namespace {

struct BenchHost : ScanHost {
    Clock::time_point readingDone{};
    void SendMainMessage(uint32_t message, ScanRunState&) override
    {
        if (message == WM_RESULT_REBUILD_BEGIN)
            readingDone = Clock::now();
    }
    int ShowMessage(const WString&, const WString&, const WString&) override { return 0; }
};

XorShift64 g_rng{0x9E3779B97F4A7C15ull};
uint64_t Next() { return g_rng.Next(); }

void Random(uint8_t* p, size_t n)
{
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = Next();
        std::memcpy(p + i, &v, 8);
    }
}

void Le16(std::vector<uint8_t>& f, size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); }
void Le32(std::vector<uint8_t>& f, size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); }
void Put(std::vector<uint8_t>& f, size_t at, const char* s) { std::memcpy(f.data() + at, s, std::strlen(s)); }

// One whole file of the k-th kind, of 2 to 14 KiB.
std::vector<uint8_t> PlantedFile(uint64_t k)
{
    const size_t size = 2048 + size_t(Next() % 12) * 1024;
    std::vector<uint8_t> f(size);
    Random(f.data(), size);
    switch (k % 7) {
    case 0: { // JPEG: JFIF segment, scan header, entropy data without markers, end
        const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                                0xFF, 0xDA, 0, 8, 1, 1, 0, 0};
        std::memcpy(f.data(), head, sizeof head);
        for (size_t i = sizeof head; i < size - 2; ++i)
            if (f[i] == 0xFF)
                f[i] = 0;
        f[size - 2] = 0xFF;
        f[size - 1] = 0xD9;
        break;
    }
    case 1: { // ZIP: one stored member, its central record and the end record
        const size_t data = size - 30 - 5 - 46 - 5 - 22;
        std::fill(f.begin(), f.begin() + 30, 0);
        Le32(f, 0, 0x04034B50);
        Le16(f, 4, 10);
        Le32(f, 18, uint32_t(data));
        Le32(f, 22, uint32_t(data));
        Le16(f, 26, 5);
        Put(f, 30, "a.txt");
        const size_t c = 35 + data;
        std::fill(f.begin() + long(c), f.end(), 0);
        Le32(f, c, 0x02014B50);
        Le16(f, c + 4, 20);
        Le16(f, c + 6, 10);
        Le32(f, c + 20, uint32_t(data));
        Le32(f, c + 24, uint32_t(data));
        Le16(f, c + 28, 5);
        Put(f, c + 46, "a.txt");
        const size_t e = c + 51;
        Le32(f, e, 0x06054B50);
        Le16(f, e + 8, 1);
        Le16(f, e + 10, 1);
        Le32(f, e + 12, 51);
        Le32(f, e + 16, uint32_t(c));
        break;
    }
    case 2: // BMP: its length in the header
        std::fill(f.begin(), f.begin() + 54, 0);
        Put(f, 0, "BM");
        Le32(f, 2, uint32_t(size));
        Le32(f, 10, 54);
        Le32(f, 14, 40);
        break;
    case 3: // WAV: RIFF length
        Put(f, 0, "RIFF");
        Le32(f, 4, uint32_t(size - 8));
        Put(f, 8, "WAVEfmt ");
        break;
    case 4: // PNG (no length reader: it ends at the next hit)
        Put(f, 0, "\x89PNG\r\n\x1A\n");
        break;
    case 5: // PDF
        Put(f, 0, "%PDF-1.4\n");
        Put(f, size - 6, "%%EOF\n");
        break;
    default: // GIF
        Put(f, 0, "GIF89a");
        f[size - 1] = 0x3B;
        break;
    }
    return f;
}

// Random data with `files` whole files planted at even, sector-aligned
// steps.
bool MakeImage(const std::string& path, uint64_t bytes, uint64_t files)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const uint64_t step = files ? bytes / files / kSectorBytes * kSectorBytes : bytes;
    std::vector<uint8_t> block(kBlockBytes), carry;
    uint64_t next = step / 2 / kSectorBytes * kSectorBytes, planted = 0;
    for (uint64_t off = 0; off < bytes; off += kBlockBytes) {
        Random(block.data(), block.size());
        // The tail of a file planted across the block boundary.
        std::memcpy(block.data(), carry.data(), carry.size());
        carry.clear();
        while (planted < files && next < off + kBlockBytes) {
            const std::vector<uint8_t> f = PlantedFile(planted);
            const size_t at = size_t(next - off), n = std::min(f.size(), block.size() - at);
            std::memcpy(block.data() + at, f.data(), n);
            carry.assign(f.begin() + long(n), f.end());
            ++planted;
            next += step;
        }
        if (::pwrite(fd, block.data(), block.size(), off_t(off)) != ssize_t(block.size()))
            return false;
    }
    ::close(fd);
    return true;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Binds the calling thread (and the threads it starts) to the first n
// processors it may run on; 0 restores all of them.
cpu_set_t g_allCpus;
void UseCpus(unsigned n)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned taken = 0;
    for (int c = 0; c < CPU_SETSIZE && (n == 0 || taken < n); ++c)
        if (CPU_ISSET(c, &g_allCpus)) {
            CPU_SET(c, &set);
            ++taken;
        }
    ::sched_setaffinity(0, sizeof set, &set);
}

// The file read to its end with 8 MiB reads into one buffer.
double PlainRead(const std::string& path)
{
    void* buffer = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const auto start = Clock::now();
    while (::read(fd, buffer, kBlockBytes) > 0) {
    }
    const double s = Seconds(start, Clock::now());
    ::close(fd);
    ::munmap(buffer, kBlockBytes);
    return s;
}

double CpuSeconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct ScanFigures {
    double whole = 0, reading = 0, cpu = 0;
    size_t entries = 0, complete = 0;
};

ScanFigures Scan(const std::string& path, uint64_t bytes)
{
    PartInfo device;
    device.devicePath = kv::W(path);
    device.sectorCount = device.deviceSectors = bytes / kSectorBytes;
    device.kind = PART_KIND_IMAGE_FILE;
    BenchHost host;
    const double cpuStart = CpuSeconds();
    Clock::time_point start;
    ScanFigures r;
    r.whole = RunImageScan(device, host, &start);
    r.cpu = CpuSeconds() - cpuStart;
    r.reading = Seconds(start, host.readingDone);
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            for (const SectorInfo& e : *list) {
                ++r.entries;
                if (e.subKind == EXTENT_COMPLETE)
                    ++r.complete;
            }
    FreeSectorInfoStore();
    return r;
}

long PeakRssMiB()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

int SparseRss(const std::string& folder, uint64_t gib)
{
    const std::string image = folder + "/kv_scan_bench_sparse.img";
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(gib << 30)) != 0) {
        std::perror(image.c_str());
        return 1;
    }
    ::close(fd);
    const long before = PeakRssMiB();
    const ScanFigures f = Scan(image, gib << 30);
    ::unlink(image.c_str());
    std::printf("sparse image of %llu GiB: whole scan %.1f s (%.1f MB/s), peak RSS %ld MiB (%ld MiB before the "
                "scan)\n",
                (unsigned long long)gib, f.whole, double(gib << 30) / 1e6 / f.whole, PeakRssMiB(), before);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    InstallEngine();
    ::sched_getaffinity(0, sizeof g_allCpus, &g_allCpus);
    const std::string folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : "/dev/shm";
    if (const char* sparse = Arg(argc, argv, "--sparse-gib"))
        return SparseRss(folder, std::strtoull(sparse, nullptr, 10));
    const uint64_t mib = Arg(argc, argv, "--mib") ? std::strtoull(Arg(argc, argv, "--mib"), nullptr, 10) : 2048;
    const uint64_t files = Arg(argc, argv, "--files") ? std::strtoull(Arg(argc, argv, "--files"), nullptr, 10) : 300;
    const int runs = Arg(argc, argv, "--runs") ? std::max(1, std::atoi(Arg(argc, argv, "--runs"))) : 3;
    const std::string image = folder + "/kv_scan_bench.img";
    const uint64_t bytes = mib << 20;
    if (!MakeImage(image, bytes, files)) {
        std::perror(image.c_str());
        return 1;
    }

    const unsigned all = unsigned(CPU_COUNT(&g_allCpus));
    std::vector<unsigned> cpuCounts = {1, 2, all};
    cpuCounts.erase(std::unique(cpuCounts.begin(), cpuCounts.end()), cpuCounts.end());
    std::printf("image: %s, %llu MiB, %llu whole files planted; median of %d runs\n", image.c_str(),
                (unsigned long long)mib, (unsigned long long)files, runs);
    std::printf("%-5s %10s %10s %6s %12s %9s %8s %9s\n", "cpus", "read MB/s", "scan MB/s", "ratio", "to read end",
                "scan cpu", "entries", "complete");
    const double mb = double(bytes) / 1e6;
    for (unsigned n : cpuCounts) {
        UseCpus(n);
        std::vector<double> reads, wholes, readings, cpus;
        ScanFigures f;
        for (int k = 0; k < runs; ++k) {
            reads.push_back(PlainRead(image));
            f = Scan(image, bytes);
            wholes.push_back(f.whole);
            readings.push_back(f.reading);
            cpus.push_back(f.cpu);
        }
        const double read = Median(reads), whole = Median(wholes);
        std::printf("%-5u %10.1f %10.1f %6.2f %10.3f s %7.2f s %8zu %9zu\n", n, mb / read, mb / whole, read / whole,
                    Median(readings), Median(cpus), f.entries, f.complete);
    }
    UseCpus(0);

    // Blocks already in memory: the classification alone, on one thread and
    // with the pool of a run.
    ReadRingBlock* b = AllocReadRingBlock();
    const int fd = ::open(image.c_str(), O_RDONLY);
    const ssize_t got = ::pread(fd, b->data, kBlockBytes, 0);
    ::close(fd);
    (void)got;
    const ScanSnapshotPtr scan = CurrentScan();
    ScanRunState rs{RUN_STATE_RUN};
    DeepScanProgress progress;
    std::vector<SectorInfo> entries;
    auto classify = [&](int rounds) {
        const auto start = Clock::now();
        for (int k = 0; k < rounds; ++k) {
            b->firstLba = uint64_t(k % 200) * kBlockSectors;
            entries.clear();
            int mftHits = 0;
            HandNewReadData(rs, progress, *scan, *b, entries, mftHits);
            for (SectorInfo& e : entries)
                FreeSectorInfo(e);
        }
        return rounds * double(kBlockBytes) / 1e6 / Seconds(start, Clock::now());
    };
    const double one = classify(64);
    double pooled;
    {
        ScopedSweepPool pool(ClassifyThreads());
        pooled = classify(64);
    }
    FreeReadRingBlock(b);
    FreeSectorInfoStore();
    ::unlink(image.c_str());
    std::printf("classify in memory: %.1f MB/s on 1 thread, %.1f MB/s on %u\n", one, pooled, ClassifyThreads());
    return 0;
}
