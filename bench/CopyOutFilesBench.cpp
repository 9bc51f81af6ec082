// Copy-out of many small files: a FAT32 volume of 100,000 files of 1-8 KiB in
// a three-level tree (20 x 20 folders of 250 files), made here with mkfs.fat
// and mtools, copied out by the window's path (StartSaveAllToDir over the
// checked tree, headless), by `kvprobe recover` and by `tsk_recover -a`, each
// into a fresh folder of the same target, with a sync before every run;
// medians of the runs. Every copy is checked file by file against the tree.
// Usage: bench_copyout_files [scratch folder] [runs] [files] [kvprobe]
//   (defaults: the temp folder, 3, 100000, the kvprobe beside this program)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/EngineOptions.h"
#include "content/CopyOut.h"
#include "content/PartListSource.h"
#include "engine/EngineSetup.h"
#include "support/CheckedVolume.h"
#include "ChildRun.h"
#include "SmallFileTree.h"

namespace fs = std::filesystem;
using namespace smalltree;

namespace {

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Host : public CopyHost {
public:
    int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
};

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "kv-copyout-files";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const uint32_t files = argc > 3 ? uint32_t(std::max(1, std::atoi(argv[3]))) : 100000;
    const std::string kvprobe =
        argc > 4 ? argv[4] : (fs::read_symlink("/proc/self/exe").parent_path() / "kvprobe").string();

    kv::EngineOptions options = kv::ReadEngineOptions();
    options.parseFileSys = options.showAllFile = true;
    options.saveDir.clear();
    kv::SetEngineOptions(options);
    InstallEngine();

    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path src = root / "src";
    const std::string image = (root / "vol.img").string();
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::string> paths = WriteTree(src, files);
    // Room for every file and folder in clusters of up to 4 KiB, and a half more.
    const uint64_t imageMiB = std::max<uint64_t>(64, uint64_t(files) * 12 / 1024);
    std::vector<std::string> mcopy = {"mcopy", "-s", "-Q", "-i", image};
    for (uint32_t a = 0; a < kFanOut; ++a) {
        char name[8];
        std::snprintf(name, sizeof name, "d%02u", a);
        if (fs::exists(src / name))
            mcopy.push_back((src / name).string());
    }
    mcopy.push_back("::/");
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, imageMiB << 20);
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    if (!RunOk({"mkfs.fat", "-F", "32", image}) || !RunOk(mcopy))
        return 1;
    std::printf("volume: %u files, %llu MiB FAT32, made in %.1f s\n", files, (unsigned long long)imageMiB, Seconds(t0));

    PartInfo vol;
    if (kvtest::ParseAllChecked(image, vol) == FS_NONE)
        return 1;
    PartListSource source;
    source.entries.resize(4);
    source.entries.push_back(vol);
    source.device = vol;
    Host host;
    SetCopyHost(&host);

    std::vector<double> window, probe, tsk, tskSync;
    bool ok = true;
    // Each copy is checked (first run) and removed before the next one.
    auto settle = [&](const fs::path& out, int run, const char* who) {
        if (ok && run == 0)
            ok = SameTree(src, TreeRoot(out), paths, who);
        fs::remove_all(out);
        sync();
    };
    for (int r = 0; r < runs && ok; ++r) {
        const fs::path outW = root / "window", outP = root / "kvprobe", outT = root / "tsk";
        sync();
        t0 = std::chrono::steady_clock::now();
        double seconds = 0;
        ok = RunOk({"tsk_recover", "-a", image, outT.string()}, &seconds);
        tsk.push_back(seconds);
        sync();
        tskSync.push_back(Seconds(t0));
        settle(outT, r, "tsk_recover");

        fs::create_directories(outW);
        t0 = std::chrono::steady_clock::now();
        SaveParams params;
        params.folder = kv::W(outW.string());
        CopyOutcome outcome;
        ok = ok && StartSaveAllToDir(source, params, &outcome) == 1 && outcome.filesSaved == files;
        window.push_back(Seconds(t0));
        settle(outW, r, "window");

        ok = ok && RunOk({kvprobe, "recover", image, outP.string()}, &seconds);
        probe.push_back(seconds);
        settle(outP, r, "kvprobe");
    }
    if (!ok)
        return 1;
    const double base = Median(tsk);
    std::printf("medians of %d runs, %u files:\n", runs, files);
    std::printf("  tsk_recover -a           %7.2f s\n", base);
    std::printf("  tsk_recover -a, synced   %7.2f s\n", Median(tskSync));
    std::printf("  window (StartSaveAllToDir) %5.2f s = %.2fx\n", Median(window), Median(window) / base);
    std::printf("  kvprobe recover          %7.2f s = %.2fx\n", Median(probe), Median(probe) / base);
    std::printf("within 1.2x of tsk_recover -a: %s\n",
                Median(window) <= 1.2 * base && Median(probe) <= 1.2 * base ? "yes" : "no");
    fs::remove_all(root);
    return 0;
}
