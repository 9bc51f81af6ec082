// The output-folder dialog, opened before found files are copied out: where
// they go, and behind the advanced switch what a read error does to a file.
// OK refuses a folder that cannot take the files (CheckSaveFolder: none
// given, missing, on the device being recovered, not writable, too little
// free space) and keeps the dialog open.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "content/CopyOut.h"

#include <array>
#include <functional>

class CSaveParamDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId {
        IDC_ADVANCED = 3,
        IDC_READ_EMPTY = 1025, // READ_ERROR_EMPTY_FILE
        IDC_READ_KEEP = 1026,  // READ_ERROR_KEEP_PART
        IDC_READ_ALL = 1027,   // READ_ERROR_READ_ALL
        IDC_FOLDER = 1028,
        IDC_SELECT_DIR = 1029,
        IDC_EXISTS_GROUP = 1030,
        IDC_READ_ERROR_GROUP = 1031,
        IDC_PROMPT = 1051,
        IDC_WARNING = 1052,
    };
    // How much taller the advanced settings make the window.
    static constexpr int kAdvancedHeight = 195;

    explicit CSaveParamDlg(QWidget* parent = nullptr);

    // The size of the files to save (the free-space check).
    void SetBytesToSave(uint64_t bytes) { m_bytes = bytes; }
    // What OK accepted.
    const SaveParams& Params() const { return m_params; }

    void OnOkButton();
    void OnSelectDir();
    void OnToggleAdvanced();
    bool IsAdvancedShown() const { return m_advancedShown; }

    CSkinEdit* FolderEdit() const { return m_folder; }
    CSkinButton* SelectDirButton() const { return m_selectDir; }
    CSkinButton* AdvancedButton() const { return m_advanced; }
    CSkinButton* OkButton() const { return m_ok; }
    CSkinButton* CancelButton() const { return m_cancel; }
    // The radio button of a read-error policy (0-2).
    CSkinCRButton* ReadErrorButton(int policy) const { return m_readError[size_t(policy)]; }

    // The folder picker (title, parent -> 1 and the folder); tests replace it.
    using FolderPicker = std::function<int(QString& out, const QString& title, QWidget* parent)>;
    static void SetFolderPicker(FolderPicker picker);

private:
    void ShowAdvanced(bool show);

    CSkinEdit* m_folder;
    CSkinButton* m_selectDir;
    CTransparentStatic* m_prompt;
    CTransparentStatic* m_warning;
    CSxGroupBox* m_existsGroup;
    CTransparentStatic* m_existsNote;
    CSxGroupBox* m_readErrorGroup;
    std::array<CSkinCRButton*, 3> m_readError{};
    CSkinButton* m_advanced;
    CSkinButton* m_ok;
    CSkinButton* m_cancel;
    uint64_t m_bytes = 0;
    bool m_advancedShown = false;
    SaveParams m_params;
};

// The folder accepted last in this run (the dialog starts with it).
QString LastSaveFolder();
void SetLastSaveFolder(const QString& folder);

// Runs the dialog for a save of this many bytes: 1 with the choices when
// the user accepted a folder, 0 when the save is abandoned.
int AskSaveParamsDlg(uint64_t bytes, SaveParams& out, QWidget* parent);
