/*
 * Keeps file-tree nodes (FileNode) or view links (ViewLink) in slots addressed directly by id,
 * spread over chunks that are allocated on first use and grow in size: ids below 2000 in chunk 0,
 * 2000-9999 in chunk 1, 10000-49999 in chunk 2, then 100000 ids per chunk. A table fixes its
 * record size on its first slot allocation and from then on holds only that kind of record. A slot
 * holds a record when its id field equals its own id, and GetNode also filters out hidden and
 * nameless nodes. InsertNode stores records and can link them into their parent's child list,
 * LinkFromParents rebuilds those lists from parent ids, and CompactNodeIds packs ids downward
 * through MoveNodes before CopyTree deep-copies the tree. Each node owns its name, child list and
 * fragment buffer, which ClearFileNode, FreeNodes and FreeView release.
 */
#include "nodestore/NodeTable.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "nodestore/FileTypes.h"

namespace {

// The record size also tells the table's kind: m_recordSize equal to kTreeRecord means FileNode
// slots, kViewRecord means ViewLink slots, 0 means nothing allocated yet.
constexpr size_t kTreeRecord = sizeof(FileNode);
constexpr size_t kViewRecord = sizeof(ViewLink);
constexpr uint32_t kViewDateIds = 25080; // date views own every id below this

// Highest id InsertNode will place; InsertViewLink and the slot allocators check only
// NODE_ID_LIMIT.
std::atomic<uint32_t> g_insertLimit{NODE_ID_LIMIT};
// Optional callback that FixRecycleBin runs; null means no fix is made.
std::atomic<NodeTreeFixFn> g_recycleFix{nullptr};

// Mirrors the ranges in ChunkOf, e.g. chunk 4 starts at 50000 + 1 * 100000 = 150000.
uint32_t ChunkFirstId(uint32_t chunk)
{
    return chunk == 0 ? 0 : chunk == 1 ? 2000 : chunk == 2 ? 10000 : 50000 + (chunk - 3) * 100000;
}

// Allocator tag per chunk; chunks 3 and above share one tag.
uint16_t ChunkTag(uint32_t chunk)
{
    switch (chunk) {
    case 0: return TAG_NODE_CHUNK0;
    case 1: return TAG_NODE_CHUNK1;
    case 2: return TAG_NODE_CHUNK2;
    default: return TAG_NODE_CHUNKN;
    }
}

// Child lists of FileNode and ViewLink share their layout (capacity, count,
// pointer at bytes 8-23); the fields are packed, so they are handled by value.
template <class Rec>
int AppendChild(Rec& rec, uint32_t childId)
{
    uint32_t capacity = rec.childCapacity;
    uint32_t count = rec.childCount;
    uint32_t* list = rec.children;
    // A list without storage starts with 8 entries; count is reset because a list with no buffer
    // cannot hold any entries.
    if (capacity == 0 || !list) {
        list = static_cast<uint32_t*>(AllocMem(8 * sizeof(uint32_t), TAG_NODE_CHILDREN));
        capacity = 8;
        count = 0;
    } else if (count >= capacity) {
        // Small lists grow by 2 and larger ones by half, e.g. 3 (an exact list from SetChildIds)
        // -> 5, and 8 -> 12 -> 18 -> 27. Past 0x3FFFFFFF entries the child is not added and 0 is
        // returned, which keeps the byte size within 32 bits.
        uint64_t grown = capacity < 5 ? capacity + 2ull : capacity + capacity / 2ull;
        if (grown > 0x3FFFFFFFull)
            return 0;
        auto* bigger = static_cast<uint32_t*>(AllocMem(grown * sizeof(uint32_t), TAG_NODE_CHILDREN_GROW));
        std::memcpy(bigger, list, static_cast<size_t>(count) * sizeof(uint32_t));
        FreeMem(list);
        list = bigger;
        capacity = static_cast<uint32_t>(grown);
    }
    list[count++] = childId;
    rec.children = list;
    rec.childCapacity = capacity;
    rec.childCount = count;
    return 1;
}

// Allocates room for the characters plus one terminator unit; an empty name gets only the
// allocation.
char16_t* CopyName(WStringView name, uint16_t tag)
{
    auto* out = static_cast<char16_t*>(AllocMem((name.size() + 1) * sizeof(char16_t), tag));
    if (!name.empty())
        std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
    return out;
}

// Returns null for a null source or zero bytes, so callers such as CopyTree can set their counts
// by whether a copy exists.
void* CopyBlock(const void* src, size_t bytes, uint16_t tag)
{
    if (!src || bytes == 0)
        return nullptr;
    void* out = AllocMem(bytes, tag);
    std::memcpy(out, src, bytes);
    return out;
}

} // namespace

// 0, or any value at or above NODE_ID_LIMIT, sets the limit to NODE_ID_LIMIT.
void SetNodeInsertLimit(uint32_t limit) { g_insertLimit.store(limit && limit < NODE_ID_LIMIT ? limit : NODE_ID_LIMIT); }
void SetRecycleBinFixHook(NodeTreeFixFn fn) { g_recycleFix.store(fn); }
NodeTreeFixFn GetRecycleBinFixHook() { return g_recycleFix.load(); }

// ---------------------------------------------------------------- FileNode

WStringView FileNode::Name() const
{
    // A nameless node gives an empty view instead of building one from a null pointer.
    const char16_t* n = name;
    return n ? WStringView(n) : WStringView();
}

int FileNode::AddChild(uint32_t childId) { return AppendChild(*this, childId); }
int ViewLink::AddChild(uint32_t childId) { return AppendChild(*this, childId); }

// The list is replaced only when dropped is not empty, and then sized exactly to kept; otherwise
// the current list stays. Both vectors are emptied for reuse. A non-root folder left without
// children is cleared completely (buffers freed, record zeroed, so it no longer resolves) and 0 is
// returned.
int FileNode::SetChildIds(std::vector<uint32_t>& kept, std::vector<uint32_t>& dropped)
{
    if (!dropped.empty()) {
        FreeMem(children);
        children = nullptr;
        childCapacity = 0;
        childCount = 0;
        if (!kept.empty()) {
            auto* list = static_cast<uint32_t*>(AllocMem(kept.size() * sizeof(uint32_t), TAG_NODE_CHILDREN_GROW));
            std::memcpy(list, kept.data(), kept.size() * sizeof(uint32_t));
            children = list;
            childCapacity = static_cast<uint32_t>(kept.size());
            childCount = static_cast<uint32_t>(kept.size());
        }
    }
    kept.clear();
    dropped.clear();
    if (childCount == 0 && id != NODE_ID_ROOT) {
        ClearFileNode(this);
        return 0;
    }
    return 1;
}

void FileNode::SetName(WStringView newName)
{
    FreeMem(name);
    name = CopyName(newName, TAG_NODE_NAME);
}

// runInfo counts 16-byte runs for own-run nodes and bytes otherwise, e.g. 3 runs with
// NODE_NTFS_SHORT_INIT give 3 * 16 + 8 = 56 bytes.
size_t FileNode::FragmentBytes() const
{
    if (!fragments)
        return 0;
    // An NTFS node's own runs may be followed by its initialized size (u64).
    if (flags & NODE_OWN_RUNS)
        return static_cast<size_t>(runInfo) * 16 + ((flags & NODE_NTFS_SHORT_INIT) ? 8 : 0);
    return runInfo;
}

// Zeroing also sets id to 0, so the slot no longer counts as holding a record.
void ClearFileNode(FileNode* node)
{
    if (!node)
        return;
    FreeMem(node->name);
    FreeMem(node->children);
    FreeMem(node->fragments);
    std::memset(static_cast<void*>(node), 0, sizeof(FileNode));
}

// Zeroes the record without freeing anything, so it suits only records that own no buffers. The id
// stays 0, which makes InsertNode give the node the next free id, and flags mark a folder that is
// not in use.
void InitFileNode(uint32_t parentId, WStringView name, FileNode* node)
{
    std::memset(static_cast<void*>(node), 0, sizeof(FileNode));
    node->name = CopyName(name, TAG_NODE_NAME);
    node->parentId = parentId;
    node->flags = NODE_DIR;
}

// Copies every field, then gives the copy its own name and fragment buffer; the copy starts with
// no children, no filesBelow and no thumbnail. A source without a name is not copied.
void CopyFileNode(FileNode* dst, FileNode* src)
{
    if (!dst || !src || !src->name)
        return;
    std::memcpy(static_cast<void*>(dst), src, sizeof(FileNode));
    dst->name = CopyName(src->Name(), TAG_NODE_NAME);
    // Own-run nodes count 16-byte runs, run-list nodes count bytes: copy what
    // the buffer really holds. A node whose count is 0 hands its buffer over.
    size_t bytes = src->FragmentBytes();
    if (src->fragments && bytes != 0) {
        dst->fragments = static_cast<uint8_t*>(CopyBlock(src->fragments, bytes, TAG_NODE_FRAGMENTS_COPY));
    } else if (src->fragments) {
        src->fragments = nullptr;
    }
    dst->filesBelow = 0;
    dst->childCapacity = 0;
    dst->childCount = 0;
    dst->children = nullptr;
    dst->thumbnail = nullptr;
}

// Case-insensitive match of the whole name against "$RECYCLE.BIN": only ASCII a-z are upper-cased
// and the length must be exactly 12, so "$Recycle.Bin" matches and "$RECYCLE.BIN1" does not.
int IsRecycleBinNode(const FileNode* node)
{
    if (!node || !node->name)
        return 0;
    static const char kName[] = "$RECYCLE.BIN";
    WStringView n = node->Name();
    if (n.size() != 12 || n[0] != u'$')
        return 0;
    for (size_t i = 0; i < 12; ++i) {
        char16_t c = n[i];
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - 32);
        if (c != static_cast<char16_t>(kName[i]))
            return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- NodeTable

NodeTable::NodeTable()
{
    // Relaxed stores are enough here because no other thread can see the object before
    // construction ends.
    for (auto& c : m_chunks)
        c.store(nullptr, std::memory_order_relaxed);
}

NodeTable::~NodeTable()
{
    // The freeing path depends on the record kind; a table that never allocated a slot goes
    // through FreeNodes, which then frees only the side buffers.
    if (m_recordSize == kViewRecord)
        FreeView();
    else
        FreeNodes();
}

// For example id 175000 gives chunk 3 + 125000 / 100000 = 4, firstId 150000 and 100000 records.
// The result is false when the chunk lies beyond kNodeChunkCount.
bool NodeTable::ChunkOf(uint32_t id, uint32_t& chunk, uint32_t& firstId, uint32_t& records)
{
    if (id < 2000) {
        chunk = 0, firstId = 0, records = 2000;
    } else if (id < 10000) {
        chunk = 1, firstId = 2000, records = 8000;
    } else if (id < 50000) {
        chunk = 2, firstId = 10000, records = 40000;
    } else {
        chunk = 3 + (id - 50000) / 100000;
        firstId = 50000 + (chunk - 3) * 100000;
        records = 100000;
    }
    return chunk < kNodeChunkCount;
}

bool NodeTable::IsChunkAllocated(uint32_t chunk) const
{
    return chunk < kNodeChunkCount && m_chunks[chunk].load(std::memory_order_acquire) != nullptr;
}

// Sums the full size of every allocated chunk, using the table's current record size.
size_t NodeTable::ChunkBytes() const
{
    size_t total = 0;
    for (uint32_t c = 0; c < kNodeChunkCount; ++c) {
        if (IsChunkAllocated(c)) {
            uint32_t chunk, first, records;
            ChunkOf(ChunkFirstId(c), chunk, first, records);
            total += records * m_recordSize;
        }
    }
    return total;
}

// Never allocates: it is null for id 0, ids past the limit or an unallocated chunk, and it does
// not check that the slot holds a record.
uint8_t* NodeTable::SlotOf(uint32_t id) const
{
    uint32_t chunk, first, records;
    if (id == 0 || id > NODE_ID_LIMIT || !ChunkOf(id, chunk, first, records))
        return nullptr;
    uint8_t* base = m_chunks[chunk].load(std::memory_order_acquire);
    return base ? base + static_cast<size_t>(id - first) * m_recordSize : nullptr;
}

// The first call fixes the record size. A chunk is allocated whole when one of its ids is first
// touched, and the release store pairs with the acquire loads in SlotOf.
uint8_t* NodeTable::AllocSlot(uint32_t id, size_t recordSize)
{
    uint32_t chunk, first, records;
    if (id == 0 || id > NODE_ID_LIMIT || !ChunkOf(id, chunk, first, records))
        return nullptr;
    if (m_recordSize == 0)
        m_recordSize = recordSize;
    else if (m_recordSize != recordSize)
        return nullptr; // a table holds nodes or links, never both
    uint8_t* base = m_chunks[chunk].load(std::memory_order_acquire);
    if (!base) {
        base = static_cast<uint8_t*>(AllocMem(static_cast<uint64_t>(records) * recordSize, ChunkTag(chunk)));
        m_chunks[chunk].store(base, std::memory_order_release);
    }
    return base + static_cast<size_t>(id - first) * recordSize;
}

// A node resolves when its id is below nodeCount, the table holds tree records and the slot's id
// matches. Hidden nodes are returned only with includeHidden, even without a name; any other node
// must have a name.
FileNode* NodeTable::GetNode(uint32_t id, int includeHidden) const
{
    if (id == 0 || id >= nodeCount || m_recordSize != kTreeRecord)
        return nullptr;
    auto* node = reinterpret_cast<FileNode*>(SlotOf(id));
    if (!node || node->id != id)
        return nullptr;
    if (node->flags & NODE_HIDDEN)
        return includeHidden ? node : nullptr;
    return node->name ? node : nullptr;
}

// Allocates the chunk if needed and returns the raw slot whatever it holds; callers check slot->id
// themselves.
FileNode* NodeTable::GetNodeSlot(uint32_t id) { return reinterpret_cast<FileNode*>(AllocSlot(id, kTreeRecord)); }

// Unlike GetNode, there is no hidden or name check: a matching id is enough.
ViewLink* NodeTable::GetViewLink(uint32_t id) const
{
    if (id == 0 || id >= nodeCount || m_recordSize != kViewRecord)
        return nullptr;
    auto* link = reinterpret_cast<ViewLink*>(SlotOf(id));
    return link && link->id == id ? link : nullptr;
}

ViewLink* NodeTable::GetViewLinkSlot(uint32_t id) { return reinterpret_cast<ViewLink*>(AllocSlot(id, kViewRecord)); }

// A root already present gives its buffers back before it is rebuilt as a live folder named "."
// that is its own parent. nodeCount rises to at least NODE_ID_FIRST so that inserts without an id
// start above the reserved ids.
void NodeTable::InitNodeTable(WStringView lostName)
{
    FileNode* root = GetNodeSlot(NODE_ID_ROOT);
    if (!root)
        return;
    if (root->id == NODE_ID_ROOT)
        ClearFileNode(root);
    else
        std::memset(static_cast<void*>(root), 0, sizeof(FileNode));
    root->id = NODE_ID_ROOT;
    root->parentId = NODE_ID_ROOT;
    root->flags = NODE_DIR | NODE_IN_USE;
    root->type = 0;
    root->name = CopyName(u".", TAG_NODE_NAME);
    nodeCount = std::max<uint32_t>(nodeCount, NODE_ID_FIRST);

    // The lost-files folder is a deleted folder (NODE_DIR without NODE_IN_USE) under the root,
    // named "FileLost" unless another name is given. It is inserted with link 0, so the root's
    // child list does not get it here.
    FileNode lost{};
    lost.id = NODE_ID_LOST;
    lost.parentId = NODE_ID_ROOT;
    lost.flags = NODE_DIR;
    lost.name = CopyName(lostName.empty() ? WStringView(u"FileLost") : lostName, TAG_NODE_NAME);
    InsertNode(lost, 0, 0);
}

// Stores a shallow copy, so the slot takes over the buffers node points to. With id 0 the node
// gets the next id (nodeCount). The result is 0 when the id is past the insert limit or has no
// slot.
uint32_t NodeTable::InsertNode(const FileNode& node, int link, int fileSystem)
{
    FileNode n;
    std::memcpy(static_cast<void*>(&n), &node, sizeof(FileNode));
    // File types come from the file name unless fileSystem is 14; folders keep their type.
    if (fileSystem != 14 && !n.IsDir() && n.name)
        n.type = static_cast<uint8_t>(GetTypeIdByFileName(n.name));
    uint32_t id = n.id ? n.id : nodeCount;
    if (id == 0 || id > g_insertLimit.load(std::memory_order_relaxed))
        return 0;
    FileNode* slot = GetNodeSlot(id);
    if (!slot)
        return 0;
    // A reinsert frees the old record's buffers first, except when the caller passed the slot
    // itself, where freeing would release the very buffers being stored.
    const bool reinsert = slot->id == id;
    if (reinsert && slot != &node)
        ClearFileNode(slot);
    n.id = id;
    std::memcpy(static_cast<void*>(slot), &n, sizeof(FileNode));
    if (id >= nodeCount)
        nodeCount = id + 1;
    if (!link)
        return id;

    // Linking needs a resolving parent that is not the node itself; otherwise the node is stored
    // but listed nowhere.
    uint32_t parentId = slot->parentId;
    FileNode* parent = GetNode(parentId, 0);
    if (!parent || parentId == id)
        return id;
    if (reinsert) {
        // A node inserted again may already have descendants: never make it
        // its own ancestor.
        uint32_t cur = parentId;
        // Walks up from the parent for at most nodeCount + 1 steps. Finding the node as some
        // ancestor's parent means the link would close a loop, so the node stays unlisted.
        for (uint32_t steps = 0; steps <= nodeCount; ++steps) {
            FileNode* p = GetNode(cur, 0);
            if (!p || p->parentId == cur)
                break;
            if (p->parentId == id)
                return id;
            cur = p->parentId;
        }
    }
    parent->AddChild(id);
    // Only files add to fileCount and to the size totals up the chain.
    if (!slot->IsDir()) {
        AddSizeUpChain(parentId, slot->size, 1);
        ++fileCount;
    }
    return id;
}

// Each resolving folder from folderId upward gains one file and size bytes. The walk stops at a
// node that is its own parent (the root, which is never updated) or right after a folder directly
// under the root. For a file in /A/B, B and A are updated. With add 0 it only walks.
void NodeTable::AddSizeUpChain(uint32_t folderId, uint64_t size, int add)
{
    // Bounded: a damaged volume can hand us parent ids that form a loop.
    for (uint32_t steps = 0; steps <= nodeCount; ++steps) {
        FileNode* folder = GetNode(folderId, 0);
        if (!folder || folder->parentId == folderId)
            return;
        if (add) {
            folder->filesBelow = folder->filesBelow + 1;
            folder->size = folder->size + size;
        }
        if (folder->parentId == NODE_ID_ROOT)
            return;
        folderId = folder->parentId;
    }
}

// Inserts a live folder. When the insert fails no slot owns the copied name, so it is freed here;
// the result is 0 either way.
int NodeTable::AddDirNode(uint32_t parentId, uint32_t id, WStringView name, int link)
{
    FileNode n{};
    n.id = id;
    n.parentId = parentId;
    n.name = CopyName(name, TAG_NODE_NAME);
    n.flags = NODE_DIR | NODE_IN_USE;
    if (InsertNode(n, link, 0) == 0)
        FreeMem(n.name);
    return 0;
}

// Like InsertNode but without the insert limit or type lookup; a link already in the slot frees
// only its child list. A link that is its own parent is listed nowhere, except the root, which
// lands in its own list.
uint32_t NodeTable::InsertViewLink(const ViewLink& link)
{
    uint32_t id = link.id ? link.id : nodeCount;
    if (id == 0 || id > NODE_ID_LIMIT)
        return 0;
    ViewLink* slot = GetViewLinkSlot(id);
    if (!slot)
        return 0;
    if (slot->id == id)
        FreeMem(slot->children);
    std::memcpy(static_cast<void*>(slot), &link, sizeof(ViewLink));
    slot->id = id;
    if (id >= nodeCount)
        nodeCount = id + 1;
    uint32_t parentId = slot->parentId;
    // Only the view root lists itself (GetChildIds skips it).
    if (parentId == id && id != NODE_ID_ROOT)
        return id;
    if (ViewLink* parent = GetViewLink(parentId))
        parent->AddChild(id);
    return id;
}

// Adds the view root, whose entry records the view number. View 0 starts later ids at
// NODE_ID_FIRST_FINDFILE. Other views allocate chunks 0-2 up front by touching ids 1, 2000 and
// 10000, and start later ids at kViewDateIds.
void NodeTable::InitView(int view)
{
    ViewLink root{};
    root.id = NODE_ID_ROOT;
    root.parentId = NODE_ID_ROOT;
    root.entry = static_cast<uint32_t>(view);
    root.nodeId = NODE_ID_ROOT;
    InsertViewLink(root);
    if (view == 0) {
        nodeCount = std::max<uint32_t>(nodeCount, NODE_ID_FIRST_FINDFILE);
    } else {
        for (uint32_t id : {1u, 2000u, 10000u})
            GetViewLinkSlot(id);
        nodeCount = std::max<uint32_t>(nodeCount, kViewDateIds);
    }
}

// Frees the child lists of links from NODE_ID_LOST up, then the chunks, and resets the counts and
// pickKind.
void NodeTable::FreeView()
{
    if (m_recordSize == kViewRecord) {
        for (uint32_t id = NODE_ID_LOST; id < nodeCount; ++id) {
            if (ViewLink* link = GetViewLink(id)) {
                FreeMem(link->children);
                link->children = nullptr;
            }
        }
    }
    ReleaseChunks();
    nodeCount = 0;
    fileCount = 0;
    pickKind = PICK_WHOLE;
}

// Exchange hands each chunk pointer out once. Resetting the record size lets the table take either
// kind of record next.
void NodeTable::ReleaseChunks()
{
    for (auto& c : m_chunks) {
        uint8_t* p = c.exchange(nullptr, std::memory_order_acq_rel);
        FreeMem(p);
    }
    m_recordSize = 0;
}

// Collects the child ids in list order, skipping entries equal to the root; with foldersOnly, only
// resolving folders are kept. The result is 1 when anything was collected, and 0 (with out empty)
// for a non-folder.
int NodeTable::GetChildIds(const FileNode* folder, std::vector<uint32_t>& out, int foldersOnly) const
{
    out.clear();
    if (!folder || !folder->IsDir())
        return 0;
    const uint32_t* list = folder->children;
    uint32_t count = folder->childCount;
    for (uint32_t i = 0; list && i < count; ++i) {
        uint32_t child = list[i];
        if (child == NODE_ID_ROOT)
            continue;
        if (foldersOnly) {
            const FileNode* c = GetNode(child, 0);
            if (!c || !c->IsDir())
                continue;
        }
        out.push_back(child);
    }
    return out.empty() ? 0 : 1;
}

// Counts resolving nodes only, so hidden and nameless ones are left out.
uint32_t NodeTable::CountLiveNodes() const
{
    uint32_t count = 0;
    for (uint32_t id = 1; id < nodeCount; ++id)
        if (GetNode(id, 0))
            ++count;
    return count;
}

// Counts files flagged checked or partly checked and sums their sizes; folders never count.
void NodeTable::GetCheckedFileStats(uint32_t& count, uint64_t& bytes) const
{
    count = 0;
    bytes = 0;
    for (uint32_t id = 1; id < nodeCount; ++id) {
        const FileNode* n = GetNode(id, 0);
        if (n && !n->IsDir() && (n->flags & (NODE_CHECKED | NODE_PART_CHECKED))) {
            ++count;
            bytes += n->size;
        }
    }
}

void NodeTable::FixRecycleBin()
{
    if (NodeTreeFixFn fix = g_recycleFix.load())
        fix(*this);
}

// Relinks every resolving node except the root under its parent. Child lists
// of resolving nodes from firstListed up are rebuilt. With reparent, nodes
// whose parent is missing or not a folder, or whose parent chain never reaches
// the root (a loop), move into the lost-files folder; without it they are
// left out of every child list.
void NodeTable::LinkFromParents(int reparent, uint32_t firstListed)
{
    // Only lists from firstListed up are emptied. Lower nodes keep their lists, and the linking
    // pass below appends to them too.
    for (uint32_t id = firstListed; id < nodeCount; ++id) {
        if (FileNode* n = GetNode(id, 0)) {
            FreeMem(n->children);
            n->children = nullptr;
            n->childCapacity = 0;
            n->childCount = 0;
        }
    }

    // The lost folder is put under the root. Any node whose parent does not resolve or is a file
    // moves into it before the chain check, so that check then judges it through the lost folder.
    if (reparent) {
        FileNode* lost = GetNode(NODE_ID_LOST, 0);
        if (lost)
            lost->parentId = NODE_ID_ROOT;
        for (uint32_t id = 1; id < nodeCount; ++id) {
            FileNode* n = GetNode(id, 0);
            if (!n || id == NODE_ID_ROOT)
                continue;
            FileNode* p = GetNode(n->parentId, 0);
            if (!p || !p->IsDir())
                n->parentId = NODE_ID_LOST;
        }
    }

    // Parent-chain state per id: 0 unknown, 1 on the walk, 2 reaches the root,
    // 3 ends at a missing node, 4 lies on a loop.
    std::vector<uint8_t> state(nodeCount, 0);
    std::vector<uint32_t> path;
    // Each walk follows parent ids, marking ids with 1, until it reaches the root, a missing node,
    // an id on the current walk (a loop) or an id already judged. Every id joins a path only once,
    // so the whole pass is linear.
    for (uint32_t id = 1; id < nodeCount; ++id) {
        if (state[id] || !GetNode(id, 0))
            continue;
        path.clear();
        uint32_t cur = id;
        uint8_t result;
        for (;;) {
            if (cur == NODE_ID_ROOT) {
                result = 2;
                break;
            }
            const FileNode* n = cur < nodeCount ? GetNode(cur, 0) : nullptr;
            if (!n) {
                result = 3;
                break;
            }
            // For the walk 7 -> 9 -> 12 -> 9, path is [7, 9, 12] when 9 comes back: 9 and 12 get 4
            // and leave the path, and 7 is then judged 3 (does not reach the root). A non-root
            // node that is its own parent ends up as a one-node loop.
            if (state[cur] == 1) {
                // Everything on the walk from cur's first visit is the loop.
                auto at = std::find(path.begin(), path.end(), cur);
                for (auto it = at; it != path.end(); ++it)
                    state[*it] = 4;
                path.erase(at, path.end());
                result = 3;
                break;
            }
            // A known 2 passes on to the path; a known 3 or 4 both mean the root is not reached,
            // so the path gets 3.
            if (state[cur]) {
                result = state[cur] == 2 ? 2 : 3;
                break;
            }
            state[cur] = 1;
            path.push_back(cur);
            cur = n->parentId;
        }
        for (uint32_t p : path)
            state[p] = result;
    }

    // Nodes sent to the lost folder are listed only if that folder exists and itself reaches the
    // root.
    const bool lostOk = reparent && GetNode(NODE_ID_LOST, 0) && state[NODE_ID_LOST] == 2;
    for (uint32_t id = 1; id < nodeCount; ++id) {
        FileNode* n = GetNode(id, 0);
        if (!n || id == NODE_ID_ROOT)
            continue;
        // Without reparent, only loop members are left out: a node judged 3 is still listed under
        // its parent when that parent resolves, although the chain above the parent breaks.
        if (state[id] != 2) {
            if (!reparent) {
                if (state[id] == 4)
                    continue;
            } else {
                n->parentId = NODE_ID_LOST;
                if (!lostOk)
                    continue;
            }
        }
        FileNode* p = GetNode(n->parentId, 0);
        if (p && n->parentId != id)
            p->AddChild(id);
    }
}

// Works only on tree tables. Lists from NODE_ID_LOST up are rebuilt, and the recycle-bin hook runs
// only when nodes were reparented.
void NodeTable::RebuildTree(int reparent)
{
    if (m_recordSize != kTreeRecord)
        return;
    LinkFromParents(reparent, NODE_ID_LOST);
    if (reparent)
        FixRecycleBin();
}

// Moves the record and the buffers it owns from oldId to newId, but never over a resolving node.
// The source slot is zeroed, so oldId stops resolving. Only the first matching entry in the
// parent's list changes, and a folder's children get the new parent id. The result is 1 when the
// move was made.
int NodeTable::MoveNode(uint32_t newId, uint32_t oldId)
{
    if (newId == oldId)
        return 0;
    FileNode* src = GetNode(oldId, 0);
    if (!src)
        return 0;
    FileNode* dst = GetNodeSlot(newId);
    if (!dst || (dst->id == newId && GetNode(newId, 0)))
        return 0; // never move over a visible node
    // A hidden or nameless node in the target slot gives its buffers back.
    if (dst->id == newId)
        ClearFileNode(dst);
    std::memcpy(static_cast<void*>(dst), src, sizeof(FileNode));
    std::memset(static_cast<void*>(src), 0, sizeof(FileNode));
    dst->id = newId;
    if (newId >= nodeCount)
        nodeCount = newId + 1;
    // A node that was its own parent stays its own parent under the new id.
    if (dst->parentId == oldId)
        dst->parentId = newId;
    if (FileNode* parent = GetNode(dst->parentId, 0)) {
        uint32_t* list = parent->children;
        uint32_t i = 0;
        for (; list && i < parent->childCount; ++i) {
            if (list[i] == oldId) {
                list[i] = newId;
                break;
            }
        }
        kv::AddWork(kv::Work::ChildListSteps, i);
    }
    if (dst->IsDir()) {
        const uint32_t* list = dst->children;
        for (uint32_t i = 0; list && i < dst->childCount; ++i) {
            if (FileNode* child = GetNode(list[i], 0))
                child->parentId = newId;
        }
        kv::AddWork(kv::Work::ChildListSteps, list ? dst->childCount : 0);
    }
    kv::AddWork(kv::Work::NodeBytesMoved, sizeof(FileNode));
    return 1;
}

void NodeTable::MoveNodes(const std::vector<std::pair<uint32_t, uint32_t>>& moves)
{
    // The same result as MoveNode one pair after another: each moved node
    // takes the place of the first entry of its old id in its parent's list,
    // and a moved folder's children name it as their parent. Every node moves
    // at most once and only into a slot that is free by then.
    std::vector<uint32_t> movedTo(nodeCount, 0);
    struct Moved {
        uint32_t oldId, newId, parentOld;
    };
    std::vector<Moved> done;
    done.reserve(moves.size());
    uint64_t bytes = 0;
    for (const auto& [oldId, newId] : moves) {
        if (oldId == newId || oldId >= nodeCount || movedTo[oldId])
            continue;
        FileNode* src = GetNode(oldId, 0);
        FileNode* dst = src ? GetNodeSlot(newId) : nullptr;
        if (!dst || (dst->id == newId && GetNode(newId, 0)))
            continue; // never move over a visible node
        if (dst->id == newId)
            ClearFileNode(dst);
        std::memcpy(static_cast<void*>(dst), src, sizeof(FileNode));
        std::memset(static_cast<void*>(src), 0, sizeof(FileNode));
        dst->id = newId;
        if (newId >= nodeCount) {
            nodeCount = newId + 1;
            // movedTo grows with nodeCount so that ids moved into can later be checked as sources.
            movedTo.resize(nodeCount, 0);
        }
        if (dst->parentId == oldId)
            dst->parentId = newId;
        movedTo[oldId] = newId;
        // parentOld is the parent id as stored when the node moved, which can be the old id of a
        // parent that moves in an earlier or later pair; nowAt maps it to where that parent ends
        // up.
        done.push_back({oldId, newId, dst->parentId});
        bytes += sizeof(FileNode);
    }
    kv::AddWork(kv::Work::NodeBytesMoved, bytes);
    if (done.empty())
        return;

    // Parents by their place after the moves; each parent's list is walked
    // once, rewriting the first entry of every old id moved out of it.
    auto nowAt = [&](uint32_t id) { return id < movedTo.size() && movedTo[id] ? movedTo[id] : id; };
    std::unordered_map<uint32_t, std::vector<uint32_t>> byParent; // parent's id now -> old ids of its moved children
    for (const Moved& m : done)
        byParent[nowAt(m.parentOld)].push_back(m.oldId);
    uint64_t steps = 0;
    // pending marks which old ids to look for in the current parent's list. The walk stops once
    // all are found, and the flags are cleared so the next parent starts clean.
    std::vector<uint8_t> pending(nodeCount, 0);
    for (auto& [parentId, olds] : byParent) {
        FileNode* parent = GetNode(parentId, 0);
        if (!parent || !parent->children)
            continue;
        for (uint32_t o : olds)
            pending[o] = 1;
        size_t left = olds.size();
        uint32_t* list = parent->children;
        for (uint32_t i = 0; i < parent->childCount && left; ++i, ++steps) {
            const uint32_t c = list[i];
            if (c < pending.size() && pending[c]) {
                pending[c] = 0;
                list[i] = movedTo[c];
                --left;
            }
        }
        for (uint32_t o : olds)
            pending[o] = 0;
    }
    // The children of each moved folder are given its new id as their parent.
    for (const Moved& m : done) {
        FileNode* dir = GetNode(m.newId, 0);
        if (!dir || !dir->IsDir() || !dir->children)
            continue;
        for (uint32_t i = 0; i < dir->childCount; ++i, ++steps)
            if (FileNode* child = GetNode(dir->children[i], 0))
                child->parentId = m.newId;
    }
    kv::AddWork(kv::Work::ChildListSteps, steps);
}

// Packs resolving nodes into low ids so that high chunks can be freed, then lowers nodeCount to
// just past the highest node left.
void NodeTable::CompactNodeIds(int fileSystem)
{
    if (m_recordSize != kTreeRecord)
        return;
    // Nothing moves unless the packed ids would fit in an earlier chunk than the one nodeCount
    // reaches, e.g. 1500 live nodes give target 1505 in chunk 0, against nodeCount 12000 in chunk
    // 2.
    uint32_t target = CountLiveNodes() + 5;
    uint32_t targetChunk, countChunk, first, records;
    if (nodeCount > NODE_ID_LIMIT + 1 || target > NODE_ID_LIMIT || !ChunkOf(target, targetChunk, first, records))
        return;
    // A nodeCount beyond the last chunk counts as being past every chunk.
    if (!ChunkOf(nodeCount, countChunk, first, records))
        countChunk = kNodeChunkCount;
    if (targetChunk >= countChunk)
        return;

    // The moves, worked out on a map of the visible nodes first: then each
    // record is copied once and each child list walked once, instead of a
    // search through a folder's list for every node moved out of it.
    std::vector<uint8_t> alive(nodeCount, 0);
    for (uint32_t id = NODE_ID_ROOT; id < nodeCount; ++id)
        alive[id] = GetNode(id, 0) != nullptr;
    std::vector<std::pair<uint32_t, uint32_t>> moves; // {old, new} in the order they are made
    // Each live node slides down to the next free id, keeping its order: if every id up to 10 is
    // live and the live ids after that are 14 and 15, the moves are 14 -> 11 and 15 -> 12.
    if (fileSystem == 11 && pickKind == PICK_DELETED) {
        // FAT deleted trees keep their order (directory order of the entries).
        uint32_t next = NODE_ID_ROOT;
        for (uint32_t id = NODE_ID_ROOT; id < nodeCount; ++id) {
            if (!alive[id])
                continue;
            if (id != next)
                moves.emplace_back(id, next);
            ++next;
        }
    } else {
        // Otherwise each hole, lowest first, takes the highest live node, which changes the order:
        // with nodeCount 21, ids 19 and 20 live and holes at 6 and 9, the moves are 20 -> 6 and 19
        // -> 9.
        uint32_t top = nodeCount ? nodeCount - 1 : 0;
        for (uint32_t id = NODE_ID_ROOT; id < top; ++id) {
            if (alive[id])
                continue;
            while (top > id && !alive[top])
                --top;
            if (top <= id)
                break;
            moves.emplace_back(top, id);
            --top;
        }
    }
    MoveNodes(moves);

    uint32_t highest = 0;
    for (uint32_t id = nodeCount; id-- > 1;) {
        if (GetNode(id, 0)) {
            highest = id;
            break;
        }
    }
    const uint32_t oldCount = nodeCount;
    nodeCount = highest + 1;
    uint32_t keepChunk;
    // The chunk holding the new nodeCount is kept, and every chunk above it is freed after its
    // leftover slots give their buffers back.
    ChunkOf(nodeCount, keepChunk, first, records);
    // Slots at and above the new count (hidden or nameless leftovers) give their
    // buffers back before their chunks go.
    for (uint32_t id = nodeCount; id < oldCount; ++id) {
        auto* n = reinterpret_cast<FileNode*>(SlotOf(id));
        if (n && n->id == id)
            ClearFileNode(n);
    }
    for (uint32_t c = keepChunk + 1; c < kNodeChunkCount; ++c)
        FreeMem(m_chunks[c].exchange(nullptr, std::memory_order_acq_rel));
}

// Deep-copies the resolving nodes into out at the same ids, along with the FAT copy, bitmap and
// MFT extents (16 bytes each). With more than 2000 ids, this table is compacted first, so its ids
// may change. The result is 0 for the same table, a non-tree table or an empty one.
int NodeTable::CopyTree(NodeTable& out, int fileSystem)
{
    if (&out == this || m_recordSize != kTreeRecord)
        return 0;
    if (nodeCount > 2000)
        CompactNodeIds(fileSystem);
    if (nodeCount == 0)
        return 0;
    out.FreeNodes();
    out.nodeCount = nodeCount;
    out.fileCount = fileCount;
    out.pickKind = pickKind;
    for (uint32_t id = 1; id < nodeCount; ++id) {
        const FileNode* src = GetNode(id, 0);
        if (!src)
            continue;
        FileNode* dst = out.GetNodeSlot(id);
        if (!dst)
            continue;
        std::memcpy(static_cast<void*>(dst), src, sizeof(FileNode));
        dst->name = CopyName(src->Name(), TAG_NODE_NAME);
        // Child lists are copied at their count, so the copy's capacity equals its count.
        uint32_t count = src->children ? src->childCount : 0;
        dst->children = static_cast<uint32_t*>(CopyBlock(src->children, count * sizeof(uint32_t), TAG_NODE_CHILDREN_COPY));
        dst->childCapacity = dst->children ? count : 0;
        dst->childCount = dst->children ? count : 0;
        dst->fragments = static_cast<uint8_t*>(CopyBlock(src->fragments, src->FragmentBytes(), TAG_NODE_FRAGMENTS_COPY));
    }
    out.fatCopy = static_cast<uint8_t*>(CopyBlock(fatCopy, fatBytes, TAG_NODE_FAT_COPY));
    out.fatBytes = out.fatCopy ? fatBytes : 0;
    out.allocBitmap = static_cast<uint8_t*>(CopyBlock(allocBitmap, bitmapBytes, TAG_NODE_BITMAP_COPY));
    out.bitmapBytes = out.allocBitmap ? bitmapBytes : 0;
    out.mftExtents = static_cast<uint64_t*>(CopyBlock(mftExtents, static_cast<size_t>(mftExtentCount) * 16, TAG_NODE_MFT_COPY));
    out.mftExtentCount = out.mftExtents ? mftExtentCount : 0;
    out.unwrittenExtents = unwrittenExtents;
    return 1;
}

// For tree tables, frees the buffers of every slot that holds a record, hidden, nameless or above
// nodeCount alike, then the chunks. The side buffers and counts are reset for either kind of
// table.
void NodeTable::FreeNodes()
{
    if (m_recordSize == kViewRecord) {
        FreeView();
    } else if (m_recordSize == kTreeRecord) {
        // Every slot holding a node, visible or not and even above the count.
        for (uint32_t c = 0; c < kNodeChunkCount; ++c) {
            uint8_t* base = m_chunks[c].load(std::memory_order_acquire);
            if (!base)
                continue;
            uint32_t chunk, first, records;
            ChunkOf(ChunkFirstId(c), chunk, first, records);
            for (uint32_t i = 0; i < records; ++i) {
                auto* n = reinterpret_cast<FileNode*>(base + static_cast<size_t>(i) * kTreeRecord);
                // A slot holds a record only when its id matches its place. Id 0 is excluded
                // because zeroed slots, and slot 0 of chunk 0, would otherwise match.
                if (n->id == first + i && n->id != 0) {
                    FreeMem(n->name);
                    FreeMem(n->children);
                    FreeMem(n->fragments);
                }
            }
        }
        ReleaseChunks();
    }
    FreeMem(fatCopy);
    FreeMem(allocBitmap);
    FreeMem(mftExtents);
    fatCopy = nullptr;
    allocBitmap = nullptr;
    mftExtents = nullptr;
    fatBytes = bitmapBytes = 0;
    mftExtentCount = 0;
    unwrittenExtents.reset();
    nodeCount = 0;
    fileCount = 0;
}
