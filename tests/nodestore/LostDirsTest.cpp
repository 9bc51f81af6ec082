#include <gtest/gtest.h>

#include <algorithm>

#include "nodestore/NodeFixture.h"
#include "nodestore/NodeTable.h"

namespace {

uint32_t Add(NodeTable& t, uint32_t parent, const char16_t* name, uint16_t flags, uint64_t start)
{
    FileNode n{};
    InitFileNode(parent, name, &n);
    n.flags = flags;
    n.dataStart = start;
    n.size = (flags & NODE_DIR) ? 0 : 10;
    return t.InsertNode(n, 1, 11);
}

} // namespace

// A lost folder hands its children to the empty folder of its data start,
// never to a folder below itself that names the same start (a folder that
// names its ancestor), and leaves the root's list.
TEST(LostDirs, MergeIntoTheEmptyFolderOfTheSameStart)
{
    NodeTable t;
    t.InitNodeTable(u"FileLost");
    const uint32_t lost = AddLostDir(t, 7, 1000, 11);
    ASSERT_NE(lost, 0u);
    const uint32_t loop = Add(t, lost, u"Loop", NODE_DIR, 1000); // below the lost folder, same start
    Add(t, lost, u"a.txt", NODE_IN_USE, 2000);
    const uint32_t docs = Add(t, NODE_ID_ROOT, u"Docs", NODE_DIR | NODE_IN_USE, 1000);
    const uint32_t other = AddLostDir(t, 9, 3000, 11); // nothing starts there
    // Its only folder of the same start lies in its own subtree: it stays.
    const uint32_t alone = AddLostDir(t, 11, 4000, 11);
    const uint32_t self = Add(t, alone, u"Self", NODE_DIR, 4000);
    ASSERT_TRUE(loop && docs && other && alone && self);
    EXPECT_EQ(t.GetNode(lost)->Name(), WStringView(u"Dir00000007"));

    MergeLostDirs(t, {{1000, lost}, {3000, other}, {4000, alone}});
    EXPECT_EQ(t.GetNode(lost), nullptr);
    EXPECT_NE(t.GetNode(other), nullptr);
    std::vector<WString> paths = nodetest::Paths(t, true);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<WString>{u"Dir00000009*", u"Dir00000011*", u"Dir00000011*/Self*", u"Docs", u"Docs/Loop*",
                                           u"Docs/a.txt"}));
}
