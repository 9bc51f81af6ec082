// The focus drawn wherever the keyboard is, with the real skin, in the states
// a keyboard user meets on the way: each control looks other than when a
// click gave it the focus, and each state is saved as a PNG for review.
#include "RealSkin.h"
#include "CkCtrl/QtTestApp.h"
#include "content/PreviewLoader.h"
#include "content/SceneFixture.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/DialogTestSupport.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "dialogs/ScanStartRules.h"
#include "results/ResultSet.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using kvtest::KeyDriver;
using kvtest::WindowKey;

namespace {

// Saves the window as keyboard-<name>.png and tells whether the control
// shows the keyboard: it must look other than when a click puts the focus
// on it. Leaves the focus where the click put it.
bool ShowsKeyboard(QWidget* control, const char* name)
{
    EXPECT_TRUE(control->window()->grab().save(ShotDir() + QStringLiteral("/keyboard-") + QLatin1String(name) +
                                               QStringLiteral(".png")));
    if (!control->hasFocus())
        return false;
    const QImage byKeyboard = control->grab().toImage();
    control->clearFocus();
    control->setFocus(Qt::MouseFocusReason);
    return control->hasFocus() && control->grab().toImage() != byKeyboard;
}

// The desktop activates the window under one that closed (the offscreen
// platform leaves that to the test).
void BackFromAWindow(QWidget* window)
{
    window->activateWindow();
    (void)QTest::qWaitForWindowActive(window, 2000); // best effort: the checks say what is missing
}

std::unique_ptr<CKorvaneDlg> ShowWindow(std::unique_ptr<CKorvaneDlg> window)
{
    window->show();
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window.get(), 60000));
    return window;
}

} // namespace

TEST(KeyboardFocus, DevicePageScanOptionsBox)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    kvtest::ScopedSettings settings;
    settings.Soft(u"SetParam", u"1");
    auto window = ShowWindow(kvtest::DevicePageWindow(kvtest::SampleVolumes(3), RECOVERY_MODE_ALL_DEVICES));
    auto* page = static_cast<CDevSelDlg*>(window->DevicePage());
    QWidget* box = page->Control(CDevSelDlg::IDC_SCAN_PARAM);
    ASSERT_TRUE(box->isVisible());
    // The panel first, its second tile by an arrow; then Tab on to the box.
    ASSERT_TRUE(kvtest::TabTo(window.get(), page->Panel()));
    WindowKey(window.get(), Qt::Key_Right);
    WindowKey(window.get(), Qt::Key_Right);
    EXPECT_TRUE(window->grab().save(ShotDir() + QStringLiteral("/keyboard-device-tile.png")));
    ASSERT_TRUE(kvtest::TabTo(window.get(), box));
    EXPECT_TRUE(ShowsKeyboard(box, "device-scan-options"));
}

TEST(KeyboardFocus, RecoveryWindowsAndTheButtonsTheyReturnTo)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    InstallPreviewServices();
    kvtest::TempDir tmp{"keyfocus"};
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    SetLastSaveFolder(QString());
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t folder = scene.AddFolder(u"DCIM");
    scene.AddFile(u"IMG_0001.JPG", std::vector<uint8_t>(9000, 0x41), 46, folder);
    scene.AddFile(u"IMG_0002.JPG", std::vector<uint8_t>(12000, 0x42), 46, folder);

    auto window = ShowWindow(MakeFoundPageShotWindow());
    auto* page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
    ASSERT_NE(page, nullptr);
    window->ShowFoundFilePage();
    scene.Publish();
    g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, scene.Entry(), 0);
    page->OnScanComplete();
    g_ResultSet.ToggleCheck(nullptr, scene.Entry(), folder);

    // The view switch keeps the keyboard after Space.
    QAbstractButton* details = page->Control(CFdrexDlg::IDC_LIST_VIEW);
    details->setFocus(Qt::TabFocusReason);
    WindowKey(window.get(), Qt::Key_Space);
    EXPECT_TRUE(ShowsKeyboard(page->Control(CFdrexDlg::IDC_THUMBNAIL_VIEW), "view-switch"));

    // The folder picker is a window of its own, closed here by Esc.
    CSaveParamDlg::SetFolderPicker([](QString&, const QString&, QWidget* parent) {
        QDialog picker(parent);
        QTimer::singleShot(100, &picker, [&picker] { WindowKey(&picker, Qt::Key_Escape); });
        picker.exec();
        return 0;
    });
    bool browse = false, ok = false, close = false;
    KeyDriver driver([&](QDialog* dlg) {
        if (auto* save = qobject_cast<CSaveParamDlg*>(dlg)) {
            if (kvtest::TabTo(save, save->SelectDirButton()))
                WindowKey(save, Qt::Key_Return);
            BackFromAWindow(save);
            browse = ShowsKeyboard(save->SelectDirButton(), "output-browse-after-picker");
            save->FolderEdit()->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(save->FolderEdit(), QString::fromStdString(out.string()));
            if (kvtest::TabTo(save, save->OkButton()))
                ok = ShowsKeyboard(save->OkButton(), "output-ok");
            save->OkButton()->setFocus(Qt::TabFocusReason);
            WindowKey(save, Qt::Key_Return);
        } else if (auto* end = qobject_cast<CSupportSoftDlg*>(dlg)) {
            // Opened after keys: its first focus shows.
            close = ShowsKeyboard(end->CloseButton(), "end-close");
            end->CloseButton()->setFocus(Qt::TabFocusReason);
            WindowKey(end, Qt::Key_Return);
        }
    });
    QAbstractButton* recover = page->Control(CFdrexDlg::IDC_RECOVER);
    recover->setFocus(Qt::TabFocusReason);
    WindowKey(window.get(), Qt::Key_Return);
    CSaveParamDlg::SetFolderPicker(nullptr);
    BackFromAWindow(window.get());
    // (The picker ran inside the first dialog's turn: the driver never saw it.)
    EXPECT_EQ(driver.seen.join(QLatin1Char(' ')).toStdString(), "CSaveParamDlg CProgressDlg CSupportSoftDlg");
    EXPECT_FALSE(driver.timedOut);
    EXPECT_TRUE(browse);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(close);
    // Back from the end window, closed by Enter.
    EXPECT_TRUE(ShowsKeyboard(recover, "recover-after-end"));
    window.reset();
    g_ResultSet.Reset(nullptr, 0);
}

TEST(KeyboardFocus, PreviewTextAreaAndButtons)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    kvtest::TempDir tmp{"keypreview"};
    ptest::ResultScene scene((tmp / "scene.img").string());
    std::vector<uint8_t> blob;
    for (int i = 0; i < 4000; ++i)
        blob.push_back(uint8_t(i * 37 + (i >> 3)));
    const uint32_t data = scene.AddFile(u"settings.dat", blob, kNoFileType);
    scene.Publish();
    InstallPreviewServices();
    StartPreviewWorker();
    {
        CPreviewDlg dlg;
        ASSERT_EQ(ShowFilePreview(scene.Entry(), data), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.IsContentShown(); }, 60000));
        dlg.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&dlg, 60000));
        CPreviewChildDlg* pane = dlg.Pane();
        // Space on the hex tab, Tab into the dump, PageDown scrolls it.
        pane->HexTab()->setFocus(Qt::TabFocusReason);
        WindowKey(&dlg, Qt::Key_Space);
        ASSERT_TRUE(kvtest::TabTo(&dlg, pane->Edit()));
        WindowKey(&dlg, Qt::Key_PageDown);
        EXPECT_GT(pane->Edit()->verticalScrollBar()->value(), 0);
        EXPECT_TRUE(ShowsKeyboard(pane->Edit(), "preview-hex"));
        pane->Edit()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(kvtest::TabTo(&dlg, pane->OpenButton()));
        EXPECT_TRUE(ShowsKeyboard(pane->OpenButton(), "preview-open"));
    }
    StopPreviewWorker(std::chrono::seconds(60));
    g_ResultSet.Reset(nullptr, 0);
}
