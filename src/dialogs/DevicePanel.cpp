/*
 * Builds and drives the device panel. CCtrlDev is the root of a tree of groups (CCtrlGroup) made
 * from the part records, each with a header and tiles. CDevWnd is the widget that hosts the tree,
 * and two accessibility classes expose the items to screen readers. CDevWnd passes mouse and key
 * events to the root, which forwards them to its children; the items answer through Notify, which
 * selects, lays out again, or posts a double-click to the page as DevWndNotify. A rebuild
 * (SetPartList) deletes every item, so UpdateDevices carries the selection, focus, expansion and
 * button texts across by source key, and OnItemsRebuilt drops the cached accessible interfaces.
 */
#include "dialogs/DevicePanel.h"

#include "CkCtrl/SkinGlobals.h"
#include "dialogs/DlgText.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <map>

// ---------------------------------------------------------------- root

CCtrlDev::CCtrlDev() : CCtrlBase(nullptr), m_hooks(DefaultSourcePickerHooks()) {}

// Nothing is drawn while the root is hidden; the children paint in list order, so a later group
// draws over an earlier one where they overlap.
void CCtrlDev::Draw(QPainter& p)
{
    if (!m_visible)
        return;
    for (auto& child : m_children)
        child->Draw(p);
}

// Every child gets each mouse message, whatever the point, and it is up to the child to test
// whether the point is its own. The result is always 0.
int CCtrlDev::OnMouse(PanelMouse message, QPoint point)
{
    if (!m_visible)
        return 0;
    for (auto& child : m_children)
        child->OnMouse(message, point);
    return 0;
}

// Lays the groups out as one column inside a 3-pixel margin. Each child is first measured against
// the inner size, then stacked from the top at its measured height. Example: a rect of 500 x 400
// at (0,0) gives an inner rect of 494 x 394 at (3,3); a first group 120 high takes y 3 to 122, and
// the next group starts at 123.
void CCtrlDev::SetItemRect(const QRect& rect)
{
    m_rect = rect;
    const QRect inner = rect.adjusted(3, 3, -3, -3);
    for (auto& child : m_children)
        child->Measure(inner.width(), inner.height());
    int y = inner.y();
    for (auto& child : m_children) {
        const QSize size = child->GetSize();
        child->SetItemRect(QRect(inner.x(), y, size.width(), size.height()));
        y += size.height();
    }
    InvalidateItemRect(rect);
}

void CCtrlDev::InvalidateItemRect(const QRect& rect)
{
    if (m_host)
        m_host->update(rect);
}

void CCtrlDev::Notify(int code, uint32_t id)
{
    // A click also moves the keyboard focus to the clicked item. A relayout keeps focus on the
    // item that asked for it and lays out again in the same rect.
    switch (code) {
    case CTRL_NOTIFY_CLICK:
        m_focusedId = id;
        SelectItem(id);
        break;
    case CTRL_NOTIFY_DBLCLK: {
        SelectItem(id);
        // A picked saved scan, folder or image starts the scan itself.
        const int kind = FindKindById(m_selectedId);
        if (m_host && kind != PART_KIND_SCAN_SAVE && kind != PART_KIND_FOLDER && kind != PART_KIND_IMAGE_FILE)
            m_host->PostNotify(CTRL_NOTIFY_DBLCLK, m_selectedId);
        break;
    }
    case CTRL_NOTIFY_RELAYOUT:
        m_focusedId = id;
        SetItemRect(m_rect);
        break;
    default: break;
    }
}

// Gives the ids in the order the keyboard and screen readers walk them. Each group with tiles
// gives its header, and gives its tiles only while that header is expanded; a group without tiles
// gives nothing. Every child is taken to be a CCtrlGroup.
std::vector<uint32_t> CCtrlDev::ReachableItems() const
{
    std::vector<uint32_t> ids;
    for (const auto& child : m_children) {
        const auto* group = static_cast<const CCtrlGroup*>(child.get());
        if (group->TileCount() == 0)
            continue;
        ids.push_back(group->Header()->Id());
        if (group->Header()->IsExpanded())
            for (int i = 0; i < group->TileCount(); ++i)
                ids.push_back(group->Tile(i)->Id());
    }
    return ids;
}

// Returns the first child of that kind, or null when the tree has none.
CCtrlGroup* CCtrlDev::Group(int kind) const
{
    for (const auto& child : m_children)
        if (child->Kind() == kind)
            return static_cast<CCtrlGroup*>(child.get());
    return nullptr;
}

// Rebuilds every group from nothing, so all earlier items, the selection and the focus are gone.
// The address check skips copying when the caller passes m_records itself.
void CCtrlDev::SetPartList(const PartInfoList& records)
{
    if (&records != &m_records)
        m_records = records;
    DeleteAllChildren();
    m_selectedId = 0;
    m_focusedId = 0;
    // The groups are always made in this order. The button group is left out when the base setting
    // Version is DiskClone, so Group(CTRL_KIND_BUTTON) is then null.
    std::vector<int> kinds = {CTRL_KIND_PART, CTRL_KIND_REGIONS, CTRL_KIND_DISK};
    if (kv::BaseCfg(u"Version") != u"DiskClone")
        kinds.push_back(CTRL_KIND_BUTTON);
    for (int kind : kinds)
        static_cast<CCtrlGroup*>(AddChild(std::make_unique<CCtrlGroup>(this)))->SetKind(kind);
    // Records of any other kind stay in m_records but get no tile, which lets UpdateDevices carry
    // them over.
    for (const PartInfo& record : m_records) {
        const int group = record.kind == PART_KIND_VOLUME                                              ? CTRL_KIND_PART
                          : record.kind == PART_KIND_RAW_REGION || record.kind == PART_KIND_PARTITION ? CTRL_KIND_REGIONS
                          : record.kind == PART_KIND_DISK                                              ? CTRL_KIND_DISK
                                                                                                       : 0;
        if (group)
            Group(group)->AddRecord(record);
    }
    // A width below 1, or of 999999 and more, skips the layout; the tree then waits for the next
    // SetItemRect.
    if (m_rect.width() >= 1 && m_rect.width() < 999999)
        SetItemRect(m_rect);
    if (m_host)
        m_host->OnItemsRebuilt();
}

// With a header kind, returns the header id of the group of that kind and ignores key. Otherwise
// it returns the first tile whose key matches in kind, path and first sector. 0 means nothing
// matched.
uint32_t CCtrlDev::FindIdByKey(const SourceKey& key, int headerKind) const
{
    for (const auto& child : m_children) {
        const auto* group = static_cast<const CCtrlGroup*>(child.get());
        if (headerKind != 0) {
            if (group->Kind() == headerKind)
                return group->Header()->Id();
            continue;
        }
        for (int i = 0; i < group->TileCount(); ++i) {
            SourceKey k;
            if (group->FindKeyById(group->Tile(i)->Id(), k) && k.kind == key.kind && k.path == key.path &&
                k.firstSector == key.firstSector)
                return group->Tile(i)->Id();
        }
    }
    return 0;
}

void CCtrlDev::UpdateDevices(const PartInfoList& devices)
{
    // A header has no source: it is known by its group's kind.
    const auto remember = [this](uint32_t id, SourceKey& key, int& headerKind) {
        headerKind = 0;
        if (!FindKeyById(id, key))
            return false;
        for (const auto& child : m_children)
            if (static_cast<const CCtrlGroup*>(child.get())->Header()->Id() == id)
                headerKind = child->Kind();
        return true;
    };
    // The selection and focus are remembered by source key rather than by id, because SetPartList
    // deletes every item they name.
    SourceKey selected, focused;
    int selectedHeader = 0, focusedHeader = 0;
    const bool hadSelection = remember(m_selectedId, selected, selectedHeader);
    const bool hadFocus = remember(m_focusedId, focused, focusedHeader);
    // The expansion of each group kind, and the text of each button tile, are saved here and put
    // back after the rebuild.
    std::map<int, QString> picked;
    std::map<int, bool> expanded;
    for (const auto& child : m_children) {
        const auto* group = static_cast<const CCtrlGroup*>(child.get());
        expanded[group->Kind()] = group->Header()->IsExpanded();
        if (group->Kind() == CTRL_KIND_BUTTON)
            for (int i = 0; i < group->TileCount(); ++i)
                picked[group->Tile(i)->Kind()] = group->Tile(i)->Text();
    }
    // Records of PART_KIND_SCAN_SAVE and above survive from the old list behind the new devices;
    // every other record comes from the new devices.
    PartInfoList records = devices;
    for (const PartInfo& p : m_records)
        if (p.kind >= PART_KIND_SCAN_SAVE)
            records.push_back(p);
    SetPartList(records);
    for (const auto& [kind, text] : picked)
        if (!text.isEmpty())
            SetTextByKind(kind, text);
    // A group kind that did not exist before the rebuild starts expanded.
    for (const auto& child : m_children)
        static_cast<CCtrlGroup*>(child.get())->Header()->SetExpanded(expanded.count(child->Kind()) == 0 ||
                                                                      expanded[child->Kind()]);
    // A selection whose source is gone stays cleared, and the focus becomes 0 when its key is
    // gone.
    if (hadSelection)
        if (const uint32_t id = FindIdByKey(selected, selectedHeader)) {
            m_selectedId = id;
            FindById(id)->SetSelected(true);
        }
    if (hadFocus)
        m_focusedId = FindIdByKey(focused, focusedHeader);
    if (m_rect.width() >= 1 && m_rect.width() < 999999)
        SetItemRect(m_rect);
}

// Picking the same id again skips SelectById but can still open the picker. Kinds from
// PART_KIND_SCAN_SAVE to PART_KIND_DESKTOP open one; the posted step runs it only if the id still
// names an item of that kind, so a rebuild in between cancels it.
void CCtrlDev::SelectItem(uint32_t id)
{
    if (id != m_selectedId) {
        m_selectedId = id;
        SelectById(id);
    }
    const int kind = FindKindById(id);
    if (kind < PART_KIND_SCAN_SAVE || kind > PART_KIND_DESKTOP || !m_host)
        return;
    // The picker's dialog opens after the mouse call has returned: a rebuild
    // of the tree meanwhile must not free the items being walked.
    m_host->Post([this, id, kind] {
        if (FindKindById(id) == kind)
            RunPicker(kind);
    });
}

// ---------------------------------------------------------------- accessibility

namespace {

// One item of the panel as screen readers see it: its two lines as the
// name, pressing it as a click does.
class DevItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // Holds the panel by QPointer and the item only by id. Every call looks the item up again, so
    // an interface for a removed item reports invalid instead of using freed memory.
    DevItemAccessible(CDevWnd* panel, uint32_t id) : m_panel(panel), m_id(id) {}
    bool isValid() const override { return m_panel && Item(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_panel ? m_panel->window()->windowHandle() : nullptr; }
    QList<std::pair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation) const override
    {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_panel.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        const CCtrlBase* item = Item();
        return item && t == QAccessible::Name ? item->AccessibleText() : QString();
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override
    {
        const CCtrlBase* item = Item();
        return item ? QRect(m_panel->mapToGlobal(item->Rect().topLeft()), item->Rect().size()) : QRect();
    }
    QAccessible::Role role() const override
    {
        const CCtrlBase* item = Item();
        // Kinds from CTRL_KIND_BUTTON upward read as buttons, and all other kinds as list items.
        return item && item->Kind() >= CTRL_KIND_BUTTON ? QAccessible::Button : QAccessible::ListItem;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        const CCtrlBase* item = Item();
        s.invisible = !item || !m_panel->isVisible();
        s.selectable = true;
        s.selected = item && item->IsSelected();
        s.focusable = true;
        // Counts as focused only while the panel has keyboard focus and the root's focused id is
        // this item.
        s.focused = item && m_panel->hasFocus() && m_panel->Root().FocusedId() == m_id;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        // Press runs the item's Activate, the same call that Space and Enter make on the panel.
        if (CCtrlBase* item = Item(); item && name == pressAction())
            item->Activate();
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    CCtrlBase* Item() const { return m_panel ? m_panel->Root().FindById(m_id) : nullptr; }
    QPointer<CDevWnd> m_panel;
    uint32_t m_id;
};

class DevPanelAccessible : public QAccessibleWidget {
public:
    explicit DevPanelAccessible(CDevWnd* panel) : QAccessibleWidget(panel, QAccessible::List) {}
    // The children are the reachable items, so tiles of a collapsed group and groups without tiles
    // do not exist for screen readers.
    int childCount() const override { return int(Panel()->Root().ReachableItems().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const std::vector<uint32_t> ids = Panel()->Root().ReachableItems();
        if (index < 0 || size_t(index) >= ids.size())
            return nullptr;
        return ItemInterface(Panel(), ids[size_t(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Comparing pointers works because ItemInterface hands out one interface per id. Asking
        // for an index can register interfaces that did not exist yet.
        const std::vector<uint32_t> ids = Panel()->Root().ReachableItems();
        for (size_t i = 0; i < ids.size(); ++i)
            if (ItemInterface(Panel(), ids[i]) == child)
                return int(i);
        return -1;
    }
    QAccessibleInterface* focusChild() const override
    {
        const uint32_t id = Panel()->Root().FocusedId();
        return Panel()->hasFocus() && id && Panel()->Root().FindById(id) ? ItemInterface(Panel(), id) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // Screen coordinates are mapped into the panel, and the first reachable item whose rect
        // holds the point is returned.
        const QPoint local = Panel()->mapFromGlobal(QPoint(x, y));
        for (uint32_t id : Panel()->Root().ReachableItems())
            if (const CCtrlBase* item = Panel()->Root().FindById(id); item && item->Rect().contains(local))
                return ItemInterface(Panel(), id);
        return nullptr;
    }

    // One registered interface per item id, kept while the item lives.
    static QAccessibleInterface* ItemInterface(CDevWnd* panel, uint32_t id)
    {
        auto& cache = Cache()[panel];
        auto it = cache.find(id);
        // The interface is registered on the first request. Later requests return the same one
        // through the registry id kept in the cache.
        if (it == cache.end())
            it = cache.emplace(id, QAccessible::registerAccessibleInterface(new DevItemAccessible(panel, id))).first;
        return QAccessible::accessibleInterface(it->second);
    }
    // Deletes every interface registered for the panel. It is called on a rebuild and when the
    // panel is destroyed, so a stale interface cannot name an item of a new tree that reused its
    // id.
    static void Forget(CDevWnd* panel)
    {
        auto found = Cache().find(panel);
        if (found == Cache().end())
            return;
        for (const auto& [id, accessibleId] : found->second)
            QAccessible::deleteAccessibleInterface(accessibleId);
        Cache().erase(found);
    }

private:
    CDevWnd* Panel() const { return static_cast<CDevWnd*>(widget()); }
    // Keyed by panel, so each panel keeps its own registry.
    static std::map<CDevWnd*, std::map<uint32_t, QAccessible::Id>>& Cache()
    {
        static std::map<CDevWnd*, std::map<uint32_t, QAccessible::Id>> cache;
        return cache;
    }
};

QAccessibleInterface* DevPanelFactory(const QString& key, QObject* object)
{
    // Answers only for widgets whose class name is CDevWnd; every other object gets null, so other
    // factories or Qt's defaults handle it.
    if (key == QLatin1String("CDevWnd") && object && object->isWidgetType())
        return new DevPanelAccessible(static_cast<CDevWnd*>(object));
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------- host window

CDevWnd::CDevWnd(QWidget* parent) : QWidget(parent)
{
    // The function-local static installs the factory once per process, on the first panel made.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(&DevPanelFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent fills the whole rect, so the widget is marked opaque and Qt need not paint the
    // parent behind it.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAccessibleName(kv::Lang("DevicePanel"));
    m_root.Create(this);
}

CDevWnd::~CDevWnd() { DevPanelAccessible::Forget(this); }

// The items are laid out only when the panel is at least 400 x 300; a smaller size keeps the
// previous layout.
void CDevWnd::LayoutItems()
{
    if (width() >= 400 && height() >= 300)
        m_root.SetItemRect(rect());
}

void CDevWnd::PostNotify(int code, uint32_t id)
{
    // Queued, so the page gets the notice after the current mouse or key handling has returned.
    QMetaObject::invokeMethod(this, [this, code, id] { emit DevWndNotify(code, id); }, Qt::QueuedConnection);
}

void CDevWnd::Post(std::function<void()> step)
{
    QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
}

void CDevWnd::OnItemsRebuilt()
{
    DevPanelAccessible::Forget(this);
    QAccessibleEvent event(this, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&event);
    update();
}

void CDevWnd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(FromColorRef(0xCFCCCA));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    m_root.Draw(p);
    const uint32_t focused = m_root.FocusedId();
    const std::vector<uint32_t> reachable = m_root.ReachableItems();
    // The dotted frame is drawn only when the focus cue shows and the focused id is reachable, so
    // a focused tile in a collapsed group gets no frame. It is inset 4 pixels on the top and left
    // and 5 on the bottom and right.
    if (m_focusCue.Shows(this) && std::find(reachable.begin(), reachable.end(), focused) != reachable.end()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(FromColorRef(0x42403F), 1, Qt::DotLine));
        p.drawRect(m_root.FindById(focused)->Rect().adjusted(4, 4, -5, -5));
    }
}

void CDevWnd::mouseMoveEvent(QMouseEvent* event)
{
    m_root.OnMouse(PanelMouse::Move, event->position().toPoint());
    QWidget::mouseMoveEvent(event);
}

void CDevWnd::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // A press without a move before it (a touch) still finds its item.
        m_root.OnMouse(PanelMouse::Move, event->position().toPoint());
        m_root.OnMouse(PanelMouse::Down, event->position().toPoint());
    }
    QWidget::mousePressEvent(event);
}

void CDevWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_root.OnMouse(PanelMouse::Up, event->position().toPoint());
    QWidget::mouseReleaseEvent(event);
}

void CDevWnd::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        m_root.OnMouse(PanelMouse::DblClk, event->position().toPoint());
    QWidget::mouseDoubleClickEvent(event);
}

void CDevWnd::leaveEvent(QEvent* event)
{
    // Once the mouse leaves, the root is sent a move to (-1,-1), a point outside the panel's rect.
    m_root.OnMouse(PanelMouse::Move, QPoint(-1, -1));
    QWidget::leaveEvent(event);
}

void CDevWnd::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    LayoutItems();
}

// Sets the focus and repaints even for an unreachable id. The screen reader's focus event goes out
// only for a reachable id while the panel has keyboard focus, with the child index taken from
// ReachableItems.
void CDevWnd::MoveFocus(uint32_t id)
{
    m_root.SetFocusedId(id);
    update();
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    const auto at = std::find(ids.begin(), ids.end(), id);
    if (at == ids.end() || !hasFocus())
        return;
    QAccessibleEvent event(this, QAccessible::Focus);
    event.setChild(int(at - ids.begin()));
    QAccessible::updateAccessibility(&event);
}

void CDevWnd::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    m_focusCue.FocusIn(event);
    // The keyboard starts on the selection, else on the first item.
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    uint32_t id = m_root.FocusedId();
    // The keyboard keeps a focused id that is still reachable; otherwise focus goes to the
    // selection, else to the first item, and to 0 on an empty panel.
    if (std::find(ids.begin(), ids.end(), id) == ids.end())
        id = std::find(ids.begin(), ids.end(), m_root.SelectedId()) != ids.end() ? m_root.SelectedId()
             : ids.empty()                                                   ? 0
                                                                             : ids.front();
    MoveFocus(id);
}

void CDevWnd::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    m_focusCue.FocusOut();
    update();
}

// With no focus (from below 0), the first item is taken, or -1 for an empty list. Otherwise it
// picks the nearest row above (direction -1) or below (1), and in that row the closest left edge;
// with none it stays on from. Example: from (10,50), with (10,90), (120,90) and (10,130), Down
// picks (10,90): row 40, column 0.
int CDevWnd::RowNeighbour(const std::vector<uint32_t>& ids, int from, int direction)
{
    if (from < 0)
        return ids.empty() ? -1 : 0;
    // A row is the items of one top edge: a group's header, or a line of tiles.
    const QRect here = m_root.FindById(ids[size_t(from)])->Rect();
    int best = from, bestRow = 0, bestColumn = 0;
    for (size_t k = 0; k < ids.size(); ++k) {
        const QRect r = m_root.FindById(ids[k])->Rect();
        const int row = (r.top() - here.top()) * direction;
        const int column = std::abs(r.left() - here.left());
        if (row > 0 && (best == from || row < bestRow || (row == bestRow && column < bestColumn))) {
            best = int(k);
            bestRow = row;
            bestColumn = column;
        }
    }
    return best;
}

void CDevWnd::keyPressEvent(QKeyEvent* event)
{
    if (m_focusCue.KeyPressed())
        update();
    const std::vector<uint32_t> ids = m_root.ReachableItems();
    const auto at = std::find(ids.begin(), ids.end(), m_root.FocusedId());
    const int count = int(ids.size());
    // i is -1 when the focused id is not reachable. Left then gives max(0,-2), which is 0, and
    // Right gives min(count-1,0), so both land on the first item.
    const int i = at == ids.end() ? -1 : int(at - ids.begin());
    int to = i;
    switch (event->key()) {
    // Left and Right go in reading order, Up and Down by rows.
    case Qt::Key_Left: to = std::max(0, i - 1); break;
    case Qt::Key_Right: to = std::min(count - 1, i + 1); break;
    case Qt::Key_Up: to = RowNeighbour(ids, i, -1); break;
    case Qt::Key_Down: to = RowNeighbour(ids, i, 1); break;
    case Qt::Key_Home: to = 0; break;
    case Qt::Key_End: to = count - 1; break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Select:
        // A held key chooses once (a picker would open again and again).
        if (i >= 0 && !event->isAutoRepeat())
            m_root.FindById(ids[size_t(i)])->Activate();
        // The key is accepted even with nothing focused, so it does not reach the parent widget.
        event->accept();
        return;
    default: QWidget::keyPressEvent(event); return;
    }
    // On an empty panel count is 0, so every move is dropped. A move that stays on the same index
    // sends no screen-reader event.
    if (count > 0 && to >= 0 && to != i)
        MoveFocus(ids[size_t(to)]);
    event->accept();
}
