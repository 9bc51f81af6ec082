// The rename dialog for one found file or folder, and the views' rename
// command built on it. A found name becomes a file name when it is copied
// out, so the dialog refuses what could not be one.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"

#include <cstdint>

// True for a name the dialog accepts: not empty, not "." or "..", without
// '/', '\' or control characters.
bool IsAcceptableFoundName(const QString& name);

class CFixFileInfoDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId { IDC_NAME = 1110, IDC_NAME_LABEL = 1122 };

    explicit CFixFileInfoDlg(QWidget* parent = nullptr);
    void SetName(const QString& name);
    // The accepted name after OK.
    QString Name() const { return m_nameText; }
    void OnOkButton();

    CSkinEdit* NameEdit() const { return m_edit; }
    CSkinButton* OkButton() const { return m_ok; }
    CSkinButton* CancelButton() const { return m_cancel; }

private:
    QString m_nameText;
    CSkinEdit* m_edit;
    CSkinButton* m_ok;
    CSkinButton* m_cancel;
};

// The views' rename command: the dialog, then the result set renames the
// node and the user hears whether it did ("RenameOK", "RenameFailed").
void RenameFoundNode(uint32_t entry, uint32_t id, QWidget* parent);
// Makes it the views' rename action (ViewActions).
void InstallRenameAction();
