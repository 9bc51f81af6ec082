// The program by the keyboard alone: Enter presses the focused button on the
// pages and in the dialogs as the program runs them (modally, from the press
// that opens them), and the view switch keeps the keyboard.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "content/SceneFixture.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "results/ResultSet.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QTimer>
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
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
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
