/*
 * Counts set bits byte by byte with popcount, and accepts a sectors-per-cluster byte only when it
 * is a nonzero power of two.
 */
#include "Base/SortUtil.h"

#include <bit>

uint64_t CountSetBits(const uint8_t* bytes, uint32_t length)
{
    if (!bytes || length == 0)
        return 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < length; ++i)
        n += static_cast<uint64_t>(std::popcount(bytes[i]));
    return n;
}

int IsValidSecPerClus(uint8_t value) { return value != 0 && std::has_single_bit(value) ? 1 : 0; }
