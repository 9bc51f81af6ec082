/*
 * Tests the size texts: FormatByteSize and FormatSectorSize, each printing two decimals in the
 * largest unit whose threshold is reached.
 */
#include "Base/SizeText.h"

#include <gtest/gtest.h>
#include <string>
#include <type_traits>

namespace {
std::string U8(WStringView w) { return kv::U8(w); }
}

// Held by value, nothing on the heap: the allocator formats its failure
// report with it.
static_assert(std::is_trivially_copyable_v<SizeText>);

TEST(SizeText, ByteSizeTexts)
{
    const struct {
        uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0(B)"},
        {1023, "1023(B)"},
        {1024, "1.00(KB)"},
        {1536, "1.50(KB)"},
        {1048575, "1024.00(KB)"},
        {1048576, "1.00(MB)"},
        {1048576 + 1023, "1.00(MB)"}, // the bytes below a KiB are dropped first
        {1572864, "1.50(MB)"},
        {1073741823, "1024.00(MB)"},
        {1073741824, "1.00(GB)"},
        {1099511627775, "1024.00(GB)"},
        {1099511627776, "1.00(TB)"},
        {~0ull, "16777216.00(TB)"},
    };
    // One byte below a unit threshold stays in the smaller unit and rounds to 1024.00, because the
    // unit is chosen by whole thresholds. ~0ull bytes is 2^24 TB.
    for (const auto& c : cases)
        EXPECT_EQ(U8(FormatByteSize(c.n)), c.text) << c.n;
}

TEST(SizeText, SectorSizeTexts)
{
    const struct {
        uint64_t s;
        const char* text;
    } cases[] = {
        {0, "0.00(MB)"},
        {2047, "0.00(MB)"},
        {2048, "1.00(MB)"},
        {2097151, "1023.00(MB)"},
        {2097152, "1.00(GB)"},
        {3145728, "1.50(GB)"},
        {0x7FFFFFFF, "1024.00(GB)"},
        {0x80000000, "1.00(TB)"},
        {~0ull, "8589934592.00(TB)"},
    };
    // Each sector counts 512 bytes, so 2048 sectors make 1.00(MB). Output never drops below MB,
    // and ~0ull sectors reach 2^33 TB.
    for (const auto& c : cases)
        EXPECT_EQ(U8(FormatSectorSize(c.s)), c.text) << c.s;
}
