#include "dialogs/MainPages.h"

#include "Base/WorkerRegistry.h"
#include "CkCtrl/SkinGlobals.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/ProgressDlg.h"
#include "scan/ScanRun.h"

#include <QTimer>

CDevicePageBase::CDevicePageBase(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    setAccessibleName(kv::LangText(QStringLiteral("DevicePage")));
}

void CDevicePageBase::OnDeviceArrived()
{
    if (m_pageVisible)
        RefreshDeviceList();
    else
        m_refreshPending = true;
}

CFoundPageBase::CFoundPageBase(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    setAccessibleName(kv::LangText(QStringLiteral("FoundPage")));
}

void CFoundPageBase::PreparePage(int newScan)
{
    if (newScan && RunState().load() == RUN_STATE_RUN)
        QTimer::singleShot(0, this, &CFoundPageBase::RunScanProgressDialog);
}

void CFoundPageBase::RunScanProgressDialog()
{
    auto word = MakeRunState();
    if (!CreateProgressDlg(word, m_mainWnd))
        return;
    // The run has ended when its threads have; the dialog's stop stops it.
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [this, word] {
        const int state = RunState().load();
        if (g_RunningThreadCount.load() == 0 && kv::IsRunOver(state))
            word->store(state);
        else if (word->load() == RUN_STATE_STOP)
            StopScan(RunState());
    });
    watch.start(100);
    RunProgressDlg();
    if (m_mainWnd && !isHidden())
        m_mainWnd->ShowDevicePage();
}

void CFoundPageBase::PauseScan() { ::PauseScan(RunState()); }
void CFoundPageBase::ResumeScan() { ::ResumeScan(RunState()); }

MainPageFactory DefaultMainPageFactory()
{
    MainPageFactory f;
    f.devicePage = [](CKorvaneDlg* w) { return std::make_unique<CDevSelDlg>(w); };
    f.foundPage = [](CKorvaneDlg* w) { return std::make_unique<CFoundPageBase>(w); };
    return f;
}
