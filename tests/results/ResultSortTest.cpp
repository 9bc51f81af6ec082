// Sorting of the ids a list view shows.
#include <gtest/gtest.h>

#include <random>

#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

// Each folder holds one file so pruning keeps it. Alpha.txt, _x and alp get create times 30, 10,
// 20 and modify times 10, 30, 20, which gives each time key a different order.
class ResultSortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpResultConfig(settings, options);
        TreeBuilder b(FS_NTFS, u"V");
        zeta = b.Dir(NODE_ID_ROOT, u"Zeta");
        b.File(zeta, u"z.txt", 1);
        alphaTxt = b.File(NODE_ID_ROOT, u"Alpha.txt", 300, 161, 30, 10);
        alpha = b.Dir(NODE_ID_ROOT, u"alpha");
        b.File(alpha, u"a.txt", 1);
        under = b.File(NODE_ID_ROOT, u"_x", 100, 161, 10, 30);
        alp = b.File(NODE_ID_ROOT, u"alp", 100, 161, 20, 20);
        set.Reset(nullptr, 0);
        set.AddPartResultChecked(nullptr, b.part(), 0);
    }
    // Sorts a copy and returns it, and can also report SortFileIds' result.
    std::vector<uint32_t> Sorted(std::vector<uint32_t> ids, uint32_t key, int asc, int* result = nullptr)
    {
        const int r = set.SortFileIds(4, ids, key, asc);
        if (result)
            *result = r;
        return ids;
    }

    ScopedSettings settings;
    ScopedOptions options;
    ResultSet set;
    uint32_t zeta = 0, alphaTxt = 0, alpha = 0, under = 0, alp = 0;
};

TEST_F(ResultSortTest, Orders)
{
    const std::vector<uint32_t> list{alphaTxt, zeta, under, alpha, alp};
    const uint32_t missing = 9999;
    struct Case {
        uint32_t key;
        int asc;
        std::vector<uint32_t> in, want;
    } cases[] = {
        // Folders first, then names without ASCII case; a name before the
        // longer names it begins; '_' before the letters on both cases.
        {SORT_BY_NAME, 1, list, {alpha, zeta, under, alp, alphaTxt}},
        {SORT_BY_NAME, 0, list, {alphaTxt, alp, under, zeta, alpha}},
        // Equal sizes keep their list order; ids without a node go last.
        {SORT_BY_SIZE, 1, {missing, alphaTxt, under, alp}, {under, alp, alphaTxt, missing}},
        {SORT_BY_SIZE, 1, {alp, under}, {alp, under}},
        {SORT_BY_CREATE_TIME, 1, {alphaTxt, under, alp}, {under, alp, alphaTxt}},
        {SORT_BY_FIX_TIME, 1, {alphaTxt, under, alp}, {alphaTxt, alp, under}},
        {SORT_NONE, 0, {1, 2, 3}, {3, 2, 1}},
        {SORT_NONE, 1, {3, 1, 2}, {3, 1, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sorted(c.in, c.key, c.asc), c.want) << "key " << c.key << " asc " << c.asc;

    // r starts at 1 to prove it is overwritten: an unknown key leaves the list as it was and
    // returns 0, and so does an empty list.
    int r = 1;
    EXPECT_EQ(Sorted(list, 5, 1, &r), list);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(Sorted({}, SORT_BY_NAME, 1, &r), std::vector<uint32_t>{});
    EXPECT_EQ(r, 0);
}

// Many equal keys, case variants and ids without nodes: the result is ordered
// and the same for every shuffle of the input.
TEST(ResultSortStress, TotalOrderWhateverTheInputOrder)
{
    ScopedSettings settings;
    ScopedOptions options;
    SetUpResultConfig(settings, options);
    TreeBuilder b(FS_NTFS, u"V");
    // '[' and '`' sit between 'Z' and 'a' in ASCII, so together with case pairs and '_' they test
    // where a case-blind order puts non-letters.
    const char16_t* names[] = {u"a", u"A", u"ab", u"Ab", u"_", u"b", u"B", u"[", u"`", u"a_b"};
    std::vector<uint32_t> ids;
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) {
        const char16_t* n = names[rng() % 10];
        ids.push_back(rng() % 5 == 0 ? b.Dir(NODE_ID_ROOT, n) : b.File(NODE_ID_ROOT, n, rng() % 4));
    }
    for (int i = 0; i < 200; ++i)
        ids.push_back(900000 + static_cast<uint32_t>(i)); // no node
    ResultSet set;
    set.Reset(nullptr, 0);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    for (uint32_t key : {SORT_BY_NAME, SORT_BY_SIZE}) {
        // a keeps the build order and c is a shuffled copy; both must sort to the same keys.
        std::vector<uint32_t> a = ids, c = ids;
        std::shuffle(c.begin(), c.end(), rng);
        set.SortFileIds(4, a, key, 1);
        set.SortFileIds(4, c, key, 1);
        // Ties follow the input order, so compare what each position holds.
        for (size_t i = 0; i + 1 < a.size(); ++i) {
            const FileNode* x = set.GetNode(4, a[i]);
            const FileNode* y = set.GetNode(4, a[i + 1]);
            if (!x) {
                ASSERT_EQ(y, nullptr) << "missing nodes go last";
            } else if (y && key == SORT_BY_SIZE) {
                ASSERT_LE(+x->size, +y->size);
            } else if (y && key == SORT_BY_NAME) {
                ASSERT_TRUE(x->IsDir() || !y->IsDir()) << "folders first";
            }
        }
        // Position by position, the two results must agree in having a node, in folder flag, in
        // size, and in name with ASCII case folded, since names that differ only in case are equal
        // keys.
        for (size_t i = 0; i < a.size(); ++i) {
            const FileNode* x = set.GetNode(4, a[i]);
            const FileNode* y = set.GetNode(4, c[i]);
            ASSERT_EQ(x == nullptr, y == nullptr);
            if (x && key == SORT_BY_NAME) {
                ASSERT_EQ(x->IsDir(), y->IsDir());
                std::string xa = kv::U8(x->Name()), ya = kv::U8(y->Name());
                for (char& ch : xa)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                for (char& ch : ya)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                ASSERT_EQ(xa, ya) << "position " << i;
            }
            if (x && key == SORT_BY_SIZE) {
                ASSERT_EQ(+x->size, +y->size);
            }
        }
    }
}

} // namespace
