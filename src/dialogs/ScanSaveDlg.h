// The saved-scan manager, where the user picks a saved scan to resume,
// deletes saved scans or binds one to another device, and the device fix
// dialog that chooses that device.
#pragma once

#include <QStandardItemModel>

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "CkCtrl/SkinListCtrl.h"
#include "ScanSave/ScanSaveIndex.h"
#include "device/PartInfo.h"

class CFixSaveDataDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId { IDC_LIST = 1041, IDC_MODIFY = 1138, IDC_CLOSE = 1139 };
    // Offers the volumes of at least 2 GiB and all disks of the records.
    CFixSaveDataDlg(const ScanSaveIdxEntry& saved, const PartInfoList& records, QWidget* parent);
    // The chosen device after OK: a copy made when the dialog opened, so a
    // device list rebuilt meanwhile changes nothing.
    const PartInfo& ChosenDevice() const { return m_chosen; }
    CSkinListCtrl* List() const { return m_list; }
    CSkinButton* Button(int id) const;
    void OnModify();

private:
    CSkinListCtrl* m_list;
    QStandardItemModel m_model;
    CSkinButton* m_modify;
    CSkinButton* m_close;
    PartInfoList m_devices; // one per row
    PartInfo m_chosen;
};

class CScanSaveDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId { IDC_LIST = 1041, IDC_LOAD = 1, IDC_CANCEL = 2, IDC_DELETE = 1123, IDC_FIX = 1124 };
    // records: the devices the panel knows, offered when a saved scan is
    // bound to another device.
    CScanSaveDlg(const PartInfoList& records, QWidget* parent);

    // After OK: the entry Load accepted.
    const ScanSaveIdxEntry& ChosenEntry() const { return m_chosen; }
    CSkinListCtrl* List() const { return m_list; }
    CSkinButton* Button(int id) const;
    int RowCount() const { return m_model.rowCount(); }
    // The index position of a row's entry.
    int EntryOfRow(int row) const;

    // The name of a scan operation in the recovery-mode column.
    static QString RecoveryModeName(int scanOp);
    // 1 when the row's saved scan can be opened now; otherwise 0 after the
    // message that says why.
    int CheckLoadable(int row);
    void OnLoad();
    void OnDelete();
    void OnFix();
    void FillList();

    // Runs the fix dialog (tests replace it): true with the chosen device.
    std::function<bool(const ScanSaveIdxEntry& saved, PartInfo& device)> runFixDialog;

private:
    int SelectedRow() const;
    bool FindSavedDevice(const ScanSaveIdxEntry& entry) const;

    CSkinListCtrl* m_list;
    QStandardItemModel m_model;
    CSkinButton* m_load;
    CSkinButton* m_cancel;
    CSkinButton* m_delete;
    CSkinButton* m_fix;
    PartInfoList m_records;
    ScanSaveIdxEntries m_entries;
    ScanSaveIdxEntry m_chosen{};
};
