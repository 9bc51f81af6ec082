// Peak memory of a resumed scan against a fresh scan of the same image. The
// image is random data with a small whole JPEG every 2 KiB (400k carved files
// in the default 800 MiB). One scan is saved at its end, then a fresh scan
// and a scan that resumes the saved one run in processes of their own
// (`kvprobe scan --count`, found beside this program), and their peak RSS is
// printed side by side with their times.
//
// bench_resume_memory [--mib N] [--folder DIR] [--kvprobe PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ChildRun.h"
#include "XorShift.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kFileBytes = 2048;

struct RunResult : ChildRun {
    std::string lastLine;
};

// Runs kvprobe with its output into a file; the last line is its summary.
RunResult Spawn(const std::vector<std::string>& args, const std::string& outFile)
{
    RunResult r;
    static_cast<ChildRun&>(r) = RunChild(args, outFile);
    std::ifstream in(outFile);
    for (std::string line; std::getline(in, line);)
        r.lastLine = line;
    return r;
}

// Random bytes with a JPEG (start marker, JFIF segment, scan header, entropy
// data free of markers, end marker) at the start of every 2 KiB.
bool WriteImage(const std::string& path, uint64_t mib)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    XorShift64 rng{0x9E3779B97F4A7C15ull};
    std::vector<uint8_t> block(8 << 20);
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
                            0xFF, 0xDA, 0, 8, 1, 1, 0, 0};
    for (uint64_t done = 0; done < (mib << 20); done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            const uint64_t v = rng.Next() & 0x7F7F7F7F7F7F7F7Full; // never a 0xFF marker byte
            std::memcpy(&block[i], &v, 8);
        }
        for (size_t at = 0; at < block.size(); at += kFileBytes) {
            std::memcpy(&block[at], head, sizeof head);
            block[at + 1500] = 0xFF;
            block[at + 1501] = 0xD9;
        }
        if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
            return close(fd), false;
    }
    return close(fd) == 0;
}

std::string Field(const std::string& line, const char* key)
{
    const size_t at = line.find(std::string("\"") + key + "\":");
    if (at == std::string::npos)
        return "?";
    const size_t from = at + std::strlen(key) + 3;
    return line.substr(from, line.find_first_of(",}", from) - from);
}

} // namespace

int main(int argc, char** argv)
{
    uint64_t mib = 800;
    std::string folder = fs::temp_directory_path().string();
    std::error_code ec;
    std::string probe = (fs::read_symlink("/proc/self/exe", ec).parent_path() / "kvprobe").string();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--mib")
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (opt == "--folder")
            folder = argv[i + 1];
        else if (opt == "--kvprobe")
            probe = argv[i + 1];
        else
            return std::fprintf(stderr, "unknown option %s\n", opt.c_str()), 2;
    }
    const fs::path root = fs::path(folder) / "kv-resume-bench";
    fs::remove_all(root);
    fs::create_directories(root / "data");
    const std::string image = (root / "carved.img").string(), out = (root / "list.txt").string();
    if (!WriteImage(image, mib))
        return std::fprintf(stderr, "cannot write %s\n", image.c_str()), 1;
    ::setenv("KV_DATA_DIR", (root / "data").c_str(), 1);
    const std::string outDir = (root / "out").string();

    const RunResult saved = Spawn({probe, "scan", image, outDir, "--count", "--save"}, out);
    const RunResult fresh = Spawn({probe, "scan", image, outDir, "--count"}, out);
    const RunResult resumed = Spawn({probe, "scan", image, outDir, "--count", "--resume"}, out);
    if (saved.status != 0 || fresh.status != 0 || resumed.status != 0)
        return std::fprintf(stderr, "%s failed (%d %d %d)\n", probe.c_str(), saved.status, fresh.status,
                            resumed.status), 1;
    std::printf("%llu MiB image, %s carved files (resumed: %s)\n", static_cast<unsigned long long>(mib),
                Field(fresh.lastLine, "carved").c_str(), Field(resumed.lastLine, "carved").c_str());
    std::printf("%-28s %10s %12s\n", "run", "seconds", "peak RSS MiB");
    std::printf("%-28s %10.2f %12.1f\n", "fresh scan, saved at end", saved.seconds, saved.maxRssKiB / 1024.0);
    std::printf("%-28s %10.2f %12.1f\n", "fresh scan", fresh.seconds, fresh.maxRssKiB / 1024.0);
    std::printf("%-28s %10.2f %12.1f\n", "resumed scan", resumed.seconds, resumed.maxRssKiB / 1024.0);
    std::printf("resumed / fresh peak: %.2f\n", double(resumed.maxRssKiB) / double(fresh.maxRssKiB));
    fs::remove_all(root);
    return 0;
}
