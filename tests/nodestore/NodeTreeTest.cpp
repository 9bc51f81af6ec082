/*
 * Tests the node table's tree operations: splitting live from deleted nodes, selecting by path or
 * by recycle-bin folder, walks over cyclic or very deep child links, and child-list rewriting.
 * Most tests build a table with Build, which seeds the root and the lost-files folder, inserts
 * rows parent first and rebuilds the tree. They then run one operation and compare the paths Paths
 * lists afterwards. PickDeletedNodes and PickRecycleBinNodes move nodes from a source table into
 * an empty destination table, so both tables are checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "Base/MemAlloc.h"
#include "nodestore/NodeTable.h"
#include "nodestore/NodeFixture.h"

// Packed fields are compared by value (no reference to a misaligned member).
template <class T>
static T V(T v)
{
    return v;
}

namespace {

// Deletion is the absence of NODE_IN_USE: a folder keeps NODE_DIR either way, and a deleted file
// has no flag set at all.
constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE;
constexpr uint16_t kDelDir = NODE_DIR;
constexpr uint16_t kLiveFile = NODE_IN_USE;
constexpr uint16_t kDelFile = 0;

// Builds a tree from (path, flags) rows; folders must come before their
// contents. Returns the id of every path.
std::map<WString, uint32_t> Build(NodeTable& t, std::initializer_list<std::pair<const char16_t*, uint16_t>> rows)
{
    // The ids map is seeded with the empty path for the root and "FileLost" for the lost folder,
    // so rows may name either as their parent.
    t.InitNodeTable(u"FileLost");
    std::map<WString, uint32_t> ids{{u"", NODE_ID_ROOT}, {u"FileLost", NODE_ID_LOST}};
    for (auto [path, flags] : rows) {
        WString p = path;
        // Split at the last slash: "A/live.txt" gives parent "A" and name "live.txt", while
        // "x.txt" has no slash and goes under the root.
        size_t slash = p.rfind(u'/');
        WString parent = slash == WString::npos ? u"" : p.substr(0, slash);
        WString name = slash == WString::npos ? p : p.substr(slash + 1);
        FileNode n{};
        // ids.at throws for a parent not yet inserted, which enforces the folders-first order of
        // the rows.
        InitFileNode(ids.at(parent), name, &n);
        n.flags = flags;
        n.size = 10;
        // Each path is mapped to the id InsertNode returns, so later rows and the tests can look
        // it up.
        ids[p] = t.InsertNode(n, 1, 12);
    }
    t.RebuildTree(1); // as a parser does: the lost-files folder joins the root
    return ids;
}

using nodetest::Paths;

} // namespace

TEST(NodeTree, SplitIntoNormalAndDeletedTrees)
{
    NodeTable src;
    Build(src, {
                   {u"A", kLiveDir},
                   {u"A/live.txt", kLiveFile},
                   {u"A/gone.txt", kDelFile},
                   {u"D", kDelDir},
                   {u"D/inside.txt", kLiveFile},
                   {u"L", kLiveDir},
                   {u"L/only-deleted.txt", kDelFile},
                   {u"E", kLiveDir},
                   {u"F", kDelDir},
                   {u"root-live.txt", kLiveFile},
                   {u"root-gone.txt", kDelFile},
                   {u"FileLost/lost.txt", kDelFile},
               });
    NodeTable dst;
    ASSERT_EQ(PickDeletedNodes(src, dst, 12), 1);
    EXPECT_EQ(src.pickKind, PICK_NORMAL);
    EXPECT_EQ(dst.pickKind, PICK_DELETED);
    // A live file stays in the source only when every folder above it is live. L holds only a
    // deleted file and E holds nothing, so neither remains.
    EXPECT_EQ(Paths(src), (std::vector<WString>{u"A", u"A/live.txt", u"root-live.txt"}));
    // The destination holds every deleted node and everything under a deleted folder. Live folders
    // such as A, L and FileLost appear there as the parents of what was moved. The empty folders E
    // and F are in neither table.
    EXPECT_EQ(Paths(dst), (std::vector<WString>{u"A", u"A/gone.txt", u"D", u"D/inside.txt", u"FileLost",
                                                u"FileLost/lost.txt", u"L", u"L/only-deleted.txt",
                                                u"root-gone.txt"}));
    // The root stays even when nothing is left below it.
    NodeTable onlyDeleted, none;
    Build(onlyDeleted, {{u"x.txt", kDelFile}});
    ASSERT_EQ(PickDeletedNodes(onlyDeleted, none, 12), 1);
    EXPECT_NE(onlyDeleted.GetNode(NODE_ID_ROOT), nullptr);
    EXPECT_TRUE(Paths(onlyDeleted).empty());

    NodeTable empty, out;
    // A table that was never initialized gives 0.
    EXPECT_EQ(PickDeletedNodes(empty, out, 12), 0);
}

TEST(NodeTree, PathSelection)
{
    NodeTable t;
    auto ids = Build(t, {
                            {u"Photos", kLiveDir},
                            {u"Photos/2019", kLiveDir},
                            {u"Photos/2019/a.jpg", kLiveFile},
                            {u"Photos/2019/sub", kLiveDir},
                            {u"Photos/2019/sub/b.jpg", kDelFile},
                            {u"Photos/2020", kLiveDir},
                            {u"Photos/2020/c.jpg", kLiveFile},
                            {u"Music", kLiveDir},
                            {u"Music/d.mp3", kLiveFile},
                            {u"PHOTO~1", kLiveDir},
                            {u"PHOTO~1/e.jpg", kLiveFile},
                        });
    // found is what FindPathIds must return, and last is an id that must appear somewhere in its
    // output.
    struct Case {
        const char16_t* path;
        int found;
        uint32_t last;
    } cases[] = {
        {u"D:\\Photos\\2019", 1, ids[u"Photos/2019"]},
        {u"Photos/2019", 1, ids[u"Photos/2019"]},
        {u"photos/2019", 1, ids[u"Photos/2019"]}, // case-blind fallback
        {u"photo~1", 1, ids[u"PHOTO~1"]},
        {u"Photos/2021", 0, 0},
        {u"D:\\", 0, 0}, // looked up as the component "D:\"
        {u"", 0, 0},
    };
    for (const Case& c : cases) {
        NodeIdList out;
        EXPECT_EQ(t.FindPathIds(c.path, out), c.found) << kv::U8(c.path);
        if (c.found) {
            auto at = std::find(out.begin(), out.end(), c.last);
            EXPECT_NE(at, out.end()) << kv::U8(c.path);
        }
    }

    NodeIdList out;
    // The output starts with the chain from the root down to the match, so out[0] is the root and
    // out[1] is Photos.
    ASSERT_EQ(t.FindPathIds(u"Photos\\2019", out), 1);
    EXPECT_EQ(out[0], NODE_ID_ROOT);
    EXPECT_EQ(out[1], ids[u"Photos"]);
    EXPECT_EQ(out.size(), 3u + 4u); // root, Photos, 2019, then 2019 again and the three below it

    // Only the selected folder's subtree and its ancestors remain; Music, 2020 and PHOTO~1 are
    // removed. The deleted b.jpg stays because it lies inside the selection.
    ASSERT_EQ(t.KeepOnlyPaths({u"Photos/2019"}, 12), 1);
    EXPECT_EQ(Paths(t), (std::vector<WString>{u"Photos", u"Photos/2019", u"Photos/2019/a.jpg", u"Photos/2019/sub",
                                              u"Photos/2019/sub/b.jpg"}));
    // A selection without any file leaves the tree alone.
    EXPECT_EQ(t.KeepOnlyPaths({u"Nowhere"}, 12), 0);
    // The five paths kept by the previous selection are unchanged.
    EXPECT_EQ(Paths(t).size(), 5u);
}

TEST(NodeTree, RecycleBinSelection)
{
    NodeTable renamed, renamedOut;
    Build(renamed, {{u"RecycleBin", kLiveDir}, {u"RecycleBin/a.jpg", kDelFile}, {u"Docs", kLiveDir},
                    {u"Docs/x.doc", kDelFile}});
    // The named folder is taken as the recycle bin and moved with its contents. Docs/x.doc is
    // deleted but not picked, and FileLost appears in the output without children.
    ASSERT_EQ(PickRecycleBinNodes(renamed, renamedOut, u"RecycleBin", 12), 1);
    EXPECT_EQ(Paths(renamedOut), (std::vector<WString>{u"FileLost", u"RecycleBin", u"RecycleBin/a.jpg"}));

    NodeTable src;
    Build(src, {
                   {u"$Recycle.Bin", kLiveDir},
                   {u"$Recycle.Bin/$RABC.jpg", kDelFile},
                   {u"Docs", kLiveDir},
                   {u"Docs/x.doc", kDelFile},
                   {u"FileLost/y.doc", kDelFile},
               });
    NodeTable dst;
    // The folder kept its own name: found as a recycle bin all the same.
    ASSERT_EQ(PickRecycleBinNodes(src, dst, u"RecycleBin", 12), 1);
    // Deleted files in the lost folder are picked together with the recycle bin.
    EXPECT_EQ(Paths(dst), (std::vector<WString>{u"$Recycle.Bin", u"$Recycle.Bin/$RABC.jpg", u"FileLost",
                                                u"FileLost/y.doc"}));

    NodeTable noFiles, out;
    Build(noFiles, {{u"Docs", kLiveDir}, {u"Docs/x.doc", kDelFile}});
    // Without any recycle-bin folder, a deleted file elsewhere is not enough, and the result is 0.
    EXPECT_EQ(PickRecycleBinNodes(noFiles, out, u"RecycleBin", 12), 0);
}

TEST(NodeTree, RecycleBinNames)
{
    struct Case {
        const char16_t* name;
        int is;
    } cases[] = {{u"$RECYCLE.BIN", 1}, {u"$Recycle.Bin", 1}, {u"$recycle.bin", 1}, {u"RECYCLE.BIN", 0},
                 {u"$RECYCLE.BIN2", 0}, {u"$RECYCLER", 0}, {u"$RECYCLE\u0130BIN", 0}};
    for (const Case& c : cases) {
        FileNode n{};
        InitFileNode(5, c.name, &n);
        EXPECT_EQ(IsRecycleBinNode(&n), c.is) << kv::U8(V(c.name));
        ClearFileNode(&n);
    }
    // A null node is not a recycle bin, and ClearFileNode accepts null without effect.
    EXPECT_EQ(IsRecycleBinNode(nullptr), 0);
    ClearFileNode(nullptr);
}

TEST(NodeTree, WalksSurviveLoopsAndDeepChains)
{
    // A child list that points back up the tree.
    NodeTable t;
    auto ids = Build(t, {{u"a", kLiveDir}, {u"a/b", kLiveDir}, {u"a/b/f", kDelFile}});
    // This gives b a child link back to a, forming the cycle a, b, a.
    t.GetNode(ids[u"a/b"])->AddChild(ids[u"a"]);
    NodeIdList out;
    t.CollectSubtreeIds(NODE_ID_ROOT, out);
    EXPECT_EQ(out.size(), 5u); // root, lost, a, b, f
    // Kind 1 keeps the deleted file f, and with it the folders a and b.
    EXPECT_EQ(t.KeepFileKind(1), 1);
    EXPECT_EQ(Paths(t), (std::vector<WString>{u"a", u"a/b", u"a/b/f"}));

    // 200,000 nested folders: no recursion may follow them.
    NodeTable deep;
    // No RebuildTree follows, so the lost folder is not linked under the root here.
    deep.InitNodeTable(u"FileLost");
    uint32_t parent = NODE_ID_ROOT;
    // Each new folder becomes the parent of the next, giving one chain 200,000 levels deep.
    for (int i = 0; i < 200000; ++i) {
        FileNode n{};
        InitFileNode(parent, u"d", &n);
        n.flags = kLiveDir;
        parent = deep.InsertNode(n, 1, 12);
    }
    FileNode leaf{};
    InitFileNode(parent, u"f", &leaf);
    leaf.flags = kDelFile;
    deep.InsertNode(leaf, 1, 12);
    NodeIdList all;
    // A recursive walk would need one stack frame per level, so this collection has to work
    // without recursion.
    deep.CollectSubtreeIds(NODE_ID_ROOT, all);
    EXPECT_EQ(all.size(), 200002u); // root, the folders, the file (lost is not linked yet)
    EXPECT_EQ(deep.KeepFileKind(2), 1); // nothing live: every folder goes
    EXPECT_EQ(deep.CountLiveNodes(), 2u); // root and lost
}

TEST(NodeTree, SetChildIdsClearsAnEmptiedFolder)
{
    FileNode folder{};
    InitFileNode(5, u"dir", &folder);
    folder.id = 9;
    folder.AddChild(10);
    folder.AddChild(11);
    std::vector<uint32_t> kept{11}, dropped{10};
    // The kept and dropped lists are consumed and left empty. One child of the two remains, and
    // the result is 1.
    EXPECT_EQ(folder.SetChildIds(kept, dropped), 1);
    EXPECT_EQ(V(folder.childCount), 1u);
    EXPECT_TRUE(kept.empty() && dropped.empty());
    dropped = {11};
    // When the last child is dropped, the folder itself is cleared: the result is 0 and the name
    // and id are reset.
    EXPECT_EQ(folder.SetChildIds(kept, dropped), 0);
    EXPECT_EQ(V(folder.name), nullptr);
    EXPECT_EQ(V(folder.id), 0u);

    FileNode root{};
    InitFileNode(5, u".", &root);
    root.id = NODE_ID_ROOT;
    // The root is not cleared when it has no children; the result stays 1.
    EXPECT_EQ(root.SetChildIds(kept, dropped), 1);
    root.SetName(u"renamed");
    EXPECT_EQ(root.Name(), u"renamed");
    ClearFileNode(&root);
}
