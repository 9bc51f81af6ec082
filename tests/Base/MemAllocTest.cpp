/*
 * Tests the tracked allocator: block layout, the running in-use total, damage checks on free,
 * bounded copies, large-usage reports, exhaustion handling and the container allocator. The
 * fixture sends event reports into a locked list and supplies a fixed part-list text, and each
 * test reads its own reports through TakeReports. Exhaustion is driven by replacing the heap and
 * machine-memory hooks with scripted ones. The UI hooks become ScriptedUi, whose FatalExit prints
 * what it showed so death tests can match it. TearDown resets services and hooks so stubs never
 * leak into the next test.
 */
#include "Base/BaseServices.h"
#include "Base/MemAlloc.h"
#include "Base/UiHooks.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Reports can arrive from the worker threads of the concurrency test, so the list needs a lock.
std::mutex g_reportsLock;
std::vector<std::pair<int, std::string>> g_reports;

void CaptureReport(int code, const WString& text)
{
    std::lock_guard lock(g_reportsLock);
    g_reports.emplace_back(code, kv::U8(text));
}

WString PartList() { return u"RealPartNum: 1  [0,7] "; }

// Empties the list as it returns it, so each check sees only the reports made since the previous
// call.
std::vector<std::pair<int, std::string>> TakeReports()
{
    std::lock_guard lock(g_reportsLock);
    return std::exchange(g_reports, {});
}

class MemAlloc : public ::testing::Test {
protected:
    void SetUp() override
    {
        BaseServices s;
        s.eventReport = &CaptureReport;
        s.partListText = &PartList;
        SetBaseServices(s);
        TakeReports();
    }
    void TearDown() override
    {
        SetBaseServices(BaseServices{});
        kv::SetMemSystemHooks(nullptr);
    }
};

const uint8_t* Bytes(const void* p) { return static_cast<const uint8_t*>(p); }

// Address and thread sanitizers both watch freed memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

} // namespace

TEST_F(MemAlloc, BlockLayoutAndAccounting)
{
    const struct {
        uint64_t size;
        uint16_t tag;
    } cases[] = {{1, 1}, {7, 0x1234}, {8, 500}, {513, 65535}, {65536, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const uint64_t before = GetMemInUse();
        void* p = AllocMem(c.size, c.tag);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // The header is the 8 bytes before the returned pointer: two fixed bytes, the tag as
        // 16-bit little-endian, then the size as 32-bit little-endian. For {513, 65535} the last
        // six header bytes are FF FF 01 02 00 00.
        const uint8_t* h = Bytes(p) - 8;
        const uint8_t expectHeader[8] = {0x43,
                                         0x4B,
                                         static_cast<uint8_t>(c.tag),
                                         static_cast<uint8_t>(c.tag >> 8),
                                         static_cast<uint8_t>(c.size),
                                         static_cast<uint8_t>(c.size >> 8),
                                         static_cast<uint8_t>(c.size >> 16),
                                         static_cast<uint8_t>(c.size >> 24)};
        EXPECT_EQ(std::memcmp(h, expectHeader, 8), 0);
        // The payload comes back zero-filled, and a single guard byte 'K' follows it.
        for (uint64_t i = 0; i < c.size; ++i)
            ASSERT_EQ(Bytes(p)[i], 0) << "byte " << i;
        EXPECT_EQ(Bytes(p)[c.size], 'K');
        EXPECT_EQ(GetMemSize(p), c.size);
        // Each block adds its size plus 9 to the total: 8 for the header and 1 for the guard.
        // Freeing the block removes exactly that amount again.
        EXPECT_EQ(GetMemInUse(), before + c.size + 9);
        EXPECT_EQ(FreeMem(p), 1);
        EXPECT_EQ(GetMemInUse(), before);
    }
    EXPECT_EQ(FreeMem(nullptr), 1);
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(MemAlloc, DamagedHeaderAndDoubleFreeReportOnceWithTag999)
{
    void* a = AllocMem(32, 700);
    void* b = AllocMem(32, 701);
    const uint64_t held = GetMemInUse();
    auto* ha = reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(a) - 8);
    auto* hb = reinterpret_cast<MemBlockHeader*>(static_cast<uint8_t*>(b) - 8);
    // Two blocks with different tags get damaged, yet only one report comes back, and it names tag
    // 999 rather than 700 or 701. A bad header is therefore reported under one fixed tag, and only
    // once.
    ha->magic = 0x1111;
    hb->magic = 0x2222;
    EXPECT_EQ(FreeMem(a), 0);
    EXPECT_EQ(FreeMem(b), 0);
    EXPECT_EQ(GetMemInUse(), held); // nothing was freed
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, kEvtMemBadHeader);
    EXPECT_EQ(reports[0].second, "Mem begin err: 999  ");
    ha->magic = kMemMagic;
    hb->magic = kMemMagic;
    EXPECT_EQ(FreeMem(a), 1);
    EXPECT_EQ(FreeMem(b), 1);

    if (kAsan)
        GTEST_SKIP() << "a second free reads freed memory, which the sanitizer rightly stops";
    // Freeing wipes the header, so freeing the same pointer again is refused
    // instead of handing the block back to the heap twice.
    void* c = AllocMem(64, 702);
    EXPECT_EQ(FreeMem(c), 1);
    EXPECT_EQ(FreeMem(c), 0);
    EXPECT_TRUE(TakeReports().empty()); // tag 999 was reported already
}

TEST_F(MemAlloc, BrokenGuardReportsOncePerTagAndStillFrees)
{
    const uint64_t base = GetMemInUse();
    // Two of the blocks share tag 4001. The two expected reports show that a broken guard is
    // reported once per tag, while every block is still released.
    for (uint16_t tag : {4001, 4001, 4002}) {
        void* p = AllocMem(10, tag);
        static_cast<uint8_t*>(p)[10] = 0; // overrun by one byte
        EXPECT_EQ(FreeMem(p), 1);
    }
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], std::make_pair(kEvtMemBadGuard, std::string("Mem end err: 4001  ")));
    EXPECT_EQ(reports[1], std::make_pair(kEvtMemBadGuard, std::string("Mem end err: 4002  ")));
    // A block with a broken guard is not subtracted: its size may be damaged.
    EXPECT_EQ(GetMemInUse(), base + 3 * 19);
    // SubMemUse(n) removes n plus 9. Passing 57 - 9 therefore removes the 3 * 19 bytes the three
    // 10-byte blocks left behind.
    SubMemUse(3 * 19 - 9);
    EXPECT_EQ(GetMemInUse(), base);
}

TEST_F(MemAlloc, CopiesAreBoundedByTheBlock)
{
    const uint8_t src[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto* blk = static_cast<uint8_t*>(AllocMem(8, 1));

    // A null destination, a null source or a zero length returns null without any report.
    EXPECT_EQ(CopyToMem(nullptr, src, 4, 5001), nullptr);
    EXPECT_EQ(CopyToMem(blk, nullptr, 4, 5001), nullptr);
    EXPECT_EQ(CopyToMem(blk, src, 0, 5001), nullptr);
    EXPECT_TRUE(TakeReports().empty());

    // Copying 16 bytes into an 8-byte block is cut to 8. The call still returns the block, reports
    // an overrun under its own tag and leaves the guard intact.
    EXPECT_EQ(CopyToMem(blk, src, 16, 5002), blk); // cut to 8
    EXPECT_EQ(std::memcmp(blk, src, 8), 0);
    EXPECT_EQ(blk[8], 'K');

    // Offset 6 in an 8-byte block leaves 2 bytes. A length of 2 fits silently, while 5 is cut to 2
    // and reported.
    EXPECT_EQ(CopyToMemAt(blk, 6, src, 2, 5003), blk + 6); // fits exactly
    EXPECT_EQ(CopyToMemAt(blk, 6, src, 5, 5004), blk + 6); // cut to 2
    EXPECT_EQ(blk[8], 'K');
    EXPECT_EQ(CopyToMemAt(blk, 8, src, 1, 5005), nullptr); // offset == size
    EXPECT_EQ(CopyToMemAt(blk, 0xFFFFFFFF, src, 0xFFFFFFFFFFFFFFFF, 5006), nullptr); // no wrap

    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0], std::make_pair(kEvtMemOverrun, std::string("Mem oper: 5002  ")));
    EXPECT_EQ(reports[1].second, "Mem oper: 5004  ");
    EXPECT_EQ(reports[2].second, "Mem oper: 5005  ");
    EXPECT_EQ(reports[3].second, "Mem oper: 5006  ");
    EXPECT_EQ(FreeMem(blk), 1);
}

TEST_F(MemAlloc, EveryWholeGiBFromThreeIsReportedOnce)
{
    const uint64_t base = GetMemInUse();
    const uint32_t giB = 1u << 30;
    // AddMemUse adds its argument exactly, taking the total to base plus 3, 4, 4.5, 5 and 6 GiB.
    // Each whole GiB from 3 up is reported only the first time it is reached.
    AddMemUse(3 * giB); // 3 GiB
    AddMemUse(giB);     // 4
    AddMemUse(giB / 2); // 4.5: nothing new
    AddMemUse(giB / 2); // 5
    AddMemUse(giB);     // 6
    SubMemUse(4 * giB - 9);
    AddMemUse(2 * giB); // back over 3 and 4: already reported
    SubMemUse(2 * giB - 9);
    SubMemUse(2 * giB - 9);
    EXPECT_EQ(GetMemInUse(), base);

    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 4u);
    // Reports give the total in MiB: the shifted base plus 1024 per GiB, so 3 GiB adds 3072. Only
    // the first three expected texts carry the part list.
    const uint64_t mb = base >> 20;
    const std::string list = "   RealPartNum: 1  [0,7] ";
    EXPECT_EQ(reports[0], std::make_pair(kEvtMemBig, "Mem big: " + std::to_string(3072 + mb) + "(MB)" + list));
    EXPECT_EQ(reports[1].second, "Mem big: " + std::to_string(4096 + mb) + "(MB)" + list);
    EXPECT_EQ(reports[2].second, "Mem big: " + std::to_string(5120 + mb) + "(MB)" + list);
    EXPECT_EQ(reports[3].second, "Mem big: " + std::to_string(6144 + mb) + "(MB)");
}

TEST_F(MemAlloc, FreeingMoreThanTheTotalIsReportedAndIgnored)
{
    const uint64_t base = GetMemInUse();
    // The amount is far above the running total, so the call changes nothing and only reports the
    // total and the amount asked for.
    SubMemUse(0xFFFFFF00u);
    EXPECT_EQ(GetMemInUse(), base);
    auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_pair(kEvtMemFailure, "Mem size: " + std::to_string(base) +
                                                             "    free size: " + std::to_string(0xFFFFFF00u)));
}

// Requests that do not fit the 32-bit size field once the header is added
// must end as exhaustion, never come back as a small block.
TEST(MemAllocDeath, OversizedRequestsFailAsExhaustion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0xFFFFFFF7 plus the 9 bytes of header and guard is exactly 2^32, the first total that no
    // longer fits a 32-bit size. The larger sizes go up to ~0ull, where adding 9 would wrap around
    // 64 bits.
    for (uint64_t size : {0xFFFFFFF7ull, 0xFFFFFFFFull, 0x100000000ull, 0x100000005ull, ~0ull}) {
        SCOPED_TRACE(size);
        EXPECT_EXIT(AllocMem(size, 77), ::testing::ExitedWithCode(1), "AllocMemFailed: .*Alloc mem failed!");
    }
}

TEST(MemAllocDeath, ZeroSizeEndsTheProgramWithoutAMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored, so the fatal line must be the first output. A zero-size request
    // therefore ends without the AllocMemFailed text that the oversized requests print.
    EXPECT_EXIT(AllocMem(0, 78), ::testing::ExitedWithCode(1), "^\\[fatal 1\\] Alloc mem failed!");
}

namespace {

struct ScriptedUi : UiHooks {
    std::vector<std::string> shown;
    int answer = 1;
    int ShowMessageDlg(const WString& text, const WString& first, const WString& second) override
    {
        shown.push_back(kv::U8(text) + "|" + kv::U8(first) + "|" + kv::U8(second));
        return answer;
    }
    // A death test sees only the child's output, so the recorded dialogs are printed before
    // exiting. The streams are flushed first because _Exit skips normal cleanup.
    [[noreturn]] void FatalExit(int code, const WString& message) override
    {
        for (const auto& s : shown)
            std::fprintf(stderr, "shown: %s\n", s.c_str());
        std::fprintf(stderr, "fatal %d %s\n", code, kv::U8(message).c_str());
        std::fflush(nullptr);
        std::_Exit(code);
    }
};

int g_heapCalls = 0;
// Fails only the first heap request and serves later ones with zeroed memory. g_heapCalls must be
// reset before each use.
void* FailFirstHeap(size_t bytes)
{
    return g_heapCalls++ == 0 ? nullptr : std::calloc(1, bytes);
}
bool OthersHoldMemory(uint64_t& total, uint64_t& avail)
{
    total = 16384;
    avail = 1000;
    return true;
}
void PrintReport(int code, const WString& text) { std::fprintf(stderr, "report %d %s\n", code, kv::U8(text).c_str()); }

} // namespace

TEST_F(MemAlloc, ExhaustionOffersRetryWhenOtherProgramsHoldTheMemory)
{
    ScriptedUi ui;
    UiHooks* prev = SetUiHooks(&ui);
    g_heapCalls = 0;
    kv::MemSystemHooks hooks;
    hooks.heapAlloc = &FailFirstHeap;
    hooks.memoryStatus = &OthersHoldMemory;
    kv::SetMemSystemHooks(&hooks);

    // The first heap call fails and the machine figures point at other programs, so a Retry/Exit
    // dialog appears. Answer 1 retries, and the second heap call succeeds.
    void* p = AllocMem(1024, 90);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(g_heapCalls, 2);
    ASSERT_EQ(ui.shown.size(), 1u);
    // The dialog shows 1.01(KB) rather than the 1.00(KB) that 1024 bytes format to, so the figure
    // counts more than the payload.
    EXPECT_EQ(ui.shown[0], "AllocMemFailed: 1.01(KB)  CloseOtherProgram|Retry|Exit");
    EXPECT_EQ(FreeMem(p), 1);
    EXPECT_TRUE(TakeReports().empty());
    SetUiHooks(prev);
}

TEST(MemAllocDeath, ExitAfterExhaustionReportsThenEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Answer 0 makes the allocator report event 19 with the tag, machine figures and request, then
    // call FatalExit. The pattern expects PrintReport's line, then ScriptedUi's dump of the
    // dialog, then its fatal line.
    EXPECT_EXIT(
        {
            ScriptedUi ui;
            ui.answer = 0; // Exit
            SetUiHooks(&ui);
            BaseServices s;
            s.eventReport = &PrintReport;
            SetBaseServices(s);
            g_heapCalls = 0;
            kv::MemSystemHooks hooks;
            hooks.heapAlloc = &FailFirstHeap;
            hooks.memoryStatus = &OthersHoldMemory;
            kv::SetMemSystemHooks(&hooks);
            AllocMem(1024, 91);
        },
        ::testing::ExitedWithCode(1),
        "report 19 line: 91  AllMem: 16384  Free: 1000  Use: .*Alloc: 1.01\\(KB\\)  \n"
        "shown: AllocMemFailed: 1.01\\(KB\\)  CloseOtherProgram\\|Retry\\|Exit\n"
        "fatal 1 Alloc mem failed!");
}

TEST(MemAllocOthers, DecidesFromMachineFigures)
{
    // The hook lambda captures nothing, so it reads each row's figures through these statics.
    static uint64_t s_total, s_avail;
    kv::MemSystemHooks hooks;
    hooks.memoryStatus = [](uint64_t& t, uint64_t& a) {
        t = s_total;
        a = s_avail;
        return true;
    };
    kv::SetMemSystemHooks(&hooks);
    const uint64_t MiB = 1 << 20;
    const struct {
        uint64_t total, avail, request;
        int expect;
    } cases[] = {
        {16384, 1000, 1 * MiB, 1},    // big machine, mostly taken, small request
        {16384, 1000, 100 * MiB, 1},  // still below 128 MiB with little in use
        {16384, 1000, 200 * MiB, 0},  // a big request is our own doing
        {16384, 9000, 1 * MiB, 0},    // more than half free
        {7168, 100, 1 * MiB, 0},      // small machine
        {16384, 1000, 1ull << 33, 0}, // oversized request
    };
    for (const auto& c : cases) {
        s_total = c.total;
        s_avail = c.avail;
        EXPECT_EQ(IsMemTakenByOthers(c.request), c.expect) << c.total << " " << c.avail << " " << c.request;
    }
    kv::SetMemSystemHooks(nullptr);
}

TEST_F(MemAlloc, MallocatorUsesTaggedBlocks)
{
    const uint64_t base = GetMemInUse();
    {
        // TrackedVector storage is a tracked block tagged kMemTagContainer, and its size field
        // equals capacity times element size.
        kv::TrackedVector<uint64_t> v;
        for (uint64_t i = 0; i < 1000; ++i)
            v.push_back(i);
        const auto* h = reinterpret_cast<const MemBlockHeader*>(Bytes(v.data()) - 8);
        EXPECT_EQ(h->tag, kMemTagContainer);
        EXPECT_EQ(h->size, v.capacity() * sizeof(uint64_t));
        EXPECT_GT(GetMemInUse(), base);
    }
    EXPECT_EQ(GetMemInUse(), base);

    Mallocator<uint32_t> a;
    EXPECT_EQ(a.allocate(0), nullptr);
    try {
        // max/2 elements of 4 bytes overflow size_t, so allocate throws length_error with this
        // text.
        a.allocate(std::numeric_limits<size_t>::max() / 2);
        FAIL() << "no length error";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Mallocator<T>::allocate() - Integer overflow.");
    }
}

TEST_F(MemAlloc, ConcurrentAllocationKeepsTheTotal)
{
    const uint64_t base = GetMemInUse();
    std::vector<std::thread> threads;
    // Eight threads, each seeded with its index, hold at most 64 blocks apiece. While under that
    // limit a thread allocates on about two draws in three; otherwise it frees a random block,
    // swapping the last one into its slot.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            std::vector<void*> held;
            for (int i = 0; i < 5000; ++i) {
                if (held.size() < 64 && rng() % 3 != 0) {
                    held.push_back(AllocMem(1 + rng() % 4096, static_cast<uint16_t>(t)));
                } else if (!held.empty()) {
                    const size_t k = rng() % held.size();
                    FreeMem(held[k]);
                    held[k] = held.back();
                    held.pop_back();
                }
            }
            for (void* p : held)
                FreeMem(p);
        });
    }
    for (auto& th : threads)
        th.join();
    // Once every block is freed, the shared total must be back at base with no reports, proving no
    // concurrent update was lost.
    EXPECT_EQ(GetMemInUse(), base);
    EXPECT_TRUE(TakeReports().empty());
}
