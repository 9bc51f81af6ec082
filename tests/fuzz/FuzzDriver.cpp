// Replays pseudo-random inputs into LLVMFuzzerTestOneInput where libFuzzer is
// not available (GCC builds). Inputs are seeded, so a failure repeats.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    std::mt19937_64 rng(0x4B56u);
    std::vector<uint8_t> buf;
    for (unsigned long i = 0; i < runs; ++i) {
        // Mostly sector-sized inputs, some short and some long, so both the
        // "too short" checks and the deeper paths are reached.
        size_t size;
        switch (rng() % 4) {
        case 0: size = rng() % 64; break;
        case 1: size = 512; break;
        case 2: size = 512 * (1 + rng() % 8); break;
        default: size = rng() % 8192; break;
        }
        buf.resize(size);
        for (auto& b : buf)
            b = static_cast<uint8_t>(rng());
        // Sparse inputs reach structure checks that random bytes rarely pass.
        if (rng() % 2)
            for (auto& b : buf)
                if (rng() % 4)
                    b = 0;
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    std::printf("%lu runs\n", runs);
    return 0;
}
