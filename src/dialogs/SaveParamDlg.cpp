/*
 * Builds the dialog that asks where found files are copied and how a read error treats a file. The
 * last accepted folder and an optional replacement folder picker live in file-scope globals, so
 * they carry over from one dialog instance to the next. The advanced groups sit below the base
 * window height and show only when ShowAdvanced grows the window. OnOkButton checks the folder
 * against the copy source's device and the byte count set before exec, then stores the choices
 * that AskSaveParamsDlg copies out.
 */
#include "dialogs/SaveParamDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/UiFonts.h"
#include "device/PartInfo.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"

namespace {

// Written only by an accepted OK or by SetLastSaveFolder; each new dialog starts its edit with it.
QString g_lastSaveFolder;
// Empty unless SetFolderPicker installs one; OnSelectDir then falls back to BrowseForFolder.
CSaveParamDlg::FolderPicker g_folderPicker;

constexpr int kWidth = 477;
constexpr int kHeight = 195;

} // namespace

QString LastSaveFolder() { return g_lastSaveFolder; }
void SetLastSaveFolder(const QString& folder) { g_lastSaveFolder = folder; }

void CSaveParamDlg::SetFolderPicker(FolderPicker picker) { g_folderPicker = std::move(picker); }

CSaveParamDlg::CSaveParamDlg(QWidget* parent) : CSkinDialogEx(parent)
{
    setModal(true);
    LoadCaptionIcon();
    SetCaption(kv::Lang("PrepairRecoverFile"));
    const QFont textFont = CreateNamedFont(QStringLiteral("Desc"));
    const QFont buttonFont = CreateNamedFont(QStringLiteral("MinBtn"));

    m_prompt = new CTransparentStatic(kv::Lang("SelSaveDir"), this);
    m_prompt->SetTextFont(textFont);
    m_prompt->setGeometry(20, 46, kWidth - 40, 20);
    m_folder = new CSkinEdit(this);
    m_folder->setAccessibleName(kv::Lang("SelSaveDir"));
    m_folder->setText(g_lastSaveFolder);
    m_folder->setGeometry(20, 70, 340, 26);
    m_selectDir = NewTextButton(this, IDC_SELECT_DIR, kv::Lang("SelDir"), buttonFont);
    m_selectDir->setGeometry(370, 69, kWidth - 20 - 370, 28);
    m_warning = new CTransparentStatic(kv::Lang("SaveOtherPart"), this);
    m_warning->SetTextFont(textFont);
    m_warning->SetTextColor(0x0000FF);
    m_warning->setGeometry(20, 102, kWidth - 40, 38);

    m_advanced = NewTextButton(this, IDC_ADVANCED, kv::Lang("AdvSet"), buttonFont);
    m_advanced->setGeometry(20, 150, 110, 28);
    m_ok = NewTextButton(this, 1, kv::Lang("OK"), buttonFont);
    m_ok->SetTextColor(0xFFFFFF);
    m_ok->SetDisabledTextColor(0x99A8AC);
    m_ok->SetBitmaps(374, 373, 373, 374, 374);
    m_ok->setGeometry(kWidth - 20 - 82 - 20 - 82, 150, 82, 28);
    m_cancel = NewTextButton(this, 2, kv::Lang("Cancel"), buttonFont);
    m_cancel->setGeometry(kWidth - 20 - 82, 150, 82, 28);

    // Existing files are never replaced whatever a policy would say: the
    // copy gives a recovered file a numbered name instead, and the group
    // says so rather than offering choices that would not be kept.
    m_existsGroup = new CSxGroupBox(kv::Lang("FileExistsGroup"), this);
    // The groups start at kHeight, just below the base window, so they lie outside it until it
    // grows by kAdvancedHeight; together they end at kHeight + 180, within the 195 added.
    m_existsGroup->setGeometry(20, kHeight, kWidth - 40, 58);
    m_existsNote = new CTransparentStatic(kv::Lang("FileExistsKeepBoth"), m_existsGroup);
    m_existsNote->SetTextFont(textFont);
    m_existsNote->setGeometry(14, 22, kWidth - 40 - 28, 30);
    m_readErrorGroup = new CSxGroupBox(kv::Lang("ReadErrorGroup"), this);
    m_readErrorGroup->setGeometry(20, kHeight + 66, kWidth - 40, 114);
    static const char* const kReadErrorKeys[] = {"ReadErrEmptyFile", "ReadErrKeepPart", "ReadErrReadAll"};
    for (int i = 0; i < 3; ++i) {
        // Radio i gets id IDC_READ_EMPTY + i and shares group 1 with the others, and its index i
        // is the read-error policy value it stands for.
        auto* radio = new CSkinCRButton(CSkinCRButton::kRadio, m_readErrorGroup, IDC_READ_EMPTY + i);
        radio->SetGroup(1);
        radio->setText(kv::Lang(kReadErrorKeys[i]));
        radio->setFont(textFont);
        radio->setGeometry(14, 24 + i * 28, kWidth - 40 - 28, 24);
        m_readError[size_t(i)] = radio;
    }
    // Without the advanced settings a read error keeps what was read.
    m_params.fileExistsPolicy = FILE_EXISTS_OVERWRITE;
    m_params.readErrorPolicy = READ_ERROR_KEEP_PART;
    // The policy value doubles as the radio index, which holds only while the policies are
    // numbered 0 to 2 in the radios' order.
    m_readError[size_t(m_params.readErrorPolicy)]->SetCheck(1);

    // The advanced button shows only when the ShowSaveSet flag is set; ShowAdvanced(false) fixes
    // the base size either way.
    m_advanced->setVisible(kv::SoftFlag(u"ShowSaveSet"));
    ShowAdvanced(false);

    connect(m_ok, &QAbstractButton::clicked, this, &CSaveParamDlg::OnOkButton);
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_selectDir, &QAbstractButton::clicked, this, &CSaveParamDlg::OnSelectDir);
    connect(m_advanced, &QAbstractButton::clicked, this, &CSaveParamDlg::OnToggleAdvanced);
    connect(m_folder, &QLineEdit::returnPressed, this, &CSaveParamDlg::OnOkButton);
    m_folder->setFocus();
    CenterWindowInMain(this, width(), height());
}

void CSaveParamDlg::ShowAdvanced(bool show)
{
    m_advancedShown = show;
    m_existsGroup->setVisible(show);
    m_readErrorGroup->setVisible(show);
    m_advanced->setText(kv::Lang(show ? "GeneralSet" : "AdvSet"));
    m_advanced->setAccessibleName(m_advanced->text());
    setFixedSize(kWidth, kHeight + (show ? kAdvancedHeight : 0));
}

void CSaveParamDlg::OnToggleAdvanced()
{
    // The notice appears only when the advanced settings are being opened, not when they are
    // closed.
    if (!m_advancedShown)
        CMessageDlg::Show(kv::Lang("NormalDontFixAdvSet"), QString(), QString(), this);
    ShowAdvanced(!m_advancedShown);
}

void CSaveParamDlg::OnSelectDir()
{
    QString folder;
    const QString title = kv::Lang("SelPath");
    // A picker returning 0 leaves the edit as it was.
    const int chosen = g_folderPicker ? g_folderPicker(folder, title, this) : BrowseForFolder(folder, title, this);
    if (chosen)
        m_folder->setText(folder);
}

void CSaveParamDlg::OnOkButton()
{
    const QString folder = m_folder->text();
    WString key, message;
    // key goes unused here; only the message is shown, and the dialog stays open with the focus
    // back on the folder.
    if (!CheckSaveFolder(kv::ToW(folder), ResultSetCopySource().Device(), m_bytes, key, message)) {
        CMessageDlg::Show(kv::Q(message), QString(), QString(), this);
        m_folder->setFocus();
        return;
    }
    // The index of a checked radio becomes the policy; with none checked, the earlier value stays.
    for (int i = 0; i < 3; ++i)
        if (m_readError[size_t(i)]->GetCheck())
            m_params.readErrorPolicy = i;
    m_params.folder = kv::ToW(folder);
    // The folder is remembered only after it has passed the check.
    g_lastSaveFolder = folder;
    accept();
}

int AskSaveParamsDlg(uint64_t bytes, SaveParams& out, QWidget* parent)
{
    CSaveParamDlg dlg(parent);
    dlg.SetBytesToSave(bytes);
    // On cancel, out is left untouched and 0 is returned.
    if (dlg.exec() != QDialog::Accepted)
        return 0;
    out = dlg.Params();
    return 1;
}
