/*
 * A tracked allocator. Each block is an 8-byte header, the caller's bytes and one guard byte,
 * taken from a swappable heap hook and counted in g_MemInUse under a lock. FreeMem and the copy
 * helpers check the header, and FreeMem also the guard, before touching a block; damage is
 * reported once per tag through ReportMemErr. On exhaustion AllocMem loops through
 * AskAfterAllocFailure, which returns only for a retry and otherwise ends the program. Usage and
 * damage reports go out after their locks are left, because reporting may allocate.
 */
#include "Base/MemAlloc.h"

#include "Base/BaseServices.h"
#include "Base/SizeText.h"
#include "Base/Trace.h"
#include "Base/UiHooks.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

std::mutex g_MemUseLock;
// Bytes held by live blocks, each counted as its size plus kMemOverhead, so the 9 bytes of header
// and guard are included.
uint64_t g_MemInUse = 0;
// The highest whole-GiB level already reported; it is only ever raised here, so each level from 3
// up is reported once per run.
uint32_t g_MemBigReportedGiB = 0;

std::mutex g_MemErrTagsLock;
// Tags already reported, so each tag is reported at most once whatever the event code.
std::vector<uint32_t> g_MemErrTags;

std::mutex g_PendingFreeLock;
std::list<void*> g_PendingFreeBlocks;

// Set while this thread is on the exhaustion path: the report queue allocates
// too, and a second failure there must end the run instead of recursing.
thread_local bool t_inAllocFailure = false;

// calloc zero-fills, which gives tracked blocks their zero-filled contents.
void* DefaultHeapAlloc(size_t bytes) { return std::calloc(1, bytes); }

// Reads MemTotal and MemAvailable in kB and truncates to MiB (16318504 kB gives 15936 MiB); fails
// unless both lines are found.
bool DefaultMemoryStatus(uint64_t& totalMiB, uint64_t& availMiB)
{
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return false;
    unsigned long long totalKb = 0, availKb = 0;
    bool haveTotal = false, haveAvail = false;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "MemTotal: %llu kB", &totalKb) == 1)
            haveTotal = true;
        else if (std::sscanf(line, "MemAvailable: %llu kB", &availKb) == 1)
            haveAvail = true;
    }
    std::fclose(f);
    if (!haveTotal || !haveAvail)
        return false;
    totalMiB = totalKb / 1024;
    availMiB = availKb / 1024;
    return true;
}

// Atomic so that SetMemSystemHooks can swap a hook while other threads allocate.
std::atomic<void* (*)(size_t)> g_heapAlloc{&DefaultHeapAlloc};
std::atomic<bool (*)(uint64_t&, uint64_t&)> g_memoryStatus{&DefaultMemoryStatus};

// The header lies directly before the pointer the caller holds, 8 bytes being
// sizeof(MemBlockHeader).
MemBlockHeader* HeaderOf(void* block) { return reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(block) - 8); }

bool HeaderOk(const MemBlockHeader* h) { return h->magic == kMemMagic; }

WString Wfmt(const std::string& s) { return kv::W(s); }

[[noreturn]] void AllocFatal(uint64_t request, uint32_t tag)
{
    // Only the first failure on this thread is reported; a failure inside the report itself goes
    // straight to FatalExit.
    if (!t_inAllocFailure) {
        t_inAllocFailure = true;
        ReportAllocFailed(request, tag);
    }
    FatalExit(1, u"Alloc mem failed!");
}

// Exhaustion: ask the user. Returns only when the user chose to retry.
void AskAfterAllocFailure(uint64_t total, uint32_t tag)
{
    if (t_inAllocFailure)
        FatalExit(1, u"Alloc mem failed!");
    t_inAllocFailure = true;
    WString msg = kv::BaseLangText(u"AllocMemFailed") + u": " + FormatByteSize(total) + u"  ";
    // When the machine's memory is mostly taken by other programs, the user may close some and
    // retry; an answer of 1 clears the flag and returns to the loop in AllocMem.
    if (IsMemTakenByOthers(total) == 1) {
        msg += kv::BaseLangText(u"CloseOtherProgram");
        int answer = ShowMessageDlg(msg, kv::BaseLangText(u"Retry"), kv::BaseLangText(u"Exit"));
        if (answer == 1) {
            t_inAllocFailure = false;
            return;
        }
    } else {
        // On a 32-bit system with over 1000 MiB already in use, the message adds the hint to use a
        // 64-bit system.
        if (kv::BaseOsText().find(u"32") != WString::npos && GetMemInUse() > 1000 * kMiB) {
            msg += u"\n";
            msg += kv::BaseLangText(u"NeedUseOs64");
        }
        ShowMessageDlg(msg, {}, {});
    }
    ReportAllocFailed(total, tag);
    FatalExit(1, u"Alloc mem failed!");
}

} // namespace

void* AllocMem(uint64_t size, uint16_t tag)
{
    if (size == 0)
        AllocFatal(0, tag);
    // Computed in 64 bits: a request whose block would not fit the 32-bit size
    // field and accounting is refused as exhaustion, never wrapped.
    const uint64_t total = size + kMemOverhead;
    for (;;) {
        // A request above kMemMaxSize skips the heap and is treated like a failed allocation. At
        // the limit, 0xFFFFFFFF - 9 plus 9 bytes of overhead still fits the 32-bit accounting.
        void* raw = size <= kMemMaxSize ? g_heapAlloc.load()(static_cast<size_t>(total)) : nullptr;
        if (raw) {
            AddMemUse(static_cast<uint32_t>(total));
            auto* h = static_cast<MemBlockHeader*>(raw);
            h->magic = kMemMagic;
            h->tag = tag;
            h->size = static_cast<uint32_t>(size);
            uint8_t* data = static_cast<uint8_t*>(raw) + sizeof(MemBlockHeader);
            // Layout: header at raw, data at raw + 8, guard at raw + 8 + size, for size + 9 bytes
            // in all.
            data[size] = kMemGuard;
            return data;
        }
        AskAfterAllocFailure(total, tag);
    }
}

int FreeMem(void* block)
{
    if (!block)
        return 1;
    MemBlockHeader* h = HeaderOf(block);
    // A bad header means the pointer may not come from AllocMem at all, so nothing is freed and 0
    // is returned.
    if (!HeaderOk(h)) {
        ReportMemErr(kEvtMemBadHeader, kMemTagDamaged);
        return 0;
    }
    const uint32_t size = h->size;
    // The guard byte sits right after the caller's bytes; a changed guard means something wrote
    // past the end.
    if (static_cast<uint8_t*>(block)[size] != kMemGuard) {
        // The size field may be part of the damage: leave the total alone.
        ReportMemErr(kEvtMemBadGuard, h->tag);
    } else {
        SubMemUse(size);
    }
    h->magic = 0; // a second free of the same pointer then reads as damaged
    std::free(h);
    return 1;
}

// Null block, null source or zero length gives null. A longer copy is reported and cut to the
// block's size; memmove allows source and block to overlap.
void* CopyToMem(void* block, const void* source, uint64_t length, uint32_t tag)
{
    if (!block || !source || length == 0)
        return nullptr;
    MemBlockHeader* h = HeaderOf(block);
    if (!HeaderOk(h)) {
        ReportMemErr(kEvtMemBadHeader, tag);
        return nullptr;
    }
    if (length > h->size) {
        ReportMemErr(kEvtMemOverrun, tag);
        length = h->size;
    }
    std::memmove(block, source, static_cast<size_t>(length));
    return block;
}

void* CopyToMemAt(void* block, uint32_t offset, const void* source, uint64_t length, uint32_t tag)
{
    if (!block)
        return nullptr;
    MemBlockHeader* h = HeaderOf(block);
    if (!HeaderOk(h)) {
        ReportMemErr(kEvtMemBadHeader, tag);
        return nullptr;
    }
    const uint64_t size = h->size;
    // Summed in 64 bits so that offset + length cannot wrap. With size 100, offset 90 and length
    // 20, the copy is reported and cut to 10 bytes; offset 100 returns null.
    if (static_cast<uint64_t>(offset) + length > size) {
        ReportMemErr(kEvtMemOverrun, tag);
        if (offset >= size)
            return nullptr;
        length = size - offset;
    }
    uint8_t* dest = static_cast<uint8_t*>(block) + offset;
    // A null source or zero length still returns dest without copying.
    if (length && source)
        std::memmove(dest, source, static_cast<size_t>(length));
    return dest;
}

void FreePendingBlocks()
{
    // The pause lets a thread still holding a block let go of it; with
    // nothing to free the scan's end does not wait.
    {
        std::lock_guard lock(g_PendingFreeLock);
        if (g_PendingFreeBlocks.empty())
            return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(g_PendingFreeLock);
    // The list is drained while the lock is held, so blocks queued meanwhile wait for the next
    // call.
    while (!g_PendingFreeBlocks.empty()) {
        void* p = g_PendingFreeBlocks.front();
        g_PendingFreeBlocks.pop_front();
        if (p)
            FreeMem(p);
    }
}

uint32_t GetMemSize(const void* block)
{
    if (!block)
        return 0;
    // Reads the size field of the header directly, with no magic check.
    return reinterpret_cast<const MemBlockHeader*>(static_cast<const uint8_t*>(block) - 8)->size;
}

uint64_t GetMemInUse()
{
    std::lock_guard lock(g_MemUseLock);
    return g_MemInUse;
}

void AddMemUse(uint32_t bytes)
{
    WString text;
    bool withPartList = false;
    {
        std::lock_guard lock(g_MemUseLock);
        g_MemInUse += bytes;
        const uint32_t g = static_cast<uint32_t>(g_MemInUse / kGiB);
        // Crossing 3 GiB reports once with the partition list appended; crossing 6 GiB and higher
        // reports without it.
        if (g >= 3 && g > g_MemBigReportedGiB) {
            text = Wfmt(fmt::format("Mem big: {}(MB)", static_cast<uint32_t>(g_MemInUse / kMiB)));
            g_MemBigReportedGiB = g;
            withPartList = g <= 5;
        }
    }
    if (text.empty())
        return;
    // The partition list comes from the result set, which may allocate: it is
    // read after the lock is left.
    if (withPartList)
        text += u"   " + GetPartListText();
    kv::BaseEventReport(kEvtMemBig, text);
}

void SubMemUse(uint32_t size)
{
    WString text;
    {
        std::lock_guard lock(g_MemUseLock);
        // The caller passes the bare size; the block's overhead is added here to match what
        // AddMemUse counted.
        const uint64_t block = static_cast<uint64_t>(size) + kMemOverhead;
        // If less is counted than the block would remove, the count is left unchanged and the
        // mismatch reported, so the total cannot wrap below zero.
        if (g_MemInUse < block)
            text = Wfmt(fmt::format("Mem size: {}    free size: {}", static_cast<uint32_t>(g_MemInUse), size));
        else
            g_MemInUse -= block;
    }
    if (!text.empty())
        kv::BaseEventReport(kEvtMemFailure, text);
}

void ReportMemErr(int code, uint32_t tag)
{
    {
        std::lock_guard lock(g_MemErrTagsLock);
        for (uint32_t t : g_MemErrTags) {
            if (t == tag)
                return;
        }
        g_MemErrTags.push_back(tag);
    }
    // Picks the message text from the event code; any other code gets the generic form.
    const char* form = code == kEvtMemBadHeader  ? "Mem begin err: {}  "
                       : code == kEvtMemBadGuard ? "Mem end err: {}  "
                       : code == kEvtMemOverrun  ? "Mem oper: {}  "
                                                 : "Mem xxx: {}  ";
    WString text = Wfmt(fmt::format(fmt::runtime(form), tag));
    // Reported after the tag lock is left: the report queue allocates, and a
    // damaged block met there must not deadlock on this lock.
    kv::BaseEventReport(code, text);
    TraceText(text);
}

bool kv::GetMemoryStatus(uint64_t& totalMiB, uint64_t& availMiB)
{
    auto status = g_memoryStatus.load();
    // A null hook reads as unknown memory, giving false.
    return status && status(totalMiB, availMiB);
}

int IsMemTakenByOthers(uint64_t request)
{
    uint64_t totalMiB = 0, availMiB = 0;
    if (!kv::GetMemoryStatus(totalMiB, availMiB))
        return 0;
    const uint64_t inUse = GetMemInUse();
    // True only on a machine with over 7168 MiB, less than half of it available, and this program
    // small. For example, 16384 MiB total, 6000 MiB available, 500 MiB in use and a 64 MiB request
    // match the second clause.
    if (totalMiB > 7168 && availMiB * 2 < totalMiB &&
        ((inUse < 2048 * kMiB && request < 32 * kMiB) || (inUse < 1024 * kMiB && request < 128 * kMiB)))
        return 1;
    return 0;
}

void ReportAllocFailed(uint64_t request, uint32_t tag)
{
    WString text;
    {
        std::lock_guard lock(g_MemUseLock);
        text = u"Use: " + FormatByteSize(g_MemInUse) + u"  Alloc: " + FormatByteSize(request) + u"  ";
    }
    uint64_t totalMiB = 0, availMiB = 0;
    // The machine's figures go in front of the usage text only when they are known; the tag is
    // labelled "line" there.
    if (kv::GetMemoryStatus(totalMiB, availMiB))
        text = Wfmt(fmt::format("line: {}  AllMem: {}  Free: {}  ", tag, static_cast<uint32_t>(totalMiB),
                                static_cast<uint32_t>(availMiB))) +
               text;
    TraceText(text);
    kv::BaseEventReport(kEvtMemFailure, text);
}

WString GetPartListText() { return kv::BasePartListText(); }

namespace kv {

void SetMemSystemHooks(const MemSystemHooks* hooks)
{
    // Each null field falls back to its own default, so a test may replace one hook and keep the
    // other.
    g_heapAlloc = hooks && hooks->heapAlloc ? hooks->heapAlloc : &DefaultHeapAlloc;
    g_memoryStatus = hooks && hooks->memoryStatus ? hooks->memoryStatus : &DefaultMemoryStatus;
}

} // namespace kv
