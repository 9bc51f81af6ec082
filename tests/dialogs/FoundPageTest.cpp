// The found-file page offscreen: its states and geometry through a real scan
// of an image made here, the progress panel's texts while running and
// paused, switching views and the checked totals, names for every control,
// header clicks, thumbnail ticks, a live scan's tree, and a scan whose
// device goes away and comes back.
#include "Base/DateTime.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/ViewActions.h"
#include "DialogTestSupport.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/ScanStateDlg.h"
#include "scan/ScanParts.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace {

using kvtest::Quote;
namespace fs = std::filesystem;

void Sh(const std::string& cmd)
{
    const kvtest::CmdResult r = kvtest::Run(cmd + " 2>&1");
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// A disk image with one FAT32 volume holding a folder of two files and a
// file at its root.
void MakeFatDisk(const kvtest::TempDir& dir, const fs::path& image)
{
    const std::string img = Quote(image.string());
    Sh("truncate -s 100M " + img);
    Sh("printf 'label: dos\\nstart=2048, size=163840, type=c\\n' | sfdisk -q " + img);
    KV_ASSERT_MADE(kvtest::MakeFatIn(image, 2048, 163840, "-F 32"));
    const std::string at = "MTOOLS_SKIP_CHECK=1 mcopy -i " + img + "@@" + std::to_string(2048 * 512) + " ";
    kvtest::WriteAll(dir / "a.txt", kvtest::PatternBytes(3000, 1));
    kvtest::WriteAll(dir / "b.txt", kvtest::PatternBytes(9000, 2));
    kvtest::WriteAll(dir / "c.txt", kvtest::PatternBytes(500, 3));
    Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + img + "@@" + std::to_string(2048 * 512) + " ::docs");
    Sh(at + Quote((dir / "a.txt").string()) + " ::docs/a.txt");
    Sh(at + Quote((dir / "b.txt").string()) + " ::docs/b.txt");
    Sh(at + Quote((dir / "c.txt").string()) + " ::c.txt");
}

// The whole image file as the device to scan, with the default options.
void UseImage(const fs::path& image)
{
    PartInfo d;
    d.sectorCount = d.deviceSectors = fs::file_size(image) / 512;
    d.kind = PART_KIND_IMAGE_FILE;
    d.devicePath = kv::W(image.string());
    SetCurrentDevice(d);
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(g_CurrentDevice);
}

// The names column of a list's rows.
QStringList RowNames(CExplorerListCtrl* list)
{
    QStringList names;
    for (int r = 0; r < list->model()->rowCount(); ++r)
        names << list->model()->index(r, 0).data().toString();
    return names;
}

// Counts one broadcast.
class EventCounter : public ResultView {
public:
    explicit EventCounter(uint32_t event) : m_event(event) { g_ResultSet.RegisterView(this); }
    ~EventCounter() override { g_ResultSet.UnregisterView(this); }
    void OnResultEvent(uint32_t event, uint32_t, uint32_t) override { count += event == m_event; }
    int count = 0;

private:
    uint32_t m_event;
};

class FoundPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::InstallTestSkin();
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        settings.Base(u"version", u"Std").Base(u"language", u"EN").Soft(u"NewMenu", u"1");
        options.Set(&kv::EngineOptions::classifyFile, true).Set(&kv::EngineOptions::parseFileSys, true);
        CheckLowMemoryMode(PartInfo(), -1); // classification on
        RegisterFatFileSys();
        InstallScanParts();
    }
    void TearDown() override
    {
        if (m_driver.joinable()) {
            // A test that failed half way stops its scan.
            StopScan(window->FoundPage()->RunState());
            FinishScan();
        }
        window.reset();
        g_ResultSet.Clear();
        FreeSectorInfoStore();
        kv::ResetReportChannelForTest();
        kv::ResetConfigState();
    }

    // The main window with the program's found-file page.
    CFdrexDlg* MakeWindow()
    {
        MainPageFactory pages;
        pages.devicePage = [](CKorvaneDlg* w) { return std::make_unique<kvtest::FakeDevicePage>(w); };
        window = std::make_unique<CKorvaneDlg>(nullptr, pages);
        window->MainTimer().stop();
        auto fake = std::make_unique<kvtest::FakeMonitor>();
        monitor = fake.get();
        window->SetDeviceMonitor(std::move(fake));
        auto* page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        EXPECT_NE(page, nullptr);
        return page;
    }

    // The page as a finished scan of the volume leaves it.
    CFdrexDlg* ShowFinished(PartInfo volume)
    {
        CFdrexDlg* page = MakeWindow();
        window->ShowFoundFilePage();
        g_ResultSet.Reset(nullptr, 1);
        EXPECT_EQ(g_ResultSet.AddPartResult(nullptr, volume, 1), 1);
        g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
        page->OnScanComplete();
        CExplorerTreeCtrl* tree = page->View(0)->Tree();
        EXPECT_TRUE(kvtest::WaitUntil([&] { return tree->RootOf(RESULT_ENTRY_FIRST_PART).isValid(); }, 60000));
        return page;
    }

    // Starts the scan on the page's run state.
    void StartScan(CFdrexDlg* page)
    {
        m_driverDone = false;
        m_driver = std::thread([this, page] {
            TakeScanSnapshot(g_CurrentDevice);
            DiskScanAndViewThread(&page->RunState());
            m_driverDone = true;
        });
    }
    // Waits for the scan's end, the window's events going on meanwhile (the
    // scan threads wait for the window).
    void FinishScan()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return m_driverDone.load(); }, 60000));
        if (m_driver.joinable())
            m_driver.join();
    }

    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    std::unique_ptr<CKorvaneDlg> window;
    kvtest::FakeMonitor* monitor = nullptr;
    std::thread m_driver;
    std::atomic<bool> m_driverDone{true};
};

} // namespace

TEST_F(FoundPageTest, ScanOfAnImageGoesThroughThePageStates)
{
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmd");
    kvtest::TempDir dir("foundpage");
    const fs::path image = dir / "disk.img";
    MakeFatDisk(dir, image);
    UseImage(image);
    CFdrexDlg* page = MakeWindow();
    window->ShowFoundFilePage();
    const int cx = page->width(), cy = page->height();
    auto at = [&](int id) { return page->Control(id)->geometry(); };

    // Scanning: the panel in the middle and Back alone below it.
    EXPECT_EQ(page->PageState(), PAGE_STATE_SCANNING);
    EXPECT_EQ(page->ProgressPanel()->geometry(), QRect(0, cy / 2 - 30, cx, 60));
    EXPECT_EQ(at(CFdrexDlg::IDC_BACK), QRect(cx - 96, cy - 40, 88, 32));
    for (int id : {CFdrexDlg::IDC_RECOVER, CFdrexDlg::IDC_BY_PATH, CFdrexDlg::IDC_FILTER, CFdrexDlg::IDC_LIST_VIEW})
        EXPECT_TRUE(page->Control(id)->isHidden()) << id;

    // Started paused: the live volume and its files show before any block
    // is read.
    EXPECT_EQ(page->PauseScan(), 1);
    EXPECT_EQ(page->ProgressPanel()->PauseButton()->text(), kv::Lang("ContinueScan"));
    StartScan(page);
    CExplorerListCtrl* list = page->View(0)->List();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_BROWSABLE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return RowNames(list).contains(QStringLiteral("c.txt")); }, 60000));
    EXPECT_EQ(list->Entry(), RESULT_ENTRY_FIRST_PART);
    const std::vector<uint8_t> blocks = CopyBlockStateMap();
    EXPECT_EQ(std::count(blocks.begin(), blocks.end(), uint8_t(BLOCK_DONE)), 0);
    // Browsable while scanning: the panel at the top, the button row under it.
    EXPECT_EQ(page->ProgressPanel()->geometry(), QRect(0, 2, cx, 60));
    const QRect pause = page->ProgressPanel()->PauseButton()->geometry();
    const QRect bar = page->ProgressPanel()->Bar()->geometry();
    EXPECT_EQ(pause.right(), cx - 9); // grown to the left for its text
    EXPECT_EQ(page->ProgressPanel()->SaveButton()->geometry().top(), 32);
    EXPECT_EQ(bar.topLeft(), QPoint(70, 5));
    EXPECT_LT(bar.right(), pause.left());
    EXPECT_EQ(at(CFdrexDlg::IDC_BY_PATH), QRect(15, 67, 120, 30));
    EXPECT_EQ(at(CFdrexDlg::IDC_BY_TYPE), QRect(140, 67, 120, 30));
    EXPECT_EQ(at(CFdrexDlg::IDC_BY_CREATE_TIME), QRect(265, 67, 120, 30));
    EXPECT_EQ(at(CFdrexDlg::IDC_BY_MODIFY_TIME), QRect(390, 67, 120, 30));
    EXPECT_EQ(at(CFdrexDlg::IDC_FILTER), QRect(515, 67, 120, 30));
    EXPECT_EQ(at(CFdrexDlg::IDC_LIST_VIEW), QRect(cx - 55, 68, 24, 24));
    EXPECT_EQ(at(CFdrexDlg::IDC_THUMBNAIL_VIEW), QRect(cx - 29, 68, 24, 24));
    EXPECT_FALSE(page->Control(CFdrexDlg::IDC_LIST_VIEW)->isHidden());
    EXPECT_EQ(page->View(0)->geometry(), QRect(0, 97, cx, cy - 67 - 78));
    EXPECT_EQ(at(CFdrexDlg::IDC_RECOVER), QRect(cx - 96, cy - 40, 88, 32));
    EXPECT_EQ(at(CFdrexDlg::IDC_BACK), QRect(cx - 194, cy - 40, 88, 32));
    EXPECT_EQ(page->SelectionLabel()->geometry(), QRect(10, cy - 30, 450, 18));

    // Finished: no panel, the row at the top; the views show the results
    // built at the end.
    page->ResumeScan();
    FinishScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 60000));
    EXPECT_TRUE(page->ProgressPanel()->isHidden());
    EXPECT_EQ(at(CFdrexDlg::IDC_BY_PATH), QRect(15, 5, 120, 30));
    EXPECT_EQ(page->View(0)->geometry(), QRect(0, 35, cx, cy - 5 - 78));
    ASSERT_TRUE(QTest::qWaitFor([&] { return RowNames(list).contains(QStringLiteral("c.txt")); }, 60000));
    EXPECT_TRUE(list->isEnabled());
    QStringList roots;
    CExplorerTreeCtrl* tree = page->View(0)->Tree();
    for (int r = 0; r < tree->model()->rowCount(); ++r)
        roots << tree->model()->index(r, 0).data().toString();
    EXPECT_EQ(roots.size(), 2) << roots.join(QLatin1Char('|')).toStdString(); // the carved files and the volume
}

TEST_F(FoundPageTest, PauseAndContinueFreezeAndResumeTheTexts)
{
    CFdrexDlg* page = MakeWindow();
    window->ShowFoundFilePage();
    CScanProgressDlg* panel = page->ProgressPanel();
    panel->Timer().stop();
    ClearProgressSnapshot();
    auto post = [](uint64_t doneMb) {
        ProgressInfo r{};
        r.phase = PHASE_DEEP_SCAN;
        r.deepScan.sectorsTotal = 100 * 2048;
        r.deepScan.sectorsDone = doneMb * 2048;
        r.deepScan.files = 7;
        PostProgress(r);
    };
    const QString line10 = QStringLiteral("%1: 10(MB)/100(MB)     %2: 7     ").arg(kv::Lang("ScanRange"), kv::Lang("FindFileNum"));
    post(10);
    panel->OnTimer();
    EXPECT_TRUE(panel->StatusLine(1)->Text().startsWith(line10)) << panel->StatusLine(1)->Text().toStdString();
    EXPECT_EQ(panel->StatusLine(0)->Text(), kv::Lang("RecoverImmediately"));
    EXPECT_EQ(panel->Bar()->value(), 10);
    const int frame = CScanProgressDlg::BusyFrame();

    QTest::mouseClick(panel->PauseButton(), Qt::LeftButton);
    EXPECT_EQ(page->RunState().load(), RUN_STATE_PAUSE);
    EXPECT_EQ(panel->PauseButton()->text(), kv::Lang("ContinueScan"));
    EXPECT_EQ(page->PauseScan(), 0); // a pause made by someone else is left alone
    post(50);
    for (int i = 0; i < 3; ++i)
        panel->OnTimer();
    EXPECT_TRUE(panel->StatusLine(1)->Text().startsWith(line10));
    EXPECT_EQ(panel->Bar()->value(), 10);
    EXPECT_EQ(CScanProgressDlg::BusyFrame(), frame);

    QTest::mouseClick(panel->PauseButton(), Qt::LeftButton);
    EXPECT_EQ(page->RunState().load(), RUN_STATE_RUN);
    EXPECT_EQ(panel->PauseButton()->text(), kv::Lang("PauseScan"));
    panel->OnTimer();
    EXPECT_TRUE(panel->StatusLine(1)->Text().contains(QStringLiteral("50(MB)/100(MB)")));
    EXPECT_EQ(panel->Bar()->value(), 50);
    EXPECT_NE(CScanProgressDlg::BusyFrame(), frame);

    // The other phases' records as the panel words them.
    struct Case {
        ProgressInfo record;
        QString line1, line2; // empty: not checked
        int bar;
    };
    auto counts = [](int phase, uint32_t done, uint32_t total) {
        ProgressInfo r{};
        r.phase = phase;
        r.counts = ProgressCounts{done, total};
        return r;
    };
    ProgressInfo parse{};
    parse.phase = PHASE_PARSE;
    parse.parse = ProgressParse{4, 3, 2, 1};
    // Counted in sectors as the summary counts (one bad sector is no failed
    // block of 8 MiB); the bar goes by blocks. The rate is the summary's:
    // of the reads made, below 100 % while the reads never reached some
    // sectors (a disk given up after it read all it was asked), 0 % with
    // nothing imaged (a disk dead from its first request).
    const auto clone = [](uint64_t imaged, uint64_t unread, uint64_t notRead) {
        ProgressInfo r{};
        r.phase = PHASE_CLONE;
        r.clone = ProgressClone{2, 1, 4, 60000, imaged, unread, notRead};
        return r;
    };
    const auto cloneLine = [](uint64_t imaged, uint64_t unread, const char16_t* rate) {
        return kv::Q(FormatLangText(kv::ToW(kv::Lang("CloneStatus")), {FormatByteSize(imaged * 512),
                                                                       FormatByteSize(unread * 512),
                                                                       FormatByteSize(60000ull * 512), rate}));
    };
    const Case cases[] = {
        {parse, kv::Lang("WaitParseData"),
         QStringLiteral("%1: 4   %2: 3       %3: 2   %4: 1")
             .arg(kv::Lang("FindFileNum"), kv::Lang("DirFind"), kv::Lang("FindDelFile"), kv::Lang("FindDelDir")),
         50},
        {counts(PHASE_LOAD_SESSION, 5, 0), kv::Lang("ReadSectorInfo"), kv::Lang("SectorInfo") + QStringLiteral(": 5 / 0"),
         50}, // nothing in all: the bar stays
        {counts(PHASE_SAVE_SESSION, 30, 40), kv::Lang("SaveSectorInfo"), QString(), 75},
        {counts(PHASE_SORT, 9, 90), kv::Lang("WaitSortFile"),
         QStringLiteral("%1: 9    %2: 90").arg(kv::Lang("NumberFileSorted"), kv::Lang("TotalFiles")), 75},
        {clone(49151, 1, 0), cloneLine(49151, 1, u"99"), QString(), 75},
        {clone(49152, 0, 0), cloneLine(49152, 0, u"100"), QString(), 75},
        {clone(49152, 0, 10848), cloneLine(49152, 0, u"99"), QString(), 75},
        {clone(0, 0, 60000), cloneLine(0, 0, u"0"), QString(), 75},
        {clone(0, 0, 0), cloneLine(0, 0, u"0"), QString(), 75},
    };
    for (const Case& c : cases) {
        panel->ShowRecord(c.record);
        EXPECT_EQ(panel->StatusLine(0)->Text(), c.line1) << int32_t{c.record.phase};
        if (!c.line2.isEmpty()) {
            EXPECT_EQ(panel->StatusLine(1)->Text(), c.line2) << int32_t{c.record.phase};
        }
        EXPECT_EQ(panel->Bar()->value(), c.bar) << int32_t{c.record.phase};
    }

    // A record posted once the run has ended (a clone's last, with its
    // summary's figures) is shown; nothing is shown again after it. Any
    // other record (a volume check's, whose progress dialog stands over the
    // finished page) is left to the display it is for.
    for (const int ended : {RUN_STATE_DONE, RUN_STATE_STOP}) {
        page->RunState().store(RUN_STATE_RUN);
        PostProgress(clone(49152, 0, 0));
        panel->OnTimer();
        page->RunState().store(ended);
        ClearProgressSnapshot();
        PostProgress(clone(49152, 0, 10848));
        panel->OnTimer();
        EXPECT_EQ(panel->StatusLine(0)->Text(), cloneLine(49152, 0, u"99")) << ended;
        panel->OnTimer();
        EXPECT_EQ(panel->StatusLine(0)->Text(), cloneLine(49152, 0, u"99")) << ended;
        for (const ProgressInfo& other : {parse, counts(PHASE_SORT, 9, 90)}) {
            PostProgress(other);
            panel->OnTimer();
            EXPECT_EQ(panel->StatusLine(0)->Text(), cloneLine(49152, 0, u"99")) << ended;
            ProgressInfo left{};
            EXPECT_EQ(TakeProgress(left), 1) << ended;
            EXPECT_EQ(left.phase, other.phase) << ended;
        }
    }
    page->RunState().store(RUN_STATE_RUN);
}

// While no record comes (a read that takes long on a failing disk), the
// panel words the last one again every second: the clock moves and the read
// success falls as sectors fail; once reads have failed, the other phases
// tell both beside what they count. A pause freezes the texts as they are
// at that moment.
TEST_F(FoundPageTest, TheStatusGoesOnWhileReadsFail)
{
    settings.Lang(u"ElapsedTime", u"Elapsed").Lang(u"ReadSuccessRate", u"Read success");
    CFdrexDlg* page = MakeWindow();
    window->ShowFoundFilePage();
    CScanProgressDlg* panel = page->ProgressPanel();
    panel->Timer().stop();
    ClearProgressSnapshot();
    // A scan some seconds old, whatever scan ran before: its first second
    // shows no read success until something fails.
    g_ScanRun.startTime.store(NowSeconds() - 10);
    g_ScanRun.pausedSeconds.store(0);
    g_SectorsRead.store(90000);
    g_SectorsFailing.store(0);
    g_ScanRun.passedSectors.store(0);
    ProgressInfo r{};
    r.phase = PHASE_DEEP_SCAN;
    r.deepScan.sectorsTotal = 100 * 2048;
    r.deepScan.sectorsDone = 40 * 2048;
    PostProgress(r);
    panel->OnTimer();
    const QString before = panel->StatusLine(1)->Text();
    EXPECT_TRUE(before.contains(QStringLiteral("Read success: 100%"))) << before.toStdString();

    // Sectors fail; a second later the same record says so, with no new one.
    g_SectorsFailing.store(10000);
    panel->OnTimer();
    EXPECT_EQ(panel->StatusLine(1)->Text(), before) << "worded again at most once a second";
    QTest::qWait(1100);
    panel->OnTimer();
    EXPECT_TRUE(panel->StatusLine(1)->Text().contains(QStringLiteral("Read success: 90%")))
        << panel->StatusLine(1)->Text().toStdString();

    // A message phase (the relocation of deleted files) tells them too.
    PostProgressMessage(u"Relocating files", u"1 of 16", u"");
    panel->OnTimer();
    EXPECT_TRUE(panel->StatusLine(1)->Text().startsWith(QStringLiteral("1 of 16   Elapsed: ")))
        << panel->StatusLine(1)->Text().toStdString();
    EXPECT_TRUE(panel->StatusLine(1)->Text().endsWith(QStringLiteral("Read success: 90%")));

    // Paused between two ticks: the texts are those of the pause.
    g_SectorsFailing.store(30000);
    EXPECT_EQ(page->PauseScan(), 1);
    EXPECT_TRUE(panel->StatusLine(1)->Text().endsWith(QStringLiteral("Read success: 75%")))
        << panel->StatusLine(1)->Text().toStdString();
    page->ResumeScan();
    g_SectorsRead.store(0);
    g_SectorsFailing.store(0);
}

// A clone copies bytes and holds no scan: its panel offers no save, and the
// next deep scan's panel does again.
TEST_F(FoundPageTest, ACloneOffersNoSave)
{
    const ScanWorkerFn installed = GetScanWorker(ScanRunMode::DiskClone);
    SetScanWorker(ScanRunMode::DiskClone, [](ScanRunState*) { return 0; });
    CFdrexDlg* page = MakeWindow();
    for (const bool clone : {true, false, true}) {
        options.Set(&kv::EngineOptions::diskCloneEdition, clone);
        TakeScanSnapshot(g_CurrentDevice);
        window->ShowFoundFilePage();
        EXPECT_EQ(page->ProgressPanel()->SaveButton()->isHidden(), clone) << clone;
    }
    SetScanWorker(ScanRunMode::DiskClone, installed);
}

TEST_F(FoundPageTest, BackAsksOnlyWhileTheScanRuns)
{
    CFdrexDlg* page = MakeWindow();
    window->ShowFoundFilePage();
    QAbstractButton* back = page->Control(CFdrexDlg::IDC_BACK);
    ASSERT_EQ(page->RunState().load(), RUN_STATE_RUN);
    {
        kvtest::ModalHandler keep(kvtest::Press(1)); // Yes: keep scanning
        QTest::mouseClick(back, Qt::LeftButton);
        EXPECT_EQ(keep.count, 1);
    }
    EXPECT_EQ(page->RunState().load(), RUN_STATE_RUN);
    EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page));
    {
        kvtest::ModalHandler stop(kvtest::Press(2));
        QTest::mouseClick(back, Qt::LeftButton);
        EXPECT_EQ(stop.count, 1);
    }
    EXPECT_EQ(page->RunState().load(), RUN_STATE_STOP);
    EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(window->DevicePage()));
    // Paused: stopped without a question.
    window->ShowFoundFilePage();
    page->PauseScan();
    {
        kvtest::ModalHandler none(kvtest::Press(1));
        QTest::mouseClick(back, Qt::LeftButton);
        QTest::qWait(50);
        EXPECT_EQ(none.count, 0);
    }
    EXPECT_EQ(page->RunState().load(), RUN_STATE_STOP);
}

namespace {

const uint32_t kDay = PackDateTime(2021, 5, 4, 10, 0, 0);

void AddFile(PartInfo& v, uint32_t parent, const char16_t* name, uint64_t size, int type, uint32_t created = kDay,
             uint32_t modified = kDay)
{
    FileNode n{};
    n.parentId = parent;
    n.flags = NODE_IN_USE | (1 << 3);
    n.size = size;
    n.type = uint8_t(type);
    n.createTime = created;
    n.modifyTime = modified;
    n.SetName(name);
    v.InsertNode(n, 1);
}

// A volume of a folder "docs" (two files), "empty.txt" of 0 bytes and
// "root.bin" at the root; the files carry types and dates for the
// classified views.
PartInfo MakeVolume()
{
    PartInfo v;
    v.fileSystem = FS_NTFS;
    v.label = u"Data";
    v.InitNodeTable();
    const uint32_t docs = v.NodeCount();
    v.AddDirNode(NODE_ID_ROOT, docs, u"docs", 1);
    AddFile(v, docs, u"a.doc", 3000, 36);
    AddFile(v, docs, u"b.doc", 5000, 36);
    AddFile(v, NODE_ID_ROOT, u"root.bin", 700, 46);
    AddFile(v, NODE_ID_ROOT, u"empty.txt", 0, 161);
    return v;
}

QModelIndex FindItem(QAbstractItemModel* model, const QModelIndex& parent, const QString& prefix)
{
    for (int r = 0; r < model->rowCount(parent); ++r) {
        const QModelIndex i = model->index(r, 0, parent);
        if (i.data().toString().startsWith(prefix))
            return i;
    }
    return {};
}

} // namespace

TEST_F(FoundPageTest, ViewSwitchingAndCheckedTotalsFollowTheResultSet)
{
    CFdrexDlg* page = ShowFinished(MakeVolume());

    // Switching: one broadcast per change of mode, one view shown.
    EventCounter modes(WM_VIEW_MODE_CHANGED);
    auto shownViews = [&] {
        std::vector<int> shown;
        for (int k = 0; k < 5; ++k)
            if (!page->View(k)->isHidden())
                shown.push_back(k);
        return shown;
    };
    EXPECT_EQ(shownViews(), std::vector<int>{0});
    QTest::mouseClick(page->Control(CFdrexDlg::IDC_BY_TYPE), Qt::LeftButton);
    QTest::mouseClick(page->Control(CFdrexDlg::IDC_BY_TYPE), Qt::LeftButton);
    EXPECT_EQ(modes.count, 1);
    EXPECT_EQ(g_ResultSet.GetMode(), RESULT_MODE_BY_TYPE);
    EXPECT_EQ(shownViews(), std::vector<int>{2});
    QTest::mouseClick(page->Control(CFdrexDlg::IDC_BY_CREATE_TIME), Qt::LeftButton);
    EXPECT_EQ(shownViews(), std::vector<int>{3});
    QTest::mouseClick(page->Control(CFdrexDlg::IDC_BY_PATH), Qt::LeftButton);
    EXPECT_EQ(modes.count, 3);
    EXPECT_EQ(g_ResultSet.GetMode(), RESULT_MODE_PATH);
    EXPECT_EQ(shownViews(), std::vector<int>{0});

    // The toggles switch every view; the one of the view shown is disabled.
    QAbstractButton* listButton = page->Control(CFdrexDlg::IDC_LIST_VIEW);
    QAbstractButton* thumbButton = page->Control(CFdrexDlg::IDC_THUMBNAIL_VIEW);
    EXPECT_FALSE(thumbButton->isEnabled());
    QTest::mouseClick(listButton, Qt::LeftButton);
    EXPECT_FALSE(listButton->isEnabled());
    EXPECT_TRUE(thumbButton->isEnabled());
    for (int k = 0; k < 5; ++k)
        EXPECT_FALSE(page->View(k)->ThumbnailsShown()) << k;

    // Checked totals: a folder from the tree, a file from the list, the sum
    // the result set gives.
    CExplorerTreeCtrl* tree = page->View(0)->Tree();
    CExplorerListCtrl* list = page->View(0)->List();
    const QModelIndex root = tree->RootOf(RESULT_ENTRY_FIRST_PART);
    ASSERT_TRUE(root.isValid());
    const QModelIndex docs = FindItem(tree->model(), root, QStringLiteral("docs"));
    ASSERT_TRUE(docs.isValid());
    auto expectTotals = [&](uint32_t files, uint64_t bytes) {
        const QString want = bytes == 0 ? kv::Lang("SelAndSave")
                                        : kv::Q(FormatLangText(kv::ToW(kv::Lang("SelFileCount")),
                                                               {kv::W(std::to_string(files)), FormatByteSize(bytes)}));
        // The page sums a burst of changes once, on the event loop's next turn.
        EXPECT_TRUE(kvtest::WaitUntil(
            [&] {
                return page->SelectedCount() == files && page->SelectedBytes() == bytes &&
                       page->SelectionLabel()->Text() == want;
            },
            60000));
        SaveTotals sum;
        for (uint32_t e = 0; e < g_ResultSet.EntryCount(); ++e)
            g_ResultSet.SumCheckedFiles(e, NODE_ID_ROOT, sum);
        EXPECT_EQ(sum.files, files);
        EXPECT_EQ(sum.bytes, bytes);
        EXPECT_EQ(page->SelectedCount(), files);
        EXPECT_EQ(page->SelectedBytes(), bytes);
        EXPECT_EQ(page->SelectionLabel()->Text(), want);
    };
    tree->model()->setData(docs, Qt::Checked, Qt::CheckStateRole);
    expectTotals(2, 8000);
    EXPECT_EQ(tree->ItemCheckState(docs), CHECK_FULL);
    EXPECT_EQ(tree->ItemCheckState(root), CHECK_PART);
    const QStringList names = RowNames(list);
    const int rootBin = int(names.indexOf(QStringLiteral("root.bin")));
    ASSERT_GE(rootBin, 0) << names.join(QLatin1Char('|')).toStdString();
    list->model()->setData(list->model()->index(rootBin, 0), Qt::Checked, Qt::CheckStateRole);
    expectTotals(3, 8700);
    const int docsRow = int(names.indexOf(QStringLiteral("docs     (2 %1)").arg(kv::Lang("Files"))));
    ASSERT_GE(docsRow, 0);
    EXPECT_EQ(list->model()->index(docsRow, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    // The root checks everything (a partly checked item becomes checked),
    // then nothing; a file of 0 bytes alone leaves the label asking for a
    // choice while Recover still gets its count.
    tree->model()->setData(root, Qt::Checked, Qt::CheckStateRole);
    expectTotals(4, 8700);
    tree->model()->setData(root, Qt::Unchecked, Qt::CheckStateRole);
    expectTotals(0, 0);
    const int empty = int(names.indexOf(QStringLiteral("empty.txt")));
    list->model()->setData(list->model()->index(empty, 0), Qt::Checked, Qt::CheckStateRole);
    expectTotals(1, 0);

    // Every control a person presses has a name, and the list and the tree
    // show their rows to assistive tools.
    for (QAbstractButton* b : page->findChildren<QAbstractButton*>()) {
        if (b->isHidden())
            continue;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << b->metaObject()->className();
    }
    for (QWidget* view : {static_cast<QWidget*>(list), static_cast<QWidget*>(tree)}) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty());
        bool rowSeen = false;
        for (int i = 0; i < a->childCount(); ++i)
            if (QAccessibleInterface* c = a->child(i); c && c->text(QAccessible::Name).startsWith(QStringLiteral("docs")))
                rowSeen = true;
        EXPECT_TRUE(rowSeen) << view->metaObject()->className();
    }
    // Every text the page shows is on the accessibility bus: the labels
    // under the views, the device label, the rows in view.
    EXPECT_EQ(kvtest::TextsMissingFromAccessibleTree(page), "");
}

// The main window runs modally as the program runs it, and every click and
// key below goes through the window system's path.
TEST_F(FoundPageTest, HeaderClicksSortTheDetailsList)
{
    // A folder whose three files come in another order in every column.
    PartInfo volume = MakeVolume();
    const uint32_t dated = volume.NodeCount();
    volume.AddDirNode(NODE_ID_ROOT, dated, u"dated", 1);
    const auto year = [](int y) { return PackDateTime(y, 1, 1, 0, 0, 0); };
    AddFile(volume, dated, u"alpha.jpg", 9000, 46, year(2020), year(2023));
    AddFile(volume, dated, u"beta.jpg", 3000, 46, year(2022), year(2021));
    AddFile(volume, dated, u"gamma.jpg", 6000, 46, year(2021), year(2022));
    CFdrexDlg* page = ShowFinished(volume);
    window->resize(1130, 820); // every column in view
    kvtest::RunModal(*window, [&] {
        kvtest::WindowClick(page->Control(CFdrexDlg::IDC_LIST_VIEW));
        CExplorerTreeCtrl* tree = page->View(0)->Tree();
        const QModelIndex folder = FindItem(tree->model(), tree->RootOf(RESULT_ENTRY_FIRST_PART), QStringLiteral("dated"));
        ASSERT_TRUE(folder.isValid());
        kvtest::WindowClick(tree->viewport(), tree->visualRect(folder).center());
        CExplorerListCtrl* list = page->View(0)->List();
        ASSERT_EQ(list->Folder(), dated);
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
            kvtest::WindowClick(header->viewport(), QPoint(left + header->sectionSize(c.column) / 2, header->height() / 2));
            const QString order = RowNames(list).join(QLatin1Char(' ')).remove(QStringLiteral(".jpg"));
            EXPECT_EQ(order.toStdString(), c.order) << "column " << c.column;
            EXPECT_EQ(header->SortColumn(), c.column);
            EXPECT_EQ(header->SortDirectionFlag(), c.ascending) << "column " << c.column;
        }
    });
}

TEST_F(FoundPageTest, OnlyTheCheckBoxOrSpaceTicksAThumbnail)
{
    CFdrexDlg* page = ShowFinished(MakeVolume());
    kvtest::RunModal(*window, [&] {
        CPicListCtrl* thumbs = page->View(0)->Thumbnails();
        ASSERT_TRUE(thumbs->isVisible());
        ASSERT_EQ(thumbs->Rows().size(), 3u);
        const QModelIndex first = thumbs->model()->index(0, 0);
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
        EXPECT_EQ(thumbs->currentIndex(), first);
        // The check box ticks and unticks; Space ticks the current cell.
        kvtest::WindowClick(thumbs->viewport(), l.checkAt + QPoint(8, 8));
        EXPECT_EQ(state(), int(Qt::Checked));
        kvtest::WindowClick(thumbs->viewport(), l.checkAt + QPoint(8, 8));
        EXPECT_EQ(state(), int(Qt::Unchecked));
        thumbs->setFocus();
        kvtest::WindowKey(thumbs, Qt::Key_Space);
        EXPECT_EQ(state(), int(Qt::Checked));
    });
}

namespace {

// Whether something is drawn in the band just outside a cell's frames,
// where only the keyboard's frame goes.
bool CellFramed(CPicListCtrl* thumbs, int row)
{
    const QImage shot = thumbs->viewport()->grab().toImage();
    const QRect cell = thumbs->visualRect(thumbs->model()->index(row, 0));
    const int y = PicCellLayout::Of(cell).pictureFrame.top() - 2;
    int drawn = 0;
    for (int x = cell.left() + 10; x < cell.right() - 10; ++x)
        drawn += shot.pixelColor(x, y) != shot.pixelColor(cell.left(), cell.top());
    return drawn > 20;
}

void Shot(QWidget* w, const char* name)
{
    if (const char* dir = std::getenv("KV_SCREENSHOT_DIR")) {
        fs::create_directories(dir);
        w->grab().save(QStringLiteral("%1/%2.png").arg(QLatin1String(dir), QLatin1String(name)));
    }
}

QString FocusedRowName(QWidget* view)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
    QAccessibleInterface* child = a ? a->focusChild() : nullptr;
    return child ? child->text(QAccessible::Name) : QString();
}

} // namespace

// Keys only, the main window run modally: the thumbnails start on their
// first cell and draw it; Space ticks that cell, the arrows move from it,
// Enter opens a folder cell (the keyboard goes on in it) and previews a file
// cell.
TEST_F(FoundPageTest, TheKeyboardStartsOnTheFirstThumbnailAndOpensIt)
{
    CFdrexDlg* page = ShowFinished(MakeVolume());
    window->resize(1130, 820);
    std::vector<uint32_t> previewed;
    ViewActions actions = GetViewActions();
    actions.showFilePreview = [&](uint32_t, uint32_t id) {
        previewed.push_back(id);
        return 1;
    };
    SetViewActions(actions);
    kvtest::RunModal(*window, [&] {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
        CPicListCtrl* thumbs = page->View(0)->Thumbnails();
        ASSERT_TRUE(thumbs->isVisible());
        ASSERT_EQ(thumbs->Rows().size(), 3u);
        ASSERT_TRUE(thumbs->model()->index(0, 0).data().toString().startsWith(QStringLiteral("docs")));
        const uint32_t docs = thumbs->Rows()[0];
        const auto current = [&] { return thumbs->currentIndex().isValid() ? thumbs->currentIndex().row() : -1; };
        const auto ticked = [&](int row) {
            return thumbs->model()->index(row, 0).data(Qt::CheckStateRole).toInt() == int(Qt::Checked);
        };

        ASSERT_TRUE(kvtest::TabTo(window.get(), thumbs));
        EXPECT_EQ(current(), 0);
        EXPECT_TRUE(CellFramed(thumbs, 0));
        EXPECT_FALSE(CellFramed(thumbs, 1));
        EXPECT_EQ(FocusedRowName(thumbs), thumbs->model()->index(0, 0).data().toString());
        Shot(window.get(), "keys-thumbnails-first");
        kvtest::WindowKey(thumbs, Qt::Key_Space);
        EXPECT_TRUE(ticked(0));
        EXPECT_FALSE(ticked(1));
        kvtest::WindowKey(thumbs, Qt::Key_Right);
        EXPECT_EQ(current(), 1);
        EXPECT_TRUE(CellFramed(thumbs, 1));
        EXPECT_FALSE(CellFramed(thumbs, 0));
        Shot(window.get(), "keys-thumbnails-second");
        kvtest::WindowKey(thumbs, Qt::Key_Left);

        // Enter on the folder: every view opens it, the tree on its row.
        kvtest::WindowKey(thumbs, Qt::Key_Return);
        EXPECT_EQ(thumbs->Folder(), docs);
        EXPECT_EQ(page->View(0)->List()->Folder(), docs);
        uint32_t entry = 0, node = 0;
        EXPECT_TRUE(page->View(0)->Tree()->ItemPosition(page->View(0)->Tree()->currentIndex(), entry, node));
        EXPECT_EQ(node, docs);
        EXPECT_EQ(QApplication::focusWidget(), thumbs);
        EXPECT_EQ(current(), 0);
        EXPECT_TRUE(CellFramed(thumbs, 0));
        Shot(window.get(), "keys-thumbnails-folder-opened");
        kvtest::WindowKey(thumbs, Qt::Key_Right);
        kvtest::WindowKey(thumbs, Qt::Key_Enter);
        ASSERT_EQ(thumbs->Rows().size(), 2u);
        EXPECT_EQ(previewed, std::vector<uint32_t>{thumbs->Rows()[1]});
    });
    actions.showFilePreview = nullptr;
    SetViewActions(actions);
}

// The page opens with the tree's current row on the folder the lists show,
// so Tab into the tree moves nothing; a folder opened by Enter in the
// details list starts on its first row.
TEST_F(FoundPageTest, TheTreeRowAndTheListsAgreeForTheKeyboard)
{
    PartInfo volume = MakeVolume();
    const uint32_t notes = volume.NodeCount();
    volume.AddDirNode(NODE_ID_ROOT, notes, u"notes", 1);
    AddFile(volume, notes, u"zeta.txt", 100, 161);
    AddFile(volume, notes, u"alpha.txt", 100, 161);
    CFdrexDlg* page = ShowFinished(volume);
    window->resize(1130, 820);
    kvtest::RunModal(*window, [&] {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
        CExplorerTreeCtrl* tree = page->View(0)->Tree();
        CExplorerListCtrl* list = page->View(0)->List();
        CPicListCtrl* thumbs = page->View(0)->Thumbnails();
        const QModelIndex root = tree->RootOf(RESULT_ENTRY_FIRST_PART);
        ASSERT_TRUE(root.isValid());
        ASSERT_TRUE(tree->RootOf(RESULT_ENTRY_FINDFILE).isValid()); // the first row, above the volume
        EXPECT_EQ(tree->currentIndex(), root);
        EXPECT_EQ(thumbs->Entry(), RESULT_ENTRY_FIRST_PART);

        ASSERT_TRUE(kvtest::TabTo(window.get(), tree));
        EXPECT_EQ(tree->currentIndex(), root);
        EXPECT_EQ(thumbs->Entry(), RESULT_ENTRY_FIRST_PART);
        EXPECT_EQ(thumbs->Folder(), NODE_ID_ROOT);
        EXPECT_EQ(list->Entry(), RESULT_ENTRY_FIRST_PART);
        EXPECT_EQ(FocusedRowName(tree), root.data().toString());
        Shot(window.get(), "keys-tree-on-the-volume");

        // The details list: Space on the switch, then Tab to the list and
        // Enter on the folder "notes" (second after "docs").
        ASSERT_TRUE(kvtest::TabTo(window.get(), page->Control(CFdrexDlg::IDC_LIST_VIEW)));
        kvtest::WindowKey(list, Qt::Key_Space);
        ASSERT_TRUE(list->isVisible());
        ASSERT_TRUE(kvtest::TabTo(window.get(), list));
        kvtest::WindowKey(list, Qt::Key_Home);
        kvtest::WindowKey(list, Qt::Key_Down);
        kvtest::WindowKey(list, Qt::Key_Return);
        ASSERT_EQ(list->Folder(), notes);
        ASSERT_EQ(RowNames(list), (QStringList{QStringLiteral("alpha.txt"), QStringLiteral("zeta.txt")}));
        EXPECT_EQ(list->currentIndex().row(), 0);
        EXPECT_EQ(list->selectionModel()->selectedRows().size(), 1);
        EXPECT_TRUE(list->selectionModel()->isRowSelected(0, {}));
        EXPECT_EQ(FocusedRowName(list), QStringLiteral("alpha.txt"));
        Shot(window.get(), "keys-details-folder-opened");
    });
}

// Scanned with the results shown while scanning (the default): the volume
// and its deleted files are one tree item each, while the scan runs and
// after it.
TEST_F(FoundPageTest, LiveScanListsEachVolumeOnce)
{
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmd", "mdel");
    kvtest::TempDir dir("liveonce");
    const fs::path image = dir / "disk.img";
    MakeFatDisk(dir, image);
    Sh("MTOOLS_SKIP_CHECK=1 mdel -i " + Quote(image.string()) + "@@" + std::to_string(2048 * 512) + " ::docs/b.txt");
    UseImage(image);
    ASSERT_EQ(g_DeepScanParams.ShowWhileScanning, 1);
    CFdrexDlg* page = MakeWindow();
    const auto roots = [&] {
        QStringList texts;
        CExplorerTreeCtrl* tree = page->View(0)->Tree();
        for (int r = 0; r < tree->model()->rowCount(); ++r)
            texts << tree->model()->index(r, 0).data().toString();
        return texts;
    };
    kvtest::RunModal(*window, [&] {
        window->ShowFoundFilePage();
        // Held before the first block: what shows comes from the start.
        page->PauseScan();
        StartScan(page);
        // Whatever the scan posted has arrived: one root per entry.
        const auto onePerEntry = [&] {
            const qsizetype n = roots().size();
            return n >= 3 && n == qsizetype(g_ResultSet.EntryCount() - RESULT_ENTRY_FINDFILE);
        };
        EXPECT_TRUE(kvtest::WaitUntil(onePerEntry, 60000)) << roots().join(QLatin1Char('|')).toStdString();
        QStringList live = roots();
        EXPECT_EQ(live.removeDuplicates(), 0) << live.join(QLatin1Char('|')).toStdString();

        kvtest::WindowClick(page->ProgressPanel()->PauseButton());
        FinishScan();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 60000));
        EXPECT_TRUE(kvtest::WaitUntil([&] { return roots().size() == 3; }, 60000))
            << roots().join(QLatin1Char('|')).toStdString();
        QStringList done = roots();
        EXPECT_EQ(done.removeDuplicates(), 0);
    });
}

TEST_F(FoundPageTest, ScanWhoseDeviceGoesAwayWaitsForItAndFinishes)
{
    kvtest::TempDir dir("lostdev");
    const fs::path image = dir / "disk.img";
    kvtest::MakeSparseFile(image, 6ull * kBlockBytes);
    const std::vector<uint8_t> full = kvtest::ReadAll(image);
    UseImage(image);
    CFdrexDlg* page = MakeWindow();
    window->ShowFoundFilePage();
    page->PauseScan();
    StartScan(page);
    // Both scan threads run and the reader has opened the image: it shrinks.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return g_RunningThreadCount.load() >= 2 && kvtest::ProcessHasOpen(image); }, 60000));
    ASSERT_EQ(::truncate(image.c_str(), off_t(2 * kBlockBytes)), 0);
    {
        // The main window asks; Cancel leaves the scan paused until the
        // device comes back.
        kvtest::ModalHandler cancel(kvtest::Press(2));
        page->ResumeScan();
        ASSERT_TRUE(QTest::qWaitFor([&] { return cancel.count == 1 && window->FoundPage()->ReadRetryDeclined() == 1; }, 60000));
    }
    EXPECT_EQ(page->RunState().load(), RUN_STATE_PAUSE);
    EXPECT_EQ(page->ProgressPanel()->PauseButton()->text(), kv::Lang("ContinueScan"));
    QTest::qWait(300);
    EXPECT_EQ(page->RunState().load(), RUN_STATE_PAUSE);

    kvtest::WriteAll(image, full);
    monitor->Arrive();
    FinishScan();
    EXPECT_EQ(page->ReadRetryDeclined(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 60000));
    const std::vector<uint8_t> blocks = CopyBlockStateMap();
    EXPECT_TRUE(blocks.empty()); // the run freed its map after every block was read
}

TEST(ScanStateWindow, HandledBlocksRedOthersGrey)
{
    kvtest::EnsureQtApp();
    const QColor red(0xFF, 0, 0), grey(0xC0, 0xC0, 0xC0);
    const QImage empty = CShowScanStateDlg::DrawMap({});
    EXPECT_EQ(empty.size(), QSize(800, 480));
    EXPECT_EQ(empty.pixelColor(0, 0), QColor(Qt::black)); // the frame
    EXPECT_EQ(empty.pixelColor(5, 5), QColor(Qt::white));
    // 401 blocks: the last one starts the second row of cells.
    std::vector<uint8_t> map(401, BLOCK_DONE);
    map[1] = BLOCK_CLAIMED;
    map[2] = BLOCK_PENDING;
    const QImage picture = CShowScanStateDlg::DrawMap(map);
    EXPECT_EQ(picture.pixelColor(1, 1), red);
    EXPECT_EQ(picture.pixelColor(3, 1), grey);
    EXPECT_EQ(picture.pixelColor(5, 1), grey);
    EXPECT_EQ(picture.pixelColor(799, 1), red);
    EXPECT_EQ(picture.pixelColor(1, 3), red);
    EXPECT_EQ(picture.pixelColor(3, 3), QColor(Qt::white));
}
