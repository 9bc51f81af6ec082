#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "nodestore/NodeTable.h"

uint32_t AddLostDir(NodeTable& tree, uint64_t number, uint64_t startSector, int fileSystem)
{
    char text[32];
    std::snprintf(text, sizeof text, "Dir%08llu", static_cast<unsigned long long>(number));
    WString name;
    for (const char* c = text; *c; ++c)
        name.push_back(static_cast<char16_t>(*c));
    FileNode n;
    InitFileNode(NODE_ID_ROOT, name, &n); // a deleted folder
    n.dataStart = startSector;
    n.type = kNoFileType;
    const uint32_t id = tree.InsertNode(n, 1, fileSystem);
    if (id == 0)
        FreeMem(n.name);
    return id;
}

namespace {

bool IsLostDirNode(const FileNode* node)
{
    if (!node || !node->IsDir() || node->parentId != NODE_ID_ROOT)
        return false;
    const WStringView name = node->Name();
    return name.size() == 11 && name.substr(0, 3) == u"Dir";
}

// Whether id is the lost folder or lies below it: a folder that names an
// ancestor has the ancestor's data start, and must not take its children.
bool IsInSubtree(const NodeTable& tree, uint32_t id, uint32_t lostId)
{
    uint32_t cur = id;
    for (uint32_t steps = 0; steps <= tree.nodeCount; ++steps) {
        if (cur == lostId)
            return true;
        if (cur == NODE_ID_ROOT)
            return false;
        const FileNode* n = tree.GetNode(cur, 1);
        if (!n)
            return false;
        cur = n->parentId;
    }
    return true; // a parent cycle: never a target
}

} // namespace

uint32_t MergeLostDirs(NodeTable& tree, const std::vector<std::pair<uint64_t, uint32_t>>& lostDirs)
{
    // Lost folders by data start: one pass over the tree, not one per pair.
    std::unordered_multimap<uint64_t, uint32_t> byStart;
    byStart.reserve(lostDirs.size());
    for (const auto& [start, id] : lostDirs)
        byStart.emplace(start, id);
    std::unordered_set<uint32_t> merged;
    uint32_t id = NODE_ID_ROOT;
    for (; id < tree.nodeCount && !byStart.empty(); ++id) {
        FileNode* node = tree.GetNode(id);
        if (!node || !node->IsDir() || node->childCount != 0 || IsLostDirNode(node))
            continue;
        const uint64_t start = node->dataStart;
        auto [first, last] = byStart.equal_range(start);
        for (auto it = first; it != last; ++it) {
            FileNode* lost = tree.GetNode(it->second);
            if (!IsLostDirNode(lost) || IsInSubtree(tree, id, it->second))
                continue;
            merged.insert(it->second);
            std::vector<uint32_t> children;
            tree.GetChildIds(lost, children, 0);
            for (uint32_t child : children) {
                FileNode* c = tree.GetNode(child);
                if (!c || child == NODE_ID_ROOT || child == id)
                    continue;
                c->parentId = id;
                node->AddChild(child);
            }
            ClearFileNode(lost);
        }
    }
    // The merged folders leave the root's list in one pass.
    FileNode* root = tree.GetNode(NODE_ID_ROOT);
    if (root && !merged.empty()) {
        std::vector<uint32_t> kept, dropped(merged.begin(), merged.end());
        tree.GetChildIds(root, kept, 0);
        std::erase_if(kept, [&](uint32_t c) { return merged.count(c) != 0; });
        root->SetChildIds(kept, dropped);
    }
    return id;
}
