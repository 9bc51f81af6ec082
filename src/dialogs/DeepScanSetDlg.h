// The deep-scan settings: a modal dialog with two pages behind two tabs,
// the general page (scan range, priority range, the scan's options) and
// the file-type page (the file-type check tree). OK checks the ranges and
// stores everything; Close stores nothing. The scan starts either way.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "dialogs/FileFormatTree.h"
#include "scan/core/ScanTypes.h"

#include <array>

class CDeepScanSetDlg;

class CDeepScanNormalSetDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    enum ControlId {
        IDC_SCAN_START = 1078,
        IDC_SCAN_SIZE = 1079,
        IDC_PRIORITY_START = 1080,
        IDC_PRIORITY_SIZE = 1081,
        IDC_SCAN_START_UNIT = 1070,
        IDC_SCAN_SIZE_UNIT = 1072,
        IDC_PRIORITY_START_UNIT = 1075,
        IDC_PRIORITY_SIZE_UNIT = 1077,
    };
    // The option boxes in the order of DeepScanParams' first eleven bytes.
    static constexpr int kOptionCount = 11;

    CDeepScanNormalSetDlg(const DeepScanParams& params, QWidget* parent);
    CSkinEdit* Edit(int id) const;
    CTransparentStatic* UnitLabel(int id) const;
    // The box of an option (0 = ClusterAlignedStarts ... 10 = ShowWhileScanning).
    CSkinCRButton* OptionBox(int option) const { return m_options[size_t(option)]; }
    // Checks the fields and fills out; false after the message was shown.
    bool ApplySettings(DeepScanParams& out);
    // The message a typed text gets while typing: its key, or empty.
    static const char* TypingErrorKey(int editId);

    // The stretch of the page's top edge left open under its tab.
    void SetTabGap(int from, int to) { m_gapFrom = from, m_gapTo = to; }

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    void OnEditChanged(int editId);

    int m_gapFrom = 16, m_gapTo = 89;

    DeepScanParams m_params;
    std::array<CSkinEdit*, 4> m_edits{};
    std::array<CTransparentStatic*, 4> m_labels{};
    std::array<CTransparentStatic*, 4> m_units{};
    std::array<CSkinCRButton*, kOptionCount> m_options{};
};

class CDeepScanFileSetDlg : public CSkinChildDialog {
    Q_OBJECT
public:
    explicit CDeepScanFileSetDlg(QWidget* parent);
    CFileFormatTreeCtrl* Tree() const { return m_tree; }
    void SetTabGap(int from, int to) { m_gapFrom = from, m_gapTo = to; }

protected:
    void LayoutControls(int cx, int cy) override;
    void DrawExtraBackground(QPainter& background) override;

private:
    CFileFormatTreeCtrl* m_tree;
    int m_gapFrom = 96, m_gapTo = 169;
};

class CDeepScanSetDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId {
        IDC_GENERAL_TAB = 1067,
        IDC_FILE_TAB = 1068,
        IDC_REFERENCE = 3,
        IDC_OK = 1,
        IDC_CLOSE = 2,
        IDC_NOTE = 1084,
    };

    // The parameters to edit (filled by InitDeepScanParams).
    explicit CDeepScanSetDlg(const DeepScanParams& params, QWidget* parent = nullptr);

    CDeepScanNormalSetDlg* GeneralPage() const { return m_general; }
    CDeepScanFileSetDlg* FilePage() const { return m_filePage; }
    CSkinButton* Button(int id) const;
    void OnGeneralTab();
    void OnFileTab();
    // Stores the parameters, the file types and the scan region; stays
    // open when a field is not valid.
    void OnOkButton();

private:
    CSkinButton* m_generalTab;
    CSkinButton* m_fileTab;
    CSkinButton* m_reference;
    CSkinButton* m_ok;
    CSkinButton* m_close;
    CTransparentStatic* m_note;
    CDeepScanNormalSetDlg* m_general;
    CDeepScanFileSetDlg* m_filePage;
};
