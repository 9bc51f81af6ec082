// The preview window takes the user's clicks and keys while the main window
// runs modally, as the program runs it: the program starts with its built
// package, a found file is double-clicked in the details list, and the
// preview's tabs, Esc and Close are used through the window system's path.
#include "app/KorvaneApp.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SplashWnd.h"
#include "content/SceneFixture.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/PreviewDlg.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

} // namespace

TEST(ProgramPreview, TakesClicksAndKeysWhileTheMainWindowRuns)
{
    const char* bin = std::getenv("KV_BIN_DIR");
    if (!bin || !fs::exists(fs::path(bin) / "Recovery.dat"))
        GTEST_SKIP() << "the built program is needed";
    kvtest::TempDir tmp("previewinput");
    kvtest::ScopedEnv env;
    env.Set("KV_PROGRAM_DIR", bin);
    for (const char* var : {"KV_CONFIG_DIR", "KV_DATA_DIR", "KV_RUNTIME_DIR", "KV_TEMP_DIR"}) {
        const fs::path d = tmp / var;
        fs::create_directories(d);
        env.Set(var, d.string());
    }
    kvtest::EnsureQtApp();
    ptest::ResultScene scene((tmp / "scene.img").string());
    scene.AddFile(u"notes.txt", Text("Shopping list:\r\n- bread\r\n- milk\r\n"), 165);

    bool reached = false;
    const auto steps = [&](CKorvaneDlg* main) {
        auto* page = dynamic_cast<CFdrexDlg*>(main->FoundPage());
        CPreviewDlg* preview = CPreviewDlg::Instance();
        ASSERT_TRUE(page && preview) << "no found-file page or preview window";
        // The result of a scan, shown as the page shows it at the scan's end.
        scene.Publish();
        main->ShowFoundFilePage();
        g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, scene.Entry(), 0);
        page->OnScanComplete();
        kvtest::WindowClick(page->Control(CFdrexDlg::IDC_LIST_VIEW));
        CExplorerListCtrl* list = page->View(0)->List();
        const auto open = [&] {
            const QRect row = list->visualRect(list->model()->index(0, 0));
            kvtest::WindowDoubleClick(list->viewport(), QPoint(row.left() + 120, row.center().y()));
            return kvtest::WaitUntil([&] { return preview->isVisible() && preview->IsContentShown(); }, 60000);
        };
        reached = kvtest::WaitUntil([&] { return list->model()->rowCount() == 1; }, 60000) && open();
        if (!reached)
            return;
        CPreviewChildDlg* pane = preview->Pane();
        ASSERT_TRUE(pane->Edit()->isVisible());
        EXPECT_TRUE(pane->Edit()->toPlainText().contains(QStringLiteral("- bread")));
        kvtest::WindowClick(pane->HexTab());
        EXPECT_TRUE(pane->Edit()->toPlainText().startsWith(QStringLiteral("Offset")));
        kvtest::WindowClick(pane->SecondTab());
        EXPECT_TRUE(pane->Edit()->toPlainText().contains(QStringLiteral("- bread")));
        pane->Edit()->setFocus();
        kvtest::WindowKey(pane->Edit(), Qt::Key_Escape);
        EXPECT_FALSE(preview->isVisible());
        ASSERT_TRUE(open());
        kvtest::WindowClick(pane->CloseButton());
        EXPECT_FALSE(preview->isVisible());
    };
    // The steps run once the main window is the modal window on top; the
    // program ends after them however they end, and within a minute even if
    // the window never comes.
    QTimer start;
    QObject::connect(&start, &QTimer::timeout, [&] {
        CKorvaneDlg* main = g_App.m_pMainWnd.load();
        if (!main || QApplication::activeModalWidget() != main || !main->isVisible())
            return;
        start.stop();
        steps(main);
        main->EndWithoutAsking();
    });
    start.start(20);
    kvtest::ModalWatchdog watchdog(60000);
    // The start takes the package's splash setting; later windows must not
    // get a splash, which takes every key while it shows.
    const int32_t splash = g_SplashEnabled;
    g_App.InitInstance();
    g_SplashEnabled = splash;
    EXPECT_TRUE(reached) << "the preview never showed the file";
}
