#include "nodestore/NodeRepair.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"

namespace {

constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE;

std::vector<uint32_t> ChildIds(const FileNode* n)
{
    std::vector<uint32_t> ids;
    if (n && n->children)
        ids.assign(n->children, n->children + n->childCount);
    return ids;
}

// A '$' folder below the top level whose chain reaches the root: a recycled
// folder, or a system folder inside one.
bool IsDollarSubfolder(const NodeTable& tree, const FileNode& n)
{
    uint32_t top = 0;
    const WStringView name = n.Name();
    return !name.empty() && name[0] == u'$' && n.parentId != NODE_ID_ROOT && FindTopFolder(tree, n.parentId, top);
}

} // namespace

FileNode* FindChildFolder(NodeTable& tree, uint32_t folderId, WStringView name)
{
    const FileNode* folder = tree.GetNode(folderId, 0);
    if (!folder || !folder->children)
        return nullptr;
    for (uint32_t i = 0; i < folder->childCount; ++i) {
        FileNode* child = tree.GetNode(folder->children[i], 0);
        if (child && child->IsDir() && child->Name() == name)
            return child;
    }
    return nullptr;
}

int EnsureFolderPath(NodeTable& tree, const std::vector<WString>& components, uint32_t& folder)
{
    if (components.empty())
        return 0;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (const FileNode* existing = FindChildFolder(tree, folder, components[i])) {
            folder = existing->id;
            continue;
        }
        if (!tree.GetNode(folder, 0))
            return 0;
        FileNode made;
        InitFileNode(folder, components[i], &made);
        const uint32_t id = tree.InsertNode(made, 1, 0);
        if (!id) {
            ClearFileNode(&made);
            return 0;
        }
        folder = id;
    }
    return 1;
}

int CopyNodeInto(NodeTable& tree, uint32_t parentId, uint32_t nodeId, WStringView name)
{
    if (!tree.GetNode(nodeId, 0))
        return 0;
    struct Job {
        uint32_t parent;
        uint32_t source;
        WString name;
    };
    std::vector<Job> work{{parentId, nodeId, WString(name)}};
    // Sources are copied once and copies never become sources: a child list
    // that loops, or a target inside the copied subtree, cannot make this
    // run on.
    std::unordered_set<uint32_t> copied, made;
    int result = 0;
    while (!work.empty()) {
        Job job = std::move(work.back());
        work.pop_back();
        FileNode* src = tree.GetNode(job.source, 0);
        if (!src || made.count(job.source) || !copied.insert(job.source).second)
            continue;
        uint32_t target = 0;
        const FileNode* existing = job.name.empty() ? nullptr : FindChildFolder(tree, job.parent, job.name);
        if (existing) {
            if (!src->IsDir())
                continue; // a file never replaces a folder of its name
            target = existing->id;
        } else {
            FileNode copy;
            CopyFileNode(&copy, src);
            copy.id = 0;
            copy.parentId = job.parent;
            copy.flags = static_cast<uint16_t>(copy.flags & ~NODE_IN_USE);
            if (copy.IsDir())
                copy.size = 0; // the files linked below count themselves in
            if (!job.name.empty())
                copy.SetName(job.name);
            target = tree.InsertNode(copy, 1, 0);
            if (!target) {
                ClearFileNode(&copy);
                continue;
            }
            made.insert(target);
            src = tree.GetNode(job.source, 0);
        }
        result = 1;
        if (!src || !src->IsDir())
            continue;
        const std::vector<uint32_t> kids = ChildIds(src);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (*it != NODE_ID_ROOT)
                work.push_back({target, *it, {}});
    }
    return result;
}

int FindTopFolder(const NodeTable& tree, uint32_t nodeId, uint32_t& out)
{
    uint32_t id = nodeId;
    for (uint32_t steps = 0; steps <= tree.nodeCount; ++steps) {
        if (id == NODE_ID_ROOT) {
            out = NODE_ID_ROOT;
            return 1;
        }
        const FileNode* n = tree.GetNode(id, 0);
        if (!n)
            return 0;
        if (n->parentId == NODE_ID_ROOT) {
            out = id;
            return 1;
        }
        id = n->parentId;
    }
    return 0; // a loop
}

void MoveChildren(NodeTable& tree, FileNode* from, FileNode* to)
{
    if (!from || !to || from == to || from->childCount == 0 || !from->children || to->childCount != 0)
        return;
    const uint32_t toId = to->id;
    for (uint32_t i = 0; i < from->childCount; ++i) {
        const uint32_t child = from->children[i];
        if (child == NODE_ID_ROOT)
            continue;
        if (FileNode* c = tree.GetNode(child, 0))
            c->parentId = toId;
    }
    FreeMem(to->children);
    to->children = from->children;
    to->childCapacity = from->childCapacity;
    to->childCount = from->childCount;
    to->filesBelow = from->filesBelow;
    to->size = from->size;
    if (to->IsLive())
        to->flags = static_cast<uint16_t>(to->flags & ~NODE_IN_USE);
    from->children = nullptr;
    from->childCapacity = 0;
    from->childCount = 0;
    from->filesBelow = 0;
    from->size = 0;
}

void MergeSameStartDirs(NodeTable& tree)
{
    const uint32_t count = tree.nodeCount;
    if (count > NODE_ID_FIRST) {
        // Folders by data start, in id order, looked up per '$' folder
        // instead of a pass over every id for each.
        std::unordered_map<uint64_t, std::vector<uint32_t>> byStart;
        std::vector<uint32_t> dollarDirs;
        for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
            const FileNode* n = tree.GetNode(id, 0);
            if (!n || !n->IsDir())
                continue;
            const uint64_t start = n->dataStart; // packed: by value
            byStart[start].push_back(id);
            if (IsDollarSubfolder(tree, *n))
                dollarDirs.push_back(id);
        }
        for (uint32_t id : dollarDirs) {
            const FileNode* n = tree.GetNode(id, 0);
            if (!n)
                continue;
            uint32_t best = 0, bestTime = 0;
            const uint64_t start = n->dataStart;
            for (uint32_t c : byStart[start]) {
                const FileNode* cand = tree.GetNode(c, 0);
                if (c == id || !cand || !cand->IsDir() || cand->childCount != 0)
                    continue;
                uint32_t top = c;
                if (cand->parentId != NODE_ID_ROOT && !FindTopFolder(tree, cand->parentId, top))
                    top = 0; // a broken chain lies in no recycle bin
                if (top && IsRecycleBinNode(tree.GetNode(top, 0)))
                    continue;
                if (!best || cand->createTime > bestTime) {
                    best = c;
                    bestTime = cand->createTime;
                }
            }
            if (!best)
                continue;
            for (uint32_t child : ChildIds(n))
                if (child != NODE_ID_ROOT)
                    CopyNodeInto(tree, best, child, {});
        }
    }
    MergeDirsBySameStart(tree);
}

void MergeDirsBySameStart(NodeTable& tree)
{
    const uint32_t count = tree.nodeCount;
    if (count < 7)
        return;
    struct Entry {
        uint64_t start;
        uint32_t id;
    };
    std::vector<Entry> entries;
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* n = tree.GetNode(id, 0);
        if (n && n->IsDir() && !IsDollarSubfolder(tree, *n))
            entries.push_back({n->dataStart, id});
    }
    if (entries.size() < 2)
        return;
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.start < b.start; });
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size() && entries[j].start == entries[i].start; ++j) {
            FileNode* a = tree.GetNode(entries[i].id, 0);
            FileNode* b = tree.GetNode(entries[j].id, 0);
            if (!a || !b || !a->IsDir() || !b->IsDir())
                continue;
            const uint32_t ta = a->createTime, tb = b->createTime;
            if (ta < tb && a->childCount && !b->childCount)
                MoveChildren(tree, a, b);
            else if (tb < ta && b->childCount && !a->childCount)
                MoveChildren(tree, b, a);
        }
    }
}

void MoveDirsFirst(NodeTable& tree, uint32_t firstId, uint32_t endId)
{
    if (firstId == 0 || endId <= firstId || endId > tree.nodeCount)
        return;
    std::vector<uint32_t> order, rest;
    for (uint32_t id = firstId; id < endId; ++id) {
        const FileNode* n = tree.GetNode(id, 0);
        (n && (n->flags & kLiveDir) == kLiveDir ? order : rest).push_back(id);
    }
    if (order.empty() || rest.empty())
        return;
    order.insert(order.end(), rest.begin(), rest.end());
    // Records move whole (their buffers with them); a slot that held no
    // record stays empty at its new place.
    std::vector<FileNode> records(order.size());
    std::vector<uint8_t> held(order.size(), 0);
    for (size_t k = 0; k < order.size(); ++k) {
        FileNode* slot = tree.GetNodeSlot(order[k]);
        if (slot && slot->id == order[k]) {
            std::memcpy(static_cast<void*>(&records[k]), slot, sizeof(FileNode));
            held[k] = 1;
        }
    }
    for (size_t k = 0; k < order.size(); ++k) {
        const uint32_t id = firstId + static_cast<uint32_t>(k);
        FileNode* slot = tree.GetNodeSlot(id);
        if (!slot)
            continue;
        if (held[k]) {
            std::memcpy(static_cast<void*>(slot), &records[k], sizeof(FileNode));
            slot->id = id;
        } else {
            std::memset(static_cast<void*>(slot), 0, sizeof(FileNode));
        }
    }
}
