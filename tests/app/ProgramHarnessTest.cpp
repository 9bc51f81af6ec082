// The program and the harness give the same results on one image: a deep
// scan run in this process on the engine as the program's start-up wires it
// (CKorvaneApp::InitEngine) against `kvprobe scan --list` on the same image.
// Volumes, their files and the carved files must be the same.
#include "app/KorvaneApp.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"
#include "support/Options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Declines the save offer and stops when the image goes away.
class HeadlessHost : public ScanHost {
public:
    void SendMainMessage(uint32_t message, ScanRunState& runState) override
    {
        if (message == WM_DEVICE_READ_ERROR)
            StopScan(runState);
    }
    int ShowMessage(const WString&, const WString&, const WString&) override { return 0; }
};

std::string U8(WStringView text) { return kv::U8(text); }

// The results of the scan as lines: volumes with their files (path, folder,
// deleted, size), then the carved files (first sector, size, extension).
std::set<std::string> ProgramResults()
{
    std::set<std::string> out;
    size_t volume = 0;
    for (uint32_t e = RESULT_ENTRY_FINDFILE; e < g_ResultSet.EntryCount(); ++e) {
        PartInfo tree;
        if (!g_ResultSet.GetEntry(e, tree) || !tree.TreeIfAny())
            continue;
        const bool carved = tree.fileSystem == FS_FOUND_FILES;
        if (!carved)
            out.insert("volume " + std::to_string(tree.firstSector) + " " + std::to_string(tree.sectorCount));
        // Every visible node below the root, once, by its path; the empty
        // lost-files folder is not shown.
        const NodeTable& t = *tree.TreeIfAny();
        std::vector<std::pair<uint32_t, std::string>> stack{{NODE_ID_ROOT, ""}};
        std::vector<uint8_t> seen(t.nodeCount, 0);
        while (!stack.empty()) {
            const auto [id, path] = stack.back();
            stack.pop_back();
            const FileNode* n = t.GetNode(id, 0);
            if (!n || (id == NODE_ID_LOST && n->childCount == 0))
                continue;
            if (id != NODE_ID_ROOT) {
                const std::string name = U8(n->Name());
                if (carved && !n->IsDir())
                    out.insert("carved " + std::to_string(n->dataStart) + " " + std::to_string(n->size) + " " +
                               name.substr(name.rfind('.') + 1));
                else if (!carved)
                    out.insert(std::to_string(volume) + " " + path + " " + (n->IsDir() ? "dir" : "file") + " " +
                               ((n->flags & NODE_IN_USE) ? "live" : "deleted") + " " + std::to_string(n->size));
            }
            for (uint32_t i = 0; n->children && i < n->childCount; ++i) {
                const uint32_t c = n->children[i];
                const FileNode* child = c < seen.size() && !seen[c] ? t.GetNode(c, 0) : nullptr;
                if (child) {
                    seen[c] = 1;
                    stack.push_back({c, path + "/" + U8(child->Name())});
                }
            }
        }
        volume += carved ? 0 : 1;
    }
    return out;
}

std::set<std::string> HarnessResults(const std::string& output)
{
    std::set<std::string> out;
    for (const std::string& l : kvtest::JsonLines(output)) {
        const std::string type = kvtest::JsonField(l, "type");
        auto f = [&l](const char* key) { return kvtest::JsonField(l, key); };
        if (type == "volume")
            out.insert("volume " + f("first_sector") + " " + f("sectors"));
        else if (type == "file")
            out.insert(f("volume") + " " + f("path") + " " + (f("dir") == "true" ? "dir" : "file") + " " +
                       (f("deleted") == "true" ? "deleted" : "live") + " " + f("size"));
        else if (type == "carved")
            out.insert("carved " + f("first_sector") + " " + f("size") + " " + f("kind"));
    }
    return out;
}

TEST(ProgramAndHarness, SameResultsOnOneImage)
{
    const std::string probe = kvtest::BinPath("kvprobe");
    ASSERT_TRUE(fs::exists(probe)) << probe;
    kvtest::TempDir dir("same");
    const fs::path img = dir / "card.img";
    KV_ASSERT_MADE(kvtest::MakeFatImage(img, 32));
    fs::create_directories(dir / "src" / "DCIM");
    kvtest::WriteAll(dir / "src" / "DCIM" / "photo.jpg", kvtest::CarvableJpeg(70000, 11));
    kvtest::WriteAll(dir / "src" / "notes.txt", kvtest::PatternBytes(3000, 2));
    kvtest::WriteAll(dir / "src" / "gone.bin", kvtest::PatternBytes(9000, 3));
    KV_ASSERT_MADE(kvtest::Mtools(img).CopyTree(dir / "src", {"gone.bin"}));

    const kvtest::CmdResult harness =
        kvtest::Run(kvtest::Quote(probe) + " scan " + kvtest::Quote(img.string()) + " unused --list 2>&1");
    ASSERT_EQ(harness.exitCode, 0) << harness.output;

    // The program: its start-up's wiring, the settings kvprobe takes, and the
    // scan start of the deep mode on an image file.
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true).Set(&kv::EngineOptions::showAllFile, true);
    CKorvaneApp app;
    app.InitEngine();
    PartInfo image;
    ASSERT_TRUE(MakeImageFilePartInfo(kv::W(img.string()), image));
    image.scanOp = 1;
    SetCurrentDevice(image);
    g_AskDeepScanParams = 0;
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(g_CurrentDevice);
    CheckLowMemoryMode(g_CurrentDevice);
    HeadlessHost host;
    ScanHost* previous = SetScanHost(&host);
    ScanRunState runState{RUN_STATE_RUN};
    TakeScanSnapshot(g_CurrentDevice);
    std::thread driver = StartDiskScanThread(runState);
    driver.join();
    SetScanHost(previous);
    ASSERT_EQ(runState.load(), RUN_STATE_DONE);

    const std::set<std::string> ours = ProgramResults();
    const std::set<std::string> theirs = HarnessResults(harness.output);
    EXPECT_EQ(ours, theirs) << harness.output;
    // Something of each kind: a volume, its deleted file, the carved picture.
    const auto any = [&theirs](const std::string& head, const std::string& tail) {
        return std::any_of(theirs.begin(), theirs.end(), [&](const std::string& s) {
            return s.rfind(head, 0) == 0 && s.size() >= tail.size() && s.ends_with(tail);
        });
    };
    EXPECT_TRUE(theirs.count("0 /DCIM/photo.jpg file live 70000")) << harness.output;
    EXPECT_TRUE(any("", " file deleted 9000")) << harness.output; // in the deleted-files tree
    EXPECT_TRUE(any("carved ", " 70000 jpg")) << harness.output;
    FreeSectorInfoStore();
    g_ResultSet.Clear();
}

} // namespace
