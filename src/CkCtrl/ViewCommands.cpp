/*
 * Turns a row's menu choice or double click into work on a found node. BuildViewMenu tags each
 * action with its command number, and the caller hands that number back to RunViewCommand with the
 * row's entry and node id. RunViewCommand and OpenViewNode both read the node under the result
 * set's read guard and keep only whether it exists and is a folder. They then act through the
 * result set, the open helpers or the installed view actions, and an empty action does nothing.
 */
#include "CkCtrl/ViewCommands.h"

#include "Base/UiHooks.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/ViewActions.h"
#include "content/CopyOut.h"
#include "content/OpenFound.h"

namespace {

void Tell(const char* key)
{
    // Looks the key up in the language table and passes the QString's UTF-16 units straight to the
    // message box, so the char16_t cast relies on QString storing UTF-16.
    const QString text = kv::LangText(QLatin1String(key));
    ShowMessageDlg(WString(reinterpret_cast<const char16_t*>(text.utf16()), size_t(text.size())));
}

} // namespace

QList<QAction*> BuildViewMenu(int switchCommand, bool isFolder, QObject* owner)
{
    struct Item {
        int command;
        const char* key;
    };
    // The first entry depends on the caller: VIEW_CMD_SHOW_ICON gets the ShowIcon text, and any
    // other switch command gets ShowDetail.
    const Item items[] = {{switchCommand, switchCommand == VIEW_CMD_SHOW_ICON ? "ShowIcon" : "ShowDetail"},
                          {VIEW_CMD_RECOVER, "Recover"},
                          {VIEW_CMD_OPEN, "Open"},
                          {VIEW_CMD_PREVIEW, "Preview"},
                          {VIEW_CMD_RENAME, "Rename"}};
    QList<QAction*> actions;
    for (const Item& item : items) {
        if (item.command == VIEW_CMD_PREVIEW && isFolder)
            continue;
        // Parented to owner, so the actions are deleted along with it.
        auto* action = new QAction(kv::LangText(QLatin1String(item.key)), owner);
        action->setData(item.command);
        actions.append(action);
    }
    return actions;
}

void RunViewCommand(ResultSet& set, int command, uint32_t entry, uint32_t id)
{
    bool exists = false, folder = false;
    // An id of 0 means the click hit no row, so no lookup is made and both flags stay false.
    if (id) {
        // The guard lives only for this block, so the switch below runs with the set's lock
        // released.
        ResultSet::ReadGuard guard(set);
        const FileNode* n = set.GetNode(entry, id);
        exists = n != nullptr;
        folder = n && n->IsDir();
    }
    const ViewActions& actions = GetViewActions();
    switch (command) {
    case VIEW_CMD_SHOW_ICON:
        if (actions.showThumbnails)
            actions.showThumbnails();
        break;
    case VIEW_CMD_SHOW_DETAIL:
        if (actions.showDetails)
            actions.showDetails();
        break;
    case VIEW_CMD_RECOVER:
        if (exists)
            RecoverCurrFile(entry, id);
        else
            Tell("RightClickToRecover");
        break;
    case VIEW_CMD_OPEN:
        if (!exists)
            Tell("RightClickToOpen");
        else if (folder)
            set.OpenFolder(entry, id);
        else if (OpenFoundFile(entry, id) == OPEN_FAILED)
            Tell("OpenFileFailed");
        break;
    case VIEW_CMD_PREVIEW:
        // The preview window says itself when the node cannot be found.
        if (actions.showFilePreview)
            actions.showFilePreview(entry, id);
        break;
    case VIEW_CMD_RENAME:
        // Rename checks only that a row was hit, not that its node still exists.
        if (!id)
            Tell("RightClickToRename");
        else if (actions.rename)
            actions.rename(entry, id);
        break;
    default: break;
    }
}

void OpenViewNode(ResultSet& set, uint32_t entry, uint32_t id)
{
    bool folder = false;
    {
        ResultSet::ReadGuard guard(set);
        const FileNode* n = set.GetNode(entry, id);
        // A node that has gone makes the double click do nothing, with no message.
        if (!n)
            return;
        folder = n->IsDir();
    }
    if (folder)
        set.OpenFolder(entry, id);
    else if (const ViewActions& a = GetViewActions(); a.showFilePreview)
        a.showFilePreview(entry, id);
}
