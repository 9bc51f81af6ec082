#include "dialogs/ScanProgressDlg.h"

#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "ScanSave/DiskClone.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHooks.h"

#include <QDateTime>
#include <QPainter>

#include <algorithm>
#include <cstring>

namespace {

int g_busyAnimFrame = 0;

QString Num(uint64_t v) { return QString::number(unsigned(v)); }

// A language text with its %u / %s filled in (the texts come from a file,
// so they never reach a printf format).
QString Fill(const char* key, std::initializer_list<QString> args)
{
    std::vector<WString> w;
    for (const QString& a : args)
        w.push_back(kv::ToW(a));
    WString out = kv::ToW(kv::Lang(key));
    switch (w.size()) {
    case 2: return kv::Q(FormatLangText(out, {w[0], w[1]}));
    case 3: return kv::Q(FormatLangText(out, {w[0], w[1], w[2]}));
    case 4: return kv::Q(FormatLangText(out, {w[0], w[1], w[2], w[3]}));
    default: return kv::Q(out);
    }
}

QString SectorBytes(uint64_t sectors) { return kv::Q(FormatByteSize(sectors * kSectorBytes)); }

} // namespace

CScanProgressDlg::CScanProgressDlg(QWidget* parent, ScanRunState& runState)
    : CSkinChildDialog(parent), m_runState(runState)
{
    const QFont minBtn = CreateNamedFont(QStringLiteral("MinBtn"));
    setFont(minBtn);
    auto makeLine = [&] {
        auto* line = new CTransparentStatic(QString(), this);
        line->SetSingleLine(true);
        line->SetEndEllipsis(true);
        line->SetTextFont(minBtn);
        return line;
    };
    m_status1 = makeLine();
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_bar->setTextVisible(false);
    m_pause = new CSkinButton(this, IDC_PAUSE);
    m_status2 = makeLine();
    m_save = new CSkinButton(this, IDC_SAVE);
    // Kept from the template: hidden, without an action.
    m_analyse = new CSkinButton(this, IDC_ANALYSE);
    m_analyse->hide();
    for (CSkinButton* b : {m_pause, m_save}) {
        b->SetBitmaps(156, 158, 155, 157, 156);
        b->setFont(minBtn);
    }
    connect(m_pause, &QAbstractButton::clicked, this, &CScanProgressDlg::OnPauseContinue);
    connect(m_save, &QAbstractButton::clicked, this, &CScanProgressDlg::OnSaveProgress);
    setAccessibleName(kv::Lang("ScanProgress"));
    m_bar->setAccessibleName(kv::Lang("ScanProgress"));
    m_status1->SetText(QString());
    m_status2->SetText(QString());
    m_anim.LoadFromImage(ProgramBitmap(279));
    LoadTexts();
    SetPauseText("PauseScan");

    m_timer.setInterval(200);
    connect(&m_timer, &QTimer::timeout, this, &CScanProgressDlg::OnTimer);
    m_timer.start();
}

int CScanProgressDlg::BusyFrame() { return g_busyAnimFrame; }

void CScanProgressDlg::LoadTexts()
{
    // Buttons with a text are named by it.
    m_save->setText(kv::Lang("SaveProgress"));
    m_analyse->setText(kv::Lang("AnalyseData"));
}

void CScanProgressDlg::LayoutControls(int cx, int)
{
    if (!m_pause)
        return;
    // The buttons keep their right edge and grow to the left when a text
    // needs more than their 72 pixels; the bar and the lines end before them.
    int buttonsLeft = cx - 80;
    for (CSkinButton* b : {m_pause, m_save}) {
        const int w = std::max(72, QFontMetrics(b->font()).horizontalAdvance(b->text()) + 24);
        b->setGeometry(cx - 8 - w, b == m_pause ? 5 : 32, w, 22);
        buttonsLeft = std::min(buttonsLeft, cx - 8 - w);
    }
    const int lineWidth = std::min(cx - 160, buttonsLeft - 10 - 70);
    m_bar->setGeometry(70, 5, lineWidth, 15);
    m_status1->setGeometry(70, 23, lineWidth, 15);
    m_status2->setGeometry(70, 41, lineWidth, 15);
}

void CScanProgressDlg::DrawExtraBackground(QPainter& p)
{
    p.fillRect(rect(), Qt::white);
    p.setPen(FromColorRef(0xCFCCCA));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    if (!m_anim.IsEmpty())
        p.drawImage(QPoint(9, 9), m_anim.Image(), QRect(48 * g_busyAnimFrame, 0, 48, 48));
}

void CScanProgressDlg::OnTimer()
{
    // Paused, stopped and finished scans leave the texts and the animation
    // as they stand, but for a clone's last record, posted after the run
    // ended with the figures of its summary. Other records are left to the
    // display they are for (a progress dialog's, while this one stands).
    if (const int state = m_runState.load(); state != RUN_STATE_RUN) {
        ProgressInfo record;
        if (state != RUN_STATE_PAUSE && TakeProgress(record, PHASE_CLONE)) {
            m_last = record;
            ShowRecord(record);
        }
        return;
    }
    UpdateProgress();
    g_busyAnimFrame = (g_busyAnimFrame + 1) % 8;
    MarkBackgroundStale();
}

void CScanProgressDlg::UpdateProgress(bool again)
{
    ProgressInfo record;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (TakeProgress(record)) {
        m_last = record;
    } else if (m_last.phase == 0) {
        // No record yet (a phase's first read may take minutes on a failing
        // disk): the clock and the read success, once reads fail.
        WString failures;
        if (FormatReadFailureText(failures)) {
            if (m_status1->Text().isEmpty())
                m_status1->SetText(kv::Lang("WaitScanData"));
            m_status2->SetText(kv::Q(failures).trimmed());
        }
        return;
    } else if (!again && now - m_lastShownMs < 1000) {
        return;
    }
    m_lastShownMs = now;
    ShowRecord(m_last);
}

void CScanProgressDlg::SetBar(uint64_t done, uint64_t total)
{
    if (total != 0)
        m_bar->setValue(int(std::min<uint64_t>(done * 100 / total, 100)));
}

void CScanProgressDlg::ShowRecord(const ProgressInfo& r)
{
    // Once reads have failed, every phase tells the clock and the read
    // success beside what it counts.
    const auto withFailures = [](QString line) {
        WString failures;
        if (FormatReadFailureText(failures))
            line += kv::Q(failures);
        return line;
    };
    switch (r.phase) {
    case PHASE_PARSE: {
        const ProgressParse& p = r.parse;
        m_status1->SetText(kv::Lang("WaitParseData"));
        m_status2->SetText(withFailures(QStringLiteral("%1: %2   %3: %4       %5: %6   %7: %8")
                                            .arg(kv::Lang("FindFileNum"), Num(p.files), kv::Lang("DirFind"),
                                                 Num(p.folders), kv::Lang("FindDelFile"), Num(p.deletedFiles),
                                                 kv::Lang("FindDelDir"), Num(p.deletedFolders))));
        break;
    }
    case PHASE_DEEP_SCAN:
    case PHASE_MTS_SCAN: {
        const bool mts = r.phase == PHASE_MTS_SCAN;
        const uint64_t total = mts ? r.mtsScan.sectorsTotal : r.deepScan.sectorsTotal;
        // What the reader's first pass left to read again is gone over too.
        const uint64_t done =
            std::min((mts ? r.mtsScan.sectorsDone : r.deepScan.sectorsDone) + ScanPassedSectors(), total);
        const QString head = mts ? kv::Lang("MtsScanWait")
                                 : kv::Lang(kv::SoftFlag(u"MustScanEnd") ? "RecoverWait" : "RecoverImmediately");
        if (m_status1->Text() != head)
            m_status1->SetText(head);
        QString line = mts ? Fill("MtsScanCount", {Num(done >> 11), Num(total >> 11), Num(r.mtsScan.fragments)})
                           : QStringLiteral("%1: %2(MB)/%3(MB)     %4: %5     ")
                                 .arg(kv::Lang("ScanRange"), Num(done >> 11), Num(total >> 11),
                                      kv::Lang("FindFileNum"), Num(r.deepScan.files));
        WString rate;
        if (FormatScanRateText(done, total, rate))
            line += kv::Q(rate);
        m_status2->SetText(line);
        if (total > 2048)
            SetBar(done >> 11, total >> 11);
        break;
    }
    case PHASE_LOAD_SESSION:
    case PHASE_SAVE_SESSION:
        m_status1->SetText(kv::Lang(r.phase == PHASE_LOAD_SESSION ? "ReadSectorInfo" : "SaveSectorInfo"));
        m_status2->SetText(
            QStringLiteral("%1: %2 / %3").arg(kv::Lang("SectorInfo"), Num(r.counts.done), Num(r.counts.total)));
        SetBar(r.counts.done, r.counts.total);
        break;
    case PHASE_SORT:
        m_status1->SetText(kv::Lang("WaitSortFile"));
        m_status2->SetText(withFailures(QStringLiteral("%1: %2    %3: %4")
                                            .arg(kv::Lang("NumberFileSorted"), Num(r.counts.done),
                                                 kv::Lang("TotalFiles"), Num(r.counts.total))));
        break;
    case PHASE_MESSAGE:
        m_status1->SetText(kv::FieldText(r.message.caption, sizeof r.message.caption));
        m_status2->SetText(withFailures(kv::FieldText(r.message.text, sizeof r.message.text)));
        break;
    case PHASE_VIDEO_REBUILD:
        m_status1->SetText(kv::Lang("VideoRebuildWait"));
        m_status2->SetText(Fill("VideoRebuildCount", {Num(r.counts.done), Num(r.counts.total)}));
        SetBar(r.counts.done, r.counts.total);
        break;
    case PHASE_CLONE: {
        // The summary's figures and rate: one bad sector is not a failed
        // block of 8 MiB, and what the reads never reached is not read.
        const ProgressClone& c = r.clone;
        m_status1->SetText(Fill("CloneStatus", {SectorBytes(c.sectorsImaged), SectorBytes(c.sectorsUnread),
                                                SectorBytes(c.sectorsTotal), Num(CloneReadSuccess(c))}));
        SetBar(uint64_t(c.blocksCopied) + c.blocksFailed, c.blocksTotal);
        break;
    }
    default:
        break;
    }
}

int CScanProgressDlg::PauseScan()
{
    // The texts freeze as they are at the pause, not as they were last
    // worded (a read-error question pauses the scan between two ticks).
    if (m_runState.load() == RUN_STATE_RUN)
        UpdateProgress(true);
    if (!::PauseScan(m_runState))
        return 0;
    SetPauseText("ContinueScan");
    return 1;
}

int CScanProgressDlg::ResumeScan()
{
    ::ResumeScan(m_runState);
    SetPauseText("PauseScan");
    return 1;
}

void CScanProgressDlg::OnPauseContinue()
{
    if (m_runState.load() == RUN_STATE_RUN)
        PauseScan();
    else
        ResumeScan();
}

void CScanProgressDlg::SetPauseText(const char* key)
{
    m_pause->setText(kv::Lang(key));
    LayoutControls(width(), height());
}

void CScanProgressDlg::ResetForNewScan()
{
    SetPauseText("PauseScan");
    m_last = ProgressInfo{};
    m_status1->SetText(QString());
    m_status2->SetText(QString());
    m_bar->setValue(0);
    // A clone has no scan to save.
    m_save->setVisible(!IsCloneRun());
    m_runState.store(RUN_STATE_RUN);
    MarkBackgroundStale();
}

void CScanProgressDlg::OnSaveProgress()
{
    const int paused = PauseScan();
    const auto& hooks = GetScanSaveHooks();
    const bool ok = hooks.save && hooks.save();
    if (paused)
        ResumeScan();
    CMessageDlg::Show(kv::Lang(ok ? "SaveScanOK" : "SaveScanErr"), QString(), QString(), this);
}
