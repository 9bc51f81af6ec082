// Copy-out throughput: 2 GiB of files (64 files of 32 MiB, each in two runs)
// copied out of a raw image by the copy-out engine, beside `cp` of the same
// bytes. Usage: bench_copyout [scratch folder] (default: the temp folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "content/CopyOut.h"
#include "content/PartListSource.h"
#include "engine/EngineSetup.h"

namespace fs = std::filesystem;

namespace {

// 64 files of 32 MiB make 2 GiB, written as one image and copied out of it.
constexpr uint64_t kFileBytes = 32ull << 20;
constexpr int kFiles = 64;

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fills the image with xorshift output in whole 8 MiB blocks, so the size is rounded up to a block
// (2 GiB is exactly 256 blocks); the fsync puts it on disk before any timing starts.
bool WriteImage(const std::string& path, uint64_t bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::vector<uint8_t> block(8 << 20);
    uint64_t x = 88172645463325252ull;
    for (uint64_t done = 0; done < bytes; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&block[i], &x, 8);
        }
        if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
            return close(fd), false;
    }
    fsync(fd);
    return close(fd) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    InstallEngine();
    const fs::path root = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "kv-copyout-bench";
    fs::remove_all(root);
    fs::create_directories(root / "out");
    fs::create_directories(root / "cp");
    const std::string image = (root / "src.img").string();
    const uint64_t total = kFileBytes * kFiles;
    if (!WriteImage(image, total)) {
        std::fprintf(stderr, "cannot write %s\n", image.c_str());
        return 1;
    }

    PartListSource source;
    source.entries.resize(4);
    PartInfo vol;
    vol.kind = PART_KIND_IMAGE_FILE;
    vol.name = u"bench";
    vol.devicePath = kv::W(image);
    vol.fileSystem = FS_FOUND_FILES;
    // 2 GiB in 512-byte sectors is 4194304 sectors.
    vol.sectorCount = total / 512;
    vol.InitNodeTable();
    vol.GetNode(NODE_ID_ROOT)->flags |= NODE_PART_CHECKED;
    const uint64_t fileSectors = kFileBytes / 512;
    for (int i = 0; i < kFiles; ++i) {
        // Two runs per file: its second half first, then its first half.
        FileNode n{};
        n.parentId = NODE_ID_ROOT;
        n.SetName(kv::W("file" + std::to_string(i) + ".bin"));
        n.flags = NODE_IN_USE | NODE_CHECKED | NODE_OWN_RUNS;
        n.size = kFileBytes;
        n.type = kNoFileType;
        n.runInfo = 2;
        n.fragments = static_cast<uint8_t*>(AllocMem(32, 887));
        // Each run takes two 8-byte values, start sector then sector count, filling the 32 bytes:
        // for file 1, fileSectors is 65536 and half is 32768, giving 98304, 32768 and then 65536,
        // 32768.
        const uint64_t start = uint64_t(i) * fileSectors, half = fileSectors / 2;
        const uint64_t frag[4] = {start + half, half, start, half};
        std::memcpy(n.fragments, frag, 32);
        vol.Tree().InsertNode(n, 1, FS_FOUND_FILES);
    }
    // Four empty entries come before the volume in the list.
    source.entries.push_back(vol);
    source.device = vol;

    class Host : public CopyHost {
    public:
        int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
    } host;
    SetCopyHost(&host);
    SaveParams params;
    params.folder = kv::W((root / "out").string());
    CopyOutcome outcome;
    // Syncing before each timed step keeps earlier writes out of its time.
    sync();
    auto t0 = std::chrono::steady_clock::now();
    const int done = StartSaveAllToDir(source, params, &outcome);
    const double engine = Seconds(t0);

    sync();
    t0 = std::chrono::steady_clock::now();
    // The cp time includes the sync chained after it.
    const std::string cmd = "cp '" + image + "' '" + (root / "cp").string() + "/' && sync";
    const int cpRc = std::system(cmd.c_str());
    const double cp = Seconds(t0);

    const double mb = double(total) / (1024.0 * 1024.0);
    std::printf("copy-out engine: %d files, %.0f MiB in %.2f s = %.1f MB/s (finished %d, saved %u, failed %u)\n",
                kFiles, mb, engine, mb / engine, done, outcome.filesSaved, outcome.filesFailed);
    std::printf("cp of the same bytes: %.2f s = %.1f MB/s (exit %d)\n", cp, mb / cp, cpRc);
    fs::remove_all(root);
    // Exit 0 only when the copy-out returned nonzero and all 64 files were saved.
    return done && outcome.filesSaved == uint32_t(kFiles) ? 0 : 1;
}
