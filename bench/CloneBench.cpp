// Disk-clone time and memory against `dd bs=4M conv=fsync` on the same source
// and target folder. The source is a file of random data (written once, then
// dropped from the page cache before every run, so that each run reads it
// from the disk); the clone is the clone edition's run through the harness
// (`kvprobe clone`, found beside this program), in a process of its own so
// that its peak RSS is its own.
//
// bench_clone [--gib N] [--small-gib M] [--folder DIR] [--runs R] [--kvprobe PATH]
//   times dd and the clone of an N GiB source (default 4) R times each
//   (default 3, the median shown), alternating; then prints the clone's peak
//   RSS for an M GiB source (default 1) beside that for N GiB, which stay
//   alike when memory is flat in the source's size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "XorShift.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct RunResult {
    double seconds = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Runs a program (no shell) with standard output and error to /dev/null.
RunResult Spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    RunResult r;
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        return r;
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKiB = use.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    posix_spawn_file_actions_destroy(&actions);
    return r;
}

bool WriteSource(const std::string& path, uint64_t bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> block(8 << 20);
    XorShift64 rng{0x2545F4914F6CDD1Dull};
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            const uint64_t v = rng.Next();
            std::memcpy(&block[i], &v, 8);
        }
        if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
            return close(fd), false;
    }
    return fsync(fd) == 0 && close(fd) == 0;
}

// Out of the page cache: the next read comes from the disk.
void DropCached(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string Beside(const char* self, const char* name)
{
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(self).parent_path() : exe.parent_path()) / name;
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t gib = 4, smallGib = 1;
    int runs = 3;
    std::string folder = fs::temp_directory_path().string();
    std::string probe = Beside(argv[0], "kvprobe");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--gib")
            gib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--small-gib")
            smallGib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--folder")
            folder = argv[i + 1];
        else if (opt == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (opt == "--kvprobe")
            probe = argv[i + 1];
        else
            return std::fprintf(stderr, "unknown option %s\n", opt.c_str()), 2;
    }
    const fs::path root = fs::path(folder) / "kv-clone-bench";
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string source = (root / "source.img").string(), small = (root / "small.img").string();
    const std::string ddTarget = (root / "dd.img").string(), cloneTarget = (root / "clone.KVD").string();
    if (!WriteSource(source, gib << 30) || !WriteSource(small, smallGib << 30)) {
        std::fprintf(stderr, "cannot write the sources in %s\n", root.c_str());
        return 1;
    }

    std::vector<double> dd, clone;
    long rssLarge = 0;
    for (int r = 0; r < runs; ++r) {
        for (int which = 0; which < 2; ++which) {
            fs::remove(ddTarget);
            fs::remove(cloneTarget);
            DropCached(source);
            sync();
            if (which == 0) {
                const RunResult d = Spawn({"dd", "if=" + source, "of=" + ddTarget, "bs=4M", "conv=fsync"});
                if (d.status != 0)
                    return std::fprintf(stderr, "dd failed\n"), 1;
                dd.push_back(d.seconds);
            } else {
                const RunResult c = Spawn({probe, "clone", source, cloneTarget});
                if (c.status != 0)
                    return std::fprintf(stderr, "%s clone failed (%d)\n", probe.c_str(), c.status), 1;
                clone.push_back(c.seconds);
                rssLarge = std::max(rssLarge, c.maxRssKiB);
            }
        }
    }
    fs::remove(cloneTarget);
    DropCached(small);
    sync();
    const RunResult smallRun = Spawn({probe, "clone", small, cloneTarget});
    const double bytes = double(gib << 30);
    std::printf("source %llu GiB in %s, median of %d runs\n", static_cast<unsigned long long>(gib), root.c_str(),
                runs);
    std::printf("dd bs=4M conv=fsync: %.2f s = %.0f MB/s\n", Median(dd), bytes / 1e6 / Median(dd));
    std::printf("kvprobe clone:       %.2f s = %.0f MB/s   (%.2fx dd)\n", Median(clone),
                bytes / 1e6 / Median(clone), Median(clone) / Median(dd));
    std::printf("clone peak RSS: %.1f MiB for %llu GiB, %.1f MiB for %llu GiB (exit %d)\n", smallRun.maxRssKiB / 1024.0,
                static_cast<unsigned long long>(smallGib), rssLarge / 1024.0, static_cast<unsigned long long>(gib),
                smallRun.status);
    fs::remove_all(root);
    return 0;
}
