// The found-file views as a person uses them, with the main window running
// modally as the program runs it and every click and key going through the
// window system's path: header clicks sort the details list, only a
// thumbnail's check box (or Space) ticks it, a live scan lists each volume
// once, and the page's heading fits the smallest window.
#include "Base/DateTime.h"
#include "CkCtrl/QtTestApp.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "DialogTestSupport.h"
#include "scan/ScanRun.h"
#include "scan/SectorInfoStore.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;

// Collects the column-0 text of each row in model order, which is the order the list shows after a
// sort, so a test can compare the names with an expected sequence.
QStringList RowNames(CExplorerListCtrl* list)
{
    QStringList names;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        names << list->model()->index(r, 0).data().toString();
    return names;
}

// Collects the text of each top-level item of the tree; a volume listed twice shows up here as a
// repeated string.
QStringList RootTexts(CExplorerTreeCtrl* tree)
{
    QStringList roots;
    for (int r = 0; r < tree->model()->rowCount(); ++r)
        roots << tree->model()->index(r, 0).data().toString();
    return roots;
}

// Three files whose order differs in every column.
PartInfo MakeVolume()
{
    PartInfo v;
    v.fileSystem = FS_NTFS;
    v.label = u"Data";
    v.InitNodeTable();
    // Inserts one file under the root with the given size and times; the three calls below make
    // each column sort differently: size beta 3000 < gamma 6000 < alpha 9000, created alpha 2020 <
    // gamma 2021 < beta 2022, modified beta 2021 < gamma 2022 < alpha 2023.
    auto file = [&](const char16_t* name, uint64_t size, uint32_t created, uint32_t modified) {
        FileNode n{};
        n.parentId = NODE_ID_ROOT;
        n.flags = NODE_IN_USE | (1 << 3);
        n.size = size;
        n.type = 46;
        n.createTime = created;
        n.modifyTime = modified;
        n.SetName(name);
        v.InsertNode(n, 1);
    };
    file(u"alpha.jpg", 9000, PackDateTime(2020, 1, 1, 0, 0, 0), PackDateTime(2023, 1, 1, 0, 0, 0));
    file(u"beta.jpg", 3000, PackDateTime(2022, 1, 1, 0, 0, 0), PackDateTime(2021, 1, 1, 0, 0, 0));
    file(u"gamma.jpg", 6000, PackDateTime(2021, 1, 1, 0, 0, 0), PackDateTime(2022, 1, 1, 0, 0, 0));
    return v;
}

void Sh(const std::string& cmd)
{
    // Stderr is merged into the captured output, so a failing tool's message appears in the
    // assertion text together with the command.
    const kvtest::CmdResult r = kvtest::Run(cmd + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

class FoundViewsInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::InstallTestSkin();
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        settings.Base(u"version", u"Std").Base(u"language", u"EN");
        for (const char16_t* key : {u"NewMenu", u"ClassifyFile", u"ParseFileSys"})
            settings.Soft(key, u"1");
        CheckLowMemoryMode(PartInfo(), -1); // classification on
        RegisterFatFileSys();
        MainPageFactory pages;
        pages.devicePage = [](CKorvaneDlg* w) { return std::make_unique<kvtest::FakeDevicePage>(w); };
        window = std::make_unique<CKorvaneDlg>(nullptr, pages);
        // Stopped so the main timer's ticks do not run between the test's own steps.
        window->MainTimer().stop();
        window->SetDeviceMonitor(std::make_unique<kvtest::FakeMonitor>());
        // Each test drives this page, so the found page must be a CFdrexDlg.
        page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        ASSERT_NE(page, nullptr);
    }
    void TearDown() override
    {
        // A scan thread still running here (a test stopped early) is told to stop and awaited
        // before the window and result set it uses are torn down.
        if (driver.joinable()) {
            StopScan(page->RunState());
            EXPECT_TRUE(QTest::qWaitFor([&] { return driverDone.load(); }, 60000));
            driver.join();
        }
        window.reset();
        g_ResultSet.Clear();
        FreeSectorInfoStore();
        kv::ResetReportChannelForTest();
        kv::ResetConfigState();
    }

    // The found-file page with a finished result of the volume.
    void ShowResults(PartInfo volume)
    {
        // The result is added as entry 1 and announced to the views before the page is told the
        // scan ended; the short wait lets the queued updates reach the widgets.
        window->ShowFoundFilePage();
        g_ResultSet.Reset(nullptr, 1);
        ASSERT_EQ(g_ResultSet.AddPartResult(nullptr, volume, 1), 1);
        g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
        page->OnScanComplete();
        QTest::qWait(50);
    }

    kvtest::ScopedSettings settings;
    std::unique_ptr<CKorvaneDlg> window;
    CFdrexDlg* page = nullptr;
    std::thread driver;
    // True whenever no scan thread runs: set false just before the thread starts, and set true by
    // the thread as it returns.
    std::atomic<bool> driverDone{true};
};

} // namespace

TEST_F(FoundViewsInput, HeaderClicksSortTheDetailsList)
{
    ShowResults(MakeVolume());
    // With every column in view, each section's centre lies inside the header viewport and can be
    // clicked.
    window->resize(1130, 820); // every column in view
    kvtest::RunModal(*window, [&] {
        // Switches the page from thumbnails to the details list.
        kvtest::WindowClick(page->Control(CFdrexDlg::IDC_LIST_VIEW));
        CExplorerListCtrl* list = page->View(0)->List();
        ASSERT_TRUE(list->isVisible());
        CSkinHeaderCtrl* header = list->SkinHeader();
        // The folder opens sorted by name: a click on Name turns it round.
        const struct {
            int column;
            bool ascending;
            const char* order;
        } clicks[] = {
            {CExplorerListCtrl::kColName, false, "gamma beta alpha"},
            {CExplorerListCtrl::kColName, true, "alpha beta gamma"},
            {CExplorerListCtrl::kColSize, true, "beta gamma alpha"},
            {CExplorerListCtrl::kColSize, false, "alpha gamma beta"},
            {CExplorerListCtrl::kColCreated, true, "alpha gamma beta"},
            {CExplorerListCtrl::kColCreated, false, "beta gamma alpha"},
            {CExplorerListCtrl::kColModified, true, "beta gamma alpha"},
            {CExplorerListCtrl::kColModified, false, "alpha gamma beta"},
        };
        for (const auto& c : clicks) {
            const int left = header->sectionViewportPosition(c.column);
            // Clicks the middle of the column's section, in viewport coordinates.
            kvtest::WindowClick(header->viewport(), QPoint(left + header->sectionSize(c.column) / 2, header->height() / 2));
            // With ".jpg" removed, the order reads like "gamma beta alpha".
            const QString order = RowNames(list).join(QLatin1Char(' ')).remove(QStringLiteral(".jpg"));
            EXPECT_EQ(order.toStdString(), c.order) << "column " << c.column;
            EXPECT_EQ(header->SortColumn(), c.column);
            EXPECT_EQ(header->SortDirectionFlag(), c.ascending) << "column " << c.column;
        }
    });
}

TEST_F(FoundViewsInput, OnlyTheCheckBoxOrSpaceTicksAThumbnail)
{
    ShowResults(MakeVolume());
    kvtest::RunModal(*window, [&] {
        CPicListCtrl* thumbs = page->View(0)->Thumbnails();
        ASSERT_TRUE(thumbs->isVisible());
        ASSERT_EQ(thumbs->Rows().size(), 3u);
        const QModelIndex first = thumbs->model()->index(0, 0);
        // Reads the check state from the model on each call, so it reflects the latest click.
        const auto state = [&] { return first.data(Qt::CheckStateRole).toInt(); };
        const QRect cell = thumbs->visualRect(first);
        const PicCellLayout l = PicCellLayout::Of(cell);
        // Anywhere in the picture, the label or between them: selected, not
        // ticked.
        for (int y = l.pictureFrame.top() + 4; y < cell.bottom(); y += 12)
            for (int x = l.pictureFrame.left() + 4; x < l.pictureFrame.right(); x += 12) {
                if (l.checkHitZone.adjusted(-1, -1, 1, 1).contains(x, y))
                    continue;
                kvtest::WindowClick(thumbs->viewport(), QPoint(x, y));
                ASSERT_EQ(state(), int(Qt::Unchecked)) << "click at " << x - cell.left() << "," << y - cell.top();
            }
        // The clicks above still select the first cell even though none ticked it.
        EXPECT_EQ(thumbs->currentIndex(), first);
        // The check box ticks and unticks; Space ticks the current cell.
        kvtest::WindowClick(thumbs->viewport(), l.checkAt + QPoint(8, 8));
        EXPECT_EQ(state(), int(Qt::Checked));
        // A second click on the same point unticks it again.
        kvtest::WindowClick(thumbs->viewport(), l.checkAt + QPoint(8, 8));
        EXPECT_EQ(state(), int(Qt::Unchecked));
        // The focus goes to the thumbnails so that Space reaches them and not a button.
        thumbs->setFocus();
        kvtest::WindowKey(thumbs, Qt::Key_Space);
        EXPECT_EQ(state(), int(Qt::Checked));
    });
}

// A volume with a folder and a deleted file, scanned with the results shown
// while scanning (the default): each volume and its deleted files are one
// item of the tree, while the scan runs and after it.
TEST_F(FoundViewsInput, LiveScanListsEachVolumeOnce)
{
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmd", "mdel");
    kvtest::TempDir dir("liveonce");
    const fs::path image = dir / "disk.img";
    const std::string img = Quote(image.string());
    // mtools' image@@offset form addresses the partition at 2048 × 512 = 1048576 bytes into the
    // image.
    const std::string vol = img + "@@" + std::to_string(2048 * 512);
    Sh("truncate -s 100M " + img);
    // One DOS partition from sector 2048 with 163840 sectors (80 MiB), type c (FAT32 with LBA).
    Sh("printf 'label: dos\\nstart=2048, size=163840, type=c\\n' | sfdisk -q " + img);
    // The offset is counted in sectors and the size in 1 KiB blocks: 81920 KiB fills the 80 MiB
    // partition.
    Sh("mkfs.fat -F 32 --offset=2048 " + img + " 81920");
    Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " ::docs");
    // Two 5000-byte files go into docs; b.txt is then deleted so the volume holds a deleted file.
    for (const char* name : {"a.txt", "b.txt"}) {
        kvtest::WriteAll(dir / name, kvtest::PatternBytes(5000, name[0]));
        Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol + " " + Quote((dir / name).string()) + " ::docs/" + name);
    }
    Sh("MTOOLS_SKIP_CHECK=1 mdel -i " + vol + " ::docs/b.txt");

    PartInfo d;
    // A 100M image gives 204800 sectors.
    d.sectorCount = d.deviceSectors = fs::file_size(image) / 512;
    d.kind = PART_KIND_IMAGE_FILE;
    d.devicePath = kv::W(image.string());
    SetCurrentDevice(d);
    // Cleared before InitDeepScanParams runs, and the assert below then checks that results show
    // while scanning, which this test needs.
    g_DeepScanParamsSet = 0;
    InitDeepScanParams();
    ASSERT_EQ(g_DeepScanParams.ShowWhileScanning, 1);

    kvtest::RunModal(*window, [&] {
        window->ShowFoundFilePage();
        CExplorerTreeCtrl* tree = page->View(0)->Tree();
        // Held before the first block: what shows comes from the start.
        page->PauseScan();
        driverDone = false;
        driver = std::thread([this] {
            DiskScanAndViewThread(&page->RunState());
            driverDone = true;
        });
        // First the page must become browsable, then at least three roots must appear before the
        // count is checked.
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_BROWSABLE; }, 20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return RootTexts(tree).size() >= 3; }, 20000));
        QTest::qWait(300); // whatever the scan posted has arrived
        QStringList live = RootTexts(tree);
        // One root is expected for each result entry past RESULT_ENTRY_FINDFILE; a live update
        // that re-adds a volume would raise the count.
        EXPECT_EQ(live.size(), qsizetype(g_ResultSet.EntryCount() - RESULT_ENTRY_FINDFILE))
            << live.join(QLatin1Char('|')).toStdString();
        // removeDuplicates returns how many strings it dropped, so 0 means no root text appears
        // twice.
        EXPECT_EQ(live.removeDuplicates(), 0) << live.join(QLatin1Char('|')).toStdString();

        // Pressing the pause button of the held scan lets it run on to its end, which the thread
        // signals through driverDone.
        kvtest::WindowClick(page->ProgressPanel()->PauseButton());
        ASSERT_TRUE(QTest::qWaitFor([&] { return driverDone.load(); }, 60000));
        driver.join();
        ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 20000));
        QTest::qWait(300);
        QStringList done = RootTexts(tree);
        // After the scan finishes the tree still holds exactly three roots, none repeated.
        EXPECT_EQ(done.size(), 3) << done.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(done.removeDuplicates(), 0);
    });
}
