// The dialogs of a recovery: the output folder and its refusals, the end of
// the run with its problems and the folder opened through the desktop, the
// file filter and the rename dialog; and a recovery driven through them.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "CkCtrl/ShellUtil.h"
#include "Base/DateTime.h"
#include "config/CfgTable.h"
#include "content/SceneFixture.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/FileFilterDlg.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/RenameDlg.h"
#include "dialogs/SaveParamDlg.h"
#include "results/ResultSet.h"
#include "support/FailingOutput.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Closes every message box that opens while it lives, recording its text,
// and hands other modal dialogs to onOther.
class Modals {
public:
    explicit Modals(std::function<void(QDialog*)> onOther = {})
        : m_handler([this, onOther](QDialog* d) {
              if (const QString text = kvtest::MessageText(d); !text.isEmpty()) {
                  messages << text;
                  d->reject();
              } else if (onOther) {
                  onOther(d);
              }
          })
    {
    }
    QStringList messages;

private:
    kvtest::ModalHandler m_handler;
};

void SetSoft(const char16_t* key, const WString& value)
{
    g_SoftCfgLoaded = 1;
    g_SoftCfgTable.Set(WString(u"Default-") + key + u":", value);
}

class RecoveryDialogs : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::EnsureQtApp();
        kvtest::InstallTestSkin();
        SetLastSaveFolder(QString());
        fs::create_directories(out);
        // The engine's texts; the windows' own show their keys.
        g_LangLoaded = 1;
        g_LangTable.Set(u"RecoverTotalInfo:", u"%u files recovered (%s).");
        g_LangTable.Set(u"RecoverMoreProblems:", u"... and %u more");
    }
    void TearDown() override
    {
        g_SoftCfgTable.Clear();
        g_LangTable.Clear();
        g_LangLoaded = 0;
    }
    // A checked folder of `files` photos of 6000 bytes in the program's
    // result set.
    void PublishCheckedPhotos(ptest::ResultScene& scene, int files)
    {
        const uint32_t folder = scene.AddFolder(u"Photos");
        for (int i = 0; i < files; ++i)
            scene.AddFile(u"p" + kv::W(std::to_string(i)) + u".jpg", std::vector<uint8_t>(6000, uint8_t(i)), 46,
                          folder);
        scene.Publish();
        g_ResultSet.ToggleCheck(nullptr, scene.Entry(), folder);
    }
    // Answers the output-folder dialog with `out`, leaves progress dialogs
    // alone and rejects any other.
    std::function<void(QDialog*)> AnswerOutputFolder()
    {
        return [this](QDialog* d) {
            if (auto* save = qobject_cast<CSaveParamDlg*>(d)) {
                save->FolderEdit()->setText(QString::fromStdString(out.string()));
                QTest::mouseClick(save->OkButton(), Qt::LeftButton);
            } else if (!qobject_cast<CProgressDlg*>(d)) {
                d->reject();
            }
        };
    }
    kvtest::TempDir tmp{"recdlg"};
    fs::path out = tmp / "out";
};

// ---------------------------------------------------------------- output folder

TEST_F(RecoveryDialogs, OutputFolderRefusalsKeepTheDialogOpen)
{
    g_ResultSet.SetSourceDevice(PartInfo());
    g_LangTable.Set(u"SavePartSmall:", u"Too little space: %s free, %s needed.");
    struct Case {
        QString folder;
        uint64_t bytes;
        QString says;
    };
    const Case cases[] = {
        {QString(), 0, QStringLiteral("NeedSaveDir")},
        {QStringLiteral("out"), 0, QStringLiteral("SaveDirErr")},
        {QString::fromStdString((tmp / "missing").string()), 0, QStringLiteral("SaveDirErr")},
        {QString::fromStdString(out.string()), uint64_t(1) << 62, QStringLiteral("(TB) needed.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        CSaveParamDlg dlg;
        dlg.SetBytesToSave(c.bytes);
        dlg.show();
        dlg.FolderEdit()->setText(c.folder);
        Modals modals;
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        ASSERT_EQ(modals.messages.size(), 1);
        EXPECT_TRUE(modals.messages[0].contains(c.says)) << modals.messages[0].toStdString();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), 0);
        EXPECT_EQ(dlg.FolderEdit()->text(), c.folder);
    }

    // A usable folder: accepted with the plain choices, and offered again
    // the next time.
    CSaveParamDlg dlg;
    EXPECT_TRUE(dlg.FolderEdit()->text().isEmpty());
    dlg.SetBytesToSave(1000);
    dlg.show();
    EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");
    dlg.FolderEdit()->setText(QString::fromStdString(out.string()));
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(kv::U8(dlg.Params().folder), out.string());
    EXPECT_EQ(dlg.Params().readErrorPolicy, READ_ERROR_KEEP_PART);
    CSaveParamDlg again;
    EXPECT_EQ(again.FolderEdit()->text().toStdString(), out.string());
}

// The folder on the very image being recovered, reached through a FUSE
// mount of it, is refused by what stores it, whatever its path.
TEST_F(RecoveryDialogs, OutputFolderOnTheImageBeingRecoveredIsRefused)
{
    KV_REQUIRE_ROOT();
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    const fs::path img = tmp / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 16));
    kvtest::Mount mount(img, "ntfs-3g {img} {dir}");
    ASSERT_TRUE(mount.ok()) << mount.error();
    fs::create_directories(mount.dir() / "out");
    // The copy's source, the results' device.
    PartInfo source;
    source.kind = PART_KIND_IMAGE_FILE;
    source.devicePath = kv::W(img.string());
    source.sourcePath = source.devicePath;
    g_ResultSet.SetSourceDevice(source);
    CSaveParamDlg dlg;
    dlg.show();
    dlg.FolderEdit()->setText(QString::fromStdString((mount.dir() / "out").string()));
    Modals modals;
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    EXPECT_EQ(modals.messages, QStringList{QStringLiteral("SaveDirInRecoverPart")});
    EXPECT_EQ(dlg.result(), 0);
    g_ResultSet.SetSourceDevice(PartInfo());
}

TEST_F(RecoveryDialogs, AdvancedSettingsChooseTheReadErrorPolicy)
{
    g_ResultSet.SetSourceDevice(PartInfo());
    SetSoft(u"ShowSaveSet", u"0");
    {
        CSaveParamDlg plain;
        plain.show();
        EXPECT_FALSE(plain.AdvancedButton()->isVisible());
    }
    SetSoft(u"ShowSaveSet", u"1");
    CSaveParamDlg dlg;
    dlg.show();
    const int height = dlg.height();
    ASSERT_TRUE(dlg.AdvancedButton()->isVisible());
    EXPECT_EQ(dlg.AdvancedButton()->text(), QStringLiteral("AdvSet"));
    {
        Modals modals;
        QTest::mouseClick(dlg.AdvancedButton(), Qt::LeftButton);
        EXPECT_EQ(modals.messages, QStringList{QStringLiteral("NormalDontFixAdvSet")});
    }
    EXPECT_EQ(dlg.height(), height + CSaveParamDlg::kAdvancedHeight);
    EXPECT_EQ(dlg.AdvancedButton()->text(), QStringLiteral("GeneralSet"));
    ASSERT_TRUE(dlg.ReadErrorButton(READ_ERROR_KEEP_PART)->GetCheck());
    EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");
    QTest::mouseClick(dlg.ReadErrorButton(READ_ERROR_READ_ALL), Qt::LeftButton);
    EXPECT_FALSE(dlg.ReadErrorButton(READ_ERROR_KEEP_PART)->GetCheck());
    {
        Modals modals; // closing says nothing
        QTest::mouseClick(dlg.AdvancedButton(), Qt::LeftButton);
        EXPECT_TRUE(modals.messages.isEmpty());
    }
    EXPECT_EQ(dlg.height(), height);
    dlg.FolderEdit()->setText(QString::fromStdString(out.string()));
    QTest::keyClick(dlg.FolderEdit(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), int(QDialog::Accepted));
    EXPECT_EQ(dlg.Params().readErrorPolicy, READ_ERROR_READ_ALL);
}

// ---------------------------------------------------------------- end of recovery

TEST_F(RecoveryDialogs, EndDialogTellsWhatCameOutAndOpensTheFolder)
{
    kvtest::UrlSpy urls;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "Open");
    {
        std::lock_guard lock(g_SaveTotalsLock);
        g_SaveTotals = SaveRunTotals{};
        g_SaveTotals.filesSaved = 10;
        g_SaveTotals.bytesSaved = 40u << 20;
    }
    SetSoft(u"Link1", u"Thank you");
    SetSoft(u"Link2", u"Our site*https://example.org/help");

    // Everything came out: the compact form, whatever the brand says.
    RecoveryEndReport report;
    report.summary = u"10 files recovered (40.00(MB)).";
    {
        CSupportSoftDlg dlg(report, QString::fromStdString(out.string()));
        dlg.show();
        EXPECT_EQ(dlg.size(), QSize(300, 145));
        EXPECT_EQ(dlg.ProblemList(), nullptr);
        EXPECT_TRUE(dlg.TextLines().empty());
            EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");
        QTest::mouseClick(dlg.OpenFolderButton(), Qt::LeftButton);
        ASSERT_EQ(urls.urls.size(), 1);
        EXPECT_EQ(urls.urls[0], QUrl::fromLocalFile(QString::fromStdString(out.string())));
        EXPECT_TRUE(dlg.isVisible()); // the dialog stays
    }
    // No folder (or one that is gone) opens nothing.
    for (const QString& folder : {QString(), QString::fromStdString((tmp / "gone").string())}) {
        CSupportSoftDlg dlg(report, folder);
        dlg.OnOpenRecoveryFolder();
    }
    EXPECT_EQ(urls.urls.size(), 1);

    // A large recovery shows the configured lines: text at 85, link at 105.
    {
        std::lock_guard lock(g_SaveTotalsLock);
        g_SaveTotals.filesSaved = 31;
    }
    {
        CSupportSoftDlg dlg(report, QString());
        EXPECT_EQ(dlg.size(), QSize(400, 175));
        ASSERT_EQ(dlg.TextLines().size(), 1u);
        ASSERT_EQ(dlg.LinkButtons().size(), 1u);
        EXPECT_EQ(dlg.TextLines()[0]->geometry(), QRect(15, 85, 370, 18));
        EXPECT_EQ(dlg.LinkButtons()[0]->geometry(), QRect(15, 105, 370, 18));
        QTest::mouseClick(dlg.LinkButtons()[0], Qt::LeftButton);
        ASSERT_EQ(urls.urls.size(), 2);
        EXPECT_EQ(urls.urls[1], QUrl(QStringLiteral("https://example.org/help")));
    }

    // Failed and partial files are listed with their reasons; a summary line
    // too long for the dialog wraps and pushes the list down.
    report.summary = u"2 files recovered (1.00(KB)).\n1 files were recovered incomplete.\n3 files could not be recovered."
                     u"\nSectors of the files not read because the device stopped answering or went away: 64 (32 KB).";
    report.problems = {u"a.jpg: read error", u"b.doc: the data on the device ends before the file's size"};
    report.unlisted = 2;
    // Files saved under another name are listed apart, below the failures.
    report.renamed = {u"CON: saved as /media/out/Recovered/_CON", u"aux/: saved as /media/out/Recovered/_aux"};
    CSupportSoftDlg dlg(report, QString::fromStdString(out.string()));
    dlg.show();
    ASSERT_NE(dlg.ProblemList(), nullptr);
    EXPECT_EQ(dlg.ProblemList()->toPlainText().toStdString(),
              "a.jpg: read error\nb.doc: the data on the device ends before the file's size\n... and 2 more");
    ASSERT_NE(dlg.RenamedList(), nullptr);
    EXPECT_EQ(dlg.RenamedList()->toPlainText().toStdString(),
              "CON: saved as /media/out/Recovered/_CON\naux/: saved as /media/out/Recovered/_aux");
    EXPECT_EQ(dlg.RenamedList()->accessibleName(), kv::Lang("RecoverRenamedList"));
    EXPECT_GE(dlg.RenamedList()->y(), dlg.ProblemList()->geometry().bottom());
    EXPECT_GE(dlg.OpenFolderButton()->y(), dlg.RenamedList()->geometry().bottom());
    EXPECT_EQ(dlg.SummaryLabel()->Text(), kv::Q(report.summary));
    const QStringList shown = dlg.SummaryLabel()->VisibleLines();
    ASSERT_GT(shown.size(), 4);
    EXPECT_TRUE(shown.back().endsWith(QStringLiteral("(32 KB)."))) << shown.join(QLatin1Char('|')).toStdString();
    EXPECT_GE(dlg.ProblemList()->y(), dlg.SummaryLabel()->geometry().bottom());
    EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

// ---------------------------------------------------------------- filter

TEST(FileFilterDlg, SizesInReadableUnits)
{
    struct Case {
        const char* text;
        int ok;
        const char* readable;
    };
    const Case cases[] = {
        {"1024", 1, "1024(KB)"},         {"1025", 1, "1.00(MB)"},        {"1048576", 1, "1024.00(MB)"},
        {"1048577", 1, "1.00(GB)"},      {"139999999", 1, "133.51(GB)"}, {"134217728", 1, "128.00(GB)"},
        {"", 1, ""},                     {"140000000", 0, ""},           {"1000000000", 0, ""},
        {"12a", 0, ""},                  {"-1", 0, ""},                  {"240000000", 0, ""},
    };
    for (const Case& c : cases) {
        QString readable;
        EXPECT_EQ(ParseSizeKbText(QLatin1String(c.text), readable), c.ok) << c.text;
        EXPECT_EQ(readable.toStdString(), c.readable) << c.text;
    }
}

TEST_F(RecoveryDialogs, FilterRefusesReversedRangesAndStoresDays)
{
    InitFileFilter();
    FileFilter start;
    CopyFileFilterTo(&start);
    CFileFilterSetDlg dlg(start);
    dlg.show();
    EXPECT_EQ(dlg.SizeText(1)->Text(), QStringLiteral("128.00(GB)"));
    EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");

    // A letter in a size is refused at once and the text comes back.
    {
        Modals modals;
        dlg.SizeEdit(0)->clear();
        QTest::keyClicks(dlg.SizeEdit(0), QStringLiteral("2x"));
        EXPECT_EQ(modals.messages, QStringList{QStringLiteral("InputFileSizeErr")});
        EXPECT_EQ(dlg.SizeEdit(0)->text(), QStringLiteral("2"));
        EXPECT_EQ(dlg.SizeText(0)->Text(), QStringLiteral("2(KB)"));
    }
    struct Case {
        std::function<void()> spoil, mend;
        const char* says;
    };
    const QDate day(2020, 5, 17);
    const auto reverse = [&](CFileFilterSetDlg::Range r) {
        return [&dlg, r, day] {
            dlg.DateEdit(r, 0)->setDate(day.addDays(1));
            dlg.DateEdit(r, 1)->setDate(day);
        };
    };
    const auto sameDay = [&](CFileFilterSetDlg::Range r) {
        return [&dlg, r, day] {
            dlg.DateEdit(r, 0)->setDate(day);
            dlg.DateEdit(r, 1)->setDate(day);
        };
    };
    const Case cases[] = {
        {[&] { dlg.SizeEdit(1)->setText(QStringLiteral("1")); },
         [&] { dlg.SizeEdit(1)->setText(QStringLiteral("5000")); }, "FileSizeErr"},
        {reverse(CFileFilterSetDlg::kCreate), sameDay(CFileFilterSetDlg::kCreate), "FileCreateTimeErr"},
        {reverse(CFileFilterSetDlg::kModify), sameDay(CFileFilterSetDlg::kModify), "FileFixTimeErr"},
        {reverse(CFileFilterSetDlg::kAccess), sameDay(CFileFilterSetDlg::kAccess), "FileAccessTimeErr"},
    };
    for (const Case& c : cases) {
        c.spoil();
        Modals modals;
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        EXPECT_EQ(modals.messages, QStringList{QLatin1String(c.says)});
        EXPECT_EQ(dlg.result(), 0);
        c.mend();
    }
    EXPECT_EQ(dlg.Filter().SizeMaxKb, start.SizeMaxKb); // nothing stored yet
    QTest::keyClicks(dlg.NameEdit(), QStringLiteral("jpg"));
    QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
    ASSERT_EQ(dlg.result(), int(QDialog::Accepted));
    const FileFilter& f = dlg.Filter();
    EXPECT_EQ(f.NameKey, u"jpg");
    EXPECT_EQ(f.SizeMinKb, 2u);
    EXPECT_EQ(f.SizeMaxKb, 5000u);
    // One day from its first to its last second.
    EXPECT_EQ(f.CreateMin, PackDateTime(2020, 5, 17, 0, 0, 0));
    EXPECT_EQ(f.CreateMax, PackDateTime(2020, 5, 17, 23, 59, 59));
    EXPECT_EQ(f.FixMax, PackDateTime(2020, 5, 17, 23, 59, 59));
    EXPECT_EQ(f.AccessMin, PackDateTime(2020, 5, 17, 0, 0, 0));

    // Cancel takes nothing back; OK stores the filter.
    FileFilter now;
    {
        Modals cancel([](QDialog* d) { d->reject(); });
        EXPECT_FALSE(RunFileFilterDialog(nullptr));
        CopyFileFilterTo(&now);
        EXPECT_EQ(now.NameKey, u"");
    }
    Modals accept([](QDialog* d) {
        auto* filter = qobject_cast<CFileFilterSetDlg*>(d);
        ASSERT_NE(filter, nullptr);
        filter->NameEdit()->setText(QStringLiteral("beach"));
        filter->OnOkButton();
    });
    EXPECT_TRUE(RunFileFilterDialog(nullptr));
    CopyFileFilterTo(&now);
    EXPECT_EQ(now.NameKey, u"beach");
}

// A packed date outside what the pickers offer does not wrap.
TEST(FileFilterDlg, DatesStayInsideThePackedYears)
{
    EXPECT_EQ(PackedToFilterDate(0), FilterDateMin());
    EXPECT_EQ(PackedToFilterDate(PackDateTime(2024, 2, 29, 12, 0, 0)), QDate(2024, 2, 29));
    EXPECT_EQ(FilterDateToPacked(QDate(1975, 6, 1), false), PackDateTime(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(FilterDateToPacked(QDate(2050, 6, 1), true), PackDateTime(2043, 12, 31, 23, 59, 59));
}

// ---------------------------------------------------------------- rename

TEST_F(RecoveryDialogs, RenameRefusesWhatCannotBeAFileName)
{
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t id = scene.AddFile(u"IMG_0001.JPG", std::vector<uint8_t>(600, 7), 46);
    scene.Publish();

    CFixFileInfoDlg dlg;
    dlg.show();
    EXPECT_TRUE(dlg.NameEdit()->hasFocus() || !dlg.isActiveWindow());
    EXPECT_EQ(kvtest::UnnamedControls(&dlg), "");
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "tab\there", "nul\x01", "del\x7f"}) {
        dlg.NameEdit()->setText(QString::fromUtf8(bad));
        Modals modals;
        QTest::mouseClick(dlg.OkButton(), Qt::LeftButton);
        EXPECT_EQ(modals.messages, QStringList{QStringLiteral("RenameBadName")}) << bad;
        EXPECT_EQ(dlg.result(), 0) << bad;
    }
    EXPECT_TRUE(IsAcceptableFoundName(QStringLiteral("..hidden")));
    EXPECT_TRUE(IsAcceptableFoundName(QStringLiteral("photo 1.jpg")));

    // Escape leaves the name alone; OK renames the node and says so.
    {
        Modals modals([](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); });
        RenameFoundNode(scene.Entry(), id, nullptr);
        EXPECT_TRUE(modals.messages.isEmpty());
    }
    WString name;
    {
        ResultSet::ReadGuard guard(g_ResultSet);
        name = WString(g_ResultSet.GetNode(scene.Entry(), id)->Name());
    }
    EXPECT_EQ(name, u"IMG_0001.JPG");
    Modals modals([](QDialog* d) {
        auto* rename = qobject_cast<CFixFileInfoDlg*>(d);
        ASSERT_NE(rename, nullptr);
        QTest::keyClicks(rename->NameEdit(), QStringLiteral("beach.jpg"));
        QTest::keyClick(rename->NameEdit(), Qt::Key_Return);
    });
    RenameFoundNode(scene.Entry(), id, nullptr);
    EXPECT_EQ(modals.messages, QStringList{QStringLiteral("RenameOK")});
    {
        ResultSet::ReadGuard guard(g_ResultSet);
        name = WString(g_ResultSet.GetNode(scene.Entry(), id)->Name());
    }
    EXPECT_EQ(name, u"beach.jpg");
}

// ---------------------------------------------------------------- the road through them

// A recovery from the program's result set through its windows: the
// output-folder dialog answers the engine, the files come out whole with
// their times, and the end dialog names the folder they went to.
TEST_F(RecoveryDialogs, RecoveryRunsThroughTheDialogs)
{
    InstallPreviewServices(); // the program's copy host
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::saveDir, WString(u"Recovered"));
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t folder = scene.AddFolder(u"Photos");
    const PackedDateTime when = PackDateTime(2021, 7, 4, 10, 30, 0);
    const std::vector<uint8_t> one(5000, 0x11), two(70000, 0x22);
    const uint32_t a = scene.AddFile(u"a.jpg", one, 46, folder, when);
    scene.AddFile(u"b:?.jpg", two, 46, folder, when);
    scene.Publish();
    g_ResultSet.ToggleCheck(nullptr, scene.Entry(), folder);
    (void)a;

    kvtest::UrlSpy urls;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    QString endSummary, endRenamed;
    QStringList seen;
    Modals modals([&](QDialog* d) {
        seen << QLatin1String(d->metaObject()->className());
        if (auto* save = qobject_cast<CSaveParamDlg*>(d)) {
            save->FolderEdit()->setText(QString::fromStdString(out.string()));
            QTest::mouseClick(save->OkButton(), Qt::LeftButton);
        } else if (auto* end = qobject_cast<CSupportSoftDlg*>(d)) {
            endSummary = end->SummaryLabel()->Text();
            if (end->RenamedList())
                endRenamed = end->RenamedList()->toPlainText();
            QTest::mouseClick(end->OpenFolderButton(), Qt::LeftButton);
            QTest::mouseClick(end->CloseButton(), Qt::LeftButton);
        }
    });
    EXPECT_EQ(RecoverCheckedFiles(2, one.size() + two.size()), 1);
    EXPECT_TRUE(modals.messages.isEmpty()) << modals.messages.join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("CSaveParamDlg"), QStringLiteral("CProgressDlg"),
                                 QStringLiteral("CSupportSoftDlg")}));
    EXPECT_EQ(endSummary.toStdString(), "2 files recovered (73.24(KB)).\nSaved under another name: 1 (listed below).");

    const fs::path base = out / "Recovered";
    ASSERT_EQ(urls.urls.size(), 1);
    EXPECT_EQ(urls.urls[0], QUrl::fromLocalFile(QString::fromStdString(base.string())));
    fs::path photos;
    for (const auto& e : fs::directory_iterator(base))
        photos = e.path() / "Photos";
    EXPECT_EQ(kvtest::ReadAll(photos / "a.jpg"), one);
    EXPECT_EQ(kvtest::ReadAll(photos / "b__.jpg"), two); // names cleaned as the engine does
    EXPECT_EQ(endRenamed.toStdString(), "b:?.jpg: saved as " + (photos / "b__.jpg").string());
    struct stat st{};
    uint64_t fileTime = 0;
    ASSERT_EQ(stat((photos / "a.jpg").c_str(), &st), 0);
    ASSERT_TRUE(PackedDateTimeToFileTime(when, fileTime));
    EXPECT_EQ(st.st_mtime, kv::FileTimeToUnix(fileTime));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    g_ResultSet.Reset(nullptr, 0);
}

// A Stop while the run waits for a slow output volume to store its last
// files: the progress dialog stays up, saying what the run waits for, and
// the window's thread keeps answering until the worker has ended; it never
// blocks on the flush.
TEST_F(RecoveryDialogs, StopWhileTheOutputVolumeIsSlowKeepsTheWindowAnswering)
{
    InstallPreviewServices(); // the program's copy host
    kvtest::ModalWatchdog watchdog(120000);
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::saveDir, WString(u"Recovered"));
    ptest::ResultScene scene((tmp / "scene.img").string());
    PublishCheckedPhotos(scene, 40);

    // The volume holds the run's flush until the window has answered for a
    // while after Stop (or, should the window stop answering, a minute).
    kvtest::FailingOutput slow;
    slow.Hold(kv::OutputCall::SyncFile, std::chrono::seconds(60));
    bool stopped = false, upWhileWaiting = false;
    int ticksAfterStop = 0;
    QString shown;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        CProgressDlg* dlg = g_ProgressDlg.get();
        if (!stopped) {
            if (dlg && slow.Holding() && dlg->StopButton()->isVisible()) {
                QTest::mouseClick(dlg->StopButton(), Qt::LeftButton);
                stopped = true;
            }
            return;
        }
        if (++ticksAfterStop == 20) {
            upWhileWaiting = dlg && dlg->isVisible() && !dlg->IsEnding() && slow.Holding();
            shown = dlg ? dlg->Line(0)->Text() : QString();
            slow.Release();
        }
    });
    ticker.start();
    Modals modals(AnswerOutputFolder());
    EXPECT_EQ(RecoverCheckedFiles(40, 40 * 6000), 1);
    ticker.stop();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(slow.TimedOut()) << "the window's thread was blocked while the run waited for the output volume";
    EXPECT_TRUE(upWhileWaiting);
    EXPECT_TRUE(shown.contains(QStringLiteral("Waiting for the output volume"))) << shown.toStdString();
    EXPECT_EQ(g_ProgressDlg, nullptr);
    EXPECT_EQ(g_FileCopyBusy.load(), 0);
    g_ResultSet.Reset(nullptr, 0);
}

// A copy-out started while another progress dialog is up (from inside its
// modal loop) has no dialog of its own: the window's thread keeps answering
// while the copy waits for a slow output volume, the dialog that is up shows
// the copy, and the copy ends with its files out.
TEST_F(RecoveryDialogs, ACopyUnderAnotherProgressDialogKeepsTheWindowAnswering)
{
    InstallPreviewServices(); // the program's copy host
    kvtest::ModalWatchdog watchdog(120000);
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::saveDir, WString(u"Recovered"));
    ptest::ResultScene scene((tmp / "scene.img").string());
    PublishCheckedPhotos(scene, 5);

    // The volume holds the run's flush until the window has answered for a
    // while (or, should the window stop answering, a minute).
    kvtest::FailingOutput slow;
    slow.Hold(kv::OutputCall::SyncFile, std::chrono::seconds(60));
    int ticksWhileHeld = 0;
    int shownPhase = 0;
    QTimer ticker;
    ticker.setInterval(50);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!slow.Holding() || ++ticksWhileHeld != 20)
            return;
        if (g_ProgressDlg) {
            g_ProgressDlg->OnTimer();
            shownPhase = g_ProgressDlg->PhaseShown();
        }
        slow.Release();
    });
    ticker.start();
    Modals modals(AnswerOutputFolder());
    const RunStatePtr other = MakeRunState();
    ASSERT_EQ(CreateProgressDlg(other, nullptr), 1);
    int recovered = -1;
    QTimer::singleShot(0, [&] {
        recovered = RecoverCheckedFiles(5, 5 * 6000);
        other->store(RUN_STATE_DONE);
    });
    RunProgressDlg();
    ticker.stop();
    EXPECT_EQ(recovered, 1);
    EXPECT_FALSE(slow.TimedOut()) << "the window's thread was blocked while the copy waited for the output volume";
    EXPECT_EQ(ticksWhileHeld, 20);
    EXPECT_EQ(shownPhase, int(PHASE_COPY));
    EXPECT_EQ(g_ProgressDlg, nullptr);
    EXPECT_EQ(g_FileCopyBusy.load(), 0);
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out / "Recovered"))
        files += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 5u);
    g_ResultSet.Reset(nullptr, 0);
}

} // namespace
