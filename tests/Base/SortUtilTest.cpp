/*
 * Tests the sort and bit helpers on std::vector and TrackedVector inputs, including empty lists
 * and values with the top bit set.
 */
#include "Base/MemAlloc.h"
#include "Base/SortUtil.h"

#include <gtest/gtest.h>

TEST(SortUtil, U64ListWithAndWithoutRepeats)
{
    std::vector<uint64_t> a{5, 3, 5, 1};
    // With 1 as the second argument, repeats are dropped after sorting; with 0 they are kept.
    SortU64List(a, 1);
    EXPECT_EQ(a, (std::vector<uint64_t>{1, 3, 5}));
    std::vector<uint64_t> b{5, 3, 5, 1};
    SortU64List(b, 0);
    EXPECT_EQ(b, (std::vector<uint64_t>{1, 3, 5, 5}));
    // Unsigned: values with the top bit set sort last.
    kv::TrackedVector<uint64_t> c{~0ull, 0, 1ull << 63, 7, 7};
    SortU64List(c, 1);
    EXPECT_EQ(std::vector<uint64_t>(c.begin(), c.end()), (std::vector<uint64_t>{0, 7, 1ull << 63, ~0ull}));
    std::vector<uint64_t> empty;
    SortU64List(empty, 1);
    EXPECT_TRUE(empty.empty());
}

TEST(SortUtil, RangeAndTripleLists)
{
    std::vector<U64Range> r{{900, 1}, {5, 10}, {1ull << 40, 2}, {0, 3}};
    // Ranges sort by start.
    SortRangeList(r);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].start, 0u);
    EXPECT_EQ(r[1].start, 5u);
    EXPECT_EQ(r[1].count, 10u);
    EXPECT_EQ(r[3].start, 1ull << 40);
    std::vector<U64Range> none;
    SortRangeList(none);

    // Triples sort by first, then second, then third, all as unsigned values.
    kv::TrackedVector<U64Triple> t{{2, 0, 0}, {1, 9, 9}, {1, 2, 3}, {1, 2, ~0ull}, {1, 2, 0}};
    SortTripleList(t);
    const uint64_t expect[][3] = {{1, 2, 0}, {1, 2, 3}, {1, 2, ~0ull}, {1, 9, 9}, {2, 0, 0}};
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(t[i].first, expect[i][0]) << i;
        EXPECT_EQ(t[i].second, expect[i][1]) << i;
        EXPECT_EQ(t[i].third, expect[i][2]) << i;
    }
}

TEST(SortUtil, BitTests)
{
    const uint8_t bytes[] = {0xFF, 0x01, 0x80};
    // 0xFF, 0x01 and 0x80 hold 8 + 1 + 1 set bits. A zero length or a null buffer counts 0.
    EXPECT_EQ(CountSetBits(bytes, 3), 10u);
    EXPECT_EQ(CountSetBits(bytes, 0), 0u);
    EXPECT_EQ(CountSetBits(nullptr, 3), 0u);
    for (int v = 0; v < 256; ++v) {
        // Only the eight powers of two from 1 to 128 are valid; 0 is not.
        const bool power = v == 1 || v == 2 || v == 4 || v == 8 || v == 16 || v == 32 || v == 64 || v == 128;
        EXPECT_EQ(IsValidSecPerClus(static_cast<uint8_t>(v)), power ? 1 : 0) << v;
    }
}
