#include "app/KorvaneApp.h"
#include "app/ProgramGlobals.h"

#include "Base/BaseServices.h"
#include "Base/Trace.h"
#include "Base/WorkerRegistry.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SplashWnd.h"
#include "CkCtrl/UiFonts.h"
#include "ScanSave/ScanSaveRun.h"
#include "config/CfgTable.h"
#include "config/CrashDump.h"
#include "config/ProgramVersion.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "config/SkinImages.h"
#include "config/SysIdentity.h"
#include "config/UpdateCheck.h"
#include "content/OpenFound.h"
#include "content/PreviewLoader.h"
#include "device/DevEnum.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/PreviewDlg.h"
#include "dialogs/ProgressDlg.h"
#include "dialogs/RenameDlg.h"
#include "engine/EngineSetup.h"
#include "platform/Paths.h"
#include "results/FileFilter.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/SectorInfoStore.h"

#include <QApplication>
#include <QLocale>
#include <QTimer>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <sys/sysinfo.h>

CKorvaneApp g_App;

namespace {

QString Q(const WString& text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }
WString W(const QString& text) { return WString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())); }

} // namespace

namespace kv {

uint32_t UiLanguageId()
{
    const QString name = QLocale::system().name();
    if (name.startsWith(QLatin1String("zh_CN")) || name.startsWith(QLatin1String("zh_SG")))
        return 0x0804;
    if (name.startsWith(QLatin1String("zh_TW")) || name.startsWith(QLatin1String("zh_HK")))
        return 0x0404;
    return 0x0409;
}

WString ConfigFailedText(uint32_t uiLanguage)
{
    if (uiLanguage == 0x0404 || uiLanguage == 0x0804)
        return u"抱歉，获取软件配置失败，请重新安装我们软件！";
    return u"Get software configuration failed. Please setup software again!";
}

WString FormatSoftRunning(const WString& pattern, const WString& name)
{
    WString out = pattern;
    const size_t at = out.find(u"%s");
    if (at != WString::npos)
        out.replace(at, 2, name);
    return out;
}

} // namespace kv

CKorvaneApp::CKorvaneApp() = default;

CKorvaneApp::~CKorvaneApp()
{
    // A run that ended without its shut-down (a fatal exit ends the process
    // first; this is any other) leaves no thread to end the process here.
    if (!m_startupThread.joinable())
        return;
    m_startupStop = true;
    if (m_startupDone)
        m_startupThread.join();
    else
        m_startupThread.detach();
}

namespace {
void EndRunAtExit() { g_App.EndWithoutDisplay(); }
} // namespace

WString NextRunInfo(const WString* current, uint32_t n)
{
    if (!current || current->size() != 1)
        return kv::W(std::to_string(n));
    if (n == 0)
        return u"0";
    const char16_t c = (*current)[0];
    if (c < u'9')
        return WString(1, char16_t(std::min<uint32_t>(c + n, u'9')));
    return *current;
}

void UpdateRunInfo(uint32_t n)
{
    if (!IsPomrelGroupBrand())
        return;
    WString value;
    const bool present = GetSoftRegValue(u"RunInfo", value) != 0;
    SetSoftRegValue(u"RunInfo", NextRunInfo(present ? &value : nullptr, n)); // a failed write is ignored
}

int32_t ReportLastRunFailed()
{
    WString value;
    if (!GetSoftRegValue(u"RunInfo", value) || value.size() != 1 || value[0] <= u'2')
        return 0;
    // Asked at the window's first tick: queued, so the window never waits.
    SendEventReport(EVT_RUN_END, u"Last run failed " + value + u"   " + g_App.m_strOsText + u"   ", 1);
    return 1;
}

void CKorvaneApp::Step(const char* what) const
{
    TraceText(kv::W(what));
    if (m_traceSteps)
        std::fprintf(stderr, "[korvane] %s\n", what);
}

WString CKorvaneApp::RunId() const
{
    std::lock_guard lock(m_runIdLock);
    return m_strRunId;
}

void CKorvaneApp::InitMachineInfo()
{
    GetMachineId(m_strMachineId);
    if (m_strMachineId.size() > 64)
        m_strMachineId.resize(64);
    TraceText(m_strMachineId);
    GetOsVersionText(m_strOsText);
}

void CKorvaneApp::InitAppConfig()
{
    std::setlocale(LC_ALL, "");
    std::srand(unsigned(std::time(nullptr)));
    InitMachineInfo();
    SetReportIdentity(m_strMachineId, 0);
    StartReportQueueThread();
    WString error;
    if (!ReadBaseCfg(error) || !InitSoftCfg(error)) {
        ShowSystemMessage(kv::ConfigFailedText(kv::UiLanguageId()));
        char head[160];
        std::snprintf(head, sizeof head, "Get config failed! Ver: %s Svn: %u OS: ", kProgramVersion, kProgramBuild);
        // A configuration that did not load is a failure: the exit code says so.
        FatalExit(kExitConfigFailed, kv::W(head) + m_strOsText + u" " + error);
    }
    // The skin controls and dialogs read pictures and texts through these.
    kv::SetSkinImageProvider([](const QString& name) {
        const SkinImage* image = GetSkinImage(W(name));
        return image ? QByteArray(reinterpret_cast<const char*>(image->data), qsizetype(image->size)) : QByteArray();
    });
    kv::SetLangTextProvider([](const QString& key) { return Q(GetLangText(W(key))); });
    InitEngine();

    const WString language = kv::UpperAscii(GetBaseCfg(u"language"));
    const bool needCjk = language.rfind(u"CN", 0) == 0 || language.rfind(u"TW", 0) == 0 ||
                         language.rfind(u"ZH", 0) == 0 || kv::UiLanguageId() != 0x0409;
    InitUiFonts(needCjk);
    m_fontGuideBtn = CreateNamedFont(QStringLiteral("GuideBtn"));
    m_fontMinBtn = CreateNamedFont(QStringLiteral("MinBtn"));
    if (IsDrevikBrand()) {
        char lang[8];
        std::snprintf(lang, sizeof lang, " %04X", kv::UiLanguageId());
        m_strOsText += kv::W(lang);
    }
    // Crash reports from now on carry the brand and the machine.
    SetCrashReportName(MakeDumpFileStem(GetBaseCfg(u"Brand"), IsPomrelGroupBrand() != 0, m_strMachineId));
    SetCrashExitingFlag(&g_AppExiting);
    TraceText(u"Trace to file!");
}

int CKorvaneApp::CheckSingleRun()
{
    const std::string name = kv::SingleRunLockName(kv::U8(GetSoftCfg(u"SingleRunStr")), kv::U8(GetBaseCfg(u"Version")));
    // Without a private runtime folder the run goes on unguarded.
    const std::string dir = kv::RuntimeDir();
    if (!dir.empty() && kv::MakeDirs(dir) &&
        m_singleRun.Acquire(dir + "/" + name) == kv::SingleRunLock::State::HeldElsewhere) {
        ShowSystemMessage(kv::FormatSoftRunning(GetLangText(u"SoftRunning"), GetSoftCfg(u"NormalName")));
        m_singleRun.Release();
        return 1;
    }
    return 0;
}

void CKorvaneApp::StartupThread()
{
    UpdateCheckOptions update = DefaultUpdateCheckOptions();
    update.fetch.stop = &m_startupStop;
    CheckOnlineUpdate(update);
    if (!m_startupStop) {
        ReportStartupInfo();
        UploadLeftoverDumps(kv::WritableDataDir());
    }
    m_startupDone = true;
}

void CKorvaneApp::ReportStartupInfo()
{
    std::srand(unsigned(std::time(nullptr)));
    char id[32];
    std::snprintf(id, sizeof id, "ID: %u ", unsigned(std::rand() % 1000000));
    {
        std::lock_guard lock(m_runIdLock);
        m_strRunId = kv::W(id);
    }
    WString owner;
    GetOwnerVersionTag(owner);
    char head[96];
    std::snprintf(head, sizeof head, "%u ", IncRunNum());
    char mid[96];
    std::snprintf(mid, sizeof mid, " ver: %s   Svn: %u   OS: ", kProgramVersion, kProgramBuild);
    WString text = kv::W(head) + owner + kv::W(mid) + m_strOsText + u"   " + kv::W(id);
    TraceText(text);
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        char mem[96];
        const uint64_t unit = info.mem_unit ? info.mem_unit : 1;
        std::snprintf(mem, sizeof mem, "   AllMem: %u FreeMem: %u", unsigned((uint64_t(info.totalram) * unit) >> 20),
                      unsigned((uint64_t(info.freeram + info.bufferram) * unit) >> 20));
        text += kv::W(mem);
    }
    kv::BaseEventReport(EVT_STARTUP, text);
}

void CKorvaneApp::ReportRunEnd(const WString& text, bool queued)
{
    g_AppExiting = 1;
    UpdateRunInfo(0);
    SendEventReport(EVT_RUN_END, text, queued ? 1 : 0);
    CKorvaneDlg* main = m_pMainWnd.load();
    if (main) {
        int32_t expected = RUN_STATE_RUN;
        if (main->ScanRunState().compare_exchange_strong(expected, RUN_STATE_PAUSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the scan threads stop reading
    }
}

int CKorvaneApp::RunMainDialog()
{
    if (CheckSingleRun())
        return 0;
    ReadRememberedValues();

    m_startupDone = false;
    m_startupThread = std::thread([this] { StartupThread(); });
    Step("startup thread started");

    InstallPreviewServices();
    InstallRenameAction();
    StartPreviewWorker();
    Step("preview worker started");

    InitSkinDefaults();
    InitTables();
    Step("tables built");

    CKorvaneDlg mainWnd;
    m_pMainWnd = &mainWnd;
    // A window outside the modal main window takes no input while it runs:
    // the preview is the main window's own (it is gone again before it).
    m_pPreviewDlg = std::make_unique<CPreviewDlg>(&mainWnd);
    Step("preview window created (hidden)");
    CKorvaneDlg::Hooks hooks;
    hooks.firstTick = [] {
        UpdateRunInfo(1);
        return IsPomrelGroupBrand() && ReportLastRunFailed();
    };
    // The close happens on the window thread: the report is queued, and the
    // queue is emptied when the program ends.
    hooks.runEnd = [this] { ReportRunEnd(RunId(), true); };
    mainWnd.SetHooks(std::move(hooks));
    if (const int ms = std::atoi(kv::EnvOr("KV_AUTOCLOSE_MS").c_str()); ms > 0)
        QTimer::singleShot(ms, &mainWnd, [&mainWnd] { mainWnd.EndWithoutAsking(); });
    Step("main window shown");
    // Registered after the threads' owners were made, so that it runs
    // before their destructors.
    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(&EndRunAtExit); });
    m_mainLoopRunning = true;
    mainWnd.exec();
    m_mainLoopRunning = false;
    Step("main window closed");
    Shutdown(mainWnd.ScanRunState());
    m_pMainWnd = nullptr;
    return 1;
}

void CKorvaneApp::ReadRememberedValues()
{
    m_nJoinImproveSoft = IsJoinImproveSoft();
    GetDetailValue(m_strDetail);
    // The reports' owner-version tag ends with it; written before the
    // start-up thread, the first reader, begins.
    g_OwnerDetail = m_strDetail;
    SetReportIdentity(m_strMachineId, m_nJoinImproveSoft);
}

void CKorvaneApp::InitEngine()
{
    // Every hook and registry of the engine, before the first worker (the
    // start-up thread reports through them).
    InstallEngine([] { return g_App.m_strOsText; });
}

void CKorvaneApp::InitTables()
{
    InitFileFilter();
    // The progress dialog words a deep scan's elapsed time and rate as the
    // scan panel does.
    CProgressDlg::SetScanRateFormatter([](uint64_t done, uint64_t total, QString& out) {
        WString text;
        if (!FormatScanRateText(done, total, text))
            return false;
        out = Q(text);
        return true;
    });
    // A save runs behind the progress dialog also when the scan worker asks
    // for it at the end of a scan.
    SetScanSaveProgressRunner([](RunState& word) { kv::RunOnGuiThread([&word] { RunProgressForWord(word); }); });
}

bool CKorvaneApp::EndWorkers(::ScanRunState* scanRunState)
{
    if (scanRunState)
        *scanRunState = RUN_STATE_STOP;
    m_startupStop = true;
    StopDevEnumWorkers();
    Step("shutdown: stop flags raised");
    // Wait with a time-out instead of a fixed second for the start-up thread
    // and the registered workers (scan, copy-out), and the device listing's;
    // a worker that does not leave keeps its data: nothing is freed under it.
    const auto busy = [this] {
        return (m_startupThread.joinable() && !m_startupDone) || g_RunningThreadCount.load() > 0 ||
               DevEnumWorkersRunning();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (busy() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool startupLeft = m_startupThread.joinable() && !m_startupDone;
    if (m_startupThread.joinable()) {
        if (startupLeft)
            m_startupThread.detach(); // the process then ends without destroying what it uses
        else
            m_startupThread.join();
    }
    // The preview worker may be in a read that waits for the user: it gets
    // the rest of the second, then stays as it is.
    const bool previewEnded = StopPreviewWorker(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero())));
    if (startupLeft || busy() || !previewEnded)
        return false;
    JoinDevEnumWorker();
    return true;
}

void CKorvaneApp::Shutdown(::ScanRunState& scanRunState)
{
    // In Qt the window and its object are one: both go now.
    m_pPreviewDlg.reset();
    Step("shutdown: preview window destroyed");
    m_singleRun.Release();
    Step("shutdown: single-instance lock released");
    m_workersLeftRunning = !EndWorkers(&scanRunState);
    RemoveTempOpenFolder();
    if (m_workersLeftRunning) {
        Step("shutdown: workers still running, stores kept");
        return;
    }
    Step("shutdown: workers joined");
    FreeSectorInfoStore();
    g_ResultSet.Clear();
    ClearThumbCache();
    Step("shutdown: stores freed");
}

void CKorvaneApp::EndWithoutDisplay()
{
    if (!m_mainLoopRunning.exchange(false))
        return;
    // No window can be shown or closed any more: only the workers end.
    std::fputs("korvane: the display went away; the program ends\n", stderr);
    Step("display gone");
    g_AppExiting = 1;
    CKorvaneDlg* main = m_pMainWnd.load();
    EndWorkers(main ? &main->ScanRunState() : nullptr);
    StopReportQueueThread();
    RemoveTempOpenFolder();
    m_singleRun.Release();
    Step("exit");
    std::fflush(nullptr);
    std::_Exit(kExitNoDisplay);
}

int CKorvaneApp::ExitInstance()
{
    m_pPreviewDlg.reset();
    if (!m_workersLeftRunning)
        g_ResultSet.Clear();
    // Every path out of the run (a second instance too) ends the queue thread.
    StopReportQueueThread();
    if (!m_workersLeftRunning)
        EndProgramGlobals();
    Step("exit");
    return kExitNormal;
}

int CKorvaneApp::InitInstance()
{
    m_traceSteps = !kv::EnvOr("KV_TRACE_STARTUP").empty();
    m_hooks.SetNonInteractive(!kv::EnvOr("KV_NONINTERACTIVE").empty());
    m_hooks.SetRunEndReporter([this](const WString& message) { ReportRunEnd(RunId() + message); });
    SetUiHooks(&m_hooks);
    InitAppConfig();
    Step("configuration loaded");
    // No embedding or automation switches exist here: the setting decides.
    g_SplashEnabled = GetSoftCfg(u"Splash") == u"1" ? 1 : 0;
    const int ran = RunMainDialog();
    const int code = ExitInstance();
    SetUiHooks(nullptr);
    if (m_workersLeftRunning) {
        // A worker still runs: end without destroying globals under it.
        std::fflush(nullptr);
        std::_Exit(code);
    }
    return ran ? code : int(kExitAlreadyRunning);
}
