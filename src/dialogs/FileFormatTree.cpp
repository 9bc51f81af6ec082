/*
 * Shows the file-type catalogue as a two-level check tree, keeping the edited states in a
 * FileTypeChoice apart from the catalogue's own flags. FillTree loads the choice and builds one
 * item per group with its types beneath, each item carrying its id in kItemIdRole. A user's check
 * change reaches OnItemChanged, which toggles that id in the choice, where group and type states
 * are kept in step. ShowStates then paints every item from the choice. m_updating is set around
 * programmatic changes so they are not taken for clicks, and Store writes the choice back.
 */
#include "dialogs/FileFormatTree.h"

#include "dialogs/DlgText.h"

#include <QHeaderView>

namespace {

bool IsGroupId(int id) { return id >= CATEGORY_DOCUMENT && id <= CATEGORY_OTHER; }
bool IsTypeId(int id) { return id >= FILE_TYPE_FIRST && id <= FILE_TYPE_LAST; }

// Any value other than 1 or 2, including -1 for a bad id, shows as unchecked.
Qt::CheckState ToCheckState(int state)
{
    return state == 1 ? Qt::Checked : state == 2 ? Qt::PartiallyChecked : Qt::Unchecked;
}

} // namespace

// ---------------------------------------------------------------- choice

void FileTypeChoice::Load()
{
    // Both vectors are indexed directly by id, so they hold a slot for every id up to the highest;
    // slots the catalogue lacks stay 0.
    m_groups.assign(CATEGORY_SLOT_COUNT, 0);
    m_types.assign(FILE_TYPE_LAST + 1, 0);
    for (size_t i = 0; i < m_groups.size() && i < g_FileCategories.size(); ++i)
        m_groups[i] = g_FileCategories[i].selected.get();
    for (size_t i = 0; i < m_types.size() && i < g_FileTypes.size(); ++i)
        m_types[i] = g_FileTypes[i].selected.get();
}

void FileTypeChoice::Store() const
{
    // Only the flags are written (they are atomic): a scan worker may read
    // the tables while they change.
    for (size_t i = 0; i < m_groups.size() && i < g_FileCategories.size(); ++i)
        g_FileCategories[i].selected.set(m_groups[i]);
    for (size_t i = 0; i < m_types.size() && i < g_FileTypes.size(); ++i)
        g_FileTypes[i].selected.set(m_types[i]);
}

int FileTypeChoice::GroupState(int id) const
{
    // -1 marks an id outside the group range or past the vector; the setters and toggles use it to
    // refuse that id.
    return IsGroupId(id) && size_t(id) < m_groups.size() ? m_groups[size_t(id)] : -1;
}

int FileTypeChoice::TypeState(int id) const
{
    return IsTypeId(id) && size_t(id) < m_types.size() ? m_types[size_t(id)] : -1;
}

bool FileTypeChoice::SetGroupState(int id, int state)
{
    if (GroupState(id) < 0)
        return false;
    // The state value itself is not checked; any int is stored.
    m_groups[size_t(id)] = state;
    return true;
}

bool FileTypeChoice::SetTypeState(int id, int state)
{
    if (TypeState(id) < 0)
        return false;
    m_types[size_t(id)] = state;
    return true;
}

int FileTypeChoice::ComputeGroupState(int id) const
{
    if (GroupState(id) < 0)
        return -1;
    bool anyChecked = false, anyUnchecked = false;
    // Walks the whole type range, so a type counts for whichever group its category field names. A
    // type holding 2 counts as checked, since only 0 counts as unchecked: types at 1 and 0 give 2,
    // and types all at 1 give 1.
    for (int t = FILE_TYPE_FIRST; t <= FILE_TYPE_LAST; ++t) {
        if (size_t(t) >= g_FileTypes.size() || g_FileTypes[size_t(t)].category != id)
            continue;
        (TypeState(t) == 0 ? anyUnchecked : anyChecked) = true;
    }
    if (!anyUnchecked)
        return 1;
    return anyChecked ? 2 : 0;
}

void FileTypeChoice::ToggleGroup(int id)
{
    const int old = GroupState(id);
    if (old < 0)
        return;
    // Partly checked (2) and unchecked both become 1, and only 1 becomes 0. The group's typeIds
    // then all get that state; SetTypeState skips ids outside the type range.
    const int state = old == 1 ? 0 : 1;
    m_groups[size_t(id)] = state;
    if (size_t(id) < g_FileCategories.size())
        for (int32_t t : g_FileCategories[size_t(id)].typeIds)
            SetTypeState(t, state);
}

void FileTypeChoice::ToggleType(int id)
{
    const int old = TypeState(id);
    if (old < 0)
        return;
    // Unchecked becomes checked; checked, or any other value, becomes unchecked.
    m_types[size_t(id)] = old == 0 ? 1 : 0;
    // For a type past the catalogue the group is 0, and a group is changed only when
    // ComputeGroupState accepts its id.
    const int group = size_t(id) < g_FileTypes.size() ? g_FileTypes[size_t(id)].category : 0;
    const int state = ComputeGroupState(group);
    if (state >= 0)
        m_groups[size_t(group)] = state;
}

// ---------------------------------------------------------------- tree

CFileFormatTreeCtrl::CFileFormatTreeCtrl(QWidget* parent) : QTreeWidget(parent)
{
    setColumnCount(1);
    header()->hide();
    setAccessibleName(kv::Lang("FileTypeSet"));
    // Every item change comes back through OnItemChanged, which ignores changes made while
    // m_updating is set.
    connect(this, &QTreeWidget::itemChanged, this, &CFileFormatTreeCtrl::OnItemChanged);
}

void CFileFormatTreeCtrl::FillTree()
{
    // The catalogue is set up before Load copies its flags.
    InitFileFormats();
    m_choice.Load();
    // Set while items are built, so item changes raised during building do not reach
    // OnItemChanged.
    m_updating = true;
    clear();
    for (int g = CATEGORY_DOCUMENT; g <= CATEGORY_OTHER; ++g) {
        if (size_t(g) >= g_FileCategories.size())
            break;
        auto* group = new QTreeWidgetItem(this, {kv::Q(g_FileCategories[size_t(g)].name)});
        group->setData(0, kItemIdRole, g);
        group->setFlags(group->flags() | Qt::ItemIsUserCheckable);
        // Types go under the group their category holds, in type id order.
        for (int t = FILE_TYPE_FIRST; t <= FILE_TYPE_LAST && size_t(t) < g_FileTypes.size(); ++t) {
            const FileFormatInfo& info = g_FileTypes[size_t(t)];
            if (info.category != g)
                continue;
            auto* type = new QTreeWidgetItem(
                group, {kv::Q(info.description) + QStringLiteral("   (") + kv::Q(info.extList) + QLatin1Char(')')});
            type->setData(0, kItemIdRole, t);
            type->setFlags(type->flags() | Qt::ItemIsUserCheckable);
        }
    }
    m_updating = false;
    // Check states are set only after building, all of them from the choice.
    ShowStates();
}

QTreeWidgetItem* CFileFormatTreeCtrl::GroupItem(int groupId) const
{
    // Linear search over the top level; nullptr when no group item has the id.
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->data(0, kItemIdRole).toInt() == groupId)
            return topLevelItem(i);
    return nullptr;
}

QTreeWidgetItem* CFileFormatTreeCtrl::TypeItem(int typeId) const
{
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = topLevelItem(i);
        for (int j = 0; j < group->childCount(); ++j)
            if (group->child(j)->data(0, kItemIdRole).toInt() == typeId)
                return group->child(j);
    }
    return nullptr;
}

void CFileFormatTreeCtrl::ShowStates()
{
    // setCheckState raises itemChanged; the flag keeps these painted states from being taken as
    // toggles.
    m_updating = true;
    for (int i = 0; i < topLevelItemCount(); ++i) {
        QTreeWidgetItem* group = topLevelItem(i);
        group->setCheckState(0, ToCheckState(m_choice.GroupState(group->data(0, kItemIdRole).toInt())));
        for (int j = 0; j < group->childCount(); ++j) {
            QTreeWidgetItem* type = group->child(j);
            type->setCheckState(0, ToCheckState(m_choice.TypeState(type->data(0, kItemIdRole).toInt())));
        }
    }
    m_updating = false;
}

void CFileFormatTreeCtrl::OnItemChanged(QTreeWidgetItem* item, int)
{
    // Only a press on the check mark (or the space key) changes a check
    // state; the choice decides what follows, the view shows it.
    if (m_updating)
        return;
    // The id picks the toggle and the state Qt gave the item is not read; ShowStates repaints it,
    // so a click on a partly checked group ends with the group and all its types checked.
    const int id = item->data(0, kItemIdRole).toInt();
    if (IsGroupId(id))
        m_choice.ToggleGroup(id);
    else
        m_choice.ToggleType(id);
    ShowStates();
}
