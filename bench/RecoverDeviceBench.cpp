// Recovery of many small files from a disk read past the page cache: a
// volume of 30,000 files of 1-8 KiB (the tree of SmallFileTree.h), made here
// by the tools with their defaults (NTFS: mkntfs and ntfs-3g; FAT32: mkfs.fat
// and mtools; exFAT: mkfs.exfat and exfat-fuse), recovered by `kvprobe
// recover` and by `tsk_recover -e` from a read-only loop device with direct
// I/O (nothing is cached anywhere, as with a real disk) and from the image
// file. Each run writes into a fresh folder after a sync, the tools taking
// turns, and is timed up to the end of a `sync -f` of that folder: kvprobe
// waits for its output to be stored, tsk_recover leaves that to the kernel.
// Before each run the loop device's own cache is emptied; the image file's
// page cache is left alone (the loop device reads past it, and the image
// file rows read it warm for both tools). The first copy of each is checked
// file by file. Prints each one's median time, the loop device's read
// requests and MiB read in a run (/sys/block/loopN/stat) and the median of
// its time against tsk_recover's in the same round. Needs root (loop
// devices, FUSE mounts).
//
// bench_recover_device [--fs ntfs|fat32|exfat] [--folder DIR] [--out OUT] [--runs R] [--files N]
//                      [--request-kib K] [--kvprobe PATH] [--before PATH]
//   The file system (default ntfs); DIR: scratch folder for the volume
//   (default the temp folder); OUT: where the copies go (default DIR; a
//   folder on another disk, or /dev/shm, keeps their writing from slowing
//   the reads of the volume's disk); R rounds (default 5), each tool
//   starting a round in turn; N files (default 30000); K: the most the loop
//   device takes in one request (default as it is); PATH: the kvprobe
//   timed (default the one beside this program); --before: another build's
//   kvprobe timed beside it.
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

// A FUSE mount for writing the tree in (ntfs-3g over the image, exfat-fuse
// over a device); unmounted on leaving.
class FuseMount {
public:
    FuseMount(const std::string& tool, const std::string& source, const fs::path& parent)
    {
        std::string dir = (parent / "mnt.XXXXXX").string();
        if (!::mkdtemp(dir.data()))
            return;
        m_dir = dir;
        m_mounted = RunOk({tool, source, m_dir});
    }
    ~FuseMount() { Unmount(); }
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

// A loop device over the image (read-only with direct I/O, unless it is for
// writing the tree in). It is set to go away when its last descriptor
// closes, and this object holds one: the device goes with the process,
// however the process ends.
class LoopDevice {
public:
    LoopDevice(const fs::path& image, const fs::path& scratch, bool forWriting = false)
    {
        const std::string answer = (scratch / "losetup.out").string();
        std::vector<std::string> args = {"losetup", "-f", "--show", image.string()};
        if (!forWriting)
            args.insert(args.begin() + 1, {"--direct-io=on", "-r"});
        if (!RunOk(args, nullptr, answer))
            return;
        std::ifstream(answer) >> m_dev;
        fs::remove(answer);
        m_fd = ::open(m_dev.c_str(), (forWriting ? O_RDWR : O_RDONLY) | O_CLOEXEC);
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
    // A value of the device's queue (max_sectors_kb: the most it takes in
    // one request; read_ahead_kb: what the page cache reads ahead of it).
    std::string Queue(const char* name) const
    {
        std::string value;
        std::ifstream(QueuePath(name)) >> value;
        return value;
    }
    bool SetQueue(const char* name, const std::string& value) const
    {
        std::ofstream(QueuePath(name)) << value << '\n';
        return Queue(name) == value;
    }
    // Reads the device completed (merged requests count once), and the
    // sectors they read.
    struct Stat {
        uint64_t reads = 0, sectors = 0;
    };
    Stat Reads() const
    {
        Stat st;
        uint64_t merged = 0;
        std::ifstream("/sys/block/" + fs::path(m_dev).filename().string() + "/stat") >> st.reads >> merged >>
            st.sectors;
        return st;
    }

private:
    std::string QueuePath(const char* name) const
    {
        return "/sys/block/" + fs::path(m_dev).filename().string() + "/queue/" + name;
    }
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
    std::vector<double> requests, mib;
};

// The tree written into the volume the image holds, made by the tools of
// its file system.
bool MakeVolume(const std::string& kind, const fs::path& image, const fs::path& src, const fs::path& scratch)
{
    if (kind == "fat32") {
        if (!RunOk({"mkfs.fat", "-F", "32", image.string()}))
            return false;
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1); // no check of the drive geometry
        std::vector<std::string> copy = {"mcopy", "-s", "-i", image.string()};
        for (const auto& top : fs::directory_iterator(src))
            copy.push_back(top.path().string());
        copy.push_back("::/");
        return RunOk(copy);
    }
    if (kind == "exfat") {
        if (!RunOk({"mkfs.exfat", image.string()}))
            return false;
        LoopDevice loop(image, scratch, true);
        FuseMount mount("mount.exfat-fuse", loop.path(), scratch);
        return loop.ok() && mount.ok() && RunOk({"cp", "-r", (src / ".").string(), mount.dir()}) && mount.Unmount();
    }
    if (!RunOk({"mkntfs", "-F", "-Q", image.string()}))
        return false;
    FuseMount mount("ntfs-3g", image.string(), scratch);
    return mount.ok() && RunOk({"cp", "-r", (src / ".").string(), mount.dir()}) && mount.Unmount();
}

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
    const std::string kind = Arg(argc, argv, "--fs") ? Arg(argc, argv, "--fs") : "ntfs";
    const std::vector<std::string> makers = kind == "fat32"   ? std::vector<std::string>{"mkfs.fat", "mcopy"}
                                            : kind == "exfat" ? std::vector<std::string>{"mkfs.exfat", "mount.exfat-fuse"}
                                                              : std::vector<std::string>{"mkntfs", "ntfs-3g"};
    if (kind != "ntfs" && kind != "fat32" && kind != "exfat") {
        std::fprintf(stderr, "--fs: ntfs, fat32 or exfat\n");
        return 1;
    }

    if (::geteuid() != 0) {
        std::fprintf(stderr, "needs root (a loop device and a FUSE mount)\n");
        return 1;
    }
    std::vector<std::string> needed = {"losetup", "tsk_recover", "umount", "sync"};
    needed.insert(needed.end(), makers.begin(), makers.end());
    for (const std::string& tool : needed)
        if (!Have(tool)) {
            std::fprintf(stderr, "tool not installed: %s\n", tool.c_str());
            return 1;
        }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const fs::path src = scratch / "src";
    const fs::path image = scratch / "vol.img";
    const std::vector<std::string> paths = WriteTree(src, files);
    // Room for each file's clusters, its record and its folders, and more;
    // exFAT's default clusters on a volume this size are 32 KiB.
    const uint64_t perFileKiB = kind == "exfat" ? 40 : 14;
    const uint64_t imageMiB = std::max<uint64_t>(64, uint64_t(files) * perFileKiB / 1024);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, imageMiB << 20);
    bool ok = MakeVolume(kind, image, src, scratch);
    LoopDevice loop(image, scratch);
    if (!ok || !loop.ok()) {
        std::fprintf(stderr, "the volume or its loop device could not be made\n");
        fs::remove_all(scratch);
        return 1;
    }
    // Disks differ in the most they take in one request (loop devices here
    // take 128 KiB or 1280 KiB, as they were last set).
    if (const char* kib = Arg(argc, argv, "--request-kib"); kib && !loop.SetQueue("max_sectors_kb", kib)) {
        std::fprintf(stderr, "%s does not take %s KiB requests (it takes at most %s)\n", loop.path().c_str(), kib,
                     loop.Queue("max_hw_sectors_kb").c_str());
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
                const LoopDevice::Stat before = loop.Reads();
                std::vector<std::string> args = tools[t].command;
                args.push_back(sources[s].second);
                args.push_back(out.string());
                double flush = 0;
                ok = RunOk(args, &round[t]) && RunOk({"sync", "-f", out.string()}, &flush);
                round[t] += flush;
                Cell& c = cells[s][t];
                c.seconds.push_back(round[t]);
                if (s == 0) {
                    const LoopDevice::Stat after = loop.Reads();
                    c.requests.push_back(double(after.reads - before.reads));
                    c.mib.push_back(double(after.sectors - before.sectors) / 2048);
                }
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

    std::printf("medians of %d rounds, %u files of 1-8 KiB, %llu MiB %s volume (%s, %s), each run timed with a "
                "sync -f of its output:\n",
                runs, files, (unsigned long long)imageMiB, kind.c_str(), makers[0].c_str(), makers[1].c_str());
    std::printf("the loop device takes at most %s KiB a request; the page cache reads %s KiB ahead of it\n",
                loop.Queue("max_sectors_kb").c_str(), loop.Queue("read_ahead_kb").c_str());
    std::printf("  %-25s %-18s %9s %10s %10s %15s\n", "source", "tool", "seconds", "requests", "MiB read",
                "x tsk_recover");
    for (size_t s = 0; s < sources.size(); ++s)
        for (size_t t = 0; t < tools.size(); ++t) {
            const Cell& c = cells[s][t];
            char requests[32] = "", mib[32] = "";
            if (!c.requests.empty()) {
                std::snprintf(requests, sizeof requests, "%.0f", Median(c.requests));
                std::snprintf(mib, sizeof mib, "%.1f", Median(c.mib));
            }
            std::printf("  %-25s %-18s %9.2f %10s %10s %15.2f\n", t == 0 ? sources[s].first.c_str() : "",
                        tools[t].name.c_str(), Median(c.seconds), requests, mib, Median(c.ratios));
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
