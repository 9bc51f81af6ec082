// The end-of-recovery dialog: what the copy-out brought back, which files
// did not come out whole and why, which were saved under another name, a
// button that shows the output folder in the desktop's file manager, and
// after a large recovery up to five lines of text and links from the brand
// settings.
#pragma once

#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinDialog.h"
#include "content/CopyOut.h"

#include <QPlainTextEdit>

#include <vector>

// One configured line (brand settings Link1 to Link5, "text*target"); a
// line without a target is a text line.
struct RecoverLinkLine {
    QString text;
    QString target;
};
std::vector<RecoverLinkLine> ReadRecoverLinkLines();

class CSupportSoftDlg : public CSkinDialogEx {
    Q_OBJECT
public:
    enum ControlId {
        IDC_CLOSE = 2,
        IDC_OPEN_FOLDER = 1056,
        IDC_SUMMARY = 1066,
        IDC_HEADING = 1067,
        IDC_PROBLEMS = 1068,
    };
    // Link buttons and text labels in the order lines are given to them.
    static constexpr int kLinkIds[5] = {1054, 1055, 1057, 1058, 1059};
    static constexpr int kTextIds[5] = {1061, 1062, 1063, 1064, 1065};

    CSupportSoftDlg(const RecoveryEndReport& report, const QString& saveFolder, QWidget* parent = nullptr);

    void OnOpenRecoveryFolder();
    // Opens the n-th link target (1-5) when there is one.
    void OnLink(int n);

    CSkinButton* OpenFolderButton() const { return m_openFolder; }
    CSkinButton* CloseButton() const { return m_close; }
    CTransparentStatic* SummaryLabel() const { return m_summary; }
    // Null when every file came out whole.
    QPlainTextEdit* ProblemList() const { return m_problems; }
    // Null when every file and folder kept its own name.
    QPlainTextEdit* RenamedList() const { return m_renamed; }
    // The shown text labels and link buttons, in their order.
    const std::vector<CTransparentStatic*>& TextLines() const { return m_textLines; }
    const std::vector<CHyperlinkButton*>& LinkButtons() const { return m_linkButtons; }
    const QStringList& LinkTargets() const { return m_targets; }

private:
    void PlaceButtons(int w, int h);

    QString m_saveFolder;
    CTransparentStatic* m_heading;
    CTransparentStatic* m_summary;
    QPlainTextEdit* m_problems = nullptr;
    QPlainTextEdit* m_renamed = nullptr;
    std::vector<CTransparentStatic*> m_textLines;
    std::vector<CHyperlinkButton*> m_linkButtons;
    QStringList m_targets;
    CSkinButton* m_openFolder;
    CSkinButton* m_close;
};

// The dialog for a finished run; the folder is the one the files went to.
void ShowRecoveryEndDlg(const RecoveryEndReport& report, const QString& saveFolder, QWidget* parent);
