// Normal and deleted trees: the split of a parsed tree into its live and its
// deleted files, and the reduction of a tree to chosen subtrees.
//
// Trees come from damaged volumes, so every walk here is iterative (a chain of
// a million nested folders must not exhaust the stack) and visits each id at
// most once (a child list that loops back must not hang the scan).
#include <algorithm>
#include <cstring>

#include "Base/WorkCount.h"
#include "nodestore/NodeTable.h"

namespace {

bool KeepsFile(const FileNode& f, int mode)
{
    return (mode == 1 && !f.IsLive()) || (mode == 2 && f.IsLive());
}

bool AsciiEqualNoCase(WStringView a, WStringView b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z')
            x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z')
            y = static_cast<char16_t>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

// mode 2 keeps live files, mode 1 deleted ones, mode 0 none. A folder left
// without children disappears (SetChildIds clears it).
int PruneByKind(NodeTable* tree, FileNode* node, int mode)
{
    if (!tree || !node)
        return 0;

    struct Frame {
        FileNode* node;
        int mode;
        uint32_t next = 0;
        std::vector<uint32_t> kept, dropped;
    };
    std::vector<uint8_t> onWalk(tree->nodeCount, 0);
    std::vector<Frame> stack;
    int lastResult = 0;

    // Enters a node: either settles it at once (result >= 0) or pushes a frame.
    auto enter = [&](FileNode* n, int m) -> int {
        if (!n->IsLive()) {
            if (m == 1) {
                // A deleted folder is kept whole, live files below it included;
                // an empty one is dropped like every empty folder.
                for (uint32_t i = 0; n->children && i < n->childCount; ++i)
                    if (tree->GetNode(n->children[i], 0))
                        return 1;
                if (n->id == NODE_ID_ROOT)
                    return 1;
                ClearFileNode(n);
                return 0;
            }
            if (m == 2)
                m = 0;
        }
        if (n->id < onWalk.size())
            onWalk[n->id] = 1;
        stack.push_back(Frame{n, m, 0, {}, {}});
        return -1;
    };

    int r = enter(node, mode);
    if (r >= 0)
        return r;
    while (!stack.empty()) {
        Frame& f = stack.back();
        FileNode* n = f.node;
        if (f.next < n->childCount && n->children) {
            uint32_t childId = n->children[f.next++];
            FileNode* child = tree->GetNode(childId, 0);
            if (!child)
                continue; // neither kept nor dropped
            if (childId < onWalk.size() && onWalk[childId]) {
                f.dropped.push_back(childId); // a loop back up the walk
                continue;
            }
            if (child->IsDir()) {
                int cr = enter(child, f.mode);
                if (cr >= 0)
                    (cr ? f.kept : f.dropped).push_back(childId);
                continue;
            }
            if (KeepsFile(*child, f.mode)) {
                f.kept.push_back(childId);
            } else {
                ClearFileNode(child);
                f.dropped.push_back(childId);
            }
            continue;
        }
        uint32_t id = n->id;
        lastResult = n->SetChildIds(f.kept, f.dropped);
        if (id < onWalk.size())
            onWalk[id] = 0;
        stack.pop_back();
        if (!stack.empty())
            (lastResult ? stack.back().kept : stack.back().dropped).push_back(id);
    }
    return lastResult;
}

int NodeTable::KeepFileKind(int mode)
{
    if (nodeCount <= 5)
        return 0;
    FileNode* root = GetNode(NODE_ID_ROOT, 0);
    if (!root)
        return 0;
    PruneByKind(this, root, mode == 2 ? 2 : 1);
    pickKind = mode == 2 ? PICK_NORMAL : PICK_DELETED;
    return 1;
}

int NodeTable::FindChildByName(WStringView name, uint32_t parentId, uint32_t& id) const
{
    const FileNode* parent = GetNode(parentId, 0);
    if (!parent || !parent->IsDir() || !parent->children)
        return 0;
    for (uint32_t i = 0; i < parent->childCount; ++i) {
        uint32_t childId = parent->children[i];
        const FileNode* child = GetNode(childId, 0);
        if (child && child->Name() == name) {
            kv::AddWork(kv::Work::ChildListSteps, i + 1);
            id = childId;
            return 1;
        }
    }
    kv::AddWork(kv::Work::ChildListSteps, parent->childCount);
    return 0;
}

int NodeTable::CollectSubtreeIds(uint32_t id, NodeIdList& out) const
{
    if (!GetNode(id, 0))
        return out.empty() ? 0 : 1;
    std::vector<uint8_t> seen(nodeCount, 0);
    struct Frame {
        const FileNode* node;
        uint32_t next;
    };
    std::vector<Frame> stack;
    auto visit = [&](uint32_t nodeId) {
        const FileNode* n = GetNode(nodeId, 0);
        if (!n || seen[nodeId])
            return;
        seen[nodeId] = 1;
        out.push_back(nodeId);
        if (n->IsDir())
            stack.push_back(Frame{n, 0});
    };
    visit(id);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.node->children && f.next < f.node->childCount) {
            uint32_t child = f.node->children[f.next++];
            visit(child);
        } else {
            stack.pop_back();
        }
    }
    return out.empty() ? 0 : 1;
}

int NodeTable::FindPathIds(WStringView path, NodeIdList& out) const
{
    if (path.empty())
        return 0;
    if (path.size() > 3 && path[1] == u':' && path[2] == u'\\')
        path.remove_prefix(3);
    const FileNode* root = GetNode(NODE_ID_ROOT, 0);
    if (nodeCount <= 5 || !root || !root->IsDir())
        return 0;
    out.clear();
    out.push_back(NODE_ID_ROOT);
    uint32_t current = NODE_ID_ROOT;
    while (!path.empty()) {
        size_t cut = path.find_first_of(u"\\/");
        WStringView component = path;
        if (cut == WStringView::npos || cut == 0) {
            path = {};
        } else {
            component = path.substr(0, cut);
            path.remove_prefix(cut + 1);
        }
        uint32_t found = 0;
        if (!FindChildByName(component, current, found)) {
            // Names on FAT and exFAT are matched without case by the systems
            // that show them (vfat shows 8.3 names in lower case): fall back to
            // an ASCII case-blind match before giving the folder up.
            const FileNode* folder = GetNode(current, 0);
            for (uint32_t i = 0; folder && folder->children && i < folder->childCount && !found; ++i) {
                const FileNode* child = GetNode(folder->children[i], 0);
                if (child && AsciiEqualNoCase(child->Name(), component))
                    found = folder->children[i];
            }
            if (!found)
                return 0;
        }
        current = found;
        out.push_back(current);
    }
    return CollectSubtreeIds(current, out);
}

int NodeTable::KeepOnlyIds(NodeIdList ids)
{
    if (m_recordSize != sizeof(FileNode))
        return 0;
    ids.push_back(NODE_ID_ROOT);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (uint32_t id = NODE_ID_LOST; id < nodeCount; ++id) {
        if (std::binary_search(ids.begin(), ids.end(), static_cast<uint64_t>(id)))
            continue;
        auto* slot = reinterpret_cast<FileNode*>(SlotOf(id));
        if (slot && slot->id == id)
            ClearFileNode(slot);
    }
    LinkFromParents(1, NODE_ID_LOST);
    FixRecycleBin();
    return 1;
}

int NodeTable::KeepOnlyPaths(const std::vector<WString>& paths, int fileSystem)
{
    NodeIdList combined;
    for (const WString& p : paths) {
        NodeIdList ids;
        if (FindPathIds(p, ids))
            combined.insert(combined.end(), ids.begin(), ids.end());
    }
    for (uint64_t id : combined) {
        const FileNode* n = GetNode(static_cast<uint32_t>(id), 0);
        if (n && !n->IsDir()) {
            KeepOnlyIds(combined);
            if (nodeCount > 2000)
                CompactNodeIds(fileSystem);
            return 1;
        }
    }
    return 0;
}

int PickDeletedNodes(NodeTable& src, NodeTable& dst, int fileSystem)
{
    if (!src.CopyTree(dst, fileSystem))
        return 0;
    src.KeepFileKind(2);
    if (dst.nodeCount > 5) {
        FileNode* root = dst.GetNode(NODE_ID_ROOT, 0);
        if (root && root->IsLive())
            PruneByKind(&dst, root, 1);
    }
    dst.pickKind = PICK_DELETED;
    if (dst.nodeCount > 2000)
        dst.CompactNodeIds(fileSystem);
    return 1;
}

int PickRecycleBinNodes(NodeTable& src, NodeTable& dst, WStringView recycleName, int fileSystem)
{
    // Renumber first: the copy compacts large trees, and the ids collected
    // here must still name the same nodes in the copy.
    if (src.nodeCount > 2000)
        src.CompactNodeIds(fileSystem);
    NodeIdList ids;
    uint32_t binId = 0;
    if (!src.FindChildByName(recycleName, NODE_ID_ROOT, binId)) {
        // The restoration may have left the folder under its own name.
        const FileNode* root = src.GetNode(NODE_ID_ROOT, 0);
        for (uint32_t i = 0; root && root->children && i < root->childCount && !binId; ++i) {
            const FileNode* child = src.GetNode(root->children[i], 0);
            if (child && child->IsDir() && IsRecycleBinNode(child))
                binId = root->children[i];
        }
    }
    if (binId)
        src.CollectSubtreeIds(binId, ids);
    src.CollectSubtreeIds(NODE_ID_LOST, ids);
    for (uint64_t id : ids) {
        const FileNode* n = src.GetNode(static_cast<uint32_t>(id), 0);
        if (n && !n->IsDir()) {
            if (!src.CopyTree(dst, fileSystem))
                return 0;
            dst.KeepOnlyIds(ids);
            if (dst.nodeCount > 2000)
                dst.CompactNodeIds(fileSystem);
            return 1;
        }
    }
    return 0;
}
