// Renders the found-file page after the recycle-bin quick scan of an NTFS
// volume made here: the deleted file listed under its original name in its
// original folder, into a PNG for review.
#include "RealSkin.h"
#include "config/CfgTable.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "engine/EngineSetup.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "support/Options.h"
#include "support/RecycleFixture.h"

#include <QTest>
#include <gtest/gtest.h>

#include <thread>

TEST(Screenshots, RecycleBinQuickScanShowsOriginalNames)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    // The test skips unless the NTFS tools and root rights are available, since the volume image
    // has to be made with them.
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    kvtest::TempDir dir("recycleshot");
    std::filesystem::path image;
    KV_ASSERT_MADE(kvtest::MakeRecycleVolume(dir, kvtest::RecycleFs::Ntfs, image));
    InstallEngine();
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);

    // The volume on the computer's one hard disk.
    PartInfo disk, volume;
    disk.kind = PART_KIND_DISK;
    volume.kind = PART_KIND_VOLUME;
    // The image file serves as both the device and the volume path. Its sector count is the file
    // size over 512, so a 64 MiB image gives 131072 sectors.
    volume.devicePath = volume.volumePath = kv::W(image.string());
    volume.sectorCount = std::filesystem::file_size(image) / 512;
    volume.fileSystem = FS_NTFS;
    // The image's first 512 bytes become the volume's boot sector.
    const std::vector<uint8_t> boot = kvtest::ReadAt(image, 0, 512);
    std::copy(boot.begin(), boot.end(), volume.bootSector);
    volume.label = volume.name = u"Windows";
    // The global disk and volume lists are saved here and restored at the end, after this test
    // replaces them with one disk and one volume.
    const PartInfoList disksBefore = g_DiskList, volumesBefore = g_VolumeList;
    g_DiskList = {disk};
    g_VolumeList = {volume};

    auto window = MakeFoundPageShotWindow();
    auto* page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
    ASSERT_NE(page, nullptr);

    PartInfo source;
    source.kind = PART_KIND_RECYCLE_BIN;
    source.name = GetLangText(u"RecycleBin");
    SetCurrentDeviceRecord(source);
    // The run state is set to run before the scan thread starts, because the scan is handed this
    // same state.
    page->RunState().store(RUN_STATE_RUN);
    window->ShowFoundFilePage();
    std::atomic<bool> done{false};
    // The scan runs on its own thread. qWaitFor on the main thread keeps processing events
    // meanwhile, so the page can update while the scan runs.
    std::thread scan([&] {
        TakeScanSnapshot(g_CurrentDevice);
        RunSnapshotScan(&page->RunState());
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
    scan.join();
    // The scan thread finishing is not enough, so the test also waits up to 60 s for the page
    // itself to report that it is finished.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 60000));

    // The restored Documents folder below the recycle bin.
    PartInfo found;
    ASSERT_TRUE(g_ResultSet.GetEntry(RESULT_ENTRY_FIRST_PART, found));
    NodeIdList ids;
    WString bin = GetLangText(u"RecycleBin");
    ASSERT_TRUE(found.FindPathIds(bin + u"/Users/user1/Documents", ids));
    const uint32_t documents = uint32_t(ids[4]);
    uint32_t plan = 0;
    EXPECT_TRUE(found.FindChildByName(u"plan.docx", documents, plan));
    g_ResultSet.OpenFolder(RESULT_ENTRY_FIRST_PART, documents);
    page->OnListView();
    // The 200 ms wait lets the list view fill and paint before the grab.
    QTest::qWait(200);
    EXPECT_TRUE(window->grab().toImage().save(ShotDir() + QLatin1String("/recycle-bin-quick-scan.png")));

    // The window is destroyed before the result set is cleared and the device lists are restored.
    window.reset();
    g_ResultSet.Clear();
    g_DiskList = disksBefore;
    g_VolumeList = volumesBefore;
}
