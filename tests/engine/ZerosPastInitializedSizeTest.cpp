// Found NTFS files whose initialized size ends inside a sector, read as the
// window reads them: the preview, the open-with copy and the recovery's
// copy-out, from a volume made by mkntfs and ntfs-3g and listed through the
// engine on a loop device. Each file was written longer and cut back before
// it was extended again, so the sector holding its initialized size keeps
// the cut-off bytes; every reader gives zeros from there, for a file of one
// record and one whose runs fill several.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "content/CopyOut.h"
#include "content/OpenFound.h"
#include "content/PartListSource.h"
#include "content/PreviewLoader.h"
#include "device/FileRun.h"
#include "engine/EngineSetup.h"
#include "support/CheckedVolume.h"
#include "support/CompressibleData.h"
#include "support/Images.h"
#include "support/Options.h"

namespace fs = std::filesystem;

namespace {

class HeadlessHost : public CopyHost {
public:
    HeadlessHost() { SetCopyHost(this); }
    ~HeadlessHost() override { SetCopyHost(nullptr); }
    int AskSaveParams(uint32_t, uint64_t, SaveParams&) override { return 0; }
};

class DesktopSpy : public OpenHost {
public:
    DesktopSpy() { SetOpenHost(this); }
    ~DesktopSpy() override { SetOpenHost(nullptr); }
    bool OpenLocalFile(const std::string& path) override
    {
        opened.push_back(path);
        return true;
    }
    std::vector<std::string> opened;
};

// Writes the bytes from `at` to `init` and 9000 more, cuts the file back to
// `init` and extends it (sparse) to `size`; the file's content as NTFS reads it.
std::vector<uint8_t> WriteCutExtend(const fs::path& path, uint64_t at, uint64_t init, uint64_t size,
                                    std::vector<uint8_t> content, uint64_t seed)
{
    const std::vector<uint8_t> bytes = kvtest::DataOfKind(kvtest::DataKind::Random, size_t(init - at) + 9000, seed);
    {
        std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    fs::resize_file(path, init);
    fs::resize_file(path, size);
    content.resize(at, 0);
    content.insert(content.end(), bytes.begin(), bytes.begin() + ptrdiff_t(init - at));
    content.resize(size, 0);
    return content;
}

} // namespace

TEST(ZerosPastInitializedSize, PreviewOpenWithAndCopyOutReadZerosToTheByte)
{
    KV_ASSERT_MADE(kvtest::Need({"losetup", "ntfs-3g"}, true));
    kvtest::TempDir dir("shortinitread");
    const fs::path img = dir / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 32));
    std::map<std::u16string, std::vector<uint8_t>> files;
    {
        kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        kvtest::WriteAll(m.dir() / "one.dat", {});
        files[u"one.dat"] = WriteCutExtend(m.dir() / "one.dat", 0, 4097, 4097 + 100000, {}, 1);
        // Pieces 16 KiB apart: data runs and holes fill several records.
        std::vector<uint8_t> pieces;
        {
            std::ofstream f(m.dir() / "pieces.dat", std::ios::binary);
            for (int i = 0; i < 300; ++i) {
                const std::vector<uint8_t> piece = kvtest::DataOfKind(kvtest::DataKind::Random, 4096, 10 + uint64_t(i));
                f.seekp(std::streamoff(i) * 16384);
                f.write(reinterpret_cast<const char*>(piece.data()), std::streamsize(piece.size()));
                pieces.resize(size_t(i) * 16384, 0);
                pieces.insert(pieces.end(), piece.begin(), piece.end());
            }
        }
        files[u"pieces.dat"] =
            WriteCutExtend(m.dir() / "pieces.dat", 300 * 16384, 300 * 16384 + 1000, 300 * 16384 + 101000, pieces, 2);
    }
    kvtest::LoopDevice loop(img, false);
    ASSERT_TRUE(loop.ok()) << loop.error();

    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true).Set(&kv::EngineOptions::saveDir, WString());
    InstallEngine();
    PartInfo vol;
    ASSERT_EQ(kvtest::ParseAllChecked(loop.device(), vol), FS_NTFS);
    PartListSource source;
    source.entries.resize(4);
    source.entries.push_back(vol);
    source.device = vol;
    const uint32_t entry = 4;
    std::map<std::u16string, uint32_t> ids;
    for (uint32_t id = NODE_ID_FIRST; id < vol.NodeCount(); ++id)
        if (const FileNode* n = vol.GetNode(id); n && files.count(std::u16string(n->Name())))
            ids[std::u16string(n->Name())] = id;
    ASSERT_EQ(ids.size(), files.size());
    ASSERT_TRUE(vol.GetNode(ids[u"pieces.dat"])->flags & NODE_OWN_RUNS) << "its runs fit one record";

    HeadlessHost host;
    DesktopSpy desktop;
    setenv("KV_TEMP_DIR", (dir / "temp").c_str(), 1);
    for (const auto& [name, want] : files) {
        SCOPED_TRACE(kv::U8(WString(name)));
        const uint32_t id = ids[name];
        // The sector holding the initialized size keeps older bytes.
        std::vector<FileRun> runs;
        ASSERT_EQ(GetNodeRuns(vol, id, runs), 1);
        const auto tail = std::find_if(runs.begin(), runs.end(), [](const FileRun& r) { return r.lastSectorBytes; });
        ASSERT_NE(tail, runs.end());
        std::vector<uint8_t> sector(512);
        std::ifstream(img, std::ios::binary)
            .seekg(std::streamoff((tail->startSector + tail->sectorCount - 1) * 512))
            .read(reinterpret_cast<char*>(sector.data()), 512);
        ASSERT_TRUE(std::any_of(sector.begin() + tail->lastSectorBytes, sector.end(), [](uint8_t b) { return b; }));

        // The preview, whole and from inside the sector.
        std::vector<uint8_t> got(want.size());
        ASSERT_EQ(ReadNodeData(vol, id, 0, got), got.size());
        EXPECT_TRUE(got == want);
        const uint64_t from = want.size() - 100000 - 700; // 700 bytes before the initialized size
        std::vector<uint8_t> part(1400);
        ASSERT_EQ(ReadNodeData(vol, id, from, part), part.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), want.begin() + ptrdiff_t(from)));

        // Open with: the private copy handed to the desktop.
        desktop.opened.clear();
        ASSERT_EQ(OpenFoundFileFrom(source, entry, id), OPEN_DONE);
        ASSERT_EQ(desktop.opened.size(), 1u);
        EXPECT_TRUE(kvtest::ReadAll(desktop.opened[0]) == want);
    }
    RemoveTempOpenFolder();
    unsetenv("KV_TEMP_DIR");

    // The recovery.
    SaveParams params;
    params.folder = kv::W((dir / "out").string());
    fs::create_directories(dir / "out");
    CopyOutcome outcome;
    ASSERT_EQ(StartSaveAllToDir(source, params, &outcome), 1);
    EXPECT_EQ(outcome.filesFailed, 0u);
    size_t checked = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "out"))
        if (const auto it = files.find(e.path().filename().u16string()); it != files.end()) {
            EXPECT_TRUE(kvtest::ReadAll(e.path()) == it->second) << e.path();
            ++checked;
        }
    EXPECT_EQ(checked, files.size());
}
