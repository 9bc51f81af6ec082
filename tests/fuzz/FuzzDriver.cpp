// Replays pseudo-random inputs into LLVMFuzzerTestOneInput where libFuzzer is
// not available (GCC builds). Inputs are seeded, so a failure repeats.
//
//   fuzz_target RUNS [SEED_FOLDER...]
//
// With seed files, every seed is fed as it is and then in mutated copies
// (bytes and little-endian fields overwritten, mostly near the start where
// the structures a parser trusts lie); without them, random bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> LoadSeeds(int argc, char** argv)
{
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(argv[i], ec)) {
            if (!e.is_regular_file())
                continue;
            std::ifstream f(e.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    return seeds;
}

void Mutate(std::vector<uint8_t>& buf, std::mt19937_64& rng)
{
    static const uint64_t kValues[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, ~0ull, 1ull << 40};
    const int edits = 1 + int(rng() % 8);
    for (int k = 0; k < edits && !buf.empty(); ++k) {
        const size_t span = rng() % 2 ? std::min<size_t>(buf.size(), 4096) : buf.size();
        const size_t at = rng() % span;
        if (rng() % 2) {
            buf[at] = static_cast<uint8_t>(rng());
            continue;
        }
        const uint64_t v = kValues[rng() % std::size(kValues)];
        const size_t width = size_t(1) << (rng() % 4);
        for (size_t i = 0; i < width && at + i < buf.size(); ++i)
            buf[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long runs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
    const std::vector<std::vector<uint8_t>> seeds = LoadSeeds(argc, argv);
    std::mt19937_64 rng(0x4B56u);
    std::vector<uint8_t> buf;
    for (const auto& s : seeds)
        LLVMFuzzerTestOneInput(s.data(), s.size());
    for (unsigned long i = 0; i < runs; ++i) {
        if (!seeds.empty()) {
            buf = seeds[i % seeds.size()];
            Mutate(buf, rng);
            LLVMFuzzerTestOneInput(buf.data(), buf.size());
            continue;
        }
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
    std::printf("%lu runs, %zu seeds\n", runs, seeds.size());
    return 0;
}
