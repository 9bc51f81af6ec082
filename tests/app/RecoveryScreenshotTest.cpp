// Renders the dialogs of a recovery with the real skin and texts into PNG
// files, for review: the output folder (plain and advanced) with a refusal,
// the end of a run (all well, and with files that did not come out whole),
// the file filter and the rename dialog.
#include "RealSkin.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"
#include "dialogs/DlgText.h"
#include "dialogs/FileFilterDlg.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/RenameDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "results/FileFilter.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

void Shoot(QWidget* w, const QString& dir, const char* name)
{
    w->show();
    QApplication::processEvents();
    EXPECT_TRUE(w->grab().save(dir + QLatin1Char('/') + QLatin1String(name)));
}

} // namespace

TEST(Screenshots, RecoveryDialogs)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    const QString dir = ShotDir();

    SetLastSaveFolder(QStringLiteral("/media/backup/Recovered photos"));
    CSaveParamDlg save;
    Shoot(&save, dir, "recovery-1-output-folder.png");
    {
        // Opening the advanced settings tells a notice first.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [] {
            if (auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget()))
                box->reject();
        });
        answer.start(10);
        save.OnToggleAdvanced();
    }
    Shoot(&save, dir, "recovery-2-output-folder-advanced.png");
    CMessageDlg refusal(kv::Lang("SaveDirInRecoverPart"), QString(), QString());
    Shoot(&refusal, dir, "recovery-3-output-folder-refused.png");

    RecoveryEndReport report;
    report.summary = FormatLangText(GetLangText(u"RecoverTotalInfo"), {u"12", u"48.31(MB)"});
    CSupportSoftDlg end(report, QStringLiteral("/media/backup/Recovered photos/Recovered"));
    Shoot(&end, dir, "recovery-4-end.png");
    report.summary += u"\n" + FormatLangText(GetLangText(u"RecoverPartFiles"), {u"3"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverNotWholeFiles"), {u"2"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverFailedFiles"), {u"3"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverDamagedLeft"), {u"1"}) + u"\n" +
                      FormatLangText(GetLangText(u"RecoverUntriedSectors"), {u"64", u"32 KB"});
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
    CSupportSoftDlg troubled(report, QString());
    Shoot(&troubled, dir, "recovery-5-end-with-problems.png");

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
