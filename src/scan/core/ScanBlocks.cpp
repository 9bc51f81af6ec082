/*
 * Tracks which blocks of a deep scan are still to be read and hands them to the reader one at a
 * time. A per-block atomic state byte (pending, claimed, done) sits in g_ScanRun next to a cursor
 * and an inclusive range of block-start sectors. LoadOrInitScanState builds these, either from a
 * saved scan or fresh, and then fills a queue of blocks to read ahead of the sequential walk.
 * GetNextScanBlock drains that queue first and then moves the cursor through the range, claiming
 * only pending blocks. Free-space scans queue only the blocks that the volume's allocation map
 * shows holding a free cluster. They walk the range only when wholeRegion is set.
 */
#include "scan/core/ScanBlocks.h"

#include "Base/MemAlloc.h"
#include "Base/Trace.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"
#include "config/CfgTable.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"

namespace {
// Held while the map is made or freed, so that a copy for the interface
// never reads a map that goes away.
std::mutex g_blockMapLock;

// Integer division truncates, so RoundDown(1000, 256) is 768. The step must be non-zero.
uint64_t RoundDown(uint64_t v, uint64_t step) { return v / step * step; }

bool InRange(uint64_t blockStart)
{
    // Both bounds are block-start sectors and both are inclusive, so the block that starts at
    // rangeEnd is still read.
    return blockStart >= g_ScanRun.rangeStart.load(std::memory_order_relaxed) &&
           blockStart <= g_ScanRun.rangeEnd.load(std::memory_order_relaxed);
}
} // namespace

uint8_t GetBlockState(uint64_t b)
{
    // An index past the map reads as BLOCK_DONE, so with no map at all every block looks finished
    // and none is claimed.
    return b < g_ScanRun.blockStateCount ? g_ScanRun.blockStateMap[b].load(std::memory_order_relaxed) : uint8_t(BLOCK_DONE);
}

void SetBlockState(uint64_t b, uint8_t state)
{
    // Writes beyond the map are dropped instead of touching memory past it.
    if (b < g_ScanRun.blockStateCount)
        g_ScanRun.blockStateMap[b].store(state, std::memory_order_relaxed);
}

void AllocBlockStateMap(uint32_t blocks)
{
    std::lock_guard lock(g_blockMapLock);
    // With zero blocks the map is null and the count is zero, so every lookup falls back to
    // BLOCK_DONE.
    g_ScanRun.blockStateMap.reset(blocks ? new std::atomic<uint8_t>[blocks] : nullptr);
    for (uint32_t i = 0; i < blocks; ++i)
        g_ScanRun.blockStateMap[i].store(BLOCK_PENDING, std::memory_order_relaxed);
    // The count is set after every byte is pending, under the same lock as the copy, so
    // CopyBlockStateMap never pairs the new count with the old map.
    g_ScanRun.blockStateCount = blocks;
}

void FreeBlockStateMap()
{
    std::lock_guard lock(g_blockMapLock);
    // The count drops to zero with the map, so GetBlockState and SetBlockState stop indexing into
    // it.
    g_ScanRun.blockStateMap.reset();
    g_ScanRun.blockStateCount = 0;
}

std::vector<uint8_t> CopyBlockStateMap()
{
    std::lock_guard lock(g_blockMapLock);
    // Sized by the count read under the lock, which matches the map held at that moment.
    std::vector<uint8_t> out(g_ScanRun.blockStateCount);
    for (uint32_t i = 0; i < g_ScanRun.blockStateCount; ++i)
        out[i] = g_ScanRun.blockStateMap[i].load(std::memory_order_relaxed);
    return out;
}

void SetScanRange(const PartInfo& d)
{
    // Say kBlockSectors is 8: firstSector 100 and sectorCount 412 end at sector 511, so start is
    // 96 and end is 504.
    const uint64_t start = RoundDown(d.firstSector, kBlockSectors);
    // The last block is the one holding the region's last sector: rounding
    // first + count down would claim the block after a region that ends on a
    // block boundary, whose read is refused and counted as a failed read.
    const uint64_t end = d.sectorCount ? RoundDown(d.firstSector + d.sectorCount - 1, kBlockSectors) : start;
    // LoadOrInitScanState calls this after any load, so the cursor and range always come from the
    // region. The loaded state map is what skips finished blocks.
    g_ScanRun.cursor.store(start);
    g_ScanRun.rangeStart.store(start);
    g_ScanRun.rangeEnd.store(end);
}

void LoadOrInitScanState(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    bool loaded = false;
    const ScanSaveHooks& hooks = GetScanSaveHooks();
    std::string dataPath;
    // A saved scan is tried only when both hooks exist and find names a file. Otherwise the run
    // starts fresh and shows no message.
    if (hooks.find && hooks.load && hooks.find(*scan, dataPath)) {
        WString why;
        loaded = hooks.load(runState, dataPath, why);
        // The scan starts afresh; the saved file and the others stay.
        if (!loaded)
            GetScanHost().ShowMessage(GetLangText(u"LoadSaveDataFailed") + (why.empty() ? u"" : u"\n" + why));
    }
    // Cleared on every start, so a free-space scan reads only its queue unless wholeRegion is set
    // later.
    g_ScanRun.wholeRegion.store(0);
    if (!loaded)
        AllocBlockStateMap(g_ScanRun.sectorInfoBlockCount);
    SetScanRange(d);
    if (!IsFreeSpaceScanOp(d.scanOp)) {
        // A normal scan queues its priority and sample blocks and then walks the whole range.
        QueuePartBlocks(d, scan->params);
        return;
    }
    if (!LoadVolumeBitmap(runState, d)) {
        // Nothing tells free from used space: every block is read rather
        // than none.
        g_ScanRun.volumeBitmap.clear();
        TraceText(u"Free-space scan: the allocation map cannot be read, the whole region is scanned");
    }
    // Runs whatever the bitmap step gave: an empty bitmap lets BlockMayHoldDeletedData pass every
    // block.
    QueueFreeSpaceBlocks(d);
}

int GetNextScanBlock(uint64_t& blockStart)
{
    {
        // The queue lock is held only while entries are popped and claimed, not during the walk
        // below.
        std::lock_guard lock(g_ScanRun.blockQueueLock);
        while (!g_ScanRun.blockQueue.empty()) {
            const uint64_t b = g_ScanRun.blockQueue.front();
            g_ScanRun.blockQueue.pop_front();
            const uint64_t idx = b / kBlockSectors;
            // Queued entries can be stale: outside the range, past the map, queued twice, or
            // already claimed or done by the walk. Such entries are dropped and the next one is
            // tried.
            if (!InRange(b) || idx >= g_ScanRun.blockStateCount || GetBlockState(idx) != BLOCK_PENDING)
                continue;
            SetBlockState(idx, BLOCK_CLAIMED);
            blockStart = b;
            return 1;
        }
    }
    // A free-space scan ends once its queue is empty, unless wholeRegion asks for the walk as
    // well.
    if (IsFreeSpaceScanOp(CurrentScan()->source.scanOp) && !g_ScanRun.wholeRegion.load())
        return 0;
    const uint64_t end = g_ScanRun.rangeEnd.load(std::memory_order_relaxed);
    // The cursor is reloaded on each step and advanced before the block is tested, so a block that
    // is not pending is passed over and never revisited. The result is 0 once the cursor passes
    // rangeEnd.
    for (uint64_t cursor = g_ScanRun.cursor.load(); cursor <= end; cursor = g_ScanRun.cursor.load()) {
        g_ScanRun.cursor.store(cursor + kBlockSectors);
        const uint64_t idx = cursor / kBlockSectors;
        if (InRange(cursor) && idx < g_ScanRun.blockStateCount && GetBlockState(idx) == BLOCK_PENDING) {
            SetBlockState(idx, BLOCK_CLAIMED);
            blockStart = cursor;
            return 1;
        }
    }
    return 0;
}

void QueuePartBlocks(const PartInfo& d, const DeepScanParams& params)
{
    std::lock_guard lock(g_ScanRun.blockQueueLock);
    g_ScanRun.blockQueue.clear();
    if (params.priorityLength != 0) {
        // Say kBlockSectors is 8: a first sector of 10 and a length of 20 give last =
        // RoundDown(30) = 24, so blocks 8, 16 and 24 are queued.
        const uint64_t last = RoundDown(params.priorityFirstSector + params.priorityLength, kBlockSectors);
        for (uint64_t b = RoundDown(params.priorityFirstSector, kBlockSectors); b <= last; b += kBlockSectors)
            g_ScanRun.blockQueue.push_back(b);
    }
    // In large-disk mode, a region longer than 0x800000 sectors also gets a start every 0x200000
    // sectors, aligned from sector 0. Steps below firstSector are dropped, and the steps follow
    // the priority blocks in the queue.
    if (g_ScanRun.largeDiskMode && d.sectorCount > 0x800000) {
        constexpr uint64_t kGiB = 0x200000;
        for (uint64_t b = RoundDown(d.firstSector, kGiB); b <= d.firstSector + d.sectorCount; b += kGiB)
            if (b >= d.firstSector)
                g_ScanRun.blockQueue.push_back(b);
    }
}

void QueueFreeSpaceBlocks(const PartInfo& vol)
{
    // The candidates are listed before the queue lock is taken, so only the bitmap tests and the
    // pushes run under it.
    std::vector<uint64_t> blocks;
    // The end is firstSector + sectorCount rounded up to a block boundary, and the loop includes
    // it.
    const uint64_t last = RoundDown(vol.firstSector + vol.sectorCount + kBlockSectors - 1, kBlockSectors);
    for (uint64_t b = RoundDown(vol.firstSector, kBlockSectors); b <= last; b += kBlockSectors)
        blocks.push_back(b);
    std::lock_guard lock(g_ScanRun.blockQueueLock);
    g_ScanRun.blockQueue.clear();
    for (uint64_t b : blocks)
        if (BlockMayHoldDeletedData(vol, b))
            g_ScanRun.blockQueue.push_back(b);
    // Records how many blocks passed the filter, which can be fewer than the blocks of the volume.
    g_ScanRun.queuedBlockCount = uint32_t(g_ScanRun.blockQueue.size());
}

bool BlockMayHoldDeletedData(const PartInfo& vol, uint64_t b)
{
    // Without a map (exFAT, or one that could not be read) every block.
    if (g_ScanRun.volumeBitmap.empty())
        return true;
    // The test covers sectors b through b + kBlockSectors - 1, the whole block.
    const uint64_t e = b + kBlockSectors - 1;
    switch (vol.fileSystem) {
    case FS_NTFS: return ::NtfsRangeHasFreeCluster(vol, g_ScanRun.volumeBitmap, b, e) != 0;
    case FS_FAT16:
    case FS_FAT32:
    case FS_FAT32_REBUILT:
        return ::FatRangeHasFreeCluster(vol, g_ScanRun.volumeBitmap.data(), g_ScanRun.volumeBitmap.size(), b, e) != 0;
    // File systems with no cluster test here always qualify.
    default: return true;
    }
}

void QueueBlockFirst(uint64_t sector)
{
    // Outside large-disk mode, or outside the range, the sector is ignored.
    if (!g_ScanRun.largeDiskMode || !InRange(sector))
        return;
    std::lock_guard lock(g_ScanRun.blockQueueLock);
    // Pushed to the front, so it is popped before anything queued earlier, unless it is no longer
    // pending.
    g_ScanRun.blockQueue.push_front(RoundDown(sector, kBlockSectors));
}

void CheckLargeDiskMode(const PartInfo& d)
{
    // Both limits are sector counts, and the one for removable devices is lower.
    const uint64_t limit = d.removable ? 0x32000000ull : 0x5DC00000ull;
    // Only a record that covers the whole device from sector 0 and is above the limit turns the
    // mode on, so a partition never does.
    g_ScanRun.largeDiskMode = d.firstSector == 0 && d.sectorCount == d.deviceSectors && d.sectorCount > limit ? 1 : 0;
}

int LoadVolumeBitmap(ScanRunState& runState, const PartInfo& v)
{
    // Cleared first, so every failure and exFAT leave it empty, which makes
    // BlockMayHoldDeletedData pass every block.
    g_ScanRun.volumeBitmap.clear();
    FatBootSector b;
    // The FAT layout is parsed for NTFS too, which takes only sectorsPerCluster from it.
    ReadFatBootSector(v.bootSector, b);
    switch (v.fileSystem) {
    case FS_NTFS:
        g_ScanRun.volumeClusterSectors = b.sectorsPerCluster;
        g_ScanRun.volumeFirstDataSector = v.firstSector;
        // On NTFS, clusters are counted from the volume's first sector.
        return kv::ntfs::LoadNtfsBitmap(&runState, v, g_ScanRun.volumeBitmap) ? 1 : 0;
    case FS_FAT16:
    case FS_FAT32:
    case FS_FAT32_REBUILT: {
        // The cluster size is scaled by SectorScale, and the data start is offset by DataOffset512
        // from the volume start.
        g_ScanRun.volumeClusterSectors = b.sectorsPerCluster * b.SectorScale();
        g_ScanRun.volumeFirstDataSector = v.firstSector + b.DataOffset512();
        uint8_t* table = nullptr;
        size_t length = 0;
        // If the table cannot be read, the result is 0 and the bitmap stays empty.
        if (!::ReadFatTable(v, table, length))
            return 0;
        g_ScanRun.volumeBitmap.assign(table, table + length);
        // The caller owns the table that ReadFatTable returns. It is freed with FreeMem once
        // copied into the bitmap.
        FreeMem(table);
        return 1;
    }
    case FS_EXFAT: {
        // The boot sector gives the base-2 logarithm of the sectors per
        // cluster, and the data area starts at the cluster heap: the cluster
        // grid test needs sectors, not the shift.
        ExfatBootSector x;
        ReadExfatBootSector(v.bootSector, x);
        // A shift above 25 gives 0 instead of an oversized shift. For example, a shift of 3 gives
        // 8 sectors per cluster.
        g_ScanRun.volumeClusterSectors = x.clusterShift <= 25 ? 1u << x.clusterShift : 0;
        g_ScanRun.volumeFirstDataSector = v.firstSector + x.heapOffset;
        // Returns 1 with no bitmap, so every block of an exFAT volume is queued.
        return 1;
    }
    // Any other file system gives 0. The caller then clears the bitmap and scans everything.
    default: return 0;
    }
}
