// Each edition of the built package, picked as the command line picks it:
// the first page and its texts (as a screen reader reads them, and as
// screenshots), the run mode, and a run on a camera card from that page.
// The video editions must give back the card's deleted clip byte for byte;
// the clone edition must write the card into an image file.
#include "CkCtrl/QtTestApp.h"
#include "RealSkin.h"
#include "app/KorvaneApp.h"
#include "app/QtUiHooks.h"
#include "config/CfgTable.h"
#include "config/Edition.h"
#include "config/EngineOptions.h"
#include "config/ResourcePackage.h"
#include "content/PreviewLoader.h"
#include "device/DevEnum.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/DevicePanel.h"
#include "dialogs/DialogTestSupport.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ScanStartRules.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"

#include <QAccessible>
#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

using namespace kvtest;

namespace {

// Every name and text a screen reader finds below a widget.
void CollectTexts(QAccessibleInterface* node, QStringList& out, int depth = 0)
{
    if (!node || depth > 40 || node->state().invisible)
        return;
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value})
        if (const QString s = node->text(t); !s.isEmpty())
            out << s;
    for (int i = 0; i < node->childCount(); ++i)
        CollectTexts(node->child(i), out, depth + 1);
}

QStringList ReaderTexts(QWidget* w)
{
    QStringList out;
    CollectTexts(QAccessible::queryAccessibleInterface(w), out);
    return out;
}

// The card a camera left: one FAT volume of mkfs.fat whose DCIM folder
// held the clip, deleted since.
struct Card {
    TempDir dir{"edition"};
    fs::path image, clip;
    Made made;
    Card(bool mts)
    {
        image = dir / "card.img";
        fs::create_directories(dir / "src" / "DCIM");
        clip = dir / "src" / "DCIM" / (mts ? "00001.MTS" : "clip.mp4");
        if (made = Need({"ffmpeg", "mkfs.fat", "mcopy"}); !made.ok())
            return;
        // A camcorder's form: 192-byte packets, the recording's stream ids.
        // The MTS rebuild keeps only clips above 1 MiB.
        const std::string format =
            mts ? " -f mpegts -mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100" : "";
        if (made = Sh("ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f lavfi -i sine -t 5" + format +
                      " " + Quote(clip.string()));
            !made.ok())
            return;
        if (made = MakeFatImage(image, 64); !made.ok())
            return;
        made = Mtools(image).CopyTree(dir / "src", {"DCIM/" + clip.filename().string()});
    }
};

// The device page lists the card as a disk, as the enumeration would list a
// card in a reader.
int ListCard(const fs::path& image, PartInfoList& out)
{
    out.clear();
    PartInfo disk;
    if (!MakeImageFilePartInfo(kv::W(image.string()), disk))
        return 0;
    disk.kind = PART_KIND_DISK;
    disk.removable = 1;
    disk.usable = 1;
    disk.name = disk.diskName = u"Camera card";
    out.push_back(disk);
    return 1;
}

// The main window as the program makes it for the loaded edition, over the
// card.
std::unique_ptr<CKorvaneDlg> MainWindow(const fs::path& card)
{
    MainPageFactory pages = DefaultMainPageFactory();
    pages.devicePage = [card](CKorvaneDlg* w) {
        return std::make_unique<CDevSelDlg>(w, [card](PartInfoList& out, int) { return ListCard(card, out); });
    };
    auto window = std::make_unique<CKorvaneDlg>(nullptr, pages);
    window->MainTimer().stop();
    window->SetDeviceMonitor(nullptr);
    window->setMinimumSize(0, 0);
    window->setGeometry(0, 0, 1130, 820);
    window->show();
    QApplication::processEvents();
    return window;
}

void DoubleClickCard(CDevSelDlg* page)
{
    CCtrlGroup* disks = page->Panel()->Root().Group(CTRL_KIND_DISK);
    ASSERT_NE(disks, nullptr) << page->Panel()->Root().Children().size();
    ASSERT_EQ(disks->TileCount(), 1);
    const QPoint c = disks->Tile(0)->Rect().center();
    QTest::mouseMove(page->Panel(), c);
    QTest::mouseDClick(page->Panel(), Qt::LeftButton, {}, c);
}

// The rebuilt clips of the result set's found-file entry.
std::vector<std::pair<std::string, std::vector<uint8_t>>> RebuiltClips()
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    PartInfo found;
    if (!g_ResultSet.GetEntry(RESULT_ENTRY_FINDFILE, found) || !found.TreeIfAny())
        return out;
    const NodeTable& t = *found.TreeIfAny();
    for (uint32_t id = 0; id < t.nodeCount; ++id) {
        const FileNode* n = t.GetNode(id, 0);
        if (!n || n->IsDir() || n->size == 0 || n->size > (64u << 20))
            continue;
        std::vector<uint8_t> bytes(n->size);
        bytes.resize(ReadNodeData(found, id, 0, bytes));
        out.emplace_back(kv::U8(n->Name()), std::move(bytes));
    }
    return out;
}

class EditionStart : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("KV_BIN_DIR"))
            GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
        m_env.Set("KV_DATA_DIR", m_data.path().string());
        m_app.InitEngine();
        // The scan threads' messages reach the user as the program's do.
        m_previousHooks = SetUiHooks(&m_hooks);
    }
    void TearDown() override
    {
        SetUiHooks(m_previousHooks);
        FreeSectorInfoStore();
        g_ResultSet.Clear();
        kv::ResetConfigState();
    }
    // The edition a command line names, loaded from the built package.
    void Start(const char* name)
    {
        const kv::StartArgs args = kv::ParseStartArgs({"korvane", "--edition", name});
        ASSERT_EQ(args.action, kv::StartArgs::Action::Run) << args.error;
        ASSERT_TRUE(LoadRealSkin(args.edition->version)) << name;
    }
    TempDir m_data{"edition-data"};
    ScopedEnv m_env;
    // A run that stalls in a dialog fails the test instead of holding it.
    ModalWatchdog m_watchdog{240000};
    CKorvaneApp m_app;
    QtUiHooks m_hooks;
    UiHooks* m_previousHooks = nullptr;
};

} // namespace

TEST_F(EditionStart, EachEditionOpensOnItsPageWithItsTextsAndRunMode)
{
    struct Case {
        const char* name;
        ScanRunMode mode;
        const char* caption;
        bool devicePage;   // else the menu page
        QStringList tips;  // the device page's lines, all shown
    };
    const QString other = QStringLiteral("Korvane Data Recovery");
    const Case cases[] = {
        {"standard", ScanRunMode::Normal, "Korvane", false, {}},
        {"mov",
         ScanRunMode::MovFragRecovery,
         "Korvane MOV and MP4 Video Recovery",
         true,
         {QStringLiteral("1. Double-click the partition or device that held the lost videos to search it for MOV/MP4 "
                         "video data."),
          QStringLiteral("2. This program joins video fragments and recovers MOV/MP4 videos that other recovery "
                         "programs cannot."),
          QStringLiteral("3. This program recovers MOV/MP4 videos only. To recover other files, use ") + other +
              QLatin1Char('.')}},
        {"mts",
         ScanRunMode::MtsFragRecovery,
         "Korvane MTS Video Recovery",
         true,
         {QStringLiteral("1. Double-click the partition or device that held the lost videos to search it for MTS "
                         "video data."),
          QStringLiteral("2. This program joins video fragments and recovers MTS videos that other recovery programs "
                         "cannot."),
          QStringLiteral("3. This program recovers MTS videos only. To recover other files, use ") + other +
              QLatin1Char('.')}},
        {"clone",
         ScanRunMode::DiskClone,
         "Korvane Disk Clone",
         true,
         {QStringLiteral("Double-click the disk or volume to copy it whole into an image file."),
          QStringLiteral("Open the image later in ") + other +
              QStringLiteral(" to recover its files without touching the device."),
          QStringLiteral("Last image saved to: none yet")}},
    };
    // A blank card: the page lists something to pick.
    const TempDir blank("edition-blank");
    const fs::path card = blank / "card.img";
    WriteAll(card, std::vector<uint8_t>());
    fs::resize_file(card, 16 << 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.name);
        EXPECT_EQ(ChooseScanRunMode(*kv::EngineOptionsNow()), c.mode);
        auto window = MainWindow(card);
        EXPECT_EQ(window->windowTitle(), QLatin1String(c.caption));
        EXPECT_TRUE(window->grab().save(ShotDir() + QStringLiteral("/edition-%1.png").arg(QLatin1String(c.name))));
        const QStringList read = ReaderTexts(window.get());
        if (!c.devicePage) {
            EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(window->BigMenuPage()));
            EXPECT_TRUE(read.contains(QStringLiteral("Deleted files"))) << read.join(u'|').toStdString();
            continue;
        }
        // Straight to the device page over every device, without Back.
        auto* page = static_cast<CDevSelDlg*>(window->DevicePage());
        EXPECT_EQ(window->VisiblePage(), static_cast<QWidget*>(page));
        EXPECT_EQ(page->RecoveryMode(), RECOVERY_MODE_ALL_DEVICES);
        EXPECT_FALSE(page->Control(CDevSelDlg::IDC_BACK)->isVisible());
        // The package names no download page: its link is shown but cannot
        // be pressed.
        EXPECT_TRUE(page->Control(CDevSelDlg::IDC_DOWNLOAD)->isVisible());
        EXPECT_FALSE(page->Control(CDevSelDlg::IDC_DOWNLOAD)->isEnabled());
        for (const QString& tip : c.tips)
            EXPECT_TRUE(read.contains(tip)) << tip.toStdString() << "\n" << read.join(u'|').toStdString();
        EXPECT_EQ(UnnamedControls(window.get()), "");
    }
}

TEST_F(EditionStart, VideoEditionsGiveBackTheDeletedClip)
{
    for (const bool mts : {false, true}) {
        SCOPED_TRACE(mts ? "mts" : "mov");
        Card card(mts);
        KV_ASSERT_MADE(card.made);
        Start(mts ? "mts" : "mov");
        auto window = MainWindow(card.image);
        auto* page = static_cast<CDevSelDlg*>(window->DevicePage());
        QStringList told;
        ModalHandler answer([&told](QDialog* dlg) {
            told << MessageText(dlg);
            Press(1)(dlg);
        });
        DoubleClickCard(page);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return window->ScanRunState().load() == RUN_STATE_DONE; }, 120000));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return told.size() >= 2; }, 60000)) << told.join(u'|').toStdString();
        page->JoinScanThread();
        QApplication::processEvents();
        const QString shot = ShotDir() + QStringLiteral("/edition-%1-found.png").arg(QLatin1String(mts ? "mts" : "mov"));
        EXPECT_TRUE(window->grab().save(shot));
        EXPECT_EQ(told.value(0), QStringLiteral("Scan this device now?"));
        EXPECT_EQ(told.value(1), mts ? QStringLiteral("1 MTS video file was rebuilt.")
                                     : QStringLiteral("1 video file was rebuilt."));
        const std::vector<uint8_t> want = ReadAll(card.clip);
        const auto clips = RebuiltClips();
        ASSERT_EQ(clips.size(), 1u);
        EXPECT_TRUE(clips[0].first.ends_with(mts ? ".mts" : ".mp4")) << clips[0].first;
        EXPECT_TRUE(clips[0].second == want) << clips[0].second.size() << " bytes for " << want.size();
        FreeSectorInfoStore();
        g_ResultSet.Clear();
    }
}

TEST_F(EditionStart, CloneEditionWritesTheCardIntoAnImage)
{
    Card card(false);
    KV_ASSERT_MADE(card.made);
    Start("clone");
    auto window = MainWindow(card.image);
    auto* page = static_cast<CDevSelDlg*>(window->DevicePage());
    const fs::path target = card.dir / "card-copy.KVD";
    QStringList told;
    bool gaveUp = false;
    // The user types the image's path into the save dialog, closes the
    // completion list and presses Save.
    ModalHandler answer([&told, &target, &gaveUp](QDialog* dlg) {
        if (auto* save = qobject_cast<QFileDialog*>(dlg)) {
            told << QStringLiteral("<save as>");
            auto* name = save->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            auto* buttons = save->findChild<QDialogButtonBox*>();
            QPushButton* ok = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
            const QString path = QString::fromStdString(target.string());
            // The dialog fills its own name in once its folder has loaded;
            // the user types again until the path stays (for up to a
            // minute: the folder may load slowly on a busy machine).
            for (int i = 0; name && ok && i < 1500 && save->isVisible(); ++i) {
                QTest::qWait(40);
                if (name->text() != path) {
                    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
                    QTest::keyClicks(name, path);
                    continue;
                }
                if (name->completer() && name->completer()->popup()->isVisible())
                    QTest::keyClick(name->completer()->popup(), Qt::Key_Escape);
                else if (ok->isEnabled())
                    QTest::mouseClick(ok, Qt::LeftButton);
            }
            if (save->isVisible()) {
                // Given up: the dialog goes, so the run ends and the test
                // fails rather than waiting in the dialog.
                gaveUp = true;
                ADD_FAILURE() << "the save dialog did not take " << target << (name ? "" : " (no name field)")
                              << (ok ? "" : " (no Save button)");
                save->reject();
            }
            return;
        }
        told << MessageText(dlg);
        Press(1)(dlg);
    });
    DoubleClickCard(page);
    const bool answered = kvtest::WaitUntil([&] { return told.size() >= 3 || gaveUp; }, 120000);
    ASSERT_TRUE(kvtest::WaitUntil([] { return g_RunningThreadCount.load() == 0; }, 60000));
    page->JoinScanThread();
    ASSERT_TRUE(answered) << told.join(u'|').toStdString();
    if (gaveUp)
        return;
    EXPECT_TRUE(told.value(0).startsWith(QStringLiteral("Choose a volume with more than "))) << told.value(0).toStdString();
    EXPECT_EQ(told.value(1), QStringLiteral("<save as>"));
    EXPECT_TRUE(told.value(2).startsWith(QStringLiteral("The disk image is complete."))) << told.value(2).toStdString();
    // The advice names the program that opens the image: the brand's
    // ProName (kvprobe's advice is held to the same).
    const WString programName = GetSoftCfg(u"ProName");
    EXPECT_FALSE(programName.empty());
    const QString advice = QStringLiteral("in the deep recovery mode of ") + QString::fromStdU16String(programName) +
                           QStringLiteral(". Image file: ") + QString::fromStdString(target.string());
    EXPECT_TRUE(told.value(2).endsWith(advice)) << told.value(2).toStdString();
    EXPECT_TRUE(ReadAll(target) == ReadAll(card.image));

    // The next start names the image just made.
    window.reset();
    window = MainWindow(card.image);
    const QString last = QStringLiteral("Last image saved to: ") + QString::fromStdString(target.string());
    EXPECT_TRUE(ReaderTexts(window.get()).contains(last)) << ReaderTexts(window.get()).join(u'|').toStdString();
}
