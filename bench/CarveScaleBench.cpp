// The whole deep scan (driver, classification, extent engine, end-of-scan
// steps and results) over crafted images that drive one count high: files
// of one kind back to back, a JPEG header every 32 KiB without a scan, BMP
// headers that each declare half the image, and a tiny FAT32 volume every
// 4 KiB. Each case is scanned at three sizes, each size in a process of its
// own, and the table gives the time per MiB beside the smallest size's (it
// must stay within twice that) and the peak resident memory. For the
// boot-sector case the last column is that peak less the peak of the same
// image without the boot sectors' signatures, the memory the volumes found
// from them cost (it must stay flat); the rest is the scan's own buffers,
// whose extent window fills as more blocks are fed to it.
//
// bench_carve_scale [--case NAME] [--sizes A,B,C] [--folder DIR] [--keep]
//   NAME: asf, rm, mpg, rar, jpg, bmp or boot (default: all); sizes in MiB
//   (default per case); images go to DIR (default /dev/shm) and are removed
//   unless --keep is given (then their paths are printed, for timing another
//   build with `kvprobe scan IMG OUT --list`).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchArgs.h"
#include "BenchScan.h"
#include "config/EngineOptions.h"
#include "device/DevEnum.h"
#include "engine/EngineSetup.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "support/CraftedImages.h"

namespace {

struct QuietHost : ScanHost {
    void SendMainMessage(uint32_t, ScanRunState&) override {}
    int ShowMessage(const WString&, const WString&, const WString&) override { return 0; }
};

struct Figures {
    double seconds = 0;
    long peakMiB = 0;
    uint32_t volumes = 0;
    uint32_t carved = 0;
};

// One scan of the image, as kvprobe runs it: every file type kept and the
// file systems parsed.
Figures ScanOnce(const std::string& path)
{
    kv::EngineOptions options = kv::ReadEngineOptions();
    options.parseFileSys = options.showAllFile = true;
    kv::SetEngineOptions(options);
    InstallEngine();
    PartInfo image;
    Figures f;
    if (!MakeImageFilePartInfo(kv::W(path), image))
        return f;
    QuietHost host;
    f.seconds = RunImageScan(image, host);
    const uint32_t entries = g_ResultSet.EntryCount();
    f.volumes = entries > RESULT_ENTRY_FIRST_PART ? entries - RESULT_ENTRY_FIRST_PART : 0;
    PartInfo carved;
    if (g_ResultSet.GetEntry(RESULT_ENTRY_FINDFILE, carved))
        f.carved = carved.FileCount();
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    f.peakMiB = u.ru_maxrss / 1024;
    return f;
}

// In a child process: each size's peak memory is its own.
bool ScanInChild(const std::string& path, Figures& out)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const Figures f = ScanOnce(path);
        const ssize_t n = ::write(fds[1], &f, sizeof f);
        ::_exit(n == ssize_t(sizeof f) ? 0 : 1);
    }
    ::close(fds[1]);
    const bool ok = pid > 0 && ::read(fds[0], &out, sizeof out) == ssize_t(sizeof out);
    ::close(fds[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint64_t> DefaultSizes(kvtest::Crafted kind)
{
    switch (kind) {
    case kvtest::Crafted::TinyFat32Volumes: return {4, 16, 64};
    case kvtest::Crafted::JpegWithoutScan: return {32, 64, 128};
    default: return {64, 128, 256};
    }
}

std::vector<uint64_t> ParseSizes(const char* text)
{
    std::vector<uint64_t> sizes;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        sizes.push_back(std::strtoull(p, &end, 10));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p)
            break;
    }
    return sizes;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : "/dev/shm";
    const char* only = Arg(argc, argv, "--case");
    const char* sizesArg = Arg(argc, argv, "--sizes");
    const bool keep = Flag(argc, argv, "--keep");
    std::printf("%-5s %6s %9s %9s %7s %9s %8s %8s %9s\n", "case", "MiB", "seconds", "ms/MiB", "vs 1st", "peak MiB",
                "volumes", "carved", "boot MiB");
    int slow = 0;
    for (const kvtest::CraftedKind& k : kvtest::CraftedKinds()) {
        if (only && std::strcmp(only, k.name) != 0)
            continue;
        double first = 0;
        for (uint64_t mib : sizesArg ? ParseSizes(sizesArg) : DefaultSizes(k.kind)) {
            const std::string image = folder + "/kv_carve_" + k.name + "_" + std::to_string(mib) + ".img";
            if (!kvtest::WriteCraftedImage(image, k.kind, mib << 20)) {
                std::perror(image.c_str());
                return 1;
            }
            Figures f;
            if (!ScanInChild(image, f)) {
                std::fprintf(stderr, "%s: the scan failed\n", image.c_str());
                return 1;
            }
            long bootMiB = -1;
            if (k.kind == kvtest::Crafted::TinyFat32Volumes) {
                const std::string plain = folder + "/kv_carve_boot_plain.img";
                Figures without;
                if (!kvtest::WriteCraftedImage(plain, kvtest::Crafted::TinyFat32WithoutBoot, mib << 20) ||
                    !ScanInChild(plain, without)) {
                    std::fprintf(stderr, "%s: the scan failed\n", plain.c_str());
                    return 1;
                }
                ::unlink(plain.c_str());
                bootMiB = f.peakMiB - without.peakMiB;
            }
            const double perMiB = f.seconds * 1000 / double(mib);
            if (first == 0)
                first = perMiB;
            const double ratio = perMiB / first;
            slow += ratio > 2;
            std::printf("%-5s %6llu %9.3f %9.3f %7.2f %9ld %8u %8u", k.name, (unsigned long long)mib, f.seconds, perMiB,
                        ratio, f.peakMiB, f.volumes, f.carved);
            if (bootMiB >= 0)
                std::printf(" %9ld", bootMiB);
            std::printf("%s\n", ratio > 2 ? "  SLOW" : "");
            std::fflush(stdout);
            if (keep)
                std::printf("      kept %s\n", image.c_str());
            else
                ::unlink(image.c_str());
        }
    }
    return slow ? 1 : 0;
}
