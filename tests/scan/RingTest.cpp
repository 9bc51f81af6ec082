/*
 * Exercises the bounded ring that carries read blocks from the device reader to the scan workers,
 * and the device reads that feed it. The tests build marked blocks with Filled, push them with
 * PutReadRingBlock and pull them with SwapReadRingBlock or TakeReadRingBlock, checking order,
 * capacity, index reuse and behavior once the ring is freed. Other tests cover a block handed over
 * while a worker's take finds the ring empty, the read-error notice threshold, and reads that run
 * past the device end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "support/TestSupport.h"
#include <unistd.h>

#include "ScanFixture.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "support/Bytes.h"

namespace {

// Marks a block by its LBA twice, in firstLba and in data[0] (its low byte), so a block that comes
// back out of the ring can be matched by either field; e.g. Filled(5) has firstLba 5 and data[0]
// 5.
ReadRingBlock* Filled(uint64_t lba)
{
    ReadRingBlock* b = AllocReadRingBlock();
    b->firstLba = lba;
    b->data[0] = uint8_t(lba);
    return b;
}

TEST(ReadRing, FourSlotsInOrderAndReuseAfterEmpty)
{
    CreateReadRing();
    // The consumer's own buffer: each swap below leaves it holding the oldest filled block, so
    // after the k-th swap its firstLba is k.
    ReadRingBlock* mine = Filled(0);
    for (uint64_t k = 1; k <= 4; ++k) {
        ReadRingBlock* b = Filled(k);
        ASSERT_EQ(PutReadRingBlock(b), 1);
        FreeReadRingBlock(b); // the slot's old buffer comes back
    }
    ReadRingBlock* fifth = Filled(5);
    // Four puts filled the ring, so a fifth is refused with 0 and the block stays with the caller;
    // the same block is put again once the ring has drained.
    EXPECT_EQ(PutReadRingBlock(fifth), 0); // full: the reader waits
    EXPECT_EQ(g_ScanRun.readRing->fillCount, 4u);
    for (uint64_t k = 1; k <= 4; ++k) {
        ASSERT_EQ(SwapReadRingBlock(mine), 1);
        EXPECT_EQ(mine->firstLba, k);
    }
    EXPECT_EQ(SwapReadRingBlock(mine), 0);
    // Empty: both indices name the slot used last, and the next put reuses it.
    const uint32_t last = g_ScanRun.readRing->readIndex;
    EXPECT_EQ(g_ScanRun.readRing->writeIndex, last);
    ASSERT_EQ(PutReadRingBlock(fifth), 1);
    EXPECT_EQ(g_ScanRun.readRing->writeIndex, last);
    // Take fills the caller's block from the slot; both marks of Filled(5) must arrive.
    ReadRingBlock* copy = AllocReadRingBlock();
    ASSERT_EQ(TakeReadRingBlock(copy), 1);
    EXPECT_EQ(copy->firstLba, 5u);
    EXPECT_EQ(copy->data[0], 5);
    FreeReadRingBlock(copy);
    FreeReadRingBlock(fifth);
    FreeReadRingBlock(mine);
    FreeReadRing();
    // With the ring freed, put and take both answer 0.
    ReadRingBlock* none = AllocReadRingBlock();
    EXPECT_EQ(PutReadRingBlock(none), 0);
    EXPECT_EQ(TakeReadRingBlock(none), 0);
    FreeReadRingBlock(none);
}

// The reader puts its last block and then says it is done; a worker whose
// take found the ring empty just before must still get that block.
TEST(ReadRing, AWorkerGetsTheBlockPutBetweenItsEmptyTakeAndTheReadersEnd)
{
    // Statics, because the observer below is a captureless lambda turned into a plain function
    // pointer by unary plus, and such a function can reach no locals.
    static ScanRunState state;
    static bool put;
    for (const bool lostBlocks : {false, true}) {
        SCOPED_TRACE(lostBlocks ? "blocks kept after the device ended" : "the run's blocks");
        CreateReadRing();
        state.store(RUN_STATE_RUN);
        put = false;
        g_ScanRun.readerDone.store(0);
        // A nonzero endedByDevice marks the lost-blocks case, and the drain chosen below follows
        // the same flag.
        g_ScanRun.endedByDevice.store(lostBlocks ? 5 : 0);
        // Runs when a take finds the ring empty; std::exchange lets only the first call act,
        // putting block 9 and then marking the reader done, so the block arrives after the empty
        // take but before the done flag is read.
        SetEmptyRingObserver(+[] {
            if (std::exchange(put, true))
                return;
            ReadRingBlock* last = Filled(9);
            ASSERT_EQ(PutReadRingBlock(last), 1);
            FreeReadRingBlock(last);
            state.store(RUN_STATE_DONE);
            g_ScanRun.readerDone.store(1);
        });
        std::vector<uint64_t> taken;
        const auto hand = [&](const ReadRingBlock& b) { taken.push_back(b.firstLba); };
        if (lostBlocks)
            DrainLostBlocks(hand);
        else
            DrainReadRing(state, hand);
        // Cleared before the checks so no later test runs this observer.
        SetEmptyRingObserver(nullptr);
        // Exactly one block: the late put is neither lost nor handed over twice.
        EXPECT_EQ(taken, std::vector<uint64_t>{9});
        FreeReadRing();
        g_ScanRun.readerDone.store(0);
        g_ScanRun.endedByDevice.store(0);
    }
}

TEST(ReadRing, ReadErrorNoticeThreshold)
{
    struct Case {
        uint32_t failures, reads;
        int removable;
        size_t lines; // 0: no notice
    };
    // The cases put the notice at one failure per twenty reads: 1 of 20 and 2 of 40 give one, 1 of
    // 21 and 3 of 100 give none; the removable case's notice has two lines instead of one.
    const Case cases[] = {{0, 5, 0, 0}, {1, 20, 0, 1}, {1, 21, 0, 0}, {2, 40, 1, 2}, {3, 100, 1, 0}};
    for (const Case& c : cases) {
        // A fresh host per case, so Texts holds only this case's notice.
        scantest::ScriptedHost host;
        PartInfo t;
        t.removable = c.removable;
        scantest::UseRecord(t);
        g_BlockReadFailures.store(c.failures);
        g_BlockReadCount.store(c.reads);
        ReportScanReadErrors();
        const auto texts = host.Texts();
        if (c.lines == 0) {
            EXPECT_TRUE(texts.empty()) << c.failures << "/" << c.reads;
            continue;
        }
        ASSERT_EQ(texts.size(), 1u) << c.failures << "/" << c.reads;
        // Lines are counted as newlines plus one.
        EXPECT_EQ(std::count(texts[0].begin(), texts[0].end(), '\n') + 1, long(c.lines));
    }
}

TEST(ReadRing, DeviceReadsClipAtTheEndAndZeroTheRest)
{
    kvtest::TempDir dir("ring");
    const auto image = dir / "img";
    // Two full 16384-sector blocks plus five sectors, 32773 in all; sector 32772, the last, holds
    // the marker text.
    kvtest::MakeSparseFile(image, (16384 * 2 + 5) * 512);
    kvtest::WriteSector(image, 16384 * 2 + 4, kvtest::SectorText("last"));
    const ScanSnapshotPtr scan = scantest::UseImage(image);
    DevHandle dev;
    ASSERT_TRUE(OpenScanRegion(*scan, dev));
    enum class Read { Ok, Failed, Gone };
    // Reads one 16384-sector block and sorts the outcome as the reader does: success, a plain
    // failure, or an error IsDeviceGoneError recognizes.
    auto read = [&dev](void* buffer, uint64_t first) {
        uint32_t error = 0;
        if (dev.ReadSectors(buffer, first, 16384, &error))
            return Read::Ok;
        return IsDeviceGoneError(error) ? Read::Gone : Read::Failed;
    };
    ReadRingBlock* b = AllocReadRingBlock();
    g_BlockReadCount.store(0);
    g_BlockReadFailures.store(0);
    const uint32_t otherReads = g_OtherReadCount.load();
    EXPECT_EQ(read(b->data, 16384), Read::Ok);
    EXPECT_EQ(g_BlockReadCount.load(), 1u);
    // Filled with 0xAB so that zeros found after the clipped read must have been written by it.
    std::memset(b->data, 0xAB, kBlockBytes);
    // Only sectors 32768 to 32772 exist, so the marker sits at buffer offset 4*512 and everything
    // from the sixth sector of the buffer on is zero.
    EXPECT_EQ(read(b->data, 16384 * 2), Read::Ok);
    EXPECT_EQ(std::memcmp(b->data + 4 * 512, "last", 4), 0);
    EXPECT_EQ(b->data[5 * 512], 0); // past the device end: zero
    EXPECT_EQ(b->data[kBlockBytes - 1], 0);
    // The clipped read of 5 sectors counts among the other reads.
    EXPECT_EQ(g_BlockReadCount.load(), 1u);
    EXPECT_EQ(g_OtherReadCount.load(), otherReads + 1);
    std::memset(b->data, 0xAB, kBlockBytes);
    // Starting at 49152, wholly past the end, the read fails, still zeroes the buffer, and is not
    // counted as a failed block read.
    EXPECT_EQ(read(b->data, 16384 * 3), Read::Failed); // beyond the end
    EXPECT_EQ(b->data[0], 0);
    EXPECT_EQ(g_BlockReadFailures.load(), 0u);
    // A device that has shrunk under the handle reads as gone, is not
    // counted as a failed read, and does not open again until it is back.
    ::truncate(image.c_str(), 16384 * 512);
    EXPECT_EQ(read(b->data, 16384), Read::Gone);
    EXPECT_EQ(g_BlockReadCount.load(), 1u);
    EXPECT_EQ(g_BlockReadFailures.load(), 0u);
    DevHandle again;
    // Opening the scan's region fails while the image stays short.
    EXPECT_FALSE(OpenScanRegion(*scan, again));
    dev.Close();
    FreeReadRingBlock(b);
}

} // namespace
