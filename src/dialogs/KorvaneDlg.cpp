/*
 * Runs the main window: it takes its size after the splash, lays out a bottom strip of tool
 * buttons, and switches between a menu page (big or classic, by brand flag), the device page and
 * the found-file page, which all share one rectangle. Scan workers reach it through
 * SendMainMessage and OnResultEvent, and both move the work onto the window's thread before they
 * touch the found page. A 500 ms timer runs one-off steps and then stops itself, while two
 * single-shot timers turn bursts of USB notifications into one device-list refresh or scan resume.
 * Closing always goes through a confirmation dialog, and hooks can replace the report, the
 * device-open check, the first-tick step and the run end.
 */
#include "dialogs/KorvaneDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SplashWnd.h"
#include "CkCtrl/UiFonts.h"
#include "config/ProgramVersion.h"
#include "config/ReportChannel.h"
#include "content/CopyOut.h"
#include "device/DeviceRetry.h"
#include "dialogs/AboutDlg.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "scan/core/ScanState.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QThread>

QRect ComputeMainWindowRect(const QRect& available, bool full)
{
    const int W = available.width(), H = available.height();
    // When the screen is narrower than 1130, the window takes the full width and starts at the
    // left edge.
    const int w = full ? std::min(W, 1130) : 0;
    // The height keeps 40 pixels free; a screen lower than that still gets
    // the full height of 820 (the historical unsigned comparison).
    const bool cut = full && H >= 40 && H - 40 < 820;
    const int h = full ? (cut ? H - 40 : 820) : 0;
    const int x = available.left() + (W - w) / 2;
    // Examples: a 1920x1040 area gives a 1130x820 window at x 395 and y top+110; a 1366x728 area
    // is cut to height 688 at the top, with x at left+118. With full false, the zero-size rect
    // sits at the centre.
    const int y = cut ? available.top() : available.top() + (H - h) / 2;
    return QRect(x, y, w, h);
}

BottomRowLayout ComputeBottomRow(int cx, int cy, int websiteWidth, int serviceWidth, int aboutWidth)
{
    // The buttons are chained left to right from x 5, each 25 high and 29 above the bottom.
    // Example: widths 86, 0 and 86 at cx 1000 put the website at 5 to 90 and About at 91 to 176,
    // and the advert starts at 197 with width 683.
    BottomRowLayout l;
    const int y = cy - 29;
    l.website = QRect(5, y, websiteWidth, 25);
    int x = l.website.right() + 1;
    // A service width of 0 (the button hidden) takes no room, so About follows the website
    // directly.
    if (serviceWidth > 0) {
        l.service = QRect(x, y, serviceWidth, 25);
        x = l.service.right() + 1;
    }
    l.about = QRect(x, y, aboutWidth, 25);
    const int advertX = l.about.right() + 1 + 20;
    l.advert = QRect(advertX, y, std::max(0, cx - 120 - advertX), 25);
    l.version = QRect(cx - 72, cy - 25, 72, 22);
    l.menuButton = QRect(cx - 148, 5, 56, 21);
    return l;
}

void SplitAdvert(const QString& value, QString& text, QString& link)
{
    text = value;
    link.clear();
    const qsizetype star = value.indexOf(QLatin1Char('*'));
    // Only a '*' after the first character splits the value: with no '*', or with '*' at the
    // start, the whole value is the text and the link stays empty.
    if (star > 0) {
        text = value.left(star);
        link = value.mid(star + 1);
    }
}

QString FormatMenuNumber(uint32_t& counter)
{
    // The counter advances after use, so successive calls give "1. ", "2. " and so on.
    return QStringLiteral("%1. ").arg(counter++);
}

namespace {

const char* RecoveryModeEventText(int mode)
{
    // Recovery modes 1 to 6 each have an event text; any other mode reports nothing.
    switch (mode) {
    case 1: return "Recovery all file";
    case 2: return "Recovery del file";
    case 3: return "Recovery part file";
    case 4: return "Recovery usb file";
    case 5: return "Recovery recycle file";
    case 6: return "Recovery disk file";
    default: return nullptr;
    }
}

// The help pages behind the web site, by menu command; each brand setting
// names the page's path below the site.
const char16_t* HelpPageSetting(int command)
{
    switch (command) {
    case CKorvaneDlg::ID_MENU_HELP_VIDEO: return u"PageVideoHelp";
    case CKorvaneDlg::ID_MENU_HELP_PAGE: return u"PageHelp";
    case CKorvaneDlg::ID_MENU_FIND_FILE: return u"PageFindFile";
    case CKorvaneDlg::ID_MENU_FILE_ERROR: return u"PageFileErr";
    case CKorvaneDlg::ID_MENU_CLONE: return u"PageClone";
    case CKorvaneDlg::ID_MENU_MOV: return u"PageMov";
    case CKorvaneDlg::ID_MENU_MTS: return u"PageMts";
    default: return nullptr;
    }
}

QString HelpPageUrl(int command)
{
    // The result is empty when the command has no setting or the brand leaves the page empty;
    // BuildMenu disables such items.
    const char16_t* setting = HelpPageSetting(command);
    const QString page = setting ? kv::SoftCfg(setting) : QString();
    return page.isEmpty() ? QString() : kv::JoinUrl(kv::SoftCfg(u"Web"), page);
}

} // namespace

// ---------------------------------------------------------------- construction

CKorvaneDlg::CKorvaneDlg(QWidget* parent, const MainPageFactory& pages)
    : CSkinDialogEx(parent, SkinDialogStyle{true, true, true})
{
    // Until ShowAdvert sets a link of its own, the advert link is the web site.
    m_advertLink = kv::SoftCfg(u"Web");
    // The default hooks forward reports with SendEventReport and test the current device by
    // opening and closing it at once; SetHooks can replace both.
    m_hooks.report = [](int code, const WString& text) { SendEventReport(code, text, 1); };
    m_hooks.currentDeviceOpens = [] {
        DevHandle handle;
        if (!g_CurrentDevice.OpenDevice(handle))
            return false;
        handle.Close();
        return true;
    };
    kv::SetMainWindow(this);
    setWindowIcon(QIcon(QPixmap::fromImage(ProgramBitmap(128))));

    // A frame button the skin gives no width stays hidden.
    for (int id : {IDC_SKIN_CLOSE, IDC_SKIN_MAXIMIZE, IDC_SKIN_MINIMIZE, IDC_SKIN_MENU})
        if (CBmpButton* b = FrameButton(id); b && b->width() > 0)
            b->show();
    connect(this, &CSkinDialogEx::SkinCaptionMenu, this, [this] { ShowTitleMenu(QCursor::pos()); });

    LoadButtonTexts();
    InitToolButtons();
    CreatePages(pages);
    LoadBackground(QStringLiteral("Dlg/MainDlg.bmp"));
    SetCaption(kv::SoftCfg(u"LocalName"));

    if (kv::SoftFlag(u"ShowDev")) {
        // The English layout lists every device at once; the others open
        // the all-files mode.
        if (kv::BaseCfg(u"language") == u"EN")
            OpenDevicePage(7);
        else
            StartRecoveryMode(1);
    }
    m_service->setVisible(kv::SoftFlag(u"ShowServeQQ"));
    m_mainTimer.setInterval(500);
    connect(&m_mainTimer, &QTimer::timeout, this, &CKorvaneDlg::OnMainTick);
    m_mainTimer.start();
    m_menuButtonShown = kv::SoftFlag(u"MenuButton");
    m_menuButton->setVisible(m_menuButtonShown);

    for (QTimer* t : {&m_usbArrivalTimer, &m_usbRemovalTimer}) {
        t->setSingleShot(true);
        t->setInterval(1000);
    }
    connect(&m_usbArrivalTimer, &QTimer::timeout, this, &CKorvaneDlg::OnUsbArrivalTimer);
    connect(&m_usbRemovalTimer, &QTimer::timeout, this, &CKorvaneDlg::OnUsbRemovalTimer);
    SetDeviceMonitor(CreateUdevDeviceMonitor());

    // The window becomes the scan host, and the previous host is kept so the destructor can put it
    // back.
    m_previousScanHost = SetScanHost(this);
    g_ResultSet.SetMainWindow(this);

    // The splash shows while the window waits at zero size; it gives the
    // window its size when it ends.
    CSplashWnd::ShowSplash(this, kv::SoftCfg(u"HelpSoft"), [self = QPointer<CKorvaneDlg>(this)] {
        if (self)
            self->SetWindowSize(1);
    });
    // With no splash up, the window takes its full size at once instead of waiting for the splash
    // callback.
    SetWindowSize(g_SplashWnd ? 0 : 1);
}

CKorvaneDlg::~CKorvaneDlg()
{
    // Each registration is undone only where it still points at this window, so a host or main
    // window registered later is left in place.
    g_ResultSet.SetMainWindow(nullptr);
    if (&GetScanHost() == this)
        SetScanHost(m_previousScanHost);
    if (kv::MainWindow() == this)
        kv::SetMainWindow(nullptr);
}

void CKorvaneDlg::SetHooks(Hooks hooks)
{
    // report and currentDeviceOpens are replaced only when given, so the defaults stay; firstTick
    // and runEnd are always replaced, so an empty one clears them.
    if (hooks.report)
        m_hooks.report = std::move(hooks.report);
    if (hooks.currentDeviceOpens)
        m_hooks.currentDeviceOpens = std::move(hooks.currentDeviceOpens);
    m_hooks.firstTick = std::move(hooks.firstTick);
    m_hooks.runEnd = std::move(hooks.runEnd);
}

void CKorvaneDlg::SetDeviceMonitor(std::unique_ptr<DeviceMonitor> monitor)
{
    m_monitor = std::move(monitor);
    if (!m_monitor)
        return;
    // A burst of notifications restarts the same timer: one refresh.
    connect(m_monitor.get(), &DeviceMonitor::UsbStorageArrived, this, [this] { m_usbArrivalTimer.start(); });
    connect(m_monitor.get(), &DeviceMonitor::UsbStorageRemoved, this, [this] { m_usbRemovalTimer.start(); });
    // Another medium under a listed disk is a removal and an arrival: the
    // arrival's handling (the list read again, a scan that waits for its
    // device resumed once it opens) holds the removal's.
    connect(m_monitor.get(), &DeviceMonitor::DiskChanged, this, [this](const QString& node) {
        if (m_devicePage && m_devicePage->ListsDevice(node))
            m_usbArrivalTimer.start();
    });
}

void CKorvaneDlg::LoadButtonTexts()
{
    const QFont font = CreateNamedFont(QStringLiteral("MinBtn"));
    auto makeButton = [&](int id, const QString& text) {
        CSkinButton* b = NewTextButton(this, id, text, font);
        // Each text button sends its own id to OnCommand when clicked.
        connect(b, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
        return b;
    };
    m_website = makeButton(IDC_WEBSITE, kv::Lang("Website"));
    m_about = makeButton(IDC_ABOUT, kv::Lang("About"));
    // The brand names the service button's text by a language key.
    const QString serviceKey = kv::SoftCfg(u"ServiceText");
    // Without a brand key, the text comes from the language key ServiceQQ.
    m_service = makeButton(IDC_SERVICE, kv::LangText(serviceKey.isEmpty() ? QStringLiteral("ServiceQQ") : serviceKey));
    m_menuButton = makeButton(IDC_MENU_BUTTON, kv::Lang("Menu"));
    m_advert = new CHyperlinkButton(this, IDC_ADVERT);
    m_advert->setFont(font);
    m_advert->hide();
    connect(m_advert, &QAbstractButton::clicked, this, [this] { OnCommand(IDC_ADVERT); });
    m_version = new CTransparentStatic(
        QStringLiteral("%1: %2").arg(kv::Lang("Version"), QLatin1String(kProgramVersion)), this);
    m_version->SetTextFont(font);
    m_version->SetSingleLine(true);
    m_version->setAccessibleName(m_version->Text());
}

void CKorvaneDlg::InitToolButtons()
{
    m_website->SetBitmaps(356, 361, 361, 356, 356);
    m_website->SetIcon(ProgramBitmap(357), 20);
    m_service->SetBitmaps(356, 361, 361, 356, 356);
    m_service->SetIcon(ProgramBitmap(359), 20);
    m_about->SetBitmaps(356, 361, 361, 356, 356);
    m_about->SetIcon(ProgramBitmap(358), 20);
    m_menuButton->SetBitmaps(401, 400, 400, 401, 401);
    m_menuButton->SetTextColor(0xFFFFFF);
    m_menuButton->SetDisabledTextColor(0x99A8AC);
    m_menuButton->SetIcon(ProgramBitmap(404), 16);
    // Links that lead nowhere for this brand are shown disabled.
    m_website->setEnabled(kv::WebUrl(kv::SoftCfg(u"Web")).isValid());
    m_version->show();
}

void CKorvaneDlg::CreatePages(const MainPageFactory& pages)
{
    m_bigMenu = new CBitMenuDlg(this);
    m_classicMenu = new CMainMenuDlg(this);
    const bool big = kv::SoftFlag(u"NewMenu");
    m_bigMenu->setVisible(big);
    m_classicMenu->setVisible(!big);
    const MainPageFactory defaults = DefaultMainPageFactory();
    // Each factory entry overrides its default on its own; the released pages are then owned as Qt
    // children through setParent.
    m_devicePage = (pages.devicePage ? pages.devicePage : defaults.devicePage)(this).release();
    m_foundPage = (pages.foundPage ? pages.foundPage : defaults.foundPage)(this).release();
    m_devicePage->setParent(this);
    m_foundPage->setParent(this);
    m_devicePage->hide();
    m_foundPage->hide();
    // This first layout is needed because LayoutControls does nothing until m_classicMenu exists.
    LayoutControls(width(), height());
}

// ---------------------------------------------------------------- layout and drawing

void CKorvaneDlg::LayoutControls(int cx, int cy)
{
    if (!m_classicMenu)
        return;
    // 86 pixels each, wider when a text needs it (icon, gaps and text).
    const auto widthOf = [](const CSkinButton* b) {
        // Example: a 60-pixel text gives 104, while a 30-pixel text stays at 86.
        return std::max(86, QFontMetrics(b->font()).horizontalAdvance(b->text()) + 44);
    };
    const BottomRowLayout l =
        ComputeBottomRow(cx, cy, widthOf(m_website), m_service->isHidden() ? 0 : widthOf(m_service), widthOf(m_about));
    m_website->setGeometry(l.website);
    if (!m_service->isHidden())
        m_service->setGeometry(l.service);
    m_about->setGeometry(l.about);
    m_advert->setGeometry(l.advert);
    // The pages take everything below the top 83 pixels and above the bottom strip, 3 pixels in
    // from each side, ending at cy-33 just above the button row at cy-29.
    const QRect page(3, 83, std::max(0, cx - 6), std::max(0, cy - 116));
    for (QWidget* w : std::initializer_list<QWidget*>{m_bigMenu, m_classicMenu, m_devicePage, m_foundPage})
        if (w)
            w->setGeometry(page);
    // The label keeps its right edge and grows to the left to fit its text.
    QRect version = l.version;
    const int need = QFontMetrics(CreateNamedFont(QStringLiteral("MinBtn"))).horizontalAdvance(m_version->Text()) + 6;
    if (need > version.width())
        version.setLeft(version.right() + 1 - need);
    m_version->setGeometry(version);
    m_menuButton->setGeometry(l.menuButton);
    // Visibility is applied again on each layout from the flag read at construction.
    m_menuButton->setVisible(m_menuButtonShown);
}

void CKorvaneDlg::DrawExtraBackground(QPainter& p)
{
    // A banner image named after the base Version setting replaces the drawn title; without one,
    // LocalName is drawn in white.
    const QImage banner = kv::SkinPicture(QStringLiteral("Banner/") + kv::BaseCfg(u"Version") + QStringLiteral(".bmp"));
    if (!banner.isNull()) {
        p.drawImage(0, 0, banner);
        return;
    }
    p.setFont(CreateNamedFont(QStringLiteral("Banner")));
    p.setPen(FromColorRef(0xFFFFFF));
    p.drawText(QRect(QPoint(75, 19), QPoint(674, 63)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               kv::SoftCfg(u"LocalName"));
}

void CKorvaneDlg::SetWindowSize(int full)
{
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    // With no screen known, a 1130x860 area is assumed.
    const QRect available = s ? s->availableGeometry() : QRect(0, 0, 1130, 860);
    // The smallest size applies once the window has its size (the splash
    // keeps it at zero until then).
    setMinimumSize(full ? QSize(800, 600) : QSize(0, 0));
    setGeometry(ComputeMainWindowRect(available, full != 0));
    // The window is shown even at zero size, while the splash is still up.
    show();
    if (full) {
        raise();
        activateWindow();
    }
}

QWidget* CKorvaneDlg::VisiblePage() const
{
    // The order matters: the found page comes first, then the device page, then the menus, and the
    // first one not hidden is returned.
    for (QWidget* w : std::initializer_list<QWidget*>{m_foundPage, m_devicePage, m_classicMenu, m_bigMenu})
        if (w && !w->isHidden())
            return w;
    return nullptr;
}

QAbstractButton* CKorvaneDlg::Control(int id) const
{
    switch (id) {
    case IDC_WEBSITE: return m_website;
    case IDC_SERVICE: return m_service;
    case IDC_ABOUT: return m_about;
    case IDC_MENU_BUTTON: return m_menuButton;
    case IDC_ADVERT: return m_advert;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- pages

void CKorvaneDlg::Report(int code, const WString& text)
{
    if (m_hooks.report)
        m_hooks.report(code, text);
}

void CKorvaneDlg::StartRecoveryMode(int mode)
{
    if (const char* text = RecoveryModeEventText(mode))
        Report(EVT_ACTION, kv::W(text));
    // Only modes 1 and 6 set scanOp (to 1 and 7); every other mode keeps the current one.
    if (mode == 1 || mode == 6) {
        g_CurrentDevice.scanOp = mode == 1 ? 1 : 7;
    }
    OpenDevicePage(mode);
}

void CKorvaneDlg::OpenDevicePage(int mode)
{
    m_devicePage->SetRecoveryMode(mode);
    m_devicePage->ApplyConfigVisibility();
    m_devicePage->AttachPanel();
    // The pending flag makes RaiseDevicePage rebuild the device list rather than refill the panel.
    m_devicePage->SetRefreshPending(true);
    RaiseDevicePage(false);
}

void CKorvaneDlg::RaiseDevicePage(bool refillOtherwise)
{
    m_devicePage->show();
    m_devicePage->raise();
    HideMenuPages();
    m_devicePage->SetPageVisible(true);
    // A pending refresh, set by OpenDevicePage or by a removal while the page was hidden, rebuilds
    // the list and clears the flag; only without one does refillOtherwise refill the panel from
    // the list already held.
    if (m_devicePage->IsRefreshPending()) {
        m_devicePage->SetRefreshPending(false);
        m_devicePage->RefreshDeviceList();
    } else if (refillOtherwise) {
        m_devicePage->RefillPanel();
    }
    m_devicePage->Relayout();
}

void CKorvaneDlg::ShowFoundFilePage()
{
    // The scanning state and the path view are set before PreparePage(1) and before the page
    // shows.
    m_foundPage->SetPageState(PAGE_STATE_SCANNING);
    m_foundPage->ShowView(RESULT_MODE_PATH);
    m_foundPage->PreparePage(1);
    m_foundPage->show();
    m_foundPage->raise();
    HideMenuPages();
    m_devicePage->hide();
    m_devicePage->SetPageVisible(false);
}

void CKorvaneDlg::HideMenuPages()
{
    // A page under another still takes Tab and tells screen readers it shows.
    m_bigMenu->hide();
    m_classicMenu->hide();
}

void CKorvaneDlg::ShowMenuPage()
{
    (kv::SoftFlag(u"NewMenu") ? static_cast<QWidget*>(m_bigMenu) : m_classicMenu)->show();
    m_devicePage->hide();
    m_devicePage->SetPageVisible(false);
    // The panel gives up its items when the menu replaces the device page.
    m_devicePage->DetachPanelItems();
}

void CKorvaneDlg::ShowDevicePage()
{
    // Back from the found-file page: the list is rebuilt when a removal
    // marked it, else the panel is filled again from it.
    RaiseDevicePage(true);
    m_foundPage->ResetSelectionLabel();
    m_foundPage->hide();
}

// ---------------------------------------------------------------- scan messages

void CKorvaneDlg::RunOnWindowThread(const std::function<void()>& fn)
{
    // On the window thread the call runs inline, since a blocking queued call from that same
    // thread would wait on itself.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    // The sender waits; should the window go away first, Qt drops the call
    // and releases it.
    QMetaObject::invokeMethod(this, fn, Qt::BlockingQueuedConnection);
}

void CKorvaneDlg::SendMainMessage(uint32_t message, ::ScanRunState& runState)
{
    switch (message) {
    case WM_RESULT_REBUILD_BEGIN:
        RunOnWindowThread([this] { OnRebuildBegin(); });
        // The sending worker pauses before the result steps, so the views
        // show as disabled first.
        if (QThread::currentThread() != thread())
            QThread::msleep(500);
        break;
    case WM_SCAN_COMPLETE: RunOnWindowThread([this] { OnScanComplete(); }); break;
    case WM_DEVICE_READ_ERROR: RunOnWindowThread([this] { OnDeviceReadError(); }); break;
    // Every other message goes to the ScanHost base.
    default: ScanHost::SendMainMessage(message, runState); break;
    }
}

void CKorvaneDlg::OnResultEvent(uint32_t event, uint32_t, uint32_t)
{
    if (event != WM_SHOW_RESULT_VIEWS)
        return;
    // The result set delivers this holding its list of views: a sender that
    // waited for the window here could wait forever on a window that is
    // itself telling the views something.
    if (QThread::currentThread() == thread())
        OnShowResultViews();
    else
        QMetaObject::invokeMethod(this, [this] { OnShowResultViews(); }, Qt::QueuedConnection);
}

void CKorvaneDlg::OnRebuildBegin() { m_foundPage->DisableViews(); }

void CKorvaneDlg::OnScanComplete() { m_foundPage->OnScanComplete(); }

void CKorvaneDlg::OnShowResultViews()
{
    // Once the page is browsable, repeated events change nothing, so the relayout happens once.
    if (m_foundPage->PageState() == PAGE_STATE_BROWSABLE)
        return;
    m_foundPage->SetPageState(PAGE_STATE_BROWSABLE);
    m_foundPage->Relayout();
}

void CKorvaneDlg::OnDeviceReadError()
{
    // The scan stays paused while the dialog waits for an answer.
    m_foundPage->PauseScan();
    // A disk that stopped answering, or fails every read, is still there: it
    // is not called removed.
    const QString text = kv::Q(g_CurrentDevice.name) + QLatin1Char(' ') +
                         kv::Lang(DeviceRetryKey(g_CurrentDevice.devicePath, g_ScanRun.deviceError.load()));
    // 1 is the first button, Retry, which resumes the scan at once.
    if (CMessageDlg::Show(text, kv::Lang("Retry"), kv::Lang("Cancel"), this) == 1) {
        m_foundPage->ResumeScan();
        return;
    }
    // The scan waits paused until the device comes back.
    m_foundPage->SetReadRetryDeclined(1);
}

// ---------------------------------------------------------------- timers

void CKorvaneDlg::OnMainTick()
{
    // The count is in 500 ms ticks: tick 0 comes at 0.5 s, tick 9 at 5 s and tick 59 at 30 s, and
    // tick 119 at 60 s stops the timer, so each case runs once.
    const int n = m_mainTickCount++;
    switch (n) {
    case 0:
        if (kv::SoftFlag(u"ShowDev"))
            m_devicePage->RepaintPanel();
        // Only a firstTick hook that returns true opens the support dialog, modally.
        if (m_hooks.firstTick && m_hooks.firstTick()) {
            CSupporterDlg support(this, false);
            support.exec();
        }
        break;
    case 9: ShowUpdateNotice(); break;
    case 59: ShowAdvert(); break;
    case 119: m_mainTimer.stop(); break;
    default: break;
    }
}

void CKorvaneDlg::ShowUpdateNotice()
{
    // The notice shows its text and its link; the link opens only when the
    // user clicks it, and nothing here ends the program.
    WString text, link;
    // Nothing shows when there is no notice or its text is empty.
    if (GetUpdateNotice(text, link) == 0 || text.empty())
        return;
    CLinkNoticeDlg notice(kv::Q(text), kv::Q(link), this);
    notice.exec();
}

void CKorvaneDlg::OnUsbArrivalTimer()
{
    m_usbArrivalTimer.stop();
    m_devicePage->OnDeviceArrived();
    // The device page always hears of the arrival, but no resume is tried while a copy-out is
    // busy.
    if (g_FileCopyBusy.load())
        return;
    // A scan that waits for its lost device goes on once the device opens.
    if (m_foundPage->ReadRetryDeclined() && m_foundPage->RunState().load() == RUN_STATE_PAUSE &&
        m_hooks.currentDeviceOpens && m_hooks.currentDeviceOpens()) {
        m_foundPage->ResumeScan();
        m_foundPage->SetReadRetryDeclined(0);
    }
}

void CKorvaneDlg::OnUsbRemovalTimer()
{
    m_usbRemovalTimer.stop();
    // While the device page is hidden, the rebuild waits as a pending refresh that RaiseDevicePage
    // carries out.
    if (m_devicePage->IsPageVisible())
        m_devicePage->RefreshDeviceList();
    else
        m_devicePage->SetRefreshPending(true);
}

// ---------------------------------------------------------------- commands and menus

void CKorvaneDlg::OnCommand(int id)
{
    switch (id) {
    case IDC_WEBSITE:
    case ID_MENU_WEBSITE: OpenUrl(kv::SoftCfg(u"Web")); break;
    case IDC_ABOUT:
    case ID_MENU_ABOUT: {
        CAboutDlg about(this);
        about.exec();
        break;
    }
    case IDC_SERVICE: OnService(); break;
    case IDC_ADVERT: OpenUrl(m_advertLink); break;
    case IDC_MENU_BUTTON: ShowTitleMenu(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height()))); break;
    default:
        // Any other id counts only when it is a help-page menu command; the rest are ignored.
        if (HelpPageSetting(id))
            OpenUrl(HelpPageUrl(id));
        break;
    }
}

void CKorvaneDlg::OnService()
{
    // ServiceAction picks the action: "Support" opens the support dialog, "AboutPage" opens
    // about.html below the site, and anything else opens the support chat.
    const QString action = kv::SoftCfg(u"ServiceAction");
    if (action == u"Support") {
        CSupporterDlg support(this, false);
        support.exec();
    } else if (action == u"AboutPage") {
        OpenUrl(kv::JoinUrl(kv::SoftCfg(u"Web"), QStringLiteral("about.html")));
    } else {
        OpenSupportChat();
    }
}

void CKorvaneDlg::ShowAdvert()
{
    const QString value = kv::SoftCfg(u"Advert");
    // With no Advert setting, the advert button stays hidden.
    if (value.isEmpty())
        return;
    QString text, link;
    SplitAdvert(value, text, link);
    m_advert->setText(text);
    m_advert->setAccessibleName(text);
    // The advert shows even with an unusable link, but then it is disabled.
    m_advert->setEnabled(kv::WebUrl(link).isValid());
    m_advert->show();
    m_advertLink = link;
}

namespace {

struct MenuItemDef {
    int command;
    const char* text; // language key
};

std::unique_ptr<QMenu> BuildMenu(QWidget* owner, std::initializer_list<MenuItemDef> items,
                                 const std::function<void(int)>& onCommand)
{
    auto menu = std::make_unique<QMenu>(owner);
    // Numbering starts at 1 in each menu, so the items read "1. About", "2. Website" and so on.
    uint32_t counter = 1;
    for (const MenuItemDef& item : items) {
        const QString text = kv::Lang(item.text);
        QAction* action = menu->addAction(FormatMenuNumber(counter) + text);
        if (item.command == CKorvaneDlg::ID_MENU_ABOUT)
            action->setIcon(QIcon(QPixmap::fromImage(ProgramBitmap(393))));
        else if (item.command == CKorvaneDlg::ID_MENU_WEBSITE)
            action->setIcon(QIcon(QPixmap::fromImage(ProgramBitmap(394))));
        // An item whose page the brand does not have is shown disabled.
        if (item.command == CKorvaneDlg::ID_MENU_WEBSITE)
            action->setEnabled(kv::WebUrl(kv::SoftCfg(u"Web")).isValid());
        else if (item.command != CKorvaneDlg::ID_MENU_ABOUT)
            action->setEnabled(!HelpPageUrl(item.command).isEmpty());
        action->setData(item.command);
        // Each action carries its own command id into the callback.
        QObject::connect(action, &QAction::triggered, owner, [onCommand, id = item.command] { onCommand(id); });
    }
    return menu;
}

} // namespace

std::unique_ptr<QMenu> CKorvaneDlg::BuildTitleMenu()
{
    return BuildMenu(this,
                     {{ID_MENU_ABOUT, "About"},
                      {ID_MENU_WEBSITE, "Website"},
                      {ID_MENU_HELP_VIDEO, "MenuVideoHelp"},
                      {ID_MENU_HELP_PAGE, "MenuHelpPage"}},
                     [this](int id) { OnCommand(id); });
}

std::unique_ptr<QMenu> CKorvaneDlg::BuildPopupMenu()
{
    const auto onCommand = [this](int id) { OnCommand(id); };
    // The MenuButton flag wins over ShortMenu; with neither, there is no popup menu.
    if (kv::SoftFlag(u"MenuButton"))
        return BuildMenu(this,
                         {{ID_MENU_ABOUT, "About"},
                          {ID_MENU_WEBSITE, "Website"},
                          {ID_MENU_HELP_VIDEO, "MenuVideoHelp"},
                          {ID_MENU_FIND_FILE, "MenuFindFile"},
                          {ID_MENU_FILE_ERROR, "MenuFileErr"},
                          {ID_MENU_MOV, "MenuMov"},
                          {ID_MENU_MTS, "MenuMts"},
                          {ID_MENU_CLONE, "MenuClone"}},
                         onCommand);
    if (kv::SoftFlag(u"ShortMenu"))
        return BuildMenu(this, {{ID_MENU_ABOUT, "About"}, {ID_MENU_WEBSITE, "Website"}}, onCommand);
    return nullptr;
}

void CKorvaneDlg::ShowTitleMenu(const QPoint& screenPos)
{
    // The title menu always has the same four items, and the temporary menu is deleted once exec
    // returns.
    BuildTitleMenu()->exec(screenPos);
}

void CKorvaneDlg::mousePressEvent(QMouseEvent* event)
{
    // Only a click on the window itself, not on one of its pages or controls.
    if (event->button() == Qt::RightButton && !childAt(event->position().toPoint())) {
        // A null menu (neither flag set) shows nothing.
        if (std::unique_ptr<QMenu> menu = BuildPopupMenu())
            menu->exec(event->globalPosition().toPoint());
    }
    CSkinDialogEx::mousePressEvent(event);
}

// ---------------------------------------------------------------- closing

bool CKorvaneDlg::AskAndClose()
{
    // m_closing stops a second close request from opening another confirmation while one is
    // already up.
    if (m_closing)
        return false;
    m_closing = true;
    const int exit =
        CMessageDlg::Show(kv::Lang("SureQuit"), kv::Lang("Exit"), kv::Lang("Cancel"), this);
    m_closing = false;
    if (exit != 1)
        return false;
    // The run-end hook runs before the dialog finishes.
    if (m_hooks.runEnd)
        m_hooks.runEnd();
    QDialog::done(QDialog::Accepted);
    return true;
}

void CKorvaneDlg::closeEvent(QCloseEvent* event)
{
    // The close event is always refused; the window ends only through done() in AskAndClose, after
    // the user picks Exit.
    event->ignore();
    AskAndClose();
}

void CKorvaneDlg::reject()
{
    // Escape and other rejects also ask instead of closing.
    AskAndClose();
}
