// The program by the keyboard alone: Enter presses the focused button on the
// pages and in the dialogs as the program runs them (modally, from the press
// that opens them), the view switch keeps the keyboard, and Tab and the
// arrows go in the order a person sees.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "content/SceneFixture.h"
#include "content/PreviewLoader.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "dialogs/ScanStartRules.h"
#include "results/ResultSet.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using kvtest::KeyDriver;
using kvtest::TabTo;
using kvtest::WindowKey;

namespace {

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::InstallTestSkin();
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        settings.Base(u"version", u"Std").Base(u"language", u"EN").Soft(u"NewMenu", u"1");
    }
    void TearDown() override
    {
        window.reset();
        g_ResultSet.Reset(nullptr, 0);
        kv::ResetReportChannelForTest();
        kv::ResetConfigState();
    }
    // The main window with the program's menu and found-file pages, shown.
    void ShowWindow()
    {
        MainPageFactory pages;
        pages.devicePage = [](CKorvaneDlg* w) { return std::make_unique<kvtest::FakeDevicePage>(w); };
        window = std::make_unique<CKorvaneDlg>(nullptr, pages);
        window->MainTimer().stop();
        window->SetDeviceMonitor(nullptr);
        window->setMinimumSize(0, 0);
        window->setGeometry(0, 0, 1130, 820);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
    }
    // The found-file page with a finished scan's results of the scene.
    CFdrexDlg* ShowResults(ptest::ResultScene& scene)
    {
        auto* page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
        if (!page)
            return nullptr;
        window->ShowFoundFilePage();
        scene.Publish();
        g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, scene.Entry(), 0);
        page->OnScanComplete();
        return page;
    }
    // Puts the keyboard on a control and presses Enter in its window.
    void Enter(QWidget* control)
    {
        control->setFocus(Qt::TabFocusReason);
        WindowKey(window.get(), Qt::Key_Return);
    }

    kvtest::ScopedSettings settings;
    std::unique_ptr<CKorvaneDlg> window;
};

} // namespace

TEST_F(KeyboardTest, EnterPressesTheFocusedButtonOfPagesAndDialogs)
{
    ShowWindow();
    // Start on the menu page opens the device page.
    Enter(window->BigMenuPage()->PushButton(CBitMenuDlg::IDC_START));
    EXPECT_EQ(window->VisiblePage(), window->DevicePage());

    // About's OK, which has the focus when the dialog opens.
    bool okFocused = false;
    int aboutResult = -1;
    {
        KeyDriver driver([&](QDialog* dlg) {
            auto* about = qobject_cast<CAboutDlg*>(dlg);
            if (!about)
                return;
            okFocused = about->focusWidget() == about->OkButton();
            QObject::connect(about, &QDialog::finished, [&](int r) { aboutResult = r; });
            WindowKey(about, Qt::Key_Return);
        });
        Enter(window->Control(CKorvaneDlg::IDC_ABOUT));
        EXPECT_EQ(driver.seen.join(QLatin1Char(' ')).toStdString(), "CAboutDlg");
        EXPECT_FALSE(driver.timedOut);
    }
    EXPECT_TRUE(okFocused);
    EXPECT_EQ(aboutResult, QDialog::Accepted);

    // A question: Tab moves to the second button, and Enter presses that one
    // rather than the first.
    {
        KeyDriver driver([](QDialog* dlg) {
            WindowKey(dlg, Qt::Key_Tab);
            WindowKey(dlg, Qt::Key_Return);
        });
        EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Quit?"), QStringLiteral("Yes"), QStringLiteral("No"), window.get()), 0);
        EXPECT_FALSE(driver.timedOut);
    }
}

TEST_F(KeyboardTest, ARecoveryRunsByEnterFromRecoverToTheEndWindow)
{
    InstallPreviewServices(); // the program's copy host
    kvtest::TempDir tmp{"keyrecover"};
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    SetLastSaveFolder(QString());
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t folder = scene.AddFolder(u"Photos");
    const std::vector<uint8_t> one(5000, 0x11), two(70000, 0x22);
    scene.AddFile(u"a.jpg", one, 46, folder);
    scene.AddFile(u"b.jpg", two, 46, folder);

    ShowWindow();
    CFdrexDlg* page = ShowResults(scene);
    ASSERT_NE(page, nullptr);
    g_ResultSet.ToggleCheck(nullptr, scene.Entry(), folder);
    QAbstractButton* recover = page->Control(CFdrexDlg::IDC_RECOVER);
    ASSERT_TRUE(recover->isVisible());

    // The output folder is typed into the edit that has the focus; Tab goes
    // on to OK and Enter presses it. The end window's Close has the focus.
    bool typedIntoFolder = false, okReached = false, closeFocused = false;
    KeyDriver driver([&](QDialog* dlg) {
        if (auto* save = qobject_cast<CSaveParamDlg*>(dlg)) {
            typedIntoFolder = save->focusWidget() == save->FolderEdit();
            QTest::keyClicks(save->focusWidget(), QString::fromStdString(out.string()));
            okReached = TabTo(save, save->OkButton());
            WindowKey(save, Qt::Key_Return);
        } else if (auto* end = qobject_cast<CSupportSoftDlg*>(dlg)) {
            closeFocused = end->focusWidget() == end->CloseButton();
            WindowKey(end, Qt::Key_Return);
        } else if (!qobject_cast<CProgressDlg*>(dlg)) {
            dlg->reject();
        }
    });
    Enter(recover);
    EXPECT_EQ(driver.seen.join(QLatin1Char(' ')).toStdString(), "CSaveParamDlg CProgressDlg CSupportSoftDlg");
    EXPECT_FALSE(driver.timedOut);
    EXPECT_TRUE(typedIntoFolder);
    EXPECT_TRUE(okReached);
    EXPECT_TRUE(closeFocused);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    std::string names;
    bool whole = true;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file())
            continue;
        names += e.path().filename().string() + " ";
        whole = whole && kvtest::ReadAll(e.path()) == (e.path().filename() == "a.jpg" ? one : two);
    }
    EXPECT_TRUE(names == "a.jpg b.jpg " || names == "b.jpg a.jpg ") << names;
    EXPECT_TRUE(whole);
}

TEST_F(KeyboardTest, TheViewSwitchKeepsTheKeyboard)
{
    kvtest::TempDir tmp{"keyswitch"};
    ptest::ResultScene scene((tmp / "scene.img").string());
    scene.AddFile(u"a.jpg", std::vector<uint8_t>(3000, 0x33), 46);
    ShowWindow();
    CFdrexDlg* page = ShowResults(scene);
    ASSERT_NE(page, nullptr);
    QAbstractButton* details = page->Control(CFdrexDlg::IDC_LIST_VIEW);
    QAbstractButton* thumbnails = page->Control(CFdrexDlg::IDC_THUMBNAIL_VIEW);
    ASSERT_FALSE(thumbnails->isEnabled()); // the thumbnails show first

    // Space flips the view; the keyboard goes to the switch's other half, so
    // the next Space flips it back instead of leaving the page (or asking
    // whether to).
    KeyDriver driver([](QDialog* dlg) { dlg->reject(); });
    details->setFocus(Qt::TabFocusReason);
    WindowKey(window.get(), Qt::Key_Space);
    EXPECT_FALSE(details->isEnabled());
    EXPECT_EQ(window->focusWidget(), thumbnails);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(thumbnails)->state().focused);
    WindowKey(window.get(), Qt::Key_Space);
    EXPECT_FALSE(thumbnails->isEnabled());
    EXPECT_EQ(window->focusWidget(), details);
    EXPECT_EQ(window->VisiblePage(), page);
    EXPECT_TRUE(driver.seen.isEmpty()) << driver.seen.join(QLatin1Char(' ')).toStdString();
}

TEST_F(KeyboardTest, PreviewButtonsTakeTabInTheirOrderOnScreen)
{
    kvtest::TempDir tmp{"keypreview"};
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t notes = scene.AddFile(u"notes.txt", std::vector<uint8_t>(400, 'a'), 165);
    scene.Publish();
    InstallPreviewServices();
    StartPreviewWorker();
    {
        CPreviewDlg dlg;
        ASSERT_EQ(ShowFilePreview(scene.Entry(), notes), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.IsContentShown(); }, 60000));
        CPreviewChildDlg* pane = dlg.Pane();
        const std::vector<QWidget*> row = {pane->OpenButton(), pane->RecoverButton(), pane->CloseButton()};
        ASSERT_LT(row[0]->x(), row[1]->x());
        ASSERT_LT(row[1]->x(), row[2]->x());
        // Tab goes left to right along the row, Shift+Tab back.
        row[0]->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> forth = {dlg.focusWidget()}, back;
        for (int i = 0; i < 2; ++i) {
            WindowKey(&dlg, Qt::Key_Tab);
            forth.push_back(dlg.focusWidget());
        }
        for (int i = 0; i < 2; ++i) {
            WindowKey(&dlg, Qt::Key_Backtab);
            back.push_back(dlg.focusWidget());
        }
        EXPECT_EQ(forth, row);
        EXPECT_EQ(back, (std::vector<QWidget*>{row[1], row[0]}));
        // Screen readers meet them in the same order.
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(pane);
        std::vector<int> at;
        for (QWidget* b : row)
            at.push_back(a11y->indexOfChild(QAccessible::queryAccessibleInterface(b)));
        EXPECT_TRUE(at[0] < at[1] && at[1] < at[2]) << at[0] << " " << at[1] << " " << at[2];
    }
    StopPreviewWorker(std::chrono::seconds(60));
}

TEST_F(KeyboardTest, UpAndDownMoveByRowsOfTheDevicePanel)
{
    // Five volumes: four tiles in the first row, one under the first.
    window = kvtest::DevicePageWindow(kvtest::SampleVolumes(5), RECOVERY_MODE_ALL_DEVICES);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
    CDevWnd* panel = static_cast<CDevSelDlg*>(window->DevicePage())->Panel();
    CCtrlDev& root = panel->Root();
    CCtrlGroup* vols = root.Group(CTRL_KIND_PART);
    ASSERT_EQ(vols->TileCount(), 5);
    ASSERT_EQ(vols->Tile(3)->Rect().top(), vols->Tile(0)->Rect().top());
    ASSERT_GT(vols->Tile(4)->Rect().top(), vols->Tile(0)->Rect().top());
    const uint32_t header = vols->Header()->Id();
    const uint32_t buttons = root.Group(CTRL_KIND_BUTTON)->Header()->Id();
    auto tile = [&](int i) { return vols->Tile(i)->Id(); };

    struct Case {
        uint32_t from;
        Qt::Key key;
        uint32_t to;
    };
    const Case cases[] = {
        {tile(1), Qt::Key_Down, tile(4)},  // nothing under it: the nearest tile of the next row
        {tile(0), Qt::Key_Down, tile(4)},  // the tile under it
        {tile(4), Qt::Key_Up, tile(0)},
        {tile(2), Qt::Key_Up, header},
        {header, Qt::Key_Down, tile(0)},
        {tile(4), Qt::Key_Down, buttons},  // the next group's header
        {tile(3), Qt::Key_Right, tile(4)}, // Left and Right read on
        {tile(4), Qt::Key_Left, tile(3)},
    };
    panel->setFocus(Qt::TabFocusReason);
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(panel);
    for (const Case& c : cases) {
        root.SetFocusedId(c.from);
        WindowKey(window.get(), c.key);
        EXPECT_EQ(root.FocusedId(), c.to) << "from " << c.from << " key " << c.key;
        QAccessibleInterface* focused = a11y->focusChild();
        EXPECT_TRUE(focused && focused->text(QAccessible::Name) == root.FindById(c.to)->AccessibleText());
    }
}
