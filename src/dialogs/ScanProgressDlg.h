// The strip at the top of the found-file page that shows how a scan goes: a
// busy animation, a bar, two status lines, Pause / Continue and Save
// progress. Every 200 ms while the scan runs it takes the shared progress
// snapshot and words it by the snapshot's phase; when no new record came for
// a second it words the last one again, so that the clock and the read
// success go on while a read takes long (a failing disk). A paused, stopped
// or finished scan leaves everything as it stands. The run state it shows
// and changes is the found-file page's.
#pragma once

#include "Base/WorkerRegistry.h"
#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "scan/core/ScanTypes.h"

#include <QProgressBar>
#include <QTimer>

class CScanProgressDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_STATUS1 = 1001,
        IDC_STATUS2 = 1002,
        IDC_PROGRESS = 1104,
        IDC_PAUSE = 1105,
        IDC_SAVE = 1106,
        IDC_ANALYSE = 1107,
    };

    CScanProgressDlg(QWidget* parent, ScanRunState& runState);

    // 1 when it paused a running scan; 0 leaves any other state alone.
    int PauseScan();
    // Resumes a paused scan; always 1.
    int ResumeScan();
    void ResetForNewScan();
    // The timer's work: takes the snapshot and shows it, or shows the last
    // record again when it has stood for a second (always when asked).
    void UpdateProgress(bool again = false);
    void ShowRecord(const ProgressInfo& record);
    void LoadTexts();
    void OnTimer();
    void OnPauseContinue();
    void OnSaveProgress();

    CTransparentStatic* StatusLine(int i) const { return i == 0 ? m_status1 : m_status2; }
    QProgressBar* Bar() const { return m_bar; }
    CSkinButton* PauseButton() const { return m_pause; }
    CSkinButton* SaveButton() const { return m_save; }
    QTimer& Timer() { return m_timer; }
    // The frame of the busy animation shown last (0-7).
    static int BusyFrame();

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    void SetBar(uint64_t done, uint64_t total);
    void SetPauseText(const char* key);

    ScanRunState& m_runState;
    ProgressInfo m_last{};          // the record shown last (phase 0: none)
    qint64 m_lastShownMs = 0;       // when it was shown
    CBitmapDC m_anim;
    CTransparentStatic* m_status1;
    CTransparentStatic* m_status2;
    QProgressBar* m_bar;
    CSkinButton* m_save;
    CSkinButton* m_pause;
    CSkinButton* m_analyse;
    QTimer m_timer;
};
