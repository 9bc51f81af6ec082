// The right-click commands the found-file lists share (the details list and
// the thumbnail list): their menu and what each does to the node of a row.
#pragma once

#include "results/ResultSet.h"

#include <QAction>
#include <QList>

enum ViewCommand : int {
    VIEW_CMD_RENAME = 1232,
    VIEW_CMD_SHOW_ICON = 1234,   // the details list's switch to thumbnails
    VIEW_CMD_SHOW_DETAIL = 1235, // the thumbnail list's switch to details
    VIEW_CMD_OPEN = 1236,
    VIEW_CMD_RECOVER = 1237,
    VIEW_CMD_PREVIEW = 1238,
};

// The menu of a row: the list's switch to the other view, Recover, Open,
// Preview (not for a folder) and Rename; each action's data is its command.
QList<QAction*> BuildViewMenu(int switchCommand, bool isFolder, QObject* owner);

// Runs a command on node id of an entry (0: the click hit no row).
void RunViewCommand(ResultSet& set, int command, uint32_t entry, uint32_t id);

// What a double click or Enter does to a row: a folder opens in every view,
// a file shows its preview; nothing for a node that is gone.
void OpenViewNode(ResultSet& set, uint32_t entry, uint32_t id);
