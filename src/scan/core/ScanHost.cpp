/*
 * Supplies the default ScanHost and a process-wide atomic pointer to the current one. For a device
 * read error, the scan is paused and a retry dialog naming the device is shown, or a generic retry
 * text when no scan is current. The scan resumes only when the first button is chosen, and other
 * messages are ignored. SetScanHost swaps the pointer and puts the default back when given null.
 */
#include "scan/core/ScanHost.h"

#include <atomic>

#include "Base/UiHooks.h"
#include "config/CfgTable.h"
#include "device/DeviceRetry.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"

void ScanHost::SendMainMessage(uint32_t message, ScanRunState& runState)
{
    if (message != WM_DEVICE_READ_ERROR)
        return;
    PauseScan(runState);
    const ScanSnapshotPtr scan = CurrentScan();
    const uint32_t error = g_ScanRun.deviceError.load();
    const WString text = scan ? DeviceRetryText(scan->source.name, scan->source.devicePath, error)
                              : GetLangText(u"UsbNeedRetry");
    if (ShowMessageDlg(text, GetLangText(u"Retry"),
                       GetLangText(u"Cancel")) == 1)
        ResumeScan(runState);
}

int ScanHost::ShowMessage(const WString& text, const WString& firstButton, const WString& secondButton)
{
    return ShowMessageDlg(text, firstButton, secondButton);
}

namespace {
ScanHost g_defaultScanHost;
std::atomic<ScanHost*> g_scanHost{&g_defaultScanHost};
} // namespace

ScanHost* SetScanHost(ScanHost* host)
{
    // Returns the previous host, so a caller can restore it later.
    return g_scanHost.exchange(host ? host : &g_defaultScanHost);
}

ScanHost& GetScanHost()
{
    return *g_scanHost.load();
}
