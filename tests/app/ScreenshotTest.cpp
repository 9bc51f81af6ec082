// Renders the message box and a sample skinned dialog with the real skin of
// the built Recovery.dat into PNG files of the build folder, for review.
#include "RealSkin.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "config/SkinImages.h"
#include "CkCtrl/SkinListCtrl.h"
#include "CkCtrl/SplashWnd.h"
#include "device/DevEnum.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/DeepScanSetDlg.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ProgressDlg.h"
#include "support/Settings.h"

#include <QDir>
#include <QProgressBar>
#include <QTest>
#include <QStandardItemModel>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Builds a fixed-layout dialog of skinned controls at absolute positions, so the shot shows each
// control's skin. Each control has the dialog as its parent, so Qt deletes it along with the
// dialog.
class SampleDialog : public CSkinDialogEx {
public:
    SampleDialog() : CSkinDialogEx(nullptr, SkinDialogStyle{true, true, true})
    {
        LoadCaptionIcon();
        SetCaption(kv::LangText(QStringLiteral("Message")) + QStringLiteral(" - Korvane"));
        resize(460, 330);
        auto* label = new CTransparentStatic(QStringLiteral("Choose where the recovered files go:"), this);
        label->setGeometry(20, 50, 420, 20);
        auto* edit = new CSkinEdit(this);
        edit->setText(QStringLiteral("/home/user/Recovered"));
        edit->setGeometry(20, 76, 420, 26);
        auto* group = new CSxGroupBox(QStringLiteral("If a file exists"), this);
        group->setGeometry(20, 112, 420, 92);
        // The first radio and the check box are set checked, so the shot shows both the checked
        // and unchecked looks.
        auto* r1 = new CSkinCRButton(CSkinCRButton::kRadio, this);
        r1->setText(QStringLiteral("Ask"));
        r1->setGeometry(36, 136, 120, 22);
        r1->SetCheck(1);
        auto* r2 = new CSkinCRButton(CSkinCRButton::kRadio, this);
        r2->setText(QStringLiteral("Overwrite"));
        r2->setGeometry(36, 164, 120, 22);
        auto* box = new CSkinCRButton(CSkinCRButton::kCheckBox, this);
        box->setText(QStringLiteral("Keep file times"));
        box->setGeometry(200, 136, 200, 22);
        box->SetCheck(1);
        auto* link = new CHyperlinkButton(this);
        link->setText(QStringLiteral("How recovery works"));
        link->setGeometry(20, 220, 200, 22);
        auto* ok = new CSkinButton(this, 1);
        ok->setText(kv::LangText(QStringLiteral("OK")));
        ok->setGeometry(250, 280, 90, 30);
        auto* cancel = new CSkinButton(this, 2);
        cancel->setText(kv::LangText(QStringLiteral("Cancel")));
        cancel->setGeometry(350, 280, 90, 30);
        // Cancel is disabled so the shot shows the disabled button next to the enabled OK.
        cancel->setEnabled(false);
    }
};

} // namespace

TEST(Screenshots, MessageBoxAndSampleDialog)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    const QString dir = ShotDir();
    // The question box has two buttons, while the notice below passes empty QStrings for both
    // texts.
    CMessageDlg question(kv::LangText(QStringLiteral("SureQuit")), kv::LangText(QStringLiteral("Exit")),
                         kv::LangText(QStringLiteral("Cancel")));
    question.show();
    const QImage q = question.grab().toImage();
    EXPECT_TRUE(q.save(dir + QStringLiteral("/message-box.png")));
    CMessageDlg notice(QStringLiteral("All 12 files were recovered to /home/user/Recovered.\nOpen the folder to see them."),
                       QString(), QString());
    notice.show();
    EXPECT_TRUE(notice.grab().toImage().save(dir + QStringLiteral("/message-notice.png")));

    SampleDialog sample;
    sample.show();
    EXPECT_TRUE(sample.grab().toImage().save(dir + QStringLiteral("/skinned-dialog.png")));

    auto word = MakeRunState();
    CProgressDlg progress(word);
    ProgressInfo rec{};
    rec.phase = PHASE_COPY;
    // The totals are in MiB: 120 of 300 MiB done (40%), 17 of 40 files, and 3 of 8 MiB of the
    // current file.
    rec.copy.bytesTotal = 300ull << 20;
    rec.copy.bytesDone = 120ull << 20;
    rec.copy.filesTotal = 40;
    rec.copy.filesDone = 17;
    rec.copy.currentSize = 8ull << 20;
    rec.copy.currentDone = 3ull << 20;
    const char16_t name[] = u"/DCIM/100CAMERA/IMG_0042.JPG";
    // sizeof name includes the terminating zero, so currentName gets a terminated string.
    std::memcpy(rec.copy.currentName, name, sizeof name);
    progress.ShowRecord(rec);
    progress.show();
    EXPECT_TRUE(progress.grab().toImage().save(dir + QStringLiteral("/progress-dialog.png")));
    // Stopped while the run waits for the output volume: the dialog stays, its
    // buttons off, and says what it waits for.
    {
        auto stopWord = MakeRunState();
        // The worker-ended flag is shared with the dialog through WaitForWorker. It is set true at
        // the end of the block, before the dialog is destroyed.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        CProgressDlg stopping(stopWord);
        stopping.WaitForWorker(ended);
        ProgressInfo waiting = rec;
        const std::u16string text = GetLangText(u"WaitSaveDirWrite");
        // (size + 1) units are copied, so the text's terminator is included.
        std::memcpy(waiting.copy.currentName, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        // Both current-file sizes are zero because the record now stands for waiting, not for a
        // file being copied.
        waiting.copy.currentSize = waiting.copy.currentDone = 0;
        stopping.show();
        QTest::mouseClick(stopping.StopButton(), Qt::LeftButton);
        // Posted as the worker posts it while it waits, and taken by the
        // dialog's tick.
        ClearProgressSnapshot();
        ASSERT_NE(PostProgress(waiting), 0);
        // The timer handler is called directly, so the test does not depend on the timer firing.
        stopping.OnTimer();
        EXPECT_FALSE(stopping.IsEnding());
        EXPECT_FALSE(stopping.StopButton()->isEnabled());
        EXPECT_TRUE(stopping.grab().toImage().save(dir + QStringLiteral("/progress-dialog-stopping.png")));
        ended->store(true);
    }
    // The real skin gives the box its caption band and frame buttons.
    EXPECT_FALSE(question.GetBackgroundDC() == nullptr);
    EXPECT_GT(question.FrameButton(IDC_SKIN_CLOSE)->width(), 0);
}

namespace {

// The main window at the size it takes on a large screen.
void ShootMainWindow(kvtest::ScopedSettings& settings, const QString& file, bool bigMenu)
{
    // The menu setting is written before the window is built, and each call builds a fresh window
    // at 1130×820 with its timer stopped.
    settings.SoftLine(u"Std-NewMenu", bigMenu ? u"1" : u"0");
    CKorvaneDlg main;
    main.MainTimer().stop();
    main.setMinimumSize(0, 0);
    main.setGeometry(0, 0, 1130, 820);
    main.show();
    EXPECT_TRUE(main.grab().toImage().save(ShotDir() + file));
}

} // namespace

TEST(Screenshots, MainWindowAboutSupportAndSplash)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    const QString dir = ShotDir();
    kvtest::ScopedSettings settings;
    ShootMainWindow(settings, QStringLiteral("/main-menu-big.png"), true);
    ShootMainWindow(settings, QStringLiteral("/main-menu-classic.png"), false);
    // The setting is put back to the big menu for the dialogs that follow.
    settings.SoftLine(u"Std-NewMenu", u"1");

    CAboutDlg about;
    about.show();
    EXPECT_TRUE(about.grab().toImage().save(dir + QStringLiteral("/about.png")));
    CSupporterDlg support(nullptr, false);
    support.show();
    EXPECT_TRUE(support.grab().toImage().save(dir + QStringLiteral("/support.png")));
    CSupporterDlg expert(nullptr, true);
    expert.show();
    EXPECT_TRUE(expert.grab().toImage().save(dir + QStringLiteral("/support-expert.png")));

    // The splash is enabled only for the ShowSplash call and then turned off again. The callback
    // sets closed.
    g_SplashEnabled = 1;
    bool closed = false;
    CSplashWnd::ShowSplash(nullptr, QString(), [&closed] { closed = true; });
    g_SplashEnabled = 0;
    ASSERT_NE(g_SplashWnd, nullptr) << "the splash picture is missing";
    EXPECT_TRUE(g_SplashWnd->grab().toImage().save(dir + QStringLiteral("/splash.png")));
    // A countdown of zero makes the next Tick close the splash, which should run the callback and
    // set closed.
    g_SplashCountdown = 0;
    g_SplashWnd->Tick();
    EXPECT_TRUE(closed);
}

TEST(Screenshots, SkinnedList)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    QStandardItemModel model;
    model.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Modified")});
    const char* names[] = {"IMG_0041.JPG", "IMG_0042.JPG", "Report 2024.docx", "holiday.mp4", "notes.txt"};
    // Row r shows 120·(r+1) KB, so 120 to 600 KB, and dates from 2024-05-01 10:21 to 2024-05-05
    // 10:25. Rows 1 and 3 are checked.
    for (int r = 0; r < 5; ++r) {
        auto* name = new QStandardItem(QLatin1String(names[r]));
        name->setCheckable(true);
        name->setCheckState(r == 1 || r == 3 ? Qt::Checked : Qt::Unchecked);
        model.appendRow({name, new QStandardItem(QStringLiteral("%1 KB").arg(120 * (r + 1))),
                         new QStandardItem(QStringLiteral("2024-05-0%1 10:2%1").arg(r + 1))});
    }
    CSkinListCtrl list;
    list.setModel(&model);
    list.SetRowHeight(25);
    list.LoadCheckImages();
    list.setColumnWidth(0, 200);
    list.setColumnWidth(1, 90);
    list.setColumnWidth(2, 150);
    list.SkinHeader()->SetSortColumn(0, true);
    // Row 2 is selected, so the shot shows the selected, checked and plain row looks together.
    list.selectionModel()->select(model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list.resize(480, 200);
    list.show();
    EXPECT_TRUE(list.grab().toImage().save(ShotDir() + QStringLiteral("/skinned-list.png")));
}


namespace {

// Fills a record with usable set to 1. Both sector fields get the same count.
PartInfo ShotRecord(int kind, const char16_t* name, const char16_t* path, uint64_t sectors, uint64_t free,
                    int removable = 0)
{
    PartInfo p;
    p.kind = kind;
    p.usable = 1;
    p.name = name;
    p.removable = removable;
    (kind == PART_KIND_VOLUME ? p.volumePath : p.devicePath) = path;
    // For a volume this also sets devicePath to the path, so volumes carry both paths, while other
    // kinds keep only devicePath.
    p.devicePath = kind == PART_KIND_VOLUME ? WString(path) : p.devicePath;
    p.sectorCount = p.deviceSectors = sectors;
    p.freeSectors = free;
    return p;
}

} // namespace

TEST(Screenshots, DevicePageAndScanSettings)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    InitFileFormats();
    // At 512 bytes a sector, the first volume is 200 GiB with 75 GiB free.
    const PartInfoList records = {
        ShotRecord(PART_KIND_VOLUME, u"System (sda2 ext4)", u"/dev/sda2", 419430400, 157286400),
        ShotRecord(PART_KIND_VOLUME, u"Data (sda3 NTFS)", u"/dev/sda3", 524288000, 398458880),
        ShotRecord(PART_KIND_VOLUME, u"Photos (sdb1 exFat)", u"/dev/sdb1", 60555264, 8388608, 1),
        ShotRecord(PART_KIND_RAW_REGION, u"Samsung SSD 870 EVO", u"/dev/sda", 31457280, 0),
        ShotRecord(PART_KIND_DISK, u"Samsung SSD 870 EVO", u"/dev/sda", 976773168, 0),
        ShotRecord(PART_KIND_DISK, u"SanDisk Ultra USB 3.0", u"/dev/sdb", 60565504, 0, 1),
    };
    MainPageFactory pages;
    // The records are captured by reference. They outlive main because main is declared after them
    // and is destroyed first. The enumerator copies them out and returns 1.
    pages.devicePage = [&records](CKorvaneDlg* w) {
        return std::make_unique<CDevSelDlg>(w, [&records](PartInfoList& out, int) {
            out = records;
            return 1;
        });
    };
    CKorvaneDlg main(nullptr, pages);
    main.MainTimer().stop();
    main.setMinimumSize(0, 0);
    main.setGeometry(0, 0, 1130, 820);
    main.StartRecoveryMode(7);
    main.show();
    // The static_cast relies on the factory above having made a CDevSelDlg.
    auto* page = static_cast<CDevSelDlg*>(main.DevicePage());
    // One tile under the pointer, one selected.
    CCtrlGroup* volumes = page->Panel()->Root().Group(CTRL_KIND_PART);
    // Move, down and up over tile 1 select it. The last move over tile 2 leaves that tile hovered.
    page->Panel()->Root().OnMouse(PanelMouse::Move, volumes->Tile(1)->Rect().center());
    page->Panel()->Root().OnMouse(PanelMouse::Down, volumes->Tile(1)->Rect().center());
    page->Panel()->Root().OnMouse(PanelMouse::Up, volumes->Tile(1)->Rect().center());
    page->Panel()->Root().OnMouse(PanelMouse::Move, volumes->Tile(2)->Rect().center());
    EXPECT_TRUE(main.grab().toImage().save(ShotDir() + QStringLiteral("/device-page.png")));
    // Run without the rights to read the disks: the page says so.
    DevEnumStatus denied;
    denied.disksSeen = 2;
    denied.denied = {"/dev/sda", "/dev/sdb"};
    // A status with both disks denied is set for the refresh, and it is cleared again after the
    // shot.
    SetDevEnumStatusForTest(denied);
    page->RefreshDeviceList();
    EXPECT_TRUE(main.grab().toImage().save(ShotDir() + QStringLiteral("/device-page-no-rights.png")));
    SetDevEnumStatusForTest({});

    DeepScanParams params;
    // The scan size matches the Photos volume's 60555264 sectors.
    params.scanSectorCount = 60555264;
    params.ClusterAlignedStarts = 1;
    params.ShowAllFiles = 2;
    params.AnalyseFat = params.AnalyseNtfs = params.AnalyseExfat = params.AnalyseGpt = 1;
    params.ExactOfficeAnalysis = params.ShowWhileScanning = params.DeepAnalysis = 1;
    CDeepScanSetDlg settings(params);
    settings.show();
    EXPECT_TRUE(settings.grab().toImage().save(ShotDir() + QStringLiteral("/scan-settings.png")));
    settings.OnFileTab();
    CFileFormatTreeCtrl* tree = settings.FilePage()->Tree();
    tree->GroupItem(CATEGORY_PHOTO)->setExpanded(true);
    // The first type id of the photo category is unchecked after its group is expanded, so the
    // second shot shows a partly checked group.
    const int type = g_FileCategories[CATEGORY_PHOTO].typeIds.front();
    tree->TypeItem(type)->setCheckState(0, Qt::Unchecked);
    EXPECT_TRUE(settings.grab().toImage().save(ShotDir() + QStringLiteral("/scan-settings-file-types.png")));
}
