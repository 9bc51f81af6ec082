/*
 * The deep-scan settings dialog has a general page, a file-type page and two tab buttons that show
 * one page at a time. The general page works on a copy of the given parameters. It shows the four
 * range fields with a size in GB, and the option bytes as check boxes. ApplySettings parses the
 * fields against g_CurrentDevice's device size and writes the boxes back, keeping fixed values. OK
 * stores the result in g_DeepScanParams, marks it set, saves the tree's file types and narrows
 * g_CurrentDevice to the chosen scan range.
 */
#include "dialogs/DeepScanSetDlg.h"

#include "CkCtrl/ShellUtil.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ScanStartRules.h"
#include "scan/ScanRun.h"

#include <QPainter>
#include <QRegularExpressionValidator>

namespace {

// Ties an edit's id to its unit label's id and its language keys.
struct RangeField {
    int edit, unit;
    const char* label;      // language key
    const char* typingError; // language key shown while typing
};
// The index order (scan start, scan size, priority start, priority size) is shared by m_edits,
// m_labels, m_units, the constructor's values array and ApplySettings' ScanRangeInput.
constexpr RangeField kRangeFields[4] = {
    {CDeepScanNormalSetDlg::IDC_SCAN_START, CDeepScanNormalSetDlg::IDC_SCAN_START_UNIT, "ScanStartSector", "ScanLbaErr"},
    {CDeepScanNormalSetDlg::IDC_SCAN_SIZE, CDeepScanNormalSetDlg::IDC_SCAN_SIZE_UNIT, "ScanSectorCount", "ScanRangeErr"},
    {CDeepScanNormalSetDlg::IDC_PRIORITY_START, CDeepScanNormalSetDlg::IDC_PRIORITY_START_UNIT, "PriorityStartSector",
     "PriorityLbaInputErr"},
    {CDeepScanNormalSetDlg::IDC_PRIORITY_SIZE, CDeepScanNormalSetDlg::IDC_PRIORITY_SIZE_UNIT, "PrioritySectorCount",
     "PriorityRangeInputErr"},
};

// The option boxes, in the order of the option bytes they set.
constexpr const char* kOptionKeys[CDeepScanNormalSetDlg::kOptionCount] = {
    "OptClusterAligned", "OptShowAllFiles", "OptAnalyseFat",  "OptAnalyseNtfs", "OptAnalyseExfat",     "OptAnalyseGpt",
    "OptRereadFailed",   "OptExactOffice",  "OptFixNames",    "OptDropKnown",   "OptShowWhileScanning",
};
// The first eight bytes may hold a fixed value (2 or more) that OK keeps.
constexpr int kFixableOptions = 8;

// Entry i is the byte that option box i (id 1082 + i) shows and sets.
constexpr uint8_t DeepScanParams::*kOptionBytes[CDeepScanNormalSetDlg::kOptionCount] = {
    &DeepScanParams::ClusterAlignedStarts, &DeepScanParams::ShowAllFiles,        &DeepScanParams::AnalyseFat,
    &DeepScanParams::AnalyseNtfs,          &DeepScanParams::AnalyseExfat,        &DeepScanParams::AnalyseGpt,
    &DeepScanParams::RereadFailedReads,    &DeepScanParams::ExactOfficeAnalysis, &DeepScanParams::FixIllegalNames,
    &DeepScanParams::DropKnownFiles,       &DeepScanParams::ShowWhileScanning,
};

// Returns a reference, so writing through it changes p.
uint8_t& OptionByte(DeepScanParams& p, int option) { return p.*kOptionBytes[option]; }

// A sector count shifted right by 21 gives whole GB at 512-byte sectors, truncated: 3,000,000
// sectors show "1(GB)".
QString UnitText(uint64_t sectors) { return QStringLiteral("%1(GB)").arg(unsigned(sectors >> 21)); }

// A 1-pixel frame round a page whose top edge leaves a gap under its tab.
void DrawPageFrame(QPainter& p, const QSize& size, int gapFrom, int gapTo)
{
    p.setPen(FromColorRef(0xCFCCCA));
    // Lines are drawn on the last pixel column and row, one less than the size.
    const int r = size.width() - 1, b = size.height() - 1;
    // The top edge is drawn in two parts, leaving gapFrom to gapTo open under the tab.
    p.drawLine(0, 0, gapFrom, 0);
    p.drawLine(gapTo, 0, r, 0);
    p.drawLine(0, 0, 0, b);
    p.drawLine(r, 0, r, b);
    p.drawLine(0, b, r, b);
}

void ShowNotice(const QString& text, QWidget* parent) { CMessageDlg::Show(text, QString(), QString(), parent); }

} // namespace

// ---------------------------------------------------------------- general page

CDeepScanNormalSetDlg::CDeepScanNormalSetDlg(const DeepScanParams& params, QWidget* parent)
    : CSkinChildDialog(parent), m_params(params)
{
    const QFont font = CreateNamedFont(QStringLiteral("MinBtn"));
    const uint64_t values[4] = {params.scanFirstSector, params.scanSectorCount, params.priorityFirstSector,
                                params.priorityLength};
    for (size_t i = 0; i < 4; ++i) {
        const RangeField& f = kRangeFields[i];
        m_labels[i] = new CTransparentStatic(kv::Lang(f.label), this);
        m_labels[i]->SetTextFont(font);
        m_labels[i]->SetSingleLine(true);
        m_edits[i] = new CSkinEdit(this);
        m_edits[i]->setFont(font);
        m_edits[i]->setAccessibleName(m_labels[i]->Text());
        // The first text is the plain number. Its unit label shows GB until an edit replaces it
        // with the unit ParseSectorField returns.
        m_edits[i]->setText(QString::number(values[i]));
        // The priority fields take digits only.
        if (i >= 2)
            m_edits[i]->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")),
                                                                     m_edits[i]));
        m_units[i] = new CTransparentStatic(UnitText(values[i]), this);
        m_units[i]->SetTextFont(font);
        m_units[i]->SetSingleLine(true);
        // textEdited fires only for the user's typing, so the setText above does not run the
        // check. The field's id is captured, not its index.
        connect(m_edits[i], &QLineEdit::textEdited, this, [this, id = f.edit] { OnEditChanged(id); });
    }
    for (int i = 0; i < kOptionCount; ++i) {
        auto* box = new CSkinCRButton(CSkinCRButton::kCheckBox, this, 1082 + i);
        box->setText(kv::Lang(kOptionKeys[i]));
        box->setAccessibleName(box->text());
        box->setFont(font);
        const uint8_t value = OptionByte(m_params, i);
        // Bit 0 sets the check, so a fixed value of 3 shows a checked box that cannot be changed.
        box->SetCheck(value & 1);
        // A fixed value is kept by OK whatever the box says, so its box
        // cannot be changed.
        box->setEnabled(!(i < kFixableOptions && value >= 2));
        m_options[size_t(i)] = box;
    }
}

CSkinEdit* CDeepScanNormalSetDlg::Edit(int id) const
{
    for (size_t i = 0; i < 4; ++i)
        if (kRangeFields[i].edit == id)
            return m_edits[i];
    return nullptr;
}

CTransparentStatic* CDeepScanNormalSetDlg::UnitLabel(int id) const
{
    for (size_t i = 0; i < 4; ++i)
        if (kRangeFields[i].unit == id)
            return m_units[i];
    return nullptr;
}

// An unknown edit id gives an empty key.
const char* CDeepScanNormalSetDlg::TypingErrorKey(int editId)
{
    for (const RangeField& f : kRangeFields)
        if (f.edit == editId)
            return f.typingError;
    return "";
}

void CDeepScanNormalSetDlg::OnEditChanged(int editId)
{
    for (size_t i = 0; i < 4; ++i) {
        if (kRangeFields[i].edit != editId)
            continue;
        uint64_t value = 0;
        std::u16string unit;
        // The edit keeps what was typed either way.
        if (ParseSectorField(kv::ToW(m_edits[i]->text()), value, unit))
            m_units[i]->SetText(kv::Q(unit));
        else
            ShowNotice(kv::Lang(kRangeFields[i].typingError), this);
        m_units[i]->update();
    }
}

bool CDeepScanNormalSetDlg::ApplySettings(DeepScanParams& out)
{
    // Starting from the copy keeps every value this page does not edit.
    out = m_params;
    const ScanRangeInput input{kv::ToW(m_edits[0]->text()), kv::ToW(m_edits[1]->text()), kv::ToW(m_edits[2]->text()),
                               kv::ToW(m_edits[3]->text())};
    const ScanRangeError error = ReadScanRanges(input, g_CurrentDevice.deviceSectors, out);
    // On a range error the notice shows and false is returned, which leaves the dialog open.
    if (error != ScanRangeError::None) {
        ShowNotice(kv::Lang(ScanRangeErrorKey(error)), this);
        return false;
    }
    for (int i = 0; i < kOptionCount; ++i) {
        uint8_t& byte = OptionByte(out, i);
        if (i < kFixableOptions && byte >= 2)
            continue;
        byte = m_options[size_t(i)]->GetCheck() ? 1 : 0;
    }
    return true;
}

void CDeepScanNormalSetDlg::LayoutControls(int, int)
{
    // There is nothing to place until the constructor has made the boxes.
    if (!m_options[0])
        return;
    for (size_t i = 0; i < 4; ++i) {
        // Field rows sit 26 pixels apart at y 10, 36, 62 and 88. The boxes start at 118.
        const int y = 10 + 26 * int(i);
        m_labels[i]->setGeometry(15, y, 165, 22);
        m_edits[i]->setGeometry(185, y, 150, 22);
        m_units[i]->setGeometry(343, y, 90, 22);
    }
    // Two columns of boxes under the fields.
    for (int i = 0; i < kOptionCount; ++i)
        m_options[size_t(i)]->setGeometry(i < 6 ? 15 : 255, 118 + 18 * (i % 6), 232, 18);
}

void CDeepScanNormalSetDlg::DrawExtraBackground(QPainter& p) { DrawPageFrame(p, size(), m_gapFrom, m_gapTo); }

// ---------------------------------------------------------------- file-type page

CDeepScanFileSetDlg::CDeepScanFileSetDlg(QWidget* parent) : CSkinChildDialog(parent), m_tree(new CFileFormatTreeCtrl(this))
{
    m_tree->setFont(CreateNamedFont(QStringLiteral("MinBtn")));
    m_tree->FillTree();
}

// The tree fills the page inside an 8-pixel margin.
void CDeepScanFileSetDlg::LayoutControls(int cx, int cy) { m_tree->setGeometry(8, 8, cx - 16, cy - 16); }

void CDeepScanFileSetDlg::DrawExtraBackground(QPainter& p) { DrawPageFrame(p, size(), m_gapFrom, m_gapTo); }

// ---------------------------------------------------------------- dialog

CDeepScanSetDlg::CDeepScanSetDlg(const DeepScanParams& params, QWidget* parent) : CSkinDialogEx(parent)
{
    setModal(true);
    setFixedSize(520, 380);
    LoadCaptionIcon();
    SetCaption(kv::Lang("ParamSet"));
    const QFont font = CreateNamedFont(QStringLiteral("MinBtn"));
    auto makeButton = [&](int id, const QString& text) { return NewTextButton(this, id, text, font); };
    m_generalTab = makeButton(IDC_GENERAL_TAB, kv::Lang("GeneralSet"));
    m_fileTab = makeButton(IDC_FILE_TAB, kv::Lang("FileTypeSet"));
    for (CSkinButton* tab : {m_generalTab, m_fileTab}) {
        tab->SetTextColor(0x000000);
        tab->SetDisabledTextColor(0x99A8AC);
    }
    m_reference = makeButton(IDC_REFERENCE, kv::Lang("ParamHelp"));
    m_ok = makeButton(IDC_OK, kv::Lang("OK"));
    m_close = makeButton(IDC_CLOSE, kv::Lang("Close"));
    m_note = new CTransparentStatic(kv::Lang("ParamNote"), this);
    m_note->SetTextColor(0x0000FF);
    m_note->SetTextFont(font);
    m_note->SetSingleLine(true);

    m_general = new CDeepScanNormalSetDlg(params, this);
    m_filePage = new CDeepScanFileSetDlg(this);
    // Both pages share one place, and the tabs show one of them at a time.
    m_general->setGeometry(10, 70, 500, 230);
    m_filePage->setGeometry(10, 70, 500, 230);
    // The tabs are 75 pixels wide, wider when their text needs it; each
    // page's frame stays open under its own tab.
    const auto tabWidth = [](const CSkinButton* tab) {
        // A tab is its text's width plus 20 pixels, but never narrower than 75.
        return std::max(75, QFontMetrics(tab->font()).horizontalAdvance(tab->text()) + 20);
    };
    m_generalTab->setGeometry(25, 45, tabWidth(m_generalTab), 25);
    // QRect::right() is the last pixel column, so the file tab starts 6 pixels after the general
    // tab ends.
    m_fileTab->setGeometry(m_generalTab->geometry().right() + 6, 45, tabWidth(m_fileTab), 25);
    const QRect g = m_generalTab->geometry(), f = m_fileTab->geometry();
    // The gap is given in page coordinates, with the page at x 10. A 75-wide general tab at x 25
    // (right 99) leaves the frame open from 16 to 89.
    m_general->SetTabGap(g.left() - 9, g.right() - 10);
    m_filePage->SetTabGap(f.left() - 9, f.right() - 10);
    m_note->setGeometry(15, 306, 490, 20);
    m_reference->setGeometry(15, 338, 120, 28);
    m_ok->setGeometry(320, 338, 90, 28);
    m_close->setGeometry(420, 338, 90, 28);

    connect(m_generalTab, &QAbstractButton::clicked, this, &CDeepScanSetDlg::OnGeneralTab);
    connect(m_fileTab, &QAbstractButton::clicked, this, &CDeepScanSetDlg::OnFileTab);
    connect(m_ok, &QAbstractButton::clicked, this, &CDeepScanSetDlg::OnOkButton);
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_reference, &QAbstractButton::clicked, this, [] { OpenUrl(kv::SoftCfg(u"HelpParam")); });
    // The help button shows only when the HelpParam setting is set.
    m_reference->setVisible(!kv::SoftCfg(u"HelpParam").isEmpty());
    // The general page opens in front, its tab marked.
    OnGeneralTab();
    m_ok->setFocus();
}

CSkinButton* CDeepScanSetDlg::Button(int id) const
{
    switch (id) {
    case IDC_GENERAL_TAB: return m_generalTab;
    case IDC_FILE_TAB: return m_fileTab;
    case IDC_REFERENCE: return m_reference;
    case IDC_OK: return m_ok;
    case IDC_CLOSE: return m_close;
    default: return nullptr;
    }
}

namespace {
// A marked tab shows its pressed picture in every state.
void MarkTab(CSkinButton* tab, bool marked)
{
    if (marked)
        tab->SetBitmaps(249, 249, 249, 249, 249);
    else
        tab->SetBitmaps(250, 251, 249, 250, 250);
}
} // namespace

void CDeepScanSetDlg::OnGeneralTab()
{
    MarkTab(m_generalTab, true);
    MarkTab(m_fileTab, false);
    m_general->show();
    m_filePage->hide();
}

void CDeepScanSetDlg::OnFileTab()
{
    MarkTab(m_generalTab, false);
    MarkTab(m_fileTab, true);
    m_filePage->show();
    m_general->hide();
}

void CDeepScanSetDlg::OnOkButton()
{
    DeepScanParams params;
    // Nothing is stored while a range is wrong, and the dialog stays open.
    if (!m_general->ApplySettings(params))
        return;
    g_DeepScanParams = params;
    g_DeepScanParamsSet = 1;
    m_filePage->Tree()->StoreTypes();
    // The run reads the region the user chose.
    g_CurrentDevice.firstSector = params.scanFirstSector;
    g_CurrentDevice.sectorCount = params.scanSectorCount;
    accept();
}
