// Deep-scan throughput: a 2 GiB image of random data with planted file
// headers in /dev/shm (page cache), scanned by the real driver, reader and
// worker. Prints the scan's MB/s beside the MB/s of `cat FILE > /dev/null` on
// the same file, and the classification rate of one core on blocks already in
// memory. Usage: bench_scan [MiB] [folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ScanSave/EngineSetup.h"
#include "scan/ReadRing.h"
#include "scan/ScanClassify.h"
#include "scan/ScanHost.h"
#include "scan/ScanRun.h"
#include "scan/ScanState.h"
#include "scan/SectorInfoStore.h"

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

uint64_t g_rng = 0x9E3779B97F4A7C15ull;
uint64_t Next()
{
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    return g_rng;
}

// Random sectors; every 2048th sector starts with one of a few headers.
void FillBlock(std::vector<uint8_t>& block, uint64_t& planted)
{
    static const std::vector<std::vector<uint8_t>> heads = {
        {0xFF, 0xD8, 0xFF, 0xE0}, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, {'%', 'P', 'D', 'F', '-', '1', '.'},
        {0x50, 0x4B, 3, 4}, {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'}};
    auto* words = reinterpret_cast<uint64_t*>(block.data());
    for (size_t i = 0; i < block.size() / 8; ++i)
        words[i] = Next();
    for (size_t s = 0; s < block.size() / 512; s += 2048) {
        const auto& h = heads[(s / 2048 + planted) % heads.size()];
        std::memcpy(block.data() + s * 512, h.data(), h.size());
        ++planted;
    }
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

} // namespace

int main(int argc, char** argv)
{
    InstallEngine();
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const std::string folder = argc > 2 ? argv[2] : "/dev/shm";
    const std::string image = folder + "/kv_scan_bench.img";
    const uint64_t bytes = mib << 20;

    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        std::perror(image.c_str());
        return 1;
    }
    std::vector<uint8_t> block(kBlockBytes);
    uint64_t planted = 0;
    for (uint64_t off = 0; off < bytes; off += kBlockBytes) {
        FillBlock(block, planted);
        if (::pwrite(fd, block.data(), block.size(), off_t(off)) != ssize_t(block.size())) {
            std::perror("write");
            return 1;
        }
    }
    ::close(fd);

    // The plain read of the same file.
    const auto catStart = Clock::now();
    const std::string cat = "cat '" + image + "' > /dev/null";
    if (std::system(cat.c_str()) != 0)
        return 1;
    const double catSeconds = Seconds(catStart, Clock::now());

    PartInfo device;
    device.devicePath = kv::W(image);
    device.sectorCount = device.deviceSectors = bytes / kSectorBytes;
    device.kind = PART_KIND_IMAGE_FILE;
    SetCurrentDevice(device);
    InitDeepScanParams();
    BenchHost host;
    SetScanHost(&host);
    ScanRunState rs{RUN_STATE_RUN};
    const auto scanStart = Clock::now();
    std::thread driver = StartDiskScanThread(rs);
    driver.join();
    const double scanSeconds = Seconds(scanStart, host.readingDone);
    const ScanSnapshotPtr scan = CurrentScan();
    size_t headers = 0;
    for (const auto& list : g_SectorInfoStore)
        if (list)
            headers += list->size();

    // One core classifying blocks that are already in memory.
    const uint64_t plantedInImage = planted;
    ReadRingBlock* b = AllocReadRingBlock();
    FillBlock(block, planted);
    std::memcpy(b->data, block.data(), kBlockBytes);
    DeepScanProgress progress;
    std::vector<SectorInfo> entries;
    const int rounds = 64;
    const auto classifyStart = Clock::now();
    for (int k = 0; k < rounds; ++k) {
        b->firstLba = uint64_t(k % 200) * kBlockSectors;
        entries.clear();
        int mftHits = 0;
        HandNewReadData(rs, progress, *scan, *b, entries, mftHits);
        for (SectorInfo& e : entries)
            FreeSectorInfo(e);
    }
    const double classifySeconds = Seconds(classifyStart, Clock::now());
    FreeReadRingBlock(b);
    SetScanHost(nullptr);
    FreeSectorInfoStore();
    ::unlink(image.c_str());

    const double mb = double(bytes) / 1e6;
    std::printf("image: %s, %llu MiB, %llu planted headers, %zu entries found\n", image.c_str(),
                (unsigned long long)mib, (unsigned long long)plantedInImage, headers);
    std::printf("cat > /dev/null : %8.1f MB/s (%.3f s)\n", mb / catSeconds, catSeconds);
    std::printf("deep scan       : %8.1f MB/s (%.3f s), %.2fx the read time\n", mb / scanSeconds, scanSeconds,
                scanSeconds / catSeconds);
    std::printf("classify 1 core : %8.1f MB/s\n", rounds * double(kBlockBytes) / 1e6 / classifySeconds);
    return 0;
}
