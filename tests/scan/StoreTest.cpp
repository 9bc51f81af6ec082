#include <gtest/gtest.h>

#include "ScanFixture.h"
#include "Base/MemAlloc.h"
#include "results/FoundFileMeta.h"
#include "scan/ScanRun.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/core/VideoFrag.h"

namespace {

// A device record of that geometry as the current target, with a fresh store
// and block state map.
void UseGeometry(uint64_t deviceSectors, uint64_t first, uint64_t count, int scanOperation = 0,
                 int fileSys = FS_EXFAT)
{
    PartInfo t = scantest::Geometry(deviceSectors, first, count);
    t.scanOp = scanOperation;
    t.fileSystem = fileSys;
    g_DeepScanParams = DeepScanParams{};
    scantest::UseRecord(t);
    g_ScanRun.largeDiskMode = 0;
    CreateSectorInfoStore();
    ScanRunState rs{RUN_STATE_RUN};
    LoadOrInitScanState(rs);
    CreateKnownFileStarts();
}

std::vector<uint64_t> ClaimAll()
{
    std::vector<uint64_t> out;
    uint64_t b;
    while (GetNextScanBlock(b))
        out.push_back(b);
    return out;
}

SectorInfo Entry(int kind, uint64_t sector)
{
    SectorInfo e;
    e.kind = uint8_t(kind);
    e.sector = sector;
    return e;
}

TEST(SectorInfoStore, BlockCountsAndWalkOrder)
{
    UseGeometry(16385, 0, 16385);
    EXPECT_EQ(g_ScanRun.sectorInfoBlockCount, 2u);
    EXPECT_EQ(ClaimAll(), (std::vector<uint64_t>{0, 16384}));

    // A partition at 2048 of 100000 sectors: range 0..98304, seven blocks.
    UseGeometry(200000, 2048, 100000);
    EXPECT_EQ(g_ScanRun.rangeStart.load(), 0u);
    EXPECT_EQ(g_ScanRun.rangeEnd.load(), 98304u);
    EXPECT_EQ(ClaimAll(), (std::vector<uint64_t>{0, 16384, 32768, 49152, 65536, 81920, 98304}));

    // A region that ends on a block boundary does not claim the block after.
    UseGeometry(65536, 0, 32768);
    EXPECT_EQ(ClaimAll(), (std::vector<uint64_t>{0, 16384}));
}

TEST(SectorInfoStore, QueueSkipsDoneAndOutsideBlocksAndFreeSpaceRunsEndWithIt)
{
    UseGeometry(16384 * 8, 0, 16384 * 8);
    SetBlockState(3, BLOCK_DONE);
    {
        std::lock_guard lock(g_ScanRun.blockQueueLock);
        g_ScanRun.blockQueue = {3 * 16384, 5 * 16384, 100 * 16384};
    }
    auto order = ClaimAll();
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), 5u * 16384);
    EXPECT_EQ(order.size(), 7u); // 5 first, then the walk without 3 (done) and 5

    // Free-space run (exFAT: every block queued) reads only queued blocks.
    UseGeometry(16384 * 8, 16384 * 2, 16384 * 2, kScanOpDeletedFiles);
    EXPECT_EQ(g_ScanRun.queuedBlockCount, 3u); // blocks 2, 3 and the rounded-up end block 4
    {
        std::lock_guard lock(g_ScanRun.blockQueueLock);
        g_ScanRun.blockQueue.pop_back();
    }
    EXPECT_EQ(ClaimAll(), (std::vector<uint64_t>{2 * 16384, 3 * 16384}));
}

TEST(SectorInfoStore, FreeSpaceRunWithoutItsAllocationMapReadsTheWholeRegion)
{
    // No device behind the record: neither $Bitmap nor the FAT can be read.
    for (int fs : {FS_NTFS, FS_FAT16, FS_FAT32}) {
        SCOPED_TRACE(fs);
        UseGeometry(16384 * 8, 0, 16384 * 8, kScanOpDeletedFiles); // an earlier run of 9 blocks
        UseGeometry(16384 * 8, 16384 * 2, 16384 * 2, kScanOpDeletedFiles, fs);
        EXPECT_EQ(g_ScanRun.queuedBlockCount, 3u); // this run's total
        EXPECT_EQ(ClaimAll(), (std::vector<uint64_t>{2 * 16384, 3 * 16384}));
    }
}

TEST(SectorInfoStore, PriorityRegionAndLargeDiskSampling)
{
    const PartInfo t = scantest::Geometry(0x800000ull * 2, 0, 0x800000ull * 2); // 8 GiB
    scantest::UseRecord(t);
    DeepScanParams p;
    p.priorityFirstSector = 20000;
    p.priorityLength = 20000;
    g_ScanRun.largeDiskMode = 1;
    SetScanRange(t);
    QueuePartBlocks(t, p);
    std::vector<uint64_t> q(g_ScanRun.blockQueue.begin(), g_ScanRun.blockQueue.end());
    ASSERT_GE(q.size(), 3u);
    EXPECT_EQ(q[0], 16384u);
    EXPECT_EQ(q[1], 32768u);
    EXPECT_EQ(q[2], 0u); // then one block per GiB from sector 0
    EXPECT_EQ(q[3], 0x200000u);
    EXPECT_EQ(q.size(), 2u + 9u);
    QueueBlockFirst(0x300123);
    EXPECT_EQ(g_ScanRun.blockQueue.front(), 0x300000u);
    g_ScanRun.largeDiskMode = 0;
}

TEST(SectorInfoStore, PendingItemsLandInSectorOrder)
{
    UseGeometry(16384 * 4, 0, 16384 * 4);
    SetBlockSectorInfo({}, 1);
    FileTagItem fat;
    fat.type = STRUCT_FAT32_FAT_TABLE;
    fat.result = EXTENT_COMPLETE;
    fat.start = 20000;
    fat.size = 1048576;
    fat.StoreSectorInfo();
    ASSERT_EQ(scantest::BlockEntries(1).size(), 1u);
    fat.StoreSectorInfo(); // already there: updated, not inserted twice
    EXPECT_EQ(scantest::BlockEntries(1).size(), 1u);
    EXPECT_EQ(uint64_t((*g_ScanRun.sectorInfoStore[1])[0].value), 1048576u);

    SetBlockSectorInfo({Entry(46, 16390), Entry(44, 30000)}, 1);
    fat.StoreSectorInfo();
    EXPECT_EQ(scantest::BlockEntries(1),
              (std::vector<std::pair<int, uint64_t>>{{46, 16390}, {228, 20000}, {44, 30000}}));
    // A file item updates its entry in place; one without an entry is dropped.
    FileTagItem jpeg;
    jpeg.type = 46;
    jpeg.result = EXTENT_COMPLETE;
    jpeg.start = 16390;
    jpeg.size = 12345;
    jpeg.StoreSectorInfo();
    EXPECT_EQ((*g_ScanRun.sectorInfoStore[1])[0].subKind, EXTENT_COMPLETE);
    EXPECT_EQ(uint64_t((*g_ScanRun.sectorInfoStore[1])[0].value), 12345u);
    jpeg.start = 16391;
    jpeg.StoreSectorInfo();
    EXPECT_EQ(scantest::BlockEntries(1).size(), 3u);
}

TEST(SectorInfoStore, ItemDetailsLandOnTheirOwnEntryOrAreFreed)
{
    UseGeometry(16384 * 4, 0, 16384 * 4);
    SectorInfo waiting = Entry(VIDEO_MOOV, 100);
    waiting.subKind = EXTENT_NEED_DATA;
    SetBlockSectorInfo({waiting, waiting}, 0); // two moovs begin in sector 100
    SetBlockSectorInfo({}, 1);
    // What the store holds now stays; every detail made below must end in
    // the store, whose entries then free it, or be freed at once.
    const uint64_t held = GetMemInUse();
    auto moov = [](uint64_t start, uint32_t firstSample) {
        MoovRecord r;
        r.position = start * 512;
        r.sampleOffsets = uintptr_t(AppendFragEntry(nullptr, ToCountedU32Array({firstSample, firstSample + 100}, 1)));
        FileTagItem item;
        item.type = VIDEO_MOOV;
        item.start = start;
        item.result = EXTENT_COMPLETE;
        item.detail = NewVideoDetail(r);
        return item;
    };
    auto photo = [](uint64_t start) {
        FileTagItem item;
        item.type = FT_JPG;
        item.start = start;
        item.result = EXTENT_COMPLETE;
        item.size = 4096;
        item.detail = uintptr_t(MakeFileMetaInfo(u"Camera", u"Model", WString(), WString()));
        return item;
    };
    moov(100, 1000).StoreSectorInfo();
    moov(100, 2000).StoreSectorInfo();
    const SectorInfoList& list = *g_ScanRun.sectorInfoStore[0];
    ASSERT_EQ(list.size(), 2u);
    std::vector<uint64_t> firsts;
    for (const SectorInfo& e : list) {
        ASSERT_EQ(e.subKind, EXTENT_COMPLETE);
        std::vector<uint64_t> q;
        FragEntryValues(reinterpret_cast<const FragEntryList*>(uintptr_t(VideoDetail<MoovRecord>(e)->sampleOffsets)), q);
        firsts.push_back(q.front());
    }
    EXPECT_EQ(firsts, (std::vector<uint64_t>{1000, 2000}));
    // No entry waits for these: a third moov of that sector, and a moov and
    // a photo in a block without entries, in one the store has not filled
    // and beyond the store.
    moov(100, 3000).StoreSectorInfo();
    for (uint64_t start : {16384u + 5, 2 * 16384u + 7, 40 * 16384u}) {
        moov(start, 1000).StoreSectorInfo();
        photo(start).StoreSectorInfo();
    }
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(scantest::BlockEntries(1).empty());
    for (auto& block : g_ScanRun.sectorInfoStore)
        if (block)
            for (SectorInfo& e : *block)
                FreeSectorInfo(e);
    EXPECT_EQ(GetMemInUse(), held);
}

TEST(SectorInfoStore, KnownStartsNeighboursAndMftRemoval)
{
    UseGeometry(16384 * 6, 0, 16384 * 6);
    for (uint64_t s = 1; s <= 9; ++s)
        AddKnownFileStart(16384 + s);
    AddKnownFileStart(0);
    EXPECT_EQ(g_ScanRun.knownFileStarts[0].count, 0u);
    EXPECT_EQ(g_ScanRun.knownFileStarts[1].count, 9u);
    EXPECT_EQ(g_ScanRun.knownFileStarts[1].capacity, 12u);

    SetBlockSectorInfo({Entry(46, 100), Entry(224, 200)}, 0);
    SetBlockSectorInfo({}, 1);
    SetBlockSectorInfo({Entry(61, 3 * 16384 + 5), Entry(224, 3 * 16384 + 6)}, 3);
    std::vector<SectorInfo> out;
    // Block 2: the walk back passes block 1 (handled, no entries) to the last
    // entry of block 0; block 3's first entry follows.
    CollectBlockSectorInfo(2 * 16384, {Entry(44, 2 * 16384 + 1), Entry(46, 16384 + 3)}, out);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(uint64_t(out[0].sector), 200u);
    EXPECT_EQ(out[2].kind, STRUCT_NONE); // a known start
    EXPECT_EQ(uint64_t(out[3].sector), 3u * 16384 + 5);

    RemoveMftRecordInfo(0, 16384 * 6);
    EXPECT_EQ(scantest::BlockEntries(0), (std::vector<std::pair<int, uint64_t>>{{46, 100}}));
    EXPECT_EQ(scantest::BlockEntries(3).size(), 1u);
    RemoveMftRecordInfo(100, 1); // not a record: kept
    EXPECT_EQ(scantest::BlockEntries(0).size(), 1u);
    FreeKnownFileStarts();
}

TEST(SectorInfoStore, RebuildGroupsUnsortedEntriesByBlock)
{
    scantest::UseRecord(scantest::Geometry(0x200000000ull, 0, 0x200000000ull)); // more than 2^32 sectors
    CreateSectorInfoStore();
    std::vector<SectorInfo> flat = {Entry(46, 0x100004000ull), Entry(44, 5), Entry(61, 0x100004001ull),
                                    Entry(40, 7), Entry(45, 0x300000000ull)};
    ScanRunState rs{RUN_STATE_RUN};
    EXPECT_EQ(RebuildSectorInfoStore(rs, flat), 1);
    EXPECT_EQ(scantest::BlockEntries(0), (std::vector<std::pair<int, uint64_t>>{{44, 5}, {40, 7}}));
    const uint32_t high = uint32_t(0x100004000ull / 16384);
    EXPECT_EQ(scantest::BlockEntries(high).size(), 2u);
    std::vector<SectorInfo> all;
    CollectSectorInfo(all, 0, 0);
    EXPECT_EQ(all.size(), 4u); // the entry beyond the device is dropped
    FreeSectorInfoStore();
}

TEST(SectorInfoStore, HandledPartStartsAndBitmapGeometry)
{
    g_ScanRun.handledPartStarts.clear();
    EXPECT_EQ(AddHandledPartStart(2048), 0);
    EXPECT_EQ(AddHandledPartStart(2048), 1);
    PartInfo fat;
    fat.fileSystem = FS_FAT16;
    fat.firstSector = 2048;
    fat.bootSector[13] = 4;  // sectors per cluster
    fat.bootSector[14] = 4;  // reserved sectors
    fat.bootSector[16] = 2;  // FATs
    fat.bootSector[17] = 0;  // 512 root entries
    fat.bootSector[18] = 2;
    fat.bootSector[22] = 200; // sectors per FAT
    ScanRunState rs{RUN_STATE_RUN};
    LoadVolumeBitmap(rs, fat);
    EXPECT_EQ(g_ScanRun.volumeClusterSectors, 4u);
    EXPECT_EQ(g_ScanRun.volumeFirstDataSector, 2048u + 4 + 400 + 32);
    // The same counts of 4096-byte sectors: the root folder's 16 KiB take
    // four of them.
    fat.bootSector[12] = 0x10;
    LoadVolumeBitmap(rs, fat);
    EXPECT_EQ(g_ScanRun.volumeClusterSectors, 32u);
    EXPECT_EQ(g_ScanRun.volumeFirstDataSector, 2048u + (4 + 400 + 4) * 8);
    PartInfo exfat;
    exfat.fileSystem = FS_EXFAT;
    exfat.firstSector = 100;
    exfat.bootSector[109] = 3;
    exfat.bootSector[88] = 0x80;
    EXPECT_EQ(LoadVolumeBitmap(rs, exfat), 1);
    EXPECT_EQ(g_ScanRun.volumeClusterSectors, 8u);
    EXPECT_EQ(g_ScanRun.volumeFirstDataSector, 100u + 0x80);
}

} // namespace
