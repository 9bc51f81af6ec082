/*
 * Lists saved scans from the scan-save index and lets the user resume one, delete one or bind one
 * to another device, and it also provides the device chooser used for that rebinding. CScanSaveDlg
 * builds its rows from LoadScanSaveIdxEntries and skips entries whose data file is gone. Each row
 * stores its entry's index position, so every action maps the selected row back to m_entries and
 * to the index calls that take a position. After a delete or a successful rebind it rebuilds the
 * whole list. CFixSaveDataDlg copies the eligible devices when it opens and hands back the picked
 * copy through ChosenDevice once accepted.
 */
#include "dialogs/ScanSaveDlg.h"

#include <QHeaderView>
#include <QTimer>
#include <sys/stat.h>

#include "Base/SizeText.h"
#include "Base/TextUtil.h"
#include "CkCtrl/UiFonts.h"
#include "config/SysIdentity.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"

namespace {

// Volumes below 2 GiB are not offered as the home of a saved scan.
constexpr uint64_t kMinFixVolumeSectors = 0x400000;

void Notice(QWidget* parent, const QString& text) { CMessageDlg::Show(text, QString(), QString(), parent); }
// True only when the message box reports 1; any other result counts as a refusal.
bool Ask(QWidget* parent, const QString& text, const char* yes, const char* no)
{
    return CMessageDlg::Show(text, kv::Lang(yes), kv::Lang(no), parent) == 1;
}

// An empty path counts as missing without calling stat, and any stat failure, not only a missing
// file, also gives false.
bool Exists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Converts a fixed-size packed text field of an index entry; callers pass the field's sizeof as
// its length.
QString Field(const void* f, size_t bytes) { return kv::Q(PackedText(f, bytes)); }

// Each column pair is a header text and a width in pixels; rows are selected whole and one at a
// time.
void SetUpList(CSkinListCtrl* list, QStandardItemModel& model, const std::vector<std::pair<QString, int>>& columns)
{
    model.setColumnCount(int(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i)
        model.setHeaderData(int(i), Qt::Horizontal, columns[i].first);
    list->setModel(&model);
    list->SetRowHeight(25);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->SetShowSelectionAlways(true);
    for (size_t i = 0; i < columns.size(); ++i)
        list->setColumnWidth(int(i), columns[i].second);
}

// Every cell of a row carries the same value under Qt::UserRole, so the lookup gives the entry
// position (manager) or device index (fix dialog) rather than the row number.
QList<QStandardItem*> Row(const QStringList& cells, int value)
{
    QList<QStandardItem*> row;
    for (const QString& c : cells) {
        auto* item = new QStandardItem(c);
        item->setEditable(false);
        item->setData(value, Qt::UserRole);
        row.push_back(item);
    }
    return row;
}

// Returns the first selected row, or -1 when nothing is selected or the view has no selection
// model.
int Selected(const CSkinListCtrl* list)
{
    const QModelIndexList rows = list->selectionModel() ? list->selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.first().row();
}

} // namespace

// ---------------------------------------------------------------- fix dialog

CFixSaveDataDlg::CFixSaveDataDlg(const ScanSaveIdxEntry& saved, const PartInfoList& records, QWidget* parent)
    : CSkinDialogEx(parent)
{
    setModal(true);
    setFixedSize(663, 471);
    LoadCaptionIcon();
    SetCaption(kv::Lang("FixScanSave"));
    const QFont font = CreateNamedFont(QStringLiteral("MinBtn"));
    // Labels stack from y 45 in 26-pixel steps, so after the three labels y is 123. The prompt
    // then sits at 129 and the list at 159, with height 471 - 159 - 60 = 252, which leaves the
    // bottom for the buttons.
    int y = 45;
    for (const auto& [key, text] : {std::pair{"FixSavedName", Field(saved.userDesc, sizeof saved.userDesc)},
                                    std::pair{"FixSavedDesc", Field(saved.deviceDesc, sizeof saved.deviceDesc)},
                                    std::pair{"FixSavedLink", Field(saved.symLink, sizeof saved.symLink)}}) {
        auto* label = new CTransparentStatic(kv::LabelValue(key, text), this);
        label->SetTextFont(font);
        label->SetSingleLine(true);
        label->setGeometry(20, y, 620, 22);
        y += 26;
    }
    auto* prompt = new CTransparentStatic(kv::Lang("FixChooseDevice"), this);
    prompt->SetTextFont(font);
    prompt->SetSingleLine(true);
    prompt->setGeometry(20, y + 6, 620, 22);

    m_list = new CSkinListCtrl(this);
    m_list->setObjectName(QStringLiteral("FixDeviceList"));
    m_list->setAccessibleName(kv::Lang("FixChooseDevice"));
    SetUpList(m_list, m_model,
              {{kv::Lang("FixColName"), 150}, {kv::Lang("FixColDesc"), 180}, {kv::Lang("FixColLink"), 100},
               {kv::Lang("FixColStart"), 80}, {kv::Lang("FixColSize"), 80}});
    m_list->setGeometry(20, y + 36, 623, 471 - (y + 36) - 60);
    // Two passes put every volume of at least kMinFixVolumeSectors before every disk, whatever the
    // order of records; smaller volumes and other kinds are never offered.
    for (int pass = 0; pass < 2; ++pass)
        for (const PartInfo& d : records) {
            const bool take = pass == 0 ? d.kind == PART_KIND_VOLUME && d.sectorCount >= kMinFixVolumeSectors
                                        : d.kind == PART_KIND_DISK;
            if (!take)
                continue;
            // The row value is the device's position in m_devices, which is pushed right after, so
            // each row value and its device stay paired.
            m_model.appendRow(Row({kv::Q(d.name), kv::Q(d.diskName), kv::Q(d.devicePath),
                                   kv::Q(FormatSectorSize(d.firstSector)), kv::Q(FormatSectorSize(d.sectorCount))},
                                  int(m_devices.size())));
            m_devices.push_back(d);
        }
    m_modify = NewTextButton(this, IDC_MODIFY, kv::Lang("FixModify"), font);
    m_close = NewTextButton(this, IDC_CLOSE, kv::Lang("FixClose"), font);
    m_modify->setGeometry(443, 471 - 45, 95, 28);
    m_close->setGeometry(548, 471 - 45, 95, 28);
    connect(m_modify, &QAbstractButton::clicked, this, &CFixSaveDataDlg::OnModify);
    connect(m_close, &QAbstractButton::clicked, this, &QDialog::reject);
}

CSkinButton* CFixSaveDataDlg::Button(int id) const
{
    return id == IDC_MODIFY ? m_modify : id == IDC_CLOSE ? m_close : nullptr;
}

void CFixSaveDataDlg::OnModify()
{
    // A row must be selected before confirmation is asked, and the stored index is checked so a
    // value outside m_devices shows FixIndexError instead of being used.
    const int row = Selected(m_list);
    if (row < 0) {
        Notice(this, kv::Lang("FixSelectDevice"));
        return;
    }
    if (!Ask(this, kv::Lang("FixSureModify"), "OK", "Cancel"))
        return;
    const int value = m_model.item(row)->data(Qt::UserRole).toInt();
    if (value < 0 || size_t(value) >= m_devices.size()) {
        Notice(this, kv::Lang("FixIndexError"));
        return;
    }
    // Copies the device so ChosenDevice stays valid after the list is gone; accept ends exec with
    // Accepted.
    m_chosen = m_devices[size_t(value)];
    accept();
}

// ---------------------------------------------------------------- manager

CScanSaveDlg::CScanSaveDlg(const PartInfoList& records, QWidget* parent) : CSkinDialogEx(parent), m_records(records)
{
    setModal(true);
    setFixedSize(866, 376);
    LoadCaptionIcon();
    SetCaption(kv::Lang("LoadScanSave"));
    const QFont font = CreateNamedFont(QStringLiteral("MinBtn"));
    m_list = new CSkinListCtrl(this);
    m_list->setObjectName(QStringLiteral("SavedScanList"));
    m_list->setAccessibleName(kv::Lang("LoadScanSave"));
    // This layout must match the cells FillList appends: time, then the mode column only when the
    // brand check is zero, then share, read rate, description and path.
    std::vector<std::pair<QString, int>> columns = {{kv::Lang("ScanSaveTime"), 140}};
    const bool drevik = IsDrevikBrand() != 0;
    if (!drevik)
        columns.push_back({kv::Lang("RecoveryMode"), 110});
    columns.insert(columns.end(), {{kv::Lang("PercentScanned"), 90},
                                   {kv::Lang("ReadSuccessRate"), 90},
                                   {kv::Lang("DevDesc"), 150},
                                   {kv::Lang("SavePath"), 250}});
    SetUpList(m_list, m_model, columns);
    m_list->setGeometry(15, 45, 836, 270);
    m_delete = NewTextButton(this, IDC_DELETE, kv::Lang("Delete"), font);
    m_fix = NewTextButton(this, IDC_FIX, kv::Lang("Fix"), font);
    m_load = NewTextButton(this, IDC_LOAD, kv::Lang("Resume"), font);
    m_cancel = NewTextButton(this, IDC_CANCEL, kv::Lang("Cancel"), font);
    m_delete->setGeometry(15, 328, 95, 30);
    m_fix->setGeometry(120, 328, 95, 30);
    m_load->setGeometry(651, 328, 95, 30);
    m_cancel->setGeometry(756, 328, 95, 30);
    m_fix->setVisible(!drevik);
    connect(m_load, &QAbstractButton::clicked, this, &CScanSaveDlg::OnLoad);
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(m_delete, &QAbstractButton::clicked, this, &CScanSaveDlg::OnDelete);
    connect(m_fix, &QAbstractButton::clicked, this, &CScanSaveDlg::OnFix);
    connect(m_list, &QAbstractItemView::doubleClicked, this, &CScanSaveDlg::OnLoad);
    // Default runner: opens the modal chooser over this dialog's copy of the records and writes
    // the chosen copy to device only when it is accepted.
    runFixDialog = [this](const ScanSaveIdxEntry& saved, PartInfo& device) {
        CFixSaveDataDlg dlg(saved, m_records, this);
        if (dlg.exec() != QDialog::Accepted)
            return false;
        device = dlg.ChosenDevice();
        return true;
    };
    FillList();
}

CSkinButton* CScanSaveDlg::Button(int id) const
{
    switch (id) {
    case IDC_LOAD: return m_load;
    case IDC_CANCEL: return m_cancel;
    case IDC_DELETE: return m_delete;
    case IDC_FIX: return m_fix;
    default: return nullptr;
    }
}

QString CScanSaveDlg::RecoveryModeName(int scanOp)
{
    // Index 0 is unused; scanOp 1 to 6 map to these keys, and any other value, such as 0 or 7,
    // gives an empty string.
    static const char* const kKeys[] = {nullptr, "ModeDeep", "ModeDelete", "ModeFormat", "ModeUsb", "ModeRecycle",
                                        "ModeDisk"};
    return scanOp >= 1 && scanOp <= 6 ? kv::Lang(kKeys[scanOp]) : QString();
}

void CScanSaveDlg::FillList()
{
    // Rows and m_entries are both cleared, so a rebuild never mixes old and new positions.
    m_model.removeRows(0, m_model.rowCount());
    m_entries.clear();
    // A damaged index keeps its whole entries; the user hears of it once the
    // list is up.
    if (RepairScanSaveIdxFile())
        QTimer::singleShot(0, this, [this] { Notice(this, kv::Lang("ScanSaveIdxRepaired")); });
    // Entries are loaded after the repair, so the list reads the repaired index.
    LoadScanSaveIdxEntries(m_entries);
    const bool modeColumn = IsDrevikBrand() == 0;
    // The row value is the position i. For example, if entry 1 of three has lost its data file,
    // the two rows carry 0 and 2.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const ScanSaveIdxEntry& e = m_entries[i];
        // Entries whose data file is gone get no row; a row keeps the index
        // position of its entry.
        if (!Exists(ScanSaveDataPath(e)))
            continue;
        QStringList cells = {Field(e.dateText, sizeof e.dateText)};
        if (modeColumn)
            cells << RecoveryModeName(e.scanOp);
        cells << Field(e.scannedShare, sizeof e.scannedShare) << Field(e.readRate, sizeof e.readRate)
              << Field(e.userDesc, sizeof e.userDesc) << kv::Q(kv::W(ScanSaveDataPath(e)));
        m_model.appendRow(Row(cells, int(i)));
    }
}

int CScanSaveDlg::SelectedRow() const { return Selected(m_list); }

// Gives -1 for a row outside the model.
int CScanSaveDlg::EntryOfRow(int row) const
{
    return row >= 0 && row < m_model.rowCount() ? m_model.item(row)->data(Qt::UserRole).toInt() : -1;
}

// Tests each known device against the entry through MatchScanSaveIdxEntry with a one-entry list;
// pos is scratch output that is not read afterwards.
bool CScanSaveDlg::FindSavedDevice(const ScanSaveIdxEntry& entry) const
{
    size_t pos = 0;
    for (const PartInfo& d : m_records)
        if (MatchScanSaveIdxEntry({entry}, d, pos))
            return true;
    return false;
}

int CScanSaveDlg::CheckLoadable(int row)
{
    // The data file is checked again because it may have been removed since the list was filled.
    const ScanSaveIdxEntry& e = m_entries[size_t(EntryOfRow(row))];
    const std::string data = ScanSaveDataPath(e);
    if (!Exists(data)) {
        Notice(this, kv::LabelValue("LoadSSFNoSave", kv::Q(kv::W(data))));
        return 0;
    }
    const std::string source = kv::U8(PackedText(e.sourcePath, sizeof e.sourcePath));
    // Folder, desktop and image-file scans need their source path to exist; every other kind needs
    // a known device that matches the saved entry.
    switch (e.partKind) {
    case PART_KIND_FOLDER:
    case PART_KIND_DESKTOP:
    case PART_KIND_IMAGE_FILE:
        if (!Exists(source)) {
            Notice(this, kv::LabelValue("LoadSSFNoLocal", kv::Q(kv::W(source))));
            return 0;
        }
        return 1;
    default:
        if (!FindSavedDevice(e)) {
            Notice(this, kv::Lang("LoadSSFNoDev"));
            return 0;
        }
        return 1;
    }
}

void CScanSaveDlg::OnLoad()
{
    // Selection, loadability and confirmation are checked in this order, and only when all three
    // pass is the entry copied for ChosenEntry.
    const int row = SelectedRow();
    if (row < 0) {
        Notice(this, kv::Lang("SelScanSave"));
        return;
    }
    if (!CheckLoadable(row))
        return;
    const ScanSaveIdxEntry& e = m_entries[size_t(EntryOfRow(row))];
    if (!Ask(this, kv::LangFill("SureLoadScanSave", {Field(e.dateText, sizeof e.dateText)}), "Yes", "No"))
        return;
    m_chosen = e;
    accept();
}

void CScanSaveDlg::OnDelete()
{
    const int row = SelectedRow();
    if (row < 0) {
        Notice(this, kv::Lang("SelScanSave"));
        return;
    }
    // DeleteScanSaveIdxEntry takes the index position, not the row number; the two differ once
    // FillList has skipped an earlier entry.
    const int pos = EntryOfRow(row);
    const ScanSaveIdxEntry& e = m_entries[size_t(pos)];
    if (!Ask(this, kv::LangFill("SureDelScanSave", {Field(e.dateText, sizeof e.dateText)}), "Yes", "No"))
        return;
    if (!DeleteScanSaveIdxEntry(size_t(pos))) {
        Notice(this, kv::Lang("DelFailed"));
        return;
    }
    // The rows after it name entries one place further up now.
    FillList();
    Notice(this, kv::Lang("DelOK"));
}

void CScanSaveDlg::OnFix()
{
    const int row = SelectedRow();
    if (row < 0) {
        Notice(this, kv::Lang("SelScanSave"));
        return;
    }
    const int pos = EntryOfRow(row);
    PartInfo device;
    // An unset runFixDialog makes Fix do nothing, and cancelling the chooser also leaves the index
    // untouched.
    if (!runFixDialog || !runFixDialog(m_entries[size_t(pos)], device))
        return;
    // Rebinds by index position; the list is read again from the index only when the rebind
    // succeeds.
    const bool ok = RebindScanSaveEntry(size_t(pos), device);
    Notice(this, kv::Lang(ok ? "FixDone" : "FixFailed"));
    if (ok)
        FillList();
}
