// The file-type check tree of the deep-scan settings: one item per type
// group of the catalogue and one per file type under it, with check marks
// (a group shows partly checked while only some of its types are chosen).
// The tree edits copies of the catalogue's flags; nothing reaches the
// catalogue before StoreTypes, so closing the settings discards the edits.
#pragma once

#include "nodestore/FileTypes.h"

#include <QTreeWidget>

#include <vector>

// The edited copy of the catalogue's choice, without a window.
class FileTypeChoice {
public:
    // 0 unchecked, 1 checked, 2 partly checked (groups only).
    void Load();                          // copies the catalogue's flags
    void Store() const;                   // writes them back into the catalogue
    int GroupState(int groupId) const;    // -1 for an id outside 6-12
    int TypeState(int typeId) const;      // -1 for an id outside 36-176
    bool SetGroupState(int groupId, int state);
    bool SetTypeState(int typeId, int state);
    // 1 when no type of the group is unchecked (also for a group without
    // types), 0 when none is checked, 2 when both occur; -1 for a bad id.
    int ComputeGroupState(int groupId) const;
    // A group that is unchecked or partly checked becomes checked with all
    // its types; a checked one becomes unchecked with all its types.
    void ToggleGroup(int groupId);
    // The type flips and its group follows.
    void ToggleType(int typeId);

private:
    std::vector<int> m_groups; // by group id
    std::vector<int> m_types;  // by type id
};

class CFileFormatTreeCtrl : public QTreeWidget {
    Q_OBJECT
public:
    enum { kItemIdRole = Qt::UserRole + 1 };
    explicit CFileFormatTreeCtrl(QWidget* parent = nullptr);
    // Copies the catalogue and fills the tree.
    void FillTree();
    // Writes the choice into the catalogue.
    void StoreTypes() const { m_choice.Store(); }
    const FileTypeChoice& Choice() const { return m_choice; }
    QTreeWidgetItem* GroupItem(int groupId) const;
    QTreeWidgetItem* TypeItem(int typeId) const;

private:
    void OnItemChanged(QTreeWidgetItem* item, int column);
    void ShowStates();

    FileTypeChoice m_choice;
    bool m_updating = false;
};
