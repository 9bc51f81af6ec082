// Recovery of many small files from a disk read past the page cache: an NTFS
// volume of 30,000 files of 1-8 KiB (the tree of SmallFileTree.h), made here
// with mkntfs and ntfs-3g, recovered by `kvprobe recover` and by
// `tsk_recover -e` from a read-only loop device with direct I/O (nothing is
// cached anywhere, as with a real disk) and from the image file. Each run
// writes into a fresh folder after a sync, the tools taking turns; the first
// copy of each is checked file by file. Prints each one's median time, the
// loop device's read requests in a run (/sys/block/loopN/stat) and the
// median of kvprobe's time against tsk_recover's in the same round. Needs
// root (loop device, FUSE mount).
//
// bench_recover_device [--folder DIR] [--out OUT] [--runs R] [--files N] [--kvprobe PATH] [--before PATH]
//   DIR: scratch folder for the volume (default the temp folder); OUT: where
//   the copies go (default DIR; a folder on another disk, or /dev/shm, keeps
//   their writing from slowing the reads of the volume's disk); R rounds
//   (default 5), each tool starting a round in turn; N files (default
//   30000); PATH: the kvprobe timed (default the one beside this program);
//   --before: another build's kvprobe timed beside it.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "ChildRun.h"
#include "SmallFileTree.h"

namespace fs = std::filesystem;
using namespace smalltree;

namespace {

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

bool Have(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        if (::access((dirs.substr(at, end - at) + "/" + tool).c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// A FUSE mount of the image for writing the tree in; unmounted on leaving.
class NtfsMount {
public:
    explicit NtfsMount(const fs::path& image, const fs::path& parent)
    {
        std::string dir = (parent / "mnt.XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            return;
        m_dir = dir;
        m_mounted = RunOk({"ntfs-3g", image.string(), m_dir});
    }
    ~NtfsMount() { Unmount(); }
    bool Unmount()
    {
        bool ok = true;
        if (m_mounted)
            ok = RunOk({"umount", m_dir});
        m_mounted = false;
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
        m_dir.clear();
        return ok;
    }
    bool ok() const { return m_mounted; }
    const std::string& dir() const { return m_dir; }

private:
    std::string m_dir;
    bool m_mounted = false;
};

// A read-only loop device with direct I/O over the image. It is set to go
// away when its last descriptor closes, and this object holds one: the
// device goes with the process, however the process ends.
class LoopDevice {
public:
    LoopDevice(const fs::path& image, const fs::path& scratch)
    {
        const std::string answer = (scratch / "losetup.out").string();
        if (!RunOk({"losetup", "--direct-io=on", "-r", "-f", "--show", image.string()}, nullptr, answer))
            return;
        std::ifstream(answer) >> m_dev;
        fs::remove(answer);
        m_fd = ::open(m_dev.c_str(), O_RDONLY | O_CLOEXEC);
        loop_info64 info{};
        if (m_fd < 0 || ::ioctl(m_fd, LOOP_GET_STATUS64, &info) != 0) {
            Detach();
            return;
        }
        info.lo_flags |= LO_FLAGS_AUTOCLEAR;
        if (::ioctl(m_fd, LOOP_SET_STATUS64, &info) != 0)
            std::fprintf(stderr, "%s: not set to detach itself; detached at the end\n", m_dev.c_str());
        else
            m_autoclear = true;
    }
    ~LoopDevice() { Detach(); }
    bool ok() const { return m_fd >= 0; }
    const std::string& path() const { return m_dev; }
    // Empties the device's page cache, which this object's descriptor keeps
    // alive between runs: what a run reads through the cache it read itself.
    void DropCache() const { ::ioctl(m_fd, BLKFLSBUF, 0); }
    // Reads the device completed (merged requests count once).
    uint64_t Reads() const
    {
        uint64_t reads = 0;
        std::ifstream("/sys/block/" + fs::path(m_dev).filename().string() + "/stat") >> reads;
        return reads;
    }

private:
    void Detach()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        if (!m_dev.empty() && !m_autoclear)
            RunOk({"losetup", "-d", m_dev});
        m_dev.clear();
    }
    std::string m_dev;
    int m_fd = -1;
    bool m_autoclear = false;
};

struct Tool {
    std::string name;
    std::vector<std::string> command; // the source and the output folder follow
};

struct Cell {
    std::vector<double> seconds, ratios;
    std::vector<double> requests;
};

} // namespace

int main(int argc, char** argv)
{
    const fs::path scratch =
        fs::path(Arg(argc, argv, "--folder") ? Arg(argc, argv, "--folder") : fs::temp_directory_path().string()) /
        "kv-recover-device";
    const int runs = Arg(argc, argv, "--runs") ? std::max(1, std::atoi(Arg(argc, argv, "--runs"))) : 5;
    const uint32_t files = Arg(argc, argv, "--files") ? uint32_t(std::max(1, std::atoi(Arg(argc, argv, "--files"))))
                                                        : 30000;
    const std::string kvprobe = Arg(argc, argv, "--kvprobe")
                                    ? Arg(argc, argv, "--kvprobe")
                                    : (fs::read_symlink("/proc/self/exe").parent_path() / "kvprobe").string();
    const char* before = Arg(argc, argv, "--before");
    const fs::path outRoot = Arg(argc, argv, "--out") ? fs::path(Arg(argc, argv, "--out")) / "kv-recover-device-out"
                                                       : scratch / "out";

    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (a loop device and a FUSE mount)\n");
        return 1;
    }
    for (const char* tool : {"mkntfs", "ntfs-3g", "losetup", "tsk_recover", "umount"})
        if (!Have(tool)) {
            std::fprintf(stderr, "tool not installed: %s\n", tool);
            return 1;
        }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path src = scratch / "src";
    const fs::path image = scratch / "vol.img";
    const std::vector<std::string> paths = WriteTree(src, files);
    // Room for each file's clusters, its record and its folders, and more.
    const uint64_t imageMiB = std::max<uint64_t>(64, uint64_t(files) * 14 / 1024);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, imageMiB << 20);
    bool ok = RunOk({"mkntfs", "-F", "-Q", image.string()});
    if (ok) {
        NtfsMount mount(image, scratch);
        ok = mount.ok() && RunOk({"cp", "-r", (src / ".").string(), mount.dir()}) && mount.Unmount();
    }
    LoopDevice loop(image, scratch);
    if (!ok || !loop.ok()) {
        std::fprintf(stderr, "the volume or its loop device could not be made\n");
        fs::remove_all(scratch);
        return 1;
    }

    std::vector<Tool> tools = {{"kvprobe recover", {kvprobe, "recover"}}};
    if (before)
        tools.push_back({"kvprobe (before)", {before, "recover"}});
    tools.push_back({"tsk_recover -e", {"tsk_recover", "-e"}}); // last: the measure of the others
    const std::vector<std::pair<std::string, std::string>> sources = {
        {"loop device, direct I/O", loop.path()}, {"image file", image.string()}};
    std::vector<std::vector<Cell>> cells(sources.size(), std::vector<Cell>(tools.size()));

    for (int r = 0; r < runs && ok && !g_interrupted.load(); ++r)
        for (size_t s = 0; s < sources.size() && ok; ++s) {
            std::vector<double> round(tools.size());
            for (size_t k = 0; k < tools.size() && ok && !g_interrupted.load(); ++k) {
                const size_t t = (k + size_t(r)) % tools.size();
                const fs::path out = outRoot;
                fs::create_directories(out);
                ::sync();
                loop.DropCache();
                const uint64_t reads = loop.Reads();
                std::vector<std::string> args = tools[t].command;
                args.push_back(sources[s].second);
                args.push_back(out.string());
                ok = RunOk(args, &round[t]);
                Cell& c = cells[s][t];
                c.seconds.push_back(round[t]);
                if (s == 0)
                    c.requests.push_back(double(loop.Reads() - reads));
                if (ok && r == 0)
                    ok = SameTree(src, TreeRoot(out), paths, tools[t].name.c_str());
                fs::remove_all(out);
            }
            if (g_interrupted.load())
                break;
            const double tsk = round.back();
            for (size_t t = 0; ok && t < tools.size(); ++t)
                cells[s][t].ratios.push_back(tsk > 0 ? round[t] / tsk : 0);
        }
    fs::remove_all(scratch);
    if (!ok || g_interrupted.load())
        return 1;

    std::printf("medians of %d rounds, %u files of 1-8 KiB, %llu MiB NTFS volume (mkntfs, ntfs-3g):\n", runs, files,
                (unsigned long long)imageMiB);
    std::printf("  %-25s %-18s %9s %10s %15s\n", "source", "tool", "seconds", "requests", "x tsk_recover");
    for (size_t s = 0; s < sources.size(); ++s)
        for (size_t t = 0; t < tools.size(); ++t) {
            const Cell& c = cells[s][t];
            char requests[32] = "";
            if (!c.requests.empty())
                std::snprintf(requests, sizeof requests, "%.0f", Median(c.requests));
            std::printf("  %-25s %-18s %9.2f %10s %15.2f\n", t == 0 ? sources[s].first.c_str() : "",
                        tools[t].name.c_str(), Median(c.seconds), requests, Median(c.ratios));
        }
    const double onLoop = Median(cells[0][0].ratios);
    std::printf("kvprobe recover within 1.2x tsk_recover on the loop device: %s (%.2fx)\n", onLoop <= 1.2 ? "yes" : "no",
                onLoop);
    if (before) {
        std::vector<double> againstBefore;
        for (int r = 0; r < runs; ++r)
            againstBefore.push_back(cells[1][0].seconds[size_t(r)] / cells[1][1].seconds[size_t(r)]);
        std::printf("kvprobe recover on the image file against the one before: %.2fx\n", Median(againstBefore));
    }
    return 0;
}
