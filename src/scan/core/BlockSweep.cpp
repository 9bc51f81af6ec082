/*
 * Classifies one block of sectors split into fixed chunks, recording for each sector a fill value,
 * an empty flag and, when it matches a file tag or a structure kind, a hit in its chunk's list.
 * SweepPool runs the chunks on helper threads and on the calling thread, handing out chunk indices
 * through an atomic counter. Run returns only after every chunk is done. Helpers sleep until the
 * generation number changes. ScopedSweepPool makes a pool the current thread's pool for its
 * lifetime.
 */
#include "scan/core/BlockSweep.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <span>

#include "Base/ByteOrder.h"
#include "ParseFileSystem/BootSector.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/ScanClassify.h"

namespace {
std::atomic<unsigned> g_classifyThreads{0};
thread_local SweepPool* t_pool = nullptr;
constexpr unsigned kMaxClassifyThreads = 32;
} // namespace

void SweepChunk(BlockSweep& w, uint32_t chunk)
{
    // Chunk c covers sectors c·kSweepChunkSectors up to, not including, (c+1)·kSweepChunkSectors
    // of the block.
    const uint32_t from = chunk * kSweepChunkSectors, to = from + kSweepChunkSectors;
    SweepHit* hits = w.hits[chunk];
    uint32_t count = 0;
    for (uint32_t i = from; i < to; ++i) {
        const uint8_t* s = w.data + size_t(i) * kSectorBytes;
        // The fill buffer is indexed from fillFrom and written only for sectors inside [fillFrom,
        // fillTo).
        if (w.fill && i >= w.fillFrom && i < w.fillTo)
            w.fill[i - w.fillFrom] = SectorFillValue(s);
        w.empty[i] = IsEmptySector(s) ? 1 : 0;
        // A sector whose first four bytes are zero keeps its empty flag and fill value but never
        // yields a hit.
        if (kv::ReadLe32(kv::ByteSpan(s, kSectorBytes), 0) == 0)
            continue;
        int type = FILE_TYPE_UNKNOWN;
        const kv::scan::TagMatch m = kv::scan::MatchFileTagAlone(s, type);
        int kind = STRUCT_NONE;
        // A sector of an exFAT directory run that gives no hit goes on to
        // the structure tests, as one that matched nothing does.
        if (m == kv::scan::TagMatch::None || m == kv::scan::TagMatch::ExfatSet)
            ::GetStructSectorKind(w.firstLba + i, std::span<const uint8_t>(s, kSectorBytes), kind, w.fatDirCheck);
        if (m == kv::scan::TagMatch::None && kind == STRUCT_NONE)
            continue;
        hits[count++] = SweepHit{uint16_t(i), m, uint8_t(kind), type};
    }
    w.hitCount[chunk] = uint16_t(count);
}

SweepPool::SweepPool(unsigned threads)
{
    // The caller counts as one thread, so 4 requested threads start 3 helpers and 1 starts none.
    threads = std::clamp(threads, 1u, kMaxClassifyThreads);
    for (unsigned k = 1; k < threads; ++k)
        m_helpers.emplace_back([this] { Helper(); });
}

SweepPool::~SweepPool()
{
    {
        std::lock_guard lock(m_lock);
        // Setting the flag under the lock keeps a helper between its predicate check and its wait
        // from missing it.
        m_stop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_helpers)
        t.join();
}

void SweepPool::TakeChunks()
{
    // fetch_add gives each chunk index to exactly one thread; indices at or past kSweepChunks end
    // the loop.
    for (uint32_t c = m_nextChunk.fetch_add(1); c < kSweepChunks; c = m_nextChunk.fetch_add(1)) {
        SweepChunk(*m_sweep, c);
        // Only the thread finishing the last chunk wakes Run.
        if (m_doneChunks.fetch_add(1) + 1 == kSweepChunks)
            m_doneChunks.notify_one();
    }
}

void SweepPool::Helper()
{
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(m_lock);
            // Comparing generations lets a helper that woke late still see a new block.
            m_start.wait(lock, [&] { return m_stop || m_generation != seen; });
            if (m_stop)
                return;
            seen = m_generation;
        }
        TakeChunks();
    }
}

void SweepPool::Run(BlockSweep& sweep)
{
    if (m_helpers.empty()) {
        for (uint32_t c = 0; c < kSweepChunks; ++c)
            SweepChunk(sweep, c);
        return;
    }
    // A helper that wakes late finds no chunk left and sleeps again; the
    // block is done when its last chunk is, whoever took it. The chunk
    // counter is reset last: a helper that takes a chunk sees the block.
    m_sweep = &sweep;
    m_doneChunks.store(0);
    {
        std::lock_guard lock(m_lock);
        m_nextChunk.store(0);
        ++m_generation;
    }
    m_start.notify_all();
    TakeChunks();
    // wait returns when the counter differs from done, so the loop re-reads until all chunks are
    // counted.
    for (uint32_t done = m_doneChunks.load(); done < kSweepChunks; done = m_doneChunks.load())
        m_doneChunks.wait(done);
}

void SetClassifyThreads(unsigned threads) { g_classifyThreads.store(threads); }

unsigned ClassifyThreads()
{
    if (const unsigned n = g_classifyThreads.load())
        return std::min(n, kMaxClassifyThreads);
    unsigned cpus = std::thread::hardware_concurrency();
    cpu_set_t set;
    // The affinity mask, when it can be read, replaces the hardware count: 8 CPUs give 7 threads,
    // 1 CPU gives 1.
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = unsigned(CPU_COUNT(&set));
    return std::clamp(cpus > 1 ? cpus - 1 : 1u, 1u, kMaxClassifyThreads);
}

ScopedSweepPool::ScopedSweepPool(unsigned threads) : m_pool(threads), m_previous(t_pool) { t_pool = &m_pool; }
// Pools nest: the destructor restores the pool this thread had before.
ScopedSweepPool::~ScopedSweepPool() { t_pool = m_previous; }
SweepPool* CurrentSweepPool() { return t_pool; }
