/*
 * Tests SectorRange and SectorRangeSet. A SectorRange is a first sector plus a count, read as the
 * half-open span [first, End()). A SectorRangeSet keeps such spans sorted, apart and merged. Show
 * prints a list in that bracket form so each step can be checked against one string. Many rows sit
 * at UINT64_MAX to prove that ends saturate rather than wrap.
 */
#include "Base/SectorRange.h"

#include <gtest/gtest.h>

#include <string>

using kv::SectorRange;
using kv::SectorRangeSet;

namespace {

constexpr uint64_t kTop = UINT64_MAX;

std::string Show(const std::vector<SectorRange>& list)
{
    std::string s;
    for (const SectorRange& r : list)
        s += "[" + std::to_string(r.first) + "," + std::to_string(r.End()) + ")";
    return s;
}

} // namespace

TEST(SectorRange, EndsNeverWrapAndTestsAgreeAtTheEdges)
{
    struct Row {
        SectorRange a, b;
        uint64_t end;        // a.End()
        bool overlaps;       // a, b
        bool holds;          // a contains b
        SectorRange common;  // a.Intersect(b)
    } rows[] = {
        {{10, 5}, {12, 2}, 15, true, true, {12, 2}},
        {{10, 5}, {15, 3}, 15, false, false, {15, 0}},   // touching is not overlapping
        {{10, 5}, {5, 5}, 15, false, false, {10, 0}},
        {{10, 5}, {5, 6}, 15, true, false, {10, 1}},
        {{10, 5}, {15, 0}, 15, false, true, {15, 0}},    // an empty range at the end lies inside
        {{10, 0}, {10, 0}, 10, false, true, {10, 0}},
        {{kTop - 2, 10}, {kTop - 1, 5}, kTop, true, true, {kTop - 1, 1}}, // the end saturates
        {{kTop, kTop}, {0, kTop}, kTop, false, false, {kTop, 0}},
        {{0, kTop}, {kTop - 1, 1}, kTop, true, true, {kTop - 1, 1}},
    };
    // Intersect starts at the later first and ends at the earlier End, never before its start.
    // {10,5} with {5,6} gives [10,11), which is {10,1}; disjoint inputs give an empty range at the
    // later first.
    for (const Row& r : rows) {
        SCOPED_TRACE(Show({r.a, r.b}));
        EXPECT_EQ(r.a.End(), r.end);
        EXPECT_EQ(r.a.Overlaps(r.b), r.overlaps);
        EXPECT_EQ(r.b.Overlaps(r.a), r.overlaps);
        EXPECT_EQ(r.a.Contains(r.b), r.holds);
        EXPECT_EQ(r.a.Intersect(r.b), r.common);
    }
    const SectorRange r{100, 10};
    EXPECT_FALSE(r.Contains(uint64_t{99}));
    EXPECT_TRUE(r.Contains(uint64_t{100}));
    EXPECT_TRUE(r.Contains(uint64_t{109}));
    EXPECT_FALSE(r.Contains(uint64_t{110}));
    // End() of {kTop,1} saturates to kTop, yet kTop is still contained, so the point test does not
    // rely on End alone.
    EXPECT_TRUE((SectorRange{kTop, 1}).Contains(kTop));
    // Clamp cuts the end at the limit. A limit below first leaves an empty range at first.
    EXPECT_EQ(r.Clamp(105), (SectorRange{100, 5}));
    EXPECT_EQ(r.Clamp(200), r);
    EXPECT_EQ(r.Clamp(50), (SectorRange{100, 0}));
    // FromLast takes an inclusive last sector, so 34..2081 is 2048 sectors. A last below first
    // gives an empty range, and 0..kTop saturates its end.
    EXPECT_EQ(SectorRange::FromLast(34, 2081), (SectorRange{34, 2048}));
    EXPECT_EQ(SectorRange::FromLast(5, 4), (SectorRange{5, 0}));
    EXPECT_EQ(SectorRange::FromLast(0, kTop).End(), kTop);
}

TEST(SectorRangeSet, AddSubtractAndGapsKeepRangesSortedAndApart)
{
    struct Step {
        char op; // '+' add, '-' subtract
        SectorRange r;
        const char* ranges; // the set afterwards
    } steps[] = {
        {'+', {100, 10}, "[100,110)"},
        {'+', {120, 10}, "[100,110)[120,130)"},
        {'+', {110, 10}, "[100,130)"},              // fills the hole: joins both
        {'+', {0, 0}, "[100,130)"},                 // empty: no change
        {'+', {90, 50}, "[90,140)"},                // swallows and extends both ways
        {'-', {100, 10}, "[90,100)[110,140)"},      // splits
        {'-', {80, 15}, "[95,100)[110,140)"},
        {'-', {130, 100}, "[95,100)[110,130)"},
        {'+', {200, 5}, "[95,100)[110,130)[200,205)"},
        {'-', {96, 150}, "[95,96)"},                // across several ranges
        {'+', {kTop - 5, 100}, "[95,96)[18446744073709551610,18446744073709551615)"},
        {'-', {0, kTop}, ""},
    };
    SectorRangeSet set;
    // An added range that touches or overlaps held ranges merges with them, so the set never holds
    // two adjacent ranges. A subtracted range splits or trims whatever it crosses. An addition
    // running past UINT64_MAX is stored ending at UINT64_MAX.
    for (const Step& s : steps) {
        if (s.op == '+')
            set.Add(s.r);
        else
            set.Subtract(s.r);
        EXPECT_EQ(Show(set.Ranges()), s.ranges) << s.op << Show({s.r});
    }
    EXPECT_TRUE(set.Empty());
}

TEST(SectorRangeSet, LookupsAndGaps)
{
    SectorRangeSet set;
    set.Add({10, 10});
    set.Add({40, 10});
    set.Add({60, 5});
    struct Row {
        uint64_t sector;
        bool in;
    } points[] = {{9, false}, {10, true}, {19, true}, {20, false}, {45, true}, {64, true}, {65, false}};
    for (const Row& p : points)
        EXPECT_EQ(set.Contains(p.sector), p.in) << p.sector;
    EXPECT_TRUE(set.Contains(SectorRange{40, 10}));
    EXPECT_FALSE(set.Contains(SectorRange{15, 10}));
    EXPECT_TRUE(set.Overlaps(SectorRange{15, 10}));
    EXPECT_FALSE(set.Overlaps(SectorRange{20, 20}));
    // End() is the end of the last held range.
    EXPECT_EQ(set.End(), 65u);
    // Gaps lists the uncovered parts of the query, clipped to it. An empty set gives back the
    // whole query.
    EXPECT_EQ(Show(set.Gaps({0, 100})), "[0,10)[20,40)[50,60)[65,100)");
    EXPECT_EQ(Show(set.Gaps({15, 30})), "[20,40)");
    EXPECT_EQ(Show(set.Gaps({42, 6})), "");
    EXPECT_EQ(Show(SectorRangeSet().Gaps({5, 5})), "[5,10)");
    // The first held stretch of a range, cut to it; empty at its end when none.
    EXPECT_EQ(Show({set.FirstHeldIn({0, 100})}), "[10,20)");
    EXPECT_EQ(Show({set.FirstHeldIn({15, 100})}), "[15,20)");
    EXPECT_EQ(Show({set.FirstHeldIn({20, 22})}), "[40,42)");
    EXPECT_EQ(set.FirstHeldIn({20, 20}).first, 40u);
    EXPECT_TRUE(set.FirstHeldIn({20, 20}).Empty());
    EXPECT_TRUE(set.FirstHeldIn({65, 10}).Empty());
}
