/*
 * Runs the preview window that the views' preview action opens. ShowFilePreview looks up the found
 * node under a read guard, fills the waiting face with file labels over a spinner, and files a
 * preview request whose id becomes the current one. The worker delivers through OnPreviewData,
 * which moves the block onto the window's thread. OnPreviewDataReady then waits kShowDelayMs and
 * swaps the waiting face for the embedded pane only if that id is still current and the window is
 * visible. InstallPreviewServices wires the desktop open host, the progress copy host and the view
 * action.
 */
#include "dialogs/PreviewDlg.h"

#include "Base/DateTime.h"
#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "Base/UiHooks.h"
#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "CkCtrl/ViewActions.h"
#include "config/CfgTable.h"
#include "content/OpenFound.h"
#include "dialogs/ProgressDlg.h"
#include "results/ResultSet.h"

#include <QDesktopServices>
#include <QMimeDatabase>
#include <QPainter>
#include <QUrl>

namespace {

// Set by the constructor; the destructor clears it only while it still points at that window.
CPreviewDlg* g_previewDlg = nullptr;

QString Q(WStringView text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }
QString Lang(const char* key) { return kv::LangText(QLatin1String(key)); }

// Opened copies go to the desktop's handler for file URLs, never through a
// command line; content types the desktop would run are refused first.
class DesktopOpenHost : public OpenHost {
public:
    bool OpenLocalFile(const std::string& path) override
    {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
    }
    // True when the file's MIME type, as the database detects it for the path, is or inherits one
    // of the listed executable, script, installer or shortcut types; inherits() also catches their
    // subtypes.
    bool IsLaunchable(const std::string& path) override
    {
        static const char* const kLaunchable[] = {
            "application/x-executable",  "application/x-sharedlib",    "application/x-pie-executable",
            "application/x-shellscript", "application/x-desktop",      "application/x-ms-dos-executable",
            "application/x-msdownload",  "application/x-msi",          "application/java-archive",
            "application/x-java-archive", "application/vnd.appimage",  "application/x-iso9660-appimage",
            "text/x-python",             "text/x-python3",             "application/x-perl",
            "application/x-ruby",        "application/x-ms-shortcut",  "application/x-csh"};
        static const QMimeDatabase db;
        const QMimeType type = db.mimeTypeForFile(QString::fromStdString(path));
        for (const char* name : kLaunchable)
            if (type.inherits(QLatin1String(name)))
                return true;
        return false;
    }
};
DesktopOpenHost g_desktopOpenHost;

} // namespace

CPreviewDlg::CPreviewDlg(QWidget* parent) : CSkinDialogEx(parent, SkinDialogStyle{true, true, true})
{
    setModal(false);
    setMinimumSize(480, 360);
    resize(760, 600);
    LoadCaptionIcon();
    SetCaption(Lang("Preview"));
    setWindowIcon(QIcon(QPixmap::fromImage(ProgramBitmap(128))));
    // The frame buttons are pictures: their names come from the texts.
    static const char* const kFrameKeys[] = {"Close", "Maximize", "Minimize", "Menu"};
    for (int id : {IDC_SKIN_CLOSE, IDC_SKIN_MAXIMIZE, IDC_SKIN_MINIMIZE, IDC_SKIN_MENU})
        if (CBmpButton* b = FrameButton(id)) {
            // This index relies on the four frame ids running consecutively from IDC_SKIN_CLOSE in
            // the order of kFrameKeys; a key with no translation names the button by itself.
            const char* key = kFrameKeys[id - IDC_SKIN_CLOSE];
            const QString text = Lang(key);
            b->setAccessibleName(text.isEmpty() ? QLatin1String(key) : text);
            b->setToolTip(b->accessibleName());
        }
    const QFont font = CreateNamedFont(QStringLiteral("MenuNom"));
    // Label 0 is the centred waiting line; labels 1 to 4 carry name, size and the two times.
    for (size_t i = 0; i < m_labels.size(); ++i) {
        m_labels[i] = new CTransparentStatic(QString(), this);
        m_labels[i]->SetTextFont(font);
        m_labels[i]->SetSingleLine(true);
        m_labels[i]->SetEndEllipsis(true);
    }
    m_labels[0]->SetAlign(CTransparentStatic::kCenter);
    m_labels[0]->SetText(Lang("PreparePreview"));
    m_pane = new CPreviewChildDlg(this);
    m_pane->setGeometry(0, 60, 600, 400);
    m_pane->hide();
    m_spinner = ProgramBitmap(279);
    connect(m_pane, &CPreviewChildDlg::CloseRequested, this, [this] { hide(); });
    m_waitTimer.setInterval(200);
    // Each 200 ms tick steps the spinner through frames 0 to 7 and repaints the background that
    // draws it.
    connect(&m_waitTimer, &QTimer::timeout, this, [this] {
        m_spinnerFrame = (m_spinnerFrame + 1) % 8;
        MarkBackgroundStale();
        update();
    });
    // Layout stays off until here, because the pane and the labels are made earlier in this
    // constructor.
    m_laidOut = true;
    LayoutControls(width(), height());
    g_previewDlg = this;
    GetPreviewLoader().SetHost(this);
}

CPreviewDlg::~CPreviewDlg()
{
    // Waits for a delivery in progress: none reaches this object after.
    GetPreviewLoader().SetHost(nullptr);
    if (g_previewDlg == this)
        g_previewDlg = nullptr;
}

CPreviewDlg* CPreviewDlg::Instance() { return g_previewDlg; }

void CPreviewDlg::LayoutControls(int cx, int cy)
{
    if (!m_laidOut)
        return;
    m_pane->setGeometry(5, 55, cx - 10, cy - 60);
    m_labels[0]->setGeometry(20, 160, cx - 40, 28);
    for (int i = 1; i < 5; ++i)
        m_labels[size_t(i)]->setGeometry(60, 200 + (i - 1) * 28, cx - 120, 24);
}

void CPreviewDlg::DrawExtraBackground(QPainter& p)
{
    if (m_contentShown)
        return;
    p.fillRect(QRect(QPoint(3, 38), QPoint(width() - 4, height() - 4)), Qt::white);
    // Placed at the first drawing and kept there when the window is resized.
    if (m_spinnerLeft < 0)
        m_spinnerLeft = std::max(0, (width() - 48) / 2);
    // The source rectangle takes frame n of a horizontal strip at x = 48 n, so frame 3 reads
    // pixels 144 to 191; in a 760-pixel-wide window the spinner sits at x 356.
    p.drawImage(QPoint(m_spinnerLeft, 100), m_spinner, QRect(m_spinnerFrame * 48, 0, 48, 48));
}

int CPreviewDlg::ShowFilePreview(uint32_t entry, uint32_t id)
{
    // A preview still playing for the previous file is stopped before the new one is looked up.
    if (isVisible())
        m_pane->StopPlayback();
    {
        // Nothing here changes the result set, so the node stays valid
        // under the read guard.
        ResultSet::ReadGuard guard(g_ResultSet);
        const FileNode* n = g_ResultSet.GetNode(entry, id);
        // An id with no node shows a hint and returns 0 without showing the window or filing a
        // request.
        if (!n) {
            ShowMessageDlg(GetLangText(u"RightClickToPreview"));
            return 0;
        }
        ShowItem(*n);
        m_pane->SetItem(entry, id);
        // OnPreviewDataReady compares against this id, so a block for any earlier request is
        // dropped.
        m_currentRequest = AddPreviewRequest(entry, id, *n, PREVIEW_REQ_SHOW);
    }
    CenterWindowInMain(this, 0, 0);
    show();
    raise();
    activateWindow();
    return 1;
}

void CPreviewDlg::ShowItem(const FileNode& node)
{
    // Back to the waiting face: spinner running, pane hidden, labels shown.
    m_contentShown = false;
    m_waitTimer.start();
    m_pane->hide();
    m_labels[0]->show();
    const WStringView name = node.Name();
    m_labels[1]->SetText(Lang("FileBigName") + QStringLiteral(": ") + Q(name));
    m_labels[3]->SetText(Lang("CreateBigTime") + QStringLiteral(": ") + Q(FormatPackedDateTime(node.createTime)));
    m_labels[4]->SetText(Lang("FixBigTime") + QStringLiteral(": ") + Q(FormatPackedDateTime(node.modifyTime)));
    m_labels[2]->SetText(Lang("FileBigSize") + QStringLiteral(": ") + Q(FormatByteSize(node.size)));
    for (int i = 1; i < 5; ++i)
        m_labels[size_t(i)]->show();
    m_pane->SetFileInfo(node);
    MarkBackgroundStale();
    update();
}

void CPreviewDlg::OnPreviewData(uint64_t requestId, PreviewContentPtr content, const PreviewRequest* request)
{
    // The worker goes on at once; the window shows the block on its own thread.
    std::optional<PreviewRequest> copy;
    // The request is copied so that the queued call owns its data instead of holding the worker's
    // pointer.
    if (request)
        copy = *request;
    QMetaObject::invokeMethod(
        this, [this, requestId, content, copy] { OnPreviewDataReady(requestId, content, copy); },
        Qt::QueuedConnection);
}

void CPreviewDlg::OnThumbReady(uint32_t entry, uint32_t id)
{
    g_ResultSet.PostToViews(entry, id);
}

void CPreviewDlg::OnPreviewDataReady(uint64_t requestId, PreviewContentPtr content,
                                     std::optional<PreviewRequest> request)
{
    // The waiting face stays at least a moment, also for data that came at once.
    QTimer::singleShot(kShowDelayMs, this, [this, requestId, content, request] {
        if (requestId != m_currentRequest || !isVisible())
            return; // overtaken by a newer selection, or the window was closed
        m_waitTimer.stop();
        m_contentShown = true;
        for (CTransparentStatic* label : m_labels)
            label->hide();
        MarkBackgroundStale();
        update();
        m_pane->show();
        m_pane->SetPreviewData(content, request ? &*request : nullptr);
    });
}

void CPreviewDlg::reject()
{
    // Once the window is hidden, later deliveries fail the visibility check and are dropped.
    m_pane->ResetPlayer();
    m_waitTimer.stop();
    CSkinDialogEx::reject();
}

int ShowFilePreview(uint32_t entry, uint32_t id)
{
    CPreviewDlg* dlg = CPreviewDlg::Instance();
    // Without a preview window this does nothing and returns 0.
    return dlg ? dlg->ShowFilePreview(entry, id) : 0;
}

void InstallPreviewServices()
{
    InstallQtPictureDecoders();
    SetOpenHost(&g_desktopOpenHost);
    // Opening copies the file behind the progress dialog.
    static CProgressCopyHost copyHost;
    SetCopyHost(&copyHost);
    // The view actions are read, changed in one field and written back, so the other actions stay
    // as they were.
    ViewActions actions = GetViewActions();
    actions.showFilePreview = [](uint32_t entry, uint32_t id) { return ShowFilePreview(entry, id); };
    SetViewActions(std::move(actions));
}
