// The folder tree of a result view: one root per result entry (the carved
// files, then each volume) in the by-path view, one per volume with matching
// files in the filtered view, and the view's own root in each classified
// view. A folder's subfolders are made when it is expanded; each item holds
// its text and check state as they were last looked up, so painting never
// reads the result set. Selecting an item makes the lists beside it open
// that folder; a click on an item's check picture checks or unchecks the
// whole folder. It follows the result set's broadcasts as the lists do.
#pragma once

#include "CkCtrl/ViewAccessible.h"
#include "results/ResultSet.h"

#include <QTreeView>

#include <memory>
#include <unordered_set>

class FolderTreeModel;
struct FolderTreeItem;

class CExplorerTreeCtrl : public QTreeView, public ResultView, public AccessibleRowView {
    Q_OBJECT
public:
    explicit CExplorerTreeCtrl(QWidget* parent = nullptr, ResultSet* set = &g_ResultSet);
    ~CExplorerTreeCtrl() override;

    // Pictures and the registration with the result set (once).
    void InitImageLists();
    void SetMode(int mode) { m_mode = mode; }
    int Mode() const { return m_mode; }
    uint32_t CurrentEntry() const { return m_currentEntry; }

    void AddRootItem(uint32_t entry);
    // Children of a folder item made now, when they are not made yet.
    void PopulateChildren(const QModelIndex& item);
    void RefreshSubtree(const QModelIndex& item);
    void SelectPath(uint32_t entry, uint32_t node);
    void ExpandRootOf(uint32_t entry);
    void RefreshCheckStates(const QModelIndex& item);
    void RecalcRootCheck(const QModelIndex& root);
    // Deletes every item (a new scan).
    void Clear();
    // The first top-level item of an entry.
    QModelIndex RootOf(uint32_t entry) const;
    // The entry and node an item stands for; false for no item.
    bool ItemPosition(const QModelIndex& item, uint32_t& entry, uint32_t& node) const;
    // The item's check state (CheckState), -1 when it shows none.
    int ItemCheckState(const QModelIndex& item) const;

    void OnResultEvent(uint32_t event, uint32_t wParam, uint32_t lParam) override;
    // Selects the folder (the lists open it) and expands it.
    void OpenIndex(const QModelIndex& index) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    // A row selected without moving the current row (a screen reader's
    // selection) becomes the current one, so the lists follow it too.
    void selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) override;

private:
    friend class FolderTreeModel;
    void HandleEvent(uint32_t event, uint32_t wParam, uint32_t lParam);
    void ExpandItem(const QModelIndex& item);
    // Items for the subfolders of a parent item that it does not hold yet.
    void AppendFolders(FolderTreeItem* parent, const std::unordered_set<uint32_t>& present);
    void RefreshChecksOf(uint32_t entry);
    void ScheduleFilesAdded();
    bool IsClassified() const { return m_mode >= RESULT_MODE_BY_TYPE && m_mode <= RESULT_MODE_BY_FIX_TIME; }
    uint32_t ViewEntry() const { return RESULT_VIEW_FLAG | uint32_t(std::max(m_mode, 0)); }

    ResultSet* m_set;
    FolderTreeModel* m_model;
    int m_mode = RESULT_MODE_PATH;
    uint32_t m_currentEntry = kResultEntryLimit; // none
    bool m_registered = false;
    bool m_filesAddedScheduled = false;
    bool m_following = false; // the current row follows the lists, not the user
};
