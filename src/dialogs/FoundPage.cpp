/*
 * Runs the found-files page: a scan progress panel, five result views over the global result set,
 * buttons that pick the view mode, a filter command, a details/thumbnail switch, a selection
 * summary, and Back and Recover. The page registers with g_ResultSet before its views; result
 * events reach OnResultEvent, possibly from another thread, and check changes are summed later on
 * the page's own thread. SetPageState moves through scanning, browsable and finished states, which
 * decide which controls show and where the panel and the button row sit, and LayoutControls places
 * everything from that. When the scan completes, the views are enabled and rebuilt videos or
 * camera fragments are reported.
 */
#include "dialogs/FoundPage.h"

#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "CkCtrl/ViewActions.h"
#include "config/EngineOptions.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "content/CopyOut.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/FileFilterDlg.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MessageDlg.h"
#include "nodestore/FileTypeId.h"
#include "scan/ScanRun.h"

#include <QPainter>
#include <QThread>
#include <QTimer>

namespace {

// A picture button that shows its active picture while disabled: the
// disabled toggle is the view that shows now.
class CToggleButton : public CBmpButton {
public:
    // Both pictures are made transparent where they hold the magenta key, the disabled picture is
    // the active one, and a loaded normal picture also shapes the button's window region.
    CToggleButton(QWidget* parent, int id, int normal, int active) : CBmpButton(parent, id)
    {
        const QImage n = ProgramBitmap(normal), a = ProgramBitmap(active);
        SetImages(kv::KeyToAlpha(n, kKeyMagenta), kv::KeyToAlpha(a, kKeyMagenta));
        m_pictures[kPicDisabled].LoadFromImage(kv::KeyToAlpha(a, kKeyMagenta));
        if (!n.isNull())
            SetWindowRegion(this, CreateRegionFromBitmap(n, kKeyMagenta));
    }
};

// View k is built with mode k - 2, so this maps a mode back to its slot in m_views; modes outside
// the range have no view and give -1.
int ViewIndexOfMode(int mode) { return mode >= RESULT_MODE_PATH && mode <= RESULT_MODE_BY_FIX_TIME ? mode + 2 : -1; }

// A message box with the given text and no extra button texts.
void Tell(const QString& text, QWidget* parent) { CMessageDlg::Show(text, QString(), QString(), parent); }

// The shown view's half of the switch is disabled; the keyboard stays on the
// switch (a disabled control would hand it on to the next one, Back).
void FlipViewSwitch(CBmpButton* shown, CBmpButton* other)
{
    // The other half is enabled first because focus cannot move to a disabled control; the shown
    // half is disabled last.
    other->setEnabled(true);
    if (shown->window()->focusWidget() == shown)
        other->setFocus(Qt::OtherFocusReason);
    shown->setEnabled(false);
}

} // namespace

CFdrexDlg::CFdrexDlg(CKorvaneDlg* mainWnd) : CFoundPageBase(mainWnd)
{
    g_ResultSet.RegisterView(this);
    // The panel shares the page's run state, which OnBack also reads and stops.
    m_panel = new CScanProgressDlg(this, RunState());
    m_panel->setGeometry(0, 0, 600, 80);
    m_panel->show();

    const QFont minBtn = CreateNamedFont(QStringLiteral("MinBtn"));
    // Each view-mode button gets the same pictures, colours and font, and runs its handler on
    // click.
    auto viewButton = [&](int id, std::function<void()> handler) {
        auto* b = new CSkinButton(this, id);
        b->SetBitmaps(250, 251, 249, 250, 250);
        b->SetTextColor(0x000000);
        b->SetDisabledTextColor(0x99A8AC);
        b->setFont(minBtn);
        connect(b, &QAbstractButton::clicked, this, std::move(handler));
        return b;
    };
    m_byPath = viewButton(IDC_BY_PATH, [this] { ShowView(RESULT_MODE_PATH); });
    m_byType = viewButton(IDC_BY_TYPE, [this] { OnViewByType(); });
    m_byCreateTime = viewButton(IDC_BY_CREATE_TIME, [this] { OnViewByCreateTime(); });
    m_byModifyTime = viewButton(IDC_BY_MODIFY_TIME, [this] { OnViewByModifyTime(); });
    m_filter = viewButton(IDC_FILTER, [this] { OnFilter(); });

    // Registered after the page, each view registers its tree, its list and
    // its thumbnails: the order in which the result set tells them.
    for (int k = 0; k < 5; ++k) {
        // Slot k shows mode k - 2, the inverse of ViewIndexOfMode.
        m_views[size_t(k)] = new CFdrDlg(this, k - 2);
        m_views[size_t(k)]->setGeometry(0, 60, 600, 400);
        m_views[size_t(k)]->hide();
        m_views[size_t(k)]->InitView();
    }
    // Makes the path view the shown view and the result set's mode, unless m_pageMode already
    // holds that mode.
    ShowView(RESULT_MODE_PATH);

    m_deviceLabel = new CTransparentStatic(QString(), this);
    m_deviceLabel->SetSingleLine(true);
    m_deviceLabel->SetEndEllipsis(true);
    m_deviceLabel->SetAlign(CTransparentStatic::kCenterImage);
    m_deviceLabel->SetTextFont(minBtn);
    // The device label stays hidden until ShowResultControls shows it while classification is on.
    m_deviceLabel->hide();
    m_selection = new CTransparentStatic(QString(), this);
    m_selection->SetTextColor(0x000000);
    m_selection->SetSingleLine(true);
    m_selection->SetEndEllipsis(true);
    m_selection->SetTextFont(minBtn);

    m_listView = new CToggleButton(this, IDC_LIST_VIEW, 327, 325);
    m_thumbnailView = new CToggleButton(this, IDC_THUMBNAIL_VIEW, 326, 324);
    connect(m_listView, &QAbstractButton::clicked, this, &CFdrexDlg::OnListView);
    connect(m_thumbnailView, &QAbstractButton::clicked, this, &CFdrexDlg::OnThumbnailView);
    // The views start with the details list in the MOV/MP4 mode, else with
    // the thumbnails; the button of the view shown is the disabled one.
    (kv::EngineOptionsNow()->movFragRecovery ? m_listView : m_thumbnailView)->setEnabled(false);

    const QFont guide = CreateNamedFont(QStringLiteral("GuideBtn"));
    m_back = new CSkinButton(this, IDC_BACK);
    m_back->SetIcon(ProgramBitmap(380), 16);
    m_back->SetTextColor(0x303030);
    m_recover = new CSkinButton(this, IDC_RECOVER);
    m_recover->SetBitmaps(374, 373, 373, 374, 374);
    m_recover->SetTextColor(0xFFFFFF);
    m_recover->SetIcon(ProgramBitmap(383), 16);
    m_videoHelp = new CSkinButton(this, IDC_VIDEO_HELP);
    m_videoHelp->SetIcon(ProgramBitmap(390), 16);
    m_videoHelp->SetTextColor(0x303030);
    // Video help shows only when the HelpFileSel setting is present; see ShowResultControls.
    m_videoHelp->hide();
    for (CSkinButton* b : {m_back, m_recover, m_videoHelp}) {
        b->SetDisabledTextColor(0x99A8AC);
        b->setFont(guide);
    }
    connect(m_back, &QAbstractButton::clicked, this, &CFdrexDlg::OnBack);
    connect(m_recover, &QAbstractButton::clicked, this, &CFdrexDlg::OnRecover);
    connect(m_videoHelp, &QAbstractButton::clicked, this, &CFdrexDlg::OnVideoHelp);
    LoadTexts();
    // The lists' menus switch every view between details and thumbnails.
    ViewActions actions = GetViewActions();
    // The menu actions go through the same handlers as the buttons, so the switch halves stay in
    // step with the views.
    actions.showDetails = [this] { OnListView(); };
    actions.showThumbnails = [this] { OnThumbnailView(); };
    SetViewActions(std::move(actions));
}

CFdrexDlg::~CFdrexDlg()
{
    // These two actions capture this; clearing them keeps the menus from calling a destroyed page,
    // and the other actions are put back unchanged.
    ViewActions actions = GetViewActions();
    actions.showDetails = nullptr;
    actions.showThumbnails = nullptr;
    SetViewActions(std::move(actions));
    // After unregistering, the result set no longer sends this page its events.
    g_ResultSet.UnregisterView(this);
}

void CFdrexDlg::LoadTexts()
{
    m_byPath->setText(kv::Lang("SortFilePath"));
    m_byType->setText(kv::Lang("SortFileType"));
    m_byModifyTime->setText(kv::Lang("SortFixTime"));
    m_byCreateTime->setText(kv::Lang("SortCreateTime"));
    m_filter->setText(kv::Lang("FileSearch"));
    m_back->setText(kv::Lang("Back"));
    m_recover->setText(kv::Lang("Recover"));
    m_selection->SetText(kv::Lang("NoSelFile"));
    m_videoHelp->setText(kv::Lang("VideoHelp"));
    // The picture buttons have no text: their names and tips say what they do.
    m_listView->setAccessibleName(kv::Lang("ShowDetail"));
    m_listView->setToolTip(m_listView->accessibleName());
    m_thumbnailView->setAccessibleName(kv::Lang("ShowIcon"));
    m_thumbnailView->setToolTip(m_thumbnailView->accessibleName());
}

CFdrDlg* CFdrexDlg::ViewOfMode(int mode) const
{
    const int k = ViewIndexOfMode(mode);
    return k < 0 ? nullptr : m_views[size_t(k)];
}

QAbstractButton* CFdrexDlg::Control(int id) const
{
    // Maps a control id to its button; any other id gives nullptr.
    switch (id) {
    case IDC_BACK: return m_back;
    case IDC_VIDEO_HELP: return m_videoHelp;
    case IDC_RECOVER: return m_recover;
    case IDC_BY_PATH: return m_byPath;
    case IDC_BY_TYPE: return m_byType;
    case IDC_BY_MODIFY_TIME: return m_byModifyTime;
    case IDC_FILTER: return m_filter;
    case IDC_BY_CREATE_TIME: return m_byCreateTime;
    case IDC_LIST_VIEW: return m_listView;
    case IDC_THUMBNAIL_VIEW: return m_thumbnailView;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------- run state

int CFdrexDlg::PauseScan() { return m_panel->PauseScan(); }
// Both forward to the progress panel and return what it returns.
int CFdrexDlg::ResumeScan() { return m_panel->ResumeScan(); }

// ---------------------------------------------------------------- states and layout

void CFdrexDlg::SetPageState(FoundPageState state)
{
    // Setting the current state again does nothing, not even a relayout.
    if (state == PageState())
        return;
    CFoundPageBase::SetPageState(state);
    switch (state) {
    case PAGE_STATE_SCANNING:
        // While scanning, the result controls hide, leaving the panel and Back; the bar restarts
        // at 0.
        ShowResultControls(0);
        m_panel->show();
        m_panel->Bar()->setValue(0);
        break;
    case PAGE_STATE_BROWSABLE:
        // Results can be browsed while the scan runs: the panel moves to y 2 and the button row
        // starts 7 pixels under it.
        m_panelTop = 2;
        m_rowTop = kPanelHeight + 7;
        ShowResultControls(1);
        break;
    case PAGE_STATE_FINISHED:
        // With the scan done, the panel hides and the row moves up to y 5.
        m_panel->hide();
        ShowResultControls(1);
        m_rowTop = 5;
        break;
    default: break;
    }
    Relayout();
}

void CFdrexDlg::ShowResultControls(int show)
{
    if (show) {
        // The current mode's view shows; the classified-view buttons and the device label show
        // only while classification is on.
        ShowOnlyView(m_pageMode);
        if (g_ResultSet.IsClassifyOn())
            for (QWidget* w : std::initializer_list<QWidget*>{m_byType, m_byCreateTime, m_byModifyTime, m_deviceLabel})
                w->show();
        for (QWidget* w : std::initializer_list<QWidget*>{m_byPath, m_filter, m_selection, m_recover})
            w->show();
        if (!kv::SoftCfg(u"HelpFileSel").isEmpty())
            m_videoHelp->show();
        return;
    }
    // Hiding covers every view and every result control; Back is left alone, and the switch's
    // visibility is set in LayoutControls.
    for (CFdrDlg* v : m_views)
        v->hide();
    for (QWidget* w : std::initializer_list<QWidget*>{m_byPath, m_filter, m_byType, m_byCreateTime, m_byModifyTime,
                                                      m_deviceLabel, m_selection, m_videoHelp, m_recover})
        w->hide();
}

void CFdrexDlg::LayoutControls(int cx, int cy)
{
    // m_videoHelp is one of the last controls the constructor creates, so layout requests that
    // come before it exists are ignored.
    if (!m_videoHelp)
        return;
    // While only the panel shows, it stays in the middle of the page.
    if (PageState() == PAGE_STATE_SCANNING || PageState() == PAGE_STATE_NONE)
        m_panelTop = cy / 2 - kPanelHeight / 2;
    // With cy = 500, the panel's top is 250 - kPanelHeight / 2 while scanning; in other states
    // m_panelTop keeps what SetPageState gave it.
    m_panel->setGeometry(0, m_panelTop, cx, kPanelHeight);
    // The switch shows only when the panel sits at the top (browsable sets 2) or the scan is
    // finished, not while the panel is centred during a scan.
    const bool toggles = m_panelTop < 10 || PageState() == PAGE_STATE_FINISHED;
    m_listView->setVisible(toggles);
    m_thumbnailView->setVisible(toggles);

    // The buttons are 120 wide with 5 between them; in a narrow page they
    // give up width, down to what their texts need, so that the device label
    // after them keeps room to be read.
    std::vector<QAbstractButton*> buttons{m_byPath, m_filter};
    if (ClassifyEnabled())
        buttons = {m_byPath, m_byType, m_byCreateTime, m_byModifyTime, m_filter};
    int textNeed = 0;
    // Every button needs its own text width plus 24, and the widest need over the row applies to
    // all of them.
    for (QAbstractButton* b : buttons)
        textNeed = std::max(textNeed, b->fontMetrics().horizontalAdvance(b->text()) + 24);
    const int n = int(buttons.size());
    // n buttons of width w with 5 between them take n*(w+5) - 5 from x 15, followed by a 20-pixel
    // gap, the label's minimum and 58 for the switch; solving for w gives (cx - 88 -
    // kMinDeviceLabel) / n - 5.
    const int fit = (cx - 58 - 20 - kMinDeviceLabel - 15 + 5) / n - 5;
    // The lower bound is the text need capped at 120, which keeps clamp's bounds ordered. With a
    // text need of 90, fit 60 gives 90, fit 100 gives 100 and fit 150 gives 120.
    const int w = std::clamp(fit, std::min(textNeed, 120), 120);
    // The classified views keep their places whenever classification runs,
    // shown or not.
    int x = 15;
    for (QAbstractButton* b : buttons) {
        b->setGeometry(x, m_rowTop, w, 30);
        x += w + 5;
    }
    // x ends 5 past the last button; taking those 5 back and adding 20 leaves a 20-pixel gap
    // before the label.
    const int labelX = x - 5 + 20;
    // The label takes what is left up to 58 from the right edge, and never less than 0.
    m_deviceLabel->setGeometry(labelX, m_rowTop, std::max(0, cx - 58 - labelX), 30);
    m_thumbnailView->setGeometry(cx - 29, m_rowTop + 1, 24, 24);
    m_listView->setGeometry(cx - 55, m_rowTop + 1, 24, 24);
    for (CFdrDlg* v : m_views)
        v->setGeometry(0, m_rowTop + 30, cx, std::max(0, cy - m_rowTop - 78));
    PlaceButtons(cx, cy);
}

void CFdrexDlg::PlaceButtons(int cx, int cy)
{
    // While scanning, only Back is placed, in the spot Recover takes later.
    if (PageState() == PAGE_STATE_SCANNING) {
        m_back->setGeometry(cx - 96, cy - 40, 88, 32);
        return;
    }
    m_selection->setGeometry(10, cy - 30, 450, 18);
    // Recover, Back and video help run right to left, 88 wide at 98-pixel steps, 40 up from the
    // bottom.
    m_recover->setGeometry(cx - 96, cy - 40, 88, 32);
    m_back->setGeometry(cx - 194, cy - 40, 88, 32);
    m_videoHelp->setGeometry(cx - 292, cy - 40, 88, 32);
}

void CFdrexDlg::DrawExtraBackground(QPainter& p)
{
    // The corner picture is anchored to the bottom right, 536 from the right and 100 from the
    // bottom, and is skipped when the skin lacks it.
    const QImage corner = kv::SkinPicture(QStringLiteral("Dlg/DlgCorner.bmp"));
    if (!corner.isNull())
        p.drawImage(width() - 536, height() - 100, corner);
}

// ---------------------------------------------------------------- views

void CFdrexDlg::ShowOnlyView(int mode)
{
    // A mode without a view hides them all.
    CFdrDlg* shown = ViewOfMode(mode);
    for (CFdrDlg* v : m_views)
        if (v != shown)
            v->hide();
    if (shown)
        shown->show();
}

void CFdrexDlg::ShowView(int mode)
{
    if (mode == m_pageMode)
        return;
    m_pageMode = mode;
    // Only a mode with a view sets the result set's mode; for other modes, the result set keeps
    // whatever mode the caller set.
    if (ViewIndexOfMode(mode) >= 0)
        g_ResultSet.SetMode(mode);
    g_ResultSet.RecalcCheckStates(mode);
    // Views are told the result set's mode, which differs from mode when mode has no view.
    g_ResultSet.NotifyViews(nullptr, WM_VIEW_MODE_CHANGED, uint32_t(g_ResultSet.GetMode()), 0);
    ShowOnlyView(mode);
}

void CFdrexDlg::ShowClassifiedView(int mode)
{
    if (mode == m_pageMode)
        return;
    m_pageMode = mode;
    g_ResultSet.SetMode(mode);
    uint8_t state = 0;
    // Check states are recalculated from the root for the view of this mode, marked with
    // RESULT_VIEW_FLAG; the returned state is not used.
    g_ResultSet.RecalcViewChecks(RESULT_VIEW_FLAG | uint32_t(mode), NODE_ID_ROOT, state);
    g_ResultSet.NotifyViews(nullptr, WM_VIEW_MODE_CHANGED, uint32_t(g_ResultSet.GetMode()), 0);
    ShowOnlyView(mode);
}

void CFdrexDlg::OnThumbnailView()
{
    FlipViewSwitch(m_thumbnailView, m_listView);
    // Every view switches, not only the shown one, so changing the mode keeps the chosen look.
    for (CFdrDlg* v : m_views)
        v->ShowThumbnails(true);
}

void CFdrexDlg::OnListView()
{
    FlipViewSwitch(m_listView, m_thumbnailView);
    for (CFdrDlg* v : m_views)
        v->ShowThumbnails(false);
}

void CFdrexDlg::OnFilter()
{
    // A cancelled dialog leaves the result set and the views untouched.
    if (!RunFileFilterDialog(this))
        return;
    if (!g_ResultSet.ApplyFilterToAll()) {
        Tell(kv::Lang("NoFileFilter"), this);
        return;
    }
    const int previous = g_ResultSet.GetMode();
    // The filtered mode is set before ShowFilterResult runs and is undone below if that finds
    // nothing.
    g_ResultSet.SetMode(RESULT_MODE_FILTERED);
    if (g_ResultSet.ShowFilterResult()) {
        ShowView(RESULT_MODE_FILTERED);
        return;
    }
    Tell(kv::Lang("NoFileFilter"), this);
    // The old mode is put back only when it has a view; the page keeps showing the view it had.
    if (ViewIndexOfMode(previous) >= 0)
        g_ResultSet.SetMode(previous);
}

// ---------------------------------------------------------------- selection and commands

void CFdrexDlg::OnResultEvent(uint32_t event, uint32_t, uint32_t)
{
    // Only check changes affect the selection summary.
    if (event != WM_VIEW_CHECK_CHANGED)
        return;
    // A burst of changes (a folder of many files) is summed once; the sum
    // walks every entry.
    auto schedule = [this] {
        // A sum already queued absorbs further changes, so a thousand events give one
        // OnSelectionChanged.
        if (m_selectionPending)
            return;
        m_selectionPending = true;
        QTimer::singleShot(0, this, [this] {
            // OnRecover may already have summed and cleared the flag, in which case the queued
            // call does nothing.
            if (m_selectionPending)
                OnSelectionChanged();
        });
    };
    // Off the page's thread the scheduling is posted to it, so the flag and the timer are only
    // used on the page's thread.
    if (QThread::currentThread() == thread())
        schedule();
    else
        QMetaObject::invokeMethod(this, schedule, Qt::QueuedConnection);
}

void CFdrexDlg::OnSelectionChanged()
{
    // Cleared first, so a later check change queues a new sum.
    m_selectionPending = false;
    SaveTotals totals;
    const uint32_t entries = g_ResultSet.EntryCount();
    // Each entry of the result set is summed from its root into the same totals.
    for (uint32_t e = 0; e < entries; ++e)
        g_ResultSet.SumCheckedFiles(e, NODE_ID_ROOT, totals);
    m_selectedCount = totals.files;
    m_selectedBytes = totals.bytes;
    // Zero bytes shows the prompt text even when the checked files are all empty; the counts are
    // kept either way.
    if (totals.bytes == 0) {
        m_selection->SetText(kv::Lang("SelAndSave"));
        return;
    }
    // SelFileCount gets the file count and the formatted byte size as its two arguments.
    m_selection->SetText(kv::Q(FormatLangText(kv::ToW(kv::Lang("SelFileCount")),
                                              {kv::W(std::to_string(totals.files)), FormatByteSize(totals.bytes)})));
}

void CFdrexDlg::ResetSelectionLabel() { m_selection->SetText(kv::Lang("SelAndSave")); }

void CFdrexDlg::OnRecover()
{
    // A queued sum is done now, so recovery gets counts that match the current checks.
    if (m_selectionPending)
        OnSelectionChanged();
    RecoverCheckedFiles(m_selectedCount, m_selectedBytes);
}

void CFdrexDlg::OnBack()
{
    // The first button keeps the scan going.
    if (RunState().load() == RUN_STATE_RUN &&
        CMessageDlg::Show(kv::Lang("WaitScanMinute"), kv::Lang("Yes"), kv::Lang("No"), this) == 1)
        return;
    // Reached when no scan runs or the answer was anything but 1; the scan stops before the device
    // page shows.
    StopScan(RunState());
    m_mainWnd->ShowDevicePage();
}

void CFdrexDlg::OnVideoHelp()
{
    const QString link = kv::SoftCfg(u"VideoHelp");
    // Falls back to the WEB setting when VideoHelp is empty.
    OpenUrl(link.isEmpty() ? kv::SoftCfg(u"WEB") : link);
}

// ---------------------------------------------------------------- scan events

void CFdrexDlg::PreparePage(int newScan)
{
    // The selection text resets on every call, new scan or not.
    m_selection->SetText(kv::Lang("SelAndSave"));
    if (!newScan) {
        // Without a new scan the page only hides, and views and panel keep their contents.
        hide();
        return;
    }
    m_panel->ResetForNewScan();
    for (CFdrDlg* v : m_views)
        v->ClearView();
    const PartInfo& d = g_CurrentDevice;
    // A scan covering every sector of the device is worded as a disk, any other as a partition.
    const QString what = kv::Lang(d.sectorCount == d.deviceSectors ? "RecoverDiskData" : "RecoverPartData");
    // A scanOp of 8 puts "Recycle Bin" in place of the device name.
    const QString which = d.scanOp == 8 ? QStringLiteral("Recycle Bin") : kv::Q(d.name);
    m_deviceLabel->SetText(what + QLatin1Char(' ') + which);
    show();
}

void CFdrexDlg::DisableViews()
{
    // Views are disabled here and enabled again in OnScanComplete.
    for (CFdrDlg* v : m_views)
        v->EnableControls(false);
}

void CFdrexDlg::OnScanComplete()
{
    SetPageState(PAGE_STATE_FINISHED);
    // SetPageState relayouts only when the state changes; this call lays out again if the page was
    // already finished.
    Relayout();
    for (CFdrDlg* v : m_views)
        v->EnableControls(true);
    const auto options = kv::EngineOptionsNow();
    // Only one report runs: MOV rebuilding first, then MTS, and the fragment check only when
    // neither is on.
    if (options->movFragRecovery)
        ReportRebuiltVideos(FT_MOV, false);
    else if (options->mtsFragRecovery)
        ReportRebuiltVideos(FT_MTS, true);
    else
        CheckCameraFragments();
}

void CFdrexDlg::ReportRebuiltVideos(uint32_t typeFolder, bool mts)
{
    uint32_t count = 0;
    // Nothing is reported when counting fails or finds no rebuilt clip.
    if (!g_ResultSet.CountRebuiltVideos(count, typeFolder) || count == 0)
        return;
    SendEventReport(EVT_VIDEO_REBUILT, kv::W((mts ? "Rebuild mts: " : "Rebuild mov: ") + std::to_string(count)), 1);
    bool folderShown = false;
    if (g_ResultSet.EntryCount() > RESULT_ENTRY_FINDFILE) {
        // The node is read under the result set's read guard, and only when the FINDFILE entry
        // exists; the folder opens only if the node is that type folder and a directory.
        ResultSet::ReadGuard guard(g_ResultSet);
        const FileNode* n = g_ResultSet.GetNode(RESULT_ENTRY_FINDFILE, typeFolder);
        folderShown = n && n->id == typeFolder && n->IsDir();
    }
    if (folderShown)
        g_ResultSet.NotifyViews(nullptr, WM_VIEW_OPEN_FOLDER, RESULT_ENTRY_FINDFILE, typeFolder);
    // One clip has a text of its own: "1 video files" reads wrong.
    const QString text = kv::Lang(count == 1 ? (mts ? "MtsRebuiltOne" : "VideoRebuiltOne")
                                             : (mts ? "MtsRebuiltCount" : "VideoRebuiltCount"));
    // The count fills the text's one argument; with 3 rebuilt MOV clips, VideoRebuiltCount gets
    // "3".
    Tell(kv::Q(FormatLangText(kv::ToW(text), {kv::W(std::to_string(count))})), this);
}

void CFdrexDlg::CheckCameraFragments()
{
    // Without a FINDFILE entry there is nothing to check.
    if (g_ResultSet.EntryCount() <= RESULT_ENTRY_FINDFILE)
        return;
    std::vector<uint32_t> pieces, movies;
    if (!g_ResultSet.GetNode(RESULT_ENTRY_FINDFILE, VIDEO_MOOV) ||
        !g_ResultSet.GetChildren(RESULT_ENTRY_FINDFILE, VIDEO_MOOV, pieces, 0) || pieces.empty())
        return;
    // b counts the children under VIDEO_MOOV; with none, the method returns above.
    const size_t b = pieces.size();
    size_t c = b;
    // c adds the MOV files to the pieces when that folder exists.
    if (g_ResultSet.GetNode(RESULT_ENTRY_FINDFILE, FT_MOV) &&
        g_ResultSet.GetChildren(RESULT_ENTRY_FINDFILE, FT_MOV, movies, 0))
        c += movies.size();
    // The report goes out when there are more than 3 pieces and they are at least half of c: 4
    // pieces with 4 movies give c = 8 and 4 >= 4, so it is sent; 4 pieces with 6 movies give 4 <
    // 5, so it is not.
    if (b > 3 && b >= c / 2)
        SendEventReport(EVT_CANON_FRAGMENTS,
                        kv::W("Find Canon fragment: " + std::to_string(b) + " / " + std::to_string(c)), 1);
}
