// The application object: configuration, the single-instance guard, the
// background threads and tables, the main window's modal loop, and the
// ordered shut-down.
#pragma once

#include "app/QtUiHooks.h"
#include "app/SingleRun.h"
#include "platform/Utf.h"
#include "scan/core/ScanTypes.h"

#include <QFont>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class CKorvaneDlg;
class CPreviewDlg;

// Exit codes of the program.
enum AppExitCode {
    kExitNormal = 0,
    kExitAlreadyRunning = 1,
    kExitConfigFailed = 2,
    kExitBadArguments = 3,
    kExitNoDisplay = 4,
};

class CKorvaneApp {
public:
    // Defined where the preview window's type is complete.
    CKorvaneApp();
    ~CKorvaneApp();
    // The whole run; returns the process exit code.
    int InitInstance();
    void InitAppConfig();
    // The engine's wiring (InstallEngine) with the program's system text; the
    // last step of InitAppConfig, once the settings and texts are read.
    void InitEngine();
    void InitMachineInfo();
    int CheckSingleRun();
    int RunMainDialog();
    int ExitInstance();

    void ReportStartupInfo();
    // The end-of-run report: sent at once (a fatal exit ends the process
    // right after) or queued (a close from the window thread, which the
    // report channel must not hold up).
    void ReportRunEnd(const WString& text, bool queued = false);
    WString RunId() const;

    // Steps of the run, in their order:
    // the remembered values read once: the improvement-programme consent and
    // the Detail tag that ends the owner-version tag of the reports;
    void ReadRememberedValues();
    // the start-up tables: the default file filter;
    void InitTables();
    // after the main window closed: the stop flags raised, the workers given
    // a second to leave, then the scan's sector store, the result set and the
    // thumbnail cache freed, unless a worker still runs (it keeps its data).
    void Shutdown(::ScanRunState& scanRunState);
    // Qt ends the process through exit() when the display goes away (an X
    // server that ends, a remote display that drops) while the main window
    // runs: the workers are stopped as at a close, and the process ends with
    // kExitNoDisplay before the destructors at exit meet threads still
    // running. Does nothing outside the main window's run.
    void EndWithoutDisplay();

    WString m_strMachineId;
    WString m_strOsText;
    WString m_strDetail;
    int32_t m_nJoinImproveSoft = 0;
    QFont m_fontGuideBtn;
    QFont m_fontMinBtn;
    char16_t m_chDeletedMark = u'!';
    std::unique_ptr<CPreviewDlg> m_pPreviewDlg;
    std::atomic<CKorvaneDlg*> m_pMainWnd{nullptr};

private:
    void StartupThread();
    void Step(const char* what) const;
    // Raises the stop flags and gives the workers (scan, copy-out, the
    // device listing, the start-up thread, the preview worker) a second to
    // leave; true when every one left and was joined.
    bool EndWorkers(::ScanRunState* scanRunState);

    kv::SingleRunLock m_singleRun;
    mutable std::mutex m_runIdLock;
    WString m_strRunId;
    std::thread m_startupThread;
    std::atomic<bool> m_startupDone{false};
    std::atomic<bool> m_startupStop{false}; // ends the update check's waits
    bool m_workersLeftRunning = false;
    std::atomic<bool> m_mainLoopRunning{false};
    QtUiHooks m_hooks;
    bool m_traceSteps = false;
};

extern CKorvaneApp g_App;

// The run-state digit: the new "RunInfo" value after a run started (n = 1)
// or ended (n = 0). `current` is null when the value is missing.
WString NextRunInfo(const WString* current, uint32_t n);
void UpdateRunInfo(uint32_t n);
int32_t ReportLastRunFailed();

namespace kv {
// The user-interface language as a Windows language id (0x0804 Chinese
// (PRC), 0x0404 Chinese (Taiwan), else 0x0409), from the locale.
uint32_t UiLanguageId();
// The message of a configuration that did not load, in the UI language.
WString ConfigFailedText(uint32_t uiLanguage);
// The language text "SoftRunning" with its first "%s" replaced by the name;
// a plain substitution, as the text comes from a data file.
WString FormatSoftRunning(const WString& pattern, const WString& name);
} // namespace kv
