// Many small files recovered from a disk as the window's Recover does it: an
// NTFS volume made by the tools with their defaults (mkntfs, ntfs-3g, which
// spreads files written one after another over the volume), on a loop device
// that the engine reads past the page cache, listed and copied out through
// the engine. The device is asked far fewer times than there are files, the
// copy reads about what the volume uses (no window read and dropped unused,
// or read twice), and every file comes back exact.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "content/CopyOut.h"
#include "content/PartListSource.h"
#include "device/DevHandle.h"
#include "engine/EngineSetup.h"
#include "support/CheckedVolume.h"
#include "support/Images.h"
#include "support/Options.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFiles = 1200;

std::atomic<uint32_t> g_tries{0};
std::atomic<uint64_t> g_bytes{0};
void CountTry(uint64_t, uint32_t bytes)
{
    ++g_tries;
    g_bytes += bytes;
}

class HeadlessHost : public CopyHost {
public:
    HeadlessHost() { SetCopyHost(this); }
    ~HeadlessHost() override { SetCopyHost(nullptr); }
    int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
};

std::string FileName(uint32_t i) { return "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin"; }
size_t FileSize(uint32_t i) { return 1024 + (i * 2654435761u) % (7 * 1024 + 1); }

} // namespace

TEST(SmallFilesFromDisk, FarFewerDeviceRequestsThanFilesAndEveryFileExact)
{
    KV_ASSERT_MADE(kvtest::Need({"losetup", "ntfs-3g"}, true));
    kvtest::TempDir dir("smallfiles");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 64));
    uint64_t usedBytes = 0;
    {
        kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        for (uint32_t i = 0; i < kFiles; ++i) {
            fs::create_directories((m.dir() / FileName(i)).parent_path());
            kvtest::WritePattern(m.dir() / FileName(i), FileSize(i), i);
        }
        struct statvfs st {};
        ASSERT_EQ(::statvfs(m.dir().c_str(), &st), 0);
        usedBytes = uint64_t(st.f_blocks - st.f_bfree) * st.f_frsize;
    }
    kvtest::LoopDevice loop(img, false);
    ASSERT_TRUE(loop.ok()) << loop.error();

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true).Set(&kv::EngineOptions::saveDir, WString());
    InstallEngine();
    kv::SetReadPieceObserver(&CountTry);
    g_tries = 0;
    PartInfo vol;
    ASSERT_EQ(kvtest::ParseAllChecked(loop.device(), vol), FS_NTFS);
    g_bytes = 0;
    PartListSource source;
    source.entries.resize(4);
    source.entries.push_back(vol);
    source.device = vol;
    HeadlessHost host;
    SaveParams params;
    params.folder = kv::W((dir / "out").string());
    fs::create_directories(dir / "out");
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, params, &outcome), 1);
    const uint32_t tries = g_tries.load();
    const uint64_t copied = g_bytes.load();
    kv::SetReadPieceObserver(nullptr);

    EXPECT_EQ(outcome.filesFailed, 0u);
    EXPECT_LT(tries * 10, kFiles) << "the device was asked " << tries << " times";
    // The copy reads every file, the volume's own included: about what the
    // volume uses, and a little more for what the windows read past the end
    // of each walk.
    EXPECT_LE(copied * 5, usedBytes * 6) << "the copy read " << copied << " bytes of a volume using " << usedBytes;
    fs::path root;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        if (e.is_directory() && e.path().filename() == "d0")
            root = e.path().parent_path();
    ASSERT_FALSE(root.empty());
    for (uint32_t i = 0; i < kFiles; ++i)
        ASSERT_EQ(kvtest::ReadAll(root / FileName(i)), kvtest::PatternBytes(FileSize(i), i)) << FileName(i);
}
