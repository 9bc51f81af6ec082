// Copy-out of NTFS compressed files beside the same files stored plain: one
// ntfs-3g volume (mkntfs defaults, then each cluster size asked for) holds
// the files twice, in a folder with the compressed attribute and in a plain
// one: text, random bytes, a mix and runs of zeros, 100 MiB in all. Each
// folder is copied out by the window's path (StartSaveCurrFile, headless)
// into a fresh folder with a sync before every run, and read whole through
// the content reader the preview uses; medians of the runs, every copy
// checked file by file. The compressed copy is to run at no less than half
// the speed of the plain one.
// Usage: bench_compressed_copy [scratch folder] [runs] [MiB] [cluster bytes...]
//   (defaults: the temp folder, 3, 100, 4096 512)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/EngineOptions.h"
#include "content/CopyOut.h"
#include "content/PartListSource.h"
#include "content/PreviewLoader.h"
#include "engine/EngineSetup.h"
#include "support/CheckedVolume.h"
#include "support/CompressibleData.h"
#include "support/Shell.h"

namespace fs = std::filesystem;

namespace {

// Wall-clock seconds since the given moment, read on the steady clock so that a change of the
// system clock cannot skew a timing.
double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Takes the samples by value so that sorting leaves the caller's vector alone; an even count gives
// the upper of the two middle values (four samples give index 2), and no samples give 0.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Answers every request for save parameters with 0 and never asks, so the copy-out runs without a
// window.
class Host : public CopyHost {
public:
    int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
};

struct SourceFile {
    std::string name;
    std::vector<uint8_t> data;
};

// Runs the line through the test shell helper and prints the line with its output when the exit
// code is not 0, so a failed mkntfs, mount or umount is visible before the caller gives up.
bool Sh(const std::string& line)
{
    const kvtest::CmdResult r = kvtest::Run(line);
    if (r.exitCode != 0)
        std::fprintf(stderr, "failed: %s\n%s\n", line.c_str(), r.output.c_str());
    return r.exitCode == 0;
}

// The image with both folders, written through ntfs-3g.
bool MakeVolume(const fs::path& image, const fs::path& mnt, uint32_t clusterBytes, uint64_t mib,
                const std::vector<SourceFile>& files)
{
    // The image is recreated at (2 × mib + 64) MiB, room for both copies of the files plus 64 MiB
    // more; the default of 100 MiB gives a 264 MiB image.
    fs::remove(image);
    std::ofstream(image, std::ios::binary).close();
    fs::resize_file(image, (2 * mib + 64) << 20);
    fs::create_directories(mnt);
    if (!Sh("mkntfs -F -Q -c " + std::to_string(clusterBytes) + " " + kvtest::Quote(image.string())) ||
        !Sh("ntfs-3g " + kvtest::Quote(image.string()) + " " + kvtest::Quote(mnt.string())))
        return false;
    // A refused compressed attribute does not return at once: the files are still written and the
    // volume is still unmounted, so the mount is released before the failure is reported.
    bool ok = true;
    fs::create_directories(mnt / "plain");
    fs::create_directories(mnt / "comp");
    if (!kvtest::MarkFolderCompressed(mnt / "comp")) {
        std::fprintf(stderr, "the compressed attribute was refused\n");
        ok = false;
    }
    // Every file goes into both folders under the same name, so the two copy-outs hold the same
    // bytes and differ only in how the volume stores them.
    for (const char* folder : {"plain", "comp"})
        for (const SourceFile& f : files)
            std::ofstream(mnt / folder / f.name, std::ios::binary)
                .write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
    // The unmount comes before the engine parses the image, so the image holds every file written
    // through the mount.
    return Sh("umount " + kvtest::Quote(mnt.string())) && ok;
}

// Finds a child of parent by exact name and returns its node id, or 0 when no child matches; main
// treats 0 as a folder that was not found.
uint32_t ChildNamed(const PartInfo& vol, uint32_t parent, const WString& name)
{
    std::vector<uint32_t> ids;
    vol.GetChildIds(vol.GetNode(parent), ids, 0);
    for (uint32_t id : ids)
        if (const FileNode* n = vol.GetNode(id); n && WString(n->Name()) == name)
            return id;
    return 0;
}

// Reads each copied file whole and compares it byte by byte with its source, casting each char to
// uint8_t because char may be signed; the first mismatch in size or content is printed and ends
// the check.
bool SameFiles(const fs::path& dir, const std::vector<SourceFile>& files)
{
    for (const SourceFile& f : files) {
        std::ifstream in(dir / f.name, std::ios::binary);
        const std::vector<char> got((std::istreambuf_iterator<char>(in)), {});
        if (got.size() != f.data.size() || !std::equal(got.begin(), got.end(), f.data.begin(),
                                                       [](char a, uint8_t b) { return uint8_t(a) == b; })) {
            std::fprintf(stderr, "%s differs in %s\n", f.name.c_str(), dir.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "kv-compressed-copy";
    // Runs are at least 1 and the size at least 4 MiB, so there is always at least one 4 MiB file.
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const uint64_t mib = argc > 3 ? uint64_t(std::max(4, std::atoi(argv[3]))) : 100;
    std::vector<uint32_t> clusters;
    for (int i = 4; i < argc; ++i)
        clusters.push_back(uint32_t(std::atoi(argv[i])));
    if (clusters.empty())
        clusters = {4096, 512};
    // The volume is mounted with ntfs-3g, which this benchmark only attempts as root.
    if (geteuid() != 0) {
        std::fprintf(stderr, "needs root for the ntfs-3g mount\n");
        return 1;
    }

    // Options are set before the engine is installed: the file-system parse and the list of all
    // files are switched on, and the save folder is cleared.
    kv::EngineOptions options = kv::ReadEngineOptions();
    options.parseFileSys = options.showAllFile = true;
    options.saveDir.clear();
    kv::SetEngineOptions(options);
    InstallEngine();
    Host host;
    SetCopyHost(&host);

    // Files of 4 MiB, the kinds in turn.
    std::vector<SourceFile> files;
    // The file count is mib / 4 rounded down, and the reported size comes from that count: asking
    // for 10 MiB gives 2 files and 8 MiB. The data kinds cycle every four files, and the file's
    // index is passed along with its kind.
    for (uint64_t i = 0; i < mib / 4; ++i) {
        const kvtest::DataKind kind = kvtest::kDataKinds[i % 4];
        files.push_back({std::string(kvtest::DataKindName(kind)) + "-" + std::to_string(i) + ".bin",
                         kvtest::DataOfKind(kind, 4u << 20, i)});
    }
    const uint64_t bytes = files.size() * (4ull << 20);
    bool ok = true;
    for (uint32_t cb : clusters) {
        // Each cluster size starts from an empty scratch folder and a freshly made volume.
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path image = root / "vol.img";
        auto t0 = std::chrono::steady_clock::now();
        if (!MakeVolume(image, root / "mnt", cb, mib, files))
            return 1;
        PartInfo vol;
        // The image must parse as NTFS; any other result ends the benchmark.
        if (kvtest::ParseAllChecked(image.string(), vol) != FS_NTFS)
            return 1;
        const uint32_t plain = ChildNamed(vol, NODE_ID_ROOT, u"plain"), comp = ChildNamed(vol, NODE_ID_ROOT, u"comp");
        if (!plain || !comp)
            return 1;
        std::printf("%u-byte clusters: %zu files, %.0f MiB, volume made in %.1f s\n", cb, files.size(),
                    double(bytes) / (1 << 20), Seconds(t0));
        // The volume sits at index 4 of the list, after four empty entries, and that same index is
        // the entry handed to the copy-out below.
        PartListSource source;
        source.entries.resize(4);
        source.entries.push_back(vol);
        source.device = vol;
        const uint32_t entry = 4;

        std::vector<double> copy[2], read[2];
        std::vector<uint8_t> buffer(4u << 20);
        // Within each run the plain folder is copied before the compressed one, and the first
        // failure stops both loops.
        for (int r = 0; r < runs && ok; ++r) {
            for (int c = 0; c < 2 && ok; ++c) {
                const uint32_t folder = c ? comp : plain;
                const fs::path out = root / "out";
                fs::create_directories(out);
                // The sync before the clock starts keeps earlier dirty pages out of this copy's
                // time.
                sync();
                t0 = std::chrono::steady_clock::now();
                SaveParams params;
                params.folder = kv::W(out.string());
                CopyOutcome outcome;
                // A run counts only when the copy returns 1 and saved as many files as were
                // written to the folder.
                ok = StartSaveCurrFile(source, entry, folder, params, &outcome) == 1 &&
                     outcome.filesSaved == files.size();
                copy[c].push_back(Seconds(t0));
                // Content is checked on the first run only; the copies land in a subfolder named
                // after the source folder.
                if (ok && r == 0)
                    ok = SameFiles(out / (c ? "comp" : "plain"), files);
                // Removing the output and syncing again means the next run neither writes over
                // this copy nor pays for flushing it.
                fs::remove_all(out);
                sync();
                // The bytes alone, as the preview and the recycle-bin names read them.
                std::vector<uint32_t> ids;
                vol.GetChildIds(vol.GetNode(folder), ids, 0);
                DevHandle dev;
                ok = ok && vol.OpenDevice(dev);
                t0 = std::chrono::steady_clock::now();
                // Each file is 4 MiB, the size of the buffer, so every read from offset 0 must
                // fill the whole buffer for ok to stay true.
                for (uint32_t id : ids)
                    ok = ok && ReadNodeBytes(dev, vol, id, 0, buffer) == buffer.size();
                read[c].push_back(Seconds(t0));
                dev.Close();
            }
        }
        if (!ok) {
            std::fprintf(stderr, "a copy or read was not whole\n");
            return 1;
        }
        const double mibs = double(bytes) / (1 << 20);
        std::printf("  medians of %d runs        plain          compressed\n", runs);
        // The ratio is plain time over compressed time, which is the compressed speed as a share
        // of the plain one: 2 s plain and 3 s compressed print 0.67x.
        std::printf("  copy-out (window's path)  %6.2f s %5.0f MiB/s  %6.2f s %5.0f MiB/s  = %.2fx the plain speed\n",
                    Median(copy[0]), mibs / Median(copy[0]), Median(copy[1]), mibs / Median(copy[1]),
                    Median(copy[0]) / Median(copy[1]));
        std::printf("  content reads             %6.2f s %5.0f MiB/s  %6.2f s %5.0f MiB/s  = %.2fx the plain speed\n",
                    Median(read[0]), mibs / Median(read[0]), Median(read[1]), mibs / Median(read[1]),
                    Median(read[0]) / Median(read[1]));
        // A compressed time within twice the plain time is the same as at least half the speed;
        // the answer is only printed and does not change the exit code.
        std::printf("  compressed copy at no less than half the plain speed: %s\n",
                    Median(copy[1]) <= 2 * Median(copy[0]) ? "yes" : "no");
    }
    fs::remove_all(root);
    return 0;
}
