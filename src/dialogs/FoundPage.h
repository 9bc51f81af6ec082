// The found-file page: the scan progress panel, a row of view buttons, five
// result views (by path, filtered, by type, by creation and by modification
// time) of which one shows, and a bottom strip with the selection label and
// Back, Recover and video help. The page moves through its states as the
// scan goes (scanning, browsable while scanning, finished), switches the
// result set between its modes, keeps the checked files' count and size for
// Recover, and reacts to the end of a scan.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "dialogs/FoundViewDlg.h"
#include "dialogs/MainPages.h"
#include "dialogs/ScanProgressDlg.h"
#include "results/ResultSet.h"

#include <array>

class CFdrexDlg : public CFoundPageBase, public ResultView {
    Q_OBJECT
public:
    enum ControlId {
        IDC_BACK = 1000,
        IDC_VIDEO_HELP = 1001,
        IDC_RECOVER = 1011,
        IDC_SELECTION = 1050,
        IDC_BY_PATH = 1106,
        IDC_BY_TYPE = 1107,
        IDC_BY_MODIFY_TIME = 1108,
        IDC_FILTER = 1109,
        IDC_BY_CREATE_TIME = 1110,
        IDC_LIST_VIEW = 1113,
        IDC_THUMBNAIL_VIEW = 1114,
        IDC_DEVICE_LABEL = 1131,
    };
    static constexpr int kPanelHeight = 60;
    // The device label's room beside the view buttons in a narrow page.
    static constexpr int kMinDeviceLabel = 240;
    static constexpr int kNoMode = 3; // none of the five views

    explicit CFdrexDlg(CKorvaneDlg* mainWnd);
    ~CFdrexDlg() override;

    // CFoundPageBase
    int PauseScan() override;
    int ResumeScan() override;
    void SetPageState(FoundPageState state) override;
    void ShowView(int mode) override;
    void PreparePage(int newScan) override;
    void DisableViews() override;
    void OnScanComplete() override;
    void ResetSelectionLabel() override;

    void ShowResultControls(int show);
    void OnViewByType() { ShowClassifiedView(RESULT_MODE_BY_TYPE); }
    void OnViewByCreateTime() { ShowClassifiedView(RESULT_MODE_BY_CREATE_TIME); }
    void OnViewByModifyTime() { ShowClassifiedView(RESULT_MODE_BY_FIX_TIME); }
    void OnFilter();
    void OnRecover();
    void OnBack();
    void OnThumbnailView();
    void OnListView();
    void OnVideoHelp();
    // WM_VIEW_CHECK_CHANGED: the checked files' count and size, summed now.
    void OnSelectionChanged();

    int PageMode() const { return m_pageMode; }
    int PanelTop() const { return m_panelTop; }
    int RowTop() const { return m_rowTop; }
    uint32_t SelectedCount() const { return m_selectedCount; }
    uint64_t SelectedBytes() const { return m_selectedBytes; }
    CScanProgressDlg* ProgressPanel() const { return m_panel; }
    CFdrDlg* View(int index) const { return m_views[size_t(index)]; }
    // The view of a result mode (-2 to 2), or null.
    CFdrDlg* ViewOfMode(int mode) const;
    QAbstractButton* Control(int id) const;
    CTransparentStatic* SelectionLabel() const { return m_selection; }
    CTransparentStatic* DeviceLabel() const { return m_deviceLabel; }

    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    void ShowClassifiedView(int mode);
    void ShowOnlyView(int mode);
    void PlaceButtons(int cx, int cy);
    void LoadTexts();
    void ReportRebuiltVideos(uint32_t typeFolder, bool mts);
    void CheckCameraFragments();

    CScanProgressDlg* m_panel = nullptr;
    std::array<CFdrDlg*, 5> m_views{};
    CSkinButton* m_byPath = nullptr;
    CSkinButton* m_byType = nullptr;
    CSkinButton* m_byCreateTime = nullptr;
    CSkinButton* m_byModifyTime = nullptr;
    CSkinButton* m_filter = nullptr;
    CBmpButton* m_listView = nullptr;
    CBmpButton* m_thumbnailView = nullptr;
    CTransparentStatic* m_deviceLabel = nullptr;
    CTransparentStatic* m_selection = nullptr;
    CSkinButton* m_back = nullptr;
    CSkinButton* m_recover = nullptr;
    CSkinButton* m_videoHelp = nullptr;
    int m_pageMode = kNoMode;
    uint32_t m_selectedCount = 0;
    uint64_t m_selectedBytes = 0;
    int m_panelTop = 0;
    int m_rowTop = 0;
    bool m_selectionPending = false;
};
