// Queries of the result set and the tri-state check marks.
//
// Trees come from damaged volumes: every walk here is iterative and visits an
// id at most once, so a child list that loops back can neither hang a view
// nor count a file twice in the copy-out totals.
#include <cstdio>
#include <unordered_set>

#include "Base/WorkCount.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"

// The partial mark wins when both bits are set, and a null node reads as unchecked.
int GetCheckState(const FileNode* node)
{
    if (!node)
        return CHECK_NONE;
    const uint16_t f = node->flags;
    if (f & NODE_PART_CHECKED)
        return CHECK_PART;
    return (f & NODE_CHECKED) ? CHECK_FULL : CHECK_NONE;
}

// Both bits are cleared first, so at most one stays set. Any state other than CHECK_FULL or
// CHECK_PART leaves the node unchecked.
void SetCheckState(FileNode* node, int state)
{
    if (!node)
        return;
    uint16_t f = node->flags & static_cast<uint16_t>(~(NODE_CHECKED | NODE_PART_CHECKED));
    if (state == CHECK_FULL)
        f |= NODE_CHECKED;
    else if (state == CHECK_PART)
        f |= NODE_PART_CHECKED;
    node->flags = f;
}

namespace {

// The child list of a tree node (any node, visible or not), as the walks
// below take it.
struct TreeKids {
    // Reads the raw tree node with GetNode, so hidden nodes still yield their children; visibility
    // is tested by the walk's node function instead.
    const PartInfo* rec;
    void operator()(uint32_t id, const uint32_t*& list, uint32_t& count) const
    {
        const FileNode* f = rec->GetNode(id, 0);
        list = f ? f->children : nullptr;
        count = f ? f->childCount : 0;
    }
};

// The ids a walk has passed. A walk below one folder visits few of a large
// tree's ids, and copy-out walks below every checked child of a root in
// turn: a byte per id of the tree for each walk would cost the tree's size
// per child. A set until the walk has passed a share of the tree, then a
// bit per id.
class VisitedIds {
public:
    // limit is the tree's node count and bounds both the accepted ids and the bitmap size.
    explicit VisitedIds(size_t limit) : m_limit(limit) {}
    // The work is reported once, when the walk that owns this object ends.
    ~VisitedIds() { kv::AddWork(kv::Work::TreeWalkIds, m_work); }
    VisitedIds(const VisitedIds&) = delete;
    VisitedIds& operator=(const VisitedIds&) = delete;
    // True the first time the id is passed (ids from limit on never are).
    bool Enter(uint32_t id)
    {
        // Ids at or past the limit are refused outright, so a damaged child id can never index
        // past the bitmap.
        if (id >= m_limit)
            return false;
        if (!m_bits.empty()) {
            uint64_t& word = m_bits[id / 64];
            const uint64_t bit = uint64_t(1) << (id % 64);
            if (word & bit)
                return false;
            word |= bit;
            ++m_work;
            return true;
        }
        if (!m_few.insert(id).second)
            return false;
        ++m_work;
        // The switch comes once the set holds more ids than the bitmap has words, plus 64.
        // Example: limit 64000 gives 1064, and the 1065th new id replaces the set with a 1001-word
        // bitmap holding all of them.
        if (m_few.size() > m_limit / 64 + 64) {
            m_bits.assign(m_limit / 64 + 1, 0);
            m_work += m_bits.size();
            for (uint32_t v : m_few)
                m_bits[v / 64] |= uint64_t(1) << (v % 64);
            m_few.clear();
        }
        return true;
    }

private:
    size_t m_limit;
    // Ids entered while no bitmap exists; emptied at the switch and not used again.
    std::unordered_set<uint32_t> m_few;
    // Empty until the switch, then one bit per id below the limit.
    std::vector<uint64_t> m_bits;
    uint64_t m_work = 0; // ids marked and words prepared, counted when the walk ends
};

// Visits the start and every id below it, pre-order; fn (id, node) says
// whether to go below a node. nodeOf gives the visible node of an id (or
// null: not visited, not descended), kidsOf its child list.
template <class NodeFn, class KidsFn, class Fn>
void ForEachBelow(uint32_t start, size_t limit, NodeFn nodeOf, KidsFn kidsOf, Fn fn)
{
    // Each id is handled at most once however often it is listed, and the start is visited too. A
    // node that fn rejects is visited, but its children are not pushed.
    VisitedIds seen(limit);
    std::vector<uint32_t> stack{start};
    while (!stack.empty()) {
        const uint32_t id = stack.back();
        stack.pop_back();
        if (!seen.Enter(id))
            continue;
        FileNode* n = nodeOf(id);
        if (!n || !fn(id, n))
            continue;
        const uint32_t* list = nullptr;
        uint32_t count = 0;
        kidsOf(id, list, count);
        // Pushed in reverse so that children are visited in list order.
        for (uint32_t i = count; list && i-- > 0;)
            if (list[i] != NODE_ID_ROOT)
                stack.push_back(list[i]);
    }
}

// Example: only unchecked children give CHECK_NONE and only full ones give CHECK_FULL. A mix of
// unchecked and full, or any partial child, gives CHECK_PART.
int StateFromCounts(bool anyNone, bool anyFull, bool anyPart)
{
    if (!anyPart && !anyFull)
        return CHECK_NONE;
    if (!anyPart && !anyNone)
        return CHECK_FULL;
    return CHECK_PART;
}

// The state a folder takes from its visible children (skipping the entry
// that names the folder itself), or -1 when none of them is visible.
template <class ChildFn>
int StateOfChildren(const uint32_t* list, uint32_t count, uint32_t skipId, ChildFn childNode)
{
    bool none = false, full = false, part = false, any = false;
    for (uint32_t i = 0; list && i < count; ++i) {
        // Trees pass the root id as skipId, and views pass the folder's own link id.
        if (list[i] == skipId)
            continue;
        const FileNode* c = childNode(list[i]);
        if (!c)
            continue;
        any = true;
        const int s = GetCheckState(c);
        (s == CHECK_NONE ? none : s == CHECK_FULL ? full : part) = true;
    }
    // -1 tells callers to leave the folder's state as it is.
    return any ? StateFromCounts(none, full, part) : -1;
}
// Bottom-up recomputation: a node with a child list takes the state its
// visible children give; a node without keeps its own. Returns 0 when the
// start is not visible.
template <class NodeFn, class KidsFn>
int RecalcBelow(uint32_t start, size_t limit, NodeFn nodeOf, KidsFn kidsOf, uint8_t& state)
{
    // state is zeroed first, so a caller sees 0 when the start is out of range or not visible.
    state = 0;
    FileNode* rootNode = start < limit ? nodeOf(start) : nullptr;
    if (!rootNode)
        return 0;
    struct Frame {
        uint32_t id;
        FileNode* node;
        const uint32_t* list;
        uint32_t count;
        uint32_t next;
        bool none, full, part;
    };
    // The walk is post-order: a frame finishes only after all its children, and its final state is
    // recorded in the parent frame's flags.
    VisitedIds seen(limit);
    std::vector<Frame> stack;
    auto push = [&](uint32_t id, FileNode* n) {
        Frame f{id, n, nullptr, 0, 0, false, false, false};
        kidsOf(id, f.list, f.count);
        stack.push_back(f);
    };
    // The start is marked first, so a child list that points back to it cannot push it a second
    // time.
    seen.Enter(start);
    push(start, rootNode);
    int result = 0;
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.list && f.next < f.count) {
            const uint32_t child = f.list[f.next++];
            // Root and out-of-range ids are skipped without touching the flags. An invisible or
            // already visited child is skipped too and adds nothing to the parent's state.
            if (child == NODE_ID_ROOT || child >= limit)
                continue;
            if (FileNode* c = nodeOf(child); c && seen.Enter(child))
                push(child, c);
            continue;
        }
        // A node whose list is non-empty but gave no counted child ends up CHECK_NONE, unlike
        // StateOfChildren's -1; a node with no list keeps its own mark.
        int s = (f.list && f.count) ? StateFromCounts(f.none, f.full, f.part) : GetCheckState(f.node);
        SetCheckState(f.node, s);
        stack.pop_back();
        // The start finishes last, so its state becomes the result.
        if (stack.empty()) {
            result = s;
            break;
        }
        Frame& p = stack.back();
        (s == CHECK_NONE ? p.none : s == CHECK_FULL ? p.full : p.part) = true;
    }
    state = static_cast<uint8_t>(result);
    return 1;
}


} // namespace

// ---------------------------------------------------------------- lookups

bool ResultSet::Visible(const FileNode* node) const
{
    // Outside the filtered mode every existing node is visible; in that mode only nodes the filter
    // marked are.
    return node && (m_mode.load() != RESULT_MODE_FILTERED || (node->flags & NODE_FILTER_PASS));
}

FileNode* ResultSet::TreeNode(uint32_t entry, uint32_t id) const
{
    // The node is looked up raw and then dropped if hidden, so callers see hidden nodes as
    // missing.
    PartInfo* rec = EntryOf(entry);
    FileNode* n = rec ? rec->GetNode(id, 0) : nullptr;
    return Visible(n) ? n : nullptr;
}

FileNode* ResultSet::LinkTarget(const ViewLink* link) const
{
    // The link's entry is checked against the entry count before indexing, and its node then faces
    // the same visibility test.
    if (!link || link->entry >= m_entries.size())
        return nullptr;
    FileNode* n = m_entries[link->entry].GetNode(link->nodeId, 0);
    return Visible(n) ? n : nullptr;
}

ViewLink* ResultSet::ViewLinkLocked(uint32_t entry, uint32_t linkId, int foldersOnly) const
{
    PartInfo* view = ViewOf(entry);
    // Link 0, ids past the view's node count and links whose target is hidden are all refused.
    if (!view || linkId == 0 || linkId >= view->NodeCount())
        return nullptr;
    ViewLink* link = view->GetViewLink(linkId);
    if (!link || !LinkTarget(link))
        return nullptr;
    // foldersOnly refuses links without children, leaving only links that can be expanded.
    if (foldersOnly && link->childCount == 0)
        return nullptr;
    return link;
}

FileNode* ResultSet::NodeLocked(uint32_t entry, uint32_t id) const
{
    // RESULT_VIEW_FLAG in entry selects the view path, in which id is a link id and the result is
    // the node it names.
    if (entry & RESULT_VIEW_FLAG)
        return LinkTarget(ViewLinkLocked(entry, id, 0));
    return TreeNode(entry, id);
}

FileNode* ResultSet::GetNode(uint32_t entry, uint32_t id) const
{
    ReadGuard g(*this);
    return NodeLocked(entry, id);
}

ViewLink* ResultSet::GetViewLink(uint32_t entry, uint32_t linkId, int foldersOnly) const
{
    ReadGuard g(*this);
    return ViewLinkLocked(entry, linkId, foldersOnly);
}

int ResultSet::GetChildren(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids, int foldersOnly) const
{
    ReadGuard g(*this);
    ids.clear();
    // View entries use GetViewChildren; for them this returns 0 with ids already cleared.
    if (entry & RESULT_VIEW_FLAG)
        return 0;
    const FileNode* n = TreeNode(entry, id);
    if (!n || !n->children || n->childCount == 0)
        return 0;
    const uint32_t* list = n->children;
    const uint32_t count = n->childCount;
    for (uint32_t i = 0; i < count; ++i) {
        if (list[i] == NODE_ID_ROOT)
            continue;
        const FileNode* c = TreeNode(entry, list[i]);
        // With foldersOnly, childless nodes are left out, empty folders included.
        if (!c || (foldersOnly && c->childCount == 0))
            continue;
        ids.push_back(list[i]);
    }
    return 1;
}

int ResultSet::GetViewChildren(uint32_t entry, uint32_t linkId, std::vector<uint32_t>& ids, int foldersOnly) const
{
    ReadGuard g(*this);
    // The parent must be a link with children, and each child is checked again with the caller's
    // foldersOnly.
    const ViewLink* link = ViewLinkLocked(entry, linkId, 1);
    if (!link)
        return 0;
    // ids is cleared only after the parent is found, so a failed call leaves it as it was.
    ids.clear();
    const uint32_t* list = link->children;
    const uint32_t count = link->childCount;
    for (uint32_t i = 0; list && i < count; ++i)
        if (list[i] != linkId && ViewLinkLocked(entry, list[i], foldersOnly))
            ids.push_back(list[i]);
    return 1;
}

int ResultSet::HasSubFolders(uint32_t entry, uint32_t id) const
{
    ReadGuard g(*this);
    // For a view, a sub-folder is a visible child link, other than the link itself, that has
    // children.
    if (entry & RESULT_VIEW_FLAG) {
        const ViewLink* link = ViewLinkLocked(entry, id, 1);
        const uint32_t* list = link ? link->children : nullptr;
        const uint32_t count = link ? link->childCount : 0;
        for (uint32_t i = 0; list && i < count; ++i)
            if (list[i] != id && ViewLinkLocked(entry, list[i], 1))
                return 1;
        return 0;
    }
    const FileNode* n = TreeNode(entry, id);
    const uint32_t* list = n ? n->children : nullptr;
    const uint32_t count = n ? n->childCount : 0;
    for (uint32_t i = 0; list && i < count; ++i) {
        if (list[i] == NODE_ID_ROOT)
            continue;
        const FileNode* c = TreeNode(entry, list[i]);
        if (c && c->childCount > 0)
            return 1;
    }
    return 0;
}

int ResultSet::GetPath(uint32_t entry, uint32_t id, std::vector<uint32_t>& ids) const
{
    ReadGuard g(*this);
    PartInfo* rec = EntryOf(entry);
    if (!rec)
        return 0;
    // ids are appended leaf first and root last, and are not cleared. Example: file 9 whose parent
    // is 4, whose parent is the root, gives 9, 4 and the root id.
    uint32_t cur = id;
    // At most NodeCount+1 steps are taken. A hidden node on the way returns 0 and leaves the ids
    // gathered so far in ids.
    for (uint32_t steps = 0; steps <= rec->NodeCount(); ++steps) {
        const FileNode* n = TreeNode(entry, cur);
        if (!n)
            return 0;
        ids.push_back(cur);
        if (cur == NODE_ID_ROOT)
            return 1;
        cur = n->parentId;
    }
    return 0; // a parent chain that loops never reaches the root
}

int ResultSet::GetViewPath(uint32_t entry, uint32_t linkId, std::vector<uint32_t>& ids) const
{
    ReadGuard g(*this);
    PartInfo* view = ViewOf(entry);
    if (!view)
        return 0;
    uint32_t cur = linkId;
    // The next link id is the parentId of the node the current link names. The walk ends at the
    // root id, or returns 0 at a link that ViewLinkLocked refuses.
    for (uint32_t steps = 0; steps <= view->NodeCount(); ++steps) {
        const ViewLink* link = ViewLinkLocked(entry, cur, 0);
        const FileNode* named = LinkTarget(link);
        if (!named)
            return 0;
        ids.push_back(cur);
        if (cur == NODE_ID_ROOT)
            return 1;
        cur = named->parentId;
    }
    return 0;
}

// ---------------------------------------------------------------- texts and pictures

int ResultSet::GetFolderItems(uint32_t entry, const std::vector<uint32_t>& ids, std::vector<WString>& texts,
                              std::vector<int>& states) const
{
    // texts and states are appended in step, one pair per id that resolves. Ids that resolve to
    // nothing add neither, so both lists may be shorter than ids.
    ReadGuard g(*this);
    const WString files = GetLangText(u"Files");
    for (uint32_t id : ids) {
        const FileNode* n = NodeLocked(entry, id);
        if (!n)
            continue;
        WString text(n->Name());
        if (n->IsDir()) {
            char buf[32];
            // Example: folder "Docs" with 12 files below becomes "Docs     (12 " followed by the
            // language text for Files and ")".
            std::snprintf(buf, sizeof buf, "     (%u ", static_cast<unsigned>(n->filesBelow));
            text += kv::W(buf) + files + u")";
        }
        texts.push_back(std::move(text));
        states.push_back(GetCheckState(n));
    }
    return 1;
}

int ResultSet::FindFirstImage(uint32_t entry, const std::vector<uint32_t>& ids, uint32_t& out) const
{
    ReadGuard g(*this);
    // Returns 0 only for an empty list. Otherwise out is the first visible picture file, or
    // failing that the first id even if it does not resolve.
    out = 0;
    if (ids.empty())
        return 0;
    for (uint32_t id : ids) {
        const FileNode* n = NodeLocked(entry, id);
        if (n && !n->IsDir() && IsPictureType(n->type)) {
            out = id;
            return 1;
        }
    }
    out = ids.front();
    return 1;
}

// ---------------------------------------------------------------- totals

void ResultSet::SumCheckedFiles(uint32_t entry, uint32_t id, SaveTotals& totals) const
{
    ReadGuard g(*this);
    const bool view = (entry & RESULT_VIEW_FLAG) != 0;
    PartInfo* rec = view ? ViewOf(entry) : EntryOf(entry);
    if (!rec)
        return;
    // Only checked or partly checked nodes count: folders among them are descended, and each file
    // adds one and its size. totals is added to, not reset.
    ForEachBelow(
        id, rec->NodeCount(),
        [&](uint32_t i) { return NodeLocked(entry, i); },
        [&](uint32_t i, const uint32_t*& list, uint32_t& count) {
            if (view) {
                const ViewLink* l = rec->GetViewLink(i);
                list = l ? l->children : nullptr;
                count = l ? l->childCount : 0;
            } else {
                const FileNode* n = rec->GetNode(i, 0);
                list = n ? n->children : nullptr;
                count = n ? n->childCount : 0;
            }
        },
        [&](uint32_t, FileNode* n) {
            if (GetCheckState(n) == CHECK_NONE)
                return false;
            if (n->IsDir())
                return true;
            ++totals.files;
            totals.bytes += n->size;
            return false;
        });
}

void ResultSet::SumFilesLocked(uint32_t entry, uint32_t id, uint32_t& count, uint64_t& size) const
{
    PartInfo* rec = EntryOf(entry);
    if (!rec)
        return;
    // Counts every visible file below id, checked or not, adding to count and size without zeroing
    // them.
    ForEachBelow(
        id, rec->NodeCount(), [&](uint32_t i) { return TreeNode(entry, i); },
        TreeKids{rec},
        [&](uint32_t, FileNode* n) {
            if (n->IsDir())
                return true;
            ++count;
            size += n->size;
            return false;
        });
}

void ResultSet::SumFiles(uint32_t entry, uint32_t id, uint32_t& count, uint64_t& size) const
{
    ReadGuard g(*this);
    SumFilesLocked(entry, id, count, size);
}

void ResultSet::SumViewFiles(uint32_t entry, uint32_t linkId, uint32_t& count, uint64_t& size) const
{
    ReadGuard g(*this);
    PartInfo* view = ViewOf(entry);
    // An invalid start zeroes both outputs; otherwise they are added to.
    if (!ViewLinkLocked(entry, linkId, 0)) {
        count = 0;
        size = 0;
        return;
    }
    ForEachBelow(
        linkId, view->NodeCount(), [&](uint32_t i) { return LinkTarget(ViewLinkLocked(entry, i, 0)); },
        [&](uint32_t i, const uint32_t*& list, uint32_t& n) {
            const ViewLink* l = view->GetViewLink(i);
            list = l ? l->children : nullptr;
            n = l ? l->childCount : 0;
        },
        [&](uint32_t i, FileNode* n) {
            // A link with children is descended whatever its node's type. A childless link adds
            // its node only when that node is a file.
            const ViewLink* l = view->GetViewLink(i);
            if (l && l->childCount > 0)
                return true;
            if (!n->IsDir()) {
                ++count;
                size += n->size;
            }
            return false;
        });
}

int ResultSet::GetCheckedEntries(std::vector<uint32_t>& entries) const
{
    ReadGuard g(*this);
    entries.clear();
    for (uint32_t e = RESULT_ENTRY_FINDFILE; e < m_entries.size(); ++e) {
        // Entries too short to hold a root are skipped. An entry counts when its visible root is
        // checked or partly checked.
        if (m_entries[e].NodeCount() <= NODE_ID_ROOT)
            continue;
        const FileNode* root = TreeNode(e, NODE_ID_ROOT);
        if (root && GetCheckState(root) != CHECK_NONE)
            entries.push_back(e);
    }
    return entries.empty() ? 0 : 1;
}

void ResultSet::GetCheckedChildren(uint32_t entry, std::vector<uint32_t>& ids) const
{
    ReadGuard g(*this);
    ids.clear();
    const FileNode* root = TreeNode(entry, NODE_ID_ROOT);
    if (!root)
        return;
    const uint32_t* list = root->children;
    const uint32_t count = root->childCount;
    // Only the root's direct visible children that are checked or partly checked are listed.
    for (uint32_t i = 0; list && i < count; ++i) {
        if (list[i] == NODE_ID_ROOT)
            continue;
        const FileNode* c = TreeNode(entry, list[i]);
        if (c && GetCheckState(c) != CHECK_NONE)
            ids.push_back(list[i]);
    }
}

// The tree that holds a file the views address, and the file's id in it.
template <class Fn>
int ResultSet::WithFileTree(uint32_t entry, uint32_t id, Fn&& fn) const
{
    ReadGuard g(*this);
    const PartInfo* rec = nullptr;
    if (entry & RESULT_VIEW_FLAG) {
        const ViewLink* link = ViewLinkLocked(entry, id, 0);
        // A link must name a tree entry, not another view, so the file's data comes from a tree.
        if (!link || (link->entry & RESULT_VIEW_FLAG))
            return 0;
        rec = EntryOf(link->entry);
    } else {
        rec = EntryOf(entry);
    }
    const FileNode* n = NodeLocked(entry, id);
    if (!rec || !n)
        return 0;
    // n->id is the file's id in its tree; for a view it differs from the link id the caller
    // passed.
    return fn(*rec, uint32_t{n->id});
}

int ResultSet::GetFileRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out) const
{
    out.clear();
    // out is cleared before the lookup, so a failed lookup leaves it empty.
    return WithFileTree(entry, id,
                        [&](const PartInfo& tree, uint32_t nodeId) { return GetNodeRuns(tree, nodeId, out); });
}

int ResultSet::GetFileCompressedLayout(uint32_t entry, uint32_t id, kv::CompressedLayout& out) const
{
    out.runs.clear();
    return WithFileTree(entry, id, [&](const PartInfo& tree, uint32_t nodeId) {
        return kv::GetNodeCompressedLayout(tree, nodeId, out);
    });
}

int GetFileRuns(uint32_t entry, uint32_t id, std::vector<FileRun>& out)
{
    return g_ResultSet.GetFileRuns(entry, id, out);
}

// ---------------------------------------------------------------- check marks

void ResultSet::ToggleTreeLocked(uint32_t entry, uint32_t id, int state)
{
    PartInfo* rec = EntryOf(entry);
    if (!rec)
        return;
    // The new state goes on every visible node below id, and only folders are descended. Hidden
    // nodes and everything under them keep their marks.
    ForEachBelow(
        id, rec->NodeCount(), [&](uint32_t i) { return TreeNode(entry, i); },
        TreeKids{rec},
        [&](uint32_t, FileNode* n) {
            SetCheckState(n, state);
            return n->IsDir();
        });

    // Upwards: each parent takes the state of its visible children until one
    // does not change. A parent without visible children keeps its state.
    uint32_t cur = id;
    for (uint32_t steps = 0; steps <= rec->NodeCount(); ++steps) {
        const FileNode* n = TreeNode(entry, cur);
        // A node that is its own parent is the top of the tree, so the upward pass stops there.
        if (!n || n->parentId == cur)
            return;
        const uint32_t parentId = n->parentId;
        FileNode* parent = TreeNode(entry, parentId);
        if (!parent)
            return;
        const int s = StateOfChildren(parent->children, parent->childCount, NODE_ID_ROOT,
                                      [&](uint32_t c) { return TreeNode(entry, c); });
        // Once a parent keeps its state, the ancestors above it see unchanged children and would
        // not change either.
        if (s < 0 || GetCheckState(parent) == s)
            return;
        SetCheckState(parent, s);
        cur = parentId;
    }
}

void ResultSet::ToggleViewLocked(uint32_t entry, uint32_t linkId, int state)
{
    PartInfo* view = ViewOf(entry);
    if (!view)
        return;
    auto kids = [&](uint32_t i, const uint32_t*& list, uint32_t& n) {
        const ViewLink* l = view->GetViewLink(i);
        list = l ? l->children : nullptr;
        n = l ? l->childCount : 0;
    };
    // Every reached link is descended because fn always returns true, whatever the type of its
    // node.
    ForEachBelow(
        linkId, view->NodeCount(), [&](uint32_t i) { return LinkTarget(view->GetViewLink(i)); }, kids,
        [&](uint32_t, FileNode* n) {
            SetCheckState(n, state);
            return true;
        });

    uint32_t cur = linkId;
    for (uint32_t steps = 0; steps <= view->NodeCount(); ++steps) {
        const ViewLink* link = view->GetViewLink(cur);
        // Stops at a self-parented link; the pass also ends right after the root link is updated.
        if (!link || link->parentId == cur)
            return;
        const uint32_t parentId = link->parentId;
        const ViewLink* parent = view->GetViewLink(parentId);
        FileNode* folder = LinkTarget(parent);
        if (!folder)
            return;
        // The parent link's own id is skipped among its children, as StateOfChildren expects.
        const int s = StateOfChildren(parent->children, parent->childCount, parentId,
                                      [&](uint32_t c) { return LinkTarget(view->GetViewLink(c)); });
        if (s < 0 || GetCheckState(folder) == s)
            return;
        SetCheckState(folder, s);
        if (parentId == NODE_ID_ROOT)
            return;
        cur = parentId;
    }
}

int ResultSet::ToggleCheck(const ResultView* sender, uint32_t entry, uint32_t id)
{
    bool send;
    {
        WriteGuard w(*this);
        FileNode* n = NodeLocked(entry, id);
        if (!n)
            return 0;
        // Full becomes none, and none or partial becomes full.
        const int state = GetCheckState(n) == CHECK_FULL ? CHECK_NONE : CHECK_FULL;
        if (entry & RESULT_VIEW_FLAG)
            ToggleViewLocked(entry, id, state);
        else
            ToggleTreeLocked(entry, id, state);
        // Whether to notify is decided under the write guard, but views are notified only after it
        // is released.
        send = ValidEntryLocked(entry);
    }
    if (send)
        NotifyViews(sender, WM_VIEW_CHECK_CHANGED, entry, id);
    return 1;
}

int ResultSet::RecalcTreeLocked(uint32_t entry, uint32_t id, uint8_t& state)
{
    PartInfo* rec = EntryOf(entry);
    state = 0;
    if (!rec)
        return 0;
    // The walk reads raw child lists but counts only visible children.
    return RecalcBelow(
        id, rec->NodeCount(), [&](uint32_t i) { return TreeNode(entry, i); },
        TreeKids{rec},
        state);
}

int ResultSet::RecalcViewLocked(uint32_t entry, uint32_t linkId, uint8_t& state)
{
    PartInfo* view = ViewOf(entry);
    state = 0;
    if (!view)
        return 0;
    return RecalcBelow(
        linkId, view->NodeCount(), [&](uint32_t i) { return LinkTarget(view->GetViewLink(i)); },
        [&](uint32_t i, const uint32_t*& list, uint32_t& n) {
            const ViewLink* l = view->GetViewLink(i);
            list = l ? l->children : nullptr;
            n = l ? l->childCount : 0;
        },
        state);
}

int ResultSet::RecalcTreeChecks(uint32_t entry, uint32_t id, uint8_t& state)
{
    WriteGuard w(*this);
    // The write guard is needed because the walk rewrites marks across the subtree.
    return RecalcTreeLocked(entry, id, state);
}

int ResultSet::RecalcViewChecks(uint32_t entry, uint32_t linkId, uint8_t& state)
{
    WriteGuard w(*this);
    return RecalcViewLocked(entry, linkId, state);
}

void ResultSet::RecalcCheckStates(int mode)
{
    WriteGuard w(*this);
    uint8_t state = 0;
    // Modes 0 to 2 recompute one view entry, the view flag combined with the mode. Path and
    // filtered modes recompute every tree from RESULT_ENTRY_FINDFILE, and any other mode changes
    // nothing.
    if (mode >= 0 && mode <= 2) {
        RecalcViewLocked(RESULT_VIEW_FLAG | static_cast<uint32_t>(mode), NODE_ID_ROOT, state);
    } else if (mode == RESULT_MODE_PATH || mode == RESULT_MODE_FILTERED) {
        for (uint32_t e = RESULT_ENTRY_FINDFILE; e < m_entries.size(); ++e)
            RecalcTreeLocked(e, NODE_ID_ROOT, state);
    }
}
