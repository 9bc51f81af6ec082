// The two pages of the main window that other parts of the program fill in:
// the device page (choose a device, start a scan) and the found-file page
// (the scan's progress and its results). The main window talks to them only
// through these bases; until the real found-file page exists it shows the
// base itself, an empty page of the right size.
//
// A real page derives from its base, overrides what it does, and is made by
// MainPageFactory (the program's default is DefaultMainPageFactory in
// MainPages.cpp; tests pass their own).
#pragma once

#include "CkCtrl/SkinDialog.h"
#include "scan/core/ScanTypes.h"

#include <functional>
#include <memory>

class CKorvaneDlg;

class CDevicePageBase : public CSkinChildDialog {
    Q_OBJECT
public:
    explicit CDevicePageBase(CKorvaneDlg* mainWnd);

    // The recovery mode (1-6, 7 all devices) the page lists devices for.
    int RecoveryMode() const { return m_recoveryMode; }
    void SetRecoveryMode(int mode) { m_recoveryMode = mode; }

    // Shows or hides controls by the settings (each time a mode starts).
    virtual void ApplyConfigVisibility() {}
    // The device panel's item tree: attached again and laid out when a mode
    // starts, refilled from the page's own list when the page comes back
    // from the found-file page, emptied when the page goes back to the menu.
    virtual void AttachPanel() {}
    virtual void RefillPanel() {}
    virtual void DetachPanelItems() {}
    // Repaints the device panel (the first main tick, when the program
    // opened on the device page).
    virtual void RepaintPanel() {}
    // Enumerates the devices again and rebuilds the panel.
    virtual void RefreshDeviceList() {}
    // A USB storage device arrived: the list is rebuilt now when the page
    // shows, else on its next showing. (Resuming a scan that waits for its
    // device is the main window's part.)
    virtual void OnDeviceArrived();
    // The page's list holds a record of the device at path.
    virtual bool ListsDevice(const QString& /*path*/) const { return false; }

    bool IsPageVisible() const { return m_pageVisible; }
    void SetPageVisible(bool visible) { m_pageVisible = visible; }
    bool IsRefreshPending() const { return m_refreshPending; }
    void SetRefreshPending(bool pending) { m_refreshPending = pending; }

protected:
    CKorvaneDlg* m_mainWnd;

private:
    int m_recoveryMode = 0;
    bool m_pageVisible = false;
    bool m_refreshPending = false;
};

enum FoundPageState {
    PAGE_STATE_NONE = 0,
    PAGE_STATE_SCANNING = 1,  // scan running, results not yet browsable
    PAGE_STATE_BROWSABLE = 2, // results shown while the scan still runs
    PAGE_STATE_FINISHED = 3,  // scan over
};

class CFoundPageBase : public CSkinChildDialog {
    Q_OBJECT
public:
    explicit CFoundPageBase(CKorvaneDlg* mainWnd);

    // The scan's run state; the scan threads are started with it and poll
    // it. Pausing and resuming go through PauseScan/ResumeScan: PauseScan
    // gives 1 when it paused a running scan (only then does its caller
    // resume it).
    virtual ::ScanRunState& RunState() { return m_runState; }
    virtual int PauseScan();
    virtual int ResumeScan();

    // Set when the user declined to retry a lost device; a later arrival of
    // the device resumes the scan and clears it.
    int ReadRetryDeclined() const { return m_readRetryDeclined; }
    void SetReadRetryDeclined(int declined) { m_readRetryDeclined = declined; }

    FoundPageState PageState() const { return m_pageState; }
    // Moves the page into a state (the real page re-lays itself out).
    virtual void SetPageState(FoundPageState state) { m_pageState = state; }
    // The result view to show (a ResultMode) and the page's preparation for
    // a new scan (1) or for leaving (0).
    virtual void ShowView(int resultMode) { Q_UNUSED(resultMode); }
    virtual void PreparePage(int newScan) { Q_UNUSED(newScan); }
    // The results are being rebuilt: the views let go of them until the
    // scan completes.
    virtual void DisableViews() {}
    virtual void OnScanComplete() { m_pageState = PAGE_STATE_FINISHED; }
    // The selection label gets its "SelAndSave" text back.
    virtual void ResetSelectionLabel() {}

protected:
    CKorvaneDlg* m_mainWnd;

private:
    ::ScanRunState m_runState{RUN_STATE_DONE};
    int m_readRetryDeclined = 0;
    FoundPageState m_pageState = PAGE_STATE_NONE;
};

struct MainPageFactory {
    std::function<std::unique_ptr<CDevicePageBase>(CKorvaneDlg*)> devicePage;
    std::function<std::unique_ptr<CFoundPageBase>(CKorvaneDlg*)> foundPage;
};

// The pages the program shows.
MainPageFactory DefaultMainPageFactory();
