/*
 * Shows one folder of one result-set entry as a flat table whose only data is m_rows, a vector of
 * node ids; FoundListModel looks each cell up in the result set, under a ReadGuard, when the view
 * asks for it. OpenPosition stores the entry and folder, and LoadFolder fetches the children and
 * resets the model in one go. It then sorts small folders by name and selects the first picture.
 * Broadcasts reach OnResultEvent and are queued to the GUI thread when another thread sends them.
 * HandleEvent then reloads, repaints or schedules a delayed append of new rows. A check toggle
 * goes to the result set, and the list only repaints when the set broadcasts the change back.
 */
#include "CkCtrl/ExplorerListCtrl.h"

#include "Base/DateTime.h"
#include "Base/TextUtil.h"
#include "Base/UiHooks.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SysIcon.h"
#include "CkCtrl/ViewCommands.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QThread>
#include <QTimer>

#include <unordered_set>

namespace {

// Converts by UTF-16 code units, so surrogate pairs pass through unchanged.
QString Q(WStringView w) { return QString::fromUtf16(w.data(), qsizetype(w.size())); }
WString W(const QString& s) { return WString(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())); }

// Shows the translated text of a language key as a message dialog.
void Tell(const char* key) { ShowMessageDlg(W(kv::LangText(QLatin1String(key)))); }

// New rows of a growing folder are gathered this long before the list
// fetches the folder again: a scan adds files block by block.
constexpr int kAppendDelayMs = 150;

} // namespace

// The rows as a table model: no data of its own, every value comes from the
// result set when it is asked for.
class FoundListModel : public QAbstractTableModel {
public:
    // The model is a child of the list, so it is deleted with it; m_list gives it the rows, entry
    // and set it reads.
    explicit FoundListModel(CExplorerListCtrl* list) : QAbstractTableModel(list), m_list(list) {}

    int rowCount(const QModelIndex& parent) const override
    {
        // A flat table: only the invisible root has rows.
        return parent.isValid() ? 0 : int(m_list->m_rows.size());
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : CExplorerListCtrl::kColumnCount;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        // Language keys, translated on every call, so the headers follow a language change.
        static const char* const kTitles[CExplorerListCtrl::kColumnCount] = {"Name", "Size", "CreateBigTime",
                                                                            "FixBigTime"};
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= CExplorerListCtrl::kColumnCount)
            return {};
        return kv::LangText(QLatin1String(kTitles[section]));
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        // ItemIsUserCheckable is not set; the check toggle reaches setData by a direct call, as
        // keyPressEvent makes.
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // A row past the end of m_rows gives an empty value rather than reading out of range.
        if (!index.isValid() || size_t(index.row()) >= m_list->m_rows.size())
            return {};
        // The guard is held while the node is looked up and formatted, so the pointer from GetNode
        // is only used inside it.
        ResultSet::ReadGuard guard(*m_list->m_set);
        const FileNode* n = m_list->m_set->GetNode(m_list->m_entry, m_list->m_rows[size_t(index.row())]);
        if (!n)
            return {};
        // A row whose node is gone (null) shows as empty in every role.
        switch (role) {
        case Qt::DisplayRole: return m_list->CellText(*n, index.column());
        case Qt::CheckStateRole:
            if (index.column() != 0)
                return {};
            switch (GetCheckState(n)) {
            case CHECK_FULL: return Qt::Checked;
            case CHECK_PART: return Qt::PartiallyChecked;
            default: return Qt::Unchecked;
            }
        // The image-list index (from IconIndex) is given for the name column only.
        case kSkinImageRole: return index.column() == 0 ? m_list->IconIndex(*n) : QVariant();
        default: return {};
        }
    }
    bool setData(const QModelIndex& index, const QVariant&, int role) override
    {
        // A click on the check picture: the result set decides the new state
        // and tells every view, this list included.
        if (role != Qt::CheckStateRole || !index.isValid() || size_t(index.row()) >= m_list->m_rows.size())
            return false;
        // The value passed in is ignored: ToggleCheck picks the new state, and a nonzero result
        // counts as success.
        return m_list->m_set->ToggleCheck(nullptr, m_list->m_entry, m_list->m_rows[size_t(index.row())]) != 0;
    }

    // Swaps the new ids in between the reset calls, so attached views never see m_rows change
    // outside a reset; the old ids die with the parameter.
    void Reset(std::vector<uint32_t> rows)
    {
        beginResetModel();
        m_list->m_rows.swap(rows);
        endResetModel();
    }
    // Adds rows at the end only. For example, with 40 rows shown and 3 more, rows 40 to 42 are
    // announced. An empty batch returns early, because an insert with last below first is not
    // valid.
    void Append(const std::vector<uint32_t>& more)
    {
        if (more.empty())
            return;
        const int first = int(m_list->m_rows.size());
        beginInsertRows(QModelIndex(), first, first + int(more.size()) - 1);
        m_list->m_rows.insert(m_list->m_rows.end(), more.begin(), more.end());
        endInsertRows();
    }

private:
    CExplorerListCtrl* m_list;
};

// The list sorts through SortByColumn on header clicks, not through the model.
CExplorerListCtrl::CExplorerListCtrl(QWidget* parent, ResultSet* set)
    : CSkinListCtrl(parent), m_set(set), m_model(new FoundListModel(this))
{
    InstallFoundViewAccessibility();
    setModel(m_model);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAccessibleName(kv::LangText(QStringLiteral("FileList")));
    connect(header(), &QHeaderView::sectionClicked, this, &CExplorerListCtrl::SortByColumn);
}

// Unregisters only when InitList registered, so the set keeps no pointer to a destroyed view.
CExplorerListCtrl::~CExplorerListCtrl()
{
    if (m_registered)
        m_set->UnregisterView(this);
}

// Must run before the list shows checks or receives broadcasts: it loads the three check pictures
// (indexed by check state in DrawItemCheck, black keyed to transparent), sets the column widths
// and registers with the set once. A repeated call does not register twice.
void CExplorerListCtrl::InitList()
{
    SetRowHeight(25);
    for (int i = 0; i < 3; ++i)
        m_checks[size_t(i)] = kv::KeyToAlpha(ProgramBitmap(i == 0 ? 172 : i == 1 ? 173 : 237), 0x000000);
    LoadCheckImages();
    InitCheckImages(true);
    m_sortColumn = -1;
    const int widths[kColumnCount] = {280, 100, 160, 160};
    for (int c = 0; c < kColumnCount; ++c)
        setColumnWidth(c, widths[c]);
    if (!m_registered) {
        m_set->RegisterView(this);
        m_registered = true;
    }
}

// Negative or too-large rows give 0, which OpenRow and contextMenuEvent treat as no node.
uint32_t CExplorerListCtrl::RowNode(int row) const
{
    return row >= 0 && size_t(row) < m_rows.size() ? m_rows[size_t(row)] : 0;
}

// Rounds to the nearest KB with a remainder above 499 rounding up. For example, 1524 bytes is 1 KB
// plus 500, so it shows 2 KB, while 1500 shows 1 KB. Sizes from 1 to 1023 show as 1 KB. Numbers
// are right-aligned in 7 places, the same width as the two fixed strings.
QString CExplorerListCtrl::FormatSizeKb(uint64_t size)
{
    if (size == 0)
        return QStringLiteral("      0 KB");
    if (size < 1024)
        return QStringLiteral("      1 KB");
    // 5000 bytes: 5000 / 1024 = 4, remainder 904 > 499, so 5 KB.
    const uint64_t kb = size / 1024 + (size % 1024 > 499 ? 1 : 0);
    return QStringLiteral("%1 KB").arg(kb, 7);
}

QString FoundNodeText(const FileNode& n)
{
    // A file known only from the NTFS log may hold another file's data: the
    // user sees that before choosing it.
    if (!n.IsDir() && (n.flags & NODE_LOG_GUESS))
        return QStringLiteral("%1     (%2)").arg(Q(n.Name()), kv::LangText(QStringLiteral("LogGuessed")));
    if (!n.IsDir())
        return Q(n.Name());
    // A folder reads as name, five spaces, then the count of files below it and the translated
    // word, in brackets.
    return QStringLiteral("%1     (%2 %3)")
        .arg(Q(n.Name()))
        .arg(unsigned(n.filesBelow))
        .arg(kv::LangText(QStringLiteral("Files")));
}

QString CExplorerListCtrl::CellText(const FileNode& n, int column) const
{
    switch (column) {
    case kColName: return FoundNodeText(n);
    case kColSize: return FormatSizeKb(n.size);
    case kColCreated: return Q(FormatPackedDateTime(n.createTime));
    case kColModified: return Q(FormatPackedDateTime(n.modifyTime));
    default: return {};
    }
}

// Caches desktop icon index to image-list index, so each distinct icon is drawn and added to the
// image list once, however many rows share it; this is why the method is not const.
int CExplorerListCtrl::IconIndex(const FileNode& n)
{
    // The desktop's icon of the extension, made once per icon of the list.
    CSysIcon& icons = SysIcon();
    const int icon = n.IsDir() ? icons.FolderIndex() : icons.IconIndexOf(Q(n.Name()));
    if (auto it = m_imageOfIcon.constFind(icon); it != m_imageOfIcon.constEnd())
        return *it;
    QImage picture(CSysIcon::kIconSize, CSysIcon::kIconSize, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    {
        // The painter is scoped so it has finished with the picture before AddIcon takes it.
        QPainter p(&picture);
        icons.DrawIconIndex(p, picture.rect(), icon);
    }
    const int image = AddIcon(picture);
    m_imageOfIcon.insert(icon, image);
    return image;
}

// Entries with RESULT_VIEW_FLAG set are read through the view call, and other entries through the
// plain children call.
void CExplorerListCtrl::FetchChildren(std::vector<uint32_t>& ids) const
{
    ids.clear();
    if (IsViewEntry())
        m_set->GetViewChildren(m_entry, m_folder, ids, 0);
    else
        m_set->GetChildren(m_entry, m_folder, ids, 0);
}

void CExplorerListCtrl::OpenPosition(uint32_t entry, uint32_t folder)
{
    m_entry = entry;
    m_folder = folder;
    LoadFolder();
}

// Any previous sort is cleared first, so the header arrow and m_sortColumn match the fetched
// order.
void CExplorerListCtrl::LoadFolder()
{
    m_sortColumn = -1;
    SkinHeader()->SetSortColumn(-1, true);
    std::vector<uint32_t> rows;
    FetchChildren(rows);
    m_model->Reset(std::move(rows));
    if (m_rows.empty())
        return;
    // 9,999 rows are sorted by name; 10,000 stay in fetch order. Because m_sortColumn was just set
    // to -1, this sort is ascending.
    if (m_rows.size() < kAutoSortRows)
        SortByColumn(kColName);
    // The first picture as the rows are shown, else the first row.
    uint32_t first = 0;
    // Given the rows in display order, so "first" follows the sort just done. When no row holds
    // that id, nothing is selected.
    m_set->FindFirstImage(m_entry, m_rows, first);
    for (size_t i = 0; i < m_rows.size(); ++i)
        if (m_rows[i] == first) {
            const QModelIndex index = m_model->index(int(i), 0);
            // ClearAndSelect with Rows replaces any earlier selection with the whole row and makes
            // it current.
            selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            break;
        }
}

// Only adds rows: when the fetch holds no more ids than are shown, nothing changes, even if the
// membership changed. Otherwise ids not yet shown are appended in fetch order.
void CExplorerListCtrl::AppendNewItems()
{
    std::vector<uint32_t> fetched;
    FetchChildren(fetched);
    if (fetched.size() <= m_rows.size())
        return;
    // Rows are never removed or moved here: a list that grows during a scan
    // keeps its order.
    std::unordered_set<uint32_t> have(m_rows.begin(), m_rows.end());
    std::vector<uint32_t> more;
    for (uint32_t id : fetched)
        if (!have.count(id))
            more.push_back(id);
    m_model->Append(more);
}

// A click on the sorted column reverses it; any other column starts ascending. For example,
// clicking Size twice gives ascending (the column differs), then descending (the column matches
// and m_ascending was true).
void CExplorerListCtrl::SortByColumn(int column)
{
    if (m_rows.empty() || column < 0 || column >= kColumnCount)
        return;
    const bool ascending = column != m_sortColumn || !m_ascending;
    // One minute announced per 10,000 rows: 230,000 rows warns of 23.
    const size_t minutes = m_rows.size() / 10000;
    const bool warned = m_rows.size() >= kSortWarnRows;
    if (warned)
        ShowMessageDlg(FormatLangText(W(kv::LangText(QStringLiteral("WaitSortMinute"))),
                                      {kv::W(std::to_string(minutes))}));
    // Sorts a copy: when SortFileIds returns 0, the shown rows, sort state and header stay as they
    // were.
    std::vector<uint32_t> rows = m_rows;
    if (m_set->SortFileIds(m_entry, rows, uint32_t(column), ascending ? 1 : 0)) {
        m_sortColumn = column;
        m_ascending = ascending;
        SkinHeader()->SetSortColumn(column, ascending);
        m_model->Reset(std::move(rows));
    }
    // The done message follows every warned sort, whatever SortFileIds returned.
    if (warned)
        Tell("SortOK");
}

// Keeps m_entry, m_folder and the registration; only the rows and sort state go.
void CExplorerListCtrl::Detach()
{
    m_model->Reset({});
    m_sortColumn = -1;
    SkinHeader()->SetSortColumn(-1, true);
}

// At most one append is pending: events within the 150 ms window share one AppendNewItems.
void CExplorerListCtrl::ScheduleAppend()
{
    if (m_appendScheduled)
        return;
    m_appendScheduled = true;
    // The timer has this as its context, so it does not fire after the list is destroyed.
    QTimer::singleShot(kAppendDelayMs, this, [this] {
        // Cleared before the append, so an event raised during the append schedules a new one.
        m_appendScheduled = false;
        AppendNewItems();
    });
}

// ---------------------------------------------------------------- drawing and mouse

void CExplorerListCtrl::paintEvent(QPaintEvent* event)
{
    // One consistent look at the result set for the whole paint.
    ResultSet::ReadGuard guard(*m_set);
    // The paint reads nodes through the model and DrawItemCheck, all under this one guard.
    CSkinListCtrl::paintEvent(event);
}

// A missing node draws as unchecked; the state indexes m_checks, so it must be 0 to 2.
void CExplorerListCtrl::DrawItemCheck(QPainter& painter, int row) const
{
    if (!CheckPicturesEnabled() || size_t(row) >= m_rows.size())
        return;
    const FileNode* n = m_set->GetNode(m_entry, m_rows[size_t(row)]);
    const int state = n ? GetCheckState(n) : CHECK_NONE;
    const QRect r = CheckRect(row);
    if (r.isValid())
        painter.drawImage(r.topLeft(), m_checks[size_t(state)]);
}

// Runs the base class first so the selection is up to date, then opens the lowest selected row.
// That row need not be the one clicked; with nothing selected, the row is -1 and nothing opens.
void CExplorerListCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    CSkinListCtrl::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    const QModelIndexList selected = selectionModel()->selectedRows();
    int row = -1;
    for (const QModelIndex& i : selected)
        if (row < 0 || i.row() < row)
            row = i.row();
    OpenRow(row);
}

void CExplorerListCtrl::keyPressEvent(QKeyEvent* event)
{
    const int row = currentIndex().isValid() ? currentIndex().row() : -1;
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Select:
        // Ctrl+Space keeps selecting rows.
        if (event->modifiers() & ~Qt::KeypadModifier)
            break;
        // Auto-repeat is ignored, so holding Space toggles once. The event is accepted even when
        // nothing toggled, so the base class never acts on a plain Space.
        if (row >= 0 && !event->isAutoRepeat() && CheckPicturesEnabled())
            m_model->setData(m_model->index(row, 0), QVariant(), Qt::CheckStateRole);
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        OpenRow(row);
        event->accept();
        return;
    default: break;
    }
    CSkinListCtrl::keyPressEvent(event);
}

void CExplorerListCtrl::OpenRow(int row)
{
    if (const uint32_t id = RowNode(row))
        OpenViewNode(*m_set, m_entry, id);
}

// A click on empty space gives id 0, and the menu still opens, with isFolder false and id 0 passed
// to the command.
void CExplorerListCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    const uint32_t id = RowNode(index.isValid() ? index.row() : -1);
    bool isFolder = false;
    if (id) {
        // The guard only covers the folder test, not the menu's modal loop.
        ResultSet::ReadGuard guard(*m_set);
        const FileNode* n = m_set->GetNode(m_entry, id);
        isFolder = n && n->IsDir();
    }
    QMenu menu(this);
    menu.addActions(BuildViewMenu(kCmdShowIcon, isFolder, &menu));
    // The command id is stored in each action's data.
    if (QAction* chosen = menu.exec(event->globalPos()))
        RunViewCommand(*m_set, chosen->data().toInt(), m_entry, id);
}

// ---------------------------------------------------------------- broadcasts

void CExplorerListCtrl::OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // The scan threads change the result set too: their events are handled
    // here later, never waited for.
    if (QThread::currentThread() == thread())
        HandleEvent(event, wParam, lParam);
    else
        QMetaObject::invokeMethod(this, [this, event, wParam, lParam] { HandleEvent(event, wParam, lParam); },
                                  Qt::QueuedConnection);
}

// Classified modes are the range from BY_TYPE to BY_FIX_TIME; their entry is RESULT_VIEW_FLAG ORed
// with the mode, with a negative mode taken as 0.
void CExplorerListCtrl::HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    const bool classified = m_mode >= RESULT_MODE_BY_TYPE && m_mode <= RESULT_MODE_BY_FIX_TIME;
    const uint32_t viewEntry = RESULT_VIEW_FLAG | uint32_t(std::max(m_mode, 0));
    switch (event) {
    case WM_VIEW_OPEN_FOLDER:
        // A classified list follows only its own view entry, and only to a different folder.
        if (classified) {
            if (wParam != viewEntry || lParam == m_folder)
                return;
        } else if ((wParam & RESULT_VIEW_FLAG) || (wParam == m_entry && lParam == m_folder) ||
                   m_mode != m_set->GetMode()) {
            return;
        }
        OpenPosition(classified ? viewEntry : wParam, lParam);
        break;
    case WM_VIEW_CHECK_CHANGED:
    case WM_VIEW_NODE_RENAMED:
        // A rename always repaints, while a check change repaints only for the shown entry.
        if (event == WM_VIEW_NODE_RENAMED || wParam == m_entry)
            viewport()->update();
        break;
    // Loads the root of the list's own view entry, or of the entry the broadcast names.
    case WM_VIEW_RESULTS_READY: OpenPosition(classified ? viewEntry : wParam, NODE_ID_ROOT); break;
    case WM_VIEW_MODE_CHANGED:
        if (int(wParam) == m_mode)
            viewport()->update();
        break;
    case WM_VIEW_FILTER_CHANGED:
        if (m_mode == RESULT_MODE_FILTERED)
            OpenPosition(wParam, NODE_ID_ROOT);
        break;
    // In classified modes a new part may add rows to the shown folder: they are gathered and
    // appended later.
    case WM_VIEW_PART_ADDED:
        if (classified)
            ScheduleAppend();
        break;
    case WM_VIEW_FILES_ADDED:
        // Files found by a scan matter only to the path list showing the find-file entry.
        if (m_mode == RESULT_MODE_PATH && m_entry == RESULT_ENTRY_FINDFILE)
            ScheduleAppend();
        break;
    default: break;
    }
}
