// Cost of the tracked allocator against plain malloc/free, for the sizes the
// scan and the parsers use (a sector, a node chunk, an 8 MiB read block), on
// one thread and on eight at once (the memory lock is shared).
#include "Base/MemAlloc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

template <class Alloc, class Free>
double NsPerPair(size_t size, int rounds, int threads, Alloc alloc, Free release)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                void* p = alloc(size);
                static_cast<volatile uint8_t*>(p)[0] = 1;
                release(p);
            }
        });
    }
    for (auto& th : pool)
        th.join();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / (static_cast<double>(rounds) * threads);
}

} // namespace

int main()
{
    std::printf("%-10s %-8s %14s %14s\n", "size", "threads", "AllocMem ns", "calloc ns");
    for (size_t size : {size_t(512), size_t(64 * 1024), size_t(8u << 20)}) {
        const int rounds = size >= (1u << 20) ? 2000 : 200000;
        for (int threads : {1, 8}) {
            const double tracked = NsPerPair(
                size, rounds, threads, [](size_t n) { return AllocMem(n, 1); }, [](void* p) { FreeMem(p); });
            const double plain = NsPerPair(
                size, rounds, threads, [](size_t n) { return std::calloc(1, n); }, [](void* p) { std::free(p); });
            std::printf("%-10zu %-8d %14.1f %14.1f\n", size, threads, tracked, plain);
        }
    }
    return 0;
}
