// What the result set holds while a scan still reads the device: the live
// volumes before the first block, volumes of boot sectors met on the way,
// carved files block by block, and the stored finds of a resumed scan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ScanFixture.h"
#include "config/CfgTable.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/LiveResults.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

namespace {

using kvtest::Quote;

// Records the broadcasts of the result set as the scan threads send them,
// with what the set held at that moment.
class EventLog : public ResultView {
public:
    struct Event {
        uint32_t event, wParam;
        int fileSystem = 0;
        uint64_t firstSector = 0;
        bool anyBlockDone = false;
        size_t hostMessages = 0; // messages the main window had received
        uint32_t jpegFiles = 0;  // files in the type folder of JPEG pictures
    };
    explicit EventLog(scantest::ScriptedHost* host = nullptr) : m_host(host) { g_ResultSet.RegisterView(this); }
    ~EventLog() override { g_ResultSet.UnregisterView(this); }

    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t) override
    {
        Event e{event, wParam};
        PartInfo entry;
        if (event == WM_VIEW_PART_ADDED && g_ResultSet.GetEntry(wParam, entry)) {
            e.fileSystem = entry.fileSystem;
            e.firstSector = entry.firstSector;
        }
        for (uint32_t b = 0; b < g_ScanRun.blockStateCount; ++b)
            e.anyBlockDone |= GetBlockState(b) == BLOCK_DONE;
        if (m_host)
            e.hostMessages = m_host->Messages().size();
        std::vector<uint32_t> ids;
        g_ResultSet.GetChildren(RESULT_ENTRY_FINDFILE, 46, ids, 0);
        e.jpegFiles = uint32_t(ids.size());
        std::lock_guard lock(m_lock);
        m_events.push_back(e);
    }
    std::vector<Event> Events()
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }

private:
    scantest::ScriptedHost* m_host;
    std::mutex m_lock;
    std::vector<Event> m_events;
};

struct Cleanup {
    const int32_t softLoaded = g_SoftCfgLoaded;
    ~Cleanup()
    {
        g_SoftCfgLoaded = softLoaded;
        FreeSectorInfoStore();
        g_ResultSet.Clear();
    }
};

} // namespace

TEST(LiveResults, LiveVolumesFirstThenBootSectorsAndCarvedFilesDuringTheScan)
{
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy");
    kvtest::TempDir dir("live");
    const auto disk = dir / "disk.img";
    // A FAT32 volume in the table; a FAT32 and a FAT16 volume that the table
    // no longer lists; a picture in the space between.
    constexpr uint64_t kLive = 2048, kLost32 = 167936, kLost16 = 335872, kJpeg = 372736;
    auto run = [](const std::string& cmd) {
        const kvtest::CmdResult r = kvtest::Run(cmd + " 2>&1");
        ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    };
    const std::string img = Quote(disk.string());
    run("truncate -s 200M " + img);
    run("printf 'label: dos\\nstart=2048, size=163840, type=c\\n' | sfdisk -q " + img);
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, kLive, 163840, "-F 32"));
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, kLost32, 163840, "-F 32"));
    KV_ASSERT_MADE(kvtest::MakeFatIn(disk, kLost16, 32768, "-F 16"));
    kvtest::WriteAll(dir / "a.txt", kvtest::PatternBytes(3000, 1));
    for (uint64_t first : {kLive, kLost32, kLost16})
        run("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + "@@" + std::to_string(first * 512) + " " +
            Quote((dir / "a.txt").string()) + " ::a.txt");
    const std::vector<uint8_t> jpeg = kvtest::CarvableJpeg(20000, 7);
    {
        const int fd = ::open(disk.c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, jpeg.data(), jpeg.size(), off_t(kJpeg * 512)), ssize_t(jpeg.size()));
        ::close(fd);
    }

    Cleanup cleanup;
    g_SoftCfgLoaded = 1;
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    RegisterFatFileSys();
    scantest::UseImage(disk);
    scantest::ScriptedHost host;
    EventLog log(&host);
    ScanRunState rs{RUN_STATE_RUN};
    ASSERT_TRUE(scantest::RunScan(rs));
    ASSERT_EQ(rs.load(), RUN_STATE_DONE);

    std::vector<uint64_t> fat32Added, fat16Added;
    bool readyBeforeReading = false, jpegShownLive = false;
    for (const EventLog::Event& e : log.Events()) {
        if (e.event == WM_VIEW_PART_ADDED && e.fileSystem == FS_FAT32) {
            fat32Added.push_back(e.firstSector);
            if (e.firstSector == kLive) {
                EXPECT_FALSE(e.anyBlockDone) << "the live volume shows before the first block is read";
            }
        }
        if (e.event == WM_VIEW_PART_ADDED && e.fileSystem == FS_FAT16)
            fat16Added.push_back(e.firstSector);
        if (e.event == WM_VIEW_RESULTS_READY && e.hostMessages == 0)
            readyBeforeReading |= !e.anyBlockDone;
        if (e.event == WM_VIEW_FILES_ADDED && e.hostMessages == 0 && e.jpegFiles == 1)
            jpegShownLive = true;
    }
    // The live volume once (its own boot sectors met later add nothing), the
    // lost FAT32 volume when its boot sector is met; FAT16 waits for the end.
    EXPECT_EQ(fat32Added, (std::vector<uint64_t>{kLive, kLost32}));
    EXPECT_TRUE(fat16Added.empty());
    EXPECT_TRUE(readyBeforeReading);
    EXPECT_TRUE(jpegShownLive) << "the picture is filed under its type folder while the scan runs";
}

TEST(LiveResults, StoredFindsOfAResumedScanShowInRunsOfAdjacentBlocks)
{
    kvtest::TempDir dir("stored");
    const auto disk = dir / "disk.img";
    kvtest::MakeSparseFile(disk, 12 * kBlockSectors * 512);
    scantest::UseImage(disk);
    Cleanup cleanup;
    ASSERT_TRUE(CreateSectorInfoStore());
    CreateKnownFileStarts();
    for (uint32_t b : {3u, 4u, 5u, 9u}) {
        SectorInfo e;
        e.kind = 46;
        e.subKind = 5; // complete
        e.sector = uint64_t(b) * kBlockSectors + 100;
        e.value = 4096;
        SetBlockSectorInfo({e}, b);
    }
    g_ResultSet.Reset(nullptr, 0);
    EventLog log;
    PublishSectorInfoBlocks();
    size_t batches = 0;
    for (const EventLog::Event& e : log.Events())
        batches += e.event == WM_VIEW_FILES_ADDED;
    EXPECT_EQ(batches, 2u); // blocks 3-5, then block 9
    std::vector<uint32_t> ids;
    g_ResultSet.GetChildren(RESULT_ENTRY_FINDFILE, 46, ids, 0);
    EXPECT_EQ(ids.size(), 4u);
    FreeKnownFileStarts();
}
