// What the node-store suites share: the visible paths of a tree.
#pragma once

#include <algorithm>
#include <vector>

#include "nodestore/NodeTable.h"

namespace nodetest {

// Every visible path of a tree, walked from the root, sorted; with
// markDeleted a deleted entry's name is followed by '*'.
inline std::vector<WString> Paths(const NodeTable& t, bool markDeleted = false)
{
    std::vector<WString> out;
    NodeIdList ids;
    t.CollectSubtreeIds(NODE_ID_ROOT, ids);
    for (uint64_t id : ids) {
        WString path;
        for (const FileNode* n = t.GetNode(static_cast<uint32_t>(id)); n && n->id != NODE_ID_ROOT;
             n = t.GetNode(n->parentId))
            path = WString(n->Name()) + (markDeleted && !n->IsLive() ? u"*" : u"") + (path.empty() ? u"" : u"/") + path;
        if (!path.empty())
            out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace nodetest
