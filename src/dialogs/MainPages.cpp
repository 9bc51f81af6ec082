#include "dialogs/MainPages.h"

#include "CkCtrl/SkinGlobals.h"
#include "dialogs/KorvaneDlg.h"
#include "scan/ScanRun.h"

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

void CFoundPageBase::PauseScan() { ::PauseScan(RunState()); }
void CFoundPageBase::ResumeScan() { ::ResumeScan(RunState()); }

MainPageFactory DefaultMainPageFactory()
{
    MainPageFactory f;
    f.devicePage = [](CKorvaneDlg* w) { return std::make_unique<CDevicePageBase>(w); };
    f.foundPage = [](CKorvaneDlg* w) { return std::make_unique<CFoundPageBase>(w); };
    return f;
}
