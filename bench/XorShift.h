// A fast, seeded generator for benchmark data: the same bytes every run.
#pragma once

#include <cstdint>

struct XorShift64 {
    uint64_t state;
    uint64_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};
