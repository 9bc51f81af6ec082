// The main window: the one top-level window of a run. It holds the pages of
// the user's road (the two menu pages, the device page and the found-file
// page) at one place and switches between them, carries the bottom button
// row, the menus and the help links, receives the scan threads' messages,
// watches USB storage arrival and removal, asks when the scanned device
// stops answering, and asks before the program closes.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "dialogs/DeviceMonitor.h"
#include "dialogs/MainPages.h"
#include "platform/Utf.h"
#include "results/ResultSet.h"
#include "scan/core/ScanHost.h"

#include <QPointer>
#include <QRect>
#include <QTimer>

#include <functional>
#include <memory>

class CBitMenuDlg;
class CMainMenuDlg;
class QMenu;

// The main window's place on a screen whose usable area is `available`:
// at most 1130 x 820, centred, at the top when the height had to be cut;
// 0 x 0 at the centre while the splash shows (full false).
QRect ComputeMainWindowRect(const QRect& available, bool full);

// The bottom row of the main window for a client area cx x cy: the web site,
// service (width 0: hidden) and about buttons side by side from the left, the
// advert link 20 pixels after them up to 120 pixels before the right edge.
struct BottomRowLayout {
    QRect website, service, about, advert, version, menuButton;
};
BottomRowLayout ComputeBottomRow(int cx, int cy, int websiteWidth, int serviceWidth, int aboutWidth);

// An Advert setting "text*link": the text and the link (a '*' at the start
// or none: the whole value is the text and there is no link).
void SplitAdvert(const QString& value, QString& text, QString& link);

// "1. " for the first item of a menu, "2. " for the next.
QString FormatMenuNumber(uint32_t& counter);

class CKorvaneDlg : public CSkinDialogEx, public ResultView, public ScanHost {
    Q_OBJECT
public:
    enum ControlId {
        IDC_VERSION = 1002,
        IDC_ABOUT = 1008,
        IDC_WEBSITE = 1009,
        IDC_MENU_BUTTON = 1010,
        IDC_SERVICE = 1011,
        IDC_ADVERT = 1034,
    };
    enum Command {
        ID_MENU_WEBSITE = 1135,
        ID_MENU_ABOUT = 1136,
        ID_MENU_HELP_VIDEO = 1155,
        ID_MENU_FIND_FILE = 1156,
        ID_MENU_FILE_ERROR = 1157,
        ID_MENU_CLONE = 1158,
        ID_MENU_MOV = 1159,
        ID_MENU_MTS = 1160,
        ID_MENU_HELP_PAGE = 1161,
    };

    // What the application provides: the run counted as started at the first
    // tick (true when earlier runs did not end: the support dialog opens),
    // the end-of-run report of a confirmed close, the usage reports (queued),
    // and whether the current device opens again.
    struct Hooks {
        std::function<bool()> firstTick;
        std::function<void()> runEnd;
        std::function<void(int code, const WString& text)> report;
        std::function<bool()> currentDeviceOpens;
    };

    explicit CKorvaneDlg(QWidget* parent = nullptr, const MainPageFactory& pages = DefaultMainPageFactory());
    ~CKorvaneDlg() override;

    void SetHooks(Hooks hooks);
    // Replaces the device monitor (tests give a fake; null: none).
    void SetDeviceMonitor(std::unique_ptr<DeviceMonitor> monitor);
    DeviceMonitor* Monitor() const { return m_monitor.get(); }

    // The user's road.
    void StartRecoveryMode(int mode);
    void ShowFoundFilePage();
    void ShowMenuPage();
    void ShowDevicePage();
    void SetWindowSize(int full);

    // The scan's messages (from any thread; handled on the window's thread
    // while the sender waits).
    void OnRebuildBegin();
    void OnScanComplete();
    void OnShowResultViews();
    void OnDeviceReadError();

    // The 500 ms main tick and the two one-second USB timers.
    void OnMainTick();
    void OnUsbArrivalTimer();
    void OnUsbRemovalTimer();
    QTimer& MainTimer() { return m_mainTimer; }
    QTimer& UsbArrivalTimer() { return m_usbArrivalTimer; }
    QTimer& UsbRemovalTimer() { return m_usbRemovalTimer; }
    int MainTickCount() const { return m_mainTickCount; }

    // Commands of the bottom row and the menus.
    void OnCommand(int id);
    void OnService();
    void ShowAdvert();
    // The pop-up menus, filled but not shown; null when the brand has none.
    std::unique_ptr<QMenu> BuildTitleMenu();
    std::unique_ptr<QMenu> BuildPopupMenu();
    void ShowTitleMenu(const QPoint& screenPos);

    // The close question; true when the user chose Exit.
    bool AskAndClose();
    // Ends the modal loop without asking (planned ends of the program).
    void EndWithoutAsking() { QDialog::done(QDialog::Accepted); }

    ::ScanRunState& ScanRunState() { return m_foundPage->RunState(); }
    CMainMenuDlg* ClassicMenuPage() const { return m_classicMenu; }
    CBitMenuDlg* BigMenuPage() const { return m_bigMenu; }
    CDevicePageBase* DevicePage() const { return m_devicePage; }
    CFoundPageBase* FoundPage() const { return m_foundPage; }
    // The page a user sees now.
    QWidget* VisiblePage() const;
    QAbstractButton* Control(int id) const;
    QString AdvertLink() const { return m_advertLink; }

    // ResultView: WM_SHOW_RESULT_VIEWS. ScanHost: the scan threads' messages.
    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;
    void SendMainMessage(uint32_t message, ::ScanRunState& runState) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void mousePressEvent(QMouseEvent* event) override;
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    void LoadButtonTexts();
    void InitToolButtons();
    void CreatePages(const MainPageFactory& pages);
    void OpenDevicePage(int mode);
    // Shows the device page over the others; a pending refresh is done now,
    // else with refillOtherwise the panel is filled again from the page's list.
    void RaiseDevicePage(bool refillOtherwise);
    void HideMenuPages();
    void Report(int code, const WString& text);
    void OpenWebPage(const char16_t* pageSetting);
    void ShowUpdateNotice();
    void RunOnWindowThread(const std::function<void()>& fn);

    Hooks m_hooks;
    QPointer<CFoundPageBase> m_foundPage;
    CMainMenuDlg* m_classicMenu = nullptr;
    CBitMenuDlg* m_bigMenu = nullptr;
    QPointer<CDevicePageBase> m_devicePage;
    CSkinButton* m_website = nullptr;
    CSkinButton* m_service = nullptr;
    CSkinButton* m_about = nullptr;
    CSkinButton* m_menuButton = nullptr;
    CHyperlinkButton* m_advert = nullptr;
    CTransparentStatic* m_version = nullptr;
    QString m_advertLink;
    bool m_menuButtonShown = false;
    std::unique_ptr<DeviceMonitor> m_monitor;
    QTimer m_mainTimer;
    QTimer m_usbArrivalTimer;
    QTimer m_usbRemovalTimer;
    int m_mainTickCount = 0;
    bool m_closing = false;
    ScanHost* m_previousScanHost = nullptr;
};
