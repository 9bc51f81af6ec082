// Check marks (down and up), paths, folder items and the copy-out totals.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "Base/WorkCount.h"
#include "results/FileFilter.h"
#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

// root
//  +- A:  a1 (10), a2 (20), AA: aa1 (40)
//  +- B:  b1 (5)
class ResultCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpResultConfig(settings, options);
        TreeBuilder b(FS_NTFS, u"V");
        id["A"] = b.Dir(NODE_ID_ROOT, u"A");
        id["a1"] = b.File(id["A"], u"a1.jpg", 10, 44);
        id["a2"] = b.File(id["A"], u"a2.txt", 20);
        id["AA"] = b.Dir(id["A"], u"AA");
        id["aa1"] = b.File(id["AA"], u"aa1.txt", 40);
        id["B"] = b.Dir(NODE_ID_ROOT, u"B");
        id["b1"] = b.File(id["B"], u"b1.txt", 5);
        id["root"] = NODE_ID_ROOT;
        set.Reset(nullptr, 0);
        ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    }
    int State(const char* name) { return GetCheckState(set.GetNode(4, id[name])); }
    std::string States()
    {
        std::string s;
        for (const char* n : {"root", "A", "a1", "a2", "AA", "aa1", "B", "b1"})
            s += std::to_string(State(n));
        return s;
    }

    ScopedSettings settings;
    ScopedOptions options;
    ResultSet set;
    std::map<std::string, uint32_t> id;
};

TEST_F(ResultCheckTest, TogglePropagatesDownAndUp)
{
    struct Case {
        std::vector<const char*> toggles;
        const char* states; // root A a1 a2 AA aa1 B b1; 0 none, 1 checked, 2 partly
    } cases[] = {
        {{"a1"}, "22100000"},
        {{"a1", "a2", "aa1"}, "21111100"},
        {{"a1", "a2", "aa1", "b1"}, "11111111"},
        {{"root"}, "11111111"},
        {{"root", "a1"}, "22011111"},
        {{"a1", "A"}, "21111100"},      // a partly checked folder becomes checked
        {{"root", "root"}, "00000000"},
        {{"aa1", "AA"}, "00000000"},    // unchecking the folder clears it and its parents again
    };
    for (const Case& c : cases) {
        set.ToggleCheck(nullptr, 4, NODE_ID_ROOT);
        if (State("root") != 0)
            set.ToggleCheck(nullptr, 4, NODE_ID_ROOT); // start unchecked
        ASSERT_EQ(States(), "00000000");
        for (const char* t : c.toggles)
            ASSERT_EQ(set.ToggleCheck(nullptr, 4, id[t]), 1) << t;
        EXPECT_EQ(States(), c.states) << c.toggles.size() << " toggles, first " << c.toggles[0];
    }
    EXPECT_EQ(set.ToggleCheck(nullptr, 4, 999), 0);
}

TEST_F(ResultCheckTest, FilteredOutFilesKeepTheirStateWhenTheirFolderIsChecked)
{
    g_FileFilter = FileFilter();
    g_FileFilter.NameKey = u".jpg";
    SetFileFilter(&g_FileFilter);
    ASSERT_EQ(set.ApplyFilterToAll(), 1);
    set.SetMode(RESULT_MODE_FILTERED);
    EXPECT_EQ(set.GetNode(4, id["a2"]), nullptr);
    EXPECT_EQ(set.GetNode(4, id["B"]), nullptr); // a folder without passing files is hidden
    set.ToggleCheck(nullptr, 4, id["A"]);
    // The root counts its visible children only: A, so it is checked.
    set.SetMode(RESULT_MODE_PATH);
    EXPECT_EQ(States(), "11100000");
    SaveTotals totals;
    set.SumCheckedFiles(4, NODE_ID_ROOT, totals);
    EXPECT_EQ(totals.files, 1u);
    EXPECT_EQ(totals.bytes, 10u);
    g_FileFilter = FileFilter();
    SetFileFilter(&g_FileFilter);
}

TEST_F(ResultCheckTest, PathsItemsAndImages)
{
    std::vector<uint32_t> path;
    ASSERT_EQ(set.GetPath(4, id["aa1"], path), 1);
    EXPECT_EQ(path, (std::vector<uint32_t>{id["aa1"], id["AA"], id["A"], NODE_ID_ROOT}));

    // Through a filtered-out folder the path is not visible.
    g_FileFilter = FileFilter();
    g_FileFilter.NameKey = u".txt";
    SetFileFilter(&g_FileFilter);
    ASSERT_EQ(set.ApplyFilterToAll(), 1);
    set.SetMode(RESULT_MODE_FILTERED);
    path.clear();
    ASSERT_EQ(set.GetPath(4, id["aa1"], path), 1);
    FileNode* aa = set.GetNode(4, id["AA"]);
    aa->flags = aa->flags & static_cast<uint16_t>(~NODE_FILTER_PASS);
    ASSERT_NE(set.GetNode(4, id["aa1"]), nullptr);
    path.clear();
    EXPECT_EQ(set.GetPath(4, id["aa1"], path), 0);
    set.SetMode(RESULT_MODE_PATH);
    g_FileFilter = FileFilter();
    SetFileFilter(&g_FileFilter);

    std::vector<WString> texts;
    std::vector<int> states;
    set.GetFolderItems(4, {id["A"], 999, id["a2"]}, texts, states);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(kv::U8(texts[0]), "A     (3 Files)");
    EXPECT_EQ(kv::U8(texts[1]), "a2.txt");

    uint32_t first = 0;
    set.FindFirstImage(4, {id["a2"], id["a1"]}, first);
    EXPECT_EQ(first, id["a1"]);
    set.FindFirstImage(4, {id["a2"], id["b1"]}, first);
    EXPECT_EQ(first, id["a2"]);

    EXPECT_EQ(set.HasSubFolders(4, id["A"]), 1);
    EXPECT_EQ(set.HasSubFolders(4, id["B"]), 0);
}

TEST_F(ResultCheckTest, TotalsAndCheckedEntries)
{
    uint32_t count = 0;
    uint64_t size = 0;
    set.SumFiles(4, NODE_ID_ROOT, count, size);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(size, 75u);

    std::vector<uint32_t> entries, children;
    EXPECT_EQ(set.GetCheckedEntries(entries), 0);
    set.ToggleCheck(nullptr, 4, id["b1"]);
    EXPECT_EQ(set.GetCheckedEntries(entries), 1);
    EXPECT_EQ(entries, (std::vector<uint32_t>{4}));
    set.GetCheckedChildren(4, children);
    EXPECT_EQ(children, (std::vector<uint32_t>{id["B"]}));
}

// After any sequence of toggles the folder states agree with the files, so
// the checked totals equal a plain count of the checked files.
TEST(ResultCheckRandom, CheckedTotalsMatchTheCheckedFiles)
{
    ScopedSettings settings;
    ScopedOptions options;
    SetUpResultConfig(settings, options);
    std::mt19937 rng(7);
    TreeBuilder b(FS_NTFS, u"R");
    std::vector<uint32_t> dirs{NODE_ID_ROOT}, all;
    for (int i = 0; i < 400; ++i) {
        const uint32_t parent = dirs[rng() % dirs.size()];
        if (rng() % 4 == 0) {
            dirs.push_back(b.Dir(parent, u"d"));
            all.push_back(dirs.back());
        } else {
            all.push_back(b.File(parent, u"f.txt", 1 + rng() % 1000));
        }
    }
    ResultSet set;
    set.Reset(nullptr, 0);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    for (int round = 0; round < 200; ++round) {
        set.ToggleCheck(nullptr, 4, all[rng() % all.size()]);
        uint32_t files = 0;
        uint64_t bytes = 0;
        for (uint32_t i : all) {
            const FileNode* n = set.GetNode(4, i);
            if (n && !n->IsDir() && GetCheckState(n) == CHECK_FULL) {
                ++files;
                bytes += n->size;
            }
        }
        SaveTotals t;
        set.SumCheckedFiles(4, NODE_ID_ROOT, t);
        ASSERT_EQ(t.files, files) << "round " << round;
        ASSERT_EQ(t.bytes, bytes);
        // A recomputation from the files finds nothing to change.
        uint8_t before = static_cast<uint8_t>(GetCheckState(set.GetNode(4, NODE_ID_ROOT))), after = 0;
        set.RecalcTreeChecks(4, NODE_ID_ROOT, after);
        ASSERT_EQ(after, before);
    }
}

// Copy-out adds up the checked files below each checked child of a root in
// turn: each sum walks its own subtree, so a root of thousands of files
// costs in proportion to them, not to their square.
TEST(ResultCheckScaling, TotalsPerTopItemCostTheirOwnSubtree)
{
    ScopedSettings settings;
    ScopedOptions options;
    SetUpResultConfig(settings, options);
    auto sumPerChild = [&](uint32_t files, SaveTotals& totals) {
        TreeBuilder b(FS_NTFS, u"R");
        for (uint32_t i = 0; i < files; ++i)
            b.File(NODE_ID_ROOT, u"f.txt", 1 + i % 7);
        ResultSet set;
        set.Reset(nullptr, 0);
        EXPECT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
        set.ToggleCheck(nullptr, 4, NODE_ID_ROOT);
        std::vector<uint32_t> children;
        set.GetCheckedChildren(4, children);
        kv::ResetWork();
        for (uint32_t c : children)
            set.SumCheckedFiles(4, c, totals);
        return kv::WorkDone(kv::Work::TreeWalkIds);
    };
    SaveTotals small, large;
    const uint64_t work2000 = sumPerChild(2000, small), work4000 = sumPerChild(4000, large);
    EXPECT_EQ(large.files, 4000u);
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < 4000; ++i)
        bytes += 1 + i % 7;
    EXPECT_EQ(large.bytes, bytes);
    EXPECT_LE(work4000, 2 * work2000 + 16);
}

} // namespace
