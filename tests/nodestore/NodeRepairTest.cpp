/*
 * Tests for the tree-repair routines: MoveDirsFirst, MergeSameStartDirs, MergeDirsBySameStart,
 * CopyNodeInto and FindTopFolder. Build turns rows of slash-separated paths into a linked table
 * and returns each path's id, and Paths lists the visible result with '*' after deleted names, so
 * most cases compare a sorted path list. The last test checks MergeDirsBySameStart against
 * MergePairwise, a direct pair-by-pair reference. It compares them with Shape, a full dump of
 * every node. It also reads the FolderPairs work counter to show the merge's work grows with the
 * folder count rather than the pair count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "Base/WorkCount.h"
#include "nodestore/NodeFixture.h"
#include "nodestore/NodeRepair.h"

// Returns its argument by value; Shape passes n->size through it before std::to_string.
template <class T>
static T V(T v)
{
    return v;
}

namespace {

// Live entries carry NODE_IN_USE and deleted ones lack it; folders add NODE_DIR.
constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE;
constexpr uint16_t kDelDir = NODE_DIR;
constexpr uint16_t kLiveFile = NODE_IN_USE;
constexpr uint16_t kDelFile = 0;

// Build looks up a row's parent with ids.at, which throws std::out_of_range when the parent row
// has not come earlier.
struct Row {
    const char16_t* path; // parent folders first
    uint16_t flags;
    uint64_t start = 0;
    uint32_t created = 0;
};

// A linked tree of the rows; the id of every path.
std::map<WString, uint32_t> Build(NodeTable& t, std::initializer_list<Row> rows)
{
    t.InitNodeTable(u"FileLost");
    // The empty parent path maps to the root, so a row without a slash links directly below
    // NODE_ID_ROOT.
    std::map<WString, uint32_t> ids{{u"", NODE_ID_ROOT}};
    for (const Row& r : rows) {
        const WString p = r.path;
        // The last slash splits the parent path from the name, e.g. "old/f" gives parent "old" and
        // name "f".
        const size_t slash = p.rfind(u'/');
        FileNode n{};
        InitFileNode(ids.at(slash == WString::npos ? u"" : p.substr(0, slash)),
                     slash == WString::npos ? p : p.substr(slash + 1), &n);
        n.flags = r.flags;
        n.dataStart = r.start;
        n.createTime = r.created;
        // Files get 10 bytes each, which is where MovedChildrenCarryTheirTotalsAndParents expects
        // 20 after moving two files.
        n.size = (r.flags & NODE_DIR) ? 0 : 10;
        // A repeated path overwrites the map entry with the newer id.
        ids[p] = t.InsertNode(n, 1, 12);
    }
    return ids;
}

// Visible paths below the root, '*' after a deleted entry's name.
std::vector<WString> Paths(const NodeTable& t) { return nodetest::Paths(t, true); }

std::vector<WString> Sorted(std::vector<WString> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

// Live folders move to the front of the range, keeping their relative order; everything else,
// including deleted folders and empty slots, follows in its old order. For example, a, D1, x, D2,
// b becomes D1, D2, a, x, b.
TEST(NodeRepair, MoveDirsFirstPutsLiveFoldersFirstInTheirOrder)
{
    struct Case {
        const char* what;
        std::vector<std::pair<const char16_t*, uint16_t>> entries; // nullptr: an empty slot
        std::vector<const char16_t*> after;                        // names by id from 6; nullptr empty
    };
    const Case cases[] = {
        {"mixed",
         {{u"a", kLiveFile}, {u"D1", kLiveDir}, {u"x", kDelDir}, {u"D2", kLiveDir}, {u"b", kDelFile}},
         {u"D1", u"D2", u"a", u"x", u"b"}},
        {"an empty slot moves with the rest", {{u"a", kLiveFile}, {nullptr, 0}, {u"D", kLiveDir}}, {u"D", u"a", nullptr}},
        {"folders only", {{u"D1", kLiveDir}, {u"D2", kLiveDir}}, {u"D1", u"D2"}},
        {"files and deleted folders only", {{u"a", kLiveFile}, {u"x", kDelDir}}, {u"a", u"x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable t;
        t.InitNodeTable(u"FileLost");
        for (auto [name, flags] : c.entries) {
            FileNode n{};
            InitFileNode(NODE_ID_ROOT, name ? name : u"gone", &n);
            n.flags = flags;
            // Unlinked inserts take consecutive ids starting at NODE_ID_FIRST, so entry k sits at
            // NODE_ID_FIRST + k.
            const uint32_t id = t.InsertNode(n, 0, 12);
            // The cleared slot resolves to null in GetNode, which the check below prints as
            // "(empty)".
            if (!name)
                ClearFileNode(t.GetNode(id)); // the slot stays, empty
        }
        MoveDirsFirst(t, NODE_ID_FIRST, t.nodeCount);
        for (size_t k = 0; k < c.after.size(); ++k) {
            const FileNode* n = t.GetNode(NODE_ID_FIRST + uint32_t(k));
            EXPECT_EQ(n ? WString(n->Name()) : WString(u"(empty)"), c.after[k] ? c.after[k] : u"(empty)") << k;
        }
        // Linked afterwards, as the parser does: every moved entry is found.
        t.RebuildTree(1);
        // Expected count: the lost-files folder plus one path for each non-empty slot in after.
        EXPECT_EQ(Paths(t).size(), 1 + std::count_if(c.after.begin(), c.after.end(), [](auto p) { return p; }))
            << "the lost-files folder and the entries";
    }
}

// A folder holding children hands them to a strictly newer, empty folder with the same data start.
// The receiver then appears as deleted ("new*") and the donor stays behind empty. A newer folder
// that already has children, equal creation times, or different starts leave the tree as it was. A
// folder inside $RECYCLE.BIN is copied, not moved: $RAB12 keeps f. The copy goes to the newest
// empty folder outside the bin ("newer", time 2, beats "older", time 1), even though the bin's own
// empty folder is met first.
TEST(NodeRepair, SameStartFoldersMergeIntoTheNewerEmptyOne)
{
    struct Case {
        const char* what;
        std::initializer_list<Row> rows;
        std::vector<const char16_t*> expected;
    };
    const Case cases[] = {
        {"older with files into newer empty",
         {{u"old", kDelDir, 100, 1}, {u"old/f", kDelFile}, {u"new", kLiveDir, 100, 2}},
         {u"new*", u"new*/f*", u"old*"}},
        {"newer with files stays",
         {{u"old", kLiveDir, 100, 1}, {u"new", kLiveDir, 100, 2}, {u"new/f", kLiveFile}},
         {u"new", u"new/f", u"old"}},
        {"equal times stay",
         {{u"a", kDelDir, 100, 5}, {u"a/f", kDelFile}, {u"b", kLiveDir, 100, 5}},
         {u"a*", u"a*/f*", u"b"}},
        {"other starts stay",
         {{u"a", kDelDir, 100, 1}, {u"a/f", kDelFile}, {u"b", kLiveDir, 200, 2}},
         {u"a*", u"a*/f*", u"b"}},
        {"a recycled folder copies into the newest empty folder of its start outside the bin",
         {{u"$RECYCLE.BIN", kLiveDir, 1, 1},
          {u"$RECYCLE.BIN/S-1", kLiveDir, 2, 1},
          {u"$RECYCLE.BIN/S-1/$RAB12", kLiveDir, 100, 3},
          {u"$RECYCLE.BIN/S-1/$RAB12/f", kLiveFile},
          {u"$RECYCLE.BIN/S-1/empty", kLiveDir, 100, 2}, // found first, but in the bin
          {u"older", kDelDir, 100, 1},
          {u"newer", kDelDir, 100, 2}},
         {u"$RECYCLE.BIN", u"$RECYCLE.BIN/S-1", u"$RECYCLE.BIN/S-1/$RAB12", u"$RECYCLE.BIN/S-1/$RAB12/f",
          u"$RECYCLE.BIN/S-1/empty", u"newer*", u"newer*/f*", u"older*"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodeTable t;
        Build(t, c.rows);
        MergeSameStartDirs(t);
        EXPECT_EQ(Paths(t), Sorted({c.expected.begin(), c.expected.end()}));
    }
}

// After the move, the receiver's filesBelow and size hold the two 10-byte files, the donor is
// zeroed, and each moved child's parentId points at the receiver.
TEST(NodeRepair, MovedChildrenCarryTheirTotalsAndParents)
{
    NodeTable t;
    auto ids = Build(t, {{u"old", kDelDir, 100, 1}, {u"old/f", kDelFile}, {u"old/g", kDelFile}, {u"new", kLiveDir, 100, 2}});
    MergeDirsBySameStart(t);
    const FileNode* to = t.GetNode(ids[u"new"]);
    const FileNode* from = t.GetNode(ids[u"old"]);
    ASSERT_TRUE(to && from);
    EXPECT_EQ(int(to->filesBelow), 2);
    EXPECT_EQ(uint64_t(to->size), 20u);
    EXPECT_EQ(int(from->filesBelow), 0);
    EXPECT_EQ(uint64_t(from->size), 0u);
    EXPECT_EQ(uint32_t(t.GetNode(ids[u"old/f"])->parentId), ids[u"new"]);
}

// Each copy is a new subtree of deleted entries (every copied name gets '*'). CopyNodeInto returns
// 1 when the source resolves and 0 otherwise (id 4000 here).
TEST(NodeRepair, CopyNodeIntoCopiesSubtreesOnceAsDeletedEntries)
{
    NodeTable t;
    auto ids = Build(t, {{u"src", kLiveDir},
                         {u"src/a", kLiveFile, 500},
                         {u"src/sub", kLiveDir},
                         {u"src/sub/b", kLiveFile, 600},
                         {u"dst", kLiveDir},
                         {u"dst/taken", kLiveDir}});
    // A second copy into an existing folder named "taken" merges the copied folder's children into
    // it. A file copied under that same name adds nothing, so no "dst/taken/a" appears.
    EXPECT_EQ(CopyNodeInto(t, ids[u"dst"], ids[u"src"], u"copy"), 1);
    // Into an existing folder of the name: the children go in, a file does not.
    EXPECT_EQ(CopyNodeInto(t, ids[u"dst"], ids[u"src/sub"], u"taken"), 1);
    CopyNodeInto(t, ids[u"dst"], ids[u"src/a"], u"taken");
    // A target inside the copied subtree.
    EXPECT_EQ(CopyNodeInto(t, ids[u"src/sub"], ids[u"src"], {}), 1);

    EXPECT_EQ(Paths(t), Sorted({u"dst", u"dst/copy*", u"dst/copy*/a*", u"dst/copy*/sub*", u"dst/copy*/sub*/b*",
                                u"dst/taken", u"dst/taken/b*", u"src", u"src/a", u"src/sub", u"src/sub/b",
                                u"src/sub/src*", u"src/sub/src*/a*", u"src/sub/src*/sub*", u"src/sub/src*/sub*/b*"}));
    uint32_t copyId = 0, aId = 0;
    ASSERT_TRUE(t.FindChildByName(u"copy", ids[u"dst"], copyId));
    ASSERT_TRUE(t.FindChildByName(u"a", copyId, aId));
    // The copy keeps the source's data start, so both entries point at the same data.
    EXPECT_EQ(uint64_t(t.GetNode(aId)->dataStart), 500u); // the copy shares the data
    EXPECT_EQ(CopyNodeInto(t, ids[u"dst"], 4000, u"x"), 0);
}

// FindTopFolder reports the ancestor directly below the root (a for a/b/c), and the root for the
// root itself, returning 1. Once a's parent is set to b, the upward walk never reaches the root
// and it returns 0.
TEST(NodeRepair, TopFolderWalkEndsOnALoop)
{
    NodeTable t;
    auto ids = Build(t, {{u"a", kLiveDir}, {u"a/b", kLiveDir}, {u"a/b/c", kLiveFile}});
    uint32_t top = 0;
    EXPECT_EQ(FindTopFolder(t, ids[u"a/b/c"], top), 1);
    EXPECT_EQ(top, ids[u"a"]);
    EXPECT_EQ(FindTopFolder(t, NODE_ID_ROOT, top), 1);
    EXPECT_EQ(top, uint32_t(NODE_ID_ROOT));
    t.GetNode(ids[u"a"])->parentId = ids[u"a/b"];
    EXPECT_EQ(FindTopFolder(t, ids[u"a/b/c"], top), 0);
}

TEST(NodeRepair, CopyNodeIntoEndsOnAChildListThatLoops)
{
    NodeTable t;
    auto ids = Build(t, {{u"a", kLiveDir}, {u"a/b", kLiveDir}, {u"a/b/f", kLiveFile}});
    // b's list now names a, so a walk through child lists would return to a without end.
    t.GetNode(ids[u"a/b"])->AddChild(ids[u"a"]); // damaged: b lists its own parent
    EXPECT_EQ(CopyNodeInto(t, NODE_ID_ROOT, ids[u"a"], u"x"), 1);
    const auto paths = Paths(t);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), WString(u"x*/b*/f*")), 1);
    // The last id built was a/b/f, so the count was a/b/f + 1; exactly three new nodes (x, x/b,
    // x/b/f) give a/b/f + 4, showing the looping entry was not copied again.
    EXPECT_EQ(t.nodeCount, ids[u"a/b/f"] + 4);
}

namespace {

// Folders in groups of one data start, some holding files, creation times
// drawn from a few values so that ties occur; the same tree for the same seed.
void FillSameStartFolders(NodeTable& t, uint32_t folders, uint32_t groupSize, uint64_t seed)
{
    // The xorshift generator (shifts 13, 7, 17) makes the same sequence for the same nonzero seed.
    // Both tables in a comparison are built by the same sequence of next() calls.
    t.InitNodeTable(u"FileLost");
    uint64_t x = seed;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (uint32_t i = 0; i < folders; ++i) {
        FileNode n{};
        InitFileNode(NODE_ID_ROOT, u"d" + std::u16string(1, char16_t(u'a' + i % 26)), &n);
        // About two thirds of the folders come out deleted, the rest live.
        n.flags = next() % 3 ? kDelDir : kLiveDir;
        // Starts cycle through folders/groupSize values. With 640 folders and groupSize 7 there
        // are 91 starts: 88 hold 7 folders and 3 hold 8 (640 = 91 * 7 + 3). groupSize must not
        // exceed folders, or the divisor is zero.
        n.dataStart = 1000 + i % (folders / groupSize);
        // Only 16 creation times, so folders of one start often tie and must be left alone.
        n.createTime = static_cast<uint32_t>(next() % 16);
        const uint32_t id = t.InsertNode(n, 1, 12);
        // About one folder in four gets two 10-byte deleted files, x and y.
        if (next() % 4 == 0) {
            for (uint32_t k = 0; k < 2; ++k) {
                FileNode f{};
                InitFileNode(id, k ? u"y" : u"x", &f);
                f.flags = kDelFile;
                f.size = 10;
                t.InsertNode(f, 1, 12);
            }
        }
    }
}

// The merge as it reads: every folder with each later one of its start.
void MergePairwise(NodeTable& t)
{
    // Collects every directory with its start; stable_sort keeps ids ascending within a start,
    // which fixes the pair order.
    std::vector<std::pair<uint64_t, uint32_t>> entries;
    for (uint32_t id = NODE_ID_FIRST; id < t.nodeCount; ++id)
        if (const FileNode* n = t.GetNode(id); n && n->IsDir())
            entries.emplace_back(uint64_t{n->dataStart}, id);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each pair is judged on the child counts left by earlier pairs: once a folder has given its
    // children away it counts as empty for the rest of its group. This makes the work quadratic in
    // the group size.
    for (size_t i = 0; i < entries.size(); ++i)
        for (size_t j = i + 1; j < entries.size() && entries[j].first == entries[i].first; ++j) {
            FileNode* a = t.GetNode(entries[i].second);
            FileNode* b = t.GetNode(entries[j].second);
            const uint32_t ta = a->createTime, tb = b->createTime;
            // Only a strictly older folder with children and an empty partner moves; equal times
            // move nothing.
            if (ta < tb && a->childCount && !b->childCount)
                MoveChildren(t, a, b);
            else if (tb < ta && b->childCount && !a->childCount)
                MoveChildren(t, b, a);
        }
}

// One line per resolving id: parent, flags, filesBelow, size and the child list in order. Equal
// strings mean the two tables match node for node.
std::string Shape(const NodeTable& t)
{
    std::string out;
    for (uint32_t id = 1; id < t.nodeCount; ++id) {
        const FileNode* n = t.GetNode(id);
        if (!n)
            continue;
        out += std::to_string(id) + ":" + std::to_string(n->parentId) + "," + std::to_string(n->flags) + "," +
               std::to_string(n->filesBelow) + "," + std::to_string(V(n->size)) + "[";
        for (uint32_t k = 0; k < n->childCount; ++k)
            out += std::to_string(n->children[k]) + " ";
        out += "]\n";
    }
    return out;
}

} // namespace

// Folders found twice at one place: the merge ends as the pair-by-pair rule
// says, and looks at a number of folders that follows the folders, not their
// pairs.
TEST(NodeRepair, MergeDirsBySameStartMatchesThePairwiseRuleInLinearWork)
{
    // Nine runs: three seeds, each with groups of 2, 7 and 64 folders over 640 folders.
    for (uint64_t seed : {1u, 2u, 3u}) {
        for (uint32_t groupSize : {2u, 7u, 64u}) {
            NodeTable fast, slow;
            FillSameStartFolders(fast, 640, groupSize, seed);
            FillSameStartFolders(slow, 640, groupSize, seed);
            MergeDirsBySameStart(fast);
            MergePairwise(slow);
            EXPECT_EQ(Shape(fast), Shape(slow)) << seed << " " << groupSize;
        }
    }
    // Each run has two starts (folders / (folders/2)), so groups of 1000 and then 2000 folders.
    // Pairwise work would grow about four times; the bound allows 2.5 times.
    uint64_t pairs[2];
    for (int k = 0; k < 2; ++k) {
        const uint32_t folders = 2000u << k;
        NodeTable t;
        FillSameStartFolders(t, folders, folders / 2, 5);
        kv::ResetWork();
        MergeDirsBySameStart(t);
        // The counter was reset just before the merge, so it holds only this run's folder pairs.
        pairs[k] = kv::WorkDone(kv::Work::FolderPairs);
    }
    ASSERT_GT(pairs[0], 0u);
    EXPECT_LE(pairs[1], 2 * pairs[0] + pairs[0] / 2);
}
