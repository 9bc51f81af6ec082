/*
 * Tests for NodeTable. They cover how ids map to storage chunks and which lookups return null.
 * They also cover how linked inserts carry sizes up to the parents, how child lists grow, and how
 * RebuildTree re-links orphans and loops. Compaction is checked for renumbering nodes, rewriting
 * parents and child lists, and freeing chunks. Copies must not share memory, views hold links, and
 * the catalogue types inserted files. The last test checks, with the work counters, that
 * compaction's work grows with the folder rather than with searches through it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "nodestore/FileTypes.h"
#include "nodestore/NodeTable.h"

// Packed fields are compared by value (no reference to a misaligned member).
template <class T>
static T V(T v)
{
    return v;
}

namespace {

// The name field holds a heap copy in AllocMem memory, with room for one extra char16_t as a
// terminator.
char16_t* Name(const char16_t* text)
{
    WStringView v(text);
    auto* p = static_cast<char16_t*>(AllocMem((v.size() + 1) * 2, 1));
    std::memcpy(p, v.data(), v.size() * 2);
    return p;
}

// Builds an unlinked node with an explicit id; its type stays kNoFileType unless the caller
// changes it.
FileNode MakeNode(uint32_t id, uint32_t parent, const char16_t* name, uint16_t flags, uint64_t size = 0)
{
    FileNode n{};
    n.id = id;
    n.parentId = parent;
    n.name = name ? Name(name) : nullptr;
    n.flags = flags;
    n.size = size;
    n.type = kNoFileType;
    return n;
}

constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE;
constexpr uint16_t kDelDir = NODE_DIR;
constexpr uint16_t kLiveFile = NODE_IN_USE;
constexpr uint16_t kDelFile = 0;

// The ids listed under a node, read through the lookup that leaves hidden nodes out.
std::vector<uint32_t> Children(const NodeTable& t, uint32_t id)
{
    std::vector<uint32_t> out;
    t.GetChildIds(t.GetNode(id, 0), out, 0);
    return out;
}

} // namespace

// Chunk 0 holds ids 0 to 1999 and chunk 1 holds 8000 ids from 2000. Chunk 2 holds 40000 from
// 10000, and from 50000 on each chunk holds 100000. For example, id 3999999 is (3999999 - 50000) /
// 100000 = 39 chunks past chunk 3, which is chunk 42, starting at 50000 + 39 * 100000 = 3950000.
TEST(NodeTable, ChunkMapping)
{
    struct Case {
        uint32_t id, chunk, first, records;
    } cases[] = {
        {0, 0, 0, 2000},          {1999, 0, 0, 2000},           {2000, 1, 2000, 8000},
        {9999, 1, 2000, 8000},    {10000, 2, 10000, 40000},     {49999, 2, 10000, 40000},
        {50000, 3, 50000, 100000}, {149999, 3, 50000, 100000},  {150000, 4, 150000, 100000},
        {3999999, 42, 3950000, 100000},
    };
    for (const Case& c : cases) {
        uint32_t chunk, first, records;
        ASSERT_TRUE(NodeTable::ChunkOf(V(c.id), chunk, first, records)) << V(c.id);
        EXPECT_EQ(chunk, c.chunk) << V(c.id);
        EXPECT_EQ(first, c.first) << V(c.id);
        EXPECT_EQ(records, c.records) << V(c.id);
    }
    uint32_t chunk, first, records;
    // NODE_ID_LIMIT itself still maps, into the last chunk; one past it is refused.
    EXPECT_TRUE(NodeTable::ChunkOf(NODE_ID_LIMIT, chunk, first, records));
    EXPECT_EQ(chunk, kNodeChunkCount - 1);
    EXPECT_FALSE(NodeTable::ChunkOf(NODE_ID_LIMIT + 1, chunk, first, records));
}

TEST(NodeTable, LookupsRefuseWhatDoesNotResolve)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    // InitNodeTable leaves the count at 6. The root is its own parent, and the lost folder carries
    // the given name with NODE_DIR only.
    ASSERT_EQ(t.nodeCount, 6u);
    ASSERT_NE(t.GetNode(NODE_ID_ROOT), nullptr);
    EXPECT_EQ(V(t.GetNode(NODE_ID_ROOT)->parentId), NODE_ID_ROOT);
    EXPECT_EQ(V(t.GetNode(NODE_ID_ROOT)->flags), 0x18);
    EXPECT_EQ(t.GetNode(NODE_ID_LOST)->Name(), u"Lost");
    EXPECT_EQ(V(t.GetNode(NODE_ID_LOST)->flags), NODE_DIR);

    EXPECT_EQ(t.GetNode(0), nullptr);
    EXPECT_EQ(t.GetNode(t.nodeCount), nullptr);
    // Raising the count makes the range check pass, so the null comes only from the unallocated
    // chunk; the count is put back afterwards.
    t.nodeCount = 200000; // ids below the count, but in chunks never allocated
    EXPECT_EQ(t.GetNode(120000), nullptr);
    EXPECT_EQ(t.GetNode(NODE_ID_LIMIT + 1), nullptr);
    t.nodeCount = 6;

    // The last id allocates the last chunk; one past it is refused.
    EXPECT_NE(t.GetNodeSlot(3999999), nullptr);
    // GetNodeSlot allocates a chunk on demand, unlike GetNode.
    EXPECT_TRUE(t.IsChunkAllocated(42));
    EXPECT_NE(t.GetNodeSlot(NODE_ID_LIMIT), nullptr);
    EXPECT_EQ(t.GetNodeSlot(NODE_ID_LIMIT + 1), nullptr);
    EXPECT_EQ(t.GetNodeSlot(0), nullptr);

    // Hidden nodes: invisible unless asked for, even without a name.
    FileNode hidden = MakeNode(7, NODE_ID_ROOT, nullptr, kLiveFile | NODE_HIDDEN);
    // With linking off, the node keeps its given id 7 and that id is returned.
    ASSERT_EQ(t.InsertNode(hidden, 0, 0), 7u);
    EXPECT_EQ(t.GetNode(7, 0), nullptr);
    EXPECT_NE(t.GetNode(7, 1), nullptr);
    FileNode nameless = MakeNode(8, NODE_ID_ROOT, nullptr, kLiveFile);
    t.InsertNode(nameless, 0, 0);
    // A node without a name is refused even when hidden nodes are asked for.
    EXPECT_EQ(t.GetNode(8, 1), nullptr);

    // A table holds nodes or links, never both.
    EXPECT_EQ(t.GetViewLinkSlot(9), nullptr);
}

// A linked insert adds a file's size and count to every folder above it except the root. Here 1000
// + 24 = 1024 and 2 files reach both B and A. fileCount counts the deleted g.txt as well as f.txt.
TEST(NodeTable, LinkedInsertAddsSizeUpTheChainButNotToTheRoot)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    t.AddDirNode(NODE_ID_ROOT, 0, u"A", 1);
    // AddDirNode takes the next id, so the new folder is nodeCount - 1.
    uint32_t a = t.nodeCount - 1;
    t.AddDirNode(a, 0, u"B", 1);
    uint32_t b = t.nodeCount - 1;
    uint32_t f = t.InsertNode(MakeNode(0, b, u"f.txt", kLiveFile, 1000), 1, 0);
    ASSERT_NE(f, 0u);
    t.InsertNode(MakeNode(0, b, u"g.txt", kDelFile, 24), 1, 0);

    EXPECT_EQ(V(t.GetNode(a)->size), 1024u);
    EXPECT_EQ(V(t.GetNode(a)->filesBelow), 2);
    EXPECT_EQ(V(t.GetNode(b)->size), 1024u);
    EXPECT_EQ(V(t.GetNode(b)->filesBelow), 2);
    EXPECT_EQ(V(t.GetNode(NODE_ID_ROOT)->size), 0u);
    EXPECT_EQ(V(t.GetNode(NODE_ID_ROOT)->filesBelow), 0);
    EXPECT_EQ(t.fileCount, 2u);
    EXPECT_EQ(Children(t, b).size(), 2u);

    // A parent loop (damaged volume) must not hang the walk.
    t.GetNode(a)->parentId = b;
    t.AddSizeUpChain(b, 1, 1);
}

// The first child makes room for 8; after that capacity grows by half: 8, 12, 18, 27.
TEST(NodeTable, ChildListGrowth)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    FileNode* root = t.GetNode(NODE_ID_ROOT);
    struct Step {
        uint32_t children, capacity;
    } steps[] = {{1, 8}, {8, 8}, {9, 12}, {12, 12}, {13, 18}, {19, 27}};
    uint32_t added = 0;
    for (const Step& s : steps) {
        while (added < s.children)
            root->AddChild(100 + added++);
        EXPECT_EQ(V(root->childCount), V(s.children));
        EXPECT_EQ(V(root->childCapacity), s.capacity) << V(s.children);
    }
    // Small capacities grow by two.
    FileNode n{};
    // Two uint32_t ids fill the 8-byte buffer, so the next add must grow it; from capacity 2 it
    // becomes 4.
    n.childCapacity = 2;
    n.children = static_cast<uint32_t*>(AllocMem(8, 1));
    n.childCount = 2;
    n.AddChild(1);
    EXPECT_EQ(V(n.childCapacity), 4u);
    FreeMem(n.children);
}

// With reparenting, every node that cannot stay where it is moves under the lost folder in id
// order. These are a node below a file (12), a missing parent (13), the 14/15 loop, a self-parent
// (16), and a node whose parent is in a loop (17). The full walk then finds 10 ids: the root, the
// lost folder, 10, 11 and the six moved nodes.
TEST(NodeTable, RebuildTreeReparentsOrphansAndBreaksLoops)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    t.InsertNode(MakeNode(10, NODE_ID_ROOT, u"dir", kLiveDir), 0, 0);
    t.InsertNode(MakeNode(11, 10, u"file", kLiveFile), 0, 0);
    t.InsertNode(MakeNode(12, 11, u"under-a-file", kLiveFile), 0, 0);
    t.InsertNode(MakeNode(13, 999, u"missing-parent", kDelFile), 0, 0);
    t.InsertNode(MakeNode(14, 15, u"loop-a", kDelDir), 0, 0);
    t.InsertNode(MakeNode(15, 14, u"loop-b", kDelDir), 0, 0);
    t.InsertNode(MakeNode(16, 16, u"self", kDelDir), 0, 0);
    t.InsertNode(MakeNode(17, 14, u"into-loop", kDelFile), 0, 0);

    NodeTable plain;
    plain.InitNodeTable(u"Lost");
    for (uint32_t id = 10; id <= 17; ++id) {
        const FileNode* n = t.GetNode(id);
        // A second table with the same nodes, so the same damage can be rebuilt without
        // reparenting.
        plain.InsertNode(MakeNode(id, n->parentId, n->name, n->flags), 0, 0);
    }

    t.RebuildTree(1);
    EXPECT_EQ(Children(t, NODE_ID_ROOT), (std::vector<uint32_t>{NODE_ID_LOST, 10}));
    EXPECT_EQ(Children(t, 10), (std::vector<uint32_t>{11}));
    EXPECT_EQ(Children(t, NODE_ID_LOST), (std::vector<uint32_t>{12, 13, 14, 15, 16, 17}));
    for (uint32_t id : {12u, 13u, 14u, 15u, 16u, 17u})
        EXPECT_EQ(V(t.GetNode(id)->parentId), NODE_ID_LOST) << id;
    NodeIdList all;
    t.CollectSubtreeIds(NODE_ID_ROOT, all);
    EXPECT_EQ(all.size(), 10u);

    // Without reparenting, missing parents and loops stay out of every list.
    plain.RebuildTree(0);
    EXPECT_EQ(Children(plain, NODE_ID_ROOT), (std::vector<uint32_t>{NODE_ID_LOST, 10}));
    // 17 is listed under 14 because 14 resolves, but neither loop member is listed under the other
    // and 16 is not listed under itself.
    EXPECT_EQ(Children(plain, 14), (std::vector<uint32_t>{17})); // not on the loop itself
    EXPECT_TRUE(Children(plain, 15).empty());
    EXPECT_TRUE(Children(plain, 16).empty());
    NodeIdList ids;
    plain.CollectSubtreeIds(14, ids);
    EXPECT_EQ(ids, (NodeIdList{14, 17}));
}

// Re-inserting 10 below its own child 11, or 12 below itself, adds no list entry. The walk from
// the root still ends, seeing at most the root, the lost folder, 10 and 11.
TEST(NodeTable, ReinsertNeverMakesANodeItsOwnAncestor)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    t.InsertNode(MakeNode(10, NODE_ID_ROOT, u"a", kLiveDir), 1, 0);
    t.InsertNode(MakeNode(11, 10, u"b", kLiveDir), 1, 0);
    // 10 inserted again below its own child, and a node below itself.
    t.InsertNode(MakeNode(10, 11, u"a", kLiveDir), 1, 0);
    t.InsertNode(MakeNode(12, 12, u"self", kLiveDir), 1, 0);
    EXPECT_TRUE(Children(t, 11).empty());
    EXPECT_TRUE(Children(t, 12).empty());
    NodeIdList ids;
    EXPECT_EQ(t.CollectSubtreeIds(NODE_ID_ROOT, ids), 1);
    EXPECT_LE(ids.size(), 4u);
}

// 997 files sit at ids 6 + 120i, up to 119526, with a hidden leftover at 119999 and a live file at
// 120000. The 1000 live nodes are those 998 files plus the root and the lost folder. All of them
// reach chunk 3 (50000..149999).
TEST(NodeTable, CompactionRenumbersAndGivesChunksBack)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    // 1000 visible nodes spread over ids up to 120,000, plus hidden leftovers.
    for (uint32_t i = 0; i < 997; ++i) {
        uint32_t id = 6 + i * 120;
        t.InsertNode(MakeNode(id, NODE_ID_ROOT, u"n", kLiveFile, i), 0, 0);
    }
    t.InsertNode(MakeNode(119999, NODE_ID_ROOT, u"hidden", kDelFile | NODE_HIDDEN), 0, 0);
    t.InsertNode(MakeNode(120000, NODE_ID_ROOT, u"top", kLiveFile, 7), 0, 0);
    t.RebuildTree(0);
    ASSERT_EQ(t.CountLiveNodes(), 1000u);
    ASSERT_TRUE(t.IsChunkAllocated(3));

    // Afterwards every id fits in chunk 0, so chunks 1 and up are freed. The sizes still sum to 0
    // + 1 + ... + 996 = 496506 plus the top file's 7.
    t.CompactNodeIds(12);
    uint32_t highest = 0;
    uint64_t sizes = 0;
    for (uint32_t id = 1; id < t.nodeCount; ++id) {
        if (const FileNode* n = t.GetNode(id)) {
            highest = id;
            if (!n->IsDir())
                sizes += n->size;
        }
    }
    EXPECT_LT(highest, 1010u);
    EXPECT_EQ(t.nodeCount, highest + 1);
    EXPECT_EQ(t.CountLiveNodes(), 1000u);
    EXPECT_EQ(sizes, 996u * 997u / 2u + 7u);
    for (uint32_t c = 1; c < kNodeChunkCount; ++c)
        EXPECT_FALSE(t.IsChunkAllocated(c)) << c;
    // The root's list follows the moves.
    std::vector<uint32_t> kids = Children(t, NODE_ID_ROOT);
    // 997 files, the top file and the lost folder; the hidden leftover is not among them.
    EXPECT_EQ(kids.size(), 999u);
    for (uint32_t k : kids)
        EXPECT_NE(t.GetNode(k), nullptr) << k;
}

// Fifty deleted files at ids 2000, 2300, ... 16700, each with size equal to its id. After
// compaction with 11, every id from 6 on resolves and sizes strictly rise, so the original order
// is kept.
TEST(NodeTable, CompactionOfDeletedFat32TreeKeepsOrder)
{
    NodeTable t;
    t.InitNodeTable(u"Lost");
    t.pickKind = PICK_DELETED;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 50; ++i)
        ids.push_back(2000 + i * 300);
    for (uint32_t id : ids)
        t.InsertNode(MakeNode(id, NODE_ID_ROOT, u"x", kDelFile, id), 1, 0);
    t.CompactNodeIds(11);
    uint64_t previous = 0;
    uint32_t seen = 0;
    for (uint32_t id = 6; id < t.nodeCount; ++id) {
        const FileNode* n = t.GetNode(id);
        ASSERT_NE(n, nullptr) << id;
        EXPECT_GT(V(n->size), previous);
        previous = n->size;
        ++seen;
    }
    EXPECT_EQ(seen, 50u);
}

// CopyTree duplicates names, the three 16-byte runs (48 bytes) and the 64-byte FAT copy into new
// memory. The copy stays readable after the source is freed. Copying an empty table returns 0.
TEST(NodeTable, CopyTreeIsIndependent)
{
    auto src = std::make_unique<NodeTable>();
    src->InitNodeTable(u"Lost");
    src->AddDirNode(NODE_ID_ROOT, 0, u"dir", 1);
    FileNode f = MakeNode(0, 6, u"runs.bin", kLiveFile | NODE_OWN_RUNS, 4096);
    f.runInfo = 3; // three 16-byte runs
    f.fragments = static_cast<uint8_t*>(AllocMem(48, 1));
    for (int i = 0; i < 48; ++i)
        f.fragments[i] = static_cast<uint8_t>(i);
    // Linked insert under folder 6, so that folder's size becomes 4096, which is checked on the
    // copy.
    uint32_t fid = src->InsertNode(f, 1, 0);
    src->fatBytes = 64;
    src->fatCopy = static_cast<uint8_t*>(AllocMem(64, 1));
    src->fatCopy[63] = 0x5A;

    NodeTable copy;
    ASSERT_EQ(src->CopyTree(copy, 0), 1);
    const FileNode* c = copy.GetNode(fid);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(V(c->name), V(src->GetNode(fid)->name));
    ASSERT_NE(V(c->fragments), nullptr);
    EXPECT_EQ(std::memcmp(V(c->fragments), V(src->GetNode(fid)->fragments), 48), 0);
    EXPECT_EQ(GetMemSize(V(c->fragments)), 48u);
    EXPECT_EQ(copy.fatCopy[63], 0x5A);
    EXPECT_EQ(Children(copy, 6), (std::vector<uint32_t>{fid}));

    src.reset(); // frees the source; the copy must not notice
    EXPECT_EQ(copy.GetNode(fid)->Name(), u"runs.bin");
    EXPECT_EQ(V(copy.GetNode(6)->size), 4096u);
    copy.FreeNodes();
    EXPECT_EQ(copy.GetNode(NODE_ID_ROOT), nullptr);

    NodeTable empty, out;
    EXPECT_EQ(empty.CopyTree(out, 0), 0);
}

// CopyFileNode gives the destination its own 48-byte run buffer and clears its child count. The
// size and name are copied.
TEST(NodeTable, CopyFileNodeCopiesEveryRunOfAnOwnRunNode)
{
    FileNode src = MakeNode(9, 5, u"big.mov", kLiveFile | NODE_OWN_RUNS, 1 << 20);
    src.runInfo = 3;
    src.fragments = static_cast<uint8_t*>(AllocMem(48, 1));
    std::memset(src.fragments, 0xAB, 48);
    src.childCount = 2;
    FileNode dst{};
    CopyFileNode(&dst, &src);
    ASSERT_NE(V(dst.fragments), nullptr);
    EXPECT_NE(V(dst.fragments), V(src.fragments));
    EXPECT_EQ(GetMemSize(V(dst.fragments)), 48u);
    EXPECT_EQ(V(dst.fragments)[47], 0xAB);
    EXPECT_EQ(V(dst.childCount), 0u);
    EXPECT_EQ(V(dst.size), 1u << 20);
    EXPECT_EQ(dst.Name(), u"big.mov");
    ClearFileNode(&dst);
    // src claimed two children without a child array; the count goes back to 0 before
    // ClearFileNode frees src.
    src.childCount = 0;
    ClearFileNode(&src);
}

TEST(NodeTable, ViewsKeepLinksWithFixedIds)
{
    // For each view the root link's entry is the view number and the root lists itself. View 0
    // starts at 233 ids, views 1 and 2 at 25080, so only those reach chunk 2. The next link takes
    // the current count as its id and joins the root's list.
    for (int view : {0, 1, 2}) {
        NodeTable v;
        v.InitView(view);
        ViewLink* root = v.GetViewLink(NODE_ID_ROOT);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(V(root->entry), static_cast<uint32_t>(view));
        EXPECT_EQ(V(root->childCount), 1u); // lists itself
        EXPECT_EQ(v.nodeCount, view == 0 ? 233u : 25080u);
        EXPECT_EQ(v.IsChunkAllocated(2), view != 0);
        ViewLink link{};
        link.parentId = NODE_ID_ROOT;
        link.entry = 4;
        link.nodeId = 77;
        uint32_t id = v.InsertViewLink(link);
        EXPECT_EQ(id, view == 0 ? 233u : 25080u);
        EXPECT_EQ(V(root->childCount), 2u);
        EXPECT_EQ(v.GetNode(NODE_ID_ROOT), nullptr); // a view holds no file nodes
        v.FreeView();
        EXPECT_EQ(v.GetViewLink(NODE_ID_ROOT), nullptr);
    }
}

TEST(NodeTable, CatalogueTypesFilesOutsideTheSignatureTree)
{
    // The catalogue must be loaded before InsertNode can type files by name.
    InitFileFormats();
    NodeTable t;
    t.InitNodeTable(u"Lost");
    uint32_t a = t.InsertNode(MakeNode(0, 5, u"a.jpg", kLiveFile), 1, 12);
    FileNode found = MakeNode(0, 5, u"b.jpg", kLiveFile);
    found.type = 99;
    uint32_t b = t.InsertNode(found, 1, 14);
    uint32_t d = t.InsertNode(MakeNode(0, 5, u"dir.jpg", kLiveDir), 1, 12);
    EXPECT_EQ(V(t.GetNode(a)->type), FT_JPG);
    EXPECT_EQ(V(t.GetNode(b)->type), 99);
    // Inserted with 12, a.jpg gets its type from the name. Inserted with 14, b.jpg keeps the type
    // it was given. A folder stays kNoFileType even with a .jpg name.
    EXPECT_EQ(V(t.GetNode(d)->type), kNoFileType);
}

namespace {

// A folder of n files and some deleted folders of two files each, every other
// entry live: the deleted half keeps holes where the live entries were.
void FillHalfDeletedFolder(NodeTable& t, uint32_t n)
{
    // All entries go under the one folder added here. Every 97th entry (i % 97 == 1) is a deleted
    // folder holding a deleted x and a live y. The other entries are files, live for even i and
    // deleted for odd i, with size i + 1.
    t.InitNodeTable(u"Lost");
    t.AddDirNode(NODE_ID_ROOT, 0, u"dir", 1);
    char16_t name[16];
    for (uint32_t i = 0; i < n; ++i) {
        const bool folder = i % 97 == 1;
        // The name is a letter from i % 26 followed by i's digits in reverse, e.g. i = 123 gives
        // "ft321" and i = 0 gives "fa". The longest fits the 16-char buffer.
        std::u16string text = (folder ? u"d" : u"f") + std::u16string(1, char16_t(u'a' + i % 26));
        for (uint32_t v = i; v; v /= 10)
            text.push_back(char16_t(u'0' + v % 10));
        std::copy(text.begin(), text.end(), name);
        name[text.size()] = 0;
        const uint16_t flags = folder ? kDelDir : (i % 2 ? kDelFile : kLiveFile);
        const uint32_t id = t.InsertNode(MakeNode(0, NODE_ID_FIRST, name, flags, i + 1), 1, 0);
        if (folder) {
            t.InsertNode(MakeNode(0, id, u"x", kDelFile, 1), 1, 0);
            t.InsertNode(MakeNode(0, id, u"y", kLiveFile, 2), 1, 0);
        }
    }
    // Runs once, after every insert.
    t.KeepFileKind(1);
}

struct Shape {
    WString name;
    uint32_t parent;
    std::vector<uint32_t> children;
};

// The renumbering compaction promises, worked out one hole at a time: a
// deleted FAT32 tree keeps its order, any other fills holes from the top.
std::vector<uint32_t> ExpectedMoves(const NodeTable& t, bool keepOrder)
{
    // Dead ids keep identity entries, which are never looked up.
    std::vector<uint32_t> to(t.nodeCount, 0);
    std::vector<bool> alive(t.nodeCount, false);
    for (uint32_t id = 1; id < t.nodeCount; ++id) {
        alive[id] = t.GetNode(id) != nullptr;
        to[id] = id;
    }
    // Keeping order renumbers live ids consecutively from the root, lowest first.
    if (keepOrder) {
        uint32_t next = NODE_ID_ROOT;
        for (uint32_t id = NODE_ID_ROOT; id < t.nodeCount; ++id)
            if (alive[id])
                to[id] = next++;
    } else {
        // Otherwise each hole, from the bottom, takes the highest remaining live id. E.g. live 1,
        // 2, 4, 7 with count 8: hole 3 takes 7, then top drops to 4, which is not above hole 5, so
        // the walk stops.
        uint32_t top = t.nodeCount - 1;
        for (uint32_t id = NODE_ID_ROOT; id < top; ++id) {
            if (alive[id])
                continue;
            while (top > id && !alive[top])
                --top;
            if (top <= id)
                break;
            to[top] = id;
            --top;
        }
    }
    return to;
}

struct CompactionWork {
    uint64_t steps = 0, bytes = 0;
};

// Records every node's name, parent and child list before compaction. It then checks that each one
// sits at the id ExpectedMoves gives, with the parent and children renamed the same way and the
// child order kept. Work counters are reset just before the call, so they count only the
// compaction.
CompactionWork CompactAndCheck(uint32_t n, int fileSystem)
{
    NodeTable t;
    FillHalfDeletedFolder(t, n);
    // File system 11 is the case expected to keep order.
    std::vector<uint32_t> to = ExpectedMoves(t, fileSystem == 11);
    std::vector<std::pair<uint32_t, Shape>> before;
    for (uint32_t id = 1; id < t.nodeCount; ++id)
        if (const FileNode* node = t.GetNode(id))
            before.push_back({id, {WString(node->Name()), node->parentId, Children(t, id)}});
    kv::ResetWork();
    t.CompactNodeIds(fileSystem);
    CompactionWork work{kv::WorkDone(kv::Work::ChildListSteps), kv::WorkDone(kv::Work::NodeBytesMoved)};
    // Every node sits at the id the rules give it, its parent and children
    // renamed along.
    EXPECT_EQ(t.CountLiveNodes(), before.size());
    for (const auto& [id, shape] : before) {
        const FileNode* node = t.GetNode(to[id]);
        if (!node) {
            ADD_FAILURE() << id << " -> " << to[id];
            continue;
        }
        EXPECT_EQ(WString(node->Name()), shape.name) << id;
        EXPECT_EQ(V(node->parentId), to[shape.parent]) << id;
        std::vector<uint32_t> kids;
        for (uint32_t c : shape.children)
            kids.push_back(to[c]);
        EXPECT_EQ(Children(t, to[id]), kids) << id;
    }
    return work;
}

} // namespace

// A large folder with every other entry gone costs each moved node a fixed
// amount of work, not a search through its folder.
TEST(NodeTable, CompactionWorkGrowsWithTheFolder)
{
    // Four times the entries may cost at most 4.25 times the child-list steps and bytes moved, for
    // both file systems.
    for (int fileSystem : {12, 11}) {
        // Sizes at which the ids shrink by a chunk or more (compaction runs).
        const CompactionWork small = CompactAndCheck(16000, fileSystem);
        const CompactionWork large = CompactAndCheck(64000, fileSystem);
        // Nonzero bytes show the small case really moved nodes.
        ASSERT_GT(small.bytes, 0u) << fileSystem;
        EXPECT_LE(large.steps, 4 * small.steps + small.steps / 4) << fileSystem;
        EXPECT_LE(large.bytes, 4 * small.bytes + small.bytes / 4) << fileSystem;
    }
}
