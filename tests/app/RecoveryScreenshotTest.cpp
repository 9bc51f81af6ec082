// Renders the dialogs of a recovery with the real skin and texts into PNG
// files, for review: the output folder (plain and advanced) with a refusal,
// the end of a run (all well, with files that did not come out whole, and
// after a real run that changed names), the file filter and the rename
// dialog.
#include "RealSkin.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"
#include "content/SceneFixture.h"
#include "dialogs/DialogTestSupport.h"
#include "dialogs/DlgText.h"
#include "dialogs/FileFilterDlg.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/RenameDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "results/FileFilter.h"
#include "results/ResultSet.h"
#include "support/Options.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// processEvents runs the pending layout and paint after show, so grab captures the finished
// widget. A failed save only fails the expectation, and the remaining shots are still taken.
void Shoot(QWidget* w, const QString& dir, const char* name)
{
    w->show();
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(dir + QLatin1Char('/') + QLatin1String(name)));
}

} // namespace

TEST(Screenshots, RecoveryDialogs)
{
    // The test skips instead of failing when no package is built.
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    const QString dir = ShotDir();

    SetLastSaveFolder(QStringLiteral("/media/backup/Recovered photos"));
    CSaveParamDlg save;
    Shoot(&save, dir, "recovery-1-output-folder.png");
    {
        // Opening the advanced settings tells a notice first.
        QTimer answer;
        // Every 10 ms the timer rejects the active modal widget if it is a CMessageDlg, so the
        // notice opened by OnToggleAdvanced returns without a click. The timer lives only in this
        // block, so it stops once the toggle returns.
        QObject::connect(&answer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget()))
                box->reject();
        });
        answer.start(10);
        save.OnToggleAdvanced();
    }
    Shoot(&save, dir, "recovery-2-output-folder-advanced.png");
    // Both button texts are empty QStrings, the same form used for the notice boxes elsewhere in
    // these tests.
    CMessageDlg refusal(kv::Lang("SaveDirInRecoverPart"), QString(), QString());
    Shoot(&refusal, dir, "recovery-3-output-folder-refused.png");

    RecoveryEndReport report;
    // The two values fill the placeholders of the RecoverTotalInfo text, giving the first summary
    // line.
    report.summary = FormatLangText(GetLangText(u"RecoverTotalInfo"), {u"12", u"48.31(MB)"});
    CSupportSoftDlg end(report, QStringLiteral("/media/backup/Recovered photos/Recovered"));
    Shoot(&end, dir, "recovery-4-end.png");
    // Each count line is added after a newline below the first summary line, so the second end
    // window shows every kind of count at once.
    report.summary += u"\n" + FormatLangText(GetLangText(u"RecoverPartFiles"), {u"3"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverNotWholeFiles"), {u"2"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverFailedFiles"), {u"3"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverDamagedLeft"), {u"1"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverUntriedSectors"), {u"64", u"32 KB"});
    // Together these lines cover partly recovered, overwritten, unlocated, write-failed and
    // left-behind files. The last one tests wrapping of a long path.
    report.problems = {u"IMG_0107.JPG: read error, only the first part was recovered",
                       u"IMG_2231.JPG: overwritten in part by another file",
                       u"holiday.mov: its data after 1536 KB could not be located",
                       u"Budget 2023.xlsx: its data could not be located",
                       u"notes.txt: write failed: No space left on device",
                       u"IMG_0108.JPG: write failed: Read-only file system; a damaged copy was left at "
                       u"/media/backup/Recovered photos/Recovered/DCIM/IMG_0108.JPG (it could not be removed: "
                       u"Read-only file system)"};
    report.summary += u"\n" + FormatLangText(GetLangText(u"RecoverRenamed"), {u"2"});
    report.renamed = {u"CON: saved as /media/backup/Recovered photos/Recovered/_CON",
                      u"aux/: saved as /media/backup/Recovered photos/Recovered/_aux"};
    // This time no output folder is passed, unlike the first end window.
    CSupportSoftDlg troubled(report, QString());
    Shoot(&troubled, dir, "recovery-5-end-with-problems.png");

    // The filter is initialised before being copied, so the dialog opens with the program's filter
    // plus the "IMG" name key.
    InitFileFilter();
    FileFilter filter;
    CopyFileFilterTo(&filter);
    filter.NameKey = u"IMG";
    CFileFilterSetDlg filterDlg(filter);
    Shoot(&filterDlg, dir, "recovery-6-file-filter.png");

    CFixFileInfoDlg rename;
    rename.SetName(QStringLiteral("beach.jpg"));
    Shoot(&rename, dir, "recovery-7-rename.png");
}

// A run through the program's windows over files whose names change: the
// end window lists each one that did not keep its own name ("x.txt." and
// "a:b.txt" cleaned and numbered past "x.txt" and "a_b.txt", which keep
// theirs), with where it went.
TEST(Screenshots, TheEndOfARecoveryListsEveryChangedName)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    namespace fs = std::filesystem;
    InstallPreviewServices(); // the program's copy host
    kvtest::ScopedOptions options;
    // Output goes under out/Recovered, and the directory walk further down depends on that.
    options.Set(&kv::EngineOptions::saveDir, WString(u"Recovered"));
    const kvtest::TempDir tmp("endnames");
    const fs::path out = tmp / "out";
    fs::create_directories(out);
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t folder = scene.AddFolder(u"Notes");
    // After cleaning, "x.txt." collides with "x.txt", and the three names with ':', '?' or '*' all
    // collide with "a_b.txt".
    const char16_t* names[] = {u"x.txt.", u"x.txt", u"a:b.txt", u"a_b.txt", u"a?b.txt", u"a*b.txt"};
    uint8_t fill = 1;
    for (const char16_t* name : names)
        scene.AddFile(name, std::vector<uint8_t>(3000, fill++), 165, folder);
    scene.AddFile(u"todo.txt", std::vector<uint8_t>(3000, fill++), 165, scene.AddFolder(u"2024: plans", folder));
    scene.Publish();
    // Checking the Notes folder selects all seven files for the recovery below.
    g_ResultSet.ToggleCheck(nullptr, scene.Entry(), folder);

    QStringList renamed;
    std::string unnamed = "not shown", unread = "not shown";
    QString listName;
    // The save dialog is pointed at out and accepted. The end dialog is read, shot and closed.
    // Progress dialogs are left to run, and any other modal is rejected so the run cannot hang.
    kvtest::ModalHandler modals([&](QDialog* d) {
        if (auto* save = qobject_cast<CSaveParamDlg*>(d)) {
            save->FolderEdit()->setText(QString::fromStdString(out.string()));
            QTest::mouseClick(save->OkButton(), Qt::LeftButton);
        } else if (auto* end = qobject_cast<CSupportSoftDlg*>(d)) {
            // Pending events are processed so the end dialog is filled in and laid out before its
            // list and accessibility are read.
            QApplication::processEvents();
            ASSERT_NE(end->RenamedList(), nullptr);
            renamed = end->RenamedList()->toPlainText().split(QLatin1Char('\n'));
            listName = end->RenamedList()->accessibleName();
            unnamed = kvtest::UnnamedControls(end);
            unread = kvtest::TextsMissingFromAccessibleTree(end);
            EXPECT_TRUE(end->grab().save(ShotDir() + QStringLiteral("/recovery-8-end-renamed.png")));
            QTest::mouseClick(end->CloseButton(), Qt::LeftButton);
        } else if (!qobject_cast<CProgressDlg*>(d)) {
            d->reject();
        }
    });
    // Seven files of 3000 bytes each, 21000 bytes in all, are passed as the expected count and
    // size.
    EXPECT_EQ(RecoverCheckedFiles(7, 7 * 3000), 1);

    fs::path notes;
    // The Notes path is taken below the entry in out/Recovered. If there were several entries, the
    // last one listed would win.
    for (const auto& e : fs::directory_iterator(out / "Recovered"))
        notes = e.path() / "Notes";
    const auto line = [&](const char* name, const fs::path& saved) {
        return QString::fromUtf8(name) + QStringLiteral(": saved as ") + QString::fromStdString(saved.string());
    };
    // "x.txt" and "a_b.txt" keep their names, so the colliding files are numbered after them: a:b,
    // a?b and a*b become a_b (1), (2) and (3) in list order. The folder line ends with '/'.
    EXPECT_EQ(renamed, (QStringList{line("x.txt.", notes / "x (1).txt"), line("a:b.txt", notes / "a_b (1).txt"),
                                    line("a?b.txt", notes / "a_b (2).txt"), line("a*b.txt", notes / "a_b (3).txt"),
                                    line("2024: plans/", notes / "2024_ plans")}));
    EXPECT_EQ(listName, kv::Lang("RecoverRenamedList"));
    EXPECT_EQ(unnamed, "");
    EXPECT_EQ(unread, "");
    // Fill bytes 2 and 4 show that the files now named x.txt and a_b.txt are the ones that had
    // those names to begin with.
    EXPECT_EQ(kvtest::ReadAll(notes / "x.txt"), std::vector<uint8_t>(3000, 2));
    EXPECT_EQ(kvtest::ReadAll(notes / "a_b.txt"), std::vector<uint8_t>(3000, 4));
    // The result set is cleared so later tests start without this scene.
    g_ResultSet.Reset(nullptr, 0);
}
