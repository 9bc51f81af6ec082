// The camera-video modes on generated cards at three sizes each, beside the
// plain deep scan of the same card: a region of moov atoms nested one per
// sector (the MOV/MP4 mode), transport-stream fragments of the shortest
// length the scan records that never join (the MTS mode), and one recording
// stored in reverse order (the MTS mode). Prints the whole run's time (from
// the driver's start to its results, what `kvprobe scan` times) and the time
// per MiB of card, with its ratio to the smallest card's.
//
// bench_video_rebuild [--folder DIR] [--keep] [--only mov|mts|reversed]
//   cards go to DIR (default /dev/shm); --keep leaves them there, as
//   video-<kind>-<size>.img, for other builds' kvprobe to run on.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "BenchScan.h"
#include "config/EngineOptions.h"
#include "engine/EngineSetup.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "support/VideoCards.h"

using Clock = std::chrono::steady_clock;

namespace {

struct QuietHost : ScanHost {
    void SendMainMessage(uint32_t, ScanRunState&) override {}
    int ShowMessage(const WString&, const WString&, const WString&) override { return 0; }
};

enum class Mode { Plain, Mov, Mts };

// One deep scan of the image in a mode, as kvprobe runs it; its seconds.
double Scan(const std::string& path, uint64_t bytes, Mode mode)
{
    kv::EngineOptions options = *kv::EngineOptionsNow();
    options.movFragRecovery = mode == Mode::Mov;
    options.mtsFragRecovery = mode == Mode::Mts;
    kv::SetEngineOptions(options);
    PartInfo device;
    device.devicePath = kv::W(path);
    device.sectorCount = device.deviceSectors = bytes / kSectorBytes;
    device.kind = PART_KIND_IMAGE_FILE;
    QuietHost host;
    const double s = RunImageScan(device, host);
    FreeSectorInfoStore();
    return s;
}

bool Write(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

struct Card {
    const char* kind;
    std::string size;
    Mode mode;
    std::vector<uint8_t> (*make)(uint64_t);
    uint64_t amount;
};

std::vector<uint8_t> Nested(uint64_t mib) { return kvtest::cards::MakeNestedMoovCard(mib << 20).bytes; }
std::vector<uint8_t> Lone(uint64_t k) { return kvtest::cards::NeverJoiningFragments(uint32_t(k << 10)); }
std::vector<uint8_t> Reversed(uint64_t k)
{
    std::vector<uint8_t> recording;
    return kvtest::cards::ReversedRecording(uint32_t(k << 10), 1 << 20, recording);
}

} // namespace

int main(int argc, char** argv)
{
    InstallEngine();
    const std::string folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : "/dev/shm";
    const std::string only = Arg(argc, argv, "--only") ? Arg(argc, argv, "--only") : "";
    const bool keep = Flag(argc, argv, "--keep");
    const Card cards[] = {
        {"mov", "4 MiB nested", Mode::Mov, &Nested, 4},
        {"mov", "16 MiB nested", Mode::Mov, &Nested, 16},
        {"mov", "32 MiB nested", Mode::Mov, &Nested, 32},
        {"mts", "16k fragments", Mode::Mts, &Lone, 16},
        {"mts", "64k fragments", Mode::Mts, &Lone, 64},
        {"mts", "256k fragments", Mode::Mts, &Lone, 256},
        {"reversed", "4k pieces", Mode::Mts, &Reversed, 4},
        {"reversed", "16k pieces", Mode::Mts, &Reversed, 16},
        {"reversed", "64k pieces", Mode::Mts, &Reversed, 64},
    };
    std::printf("%-9s %-16s %9s %10s %10s %8s %10s\n", "card", "size", "card MiB", "video s", "s per MiB",
                "ratio", "plain s");
    double smallest = 0;
    std::string kind;
    for (const Card& c : cards) {
        if (!only.empty() && only != c.kind)
            continue;
        const std::string path = folder + "/video-" + c.kind + "-" + std::to_string(c.amount) + ".img";
        const std::vector<uint8_t> bytes = c.make(c.amount);
        if (!Write(path, bytes)) {
            std::perror(path.c_str());
            return 1;
        }
        const double mib = double(bytes.size()) / double(1 << 20);
        const double video = Scan(path, bytes.size(), c.mode), plain = Scan(path, bytes.size(), Mode::Plain);
        if (kind != c.kind) {
            kind = c.kind;
            smallest = video / mib;
        }
        std::printf("%-9s %-16s %9.1f %10.3f %10.4f %8.2f %10.3f\n", c.kind, c.size.c_str(), mib, video, video / mib,
                    video / mib / smallest, plain);
        std::fflush(stdout);
        if (!keep)
            ::unlink(path.c_str());
    }
    return 0;
}
