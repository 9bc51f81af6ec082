/*
 * Gives the page bases their shared work and makes the program's real pages through the default
 * factory: the device page handles a USB arrival, the found-file page passes pause and resume on
 * to the scan through its run state.
 */
#include "dialogs/MainPages.h"

#include "CkCtrl/SkinGlobals.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "scan/ScanRun.h"

CDevicePageBase::CDevicePageBase(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    setAccessibleName(kv::LangText(QStringLiteral("DevicePage")));
}

void CDevicePageBase::OnDeviceArrived()
{
    // A hidden page only marks the refresh, and the main window carries it out when it raises the
    // page again.
    if (m_pageVisible)
        RefreshDeviceList();
    else
        m_refreshPending = true;
}

CFoundPageBase::CFoundPageBase(CKorvaneDlg* mainWnd) : CSkinChildDialog(mainWnd), m_mainWnd(mainWnd)
{
    setAccessibleName(kv::LangText(QStringLiteral("FoundPage")));
}

int CFoundPageBase::PauseScan() { return ::PauseScan(RunState()); }
int CFoundPageBase::ResumeScan()
{
    ::ResumeScan(RunState());
    // Gives 1 whatever the resume did.
    return 1;
}

MainPageFactory DefaultMainPageFactory()
{
    MainPageFactory f;
    f.devicePage = [](CKorvaneDlg* w) { return std::make_unique<CDevSelDlg>(w); };
    f.foundPage = [](CKorvaneDlg* w) { return std::make_unique<CFdrexDlg>(w); };
    return f;
}
