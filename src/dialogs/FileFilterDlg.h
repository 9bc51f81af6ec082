// The file filter dialog: a name key, a size range in kilobytes and date
// ranges, edited on a copy of the found-file filter. The found-file page
// opens it from its filter command (RunFileFilterDialog) and applies the
// filter when the user accepts it.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "results/FileFilter.h"

#include <QDateEdit>

#include <array>

// A size in kilobytes in readable units: above 1048576 KB "%.2f(GB)", up
// to 1024 KB "%u(KB)", else "%.2f(MB)".
QString FormatSizeKb(uint32_t kb);
// The size check of the size edits: 1 when the text is empty or at most 9
// decimal digits below 140000000, with readable = FormatSizeKb of the value
// (empty for an empty text); else 0.
int ParseSizeKbText(const QString& text, QString& readable);

// The dates the pickers offer: what a packed date can hold.
QDate FilterDateMin();
QDate FilterDateMax();
// A packed local date-time as a picker's date (1980-01-01 when it cannot be
// converted) and a picker's date as the start (00:00:00) or end (23:59:59)
// of that day.
QDate PackedToFilterDate(uint32_t packed);
uint32_t FilterDateToPacked(const QDate& date, bool endOfDay);

class CFileFilterSetDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId {
        IDC_SIZE_MIN = 1087,
        IDC_SIZE_MAX = 1088,
        IDC_NAME_LABEL = 1089,
        IDC_NAME = 1090,
        IDC_SIZE_LABEL = 1091,
        IDC_SIZE_MIN_TEXT = 1092,
        IDC_SIZE_MAX_TEXT = 1102,
        IDC_CREATE_FROM = 1093,
        IDC_CREATE_TO = 1095,
        IDC_FIX_FROM = 1096,
        IDC_FIX_TO = 1098,
        IDC_ACCESS_FROM = 1103,
        IDC_ACCESS_TO = 1105,
    };
    // Which date range: creation, modification, access (hidden).
    enum Range { kCreate = 0, kModify = 1, kAccess = 2 };

    CFileFilterSetDlg(const FileFilter& filter, QWidget* parent = nullptr);

    // The record: as it came in, or the accepted values after OK.
    const FileFilter& Filter() const { return m_filter; }
    void OnOkButton();

    CSkinEdit* NameEdit() const { return m_name; }
    CSkinEdit* SizeEdit(int i) const { return m_sizeEdits[size_t(i)]; }
    CTransparentStatic* SizeText(int i) const { return m_sizeTexts[size_t(i)]; }
    QDateEdit* DateEdit(Range range, int i) const { return m_dates[size_t(range)][size_t(i)]; }
    CSkinButton* OkButton() const { return m_ok; }
    CSkinButton* CancelButton() const { return m_cancel; }

private:
    void OnSizeEdited(int i);
    bool Validate();
    // The value of a size edit, or the bound as it was when it holds none.
    uint32_t SizeValue(int i, uint32_t current) const;

    FileFilter m_filter;
    CSkinEdit* m_name;
    std::array<CSkinEdit*, 2> m_sizeEdits{};
    std::array<CTransparentStatic*, 2> m_sizeTexts{};
    std::array<QString, 2> m_lastValidSize;
    std::array<std::array<QDateEdit*, 2>, 3> m_dates{};
    CSkinButton* m_ok;
    CSkinButton* m_cancel;
};

// Opens the dialog on a copy of the found-file filter; true when the user
// accepted, the new filter then stored (SetFileFilter).
bool RunFileFilterDialog(QWidget* parent);
