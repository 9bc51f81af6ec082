// The device page: the device panel with every source of the recovery
// mode, the Scan, Refresh and Back buttons, the box that asks for the scan
// options first, and the tips under the panel. Its scan start is the one
// place where a chosen record becomes the current device and a scan begins.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "dialogs/DevicePanel.h"
#include "dialogs/MainPages.h"
#include "dialogs/ScanStartRules.h"

#include <QTimer>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class DevListing;

class CDevSelDlg : public CDevicePageBase {
    Q_OBJECT
public:
    enum ControlId {
        IDC_BACK = 1000,
        IDC_SCAN = 1001,
        IDC_REFRESH = 1002,
        IDC_DOWNLOAD = 1004,
        IDC_SCAN_PARAM = 1103,
        IDC_TIP1 = 1109, // 1109-1111
        IDC_PANEL = 1112,
    };

    // A device enumeration that fills the list at once for a device-list
    // kind; 1 when an entry is usable (tests give images). Without one the
    // page runs the program's listing (DevListing): the sources show at
    // once, each disk when it has answered, and a disk whose try timed out
    // as not answering until it answers.
    using DeviceSource = std::function<int(PartInfoList& out, int kind)>;
    // The clone edition's choice of the image file for a device of that
    // many bytes: true once a path passed the checks and became the clone's
    // target. The program's is SelectCloneImagePath; tests give their own.
    using CloneImagePicker = std::function<bool(const PartInfo& source, uint64_t bytes)>;
    static void SetCloneImagePicker(CloneImagePicker picker);
    // The save dialog for the image (the last path as the suggestion), the
    // overwrite question and the target checks, each refusal with its
    // message.
    static bool SelectCloneImagePath(const PartInfo& source, uint64_t bytes, QWidget* parent);

    explicit CDevSelDlg(CKorvaneDlg* mainWnd, DeviceSource source = {});
    ~CDevSelDlg() override;

    // Starts a scan of the panel's selection; asks first when askConfirm is 1.
    void StartScan(int askConfirm);
    // The selection as a record, checked and confirmed; 1 to go on.
    int ConfirmScan(PartInfo& out, int ask);
    // The device-list kind of the page's mode and the settings.
    int DeviceListKind() const;
    void FitMainWindowToDevices();
    void OnScanParamCheck();

    void ApplyConfigVisibility() override;
    void AttachPanel() override;
    void RefillPanel() override;
    void DetachPanelItems() override;
    void RepaintPanel() override;
    void RefreshDeviceList() override;
    bool ListsDevice(const QString& path) const override;

    CDevWnd* Panel() const { return m_panel; }
    const PartInfoList& DeviceList() const { return m_list; }
    QAbstractButton* Control(int id) const;
    CTransparentStatic* Tip(int i) const { return m_tips[size_t(i)]; }
    // The line that tells the user which disks could not be opened.
    CTransparentStatic* AccessNote() const { return m_accessNote; }
    // The line that tells how the listing goes while it runs.
    CTransparentStatic* ListingNote() const { return m_listingNote; }
    // The listing has settled: every disk answered or outlasted its try, and
    // what the page says of the list has been said.
    bool ListingSettled() const { return m_listingSettled; }
    // The listing the page shows (null with a device source of its own).
    const std::shared_ptr<DevListing>& Listing() const { return m_listing; }
    // The note on disks whose try timed out and that have not answered
    // since, by path.
    static QString NotAnsweringNote(const std::vector<WString>& paths);
    // Shows what the listing has found so far (the page's timer calls it).
    void OnListingTick();
    // The lock check of a volume about to be scanned, off the window's
    // thread: a check that takes a moment shows the progress dialog with
    // Stop; one whose read outlasts the try limit gives up (nothing is
    // known of a device that does not answer). False when the user stopped
    // it.
    bool CheckVolumeLock(const PartInfo& record, LockedVolume& locked);
    // Waits for the last scan's thread to end (it ends by itself once its
    // run state is stop or finished).
    void JoinScanThread();

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;
    // Ctrl + right click in the page's top-left 20 x 20 pixels shows the
    // scan's block map (a diagnostic without a menu entry).
    void mousePressEvent(QMouseEvent* event) override;

private:
    void InitTips();
    void ShowAccessProblem();
    // "GetDevErr" (or "UsbErr"), with why the disks could not be opened.
    void NoticeNoDevice();
    void ShowListingProgress();
    void LayoutNotes();
    void StopListing();
    void OnPanelNotify(int code, uint32_t id);

    DeviceSource m_source;
    CDevWnd* m_panel;
    PartInfoList m_list;
    CSkinButton* m_scan;
    CSkinButton* m_refresh;
    CSkinButton* m_back;
    CSkinCRButton* m_scanParam;
    std::array<CTransparentStatic*, 3> m_tips{};
    CHyperlinkButton* m_download;
    CTransparentStatic* m_accessNote;
    CTransparentStatic* m_listingNote;
    std::shared_ptr<DevListing> m_listing;
    int m_listingKind = 0;
    uint32_t m_listingChanges = 0;
    bool m_listingSettled = false;
    QTimer m_listingTimer;
    QRect m_notesArea;
    bool m_starting = false; // a scan start waits for its check
    std::thread m_scanThread;
    std::shared_ptr<std::atomic<bool>> m_scanDone;
    ::ScanRunState* m_runState = nullptr;
};
