/*
 * Runs the modal progress dialog. A 100 ms timer reads the run word and takes the newest record
 * from the shared progress snapshot; ShowRecord lays the dialog out again whenever the record's
 * phase changes, then fills the lines and the bar for that phase. The dialog ends only through its
 * own timer, 200 ms after the word reads done, or reads stop with the worker gone; Stop, Escape
 * and close requests can only ask for a stop. CreateProgressDlg then RunProgressDlg allow one
 * dialog at a time, and callers that find one open wait in a local event loop. CProgressCopyHost
 * links the copy-out engine to this dialog and to the found-file page and the save and end
 * dialogs.
 */
#include "dialogs/ProgressDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/DlgText.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/RecoverEndDlg.h"
#include "dialogs/SaveParamDlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>

#include <algorithm>
#include <cstring>

std::unique_ptr<CProgressDlg> g_ProgressDlg;

namespace {

std::function<bool(uint64_t, uint64_t, QString&)> g_scanRateFormatter;

QString L(const char* key) { return kv::LangText(QString::fromLatin1(key)); }

unsigned U(uint64_t v) { return unsigned(v); }

// Two labelled numbers on one line, in the form "a:  x     b:  y".
QString Pair(const QString& a, unsigned x, const QString& b, unsigned y)
{
    return QStringLiteral("%1:  %2     %3:  %4").arg(a).arg(x).arg(b).arg(y);
}

} // namespace

void CProgressDlg::SetScanRateFormatter(std::function<bool(uint64_t, uint64_t, QString&)> formatter)
{
    g_scanRateFormatter = std::move(formatter);
}

CProgressDlg::CProgressDlg(RunStatePtr runWord, QWidget* parent)
    : CSkinDialogEx(parent), m_runWord(std::move(runWord))
{
    setModal(true);
    setFixedSize(447, 200); // the 298 x 123 dialog units of the template
    m_title = new CTransparentStatic(QString(), this);
    for (auto& line : m_lines) {
        line = new CTransparentStatic(QString(), this);
        line->SetEndEllipsis(true);
        line->SetSingleLine(true);
        line->SetTextFont(CreateNamedFont(QStringLiteral("MinBtn")));
        line->SetTextColor(0x303030);
    }
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_pause = new CSkinButton(this, 246);
    m_pause->setText(QStringLiteral("暂停"));
    m_stop = new CSkinButton(this, 1);
    m_stop->setText(L("Exit"));
    m_stop->setFont(CreateNamedFont(QStringLiteral("MinBtn")));
    connect(m_stop, &QAbstractButton::clicked, this, &CProgressDlg::OnStop);
    connect(m_pause, &QAbstractButton::clicked, this, &CProgressDlg::OnStop);

    // Everything starts hidden and blank until a record with another phase lays the controls out.
    m_phase = 0;
    m_bar->hide();
    m_stop->hide();
    m_pause->hide();
    m_title->hide();
    for (auto* line : m_lines)
        line->SetText(QString());
    // The worker must end the dialog: no frame button closes it.
    for (int id : {IDC_SKIN_CLOSE, IDC_SKIN_MAXIMIZE, IDC_SKIN_MINIMIZE, IDC_SKIN_MENU})
        FrameButton(id)->hide();
    m_initialised = 1;
    LoadCaptionIcon();
    SetCaption(L("ProcessInfo"));

    m_timer.setInterval(100);
    connect(&m_timer, &QTimer::timeout, this, &CProgressDlg::OnTimer);
    m_timer.start();
}

void CProgressDlg::ArrangeForPhase(int phase)
{
    m_title->setGeometry(17, 45, 411, 20);
    int a;
    // Phases without a bar start their lines at y 45; the others put the bar there and start at a
    // = 90, so the lines sit at 70, 90, 110 and 130.
    if (phase == PHASE_PARSE || phase == PHASE_PART_INFO || phase == PHASE_MESSAGE) {
        m_bar->hide();
        a = 65;
    } else {
        m_bar->setGeometry(17, 45, 411, 20);
        m_bar->show();
        a = 90;
    }
    for (int i = 0; i < 4; ++i)
        m_lines[size_t(i)]->setGeometry(17, a - 20 + 20 * i, 411, 20);
    m_pause->setGeometry(278, 150, 70, 25);
    m_pause->hide();
    m_stop->setGeometry(360, 150, 70, 25);
    m_stop->show();
    // A new phase clears the old phase's text, so none of it shows under the new caption.
    for (auto* line : m_lines)
        line->SetText(QString());
    m_phase = phase;
}

void CProgressDlg::OnTimer()
{
    const int32_t word = RunWordValue();
    // Without a worker-ended flag the worker counts as gone, so a stop alone ends the dialog.
    const bool workerGone = !m_workerEnded || m_workerEnded->load();
    // m_ending keeps the close from being scheduled twice; records taken meanwhile still show
    // during the 200 ms.
    if (!m_ending && (word == RUN_STATE_DONE || (word == RUN_STATE_STOP && workerGone))) {
        m_ending = true;
        QTimer::singleShot(200, this, [this] { QDialog::done(QDialog::Accepted); });
    }
    ProgressInfo record;
    // No new record: the lines keep what they show.
    if (!TakeProgress(record))
        return;
    ShowRecord(record);
}

void CProgressDlg::ShowRecord(const ProgressInfo& rec)
{
    if (rec.phase != m_phase)
        ArrangeForPhase(rec.phase);
    switch (rec.phase) {
    case PHASE_PARSE: {
        SetCaption(L("WaitParseData"));
        const ProgressParse p = rec.parse;
        m_lines[0]->SetText(Pair(L("FindFileNum"), p.files, L("DirFind"), p.folders));
        m_lines[1]->SetText(Pair(L("FindDelFile"), p.deletedFiles, L("FindDelDir"), p.deletedFolders));
        break;
    }
    case PHASE_DEEP_SCAN: {
        SetCaption(L("WaitScanData"));
        const ProgressDeepScan d = rec.deepScan;
        // done is clamped to total, and both are shifted right by 11 (divided by 2048) for the MB
        // figures. With 4,096,000 sectors in all and 1,024,000 done, the line reads 500/2000 and
        // the bar 25; a total of 2048 sectors or fewer leaves the bar as it was.
        const uint64_t done = std::min(uint64_t{d.sectorsDone}, uint64_t{d.sectorsTotal});
        const uint64_t totalMb = d.sectorsTotal >> 11, doneMb = done >> 11;
        if (d.sectorsTotal > 2048 && totalMb)
            m_bar->setValue(int(doneMb * 100 / totalMb));
        m_lines[0]->SetText(QStringLiteral("%1: %2(MB)/%3(MB)     %4: %5     ")
                                .arg(L("ScanRange")).arg(U(doneMb)).arg(U(totalMb)).arg(L("FindFileNum")).arg(d.files));
        QString rate;
        if (g_scanRateFormatter && g_scanRateFormatter(done, d.sectorsTotal, rate))
            m_lines[1]->SetText(rate);
        m_lines[2]->SetText(QStringLiteral("Ebr: %1     Fat dbr: %2     Ntfs dbr: %3     Exfat dbr: %4 ")
                                .arg(d.ebrHits).arg(d.fatBootHits).arg(d.ntfsBootHits).arg(d.exfatBootHits));
        m_lines[3]->SetText(QStringLiteral("File record: %1     Fat dir: %2     Ntfs dir: %3     Exfat dir: %4")
                                .arg(d.mftHits).arg(d.fatDirHits).arg(d.ntfsIndexHits).arg(d.exfatDirHits));
        break;
    }
    case PHASE_COPY: {
        SetCaption(L("WaitRecoverData"));
        // Bytes shifted right by 20 give whole MB; a total under 1 MB leaves the bar unchanged,
        // and the percentage is clamped at 100, so 5 MB done of 4 MB reads 100.
        const uint64_t totalMb = rec.copy.bytesTotal >> 20, doneMb = rec.copy.bytesDone >> 20;
        if (totalMb >= 1)
            m_bar->setValue(int(std::min<uint64_t>(doneMb * 100 / totalMb, 100)));
        m_lines[0]->SetText(kv::FieldText(rec.copy.currentName, sizeof rec.copy.currentName));
        m_lines[1]->SetText(QStringLiteral("%1(MB):  %2 / %3").arg(L("TotalCopyData")).arg(U(doneMb)).arg(U(totalMb)));
        m_lines[2]->SetText(
            QStringLiteral("%1:  %2 / %3").arg(L("NumberOfFiles")).arg(rec.copy.filesDone).arg(rec.copy.filesTotal));
        m_lines[3]->SetText(QStringLiteral("%1(MB):  %2 / %3")
                                .arg(L("CurrCopyData"))
                                .arg(U(rec.copy.currentDone >> 20))
                                .arg(U(rec.copy.currentSize >> 20)));
        break;
    }
    case PHASE_PART_INFO: {
        SetCaption(L("WaitGetPartInfo"));
        const char16_t letter = rec.partInfo.driveLetter;
        m_lines[0]->SetText(QStringLiteral("%1:  %2").arg(L("FindPartNum")).arg(rec.partInfo.partitions));
        m_lines[1]->SetText(QStringLiteral("%1:  %2:").arg(L("CurrPart"), QString(QChar(letter))));
        const QString fsText = kv::FieldText(rec.partInfo.fsText, sizeof rec.partInfo.fsText);
        const QString label = kv::FieldText(rec.partInfo.label, sizeof rec.partInfo.label);
        m_lines[2]->SetText(QStringLiteral("%1:  %2").arg(L("PartFormat"), fsText));
        m_lines[3]->SetText(QStringLiteral("%1:  %2").arg(L("PartVolume"), label));
        break;
    }
    case PHASE_LOAD_SESSION:
    case PHASE_SAVE_SESSION: {
        SetCaption(L(rec.phase == PHASE_LOAD_SESSION ? "ReadSectorInfo" : "SaveSectorInfo"));
        const ProgressCounts c = rec.counts;
        if (c.total != 0)
            m_bar->setValue(int(std::min<uint64_t>(uint64_t(c.done) * 100 / c.total, 100)));
        m_lines[1]->SetText(QStringLiteral("%1: %2 / %3").arg(L("SectorInfo")).arg(c.done).arg(c.total));
        break;
    }
    case PHASE_MESSAGE:
        m_title->SetText(kv::FieldText(rec.message.caption, sizeof rec.message.caption));
        m_lines[1]->SetText(kv::FieldText(rec.message.text, sizeof rec.message.text));
        m_lines[2]->SetText(kv::FieldText(rec.message.detail, sizeof rec.message.detail));
        break;
    default:
        break; // taken out of the snapshot, nothing shown
    }
}

void CProgressDlg::OnStop()
{
    // With no run word there is nothing to signal. Both buttons are disabled either way, so a
    // second press does nothing.
    if (m_runWord)
        m_runWord->store(RUN_STATE_STOP);
    m_stop->setEnabled(false);
    m_pause->setEnabled(false);
}

void CProgressDlg::reject()
{
    // Escape asks the worker to stop; the dialog still ends only through the
    // run word, so the caller never returns while it reads as running.
    OnStop();
}

void CProgressDlg::closeEvent(QCloseEvent* event)
{
    // Close requests are refused; only the timer's done() ends the dialog.
    event->ignore();
}

int CreateProgressDlg(RunStatePtr runWord, QWidget* parent)
{
    // Returns 0 while a dialog exists, and leaves that dialog untouched.
    if (g_ProgressDlg)
        return 0;
    g_ProgressDlg = std::make_unique<CProgressDlg>(std::move(runWord), parent);
    // The snapshot is emptied so that records from an earlier run do not show in this dialog.
    ClearProgressSnapshot();
    return 1;
}

int RunProgressDlg()
{
    if (!g_ProgressDlg)
        return 0;
    // exec returns only after the timer's done(); the word is read before the dialog is deleted.
    g_ProgressDlg->exec();
    const int32_t word = g_ProgressDlg->RunWordValue();
    g_ProgressDlg.reset();
    return word == RUN_STATE_DONE ? 1 : 0;
}

namespace {
CFoundPageBase* MainFoundPage()
{
    // Null when the main window is not a CKorvaneDlg; the scan hooks below then report -1 or 0, or
    // do nothing.
    auto* main = qobject_cast<CKorvaneDlg*>(kv::MainWindow());
    return main ? main->FoundPage() : nullptr;
}
} // namespace

int CProgressCopyHost::GetScanRunState() const
{
    CFoundPageBase* page = MainFoundPage();
    return page ? page->RunState().load() : -1;
}

int CProgressCopyHost::PauseScan()
{
    CFoundPageBase* page = MainFoundPage();
    return page ? page->PauseScan() : 0;
}

void CProgressCopyHost::ResumeScan()
{
    if (CFoundPageBase* page = MainFoundPage())
        page->ResumeScan();
}

int CProgressCopyHost::AskSaveParams(uint32_t, uint64_t bytes, SaveParams& out)
{
    return AskSaveParamsDlg(bytes, out, QApplication::activeWindow());
}

void CProgressCopyHost::SetSaveFolder(const WString& folder)
{
    // The lock pairs with ShowRecoveryEnd, which reads the folder while the copy worker may be
    // setting it.
    std::lock_guard lock(m_folderLock);
    m_saveFolder = folder;
}

void CProgressCopyHost::ShowRecoveryEnd(const RecoveryEndReport& report)
{
    QString folder;
    {
        std::lock_guard lock(m_folderLock);
        // The folder is copied under the lock, and the dialog is shown after the lock is released.
        folder = kv::Q(m_saveFolder);
    }
    ShowRecoveryEndDlg(report, folder, QApplication::activeWindow());
}

namespace {

// Another progress dialog is up: its records show this run's progress too
// (there is one snapshot), and the wait goes through the event loop so that
// the window keeps answering.
template <class Done>
void WaitInEventLoop(Done done)
{
    // Returns at once when the condition already holds; otherwise it polls every 20 ms until it
    // does.
    if (done())
        return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(20);
    loop.exec();
}

} // namespace

void CProgressCopyHost::RunProgressDialog(const RunStatePtr& state, const WorkerEndedPtr& ended)
{
    // Another dialog is up, so the wait goes by the worker-ended flag alone.
    if (!CreateProgressDlg(state, QApplication::activeWindow())) {
        WaitInEventLoop([&] { return ended->load(); });
        return;
    }
    // After a stop, this dialog then waits for the worker to end, not only for the word.
    g_ProgressDlg->WaitForWorker(ended);
    RunProgressDlg();
}

void RunProgressForWord(RunState& word)
{
    // The caller's word lives until this returns: the dialog holds it
    // without owning it.
    if (CreateProgressDlg(RunStatePtr(RunStatePtr(), &word), kv::MainWindow())) {
        RunProgressDlg();
        return;
    }
    // A dialog is already open, so this waits until kv::IsRunOver accepts the word's value.
    WaitInEventLoop([&] { return kv::IsRunOver(word.load()); });
}
