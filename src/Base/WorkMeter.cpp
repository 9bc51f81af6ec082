/*
 * Keeps one relaxed atomic counter per Work kind; every call adds, even zero, and a reset stores
 * zero into each counter.
 */
#include "Base/WorkMeter.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<uint64_t> g_work[size_t(Work::Count)] = {};
}

void CountWork(Work kind, uint64_t amount) noexcept
{
    g_work[size_t(kind)].fetch_add(amount, std::memory_order_relaxed);
}

uint64_t WorkDone(Work kind) noexcept { return g_work[size_t(kind)].load(std::memory_order_relaxed); }

void ResetWork() noexcept
{
    for (auto& w : g_work)
        w.store(0, std::memory_order_relaxed);
}

} // namespace kv
