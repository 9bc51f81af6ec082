#include "scan/core/ScanSteps.h"

#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "content/OutputGuard.h"
#include "content/PreviewLoader.h"
#include "platform/Paths.h"
#include "results/ResultSet.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"

void RestartScanClock()
{
    g_ScanRun.startTime.store(NowSeconds());
    g_ScanRun.pausedSeconds.store(0);
    g_ScanRun.paused.store(0);
}


int PauseScan(ScanRunState& runState)
{
    int expected = RUN_STATE_RUN;
    const bool paused = runState.compare_exchange_strong(expected, RUN_STATE_PAUSE);
    if (paused && !g_ScanRun.paused.exchange(1))
        g_ScanRun.pauseStartTime.store(NowSeconds());
    WakeScanThreads();
    return paused ? 1 : 0;
}


void ResumeScan(ScanRunState& runState)
{
    if (g_ScanRun.paused.exchange(0))
        g_ScanRun.pausedSeconds.fetch_add(uint32_t(NowSeconds() - g_ScanRun.pauseStartTime.load()));
    int expected = RUN_STATE_PAUSE;
    runState.compare_exchange_strong(expected, RUN_STATE_RUN);
    WakeScanThreads();
}


void StopScan(ScanRunState& runState)
{
    {
        // The reader's done says only that reading is over: a stop then
        // still keeps the results from being built.
        std::lock_guard lock(g_ScanRun.endLock);
        if (!(g_ScanRun.endedWhole && runState.load() == RUN_STATE_DONE))
            runState.store(RUN_STATE_STOP);
    }
    WakeScanThreads();
}


bool EndScanWhole(ScanRunState& runState)
{
    std::lock_guard lock(g_ScanRun.endLock);
    int32_t state = runState.load();
    while (state == RUN_STATE_RUN || state == RUN_STATE_PAUSE)
        if (runState.compare_exchange_weak(state, RUN_STATE_DONE)) {
            g_ScanRun.endedWhole = true;
            return true;
        }
    return false;
}


void DrainReadRing(ScanRunState& runState, const std::function<void(const ReadRingBlock&)>& hand)
{
    ReadRingBlock* buffer = AllocReadRingBlock();
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        // The state is read before the ring: the reader puts its last block
        // and only then says done, so a done seen here means that block is
        // in the ring already. Read after an empty take, done could hide it.
        const int32_t state = runState.load();
        if (state == RUN_STATE_STOP)
            break;
        if (SwapReadRingBlock(buffer)) {
            // A save while the scan is paused waits for this block, and
            // the next block waits for the save.
            std::lock_guard storeLock(g_ScanRun.storeLock);
            hand(*buffer);
            continue;
        }
        if (state == RUN_STATE_DONE)
            break;
        WaitForScanEvent(gen, 100);
    }
    FreeReadRingBlock(buffer);
}


void DrainLostBlocks(const std::function<void(const ReadRingBlock&)>& hand)
{
    ReadRingBlock* buffer = AllocReadRingBlock();
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        // Done read first, as in DrainReadRing: the reader's last put comes before it.
        const bool readerDone = g_ScanRun.readerDone.load();
        if (SwapReadRingBlock(buffer)) {
            std::lock_guard storeLock(g_ScanRun.storeLock);
            hand(*buffer);
            continue;
        }
        if (readerDone)
            break;
        WaitForScanEvent(gen, 100);
    }
    g_ScanRun.takesLostBlocks.store(0);
    WakeScanThreads();
    FreeReadRingBlock(buffer);
}


void BuildScanResults(ScanRunState& runState, const std::function<bool(PartInfoList&)>& found)
{
    // A stop pressed meanwhile wins: only a finished run builds results.
    int expected = RUN_STATE_DONE;
    if (!runState.compare_exchange_strong(expected, RUN_STATE_RUN))
        return;
    ScanHost& host = GetScanHost();
    // (The window's own pause after this message is the host's: a run
    // without a window builds its results at once.)
    host.SendMainMessage(WM_RESULT_REBUILD_BEGIN, runState);
    PartInfoList results;
    if (found(results))
        g_ResultSet.SetScanResults(&runState, results);
    // Done before the message, so that no stop can come between them.
    if (EndScanWhole(runState))
        host.SendMainMessage(WM_SCAN_COMPLETE, runState);
}


bool BeginDiskScan(ScanRunState& runState)
{
    RestartScanClock();
    // The run's read success counts from here, its parses' reads too.
    g_SectorsRead.store(0);
    g_SectorsFailing.store(0);
    const ScanSnapshotPtr scan = CurrentScan();
    g_ResultSet.SetSourceDevice(scan->source);
    CreateSectorInfoStore();
    LoadOrInitScanState(runState);
    CreateKnownFileStarts();
    CreateReadRing();
    g_ScanRun.readerDone.store(0);
    g_ScanRun.takesLostBlocks.store(0);
    InitExtentWindow();
    g_ScanRun.stats = ScanStats{};
    g_ScanRun.handledPartStarts.clear();
    ::ClearThumbCache();
    ClearDeepAnalysisLists();
    InitSectorFillMap();
    kv::scan::ResetFileTagMatcher();
    g_ResultSet.Reset(&runState, 1);
    return true;
}


bool BeginCloneRun(ScanRunState&)
{
    RestartScanClock();
    g_SectorsRead.store(0);
    g_SectorsFailing.store(0);
    const ScanSnapshotPtr scan = CurrentScan();
    // The last scan's store is the next run's to free; a clone has no use
    // for it.
    FreeSectorInfoStore();
    const uint64_t sectors = scan->source.deviceSectors;
    const uint64_t blocks = sectors < kOpenEndedSectors ? BlockCountOfSectors(sectors) : 0;
    AllocBlockStateMap(blocks <= UINT32_MAX ? uint32_t(blocks) : 0);
    SetScanRange(scan->source);
    {
        std::lock_guard lock(g_ScanRun.blockQueueLock);
        g_ScanRun.blockQueue.clear();
        g_ScanRun.queuedBlockCount = 0;
    }
    g_ScanRun.wholeRegion.store(1);
    CreateReadRing();
    g_ScanRun.readerDone.store(0);
    g_ScanRun.takesLostBlocks.store(1);
    g_ScanRun.stats = ScanStats{};
    return true;
}


void EndDiskScan(int)
{
    for (;;) {
        const uint64_t gen = ScanEventGeneration();
        if (g_ScanRun.readerDone.load())
            break;
        WaitForScanEvent(gen, 100);
    }
    FreeReadRing();
    FreeExtentWindow();
    FreeBlockStateMap();
    g_ScanRun.handledPartStarts.clear();
    FreeKnownFileStarts();
    ::ClearThumbCache();
    ClearDeepAnalysisLists();
    ::ClearPreviewRequests();
    g_ScanRun.stats = ScanStats{};
    g_ResultSet.Clear();
}


void ProcessSectorInfo(const ScanSnapshot& scan, DeepScanProgress& r)
{
    const PartInfo& d = scan.source;
    r = DeepScanProgress{};
    const uint64_t rangeStart = g_ScanRun.rangeStart.load(), rangeEnd = g_ScanRun.rangeEnd.load();
    auto doneOrOutside = [&](uint64_t b) {
        return b < rangeStart || b > rangeEnd || b / kBlockSectors >= g_ScanRun.blockStateCount ||
               GetBlockState(b / kBlockSectors) == BLOCK_DONE;
    };
    uint64_t done = 0;
    if (IsFreeSpaceScanOp(d.scanOp)) {
        std::deque<uint64_t> queue;
        {
            std::lock_guard lock(g_ScanRun.blockQueueLock);
            queue = g_ScanRun.blockQueue;
        }
        r.totalSectors = uint64_t(g_ScanRun.queuedBlockCount) * kBlockSectors;
        for (uint64_t b : queue)
            if (doneOrOutside(b))
                done += kBlockSectors;
    } else {
        r.totalSectors = d.sectorCount;
        for (uint64_t b = rangeStart; b <= rangeEnd; b += kBlockSectors)
            if (b / kBlockSectors >= g_ScanRun.blockStateCount || GetBlockState(b / kBlockSectors) == BLOCK_DONE)
                done += kBlockSectors;
    }
    r.doneSectors = done;
    g_ScanRun.doneSectorsAtStart.store(done);
    size_t total = 0;
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            total += list->size();
    size_t i = 0;
    for (const auto& list : g_ScanRun.sectorInfoStore) {
        if (!list)
            continue;
        for (const SectorInfo& e : *list) {
            if (i % 787 == 0)
                ::PostProgressMessage(GetLangText(u"ProcessSectorInfo"),
                                    GetLangText(u"SectorInfo") + kv::W(": " + std::to_string(i) + " / " +
                                                                   std::to_string(total)),
                                    WString());
            ++i;
            if (e.sector < rangeStart || e.sector > rangeEnd + kBlockSectors)
                continue;
            if (int c = DeepScanCounterOfKind(e.kind); c >= 0)
                ++r.counters[c];
        }
    }
}


uint32_t ScanElapsedSeconds()
{
    const int64_t e = NowSeconds() - g_ScanRun.startTime.load() - int64_t(g_ScanRun.pausedSeconds.load());
    return e < 0 ? 0 : uint32_t(e);
}


void AskSaveScanData()
{
    if (g_AppExiting.load())
        return;
    if (g_ScanRun.paused.load()) {
        const int64_t now = NowSeconds();
        g_ScanRun.pausedSeconds.fetch_add(uint32_t(now - g_ScanRun.pauseStartTime.exchange(now)));
    }
    if (ScanElapsedSeconds() < 300 || !CanSaveScanDataHere())
        return;
    ReportScanMinutes();
    uint64_t doneBlocks = 0;
    for (uint32_t b = 0; b < g_ScanRun.blockStateCount; ++b) {
        const uint8_t s = GetBlockState(b);
        if (s == BLOCK_CLAIMED)
            SetBlockState(b, BLOCK_PENDING);
        else if (s == BLOCK_DONE)
            ++doneBlocks;
    }
    const ScanSaveHooks& hooks = GetScanSaveHooks();
    if (doneBlocks * kBlockSectors < 204800 || !hooks.save)
        return;
    ScanHost& host = GetScanHost();
    if (host.ShowMessage(GetLangText(u"IfSaveScanData"), GetLangText(u"Yes"), GetLangText(u"No")) == 1 && !hooks.save())
        host.ShowMessage(GetLangText(u"SaveScanDataFailed"));
}


int CanSaveScanDataHere()
{
    // A saved scan goes to the user's data folder: not when that folder lies
    // on the device being scanned (the copy-out's check of the storage
    // below a folder), which must not be written to.
    const std::string dir = kv::UserDataDir();
    return kv::CheckOutputFolder(dir, CurrentScan()->source) == kv::OUTPUT_FOLDER_OK ? 1 : 0;
}


void ReportScanMinutes()
{
    const uint32_t e = ScanElapsedSeconds();
    if (e > 299)
        ::SendEventReport(EVT_SCAN_MINUTE, kv::W("Scan minute: " + std::to_string(e / 60)), 1);
}



void ClearDeepAnalysisLists()
{
    if (const auto clear = GetScanParts().clearMftHitRegions)
        clear();
    g_ScanRun.finds.Clear();
    ClearKnownMftExtents();
}
