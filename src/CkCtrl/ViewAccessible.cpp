/*
 * Gives screen readers a cell-by-cell view of three item views, chosen by class name in
 * FoundViewFactory once InstallFoundViewAccessibility has installed it. ViewAccessible stands for
 * the whole view as a table, tree or list. Its children are numbered header cells first (trees
 * only), then each shown row's cells in column order. CellAccessible objects are made on demand,
 * registered with QAccessible and cached by ViewAccessible under their model position. A tree's
 * shown rows are flattened lazily and rebuilt after model or expand changes mark them stale.
 */
#include "CkCtrl/ViewAccessible.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QPointer>
#include <QTreeView>

#include <vector>

namespace {

class ViewAccessible;

// Qt's own child order of an item view: a tree view (the folder tree and the
// details list) has a header row of one cell per column first, shown or
// not, then its shown rows, each a cell per column; a list view has one
// cell per row.
struct CellKey {
    // The model's internal id can repeat across rows of a flat model, so row and column join it in
    // the key.
    quintptr id;
    int row;
    int column;
    bool operator==(const CellKey& o) const { return id == o.id && row == o.row && column == o.column; }
};
// QHash finds this through argument-dependent lookup; it mixes the same three fields that
// operator== compares.
size_t qHash(const CellKey& k, size_t seed = 0) { return qHashMulti(seed, k.id, k.row, k.column); }

ViewAccessible* ViewOf(QAbstractItemView* view);

// One cell; index invalid for a header cell (its section in m_column).
class CellAccessible : public QAccessibleInterface,
                       public QAccessibleActionInterface,
                       public QAccessibleTableCellInterface {
public:
    // A headerSection of 0 or more makes a header cell with an invalid index; -1 makes a data
    // cell.
    CellAccessible(QAbstractItemView* view, const QModelIndex& index, int headerSection = -1)
        : m_view(view), m_index(index), m_column(headerSection)
    {
    }

    bool IsHeader() const { return m_column >= 0; }
    QModelIndex Index() const { return m_index; }
    int HeaderSection() const { return m_column; }

    // Invalid once the view is destroyed (the QPointer clears) or, for a data cell, once its
    // persistent index loses its row.
    bool isValid() const override { return m_view && (IsHeader() || m_index.isValid()); }
    // A cell is not a QObject, so there is none to return.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // With the factory installed this is the view's ViewAccessible, which table() also returns.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name)
            return {};
        if (IsHeader())
            return m_view->model()->headerData(m_column, Qt::Horizontal, Qt::DisplayRole).toString();
        // AccessibleTextRole, when the model gives one, is spoken in place of the shown text.
        const QVariant spoken = m_index.data(Qt::AccessibleTextRole);
        return spoken.isValid() ? spoken.toString() : m_index.data(Qt::DisplayRole).toString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        if (!isValid())
            return {};
        if (IsHeader()) {
            auto* tree = qobject_cast<QTreeView*>(m_view.data());
            QHeaderView* h = tree ? tree->header() : nullptr;
            if (!h || h->isHidden())
                return {};
            // The section's viewport position is mapped to screen coordinates; a hidden header, or
            // a view that is not a tree, gives an empty rectangle.
            return QRect(h->mapToGlobal(QPoint(h->sectionViewportPosition(m_column), 0)),
                         QSize(h->sectionSize(m_column), h->height()));
        }
        const QRect r = m_view->visualRect(m_index);
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override
    {
        if (IsHeader())
            return QAccessible::ColumnHeader;
        if (!qobject_cast<QTreeView*>(m_view.data()))
            return QAccessible::ListItem;
        // A tree view with several columns (the details list) exposes cells; a one-column tree
        // exposes tree items.
        return m_view->model()->columnCount() > 1 ? QAccessible::Cell : QAccessible::TreeItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        if (IsHeader()) {
            auto* tree = qobject_cast<QTreeView*>(m_view.data());
            s.invisible = !tree || tree->header()->isHidden();
            return s;
        }
        const QRect shown = m_view->viewport()->rect();
        // Invisible when the view is hidden or the cell lies outside the viewport, for example
        // when scrolled away.
        s.invisible = !m_view->isVisible() || !shown.intersects(m_view->visualRect(m_index));
        s.selectable = s.focusable = true;
        s.multiSelectable = m_view->selectionMode() == QAbstractItemView::ExtendedSelection ||
                            m_view->selectionMode() == QAbstractItemView::MultiSelection;
        s.selected = isSelected();
        s.focused = m_view->hasFocus() && m_view->currentIndex() == m_index;
        const QVariant check = m_index.data(Qt::CheckStateRole);
        if (check.isValid()) {
            s.checkable = true;
            s.checked = check.toInt() == Qt::Checked;
            s.checkStateMixed = check.toInt() == Qt::PartiallyChecked;
        }
        // Only items with children report an expand state, taken from the tree's own expanded
        // flag.
        if (auto* tree = qobject_cast<QTreeView*>(m_view.data()); tree && m_view->model()->hasChildren(m_index)) {
            const bool open = tree->isExpanded(m_index);
            s.expandable = true;
            s.expanded = open;
            s.collapsed = !open;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        if (type == QAccessible::TableCellInterface)
            return static_cast<QAccessibleTableCellInterface*>(this);
        return nullptr;
    }

    // Actions: the name cell of a row acts for the row.
    QStringList actionNames() const override
    {
        // Only column 0 acts for its row; for a checkable row the list is Toggle, Press, SetFocus,
        // in that order.
        if (!isValid() || IsHeader() || m_index.column() != 0)
            return {};
        QStringList names{pressAction(), setFocusAction()};
        if (m_index.data(Qt::CheckStateRole).isValid())
            names.prepend(toggleAction());
        return names;
    }
    void doAction(const QString& name) override
    {
        // Any name that actionNames does not offer does nothing, including every action on header
        // cells and on cells past column 0.
        if (!actionNames().contains(name))
            return;
        QAbstractItemView* view = m_view.data();
        const QModelIndex index = m_index;
        if (name == toggleAction()) {
            // The model hands the tick to the result set, which tells every view.
            view->model()->setData(index, QVariant(), Qt::CheckStateRole);
            QAccessible::State changed;
            changed.checked = true;
            QAccessibleStateChangeEvent event(this, changed);
            QAccessible::updateAccessibility(&event);
        } else if (name == setFocusAction()) {
            view->setCurrentIndex(index);
        } else if (auto* rows = dynamic_cast<AccessibleRowView*>(view)) {
            rows->OpenIndex(index);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override
    {
        if (name == toggleAction())
            return {QStringLiteral("Space")};
        if (name == pressAction())
            return {QStringLiteral("Return")};
        return {};
    }

    // QAccessibleTableCellInterface
    bool isSelected() const override
    {
        // Header cells are never selected, and a view without a selection model reports nothing
        // selected.
        return isValid() && !IsHeader() && m_view->selectionModel() &&
               m_view->selectionModel()->isSelected(m_index);
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return IsHeader() ? m_column : m_index.column(); }
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

private:
    QPointer<QAbstractItemView> m_view;
    QPersistentModelIndex m_index;
    int m_column;
};

class ViewAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    ViewAccessible(QAbstractItemView* view, QAccessible::Role role, bool hierarchical)
        : QAccessibleWidget(view, role), m_hierarchical(hierarchical)
    {
        // The shown rows of a tree are listed again when they change.
        QAbstractItemModel* model = view->model();
        // Row changes only mark the flattened rows stale and keep the cached cells. Layout changes
        // and resets also delete every cached cell, because their persistent indexes may no longer
        // point where they did.
        const auto stale = [this] { m_rowsStale = true; };
        const auto reset = [this] { Forget(); };
        // With the view as context, these connections end with the view.
        m_connections = {
            QObject::connect(model, &QAbstractItemModel::rowsInserted, view, stale),
            QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, stale),
            QObject::connect(model, &QAbstractItemModel::rowsMoved, view, stale),
            QObject::connect(model, &QAbstractItemModel::layoutChanged, view, reset),
            QObject::connect(model, &QAbstractItemModel::modelReset, view, reset),
        };
        // Expanding or collapsing changes which rows a tree shows, so the flattened list must be
        // rebuilt.
        if (auto* tree = qobject_cast<QTreeView*>(view)) {
            m_connections.push_back(QObject::connect(tree, &QTreeView::expanded, view, stale));
            m_connections.push_back(QObject::connect(tree, &QTreeView::collapsed, view, stale));
        }
    }
    ~ViewAccessible() override
    {
        // Disconnecting first keeps the lambdas, which capture this, from running after this
        // interface is gone while the view still exists.
        for (const auto& c : m_connections)
            QObject::disconnect(c);
        // Cached cells and headers are registered with QAccessible, so they are deleted through it
        // by id.
        Forget();
        for (QAccessible::Id id : std::as_const(m_headers))
            QAccessible::deleteAccessibleInterface(id);
    }

    QAbstractItemView* View() const { return static_cast<QAbstractItemView*>(widget()); }
    QTreeView* Tree() const { return qobject_cast<QTreeView*>(widget()); }
    // A list view counts as one column, whatever the model holds.
    int Columns() const { return Tree() ? View()->model()->columnCount() : 1; }
    // Header cells before the rows (Qt counts a tree view's header even when hidden).
    int HeaderCells() const { return Tree() ? Columns() : 0; }

    // The model index of a shown row's first column, or invalid.
    QModelIndex RowIndex(int row) const
    {
        if (row < 0)
            return {};
        // Flat views map row numbers straight to top-level model rows.
        if (!m_hierarchical)
            return View()->model()->index(row, 0);
        const std::vector<QPersistentModelIndex>& rows = ShownRows();
        return size_t(row) < rows.size() ? QModelIndex(rows[size_t(row)]) : QModelIndex();
    }
    int RowOf(const QModelIndex& index) const
    {
        if (!index.isValid())
            return -1;
        if (!m_hierarchical)
            return index.row();
        // An index in any column maps to its row through column 0. The search is linear over the
        // shown rows, and an item under a collapsed parent gives -1.
        const QModelIndex first = index.siblingAtColumn(0);
        const std::vector<QPersistentModelIndex>& rows = ShownRows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i] == first)
                return int(i);
        return -1;
    }
    int RowCount() const
    {
        return m_hierarchical ? int(ShownRows().size()) : View()->model()->rowCount();
    }

    QAccessibleInterface* Cell(const QModelIndex& index) const
    {
        if (!index.isValid())
            return nullptr;
        const CellKey key{quintptr(index.internalId()), index.row(), index.column()};
        // A cached cell is reused only if it still lives, is valid and sits at this index.
        // Example: after row 3 is removed, the cell cached under row 4 now reports row 3, so a
        // request for the new row 4 deletes it and registers a fresh cell.
        if (auto it = m_cells.constFind(key); it != m_cells.constEnd()) {
            QAccessibleInterface* iface = QAccessible::accessibleInterface(*it);
            if (iface && iface->isValid() && static_cast<CellAccessible*>(iface)->Index() == index)
                return iface;
            QAccessible::deleteAccessibleInterface(*it);
            m_cells.remove(key);
        }
        auto* cell = new CellAccessible(View(), index);
        m_cells.insert(key, QAccessible::registerAccessibleInterface(cell));
        // From registration on, QAccessible owns the cell; the cache keeps only its id.
        return cell;
    }
    QAccessibleInterface* HeaderCell(int section) const
    {
        if (section < 0 || section >= Columns())
            return nullptr;
        // Header cells depend only on their section, so any live cached one is reused, and Forget
        // leaves them alone.
        if (auto it = m_headers.constFind(section); it != m_headers.constEnd())
            if (QAccessibleInterface* iface = QAccessible::accessibleInterface(*it))
                return iface;
        auto* cell = new CellAccessible(View(), QModelIndex(), section);
        m_headers.insert(section, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }

    // QAccessibleInterface
    int childCount() const override { return HeaderCells() + RowCount() * Columns(); }
    // Children are numbered header cells first, then row by row, and childCount is HeaderCells() +
    // RowCount() * Columns(). Example: with 3 columns, i = 7 gives k = 4, so row 4 / 3 = 1 and
    // column 4 % 3 = 1.
    QAccessibleInterface* child(int i) const override
    {
        if (i < 0)
            return nullptr;
        if (i < HeaderCells())
            return HeaderCell(i);
        const int k = i - HeaderCells();
        const QModelIndex first = RowIndex(k / Columns());
        return first.isValid() ? Cell(first.siblingAtColumn(k % Columns())) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* iface) const override
    {
        const auto* cell = dynamic_cast<const CellAccessible*>(iface);
        // Only a valid cell of this same view gets an index. This is the inverse of child: row 1,
        // column 1 with 3 columns gives 3 + 1 * 3 + 1 = 7.
        if (!cell || !cell->isValid() || cell->parent() != this)
            return -1;
        if (cell->IsHeader())
            return cell->HeaderSection();
        const int row = RowOf(cell->Index());
        return row < 0 ? -1 : HeaderCells() + row * Columns() + cell->Index().column();
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Screen coordinates come in; a point outside any item gives an invalid index and so no
        // child.
        const QPoint at = View()->viewport()->mapFromGlobal(QPoint(x, y));
        return Cell(View()->indexAt(at));
    }
    QAccessibleInterface* focusChild() const override
    {
        // The current item is reported only while the view holds the keyboard focus.
        return View()->hasFocus() ? Cell(View()->currentIndex()) : nullptr;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override
    {
        const QModelIndex first = RowIndex(row);
        return first.isValid() && column >= 0 && column < Columns() ? Cell(first.siblingAtColumn(column)) : nullptr;
    }
    int columnCount() const override { return Columns(); }
    int rowCount() const override { return RowCount(); }
    QString columnDescription(int column) const override
    {
        return View()->model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedCellCount() const override { return int(SelectedIndexes().size()); }
    QList<QAccessibleInterface*> selectedCells() const override
    {
        QList<QAccessibleInterface*> cells;
        // One entry per selected index, so a fully selected row contributes one cell per column.
        for (const QModelIndex& i : SelectedIndexes())
            cells << Cell(i);
        return cells;
    }
    int selectedColumnCount() const override { return 0; }
    QList<int> selectedColumns() const override { return {}; }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        if (QItemSelectionModel* sel = View()->selectionModel())
            for (const QModelIndex& i : sel->selectedRows())
                rows << RowOf(i);
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override
    {
        const QModelIndex first = RowIndex(row);
        QItemSelectionModel* sel = View()->selectionModel();
        // The selection model wants the model row and its parent, not the shown-row number.
        return first.isValid() && sel && sel->isRowSelected(first.row(), first.parent());
    }
    bool selectRow(int row) override
    {
        const QModelIndex first = RowIndex(row);
        QItemSelectionModel* sel = View()->selectionModel();
        if (!first.isValid() || !sel || View()->selectionMode() == QAbstractItemView::NoSelection)
            return false;
        const bool single = View()->selectionMode() == QAbstractItemView::SingleSelection;
        // Single selection replaces the current selection, and other modes add to it; the Rows
        // flag spreads the selection across every column.
        sel->select(first, (single ? QItemSelectionModel::ClearAndSelect : QItemSelectionModel::Select) |
                               QItemSelectionModel::Rows);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override
    {
        const QModelIndex first = RowIndex(row);
        QItemSelectionModel* sel = View()->selectionModel();
        if (!first.isValid() || !sel)
            return false;
        sel->select(first, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool unselectColumn(int) override { return false; }
    // Qt's table-change notice only marks the rows stale; they are rebuilt on their next use.
    void modelChange(QAccessibleTableModelChangeEvent*) override { m_rowsStale = true; }

private:
    QModelIndexList SelectedIndexes() const
    {
        QItemSelectionModel* sel = View()->selectionModel();
        return sel ? sel->selectedIndexes() : QModelIndexList();
    }
    const std::vector<QPersistentModelIndex>& ShownRows() const
    {
        // Rebuilt only when stale, so repeated queries between changes reuse one flattening.
        if (m_rowsStale) {
            m_rows.clear();
            AddShown(QModelIndex());
            m_rowsStale = false;
        }
        return m_rows;
    }
    void AddShown(const QModelIndex& parent) const
    {
        const QAbstractItemModel* model = View()->model();
        // Depth first: each item is followed by its shown descendants, the order they appear on
        // screen. Items under a collapsed parent are left out.
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex i = model->index(r, 0, parent);
            m_rows.emplace_back(i);
            if (Tree()->isExpanded(i))
                AddShown(i);
        }
    }
    void Forget()
    {
        // Header ids are kept; only data cells are deleted, and the shown rows are marked stale.
        for (QAccessible::Id id : std::as_const(m_cells))
            QAccessible::deleteAccessibleInterface(id);
        m_cells.clear();
        m_rowsStale = true;
    }

    bool m_hierarchical;
    std::vector<QMetaObject::Connection> m_connections;
    mutable QHash<CellKey, QAccessible::Id> m_cells;
    mutable QHash<int, QAccessible::Id> m_headers;
    mutable std::vector<QPersistentModelIndex> m_rows;
    mutable bool m_rowsStale = true;
};

ViewAccessible* ViewOf(QAbstractItemView* view)
{
    // Null when the view has no interface from this factory.
    return view ? dynamic_cast<ViewAccessible*>(QAccessible::queryAccessibleInterface(view)) : nullptr;
}

QList<QAccessibleInterface*> CellAccessible::columnHeaderCells() const
{
    ViewAccessible* v = ViewOf(m_view.data());
    if (!v || !v->Tree())
        return {};
    return {v->HeaderCell(columnIndex())};
}

int CellAccessible::rowIndex() const
{
    if (IsHeader())
        return -1;
    ViewAccessible* v = ViewOf(m_view.data());
    return v ? v->RowOf(m_index) : -1;
}

QAccessibleInterface* FoundViewFactory(const QString& key, QObject* object)
{
    auto* view = qobject_cast<QAbstractItemView*>(object);
    if (!view)
        return nullptr;
    // Qt passes the class names of the object's class chain, so subclasses of these views match
    // too. Every other key returns null and leaves the view to Qt's own interfaces.
    if (key == QLatin1String("CExplorerTreeCtrl"))
        return new ViewAccessible(view, QAccessible::Tree, true);
    if (key == QLatin1String("CExplorerListCtrl"))
        return new ViewAccessible(view, QAccessible::Table, false);
    if (key == QLatin1String("CPicListCtrl"))
        return new ViewAccessible(view, QAccessible::List, false);
    return nullptr;
}

} // namespace

void InstallFoundViewAccessibility()
{
    // The static's initializer runs once, so repeated calls install the factory only once.
    static const bool installed = [] {
        QAccessible::installFactory(&FoundViewFactory);
        return true;
    }();
    Q_UNUSED(installed);
}
