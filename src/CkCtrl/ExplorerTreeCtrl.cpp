/*
 * Shows a lazily built folder tree of the result set. FolderTreeModel keeps one FolderTreeItem per
 * made folder, with its text and check state cached, so painting never reads the set. Children are
 * made on demand: Qt's canFetchMore and fetchMore lead to PopulateChildren, AppendFolders and
 * ReadSubFolders, all read under one ReadGuard. The top items are entry roots added by
 * AddRootItem. Broadcasts pass through OnResultEvent, queued from other threads, into HandleEvent,
 * which rebuilds roots, refreshes texts and checks, or selects the path of a folder opened
 * elsewhere. A user's change of current item broadcasts WM_VIEW_OPEN_FOLDER, except while
 * m_following marks it as following one.
 */
#include "CkCtrl/ExplorerTreeCtrl.h"

#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SysIcon.h"
#include "CkCtrl/ViewCommands.h"

#include <QContextMenuEvent>
#include <QFileIconProvider>
#include <QMenu>
#include <QPainter>
#include <QProxyStyle>
#include <QThread>
#include <QTimer>

#include <unordered_set>

namespace {

// Converts by UTF-16 code units.
QString Q(WStringView w) { return QString::fromUtf16(w.data(), qsizetype(w.size())); }

// Files a scan adds are gathered this long before the tree looks again.
constexpr int kFilesAddedDelayMs = 150;

// The tree's check boxes are the program's check pictures, as in the lists.
class CheckPictureStyle : public QProxyStyle {
public:
    // The same three check pictures as the lists, indexed unchecked, checked, partial, with black
    // keyed to transparent.
    CheckPictureStyle()
    {
        for (int i = 0; i < 3; ++i)
            m_pictures[i] = kv::KeyToAlpha(ProgramBitmap(i == 0 ? 172 : i == 1 ? 173 : 237), 0x000000);
    }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        if (element != PE_IndicatorItemViewItemCheck) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // NoChange is tested first because a partially checked item carries it; On then selects
        // checked.
        const QImage& p = m_pictures[(option->state & State_NoChange) ? 2 : (option->state & State_On) ? 1 : 0];
        // A picture that failed to load falls back to the proxied style's own box.
        if (p.isNull()) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const QRect r = option->rect;
        // Centred in the indicator rectangle: a 20-pixel-wide rectangle and a 16-pixel picture
        // give an offset of 2.
        painter->drawImage(QPoint(r.x() + (r.width() - p.width()) / 2, r.y() + (r.height() - p.height()) / 2), p);
    }
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override
    {
        // Reserves a 16 by 16 indicator box, whatever the base style would use.
        if (metric == PM_IndicatorWidth || metric == PM_IndicatorHeight)
            return 16;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

private:
    QImage m_pictures[3];
};

} // namespace

// One tree item: what the result set said of the folder when it was last
// asked (the tree never reads the set to paint).
struct FolderTreeItem {
    uint32_t entry = 0;
    uint32_t id = 0;
    QString text;
    // Read from the set when the item is made and refreshed only by SetState.
    int state = -1; // CheckState; -1 shows no check box
    bool isRoot = false;
    // Decides the expand arrow until the item is populated.
    bool expectsChildren = false; // subfolders exist but are not made yet
    // Set once the children were read: fetchMore is not offered again, and RefreshSubtree then
    // adds new subfolders.
    bool populated = false;
    // Not owning: the parent's kids vector owns this item.
    FolderTreeItem* parent = nullptr;
    // The item's index in its parent's kids; it stays right because kids are only appended, or all
    // dropped by Clear.
    int row = 0;
    std::vector<std::unique_ptr<FolderTreeItem>> kids;
};

// Exposes FolderTreeItem objects to Qt; every index carries a raw item pointer, so items are only
// removed through the reset in Clear.
class FolderTreeModel : public QAbstractItemModel {
public:
    explicit FolderTreeModel(CExplorerTreeCtrl* tree) : QAbstractItemModel(tree), m_tree(tree)
    {
        // The invisible root is populated from the start: its children are the entry roots
        // AddRootItem adds, never fetched.
        m_root.populated = true;
        // Entry roots show the platform's drive icon, and folders show the desktop's folder icon.
        m_driveIcon = QFileIconProvider().icon(QFileIconProvider::Drive);
        // The lists' folder icon, at the tree's size.
        QPixmap folder(CSysIcon::kIconSize, CSysIcon::kIconSize);
        folder.fill(Qt::transparent);
        {
            QPainter p(&folder);
            SysIcon().DrawIconIndex(p, folder.rect(), SysIcon().FolderIndex());
        }
        // Scaled to 16 pixels, keeping the aspect ratio.
        m_folderIcon = QIcon(folder.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }

    // An invalid index stands for the invisible root.
    FolderTreeItem* ItemOf(const QModelIndex& i) const
    {
        return i.isValid() ? static_cast<FolderTreeItem*>(i.internalPointer()) : const_cast<FolderTreeItem*>(&m_root);
    }
    QModelIndex IndexOf(const FolderTreeItem* it) const
    {
        // The invisible root, or null, maps to the invalid index, as Qt expects for the top level.
        return !it || it == &m_root ? QModelIndex() : createIndex(it->row, 0, const_cast<FolderTreeItem*>(it));
    }
    FolderTreeItem& Top() { return m_root; }

    QModelIndex index(int row, int column, const QModelIndex& parent) const override
    {
        const FolderTreeItem* p = ItemOf(parent);
        // Single column; rows beyond the made kids give an invalid index.
        if (column != 0 || row < 0 || size_t(row) >= p->kids.size())
            return {};
        return createIndex(row, 0, p->kids[size_t(row)].get());
    }
    QModelIndex parent(const QModelIndex& index) const override
    {
        return index.isValid() ? IndexOf(ItemOf(index)->parent) : QModelIndex();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        // Counts only items already made: an unpopulated folder reports 0 rows until fetchMore
        // runs.
        return parent.column() > 0 ? 0 : int(ItemOf(parent)->kids.size());
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    bool hasChildren(const QModelIndex& parent) const override
    {
        const FolderTreeItem* it = ItemOf(parent);
        // A populated item with no kids loses its arrow; an unpopulated one shows the arrow only
        // when expectsChildren says subfolders exist.
        return it->populated ? !it->kids.empty() : it->expectsChildren;
    }
    // Qt asks when an item expands; the tree then reads that folder's subfolders.
    bool canFetchMore(const QModelIndex& parent) const override { return !ItemOf(parent)->populated; }
    void fetchMore(const QModelIndex& parent) override { m_tree->PopulateChildren(parent); }

    // Answers only from cached fields: no result-set lookups while painting.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid())
            return {};
        const FolderTreeItem* it = ItemOf(index);
        switch (role) {
        case Qt::DisplayRole: return it->text;
        case Qt::DecorationRole: return it->isRoot ? m_driveIcon : m_folderIcon;
        case Qt::CheckStateRole:
            // A negative state returns no value, so no check box is drawn.
            if (it->state < 0)
                return {};
            return it->state == CHECK_FULL ? Qt::Checked : it->state == CHECK_PART ? Qt::PartiallyChecked : Qt::Unchecked;
        default: return {};
        }
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid())
            return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // Checkable only when a state is known, which matches what data shows.
        if (ItemOf(index)->state >= 0)
            f |= Qt::ItemIsUserCheckable;
        return f;
    }
    bool setData(const QModelIndex& index, const QVariant&, int role) override
    {
        // The result set decides the new state and tells every view.
        if (role != Qt::CheckStateRole || !index.isValid())
            return false;
        const FolderTreeItem* it = ItemOf(index);
        // The value passed in is ignored; the set picks the new state and broadcasts
        // WM_VIEW_CHECK_CHANGED.
        return m_tree->m_set->ToggleCheck(nullptr, it->entry, it->id) != 0;
    }

    // Sets the parent and row before the push, inside the insert calls, so the new index is right
    // when Qt sees it. The returned pointer stays valid because the unique_ptr owns the heap item
    // even when the vector reallocates.
    FolderTreeItem* Append(FolderTreeItem* parent, std::unique_ptr<FolderTreeItem> item)
    {
        const int row = int(parent->kids.size());
        beginInsertRows(IndexOf(parent), row, row);
        item->parent = parent;
        item->row = row;
        parent->kids.push_back(std::move(item));
        endInsertRows();
        return parent->kids.back().get();
    }
    void Clear()
    {
        // Drops every item under a reset, since every index pointing into them becomes stale.
        beginResetModel();
        m_root.kids.clear();
        endResetModel();
    }
    void SetText(FolderTreeItem* it, const QString& text)
    {
        // Emits only on a real change, which keeps repeated refreshes cheap.
        if (it->text == text)
            return;
        it->text = text;
        const QModelIndex i = IndexOf(it);
        emit dataChanged(i, i, {Qt::DisplayRole});
    }
    void SetState(FolderTreeItem* it, int state)
    {
        if (it->state == state)
            return;
        it->state = state;
        const QModelIndex i = IndexOf(it);
        emit dataChanged(i, i, {Qt::CheckStateRole});
    }
    // Emits nothing; AppendFolders then announces each new row itself.
    void SetPopulated(FolderTreeItem* it)
    {
        it->populated = true;
        it->expectsChildren = false;
    }

private:
    CExplorerTreeCtrl* m_tree;
    FolderTreeItem m_root;
    QIcon m_driveIcon, m_folderIcon;
};

namespace {

// Subfolders of a folder with their texts and check states, read in one
// look at the result set.
struct FolderList {
    // Four parallel vectors, indexed together per subfolder.
    std::vector<uint32_t> ids;
    std::vector<WString> texts;
    std::vector<int> states;
    std::vector<uint8_t> hasSubFolders;
};

// Reads ids, texts, states and sub-folder flags under one guard, so the four vectors describe the
// same moment of the set.
FolderList ReadSubFolders(const ResultSet& set, uint32_t entry, uint32_t id)
{
    FolderList out;
    ResultSet::ReadGuard guard(set);
    if (entry & RESULT_VIEW_FLAG)
        set.GetViewChildren(entry, id, out.ids, 1);
    else
        set.GetChildren(entry, id, out.ids, 1);
    set.GetFolderItems(entry, out.ids, out.texts, out.states);
    for (uint32_t child : out.ids)
        out.hasSubFolders.push_back(set.HasSubFolders(entry, child) != 0);
    return out;
}

} // namespace

// The style is parented to the tree because setStyle does not take ownership of it.
CExplorerTreeCtrl::CExplorerTreeCtrl(QWidget* parent, ResultSet* set)
    : QTreeView(parent), m_set(set), m_model(new FolderTreeModel(this))
{
    InstallFoundViewAccessibility();
    setModel(m_model);
    auto* style = new CheckPictureStyle;
    style->setParent(this);
    setStyle(style);
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, FromColorRef(0xCFCCCA)); // the one-pixel frame
    setPalette(pal);
    setAccessibleName(kv::LangText(QStringLiteral("FolderTree")));
}

// Unregisters first, so no broadcast reaches a half-destroyed tree; the view then drops its model.
CExplorerTreeCtrl::~CExplorerTreeCtrl()
{
    if (m_registered)
        m_set->UnregisterView(this);
    setModel(nullptr);
}

// Registers with the result set once; later calls do nothing.
void CExplorerTreeCtrl::InitImageLists()
{
    if (!m_registered) {
        m_set->RegisterView(this);
        m_registered = true;
    }
}

// ---------------------------------------------------------------- items

bool CExplorerTreeCtrl::ItemPosition(const QModelIndex& item, uint32_t& entry, uint32_t& node) const
{
    // An index of another model holds no FolderTreeItem pointer, so it is refused.
    if (!item.isValid() || item.model() != m_model)
        return false;
    const FolderTreeItem* it = m_model->ItemOf(item);
    entry = it->entry;
    node = it->id;
    return true;
}

// Gives -1, meaning no check box, for an invalid index.
int CExplorerTreeCtrl::ItemCheckState(const QModelIndex& item) const
{
    return item.isValid() ? m_model->ItemOf(item)->state : -1;
}

// A linear search of the top items; an entry without a root gives an invalid index.
QModelIndex CExplorerTreeCtrl::RootOf(uint32_t entry) const
{
    for (const auto& top : m_model->Top().kids)
        if (top->entry == entry)
            return m_model->IndexOf(top.get());
    return {};
}

void CExplorerTreeCtrl::AddRootItem(uint32_t entry)
{
    // The scan's events arrive queued: a rebuild of all roots may already
    // hold the entry whose own "added" event comes after it.
    if (RootOf(entry).isValid())
        return;
    WString text;
    int state = CHECK_NONE;
    {
        ResultSet::ReadGuard guard(*m_set);
        // The root must be visible: a named, shown node 5 (of the entry, or
        // the one the classified view's root link names).
        const FileNode* root = m_set->GetNode(entry, NODE_ID_ROOT);
        // The node found must itself be the root id and the entry must have a text; otherwise no
        // root is added.
        if (!root || root->id != NODE_ID_ROOT || !m_set->GetEntryText(entry, text))
            return;
        state = GetCheckState(root);
    }
    auto item = std::make_unique<FolderTreeItem>();
    item->entry = entry;
    item->id = NODE_ID_ROOT;
    item->text = Q(text);
    item->state = state;
    item->isRoot = true;
    // A root always offers the expand arrow until it is populated.
    item->expectsChildren = true;
    m_model->Append(&m_model->Top(), std::move(item));
}

void CExplorerTreeCtrl::PopulateChildren(const QModelIndex& index)
{
    FolderTreeItem* it = m_model->ItemOf(index);
    // The invisible root and populated items are left alone, so a second fetch adds no duplicates.
    if (!index.isValid() || it->populated)
        return;
    // Marked before reading, so a fetch request made while the rows are inserted returns early.
    m_model->SetPopulated(it);
    AppendFolders(it, {});
}

// Adds, in the set's order, the subfolders whose ids are not in present; an empty set adds them
// all.
void CExplorerTreeCtrl::AppendFolders(FolderTreeItem* parent, const std::unordered_set<uint32_t>& present)
{
    const FolderList folders = ReadSubFolders(*m_set, parent->entry, parent->id);
    // The loop stops at the shorter of the id and text vectors.
    for (size_t i = 0; i < folders.ids.size() && i < folders.texts.size(); ++i) {
        if (present.count(folders.ids[i]))
            continue;
        auto child = std::make_unique<FolderTreeItem>();
        child->entry = parent->entry;
        child->id = folders.ids[i];
        child->text = Q(folders.texts[i]);
        child->state = folders.states[i];
        child->expectsChildren = folders.hasSubFolders[i];
        m_model->Append(parent, std::move(child));
    }
}

// Depth first over made items: each subfolder's text is read again because FoundNodeText includes
// its file count, which grows during a scan. It then adds subfolders that appeared since the
// parent was populated.
void CExplorerTreeCtrl::RefreshSubtree(const QModelIndex& index)
{
    FolderTreeItem* it = m_model->ItemOf(index);
    if (!index.isValid())
        return;
    std::unordered_set<uint32_t> have;
    for (const auto& kid : it->kids) {
        have.insert(kid->id);
        QString text;
        {
            ResultSet::ReadGuard guard(*m_set);
            const FileNode* n = m_set->GetNode(kid->entry, kid->id);
            // A vanished node keeps its old text and is not descended; its id is still in have, so
            // it is not added again.
            if (!n)
                continue;
            text = FoundNodeText(*n);
        }
        m_model->SetText(kid.get(), text);
        RefreshSubtree(m_model->IndexOf(kid.get()));
    }
    if (!it->populated) {
        // An unpopulated item only has its arrow recomputed; a root keeps it always.
        it->expectsChildren = it->isRoot || m_set->HasSubFolders(it->entry, it->id);
        return;
    }
    AppendFolders(it, have);
}

void CExplorerTreeCtrl::ExpandItem(const QModelIndex& item)
{
    if (!item.isValid())
        return;
    // Populated first, so the rows exist when Qt expands the item.
    PopulateChildren(item);
    expand(item);
}

void CExplorerTreeCtrl::ExpandRootOf(uint32_t entry) { ExpandItem(RootOf(entry)); }

// The path runs leaf first, so it is walked reversed from the root. For example, path {C, B, root}
// selects the root, then B among the root's kids, then C among B's. Each step is expanded so the
// next level exists. A step not in the tree clears the selection and the current item.
void CExplorerTreeCtrl::SelectPath(uint32_t entry, uint32_t node)
{
    std::vector<uint32_t> path;
    const bool found = (entry & RESULT_VIEW_FLAG) ? m_set->GetViewPath(entry, node, path) != 0
                                                  : m_set->GetPath(entry, node, path) != 0;
    if (!found || path.empty())
        return;
    QModelIndex current;
    for (auto id = path.rbegin(); id != path.rend(); ++id) {
        QModelIndex next;
        if (*id == NODE_ID_ROOT) {
            next = RootOf(entry);
        } else {
            const FolderTreeItem* parent = m_model->ItemOf(current);
            for (const auto& kid : parent->kids)
                if (kid->id == *id)
                    next = m_model->IndexOf(kid.get());
        }
        if (!next.isValid()) {
            selectionModel()->clearSelection();
            setCurrentIndex(QModelIndex());
            return;
        }
        ExpandItem(next);
        current = next;
    }
    // The lists heard of the folder with the tree: no second broadcast.
    m_following = true;
    setCurrentIndex(current);
    m_following = false;
}

// Walks only made, populated levels; a node that is gone keeps its cached state.
void CExplorerTreeCtrl::RefreshCheckStates(const QModelIndex& index)
{
    FolderTreeItem* it = m_model->ItemOf(index);
    if (!index.isValid() || !it->populated)
        return;
    for (const auto& kid : it->kids) {
        int state = -1;
        {
            ResultSet::ReadGuard guard(*m_set);
            if (const FileNode* n = m_set->GetNode(kid->entry, kid->id))
                state = GetCheckState(n);
        }
        if (state >= 0)
            m_model->SetState(kid.get(), state);
        RefreshCheckStates(m_model->IndexOf(kid.get()));
    }
}

// The root's box sums the states of the entry root's direct children. Any partial child, or both
// full and unchecked children, gives partial; all full gives full; otherwise unchecked. For
// example, full and none gives partial, and no children gives none.
void CExplorerTreeCtrl::RecalcRootCheck(const QModelIndex& root)
{
    FolderTreeItem* it = m_model->ItemOf(root);
    if (!root.isValid())
        return;
    bool none = false, full = false, part = false;
    {
        ResultSet::ReadGuard guard(*m_set);
        std::vector<uint32_t> ids;
        if (it->entry & RESULT_VIEW_FLAG)
            m_set->GetViewChildren(it->entry, NODE_ID_ROOT, ids, 0);
        else
            m_set->GetChildren(it->entry, NODE_ID_ROOT, ids, 0);
        for (uint32_t id : ids)
            if (const FileNode* n = m_set->GetNode(it->entry, id)) {
                const int s = GetCheckState(n);
                (s == CHECK_FULL ? full : s == CHECK_PART ? part : none) = true;
            }
    }
    const int state = part || (full && none) ? CHECK_PART : full ? CHECK_FULL : CHECK_NONE;
    m_model->SetState(it, state);
}

void CExplorerTreeCtrl::Clear()
{
    // The current entry is reset to kResultEntryLimit until a broadcast picks one.
    m_model->Clear();
    m_currentEntry = kResultEntryLimit;
}

void CExplorerTreeCtrl::RefreshChecksOf(uint32_t entry)
{
    const QModelIndex root = RootOf(entry);
    if (!root.isValid())
        return;
    // Children first, then the root, whose state is recomputed from the set.
    RefreshCheckStates(root);
    RecalcRootCheck(root);
}

// ---------------------------------------------------------------- user actions

void CExplorerTreeCtrl::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // Only a change made by the user, on a valid entry, is broadcast; the tree is passed as
    // sender, and following changes are skipped.
    QTreeView::currentChanged(current, previous);
    uint32_t entry = 0, node = 0;
    if (m_following || !ItemPosition(current, entry, node))
        return;
    // The tree is the sender: it already shows the folder.
    if (m_set->IsValidEntry(entry))
        m_set->NotifyViews(this, WM_VIEW_OPEN_FOLDER, entry, node);
}

void CExplorerTreeCtrl::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected)
{
    QTreeView::selectionChanged(selected, deselected);
    const QModelIndexList rows = selectionModel()->selectedRows();
    // A lone selected row that is not current becomes current, so currentChanged runs and the
    // folder opens.
    if (rows.size() == 1 && rows.front() != currentIndex())
        setCurrentIndex(rows.front());
}

void CExplorerTreeCtrl::OpenIndex(const QModelIndex& index)
{
    if (!index.isValid() || index.model() != m_model)
        return;
    // Made current first, which broadcasts the folder, then expanded.
    setCurrentIndex(index);
    ExpandItem(index);
}

void CExplorerTreeCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    uint32_t entry = 0, node = 0;
    // The menu appears only over an item.
    if (!ItemPosition(indexAt(viewport()->mapFromGlobal(event->globalPos())), entry, node))
        return;
    QMenu menu(this);
    menu.addAction(kv::LangText(QStringLiteral("Recover")))->setData(int(VIEW_CMD_RECOVER));
    menu.addAction(kv::LangText(QStringLiteral("Rename")))->setData(int(VIEW_CMD_RENAME));
    if (QAction* chosen = menu.exec(event->globalPos()))
        RunViewCommand(*m_set, chosen->data().toInt(), entry, node);
}

// ---------------------------------------------------------------- broadcasts

void CExplorerTreeCtrl::OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    // Events of the scan threads are handled here later, never waited for.
    if (QThread::currentThread() == thread())
        HandleEvent(event, wParam, lParam);
    else
        QMetaObject::invokeMethod(this, [this, event, wParam, lParam] { HandleEvent(event, wParam, lParam); },
                                  Qt::QueuedConnection);
}

// Coalesces file-added events: at most one pending timer, and events in the 150 ms window share
// one refresh.
void CExplorerTreeCtrl::ScheduleFilesAdded()
{
    if (m_filesAddedScheduled)
        return;
    m_filesAddedScheduled = true;
    QTimer::singleShot(kFilesAddedDelayMs, this, [this] {
        m_filesAddedScheduled = false;
        // The timer fires later, so the mode and the roots are checked again then.
        if (m_mode != RESULT_MODE_PATH || m_model->Top().kids.empty())
            return;
        // Updates are turned off while many rows may be inserted and texts changed, then turned on
        // again to repaint once.
        setUpdatesEnabled(false);
        FolderTreeItem* first = m_model->Top().kids.front().get();
        RefreshSubtree(m_model->IndexOf(first));
        ExpandRootOf(RESULT_ENTRY_FINDFILE);
        WString text;
        if (m_set->GetEntryText(RESULT_ENTRY_FINDFILE, text))
            m_model->SetText(first, Q(text));
        setUpdatesEnabled(true);
    });
}

// Runs on the GUI thread only, through OnResultEvent.
void CExplorerTreeCtrl::HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam)
{
    switch (event) {
    case WM_VIEW_RESULTS_READY: {
        // A full rebuild. A classified tree gets one root for its view entry. Otherwise every
        // entry from RESULT_ENTRY_FINDFILE up to the count less one gets a root, and the last
        // becomes current; a count at or below RESULT_ENTRY_FINDFILE adds none.
        Clear();
        if (IsClassified()) {
            m_currentEntry = ViewEntry();
            AddRootItem(m_currentEntry);
        } else {
            const uint32_t count = m_set->EntryCount();
            for (uint32_t e = RESULT_ENTRY_FINDFILE; e < count; ++e)
                AddRootItem(e);
            if (count > RESULT_ENTRY_FINDFILE)
                m_currentEntry = count - 1;
        }
        // Each root is expanded so its first level is read at once.
        for (const auto& top : m_model->Top().kids)
            ExpandItem(m_model->IndexOf(top.get()));
        // The lists open the entry's root: its row is the current one, so
        // the first Tab into the tree does not move them elsewhere.
        SelectPath(IsClassified() ? m_currentEntry : wParam, NODE_ID_ROOT);
        break;
    }
    case WM_VIEW_PART_ADDED:
        setUpdatesEnabled(false);
        // In path mode the new part gets a root; AddRootItem ignores one already present. The
        // first root of an empty tree also opens its root folder in every view.
        if (m_mode == RESULT_MODE_PATH) {
            const bool hadRoots = !m_model->Top().kids.empty();
            AddRootItem(wParam);
            ExpandRootOf(wParam);
            if (!hadRoots)
                m_set->OpenFolder(wParam, NODE_ID_ROOT);
        } else if (IsClassified()) {
            // A classified tree keeps one root: it gets its new text and a refreshed subtree, or
            // is made and made current when missing.
            if (!m_model->Top().kids.empty()) {
                FolderTreeItem* top = m_model->Top().kids.front().get();
                WString text;
                if (m_set->GetEntryText(top->entry, text))
                    m_model->SetText(top, Q(text));
                RefreshSubtree(m_model->IndexOf(top));
            } else {
                m_currentEntry = ViewEntry();
                AddRootItem(m_currentEntry);
                ExpandRootOf(m_currentEntry);
                if (!m_model->Top().kids.empty())
                    setCurrentIndex(m_model->IndexOf(m_model->Top().kids.front().get()));
            }
        }
        setUpdatesEnabled(true);
        break;
    case WM_VIEW_FILES_ADDED:
        if (m_mode == RESULT_MODE_PATH)
            ScheduleFilesAdded();
        break;
    case WM_VIEW_FILTER_CHANGED: {
        std::vector<uint32_t> entries;
        // Only a filtered tree with a nonempty list of parts rebuilds; the last part becomes
        // current.
        if (m_mode != RESULT_MODE_FILTERED || !m_set->GetFilteredParts(entries) || entries.empty())
            break;
        Clear();
        for (uint32_t e : entries)
            AddRootItem(e);
        m_currentEntry = entries.back();
        ExpandRootOf(m_currentEntry);
        SelectPath(m_currentEntry, NODE_ID_ROOT);
        break;
    }
    case WM_VIEW_OPEN_FOLDER:
        // A classified tree follows only its own entry; a path tree follows only plain entries,
        // and only while the set's mode is this tree's.
        if (IsClassified() ? wParam == m_currentEntry
                           : !(wParam & RESULT_VIEW_FLAG) && m_mode == m_set->GetMode())
            SelectPath(wParam, lParam);
        break;
    case WM_VIEW_CHECK_CHANGED: RefreshChecksOf(wParam); break;
    case WM_VIEW_MODE_CHANGED:
        // Only the mode this tree shows refreshes; a path tree refreshes each root from
        // RESULT_ENTRY_FINDFILE on.
        if (int(wParam) != m_mode)
            break;
        if (IsClassified()) {
            RefreshChecksOf(m_currentEntry);
        } else {
            std::vector<uint32_t> entries;
            for (const auto& top : m_model->Top().kids)
                entries.push_back(top->entry);
            for (uint32_t e : entries)
                if (e >= RESULT_ENTRY_FINDFILE)
                    RefreshChecksOf(e);
        }
        break;
    // Finds the renamed folder's item along its path without expanding anything; if any step was
    // never made, there is nothing to rename.
    case WM_VIEW_NODE_RENAMED: {
        std::vector<uint32_t> path;
        const bool found = (wParam & RESULT_VIEW_FLAG) ? m_set->GetViewPath(wParam, lParam, path) != 0
                                                       : m_set->GetPath(wParam, lParam, path) != 0;
        if (!found)
            break;
        const FolderTreeItem* at = nullptr;
        for (auto id = path.rbegin(); id != path.rend(); ++id) {
            const FolderTreeItem* next = nullptr;
            if (*id == NODE_ID_ROOT) {
                // A missing root comes back as the invisible root, which counts as not found.
                next = m_model->ItemOf(RootOf(wParam));
                if (next == &m_model->Top())
                    next = nullptr;
            } else {
                for (const auto& kid : at->kids)
                    if (kid->id == *id)
                        next = kid.get();
            }
            if (!next)
                return;
            at = next;
        }
        ResultSet::ReadGuard guard(*m_set);
        if (const FileNode* n = m_set->GetNode(wParam, lParam))
            m_model->SetText(const_cast<FolderTreeItem*>(at), Q(n->Name()));
        break;
    }
    default: break;
    }
}
