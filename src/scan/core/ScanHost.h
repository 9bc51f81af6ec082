// The scan engine's window onto the main window. Scan threads never include
// Qt: the messages they send to the main window (and wait for) and the
// questions they ask go through the installed ScanHost. The Qt program
// implements it with blocking queued calls into the GUI thread; tests install
// scripted ones. The default answers like a headless run: it shows nothing and
// leaves a read-error prompt paused.
#pragma once

#include <cstdint>

#include "platform/Utf.h"
#include "scan/core/ScanTypes.h"

// Messages a scan thread sends to the main window; the sender waits until the
// main window has handled them. (WM_SHOW_RESULT_VIEWS, WM_USER + 104, is the
// result set's: results/ResultSet.h.)
constexpr uint32_t WM_USER_BASE = 0x400;
constexpr uint32_t WM_RESULT_REBUILD_BEGIN = WM_USER_BASE + 102; // reading over, results being organised
constexpr uint32_t WM_SCAN_COMPLETE = WM_USER_BASE + 103;        // results complete
constexpr uint32_t WM_DEVICE_READ_ERROR = WM_USER_BASE + 150;    // the device has gone

class ScanHost {
public:
    virtual ~ScanHost() = default;

    // A window message to the main window, handled before this returns.
    // WM_DEVICE_READ_ERROR: the main window pauses the scan, asks whether to
    // retry ("UsbNeedRetry") and on Retry sets the run state back to run;
    // Cancel leaves the scan paused. The default pauses and asks through the
    // engine's message box (UiHooks).
    virtual void SendMainMessage(uint32_t message, ScanRunState& runState);

    // The skinned message box (text, first button, second button) -> 1 when
    // the first button was pressed. The default forwards to ShowMessageDlg.
    virtual int ShowMessage(const WString& text, const WString& firstButton = {},
                            const WString& secondButton = {});
};

// Installs the host (nullptr restores the default); returns the previous one.
ScanHost* SetScanHost(ScanHost* host);
ScanHost& GetScanHost();
