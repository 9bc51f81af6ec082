// The modal progress dialog behind which non-scan workers run (device
// listing, copy-out, opening through a temporary copy, saving a scan). It
// shows what the worker posts into the shared progress snapshot and ends
// 200 ms after the run word reads 2 or 3 (after a stop, once a worker that
// asked for it has ended).
#pragma once

#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "Base/WorkerRegistry.h"
#include "content/CopyOut.h"
#include "Base/RunState.h"

#include <QProgressBar>
#include <QTimer>

#include <array>
#include <functional>
#include <memory>
#include <mutex>

class CProgressDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum { TIMER_PROGRESS_REFRESH = 1 };

    CProgressDlg(RunStatePtr runWord, QWidget* parent = nullptr);
    // After a stop the dialog stays until the worker has ended (a copy that
    // still waits for its output volume), not 200 ms after the word reads
    // stop.
    void WaitForWorker(WorkerEndedPtr ended) { m_workerEnded = std::move(ended); }

    void OnStop();
    // One timer tick (public so tests can drive it without waiting).
    void OnTimer();
    void ArrangeForPhase(int phase);
    // Shows one record (the part of a tick after the snapshot was taken).
    void ShowRecord(const ProgressInfo& record);

    int PhaseShown() const { return m_phase; }
    CTransparentStatic* Line(int i) const { return m_lines[size_t(i)]; }
    CTransparentStatic* TitleLabel() const { return m_title; }
    QProgressBar* Bar() const { return m_bar; }
    CSkinButton* StopButton() const { return m_stop; }
    CSkinButton* PauseButton() const { return m_pause; }
    bool IsEnding() const { return m_ending; }
    int32_t RunWordValue() const { return m_runWord ? m_runWord->load() : int32_t(RUN_STATE_STOP); }

    // The elapsed-time and rate text of a deep scan (done, total sectors);
    // installed by the scan engine's UI glue. False leaves line 2 unchanged.
    static void SetScanRateFormatter(std::function<bool(uint64_t done, uint64_t total, QString& out)> formatter);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    RunStatePtr m_runWord;
    WorkerEndedPtr m_workerEnded; // null: the run word alone ends the dialog
    int m_initialised = 0;
    int m_phase = 0;
    bool m_ending = false;
    CTransparentStatic* m_title;
    std::array<CTransparentStatic*, 4> m_lines{};
    QProgressBar* m_bar;
    CSkinButton* m_pause;
    CSkinButton* m_stop;
    QTimer m_timer;
};

// The one progress dialog while it exists.
extern std::unique_ptr<CProgressDlg> g_ProgressDlg;

// 1 when the dialog was created (none existed); empties the snapshot.
int CreateProgressDlg(RunStatePtr runWord, QWidget* parent);
// Runs the dialog modally, deletes it; 1 when the run word ended as done.
int RunProgressDlg();
// Runs the dialog for a worker whose run word its caller owns and keeps
// alive until this returns (the device enumeration's runner). With a
// dialog already open it waits for the word without one.
void RunProgressForWord(RunState& word);

// The copy-out engine's windows: the output-folder dialog before a
// recovery, the progress dialog behind which copies (recovering, opening
// through a temporary copy) run, a running scan pausing meanwhile through
// the found-file page, and the end-of-recovery dialog.
class CProgressCopyHost : public CopyHost {
public:
    int GetScanRunState() const override;
    int PauseScan() override;
    void ResumeScan() override;
    int AskSaveParams(uint32_t files, uint64_t bytes, SaveParams& out) override;
    void RunProgressDialog(const RunStatePtr& state, const WorkerEndedPtr& ended) override;
    // Called by the copy worker.
    void SetSaveFolder(const WString& folder) override;
    void ShowRecoveryEnd(const RecoveryEndReport& report) override;

private:
    std::mutex m_folderLock;
    WString m_saveFolder;
};
