// The tracked allocator. Every buffer and record array of the program comes
// from AllocMem: an 8-byte header in front ("CK", the caller's site tag, the
// size) and a guard byte 'K' behind let FreeMem tell a damaged or foreign
// block from a good one. Blocks are zero-filled. AllocMem never returns null:
// on exhaustion it asks the user (retry after closing other programs) or ends
// the program through FatalExit(1). Damage is reported once per site tag.
#pragma once

#include "platform/Utf.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

struct MemBlockHeader {
    uint16_t magic; // kMemMagic: the bytes 'C' 'K'
    uint16_t tag;   // the allocating site
    uint32_t size;  // the caller's size
};
static_assert(sizeof(MemBlockHeader) == 8);

inline constexpr uint16_t kMemMagic = 0x4B43;
inline constexpr uint8_t kMemGuard = 'K';
// Header + guard byte.
inline constexpr uint32_t kMemOverhead = sizeof(MemBlockHeader) + 1;
// The largest request whose block (size + 9) fits the 32-bit accounting.
inline constexpr uint64_t kMemMaxSize = 0xFFFFFFFFull - kMemOverhead;
// Fixed site tags: a damaged header (its own tag cannot be trusted), and the
// storage of every Mallocator container.
inline constexpr uint16_t kMemTagDamaged = 999;
inline constexpr uint16_t kMemTagContainer = 67;

// Usage-report event codes of the allocator's reports.
inline constexpr int kEvtMemBadHeader = 16;
inline constexpr int kEvtMemBadGuard = 17;
inline constexpr int kEvtMemOverrun = 18;
inline constexpr int kEvtMemFailure = 19;
inline constexpr int kEvtMemBig = 20;

// A zero-filled block of size bytes. Size 0 and exhaustion end the program
// (a request above kMemMaxSize counts as exhaustion).
void* AllocMem(uint64_t size, uint16_t tag);
// 1 when freed (or null); 0 when the header is damaged (nothing freed).
int FreeMem(void* block);
// Copy into a tracked block, cut to its size; returns the block or null.
void* CopyToMem(void* block, const void* source, uint64_t length, uint32_t tag);
// Copy at an offset, cut to the block's size; returns block + offset or null.
void* CopyToMemAt(void* block, uint32_t offset, const void* source, uint64_t length, uint32_t tag);
// Frees every block on the deferred-free list (after a 200 ms pause).
void FreePendingBlocks();

// The caller's size of a tracked block (0 for null).
uint32_t GetMemSize(const void* block);
// Bytes held by live blocks, each counted as size + 9.
uint64_t GetMemInUse();

// Internal operations, open for tests.
void AddMemUse(uint32_t bytes);
void SubMemUse(uint32_t size);
void ReportMemErr(int code, uint32_t tag);
int IsMemTakenByOthers(uint64_t request);
void ReportAllocFailed(uint64_t request, uint32_t tag);
WString GetPartListText();

// The allocator of the program's own record containers: storage is a tracked
// block with tag 67.
template <class T>
class Mallocator {
public:
    using value_type = T;
    static_assert(alignof(T) <= sizeof(MemBlockHeader), "tracked blocks are 8-byte aligned");

    Mallocator() noexcept = default;
    template <class U>
    Mallocator(const Mallocator<U>&) noexcept {}

    T* allocate(size_t n)
    {
        if (n == 0)
            return nullptr;
        if (n > std::numeric_limits<size_t>::max() / sizeof(T))
            throw std::length_error("Mallocator<T>::allocate() - Integer overflow.");
        void* p = AllocMem(static_cast<uint64_t>(n) * sizeof(T), kMemTagContainer);
        if (!p)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { FreeMem(p); }

    template <class U>
    bool operator==(const Mallocator<U>&) const noexcept { return true; }
};

namespace kv {

template <class T>
using TrackedVector = std::vector<T, Mallocator<T>>;

// Owner of a tracked block: frees it with FreeMem.
struct MemDeleter {
    void operator()(void* p) const noexcept { FreeMem(p); }
};
using TrackedBuffer = std::unique_ptr<uint8_t[], MemDeleter>;

// For tests: the heap and the machine's memory figures. heapAlloc must
// return zero-filled memory that free() releases. Null restores the defaults
// (calloc, /proc/meminfo).
struct MemSystemHooks {
    void* (*heapAlloc)(size_t bytes) = nullptr;
    bool (*memoryStatus)(uint64_t& totalMiB, uint64_t& availMiB) = nullptr;
};
void SetMemSystemHooks(const MemSystemHooks* hooks);
// The machine's memory in MiB (/proc/meminfo MemTotal, MemAvailable, or the
// test hook); false when unknown.
bool GetMemoryStatus(uint64_t& totalMiB, uint64_t& availMiB);

} // namespace kv
