// The found-file views (folder tree, details list, thumbnail list) as screen
// readers see them. Each row says whether it can be ticked and whether it
// is (partly ticked as "mixed"); its actions tick it ("Toggle"), open it as
// Enter and a double click do ("Press": a folder opens, a file shows its
// preview) and make it the current row ("SetFocus"). The views are tables
// in Qt's own child order, so the focus events the views send name the
// right child; selecting a row through the table interface selects it in
// the view.
#pragma once

#include <QModelIndex>

class AccessibleRowView {
public:
    virtual ~AccessibleRowView() = default;
    // What "Press" on a row does.
    virtual void OpenIndex(const QModelIndex& index) = 0;
};

// Installs the interfaces for CExplorerTreeCtrl, CExplorerListCtrl and
// CPicListCtrl (once; each view calls it when made).
void InstallFoundViewAccessibility();
