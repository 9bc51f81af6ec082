// In-place ascending sorts of the program's 64-bit lists, and two bit tests.
// Equal entries keep no particular order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

struct U64Range {
    uint64_t start;
    uint64_t count;
};
static_assert(sizeof(U64Range) == 16);

struct U64Triple {
    uint64_t first;
    uint64_t second;
    uint64_t third;
};
static_assert(sizeof(U64Triple) == 24);

// With unique set, repeated values are dropped.
template <class Alloc>
void SortU64List(std::vector<uint64_t, Alloc>& list, int unique)
{
    std::sort(list.begin(), list.end());
    if (unique)
        list.erase(std::unique(list.begin(), list.end()), list.end());
}

// By start (any record with a u64 `start`).
template <class R, class Alloc>
void SortRangeList(std::vector<R, Alloc>& list)
{
    std::sort(list.begin(), list.end(), [](const R& a, const R& b) { return a.start < b.start; });
}

// By first, then second, then third.
template <class R, class Alloc>
void SortTripleList(std::vector<R, Alloc>& list)
{
    std::sort(list.begin(), list.end(), [](const R& a, const R& b) {
        return std::tie(a.first, a.second, a.third) < std::tie(b.first, b.second, b.third);
    });
}

// Number of 1 bits (0 for null or length 0).
uint64_t CountSetBits(const uint8_t* bytes, uint32_t length);
// 1 for 1, 2, 4, ..., 128 (a boot sector's sectors per cluster).
int IsValidSecPerClus(uint8_t value);
