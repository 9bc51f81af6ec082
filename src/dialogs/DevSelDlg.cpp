/*
 * The device-selection page lists disks, partitions and volumes in a panel and starts a scan on
 * the picked one. Without a source function, RefreshDeviceList starts a background DevListing, and
 * a 100 ms timer (OnListingTick) refilters the list whenever its change count moves, then updates
 * the panel and the notes under it. With a source function the list is filled at once on the
 * window thread. A scan starts from the Scan button or the panel: ConfirmScan, a medium-change
 * check, CheckVolumeLock, an optional settings dialog, then a scan thread over a snapshot of
 * g_CurrentDevice. The page shares g_CurrentDevice, g_DeepScanParams and g_AskDeepScanParams with
 * the rest of the program, and shares m_scanDone with its scan thread.
 */
#include "dialogs/DevSelDlg.h"

#include "ScanSave/DiskClone.h"

#include "Base/DateTime.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DeepScanSetDlg.h"
#include "dialogs/DlgText.h"
#include "dialogs/KorvaneDlg.h"
#include "device/DeviceIo.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/ScanStartRules.h"
#include "dialogs/ScanStateDlg.h"
#include "scan/ScanRun.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <chrono>

namespace {

// The default picker, replaced through SetCloneImagePicker; ConfirmScan skips the clone when the
// picker is empty or returns false.
CDevSelDlg::CloneImagePicker g_cloneImagePicker = [](const PartInfo& source, uint64_t bytes) {
    return CDevSelDlg::SelectCloneImagePath(source, bytes, kv::MainWindow());
};

void Notice(const QString& text, QWidget* parent) { CMessageDlg::Show(text, QString(), QString(), parent); }

QString SectorSize(uint64_t sectors) { return kv::Q(FormatSectorSize(sectors)); }

// A check that ends within this shows no dialog (most do in a millisecond).
constexpr int kQuietCheckMs = 1000;

// The lock check's run: its word (the read's stop), the flag the worker
// sets as its last act, and what it found.
struct LockCheck {
    RunStatePtr word = MakeRunState();
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> result{int(LockedVolume::None)};
    std::shared_ptr<kv::DeviceIo> io; // the device, to see its read time out
    bool gaveUp = false;              // window thread: the device did not answer
};

} // namespace

void CDevSelDlg::SetCloneImagePicker(CloneImagePicker picker) { g_cloneImagePicker = std::move(picker); }

// Steps in order: the save dialog, the overwrite question, CheckCloneTarget, and only then storing
// the target path and remembering it; any refusal returns false with nothing stored.
bool CDevSelDlg::SelectCloneImagePath(const PartInfo& source, uint64_t bytes, QWidget* parent)
{
    WString last;
    // The last stored path, or DiskClone.KVD in the home folder when none was saved.
    QString suggestion = LoadLastClonePath(last) ? kv::Q(last) : QDir::homePath() + QStringLiteral("/DiskClone.KVD");
    QFileDialog dialog(parent, kv::Lang("CloneSaveTitle"), suggestion, kv::Lang("CloneFileType"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(QStringLiteral("KVD"));
    // The skinned question below asks about an existing file instead.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    // A cancelled dialog or an empty selection ends here, with nothing stored.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    const QString path = dialog.selectedFiles().first();
    if (QFileInfo::exists(path) &&
        CMessageDlg::Show(kv::Lang("CloneOverwrite"), kv::Lang("Yes"), kv::Lang("No"), parent) != 1)
        return false;
    // The target is checked against the bytes the clone will write and the source it reads from.
    const CloneTargetCheck check = CheckCloneTarget(QFile::encodeName(path).toStdString(), bytes, source);
    if (check != CLONE_TARGET_OK) {
        Notice(kv::Q(CloneTargetCheckText(check)), parent);
        return false;
    }
    SetCloneTargetPath(QFile::encodeName(path).toStdString());
    SaveLastClonePath(kv::ToW(path));
    return true;
}

// Every note starts hidden until it gets text, and the listing timer only runs while a background
// listing is alive.
CDevSelDlg::CDevSelDlg(CKorvaneDlg* mainWnd, DeviceSource source)
    : CDevicePageBase(mainWnd), m_source(std::move(source)), m_panel(new CDevWnd(this))
{
    const QFont font = CreateNamedFont(QStringLiteral("GuideBtn"));
    auto makeButton = [&](int id, const char* key, int icon) {
        CSkinButton* b = NewTextButton(this, id, kv::Lang(key), font);
        b->SetIcon(ProgramBitmap(icon), 16);
        return b;
    };
    m_scan = makeButton(IDC_SCAN, "Scan", 385);
    m_scan->SetBitmaps(374, 373, 373, 374, 374);
    m_scan->SetTextColor(0xFFFFFF);
    m_scan->SetDisabledTextColor(0x99A8AC);
    m_refresh = makeButton(IDC_REFRESH, "Refresh", 384);
    m_back = makeButton(IDC_BACK, "Back", 380);
    for (CSkinButton* b : {m_refresh, m_back})
        b->SetBitmaps(356, 361, 361, 356, 356);
    m_scanParam = new CSkinCRButton(CSkinCRButton::kCheckBox, this, IDC_SCAN_PARAM);
    m_scanParam->setText(kv::Lang("EnableScanParamSet"));
    m_scanParam->setAccessibleName(m_scanParam->text());
    // The box starts in the global state that StartScan reads before it shows the settings dialog.
    m_scanParam->SetCheck(g_AskDeepScanParams);
    for (auto& tip : m_tips) {
        tip = new CTransparentStatic(QString(), this);
        tip->SetTextColor(0x0000FF);
        tip->SetSingleLine(true);
        tip->SetEndEllipsis(true);
    }
    m_download = new CHyperlinkButton(this, IDC_DOWNLOAD);
    m_accessNote = new CTransparentStatic(QString(), this);
    m_accessNote->SetTextColor(0x0000FF);
    m_accessNote->SetEndEllipsis(true);
    m_accessNote->hide();
    m_listingNote = new CTransparentStatic(QString(), this);
    m_listingNote->SetTextColor(0x303030);
    m_listingNote->SetEndEllipsis(true);
    m_listingNote->SetSingleLine(true);
    m_listingNote->hide();
    m_listingTimer.setInterval(100);
    connect(&m_listingTimer, &QTimer::timeout, this, &CDevSelDlg::OnListingTick);

    // The Scan button starts without the confirm question; a double click in the panel asks it
    // (see OnPanelNotify).
    connect(m_scan, &QAbstractButton::clicked, this, [this] { StartScan(0); });
    connect(m_refresh, &QAbstractButton::clicked, this, &CDevSelDlg::RefreshDeviceList);
    connect(m_back, &QAbstractButton::clicked, this, [this] { m_mainWnd->ShowMenuPage(); });
    connect(m_scanParam, &QAbstractButton::clicked, this, &CDevSelDlg::OnScanParamCheck);
    connect(m_download, &QAbstractButton::clicked, this, [] { OpenUrl(kv::SoftCfg(u"ProDown")); });
    connect(m_panel, &CDevWnd::DevWndNotify, this, &CDevSelDlg::OnPanelNotify);

    InitTips();
    m_panel->show();
    m_panel->LayoutItems();
}

// The listing is stopped first so its timer cannot tick into a half-destroyed page.
CDevSelDlg::~CDevSelDlg()
{
    StopListing();
    if (!m_scanThread.joinable())
        return;
    // The program is ending: the run stops, and its thread is waited for a
    // while. One that does not end (it waits for the window that is going)
    // is left to the end of the process rather than blocking it.
    if (m_runState)
        StopScan(*m_runState);
    // 500 tries of 10 ms: the wait lasts at most about five seconds.
    for (int i = 0; i < 500 && !m_scanDone->load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Joined only once the thread has set its flag; joining a blocked thread would hang the exit.
    if (m_scanDone->load())
        m_scanThread.join();
    else
        m_scanThread.detach();
}

// Maps a control id to its button; any other id gives nullptr.
QAbstractButton* CDevSelDlg::Control(int id) const
{
    switch (id) {
    case IDC_SCAN: return m_scan;
    case IDC_REFRESH: return m_refresh;
    case IDC_BACK: return m_back;
    case IDC_SCAN_PARAM: return m_scanParam;
    case IDC_DOWNLOAD: return m_download;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- tips and layout

void CDevSelDlg::InitTips()
{
    const QString proName = kv::SoftCfg(u"ProName");
    // The last two digits of the product code pick the tips: a code ending in 91 gets the three
    // USB tips; a code matching none falls through to the engine options, MOV before MTS.
    const int v = GetProductCode() % 100;
    const char* keys[3] = {nullptr, nullptr, nullptr};
    bool link = true;
    QString third;
    if (v == 91) {
        keys[0] = "TipUsb1", keys[1] = "TipUsb2", keys[2] = "TipUsb3";
    } else if (v == 5) {
        keys[0] = "TipPhoto1", keys[1] = "TipPhoto2", keys[2] = "TipPhoto3";
    } else if (v == 6) {
        keys[0] = "TipVideo1", keys[1] = "TipVideo2", keys[2] = "TipVideo3";
    } else if (v == 96) {
        // The clone edition has two tips; its third line is built here from the last clone path or
        // the Reflush text.
        keys[0] = "ClickToClone", keys[1] = "CloneUsb";
        WString last;
        third = kv::Lang("LastClonePath") + QLatin1Char(' ') +
                (LoadLastClonePath(last) ? kv::Q(last) : kv::Lang("Reflush"));
    } else if (kv::EngineOptionsNow()->movFragRecovery) {
        keys[0] = "TipMov1", keys[1] = "TipMov2", keys[2] = "TipMov3";
    } else if (kv::EngineOptionsNow()->mtsFragRecovery) {
        keys[0] = "TipMts1", keys[1] = "TipMts2", keys[2] = "TipMts3";
    } else {
        // The plain case: one tip and no download link.
        keys[0] = "ClickScanData";
        link = false;
    }
    for (size_t i = 0; i < 3; ++i) {
        // A key is filled with the product name; a null key gives the third text only in slot 2,
        // so with no text the tip is hidden.
        const QString text = keys[i] ? kv::LangFill(keys[i], {proName}) : (i == 2 ? third : QString());
        m_tips[i]->SetText(text);
        m_tips[i]->setAccessibleName(text);
        m_tips[i]->setVisible(!text.isEmpty());
    }
    m_download->setText(kv::LangFill("ClickDownSoft", {proName}));
    m_download->setAccessibleName(m_download->text());
    m_download->setVisible(link);
    // A brand without a download page gets no link that opens nothing.
    m_download->setEnabled(!kv::SoftCfg(u"ProDown").isEmpty());
}

void CDevSelDlg::ApplyConfigVisibility()
{
    // Layout depends on which controls are hidden, so it is redone after the flags change them.
    m_back->setVisible(!kv::SoftFlag(u"ShowDev"));
    m_scanParam->setVisible(kv::SoftFlag(u"SetParam"));
    LayoutControls(width(), height());
}

void CDevSelDlg::LayoutControls(int cx, int cy)
{
    // Does nothing until the constructor has made the notes.
    if (!m_accessNote)
        return;
    const int r = cx, b = cy;
    // The buttons from the right: Scan, Back (while shown), Refresh; the box
    // left of them.
    int x = r - 96;
    m_scan->setGeometry(x, b - 40, 88, 32);
    for (CSkinButton* button : {m_back, m_refresh}) {
        if (button->isHidden())
            continue;
        x -= 98;
        button->setGeometry(x, b - 40, 88, 32);
    }
    if (!m_scanParam->isHidden()) {
        x -= 15 + 120;
        m_scanParam->setGeometry(x, b - 40 + 6, 120, 20);
    }
    // The panel leaves 150 px at the bottom with ShowProInfo, else 70; the tips sit 8, 28 and 48
    // px below it, the link at 68.
    const int panelBottom = kv::SoftFlag(u"ShowProInfo") ? b - 150 : b - 70;
    m_panel->setGeometry(5, 5, std::max(0, r - 10), std::max(0, panelBottom - 5));
    for (size_t i = 0; i < 3; ++i)
        m_tips[i]->setGeometry(15, panelBottom + 8 + 20 * int(i), std::max(0, r - 20), 16);
    m_download->setGeometry(35, panelBottom + 68, std::max(0, r - 40), 16);
    // The notes take the free place left of the buttons.
    m_notesArea = QRect(15, b - 42, std::max(0, x - 25), 36);
    LayoutNotes();
    m_panel->LayoutItems();
}

void CDevSelDlg::LayoutNotes()
{
    if (!m_listingNote)
        return;
    // One note has both lines; two share them.
    const QRect a = m_notesArea;
    // Two notes split the 36 px area into two 18 px lines; alone, the listing note takes a 20 px
    // line and the access note the whole area.
    const bool both = !m_listingNote->isHidden() && !m_accessNote->isHidden();
    m_listingNote->setGeometry(both ? QRect(a.x(), a.y(), a.width(), 18) : QRect(a.x(), a.y(), a.width(), 20));
    m_accessNote->setGeometry(both ? QRect(a.x(), a.y() + 18, a.width(), 18) : a);
}

void CDevSelDlg::DrawExtraBackground(QPainter& p)
{
    const QImage corner = kv::SkinPicture(QStringLiteral("Dlg/DlgCorner.bmp"));
    // Nothing is drawn when the skin picture is missing.
    if (!corner.isNull())
        p.drawImage(width() - 536, height() - 100, corner);
}

void CDevSelDlg::FitMainWindowToDevices()
{
    // Only usable entries count; raw regions count as partitions.
    int disks = 0, partitions = 0, volumes = 0;
    for (const PartInfo& p : m_list) {
        if (!p.usable)
            continue;
        disks += p.kind == PART_KIND_DISK;
        partitions += p.kind == PART_KIND_RAW_REGION || p.kind == PART_KIND_PARTITION;
        volumes += p.kind == PART_KIND_VOLUME;
    }
    const DeviceFit fit = FitDeviceRows(disks, partitions, volumes, m_mainWnd->width(), m_mainWnd->height());
    if (fit.action == DeviceFit::Maximise) {
        m_mainWnd->showMaximized();
    } else if (fit.action == DeviceFit::Enlarge) {
        // Enlarge only grows: the window becomes at least 1312 by 820, and nothing changes when it
        // already is.
        const int w = std::max(m_mainWnd->width(), 1312), h = std::max(m_mainWnd->height(), 820);
        if (w == m_mainWnd->width() && h == m_mainWnd->height())
            return;
        QRect area(QPoint(0, 0), QSize(w, h));
        // The enlarged window is centred on the available area of its screen, when it has one.
        if (const QScreen* screen = m_mainWnd->screen())
            area.moveCenter(screen->availableGeometry().center());
        m_mainWnd->setGeometry(area);
    }
}

// ---------------------------------------------------------------- device list

int CDevSelDlg::DeviceListKind() const
{
    return DevListKindForMode(RecoveryMode(), GetBaseCfg(u"Brand"), kv::SoftFlag(u"ShowUsbDev"));
}

void CDevSelDlg::RefreshDeviceList()
{
    // Background path: the list is emptied and the panel shows it at once, then entries arrive
    // through OnListingTick.
    if (!m_source) {
        // The sources show at once; the disks come as they answer.
        StopListing();
        m_list.clear();
        m_listingKind = DeviceListKind();
        m_listingChanges = 0;
        m_listingSettled = false;
        m_panel->Root().UpdateDevices(m_list);
        m_listing = DevListing::Start(g_CurrentDevice.scanOp);
        m_listingTimer.start();
        // A first tick right away, so what the listing already knows shows without waiting 100 ms.
        OnListingTick();
        return;
    }
    m_list.clear();
    PartInfoList list;
    // Synchronous path: the source fills the list and returns how many it found.
    const int found = m_source(list, DeviceListKind());
    m_list = std::move(list);
    ShowAccessProblem();
    if (found) {
        FitMainWindowToDevices();
        m_panel->Root().SetPartList(m_list);
        return;
    }
    // A panel never filled (no disk readable without rights) still gets its
    // source buttons: an image file needs none.
    if (m_panel->Root().Children().empty())
        m_panel->Root().SetPartList(m_list);
    NoticeNoDevice();
}

void CDevSelDlg::NoticeNoDevice()
{
    // The USB message goes with the ShowUsbDev flag or recovery mode 4; otherwise the general one.
    QString text = kv::Lang(kv::SoftFlag(u"ShowUsbDev") || RecoveryMode() == 4 ? "UsbErr" : "GetDevErr");
    // Disks that exist but could not be opened are the likely reason.
    const WString access = DevAccessProblemText();
    if (!access.empty())
        text += QStringLiteral("\n") + kv::Q(access);
    Notice(text, this);
}

void CDevSelDlg::OnListingTick()
{
    if (!m_listing) {
        m_listingTimer.stop();
        return;
    }
    // Settled first: the lists it settled with are published before it reads so.
    const bool settled = m_listing->Settled();
    const uint32_t changes = m_listing->Changes();
    // The list is refiltered only when the listing's change count has moved since the last tick.
    if (changes != m_listingChanges) {
        m_listingChanges = changes;
        PartInfoList list;
        FilterDevList(list, m_listingKind);
        m_list = std::move(list);
        m_panel->Root().UpdateDevices(m_list);
    }
    // An ended listing stops the timer but is kept, so its progress can still be read.
    if (m_listing->Ended())
        m_listingTimer.stop();
    ShowListingProgress();
    // The rest runs once per listing: on the first tick that sees it settled.
    if (!settled || m_listingSettled)
        return;
    m_listingSettled = true;
    ShowAccessProblem();
    // At least one usable entry resizes the window; none leads to the no-device notice.
    if (std::any_of(m_list.begin(), m_list.end(), [](const PartInfo& p) { return p.usable != 0; })) {
        FitMainWindowToDevices();
        return;
    }
    // Said only to a person on this page with nothing else open.
    if (!IsPageVisible() || (QApplication::activeModalWidget() && QApplication::activeModalWidget() != m_mainWnd))
        return;
    NoticeNoDevice();
}

void CDevSelDlg::ShowListingProgress()
{
    QString text;
    // While unsettled: the waiting text plus what is being read; once settled and still running:
    // the devices that do not answer; otherwise empty, which hides the note.
    if (m_listing) {
        const DevListing::Progress p = m_listing->GetProgress();
        if (!m_listing->Settled()) {
            text = kv::Lang("WaiteGetDevInfo");
            if (!p.reading.empty())
                text += QStringLiteral("  ") + kv::Q(p.reading);
        } else if (!p.notAnswering.empty() && !m_listing->Ended()) {
            text = NotAnsweringNote(p.notAnswering);
        }
    }
    // Unchanged text and visibility return early, so the 100 ms tick does not relayout and repaint
    // each time.
    if (text == m_listingNote->Text() && m_listingNote->isHidden() == text.isEmpty())
        return;
    m_listingNote->SetText(text);
    m_listingNote->setAccessibleName(text);
    m_listingNote->setVisible(!text.isEmpty());
    LayoutNotes();
    m_listingNote->update();
}

QString CDevSelDlg::NotAnsweringNote(const std::vector<WString>& paths)
{
    QStringList names;
    for (const WString& path : paths)
        names << kv::Q(path);
    // More than one path picks the plural text; two paths come out as "a, b" in one fill.
    return kv::LangFill(names.size() > 1 ? "DevListWaitingMany" : "DevListWaiting", {names.join(QStringLiteral(", "))});
}

void CDevSelDlg::StopListing()
{
    if (m_listing)
        m_listing->Stop();
    m_listing.reset();
    m_listingTimer.stop();
    // With the listing gone, this clears and hides the note; the guard covers calls before the
    // note exists.
    if (m_listingNote)
        ShowListingProgress();
}

void CDevSelDlg::ShowAccessProblem()
{
    // An empty text hides the access note, and the notes are relaid to share their area.
    const QString text = kv::Q(DevAccessProblemText());
    m_accessNote->SetText(text);
    m_accessNote->setAccessibleName(text);
    m_accessNote->setVisible(!text.isEmpty());
    LayoutNotes();
    m_accessNote->update();
}

void CDevSelDlg::AttachPanel() { m_panel->LayoutItems(); }

bool CDevSelDlg::ListsDevice(const QString& path) const
{
    const WString w = kv::ToW(path);
    // An exact match of the device path against the current list.
    return std::any_of(m_list.begin(), m_list.end(), [&](const PartInfo& p) { return p.devicePath == w; });
}

void CDevSelDlg::RefillPanel() { m_panel->Root().SetPartList(m_list); }

void CDevSelDlg::DetachPanelItems()
{
    // Back to the menu: the listing ends with the page's use.
    StopListing();
    m_panel->Root().DeleteAllChildren();
    m_panel->OnItemsRebuilt();
}

void CDevSelDlg::RepaintPanel() { m_panel->update(); }

void CDevSelDlg::OnPanelNotify(int code, uint32_t)
{
    // A double click asks before scanning; a picked source starts without asking.
    if (code == CTRL_NOTIFY_DBLCLK)
        StartScan(1);
    else if (code == CTRL_NOTIFY_SOURCE_PICKED)
        StartScan(0);
}

void CDevSelDlg::OnScanParamCheck()
{
    const int checked = m_scanParam->GetCheck();
    // The message is shown before the new state is stored in the global.
    Notice(kv::Lang(checked ? "ClickScanSetParam" : "DisableScanParam"), this);
    g_AskDeepScanParams = checked;
}

// ---------------------------------------------------------------- scan start

int CDevSelDlg::ConfirmScan(PartInfo& out, int ask)
{
    // Returns 1 to go on and 0 to stop; out is filled from the panel's selection.
    if (!m_panel->Root().ResolveSelection(out))
        return 0;
    if (IsImplausibleDeviceSize(out)) {
        Notice(kv::Lang("DevSizeZero"), this);
        return 0;
    }
    if (kv::BaseCfg(u"Version") == u"DiskClone") {
        Notice(kv::LangFill("CloneNeedSpace", {SectorSize(out.sectorCount)}), this);
        // The clone size is sectors times 512: 1,000,000 sectors ask for 512,000,000 bytes.
        if (!g_cloneImagePicker || !g_cloneImagePicker(out, out.sectorCount * 512))
            return 0;
    } else if (ask == 1 && CMessageDlg::Show(kv::LangFill("ScanDevNow", {kv::Q(out.name)}), kv::Lang("Yes"),
                                             kv::Lang("No"), this) != 1) {
        return 0;
    }
    char sizes[64];
    // Shifting by 21 turns 512-byte sectors into whole GB, truncated: 4,194,304 sectors give 2.
    std::snprintf(sizes, sizeof sizes, "%llu(GB) %llu(GB)  ", (unsigned long long)(out.sectorCount >> 21),
                  (unsigned long long)(out.freeSectors >> 21));
    SendEventReport(EVT_SCAN_START, kv::W(sizes) + out.fsName + u"  " + out.label, 1);
    return 1;
}

void CDevSelDlg::JoinScanThread()
{
    // The last scan's thread must be joined before m_scanThread is assigned again; assigning over
    // a joinable std::thread terminates the program.
    if (m_scanThread.joinable())
        m_scanThread.join();
}

// Returns true when the check finished or the device stopped answering; locked is set only from a
// finished check, so a given-up check leaves None. A stop by the user gives false.
bool CDevSelDlg::CheckVolumeLock(const PartInfo& record, LockedVolume& locked)
{
    locked = LockedVolume::None;
    // Only volumes are checked; anything else passes at once.
    if (!record.isVolume)
        return true;
    auto check = std::make_shared<LockCheck>();
    {
        // The device is opened only to hold its io, whose hung reads the give-up timer watches,
        // then closed again.
        DevHandle dev;
        if (record.OpenDevice(dev))
            check->io = dev.io;
        dev.Close();
    }
    // The worker marks DONE only if the word is still RUN, so a stop by the dialog or the give-up
    // timer stays STOP.
    std::thread worker([check, record] {
        check->result = int(CheckLockedVolume(record, check->word.get()));
        int32_t running = RUN_STATE_RUN;
        check->word->compare_exchange_strong(running, RUN_STATE_DONE);
        check->ended->store(true);
    });
    QEventLoop loop;
    // The read outlasted its try: the device does not answer, and the check
    // stops waiting for it. A timer of its own: the one below is caught in
    // the progress dialog once that shows, and Qt does not call a timer's
    // slot again before it has returned.
    QTimer giveUp;
    giveUp.setInterval(20);
    connect(&giveUp, &QTimer::timeout, &loop, [&] {
        if (!check->io || check->io->HungReads() == 0)
            return;
        giveUp.stop();
        int32_t running = RUN_STATE_RUN;
        // gaveUp is true only when this swap wins, that is when the worker had not yet finished.
        check->gaveUp = check->word->compare_exchange_strong(running, RUN_STATE_STOP);
    });
    QTimer tick;
    tick.setInterval(20);
    QElapsedTimer clock;
    clock.start();
    bool dialogDue = false;
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (check->ended->load()) {
            loop.quit();
            return;
        }
        // The dialog is tried once, and only after the check has run a full second.
        if (dialogDue || clock.elapsed() < kQuietCheckMs)
            return;
        dialogDue = true;
        // When another dialog already shows progress, the loop keeps ticking until the worker
        // ends.
        if (!CreateProgressDlg(check->word, m_mainWnd))
            return; // another dialog shows progress: the loop waits on
        // The dialog ends once the worker has (after Stop too).
        g_ProgressDlg->WaitForWorker(check->ended);
        PostProgressMessage(kv::ToW(kv::Lang("Message")), kv::ToW(kv::Lang("WaitReadDevice")), record.name);
        RunProgressDlg();
        // The dialog has closed, and the worker with it.
        loop.quit();
    });
    giveUp.start();
    tick.start();
    loop.exec();
    // The join waits for the worker's read to return, also after a give-up.
    worker.join();
    if (check->word->load() == RUN_STATE_DONE)
        locked = LockedVolume(check->result.load());
    // Example: a hung read leaves word STOP with gaveUp true, giving true and None; the user's
    // Stop leaves STOP with gaveUp false, giving false.
    return check->word->load() == RUN_STATE_DONE || check->gaveUp;
}

void CDevSelDlg::StartScan(int askConfirm)
{
    // A start that waits for its check takes no second one.
    if (m_starting)
        return;
    // Workers of the last scan (or another worker) still run.
    if (g_RunningThreadCount.load() != 0 || (m_scanDone && !m_scanDone->load())) {
        Notice(kv::Lang("WaitHandLastData"), this);
        return;
    }
    PartInfo record;
    if (!ConfirmScan(record, askConfirm))
        return;
    // Another medium under the listed node (a card swapped in its reader):
    // the tile's record holds the old one's volumes, sizes and names.
    if (ListedMediumChanged(record)) {
        RefreshDeviceList();
        Notice(kv::LangFill("DevMediumChanged", {kv::Q(record.devicePath)}), this);
        return;
    }
    LockedVolume locked = LockedVolume::None;
    m_starting = true;
    const bool checked = CheckVolumeLock(record, locked);
    m_starting = false;
    // Stopped, or the page was left meanwhile.
    if (!checked || (record.isVolume && !IsPageVisible()))
        return;
    if (locked != LockedVolume::None) {
        Notice(kv::Lang(locked == LockedVolume::BitLocker ? "ScanBitlockerPart" : "ScanLuksPart"), this);
        return;
    }
    // The operation is chosen from the record and the recovery mode before the record becomes
    // current.
    record.scanOp = ScanOperationFor(record, RecoveryMode());
    JoinScanThread();
    // Order matters: the record is made current, then low memory is checked and the parameters are
    // set from it, before the settings dialog edits g_DeepScanParams.
    SetCurrentDeviceRecord(record);
    CheckLowMemoryMode(g_CurrentDevice);
    InitDeepScanParams(g_CurrentDevice);
    if (g_AskDeepScanParams) {
        // The scan goes on however the settings are closed.
        CDeepScanSetDlg settings(g_DeepScanParams, this);
        settings.exec();
    }
    // A copy of the current record, used only for the trace line.
    const PartInfo current = g_CurrentDevice;
    char oper[32];
    std::snprintf(oper, sizeof oper, "  Oper: %d  ", current.scanOp);
    TraceText(GetNowText() + kv::W(oper) + current.name + u"  " + current.devicePath + u"  " + current.volumePath +
              u"  Lba: " + FormatSectorSize(current.firstSector) + u"   Size: " + FormatSectorSize(current.sectorCount));

    // The run state belongs to the main window and is set to RUN before the thread starts.
    m_runState = &m_mainWnd->ScanRunState();
    m_runState->store(RUN_STATE_RUN);
    // A fresh flag for each scan: StartScan refuses while it is false, and the destructor polls
    // it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_scanDone = done;
    ::ScanRunState& runState = *m_runState;
    // The snapshot is taken on the window thread; the scan thread works on it, not on
    // g_CurrentDevice.
    TakeScanSnapshot(g_CurrentDevice);
    m_scanThread = std::thread([&runState, done] {
        RunSnapshotScan(&runState);
        done->store(true);
    });
    m_mainWnd->ShowFoundFilePage();
}

void CDevSelDlg::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    // A right click with Ctrl in the top-left 20 by 20 px opens the scan-state dialog; the base
    // handler runs for every press.
    if (event->button() == Qt::RightButton && (event->modifiers() & Qt::ControlModifier) && at.x() < 20 &&
        at.y() < 20) {
        CShowScanStateDlg map(this);
        map.exec();
    }
    CDevicePageBase::mousePressEvent(event);
}
