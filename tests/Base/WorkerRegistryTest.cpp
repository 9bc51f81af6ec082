/*
 * Tests the worker registry. ThreadScope raises the global running-thread count while it lives,
 * and ThreadTraceLine formats begin and end lines. The progress snapshot is a single slot:
 * PostProgress fills it only when empty, TakeProgress empties it, and PeekProgress reads it
 * without emptying. Message posts cut each field to fit with a terminator and never leave half a
 * surrogate pair. A concurrent poster and taker never see a snapshot mixing two posts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Base/TextUtil.h"
#include "Base/WorkerRegistry.h"

TEST(WorkerRegistry, CountsRunningWorkers)
{
    const int start = g_RunningThreadCount.load();
    {
        ThreadScope scan(u"DiskScanAndViewThread");
        EXPECT_EQ(g_RunningThreadCount.load(), start + 1);
        std::thread worker([] {
            ThreadScope inner(u"DiskFileScanHandThread");
            // The outer scope and this one are both alive here, so the count is at least 2.
            EXPECT_GE(g_RunningThreadCount.load(), 2);
        });
        worker.join();
        EXPECT_EQ(g_RunningThreadCount.load(), start + 1);
    }
    EXPECT_EQ(g_RunningThreadCount.load(), start);
    EXPECT_EQ(kv::ThreadTraceLine(u"SaveAllToDirThread", true, 42, 3),
              "SaveAllToDirThread     Thread 42 begin! Thread num=3  ");
    EXPECT_EQ(kv::ThreadTraceLine(u"SaveAllToDirThread", false, 42, 2),
              "SaveAllToDirThread     Thread 42 end! Thread num=2  ");
}

TEST(WorkerRegistry, PostsOnlyIntoAnEmptySnapshot)
{
    // Cleared first so a snapshot left by an earlier test cannot make the first post return 0.
    ClearProgressSnapshot();
    ProgressInfo a{};
    a.phase = PHASE_SORT;
    a.counts = {1, 10};
    ProgressInfo b = a;
    b.counts.done = 2;
    EXPECT_EQ(PostProgress(a), 1);
    EXPECT_EQ(PostProgress(b), 0); // the display has not taken a yet
    ProgressInfo peek{};
    PeekProgress(peek);
    EXPECT_EQ(uint32_t{peek.counts.done}, 1u);
    ProgressInfo taken{};
    EXPECT_EQ(TakeProgress(taken), 1);
    EXPECT_EQ(uint32_t{taken.counts.done}, 1u);
    EXPECT_EQ(TakeProgress(taken), 0);
    EXPECT_EQ(PostProgress(b), 1);
    ClearProgressSnapshot();
}

TEST(WorkerRegistry, MessageFieldsAreCutAndTerminated)
{
    ClearProgressSnapshot();
    WString longText(200, u'x');
    longText[126] = 0xD83D; // a pair that would be split at the field's end
    longText[127] = 0xDE00;
    ASSERT_EQ(PostProgressMessage(u"Caption", longText, u""), 1);
    ProgressInfo p{};
    ASSERT_EQ(TakeProgress(p), 1);
    EXPECT_EQ(int32_t{p.phase}, PHASE_MESSAGE);
    EXPECT_EQ(PackedText(p.message.caption, sizeof p.message.caption), u"Caption");
    // With room for 127 units before the terminator, the last kept unit would be the lone high
    // half at 126, so both halves are dropped and 126 x's remain.
    EXPECT_EQ(PackedText(p.message.text, sizeof p.message.text), WString(126, u'x'));
    // An empty detail must leave every unit of the field zero, not just the first.
    char16_t detail[128];
    std::memcpy(detail, p.message.detail, sizeof detail);
    for (char16_t c : detail)
        EXPECT_EQ(c, 0);
    ASSERT_EQ(PostProgressMessage(WString(100, u'c'), u"t", u"detail"), 1);
    ASSERT_EQ(TakeProgress(p), 1);
    EXPECT_EQ(PackedText(p.message.caption, sizeof p.message.caption).size(), 63u);
    EXPECT_EQ(PackedText(p.message.detail, sizeof p.message.detail), u"detail");
}

TEST(WorkerRegistry, TakesAreNeverTorn)
{
    ClearProgressSnapshot();
    std::atomic<bool> done{false};
    std::thread poster([&] {
        for (uint32_t i = 1; i <= 20000; ++i) {
            ProgressInfo r{};
            r.phase = PHASE_CLONE;
            // Every byte of post i is i mod 256, so a take that mixed two posts would show
            // differing bytes.
            std::memset(r.raw, static_cast<int>(i & 0xFF), sizeof r.raw);
            PostProgress(r);
        }
        done = true;
    });
    int takes = 0;
    // The loop runs until the poster is done and at least one take has succeeded, so it cannot end
    // with nothing checked.
    while (!done || takes == 0) {
        ProgressInfo r{};
        if (TakeProgress(r)) {
            ++takes;
            for (uint8_t byte : r.raw)
                ASSERT_EQ(byte, r.raw[0]);
        }
    }
    poster.join();
    EXPECT_GT(takes, 0);
    ClearProgressSnapshot();
}
