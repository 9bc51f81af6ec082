/*
 * Shows the children of one folder of a result entry as a wrapping grid of fixed-size cells, each
 * with a thumbnail or icon, a check picture and a label. ThumbListModel keeps no data of its own:
 * it reads the view's m_rows (node ids, sorted by name) and looks each node up in the result set
 * under a read guard, while ThumbListDelegate sizes the cells and hands painting to PaintCell.
 * SetPosition or a result-set event picks the entry and folder, LoadFolder fetches the children
 * again and resets the model, and AppendNewItems adds only ids that m_rowOf does not know yet.
 * Events from other threads are queued onto the view's thread before HandleEvent touches the rows.
 * Checking goes through the result set's ToggleCheck, either from a click in a cell's check zone
 * or from setData.
 */
#include "CkCtrl/PicListCtrl.h"

#include "CkCtrl/ExplorerListCtrl.h"

#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SysIcon.h"
#include "CkCtrl/UiFonts.h"
#include "CkCtrl/ViewCommands.h"
#include "content/PreviewLoader.h"

#include <QAbstractListModel>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QThread>

namespace {

// Builds the string from pointer and length, so the view's text need not end in a null.
QString Q(WStringView text) { return QString::fromUtf16(text.data(), qsizetype(text.size())); }

bool IsFolder(const FileNode& n)
{
    // Live and deleted directories are both folders: they get the folder label and icon, and they
    // never ask for a thumbnail.
    return n.Kind() == NODE_KIND_DIR || n.Kind() == NODE_KIND_DELETED_DIR;
}

QString CellLabel(const FileNode& n)
{
    // A folder shows its name and the count below it, e.g. name Docs with filesBelow 12 gives
    // "Docs  (12 Files)" with the translated word; a negative count shows as 0.
    if (!IsFolder(n))
        return FoundNodeText(n);
    return QStringLiteral("%1  (%2 %3)")
        .arg(Q(n.Name()))
        .arg(uint32_t(std::max(int32_t{n.filesBelow}, 0)))
        .arg(kv::LangText(QStringLiteral("Files")));
}

} // namespace

PicCellLayout PicCellLayout::Of(const QRect& cell)
{
    // b is the cell's bottom edge plus one, and y is 3 pixels below the top.
    const int x = cell.left(), t = cell.top(), y = t + 3, b = cell.top() + cell.height();
    PicCellLayout l;
    // The corners are inclusive, so with a cell at (0,0) the picture frame is (3,3)-(122,122), 120
    // by 120, and its bottom line is the label frame's top line.
    l.pictureFrame = QRect(QPoint(x + 3, y), QPoint(x + 122, y + 119));
    l.labelFrame = QRect(QPoint(x + 3, y + 119), QPoint(x + 122, b - 1));
    l.checkAt = QPoint(x + 7, y + 124);
    l.labelText = QRect(QPoint(x + 25, y + 119), QPoint(x + 122, y + 143));
    // This zone is measured from t, not y: for a cell at (0,0) it is (2,123)-(21,142), a 20 by 20
    // square around the check picture drawn at (7,127).
    l.checkHitZone = QRect(QPoint(x + 2, t + 123), QPoint(x + 21, t + 142));
    return l;
}

class ThumbListModel : public QAbstractListModel {
public:
    explicit ThumbListModel(CPicListCtrl* view) : QAbstractListModel(view), m_view(view) {}
    int rowCount(const QModelIndex& parent) const override
    {
        // The list is flat, so a valid parent has no rows.
        return parent.isValid() ? 0 : int(m_view->m_rows.size());
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // An index can outlive a shrink of m_rows, so the row is checked against the current size.
        if (!index.isValid() || size_t(index.row()) >= m_view->m_rows.size())
            return {};
        // The guard is held for as long as the node pointer is used.
        ResultSet::ReadGuard guard(*m_view->m_set);
        const FileNode* n = m_view->m_set->GetNode(m_view->m_entry, m_view->m_rows[size_t(index.row())]);
        if (!n)
            return {};
        switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case Qt::ToolTipRole:
            return CellLabel(*n);
        case Qt::CheckStateRole:
            // Any state other than full or partial reads as unchecked.
            switch (GetCheckState(n)) {
            case CHECK_FULL: return Qt::Checked;
            case CHECK_PART: return Qt::PartiallyChecked;
            default: return Qt::Unchecked;
            }
        default:
            return {};
        }
    }
    bool setData(const QModelIndex& index, const QVariant&, int role) override
    {
        // Checking through the accessibility interface or the keyboard.
        if (role != Qt::CheckStateRole || !index.isValid())
            return false;
        m_view->ToggleRow(index.row());
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable : Qt::NoItemFlags;
    }
    void Reload()
    {
        // An empty reset: the caller has already replaced m_rows, and the view reads it again.
        beginResetModel();
        endResetModel();
    }
    void Appended(int first, int last)
    {
        // Called after m_rows has grown, to announce only the rows from first to last.
        beginInsertRows({}, first, last);
        endInsertRows();
    }

private:
    CPicListCtrl* m_view;
};

class ThumbListDelegate : public QStyledItemDelegate {
public:
    explicit ThumbListDelegate(CPicListCtrl* view) : QStyledItemDelegate(view), m_view(view) {}
    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // Equal to the grid size set in the constructor, so with zero spacing the cells touch.
        return QSize(CPicListCtrl::kCellWidth, CPicListCtrl::kCellHeight);
    }
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        m_view->PaintCell(*painter, option.rect, index.row(), option.state & QStyle::State_Selected,
                          option.state & QStyle::State_HasFocus);
    }
    // The mouse ticks only in the cell's own check box (the list's press
    // handling), never where the style would put one; Space still ticks.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override
    {
        // Refusing mouse events keeps the style from ticking the box on a click; key events still
        // reach the base.
        if (dynamic_cast<QMouseEvent*>(event))
            return false;
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    }

private:
    CPicListCtrl* m_view;
};

CPicListCtrl::CPicListCtrl(QWidget* parent, ResultSet* set) : QListView(parent), m_set(set)
{
    InstallFoundViewAccessibility();
    m_model = new ThumbListModel(this);
    setModel(m_model);
    setItemDelegate(new ThumbListDelegate(this));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setUniformItemSizes(true);
    setSpacing(0);
    // The grid matches the delegate's size hint, so every cell has the layout PicCellLayout
    // expects.
    setGridSize(QSize(kCellWidth, kCellHeight));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::Box);
    setAccessibleName(kv::LangText(QStringLiteral("ShowIcon")));
    // The three pictures are, in order, unchecked, full and partial, as PaintCell indexes them;
    // their black is keyed to transparent.
    const int ids[3] = {172, 173, 237};
    for (int i = 0; i < 3; ++i)
        m_checkPictures[i] = kv::KeyToAlpha(ProgramBitmap(ids[i]), 0x000000);
}

CPicListCtrl::~CPicListCtrl()
{
    // Unregisters only if InitList registered the view.
    if (m_registered)
        m_set->UnregisterView(this);
}

void CPicListCtrl::InitList()
{
    // A second call does nothing, so the view is never registered twice.
    if (m_registered)
        return;
    m_set->RegisterView(this);
    m_registered = true;
}

void CPicListCtrl::SetPosition(uint32_t entry, uint32_t folder)
{
    m_entry = entry;
    m_folder = folder;
    LoadFolder();
}

void CPicListCtrl::FetchChildren(std::vector<uint32_t>& ids) const
{
    ids.clear();
    // Entries carrying the view flag are read through the view children, all others through the
    // folder children.
    if (IsViewEntry())
        m_set->GetViewChildren(m_entry, m_folder, ids, 0);
    else
        m_set->GetChildren(m_entry, m_folder, ids, 0);
}

void CPicListCtrl::LoadFolder()
{
    FetchChildren(m_rows);
    // The sort is skipped when the folder has no children.
    if (!m_rows.empty())
        m_set->SortFileIds(m_entry, m_rows, SORT_BY_NAME, 1);
    // m_rowOf must be rebuilt along with m_rows, because AppendNewItems and the thumbnail event
    // find rows through it.
    m_rowOf.clear();
    for (size_t i = 0; i < m_rows.size(); ++i)
        m_rowOf.insert(m_rows[i], int(i));
    m_model->Reload();
    // Enter on a folder cell: the keyboard goes on in the folder it opened.
    if (hasFocus())
        EnsureCurrent();
}

void CPicListCtrl::EnsureCurrent()
{
    // NoUpdate makes row 0 current without selecting it, so the keys have a start and no folder
    // opens.
    if (!currentIndex().isValid() && !m_rows.empty())
        selectionModel()->setCurrentIndex(m_model->index(0), QItemSelectionModel::NoUpdate);
}

void CPicListCtrl::Detach()
{
    // Entry and folder are kept; only the rows are dropped.
    m_rows.clear();
    m_rowOf.clear();
    m_model->Reload();
}

void CPicListCtrl::AppendNewItems()
{
    std::vector<uint32_t> fetched;
    FetchChildren(fetched);
    // Only the counts are compared: if the fetch is not larger, nothing is added even when ids
    // differ.
    if (fetched.size() <= m_rows.size())
        return;
    const int first = int(m_rows.size());
    // New ids go to the end in fetched order, not by name; with 3 rows and 2 new ids, rows 3 and 4
    // are announced.
    for (uint32_t id : fetched)
        if (!m_rowOf.contains(id)) {
            m_rowOf.insert(id, int(m_rows.size()));
            m_rows.push_back(id);
        }
    if (int(m_rows.size()) > first)
        m_model->Appended(first, int(m_rows.size()) - 1);
}

int CPicListCtrl::HitTestCell(const QPoint& point) const
{
    const QModelIndex index = indexAt(point);
    // -1 unless the point lies inside the rectangle of the row's cell.
    return index.isValid() && visualRect(index).contains(point) ? index.row() : -1;
}

int CPicListCtrl::TakePaintCount()
{
    // Gives the number of cells painted since the last call, then starts again from zero.
    const int n = m_paints;
    m_paints = 0;
    return n;
}

QImage CPicListCtrl::ThumbImage(const PreviewContentPtr& content)
{
    // Decoded pictures are cached by content address; each entry stores the content pointer with
    // its image.
    if (DecodedThumb* hit = m_decoded.object(content.get()))
        return hit->image;
    kv::Picture picture;
    // The content is decoded as JPEG.
    kv::DecodePicture(content->data, kv::PIC_JPEG, {}, picture);
    const QImage image = PictureToImage(picture);
    m_decoded.insert(content.get(), new DecodedThumb{content, image});
    return image;
}

void CPicListCtrl::PaintCell(QPainter& painter, const QRect& cell, int row, bool selected, bool current)
{
    if (row < 0 || size_t(row) >= m_rows.size())
        return;
    // Counted before the node lookup, so a cell whose node is gone still counts.
    ++m_paints;
    const uint32_t id = m_rows[size_t(row)];
    const PicCellLayout l = PicCellLayout::Of(cell);
    ResultSet::ReadGuard guard(*m_set);
    const FileNode* n = m_set->GetNode(m_entry, id);
    if (!n)
        return;
    painter.save();
    if (selected)
        painter.fillRect(l.labelFrame, FromColorRef(g_SkinGlobals.listSelColorFocused));
    painter.setPen(FromColorRef(0xC0C0C0));
    painter.setBrush(Qt::NoBrush);
    // Shrunk by one because a one-pixel pen draws the outline one pixel past the right and bottom
    // edges.
    painter.drawRect(l.pictureFrame.adjusted(0, 0, -1, -1));
    painter.drawRect(l.labelFrame.adjusted(0, 0, -1, -1));
    const QRect inner = l.pictureFrame;
    PreviewContentPtr content;
    // A file whose thumbnail is not ready falls through to its icon by name; content of another
    // kind leaves the frame empty.
    if (!IsFolder(*n) && RequestThumbnail(m_entry, id, *n, &content) && content) {
        if (content->kind == PREVIEW_IMAGE) {
            const QImage image = ThumbImage(content);
            // Centred in the frame; an image larger than the frame gets a negative offset and
            // spills over.
            painter.drawImage(inner.left() + (inner.width() - image.width()) / 2,
                              inner.top() + (inner.height() - image.height()) / 2, image);
        } else if (content->kind == PREVIEW_TEXT) {
            painter.setPen(FromColorRef(g_SkinGlobals.listTextColor));
            painter.setFont(kv::MakeFont(GetUiFontFace(), 14));
            painter.drawText(inner.adjusted(2, 2, -2, -2), Qt::TextWordWrap | Qt::TextWrapAnywhere | Qt::AlignLeft,
                             Q(content->text));
        }
    } else if (IsFolder(*n)) {
        CSysIcon& icons = SysIcon();
        icons.DrawIconIndex(painter, inner, icons.FolderIndex());
    } else if (!n->Name().empty()) {
        SysIcon().DrawFileIcon(painter, inner, Q(n->Name()));
    }
    const int state = GetCheckState(n);
    painter.drawImage(l.checkAt, m_checkPictures[state == CHECK_FULL ? 1 : state == CHECK_PART ? 2 : 0]);
    painter.setPen(FromColorRef(g_SkinGlobals.listTextColor));
    painter.setFont(font());
    const QString label = CellLabel(*n);
    painter.drawText(l.labelText, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     painter.fontMetrics().elidedText(label, Qt::ElideRight, l.labelText.width()));
    // The dotted frame goes only on the current cell, and only while the focus cue shows.
    if (current && m_focusCue.Shows(this)) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(FromColorRef(0x42403F), 1, Qt::DotLine));
        // Spans the picture and label frames, grown by 2 pixels on each side.
        painter.drawRect(QRect(l.pictureFrame.topLeft(), l.labelFrame.bottomRight()).adjusted(-2, -2, 1, 1));
    }
    painter.restore();
}

void CPicListCtrl::ToggleRow(int row)
{
    if (row < 0 || size_t(row) >= m_rows.size())
        return;
    // This list is the sender: it repaints the cell itself, the other views
    // hear of the change.
    m_set->ToggleCheck(this, m_entry, m_rows[size_t(row)]);
    // Repaints just the changed cell.
    viewport()->update(visualRect(m_model->index(row)));
}

void CPicListCtrl::mousePressEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    const int row = HitTestCell(at);
    // Only a left press inside the check zone toggles; the press still reaches the base, so it
    // also selects the cell.
    if (row >= 0 && event->button() == Qt::LeftButton &&
        PicCellLayout::Of(visualRect(m_model->index(row))).checkHitZone.contains(at))
        ToggleRow(row);
    QListView::mousePressEvent(event);
}

void CPicListCtrl::mouseDoubleClickEvent(QMouseEvent* event)
{
    // Read before the base handles the double-click, and the open comes after it.
    const QModelIndex current = currentIndex();
    QListView::mouseDoubleClickEvent(event);
    if (current.isValid())
        OpenRow(current.row());
}

void CPicListCtrl::focusInEvent(QFocusEvent* event)
{
    m_focusCue.FocusIn(event);
    EnsureCurrent();
    QListView::focusInEvent(event);
}

void CPicListCtrl::focusOutEvent(QFocusEvent* event)
{
    m_focusCue.FocusOut();
    QListView::focusOutEvent(event);
}

void CPicListCtrl::keyPressEvent(QKeyEvent* event)
{
    // The first key makes the focus frame show, so the whole viewport is repainted.
    if (m_focusCue.KeyPressed())
        viewport()->update();
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Taken here, or the key would reach the page around the list.
        OpenRow(currentIndex().isValid() ? currentIndex().row() : -1);
        event->accept();
        return;
    }
    QListView::keyPressEvent(event);
}

void CPicListCtrl::OpenRow(int row)
{
    if (row >= 0 && size_t(row) < m_rows.size())
        OpenViewNode(*m_set, m_entry, m_rows[size_t(row)]);
}

QList<QAction*> CPicListCtrl::BuildContextMenu(bool isFolder, QObject* owner)
{
    return BuildViewMenu(kCmdShowDetail, isFolder, owner);
}

void CPicListCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    // A click on empty space gives row -1 and the menu for a file.
    const int row = HitTestCell(event->pos());
    bool isFolder = false;
    if (row >= 0) {
        ResultSet::ReadGuard guard(*m_set);
        const FileNode* n = m_set->GetNode(m_entry, m_rows[size_t(row)]);
        isFolder = n && IsFolder(*n);
    }
    QMenu menu(this);
    menu.addActions(BuildContextMenu(isFolder, &menu));
    if (QAction* chosen = menu.exec(event->globalPos()))
        RunCommand(chosen->data().toInt(), row);
}

void CPicListCtrl::RunCommand(int command, int row)
{
    const bool onRow = row >= 0 && size_t(row) < m_rows.size();
    // With no row, the command gets node id 0.
    RunViewCommand(*m_set, command, m_entry, onRow ? m_rows[size_t(row)] : 0);
}

void CPicListCtrl::OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // The scan threads change the result set too: their events are handled
    // here later, never waited for.
    if (QThread::currentThread() == thread())
        HandleEvent(event, wParam, lParam);
    else
        QMetaObject::invokeMethod(this, [this, event, wParam, lParam] { HandleEvent(event, wParam, lParam); },
                                  Qt::QueuedConnection);
}

void CPicListCtrl::PostResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // Always queued, even on the view's own thread.
    QMetaObject::invokeMethod(this, [this, event, wParam, lParam] { HandleEvent(event, wParam, lParam); },
                              Qt::QueuedConnection);
}

void CPicListCtrl::HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // The path and filtered modes follow real entries; the other modes show the view entry built
    // from the mode.
    const bool byPath = m_mode == RESULT_MODE_PATH || m_mode == RESULT_MODE_FILTERED;
    const uint32_t viewEntry = RESULT_VIEW_FLAG | uint32_t(m_mode);
    switch (event) {
    case WM_VIEW_OPEN_FOLDER:
        if (byPath) {
            // Ignored when the entry is a view entry, when the folder is already shown, or when
            // the set is in another mode.
            if ((wParam & RESULT_VIEW_FLAG) || (wParam == m_entry && lParam == m_folder) ||
                m_mode != m_set->GetMode())
                return;
            m_entry = wParam;
        } else {
            // A classified view opens only its own view entry, and only when the folder changes.
            if (wParam != viewEntry || lParam == m_folder)
                return;
            m_entry = viewEntry;
        }
        m_folder = lParam;
        LoadFolder();
        break;
    case WM_VIEW_CHECK_CHANGED:
        if (wParam == m_entry)
            viewport()->update();
        break;
    case WM_VIEW_RESULTS_READY:
        // New results open the root of the entry.
        m_entry = byPath ? wParam : viewEntry;
        m_folder = NODE_ID_ROOT;
        LoadFolder();
        break;
    case WM_VIEW_MODE_CHANGED:
        if (int(wParam) == m_mode)
            viewport()->update();
        break;
    case WM_VIEW_FILTER_CHANGED:
        if (m_mode == RESULT_MODE_FILTERED) {
            m_entry = wParam;
            m_folder = NODE_ID_ROOT;
            LoadFolder();
        }
        break;
    case WM_VIEW_PART_ADDED:
        // Added parts reach only the classified views.
        if (!byPath)
            AppendNewItems();
        break;
    case WM_VIEW_FILES_ADDED:
        // New files reach the path view only when it shows the carved-files entry.
        if (m_mode == RESULT_MODE_PATH && m_entry == RESULT_ENTRY_FINDFILE)
            AppendNewItems();
        break;
    case WM_VIEW_NODE_RENAMED:
        viewport()->update();
        break;
    case WM_VIEW_THUMB_READY: {
        // Only a cell in view is drawn again; one scrolled away asks when
        // it is drawn next (its thumbnail is then ready).
        auto it = m_rowOf.constFind(lParam);
        // Only a row that m_rowOf knows, of the entry shown, is repainted.
        if (wParam == m_entry && it != m_rowOf.constEnd())
            viewport()->update(visualRect(m_model->index(*it)));
        break;
    }
    default:
        break;
    }
}
