/*
 * Repairs the folder structure of a node table. Lookups find a child folder by name, either by a
 * linear scan or through ChildNameIndex, which caches per folder how far its child list was read
 * and the first entry and first folder of each name, reading again when the list shrinks or a hit
 * no longer matches. EnsureFolderPath and CopyNodeInto build on these lookups to create folder
 * chains and copy subtrees. MergeSameStartDirs first copies the contents of '$' subfolders into an
 * empty folder with the same data start, then calls MergeDirsBySameStart, which hands child lists
 * from older folders to newer empty ones within each group that shares a data start. MoveDirsFirst
 * renumbers a range of records so that live folders come first.
 */
#include "nodestore/NodeRepair.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"

namespace {

// Both bits must be set for MoveDirsFirst to count a record as a live folder.
constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE;

// Copies the child list so callers can keep iterating while the tree changes; the result is empty
// for a null node or a null list.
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
    // FindTopFolder is asked about the parent, so a folder whose chain breaks or loops before the
    // root is not counted.
    return !name.empty() && name[0] == u'$' && n.parentId != NODE_ID_ROOT && FindTopFolder(tree, n.parentId, top);
}

} // namespace

// Returns the first child in list order that is a folder with exactly this name; the work counter
// gets the number of entries looked at, i + 1 on a hit or the whole count on a miss.
FileNode* FindChildFolder(NodeTable& tree, uint32_t folderId, WStringView name)
{
    const FileNode* folder = tree.GetNode(folderId, 0);
    if (!folder || !folder->children)
        return nullptr;
    for (uint32_t i = 0; i < folder->childCount; ++i) {
        FileNode* child = tree.GetNode(folder->children[i], 0);
        if (child && child->IsDir() && child->Name() == name) {
            kv::AddWork(kv::Work::ChildListSteps, i + 1);
            return child;
        }
    }
    kv::AddWork(kv::Work::ChildListSteps, folder->childCount);
    return nullptr;
}

// Reads only the children added since the last call, from f.seen on; a list that got shorter is
// read again from the start. For each name it keeps the first id of any kind and the first folder,
// so later duplicates never replace them. Returns false only when the folder itself is gone.
bool ChildNameIndex::TakeIn(uint32_t folderId, Folder& f)
{
    const FileNode* folder = m_tree.GetNode(folderId, 0);
    if (!folder)
        return false;
    const uint32_t count = folder->children ? folder->childCount : 0;
    if (count < f.seen) {
        f.seen = 0;
        f.byName.clear();
    }
    kv::AddWork(kv::Work::ChildListSteps, count - f.seen);
    for (; f.seen < count; ++f.seen) {
        const uint32_t id = folder->children[f.seen];
        const FileNode* child = m_tree.GetNode(id, 0);
        if (!child)
            continue;
        Firsts& first = f.byName[WString(child->Name())];
        if (!first.any)
            first.any = id;
        if (!first.folder && child->IsDir())
            first.folder = id;
    }
    return true;
}

// Uses folderId's cache entry, created on first use, and checks a hit against the live node; a
// stale hit clears the cache and the second pass rebuilds it, so the list is read at most twice.
// Returns 0 for an absent name, a missing folder, or a hit that failed twice.
uint32_t ChildNameIndex::Find(uint32_t folderId, WStringView name, bool foldersOnly)
{
    Folder& f = m_folders[folderId];
    for (int pass = 0; pass < 2; ++pass) {
        if (!TakeIn(folderId, f))
            return 0;
        const auto it = f.byName.find(WString(name));
        const uint32_t id = it == f.byName.end() ? 0 : (foldersOnly ? it->second.folder : it->second.any);
        const FileNode* n = id ? m_tree.GetNode(id, 0) : nullptr;
        // A miss is accepted as it stands; a hit must still carry the name and, for foldersOnly,
        // must still be a folder.
        if (!id || (n && n->Name() == name && (!foldersOnly || n->IsDir())))
            return id;
        // Changed behind the index: read the folder again.
        f = Folder{};
    }
    return 0;
}

// Makes sure every component but the last exists as a folder, creating missing ones, and leaves
// folder at the deepest one: for {a, b, x.txt} from the root, folder ends at root/a/b. The last
// component is never looked at. Returns 0 on an empty list, a missing folder or a failed insert;
// folder then holds the last folder reached.
int EnsureFolderPath(NodeTable& tree, const std::vector<WString>& components, uint32_t& folder, ChildNameIndex* index)
{
    if (components.empty())
        return 0;
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        if (index) {
            if (const uint32_t existing = index->Find(folder, components[i], true)) {
                folder = existing;
                continue;
            }
        } else if (const FileNode* existing = FindChildFolder(tree, folder, components[i])) {
            folder = existing->id;
            continue;
        }
        if (!tree.GetNode(folder, 0))
            return 0;
        FileNode made;
        InitFileNode(folder, components[i], &made);
        // A new folder shows up in the index on the next Find, since TakeIn reads children added
        // after its last read.
        const uint32_t id = tree.InsertNode(made, 1, 0);
        if (!id) {
            // The insert failed, so the record's allocations are released here.
            ClearFileNode(&made);
            return 0;
        }
        folder = id;
    }
    return 1;
}

// Copies the subtree at nodeId under parentId, named name when that is not empty, using an
// explicit stack instead of recursion. Only the top job has a name, so only it can merge into an
// existing folder of that name; every descendant is inserted as a new record under its copied
// parent. Returns 1 when at least one node was copied or merged into.
int CopyNodeInto(NodeTable& tree, uint32_t parentId, uint32_t nodeId, WStringView name, ChildNameIndex* index)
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
        uint32_t existing = 0;
        if (!job.name.empty()) {
            if (index) {
                existing = index->Find(job.parent, job.name, true);
            } else if (const FileNode* dir = FindChildFolder(tree, job.parent, job.name)) {
                existing = dir->id;
            }
        }
        if (existing) {
            if (!src->IsDir())
                continue; // a file never replaces a folder of its name
            target = existing;
        } else {
            FileNode copy;
            CopyFileNode(&copy, src);
            copy.id = 0;
            copy.parentId = job.parent;
            // Copies are marked not in use, and a copied folder starts with size 0.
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
            // src is fetched again after the insert, so the child list comes from the table's
            // current record.
            src = tree.GetNode(job.source, 0);
        }
        result = 1;
        if (!src || !src->IsDir())
            continue;
        const std::vector<uint32_t> kids = ChildIds(src);
        // Pushed in reverse so they are popped, and copied, in their original order.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            if (*it != NODE_ID_ROOT)
                work.push_back({target, *it, {}});
    }
    return result;
}

// Walks parents up to the folder directly below the root: for root <- A <- B <- C, asking about C
// or A gives A, and asking about the root gives the root. Returns 0 for a missing node or when the
// chain does not reach the root within nodeCount + 1 steps.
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

// Hands from's whole child list, buffer included, to to, and only when to is empty. The children
// are repointed at to, and from ends with no list. to also takes from's file count and size, and
// loses NODE_IN_USE if it had it.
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
    // to has no children, so only its empty buffer is freed here.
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

// For each '$' subfolder, chooses among the other empty folders with the same data start that lie
// outside any recycle bin, picking the latest createTime (the lowest id on a tie). The '$'
// folder's children are copied into it, and then the general same-start merge runs.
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

namespace {

// First position after a given one whose value passes a test, over values
// that change one at a time: a tree of maxima or minima over the positions.
class FirstAfterTree {
public:
    // Leaves sit at m_size + i, where m_size is the next power of two; unused positions hold none,
    // which never passes a test. For example, n = 5 gives 8 leaves and 16 slots.
    FirstAfterTree(size_t n, bool wantMax, int64_t none) : m_size(1), m_max(wantMax)
    {
        while (m_size < n)
            m_size *= 2;
        m_v.assign(2 * m_size, none);
    }
    void Set(size_t i, int64_t v)
    {
        size_t k = i + m_size;
        m_v[k] = v;
        for (k /= 2; k; k /= 2)
            m_v[k] = m_max ? std::max(m_v[2 * k], m_v[2 * k + 1]) : std::min(m_v[2 * k], m_v[2 * k + 1]);
    }
    // The first position above `after` whose value is above t (a max tree)
    // or below t (a min tree); SIZE_MAX when none.
    size_t FirstAfter(size_t after, int64_t t) const { return Find(1, 0, m_size, after + 1, t); }

private:
    bool Passes(int64_t v, int64_t t) const { return m_max ? v > t : v < t; }
    // Skips any subtree whose maximum or minimum already fails the test, or whose range ends
    // before from, so the first passing leaf is reached without visiting every position.
    size_t Find(size_t k, size_t lo, size_t hi, size_t from, int64_t t) const
    {
        if (hi <= from || !Passes(m_v[k], t))
            return SIZE_MAX;
        if (hi - lo == 1)
            return lo;
        const size_t mid = (lo + hi) / 2;
        const size_t left = Find(2 * k, lo, mid, from, t);
        return left != SIZE_MAX ? left : Find(2 * k + 1, mid, hi, from, t);
    }

    size_t m_size;
    bool m_max;
    std::vector<int64_t> m_v;
};

// One group of folders with the same data start, in sorted order. Taken
// pair by pair (every folder with each later one), the older of two folders
// hands its children to the newer one when that one is empty. Each pair is
// not looked at: for one folder the next later one that can take from or
// give to it is found in a tree of the times of the empty folders and of
// those with children. Only where the child lists end up is applied.
void MergeSameStartGroup(NodeTable& tree, const std::vector<uint32_t>& ids)
{
    // ids arrive in id order. A folder that is missing, not a folder, or counted with children but
    // given no list stays kNone and takes no part. holds[p] names a list by the position of its
    // first holder, so lists can move here without touching the tree until the end.
    const size_t n = ids.size();
    enum : uint8_t { kNone, kEmpty, kHolds };
    std::vector<uint8_t> state(n, kNone);
    std::vector<int64_t> time(n, 0);
    std::vector<size_t> holds(n, SIZE_MAX); // the list (by its first holder) a folder holds now
    std::vector<uint8_t> gave(n, 0), took(n, 0);
    // Empty folders go into a max tree and holders into a min tree, so from i the first later
    // folder that is newer and empty, or older and holding, is found directly.
    FirstAfterTree empties(n, true, -1), holders(n, false, INT64_MAX);
    for (size_t p = 0; p < n; ++p) {
        const FileNode* f = tree.GetNode(ids[p], 0);
        if (!f || !f->IsDir())
            continue;
        time[p] = f->createTime;
        if (f->childCount == 0) {
            state[p] = kEmpty;
            empties.Set(p, time[p]);
        } else if (f->children) {
            state[p] = kHolds;
            holds[p] = p;
            holders.Set(p, time[p]);
        }
    }
    const std::vector<uint8_t> firstState = state;
    uint64_t looked = 0;
    auto move = [&](size_t from, size_t to) {
        holds[to] = holds[from];
        holds[from] = SIZE_MAX;
        state[from] = kEmpty;
        state[to] = kHolds;
        gave[from] = took[to] = 1;
        holders.Set(from, INT64_MAX);
        empties.Set(from, time[from]);
        empties.Set(to, -1);
        holders.Set(to, time[to]);
    };
    for (size_t i = 0; i < n; ++i) {
        // After a move, i has changed state, so the search goes on past j in the other tree.
        // Example with times 5, 9, 3, where positions 0 and 2 hold lists: 0 gives to 1 (9 > 5),
        // then takes the list of 2 (3 < 5), and nothing more passes.
        for (size_t after = i; state[i] != kNone;) {
            ++looked;
            if (state[i] == kHolds) {
                const size_t j = empties.FirstAfter(after, time[i]);
                if (j == SIZE_MAX)
                    break;
                move(i, j);
                after = j;
            } else {
                const size_t j = holders.FirstAfter(after, time[i]);
                if (j == SIZE_MAX)
                    break;
                move(j, i);
                after = j;
            }
        }
    }
    kv::AddWork(kv::Work::FolderPairs, looked);

    struct List {
        uint32_t* children;
        uint32_t capacity, count;
        int32_t filesBelow;
        uint64_t size;
    };
    // The moved lists are read before any node is rewritten, since one folder can give its list
    // away and take another.
    std::vector<List> lists(n);
    for (size_t p = 0; p < n; ++p) {
        if (!gave[p])
            continue;
        const FileNode* f = tree.GetNode(ids[p], 0);
        lists[p] = {f->children, f->childCapacity, f->childCount, f->filesBelow, f->size};
    }
    for (size_t p = 0; p < n; ++p) {
        if (!gave[p] && !took[p])
            continue;
        FileNode* f = tree.GetNode(ids[p], 0);
        // A folder that started empty owned only an empty buffer, which is freed; a folder that
        // started with children gave its buffer away.
        if (took[p] && firstState[p] == kEmpty)
            FreeMem(f->children); // the empty list it had before it first took one
        if (holds[p] != SIZE_MAX) {
            const List& l = lists[holds[p]];
            f->children = l.children;
            f->childCapacity = l.capacity;
            f->childCount = l.count;
            f->filesBelow = l.filesBelow;
            f->size = l.size;
        } else {
            f->children = nullptr;
            f->childCapacity = f->childCount = 0;
            f->filesBelow = 0;
            f->size = 0;
        }
        if (took[p] && f->IsLive())
            f->flags = static_cast<uint16_t>(f->flags & ~NODE_IN_USE);
    }
    // Children are repointed only where a list ended up away from its first holder.
    for (size_t p = 0; p < n; ++p) {
        if (holds[p] == SIZE_MAX || holds[p] == p)
            continue;
        const FileNode* f = tree.GetNode(ids[p], 0);
        for (uint32_t k = 0; k < f->childCount; ++k)
            if (f->children[k] != NODE_ID_ROOT)
                if (FileNode* c = tree.GetNode(f->children[k], 0))
                    c->parentId = ids[p];
    }
}

} // namespace

// Groups folders, except '$' subfolders, by data start. The stable sort keeps each group in id
// order, which sets the pair order MergeSameStartGroup works through. Tables with fewer than 7
// records are left alone.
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
    std::vector<uint32_t> group;
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        group.clear();
        for (; j < entries.size() && entries[j].start == entries[i].start; ++j)
            group.push_back(entries[j].id);
        if (group.size() > 1)
            MergeSameStartGroup(tree, group);
        i = j;
    }
}

// Renumbers the records in [firstId, endId) so that live folders come first, then all others, each
// kept in id order; a range that holds only one kind is left as it is. Example: for 10..14 with
// live folders 12 and 14, slots 10 to 14 get the records of 12, 14, 10, 11 and 13, each taking its
// new slot's id.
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
        // A slot whose record carries a different id counts as holding no record, and the slot it
        // moves to is zeroed.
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
