/*
 * Provides the rename dialog for one found item and installs it as the views' rename command. The
 * accepted name is kept apart from the edit: OnOkButton copies the text only after
 * IsAcceptableFoundName passes, and RenameFoundNode passes that name to the result set and reports
 * the outcome.
 */
#include "dialogs/RenameDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/UiFonts.h"
#include "CkCtrl/ViewActions.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "results/ResultSet.h"

#include <QApplication>

bool IsAcceptableFoundName(const QString& name)
{
    // Rejects empty names and names that would refer to the current or parent folder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Both kinds of path separator, control characters below 0x20 and DEL (0x7F) are refused;
    // spaces and any other characters pass.
    for (QChar c : name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

CFixFileInfoDlg::CFixFileInfoDlg(QWidget* parent) : CSkinDialogEx(parent)
{
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::Lang("Rename"));
    setFixedSize(380, 150);
    const QString nameText = kv::Lang("FileBigName");
    auto* label = new CTransparentStatic(nameText + QStringLiteral(": "), this);
    label->SetTextFont(CreateNamedFont(QStringLiteral("Desc")));
    label->SetAlign(CTransparentStatic::kCenterImage);
    label->setGeometry(20, 52, 70, 26);
    m_edit = new CSkinEdit(this);
    m_edit->setAccessibleName(nameText);
    m_edit->setGeometry(90, 52, 270, 26);
    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));
    m_ok = NewTextButton(this, 1, kv::Lang("OK"), buttonFont);
    m_ok->setGeometry(176, 102, 82, 28);
    m_cancel = NewTextButton(this, 2, kv::Lang("Cancel"), buttonFont);
    m_cancel->setGeometry(278, 102, 82, 28);
    connect(m_ok, &QAbstractButton::clicked, this, &CFixFileInfoDlg::OnOkButton);
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    // Enter in the edit runs the same check as OK.
    connect(m_edit, &QLineEdit::returnPressed, this, &CFixFileInfoDlg::OnOkButton);
    m_edit->setFocus();
    CenterWindowInMain(this, width(), height());
}

void CFixFileInfoDlg::SetName(const QString& name)
{
    m_nameText = name;
    m_edit->setText(name);
}

void CFixFileInfoDlg::OnOkButton()
{
    const QString name = m_edit->text();
    // A refused name keeps the dialog open and leaves Name() unchanged.
    if (!IsAcceptableFoundName(name)) {
        CMessageDlg::Show(kv::Lang("RenameBadName"), QString(), QString(), this);
        m_edit->setFocus();
        return;
    }
    m_nameText = name;
    accept();
}

void RenameFoundNode(uint32_t entry, uint32_t id, QWidget* parent)
{
    CFixFileInfoDlg dlg(parent);
    // Cancel leaves the node as it is and shows no message.
    if (dlg.exec() != QDialog::Accepted)
        return;
    const int renamed = g_ResultSet.RenameNode(entry, id, kv::ToW(dlg.Name()));
    // Any nonzero result from RenameNode counts as success.
    CMessageDlg::Show(kv::Lang(renamed ? "RenameOK" : "RenameFailed"), QString(), QString(), parent);
}

void InstallRenameAction()
{
    ViewActions actions = GetViewActions();
    // Only the rename member is replaced; the other view actions are set back unchanged. The
    // parent is whichever window is active when the command runs.
    actions.rename = [](uint32_t entry, uint32_t id) { RenameFoundNode(entry, id, QApplication::activeWindow()); };
    SetViewActions(std::move(actions));
}
