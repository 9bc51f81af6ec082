// The per-sector tests of a block that read nothing but the sector itself:
// its fill value, whether it is empty, and which header or structure tests it
// passes. Several threads share one block by fixed chunks of sectors; the
// hits are then taken in sector order on the scan worker (HandNewReadData),
// which alone runs what keeps state from sector to sector or builds a hit's
// key. The chunking never changes a result: the chunks are fixed, and what
// they find is read back in chunk order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "scan/core/FileTagMatcher.h"
#include "scan/core/ScanTypes.h"

struct SweepHit {
    uint16_t index;            // sector in the block
    kv::scan::TagMatch match;  // MatchFileTagAlone's answer
    uint8_t structKind;        // what GetStructSectorKind found, or STRUCT_NONE
    int32_t type;              // the type of TagMatch::Type
};

constexpr uint32_t kSweepChunkSectors = 256;
constexpr uint32_t kSweepChunks = kBlockSectors / kSweepChunkSectors;

struct BlockSweep {
    const uint8_t* data = nullptr;
    uint64_t firstLba = 0;
    bool fatDirCheck = false; // the run's (ScanSnapshot::fatDirCheck)
    // The sector fill map from the block's sector fillFrom up to fillTo.
    uint8_t* fill = nullptr;
    uint32_t fillFrom = 0, fillTo = 0;

    uint8_t empty[kBlockSectors];
    uint16_t hitCount[kSweepChunks];
    SweepHit hits[kSweepChunks][kSweepChunkSectors];
};

// Tests the sectors of one chunk.
void SweepChunk(BlockSweep& sweep, uint32_t chunk);

// Helper threads for the scan worker, alive while it drains the ring. Run
// returns when every chunk of the block has been tested; the caller tests
// chunks too.
class SweepPool {
public:
    // threads counts the caller: 1 starts no helper.
    explicit SweepPool(unsigned threads);
    ~SweepPool();
    SweepPool(const SweepPool&) = delete;
    SweepPool& operator=(const SweepPool&) = delete;
    void Run(BlockSweep& sweep);
    unsigned Threads() const { return unsigned(m_helpers.size()) + 1; }

private:
    void Helper();
    void TakeChunks();

    std::vector<std::thread> m_helpers;
    std::mutex m_lock;
    std::condition_variable m_start;
    uint64_t m_generation = 0; // under m_lock
    bool m_stop = false;       // under m_lock
    BlockSweep* m_sweep = nullptr;
    std::atomic<uint32_t> m_nextChunk{kSweepChunks};
    std::atomic<uint32_t> m_doneChunks{0};
};

// Threads that classify a block: 0 (the default) one fewer than the
// processors the process may run on (the reader has one), at least 1;
// otherwise that many.
void SetClassifyThreads(unsigned threads);
unsigned ClassifyThreads();

// The pool HandNewReadData uses on this thread while one is installed; none
// tests every chunk on the calling thread.
class ScopedSweepPool {
public:
    explicit ScopedSweepPool(unsigned threads);
    ~ScopedSweepPool();
    SweepPool& pool() { return m_pool; }

private:
    SweepPool m_pool;
    SweepPool* m_previous;
};
SweepPool* CurrentSweepPool();
