/*
 * Keeps one relaxed atomic counter per Work kind, zero as statics; adds of zero are skipped and a
 * reset stores zero into each.
 */
#include "Base/WorkCount.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<uint64_t> g_work[static_cast<int>(Work::Count)];
}

void AddWork(Work what, uint64_t amount)
{
    if (amount)
        g_work[static_cast<int>(what)].fetch_add(amount, std::memory_order_relaxed);
}

uint64_t WorkDone(Work what) { return g_work[static_cast<int>(what)].load(std::memory_order_relaxed); }

void ResetWork()
{
    for (auto& w : g_work)
        w.store(0, std::memory_order_relaxed);
}

} // namespace kv
