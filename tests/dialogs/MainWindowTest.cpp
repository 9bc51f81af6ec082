// The main window offscreen: pages, menus, the USB debounce, the lost-device
// flow, the close question, the update notice, links and accessible names.
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SplashWnd.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/DlgText.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "DialogTestSupport.h"
#include "support/Settings.h"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

using kvtest::FakeDevicePage;
using kvtest::FakeMonitor;
using kvtest::ModalHandler;
using kvtest::Press;
using kvtest::UnnamedControls;

namespace {

// Records what reaches the desktop's URL handler.
class UrlSpy : public QObject {
    Q_OBJECT
public:
    UrlSpy()
    {
        // Registers this spy for each scheme in the list, so QDesktopServices::openUrl hands the
        // URL to Handle instead of launching anything; non-web schemes are included so that a
        // wrongly opened link shows up in urls rather than going unseen.
        for (const char* scheme : {"http", "https", "file", "ftp", "mailto", "javascript", "tencent"})
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "Handle");
    }
    ~UrlSpy() override
    {
        // Unregisters the same schemes; this list must match the constructor's, so that no handler
        // is left pointing at a destroyed spy for the next test.
        for (const char* scheme : {"http", "https", "file", "ftp", "mailto", "javascript", "tencent"})
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
    // Every URL handed to Handle, in arrival order, as its string form; tests compare it with the
    // exact expected list and clear it between cases.
    QStringList urls;

public slots:
    // Qt finds this slot by the name "Handle" given to setUrlHandler, so renaming it would
    // silently stop the recording.
    void Handle(const QUrl& url) { urls << url.toString(); }
};

// Counts each SetPageState call and then forwards it to the base, so the page still changes state
// while a test can tell one transition from a repeated one.
class FakeFoundPage : public CFoundPageBase {
public:
    using CFoundPageBase::CFoundPageBase;
    void SetPageState(FoundPageState state) override
    {
        ++stateChanges;
        CFoundPageBase::SetPageState(state);
    }
    // Includes any calls made while the page is being shown, so tests take a baseline before the
    // step they measure.
    int stateChanges = 0;
};

QByteArray SplashPicture()
{
    // A 640x500 picture in one colour, encoded as BMP bytes and put into the test skin so the
    // splash window has an image to load.
    QImage img(640, 500, QImage::Format_RGB32);
    img.fill(QColor(0x22, 0x55, 0x96));
    return kvtest::BmpBytes(img);
}

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skin is installed with the splash picture before the config and report state are
        // reset, and the base settings choose the Std version, English and the big menu page
        // (NewMenu 1).
        QMap<QString, QByteArray> skin = kvtest::TestSkinPackage();
        skin.insert(QStringLiteral("OTHER/SPLASH.BMP"), SplashPicture());
        kvtest::InstallTestSkin(skin);
        kv::ResetConfigState();
        kv::ResetReportChannelForTest();
        settings.Base(u"version", u"Std").Base(u"language", u"EN").Soft(u"NewMenu", u"1");
        // Splash off by default, so MakeWindow gives a full-size window unless a test turns it on.
        g_SplashEnabled = 0;
    }
    void TearDown() override
    {
        // Clears the splash flag and the shared config and report state again, so that a test that
        // enabled the splash or queued reports does not leak into the next one.
        g_SplashEnabled = 0;
        kv::ResetReportChannelForTest();
        kv::ResetConfigState();
    }

    // A main window on fake pages and a fake monitor, its main timer held.
    std::unique_ptr<CKorvaneDlg> MakeWindow()
    {
        MainPageFactory pages;
        // The factory lambdas keep raw pointers to the pages they build while the window owns
        // them; a second MakeWindow in one test repoints device and found at the newest window's
        // pages.
        pages.devicePage = [this](CKorvaneDlg* w) {
            auto page = std::make_unique<FakeDevicePage>(w);
            device = page.get();
            return page;
        };
        pages.foundPage = [this](CKorvaneDlg* w) {
            auto page = std::make_unique<FakeFoundPage>(w);
            found = page.get();
            return page;
        };
        auto window = std::make_unique<CKorvaneDlg>(nullptr, pages);
        // With the main timer stopped, ticks come only from explicit OnMainTick calls, so tick
        // counts in the tests are exact.
        window->MainTimer().stop();
        auto fake = std::make_unique<FakeMonitor>();
        monitor = fake.get();
        // The window takes ownership of the fake monitor; the raw pointer is kept so tests can
        // inject Arrive, Remove and Change events.
        window->SetDeviceMonitor(std::move(fake));
        CKorvaneDlg::Hooks hooks;
        hooks.report = [this](int code, const WString& text) { reports.emplace_back(code, kv::Q(text)); };
        hooks.runEnd = [this] { ++runEnds; };
        // Read at each call, so a test can flip deviceOpens between two arrivals and change the
        // outcome.
        hooks.currentDeviceOpens = [this] { return deviceOpens; };
        window->SetHooks(std::move(hooks));
        return window;
    }

    kvtest::ScopedSettings settings;
    FakeDevicePage* device = nullptr;
    FakeFoundPage* found = nullptr;
    FakeMonitor* monitor = nullptr;
    // Each report hook call as (code, text), in order, for checking which usage events the window
    // raised.
    std::vector<std::pair<int, QString>> reports;
    int runEnds = 0;
    bool deviceOpens = true;
};

} // namespace

TEST(MainWindowLayout, SizeTableAndBottomRow)
{
    struct Case {
        QRect available;
        bool full;
        QRect want;
    };
    // Worked cases: on 1920x1080 the 1130x820 window is centred at ((1920-1130)/2, (1080-820)/2) =
    // (395, 130); with a 27-pixel top panel the y becomes 27 + (1053-820)/2 = 143; on 1024x768 and
    // 1280x800 the height is 40 less than the available one; when not full, a zero-size rect sits
    // at the centre.
    const Case cases[] = {
        {QRect(0, 0, 1024, 768), true, QRect(0, 0, 1024, 728)},
        {QRect(0, 0, 1920, 1080), true, QRect(395, 130, 1130, 820)},
        {QRect(0, 27, 1920, 1053), true, QRect(395, 143, 1130, 820)}, // a panel at the top
        {QRect(0, 0, 1280, 800), true, QRect(75, 0, 1130, 760)},
        {QRect(0, 0, 1920, 1080), false, QRect(960, 540, 0, 0)},      // waiting for the splash
    };
    for (const Case& c : cases)
        EXPECT_EQ(ComputeMainWindowRect(c.available, c.full), c.want) << c.available.width() << "x" << c.available.height();

    // The advert runs from 20 pixels after the last button to 120 before the
    // right edge; without the service button the about button moves left.
    const BottomRowLayout withService = ComputeBottomRow(1130, 820, 86, 86, 86);
    // The about button sits at x 177; the advert begins 20 after it ends (177 + 86 + 20 = 283) and
    // ends 120 before the right edge (1130 - 120 = 1010).
    EXPECT_EQ(withService.about, QRect(177, 791, 86, 25));
    EXPECT_EQ(withService.advert.left(), 283);
    EXPECT_EQ(withService.advert.right() + 1, 1010);
    const BottomRowLayout without = ComputeBottomRow(1130, 820, 86, 0, 86);
    // With a zero for the service width the about button moves 86 left (177 - 86 = 91) and the
    // advert follows (91 + 86 + 20 = 197); the version label's right edge is at the window's right
    // edge (1058 + 72 = 1130).
    EXPECT_EQ(without.about.left(), 91);
    EXPECT_EQ(without.advert.left(), 197);
    EXPECT_EQ(without.version, QRect(1058, 795, 72, 22));
    EXPECT_EQ(without.menuButton, QRect(982, 5, 56, 21));
}

TEST_F(MainWindowTest, PagesSwitchAsTheUserGoes)
{
    auto w = MakeWindow();
    EXPECT_EQ(w->VisiblePage(), w->BigMenuPage());
    // The device page fills the window with 3-pixel side margins, starting 83 down and leaving 33
    // at the bottom (83 + 33 = 116).
    EXPECT_EQ(w->DevicePage()->geometry(), QRect(3, 83, w->width() - 6, w->height() - 116));

    w->StartRecoveryMode(2);
    EXPECT_EQ(w->VisiblePage(), device);
    EXPECT_EQ(device->RecoveryMode(), 2);
    EXPECT_TRUE(device->IsPageVisible());
    // Starting a mode attaches and refreshes the device page once and records one EVT_ACTION
    // report.
    EXPECT_EQ(device->attaches, 1);
    EXPECT_EQ(device->refreshes, 1);
    EXPECT_FALSE(device->IsRefreshPending());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(int(EVT_ACTION), QStringLiteral("Recovery del file")));

    w->ShowFoundFilePage();
    EXPECT_EQ(w->VisiblePage(), found);
    EXPECT_EQ(found->PageState(), PAGE_STATE_SCANNING);
    EXPECT_FALSE(device->IsPageVisible());
    // Browsable results are shown once per scan.
    const int before = found->stateChanges;
    w->OnShowResultViews();
    w->OnShowResultViews();
    EXPECT_EQ(found->PageState(), PAGE_STATE_BROWSABLE);
    EXPECT_EQ(found->stateChanges, before + 1);

    // A removal while the found-file page shows only marks the list.
    monitor->Remove();
    // The removal is handled by calling the removal timer's slot directly; because the found-file
    // page is showing, the device page only gets a pending refresh instead of a new one.
    w->OnUsbRemovalTimer();
    EXPECT_TRUE(device->IsRefreshPending());
    EXPECT_EQ(device->refreshes, 1);
    w->ShowDevicePage();
    EXPECT_EQ(w->VisiblePage(), device);
    // The pending mark makes the next ShowDevicePage refresh the list (refreshes goes from 1 to 2)
    // without a refill.
    EXPECT_EQ(device->refreshes, 2);
    EXPECT_EQ(device->refills, 0);
    w->ShowFoundFilePage();
    w->ShowDevicePage();
    EXPECT_EQ(device->refills, 1); // nothing pending: the panel is refilled from the list

    w->ShowMenuPage();
    EXPECT_EQ(w->VisiblePage(), w->BigMenuPage());
    // Leaving for the menu detaches the device page once.
    EXPECT_EQ(device->detaches, 1);

    settings.Soft(u"NewMenu", u"0");
    // NewMenu 0 is set before this second window is built, which then opens on the classic menu
    // page.
    auto classic = MakeWindow();
    EXPECT_EQ(classic->VisiblePage(), classic->ClassicMenuPage());
}

TEST_F(MainWindowTest, UsbArrivalsWithinASecondGiveOneRefresh)
{
    auto w = MakeWindow();
    w->StartRecoveryMode(4);
    const QTimer& timer = w->UsbArrivalTimer();
    // The second arrival comes once the first one's second has partly run;
    // should a busy machine let it run out first, the pair comes again.
    bool restarted = false;
    // Up to 20 tries, because on a loaded machine the one-second timer can run out before the
    // second arrival is sent; such a try proves nothing and is repeated.
    for (int tries = 0; tries < 20 && !restarted; ++tries) {
        const int start = device->refreshes;
        monitor->Arrive();
        // Waits until at least 300 ms of the second have passed (under 700 left) or the timer has
        // already fired; 60000 is only an upper bound for slow machines.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return !timer.isActive() || timer.remainingTime() < 700; }, 60000));
        const int before = timer.isActive() ? timer.remainingTime() : -1;
        // The second arrival only counts if the timer is still running and no refresh has happened
        // yet.
        if (before >= 0 && device->refreshes == start) {
            monitor->Arrive(); // restarts the one-second timer
            restarted = timer.remainingTime() > before;
            EXPECT_TRUE(restarted) << before << " ms were left, now " << timer.remainingTime();
        }
        ASSERT_TRUE(kvtest::WaitUntil([&] { return device->refreshes == start + 1; }, 60000));
        // 1200 ms is longer than the restarted one-second timer, so a second refresh, had the pair
        // not been merged, would have appeared by now.
        QTest::qWait(1200);
        EXPECT_EQ(device->refreshes, start + 1);
    }
    EXPECT_TRUE(restarted);
}

// A change of a listed disk (another medium in its reader) is a removal and
// an arrival: one refresh of the list, and a scan that waits for its device
// goes on once it opens. Changes of other disks are none of the page's.
TEST_F(MainWindowTest, AChangedListedDiskIsReadAgainLikeOneThatCameBack)
{
    auto w = MakeWindow();
    w->StartRecoveryMode(4);
    // The listed entries include a disk and its partition; only a change of a listed name should
    // start the arrival timer.
    device->listed = {QStringLiteral("/dev/sdb"), QStringLiteral("/dev/sdb1")};
    const int start = device->refreshes;
    monitor->Change(QStringLiteral("/dev/sdc"));
    // A change on a disk that is not in the list leaves the timer idle.
    EXPECT_FALSE(w->UsbArrivalTimer().isActive());
    monitor->Change(QStringLiteral("/dev/sdb"));
    // Two changes in a row are debounced like arrivals and lead to exactly one refresh.
    monitor->Change(QStringLiteral("/dev/sdb"));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return device->refreshes == start + 1; }, 60000));
    QTest::qWait(1200);
    EXPECT_EQ(device->refreshes, start + 1);

    w->ShowFoundFilePage();
    found->RunState() = RUN_STATE_PAUSE;
    // A scan paused with one declined retry and a device that opens: the next change of the listed
    // disk resumes it and clears the declined count.
    found->SetReadRetryDeclined(1);
    deviceOpens = true;
    monitor->Change(QStringLiteral("/dev/sdb"));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return found->RunState().load() == RUN_STATE_RUN; }, 60000));
    EXPECT_EQ(found->ReadRetryDeclined(), 0);
    found->RunState() = RUN_STATE_DONE;
}

TEST_F(MainWindowTest, LostDeviceWaitsForItsReturn)
{
    auto w = MakeWindow();
    w->StartRecoveryMode(4);
    w->ShowFoundFilePage();
    found->RunState() = RUN_STATE_RUN;
    {
        // Pressing button 1 in the read-error question keeps the scan running and leaves the
        // declined count at 0.
        ModalHandler retry(Press(1));
        w->OnDeviceReadError();
    }
    EXPECT_EQ(found->RunState().load(), RUN_STATE_RUN);
    EXPECT_EQ(found->ReadRetryDeclined(), 0);
    {
        // The scan's reader asks from its own thread and waits for the answer.
        ModalHandler cancel(Press(2));
        std::atomic<bool> answered{false};
        // The message is sent from another thread, and the reader returns only after the question
        // has been shown and answered; the main thread's wait has to keep handling events for that
        // to happen.
        std::thread reader([&] {
            GetScanHost().SendMainMessage(WM_DEVICE_READ_ERROR, found->RunState());
            answered = true;
        });
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answered.load(); }, 60000));
        reader.join();
        EXPECT_EQ(cancel.count, 1);
    }
    // Cancelling pauses the scan and sets the declined count to 1, which is what makes a later
    // arrival resume it.
    EXPECT_EQ(found->RunState().load(), RUN_STATE_PAUSE);
    EXPECT_EQ(found->ReadRetryDeclined(), 1);

    deviceOpens = false; // another stick: the scan keeps waiting
    // The arrival timer's slot is called directly; with deviceOpens false the device that arrived
    // is not the lost one, so the scan stays paused.
    w->OnUsbArrivalTimer();
    EXPECT_EQ(found->RunState().load(), RUN_STATE_PAUSE);
    deviceOpens = true;
    w->OnUsbArrivalTimer();
    EXPECT_EQ(found->RunState().load(), RUN_STATE_RUN);
    EXPECT_EQ(found->ReadRetryDeclined(), 0);

    // Paused by hand: an arriving device does not resume it.
    found->PauseScan();
    w->OnUsbArrivalTimer();
    EXPECT_EQ(found->RunState().load(), RUN_STATE_PAUSE);
    found->RunState() = RUN_STATE_DONE;
}

TEST_F(MainWindowTest, CloseAsksSureQuit)
{
    auto w = MakeWindow();
    {
        ModalHandler cancel(Press(2));
        // Each ModalHandler answers with the given button and counts the dialogs it saw; button 2
        // cancels the quit and keeps the window open.
        w->close();
        EXPECT_EQ(cancel.count, 1);
    }
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(runEnds, 0);
    {
        ModalHandler exitBox(Press(1));
        // Esc goes through the same question; accepting hides the window, sets QDialog::Accepted
        // and calls the runEnd hook once.
        QTest::keyClick(w.get(), Qt::Key_Escape); // Esc asks as well
        EXPECT_EQ(exitBox.count, 1);
    }
    EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(w->result(), QDialog::Accepted);
    EXPECT_EQ(runEnds, 1);
}

TEST_F(MainWindowTest, UpdateNoticeShowsTextAndLinkAndNeverEnds)
{
    UrlSpy spy;
    struct Case {
        int level;
        const char16_t* text;
        const char16_t* link;
        bool shown, linked;
    };
    // Level 3 behaves like level 2 here; an empty link or a non-web link shows the text without a
    // link button, and empty text shows no notice at all.
    const Case cases[] = {
        {2, u"A new version is ready.", u"https://example.org/new", true, true},
        {3, u"Please update.", u"https://example.org/must", true, true},
        {2, u"Text only.", u"", true, false},
        {2, u"Odd link.", u"file:///bin/sh", true, false},
        {2, u"", u"https://example.org/x", false, false},
    };
    for (const Case& c : cases) {
        // Reset for every case so that each case's notice is the only one stored.
        kv::ResetReportChannelForTest();
        SetUpdateNotice(c.level, c.text, c.link);
        auto w = MakeWindow();
        QString shownText;
        bool hadLink = false;
        ModalHandler notice([&](QDialog* dlg) {
            auto* box = qobject_cast<CLinkNoticeDlg*>(dlg);
            ASSERT_NE(box, nullptr);
            shownText = box->Text();
            hadLink = box->LinkButton() != nullptr;
            // Nothing may have been opened before the click; the only URL must come from pressing
            // the link button.
            EXPECT_TRUE(spy.urls.isEmpty()); // nothing opened by itself
            if (hadLink)
                QTest::mouseClick(box->LinkButton(), Qt::LeftButton);
            box->reject();
        });
        // Ten ticks, yet at most one notice: it is shown once, not on every tick.
        for (int tick = 0; tick < 10; ++tick)
            w->OnMainTick();
        EXPECT_EQ(notice.count, c.shown ? 1 : 0) << kv::U8(c.text);
        EXPECT_EQ(hadLink, c.linked) << kv::U8(c.text);
        if (c.shown) {
            // startsWith, because the shown text may carry more after the notice's own text.
            EXPECT_TRUE(shownText.startsWith(kv::Q(c.text)));
        }
        EXPECT_EQ(spy.urls, c.linked ? QStringList{kv::Q(c.link)} : QStringList{});
        // The window stays visible after a level-3 notice as well.
        EXPECT_TRUE(w->isVisible()); // a must-update notice does not end the program
        spy.urls.clear();
    }
}

TEST_F(MainWindowTest, OnlyWebLinksReachTheDesktopAndOnlyOnAClick)
{
    UrlSpy spy;
    struct Case {
        const char* text;
        bool opens;
    };
    // Only http and https with a host open; the cases with a bare scheme, an empty string, a plain
    // path and every other scheme return 0 and reach no handler.
    const Case cases[] = {
        {"https://example.org/a", true}, {"http://example.org", true},  {"file:///etc/passwd", false},
        {"ftp://example.org/x", false},  {"/usr/bin/xterm", false},      {"javascript:alert(1)", false},
        {"tencent://message/?uin=1", false}, {"mailto:a@example.org", false}, {"https://", false},
        {"", false},
    };
    for (const Case& c : cases) {
        spy.urls.clear();
        EXPECT_EQ(OpenUrl(QLatin1String(c.text)), c.opens ? 1 : 0) << c.text;
        EXPECT_EQ(spy.urls.size(), c.opens ? 1 : 0) << c.text;
    }
    // JoinUrl puts exactly one slash between base and page, whether the page starts with one or
    // the base has a path, and returns an empty string for a base without a scheme.
    EXPECT_EQ(kv::JoinUrl(QStringLiteral("https://x.org"), QStringLiteral("help/a.html")),
              QStringLiteral("https://x.org/help/a.html"));
    EXPECT_EQ(kv::JoinUrl(QStringLiteral("https://x.org/kv"), QStringLiteral("/about.html")),
              QStringLiteral("https://x.org/kv/about.html"));
    EXPECT_EQ(kv::JoinUrl(QStringLiteral("x.org"), QStringLiteral("a.html")), QString());

    settings.Soft(u"Web", u"https://x.org/kv/");
    settings.Soft(u"PageFindFile", u"help/s-findfile.html");
    // The advert value is split at '*' into the button text and its link.
    settings.Soft(u"Advert", u"Spring offer*https://ads.example/spring");
    settings.Soft(u"QQ", u"12345");
    auto w = MakeWindow();
    for (int tick = 0; tick < 120; ++tick)
        w->OnMainTick();
    // 120 ticks open nothing, so every URL below comes from a click or a command.
    EXPECT_TRUE(spy.urls.isEmpty()); // a minute of ticks opens nothing
    QAbstractButton* advert = w->Control(CKorvaneDlg::IDC_ADVERT);
    EXPECT_FALSE(advert->isHidden());
    EXPECT_EQ(advert->text(), QStringLiteral("Spring offer"));
    QTest::mouseClick(advert, Qt::LeftButton);
    QTest::mouseClick(w->Control(CKorvaneDlg::IDC_WEBSITE), Qt::LeftButton);
    w->OnCommand(CKorvaneDlg::ID_MENU_FIND_FILE);
    w->OnCommand(CKorvaneDlg::ID_MENU_MTS); // a page the settings name relative to the site
    w->OnService();                         // an account number is no web link
    // Five actions, three URLs: the advert link, the site base and the find-file page joined onto
    // the base; ID_MENU_MTS and OnService add nothing to the list.
    EXPECT_EQ(spy.urls, (QStringList{QStringLiteral("https://ads.example/spring"), QStringLiteral("https://x.org/kv/"),
                                     QStringLiteral("https://x.org/kv/help/s-findfile.html")}));

    // An advert without a link shows its whole text and opens nothing.
    settings.Soft(u"Advert", u"*no link");
    auto plain = MakeWindow();
    // A value starting with '*' keeps its whole text, star included, as the advert text and gives
    // no link.
    plain->ShowAdvert();
    EXPECT_EQ(plain->Control(CKorvaneDlg::IDC_ADVERT)->text(), QStringLiteral("*no link"));
    EXPECT_TRUE(plain->AdvertLink().isEmpty());
}

TEST_F(MainWindowTest, ClassicPageHoverTexts)
{
    settings.Soft(u"NewMenu", u"0");
    auto w = MakeWindow();
    CMainMenuDlg* page = w->ClassicMenuPage();
    // Maps each key to its language text, and an empty key to an empty line.
    const auto lines = [](std::initializer_list<const char*> keys) {
        QStringList out;
        for (const char* k : keys)
            out << (*k ? kv::LangText(QLatin1String(k)) : QString());
        return out;
    };
    const QStringList start = page->HelpLines();
    EXPECT_EQ(start, lines({"MenuHelp1", "MenuHelp2", "MenuHelp3", "MenuHelp4", "MenuHelp5"}));
    struct Case {
        int id;
        QStringList want;
    };
    const Case cases[] = {
        {CMainMenuDlg::IDC_DELETED, lines({"MenuHelpDel1", "MenuHelpDel2", "MenuHelpDel3", "MenuHelpDel4", ""})},
        {CMainMenuDlg::IDC_PARTITION,
         lines({"MenuHelpPart1", "MenuHelpPart2", "MenuHelpPart3", "MenuHelpPart4", "MenuHelpPart5"})},
        {CMainMenuDlg::IDC_DEVICE,
         lines({"MenuHelpDisk1", "MenuHelpDisk2", "MenuHelpDisk3", "MenuHelpDisk4", "MenuHelpDisk5"})},
        {CMainMenuDlg::IDC_SUPPORT, lines({"", "MenuHelpTut2", "", "", ""})},
    };
    const QStringList leave = lines({"MenuHelp1", "MenuHelp2", "MenuHelp3", "MenuHelp4", "MenuHelpLeave5"});
    for (const Case& c : cases) {
        // The pointer enters and leaves the button itself.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(page->Button(c.id), &enter);
        EXPECT_EQ(page->HelpLines(), c.want) << c.id;
        QEvent leaveEvent(QEvent::Leave);
        QApplication::sendEvent(page->Button(c.id), &leaveEvent);
        // After any button is left, the help shows the first four start lines with a
        // leave-specific fifth line, which differs from the first help line at start.
        EXPECT_EQ(page->HelpLines(), leave) << c.id;
    }
    EXPECT_NE(leave.last(), start.last());
    // A hover on an id that is not a menu button leaves the help lines unchanged.
    page->OnButtonHover(1234, kHoverEnter); // not a menu button: nothing changes
    EXPECT_EQ(page->HelpLines(), leave);

    QTest::mouseClick(page->Button(CMainMenuDlg::IDC_PARTITION), Qt::LeftButton);
    // Partition gives recovery mode 3, device gives 6.
    EXPECT_EQ(device->RecoveryMode(), 3);
    QTest::mouseClick(page->Button(CMainMenuDlg::IDC_DEVICE), Qt::LeftButton);
    EXPECT_EQ(device->RecoveryMode(), 6);
    settings.Soft(u"AllFilesModes", u"1");
    auto allFiles = MakeWindow();
    // With AllFilesModes 1 the deleted-files button on the new window starts mode 1; device
    // already points at that window's page.
    QTest::mouseClick(allFiles->ClassicMenuPage()->Button(CMainMenuDlg::IDC_DELETED), Qt::LeftButton);
    EXPECT_EQ(device->RecoveryMode(), 1);
}

TEST_F(MainWindowTest, BigPageModesStartAndTutorial)
{
    UrlSpy spy;
    settings.Soft(u"HelpDelete", u"https://x.org/del.html");
    SetReportIdentity(u"machine", 0);
    auto w = MakeWindow();
    CBitMenuDlg* page = w->BigMenuPage();
    EXPECT_EQ(page->SelectedId(), int(CBitMenuDlg::IDC_MODE_ALL));
    QAbstractButton* start = page->PushButton(CBitMenuDlg::IDC_START);
    QAbstractButton* tutorial = page->PushButton(CBitMenuDlg::IDC_TUTORIAL);
    // The default selection is IDC_MODE_ALL, whose Start gives mode 1 and which has no tutorial
    // link.
    EXPECT_TRUE(tutorial->isHidden()); // the deep mode has no tutorial link
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(device->RecoveryMode(), 1);

    // Selecting button 1121 clears the previous selection and shows the tutorial link, which opens
    // the HelpDelete URL; Start then gives mode 2.
    QTest::mouseClick(page->ModeButton(1121), Qt::LeftButton);
    EXPECT_EQ(page->SelectedId(), 1121);
    EXPECT_FALSE(page->ModeButton(CBitMenuDlg::IDC_MODE_ALL)->IsSelected());
    EXPECT_FALSE(tutorial->isHidden());
    QTest::mouseClick(tutorial, Qt::LeftButton);
    EXPECT_EQ(spy.urls, QStringList{QStringLiteral("https://x.org/del.html")});
    w->ShowMenuPage();
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_EQ(device->RecoveryMode(), 2);

    // The expert item hides both Start and the tutorial; the disk mode brings Start back without a
    // tutorial.
    page->SelectModeButton(page->ModeButton(CBitMenuDlg::IDC_EXPERT_ITEM));
    EXPECT_TRUE(start->isHidden());
    EXPECT_TRUE(tutorial->isHidden());
    page->SelectModeButton(page->ModeButton(CBitMenuDlg::IDC_MODE_DISK));
    EXPECT_FALSE(start->isHidden());
    EXPECT_TRUE(tutorial->isHidden());

    // Usage events of the menu wait in the queue: the window never sends.
    const size_t queued = ReportQueueSize();
    ModalHandler expert([](QDialog* dlg) {
        auto* support = qobject_cast<CSupporterDlg*>(dlg);
        ASSERT_NE(support, nullptr);
        EXPECT_TRUE(support->IsExpert());
        dlg->reject();
    });
    page->PushButton(CBitMenuDlg::IDC_NEED_EXPERT)->click();
    EXPECT_EQ(expert.count, 1);
    EXPECT_EQ(ReportQueueSize(), queued + 1);
}

TEST_F(MainWindowTest, BrandSettingsChooseMenusAndService)
{
    struct Case {
        const char* menuButton;
        const char* shortMenu;
        int popupItems; // -1: no menu
    };
    // MenuButton 1 gives an 8-item popup; ShortMenu 1 alone gives 2 items; both 0 give no popup at
    // all (null).
    const Case cases[] = {{"1", "0", 8}, {"0", "1", 2}, {"0", "0", -1}};
    for (const Case& c : cases) {
        settings.Soft(u"MenuButton", kv::W(c.menuButton));
        settings.Soft(u"ShortMenu", kv::W(c.shortMenu));
        auto w = MakeWindow();
        std::unique_ptr<QMenu> popup = w->BuildPopupMenu();
        EXPECT_EQ(popup ? int(popup->actions().size()) : -1, c.popupItems);
        if (popup) {
            // Items are numbered from 1 and carry their command id as data, as the website entry
            // at index 1 shows.
            EXPECT_EQ(popup->actions()[0]->text(), QStringLiteral("1. ") + kv::LangText(QStringLiteral("About")));
            EXPECT_EQ(popup->actions()[1]->data().toInt(), int(CKorvaneDlg::ID_MENU_WEBSITE));
        }
        // The menu button is shown only when MenuButton is exactly "1".
        EXPECT_EQ(w->Control(CKorvaneDlg::IDC_MENU_BUTTON)->isHidden(), *c.menuButton != '1');
    }
    auto w = MakeWindow();
    std::unique_ptr<QMenu> title = w->BuildTitleMenu();
    // The title menu has four numbered items, the help page last.
    ASSERT_EQ(title->actions().size(), 4);
    EXPECT_EQ(title->actions()[3]->text(), QStringLiteral("4. ") + kv::LangText(QStringLiteral("MenuHelpPage")));
    EXPECT_TRUE(w->Control(CKorvaneDlg::IDC_SERVICE)->isHidden());

    // With these three settings the service button shows the language text for ServiceText and
    // opens the supporter dialog in non-expert mode.
    settings.Soft(u"ShowServeQQ", u"1");
    settings.Soft(u"ServiceText", u"ContactService");
    settings.Soft(u"ServiceAction", u"Support");
    auto service = MakeWindow();
    QAbstractButton* button = service->Control(CKorvaneDlg::IDC_SERVICE);
    EXPECT_FALSE(button->isHidden());
    EXPECT_EQ(button->text(), kv::LangText(QStringLiteral("ContactService")));
    ModalHandler support([](QDialog* dlg) {
        auto* s = qobject_cast<CSupporterDlg*>(dlg);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(s->IsExpert());
        dlg->reject();
    });
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(support.count, 1);
}

TEST_F(MainWindowTest, AboutAndSupportForms)
{
    // With true, the year.month.day stamp becomes day/month/year with a two-digit day; with false
    // it is returned unchanged.
    EXPECT_EQ(FormatBuildDate(QStringLiteral("2026.12.1"), true), QStringLiteral("01/12/2026"));
    EXPECT_EQ(FormatBuildDate(QStringLiteral("2026.12.1"), false), QStringLiteral("2026.12.1"));
    struct Case {
        const char* mail;
        const char* maker;
        bool mailShown;
        int height;
    };
    // "-" hides the mail line while an empty value still shows it; AboutMaker 1 shows the maker
    // and service-number labels and makes the dialog 50 pixels taller (240 to 290).
    const Case cases[] = {{"-", "0", false, 240}, {"", "0", true, 240}, {"help@x.org", "1", true, 290}};
    for (const Case& c : cases) {
        settings.Soft(u"ServerMail", kv::W(c.mail));
        settings.Soft(u"AboutMaker", kv::W(c.maker));
        CAboutDlg about;
        EXPECT_EQ(!about.Label(CAboutDlg::IDC_MAIL)->isHidden(), c.mailShown) << c.mail;
        EXPECT_EQ(about.height(), c.height);
        EXPECT_EQ(about.Label(CAboutDlg::IDC_MAKER)->isHidden(), *c.maker != '1');
        EXPECT_EQ(about.Label(CAboutDlg::IDC_SERVICE_NO)->isHidden(), *c.maker != '1');
        // The build-date label ends with the day/month/year form, so the About dialog uses the
        // formatting with true.
        EXPECT_TRUE(about.Label(CAboutDlg::IDC_BUILD_DATE)->Text().endsWith(QStringLiteral("01/12/2026")));
    }

    CSupporterDlg normal(nullptr, false);
    EXPECT_EQ(normal.size(), QSize(340, 255));
    EXPECT_FALSE(normal.ConsultButton()->isHidden());
    // In both forms the bottom button sits 46 above the lower edge (255 - 46 = 209, 315 - 46 =
    // 269); the expert close button is centred, (300 - 90) / 2 = 105.
    EXPECT_EQ(normal.ConsultButton()->geometry(), QRect(65, 209, 90, 28));
    EXPECT_EQ(normal.Lines().size(), 5);
    CSupporterDlg expert(nullptr, true);
    EXPECT_EQ(expert.size(), QSize(300, 315));
    EXPECT_TRUE(expert.ConsultButton()->isHidden());
    EXPECT_EQ(expert.CloseButton()->geometry(), QRect(105, 269, 90, 28));
    EXPECT_EQ(expert.Lines().size(), 7);
}

TEST_F(MainWindowTest, EveryPressableControlHasAName)
{
    settings.Soft(u"ShowServeQQ", u"1");
    settings.Soft(u"MenuButton", u"1");
    settings.Soft(u"Advert", u"Offer*https://x.org");
    // Both menu kinds, with the service, menu button and advert all shown, so that as many
    // controls as possible are checked.
    for (const char* newMenu : {"1", "0"}) {
        settings.Soft(u"NewMenu", kv::W(newMenu));
        auto w = MakeWindow();
        w->ShowAdvert();
        int pressable = 0;
        // More than 8 visible buttons are required, so that an empty result from UnnamedControls
        // cannot come from a window with hardly any controls.
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
            pressable += b->isVisible() ? 1 : 0;
        EXPECT_GT(pressable, 8);
        EXPECT_EQ(UnnamedControls(w.get()), "") << newMenu;
    }
    CAboutDlg about;
    about.show();
    EXPECT_EQ(UnnamedControls(&about), "");
    CSupporterDlg support(nullptr, false);
    support.show();
    EXPECT_EQ(UnnamedControls(&support), "");
    // The notice dialog is checked with a link, so that its link button is among the controls
    // checked.
    CLinkNoticeDlg notice(QStringLiteral("New version"), QStringLiteral("https://x.org/new"));
    notice.show();
    EXPECT_EQ(UnnamedControls(&notice), "");
}

TEST_F(MainWindowTest, SplashHoldsTheWindowUntilItEnds)
{
    UrlSpy spy;
    g_SplashEnabled = 1;
    auto w = MakeWindow();
    // With the splash enabled, building the window creates the global splash, and the window stays
    // 0x0 until the splash ends.
    ASSERT_NE(g_SplashWnd, nullptr);
    CSplashWnd* splash = g_SplashWnd;
    // The test drives the ticks; the splash's own timer would race them on a busy machine.
    ASSERT_NE(splash->findChild<QTimer*>(), nullptr);
    // Stopping the timer makes every countdown step come from an explicit Tick.
    splash->findChild<QTimer*>()->stop();
    EXPECT_EQ(w->size(), QSize(0, 0));
    EXPECT_FALSE(splash->IsTopmost());
    splash->Tick();
    EXPECT_TRUE(splash->IsTopmost());
    // The first tick brings the splash to the top and takes the countdown to 29; each free tick
    // after that takes off one.
    EXPECT_EQ(g_SplashCountdown, 29);

    // Space holds the countdown and releases it; no key reaches the window.
    QTest::keyClick(w.get(), Qt::Key_Space);
    // While held, five ticks leave the count at 29; a second Space releases it and the next tick
    // gives 28.
    for (int i = 0; i < 5; ++i)
        splash->Tick();
    EXPECT_EQ(g_SplashCountdown, 29);
    QTest::keyClick(w.get(), Qt::Key_Space);
    splash->Tick();
    EXPECT_EQ(g_SplashCountdown, 28);

    // The help area without a link opens nothing and the splash counts on.
    QTest::mouseClick(splash->LinkArea(), Qt::LeftButton);
    EXPECT_TRUE(spy.urls.isEmpty());
    splash->Tick();
    EXPECT_EQ(g_SplashCountdown, 27);

    // Esc ends it at the next tick; the window then takes its size.
    QTest::keyClick(w.get(), Qt::Key_Escape);
    // The Esc key is given to the window but handled by the splash: no close question is asked and
    // the window stays visible.
    EXPECT_TRUE(w->isVisible()); // Esc went to the splash, not to the close question
    splash->Tick();
    // The splash is gone after the next tick and the global pointer is null again; the window then
    // has at least 800x600.
    EXPECT_EQ(g_SplashWnd, nullptr);
    EXPECT_GE(w->width(), 800);
    EXPECT_GE(w->height(), 600);
}

TEST(DeviceEvents, UsbDisksAddedOrRemovedAndAnyDiskChangedCount)
{
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
    const std::string sata = "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
    const std::string loop = "/devices/virtual/block/loop0";
    // Add and remove count only on the USB path; the SATA disk and the virtual loop device give
    // None.
    EXPECT_EQ(ClassifyDeviceEvent("add", usb), DeviceEventKind::UsbArrival);
    EXPECT_EQ(ClassifyDeviceEvent("remove", usb), DeviceEventKind::UsbRemoval);
    EXPECT_EQ(ClassifyDeviceEvent("add", sata), DeviceEventKind::None);
    EXPECT_EQ(ClassifyDeviceEvent("add", loop), DeviceEventKind::None);
    // Another medium in a reader, another file behind a loop device.
    for (const std::string& disk : {usb, sata, loop})
        EXPECT_EQ(ClassifyDeviceEvent("change", disk), DeviceEventKind::DiskChange) << disk;
}

#include "MainWindowTest.moc"
