#include "scan/ScanRun.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "content/OutputGuard.h"
#include "content/PreviewLoader.h"
#include "platform/Paths.h"
#include "results/ResultSet.h"
#include "scan/BlockSweep.h"
#include "scan/CarvedResults.h"
#include "scan/LiveResults.h"
#include "scan/ExtentEngine.h"
#include "scan/FileTagMatcher.h"
#include "scan/PartAssembly.h"
#include "scan/ReadRing.h"
#include "scan/ScanBlocks.h"
#include "scan/ScanClassify.h"
#include "scan/ScanHost.h"
#include "scan/ScanState.h"
#include "scan/SectorInfoStore.h"

DeepScanParams g_DeepScanParams;
int g_DeepScanParamsSet = 0;
int g_AskDeepScanParams = 0;

namespace {
std::atomic<ScanClockFn> g_clock{nullptr};

void SetClassifyEnabled(int enabled)
{
    g_ScanRun.classifyEnabled.store(enabled);
    g_ResultSet.SetClassifyEnabled(enabled);
}

// Free physical memory in MiB, or -1 when unknown.
int64_t AvailableMemoryMiB()
{
    uint64_t totalMiB = 0, availMiB = 0;
    return kv::GetMemoryStatus(totalMiB, availMiB) ? int64_t(availMiB) : -1;
}

void RestartScanClock()
{
    g_ScanStartTime.store(NowSeconds());
    g_PausedSeconds.store(0);
    g_ScanPaused.store(0);
}

} // namespace

int PauseScan(ScanRunState& runState)
{
    int expected = RUN_STATE_RUN;
    const bool paused = runState.compare_exchange_strong(expected, RUN_STATE_PAUSE);
    if (paused && !g_ScanPaused.exchange(1))
        g_PauseStartTime.store(NowSeconds());
    WakeScanThreads();
    return paused ? 1 : 0;
}

void ResumeScan(ScanRunState& runState)
{
    if (g_ScanPaused.exchange(0))
        g_PausedSeconds.fetch_add(uint32_t(NowSeconds() - g_PauseStartTime.load()));
    int expected = RUN_STATE_PAUSE;
    runState.compare_exchange_strong(expected, RUN_STATE_RUN);
    WakeScanThreads();
}

void StopScan(ScanRunState& runState)
{
    runState.store(RUN_STATE_STOP);
    WakeScanThreads();
}

ScanRunMode ChooseScanRunMode(const kv::EngineOptions& options)
{
    // The brand's video flags, then the clone edition, pick the run; a mode
    // whose worker is not registered runs the normal scan.
    const bool on[] = {options.movFragRecovery, options.mtsFragRecovery, options.diskCloneEdition};
    const ScanRunMode modes[] = {ScanRunMode::MovFragRecovery, ScanRunMode::MtsFragRecovery, ScanRunMode::DiskClone};
    for (int i = 0; i < 3; ++i)
        if (on[i])
            return GetScanWorker(modes[i]) ? modes[i] : ScanRunMode::Normal;
    return ScanRunMode::Normal;
}

std::thread StartDiskScanThread(ScanRunState& runState)
{
    return std::thread([&runState] { DiskScanAndViewThread(&runState); });
}

int RunSnapshotScan(ScanRunState* runState)
{
    const ScanWorkerFn quick = GetQuickScanWorker();
    if (quick && CurrentScan()->source.kind == PART_KIND_RECYCLE_BIN)
        return quick(runState);
    return DiskScanAndViewThread(runState);
}

int DiskScanAndViewThread(ScanRunState* runState)
{
    ::ThreadBegin(u"DiskScanAndViewThread");
    BeginDiskScan(*runState);
    if (CurrentScan()->params.ShowWhileScanning) {
        AddRealPartInfo(*runState);
        RestartScanClock();
    }
    const ScanRunMode mode = ChooseScanRunMode(CurrentScan()->options);
    ScanWorkerFn worker = mode == ScanRunMode::Normal ? &DiskFileScanHandThread : GetScanWorker(mode);
    std::thread workerThread(worker, runState);
    ReadDiskScanData(*runState);
    // Joined here rather than left running, so that a finished driver thread
    // means a finished run.
    workerThread.join();
    ::ThreadEnd(u"DiskScanAndViewThread");
    return 0;
}

int DiskFileScanHandThread(ScanRunState* runStatePtr)
{
    ScanRunState& runState = *runStatePtr;
    ::ThreadBegin(u"DiskFileScanHandThread");
    g_ScanRun.lastMovTagLba = ~0ull;
    HandDiskScanData(runState);
    AskSaveScanData();
    EndDiskScan(runState.load());
    BuildScanResults(runState, [&runState](PartInfoList& results) { return HandFoundInfo(runState, results) != 0; });
    ::ThreadEnd(u"DiskFileScanHandThread");
    return 0;
}

void HandDiskScanData(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    DeepScanProgress record;
    ProcessSectorInfo(*scan, record);
    PublishProgress(record);
    // Helpers share each block's sector tests; the hits stay on this thread.
    ScopedSweepPool pool(ClassifyThreads());
    DrainReadRing(runState, [&](const ReadRingBlock& block) {
        if (block.readOk)
            HandReadBlock(runState, *scan, block, record);
    });
}

void DrainReadRing(ScanRunState& runState, const std::function<void(const ReadRingBlock&)>& hand)
{
    ReadRingBlock* buffer = AllocReadRingBlock();
    while (runState.load() != RUN_STATE_STOP) {
        const uint64_t gen = ScanEventGeneration();
        if (SwapReadRingBlock(buffer)) {
            // A save while the scan is paused waits for this block, and
            // the next block waits for the save.
            std::lock_guard storeLock(g_ScanRun.storeLock);
            hand(*buffer);
            continue;
        }
        if (runState.load() == RUN_STATE_DONE)
            break;
        WaitForScanEvent(gen, 100);
    }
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
        SetScanResults(runState, results);
    host.SendMainMessage(WM_SCAN_COMPLETE, runState);
    expected = RUN_STATE_RUN;
    runState.compare_exchange_strong(expected, RUN_STATE_DONE);
}

bool BeginDiskScan(ScanRunState& runState)
{
    RestartScanClock();
    const ScanSnapshotPtr scan = CurrentScan();
    g_ResultSet.SetSourceDevice(scan->source);
    CreateSectorInfoStore();
    LoadOrInitScanState(runState);
    CreateKnownFileStarts();
    CreateReadRing();
    g_ScanRun.readerDone.store(0);
    InitExtentWindow();
    g_ScanStats = ScanStats{};
    g_HandledPartStarts.clear();
    ::ClearThumbCache();
    ClearDeepAnalysisLists();
    InitSectorFillMap();
    kv::scan::ResetFileTagMatcher();
    g_ResultSet.Reset(&runState, 1);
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
    g_HandledPartStarts.clear();
    FreeKnownFileStarts();
    ::ClearThumbCache();
    ClearDeepAnalysisLists();
    ::ClearPreviewRequests();
    g_ScanStats = ScanStats{};
    g_ResultSet.Clear();
}

void InitDeepScanParams(const PartInfo& d)
{
    CheckLargeDiskMode(d);
    DeepScanParams p;
    if (g_DeepScanParamsSet) {
        p = g_DeepScanParams;
        p.scanFirstSector = d.firstSector;
        p.scanSectorCount = d.sectorCount;
        if (p.priorityFirstSector < d.firstSector ||
            p.priorityFirstSector + p.priorityLength > d.firstSector + d.sectorCount) {
            p.priorityFirstSector = d.firstSector;
            p.priorityLength = 0;
        }
    } else {
        const bool freeSpace = IsFreeSpaceScanOp(d.scanOp);
        p.scanFirstSector = d.firstSector;
        p.scanSectorCount = d.sectorCount;
        p.priorityFirstSector = d.firstSector;
        p.priorityLength = 0;
        p.ClusterAlignedStarts = freeSpace ? 1 : 0;
        p.ShowAllFiles = freeSpace ? 2 : 1;
        p.AnalyseFat = 1;
        p.AnalyseNtfs = 1;
        p.AnalyseExfat = 1;
        p.AnalyseGpt = 1;
        p.RereadFailedReads = 0;
        p.ExactOfficeAnalysis = 1;
        p.FixIllegalNames = 0;
        p.DropKnownFiles = 0;
        p.ShowWhileScanning = 1;
        p.DeepAnalysis = 1;
    }
    g_DeepScanParams = p;
    g_DeepScanParamsSet = 1;
}

void CheckLowMemoryMode(const PartInfo& d) { CheckLowMemoryMode(d, AvailableMemoryMiB()); }

void CheckLowMemoryMode(const PartInfo& d, int64_t available)
{
    SetClassifyEnabled(1);
    if (available < 0)
        return;
    const uint64_t gib = d.sectorCount / 0x200000;
    if ((available <= 500 && gib >= 520) || (available <= 1000 && gib >= 1200))
        SetClassifyEnabled(0);
}

void ProcessSectorInfo(const ScanSnapshot& scan, DeepScanProgress& r)
{
    const PartInfo& d = scan.source;
    r = DeepScanProgress{};
    const uint64_t rangeStart = g_ScanRangeStart.load(), rangeEnd = g_ScanRangeEnd.load();
    auto doneOrOutside = [&](uint64_t b) {
        return b < rangeStart || b > rangeEnd || b / kBlockSectors >= g_BlockStateCount ||
               GetBlockState(b / kBlockSectors) == BLOCK_DONE;
    };
    uint64_t done = 0;
    if (IsFreeSpaceScanOp(d.scanOp)) {
        std::deque<uint64_t> queue;
        {
            std::lock_guard lock(g_BlockQueueLock);
            queue = g_BlockQueue;
        }
        r.totalSectors = uint64_t(g_QueuedBlockCount) * kBlockSectors;
        for (uint64_t b : queue)
            if (doneOrOutside(b))
                done += kBlockSectors;
    } else {
        r.totalSectors = d.sectorCount;
        for (uint64_t b = rangeStart; b <= rangeEnd; b += kBlockSectors)
            if (b / kBlockSectors >= g_BlockStateCount || GetBlockState(b / kBlockSectors) == BLOCK_DONE)
                done += kBlockSectors;
    }
    r.doneSectors = done;
    g_DoneSectorsAtStart.store(done);
    size_t total = 0;
    for (const auto& list : g_SectorInfoStore)
        if (list)
            total += list->size();
    size_t i = 0;
    for (const auto& list : g_SectorInfoStore) {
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
    const int64_t e = NowSeconds() - g_ScanStartTime.load() - int64_t(g_PausedSeconds.load());
    return e < 0 ? 0 : uint32_t(e);
}

void AskSaveScanData()
{
    if (g_AppExiting.load())
        return;
    if (g_ScanPaused.load()) {
        const int64_t now = NowSeconds();
        g_PausedSeconds.fetch_add(uint32_t(now - g_PauseStartTime.exchange(now)));
    }
    if (ScanElapsedSeconds() < 300 || !CanSaveScanDataHere())
        return;
    ReportScanMinutes();
    uint64_t doneBlocks = 0;
    for (uint32_t b = 0; b < g_BlockStateCount; ++b) {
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

int FormatScanRateText(uint64_t d, uint64_t t, WString& out)
{
    const uint32_t e = ScanElapsedSeconds();
    if (e == 0)
        return 0;
    const uint64_t d0 = g_DoneSectorsAtStart.load();
    out += GetLangText(u"ElapsedTime") + u": " + FormatDuration(e) + u"     ";
    if (e > 60 && d > d0) {
        if ((d - d0) / e != 0)
            FormatRemainTimeText(d, t, e, out);
        const uint64_t r = ((d - d0) / 2048) / e;
        out += GetLangText(u"Rate") + u": " + kv::W(std::to_string(r)) + u"(MB)/" + GetLangText(u"Sec");
        if (r * 60 / 1024 > 2)
            out += u"  " + kv::W(std::to_string(r * 60 / 1024)) + u"(GB)/" + GetLangText(u"Min");
    }
    const uint32_t reads = g_BlockReadCount.load();
    if (reads != 0) {
        const uint32_t failures = g_BlockReadFailures.load();
        out += u"   " + GetLangText(u"ReadSuccessRate") + u": " +
               kv::W(std::to_string(uint64_t(reads - failures) * 100 / reads)) + u"%";
    }
    return 1;
}

void FormatRemainTimeText(uint64_t d, uint64_t t, uint32_t e, WString& out)
{
    if (e == 0)
        return;
    const uint64_t d0 = g_DoneSectorsAtStart.load();
    const uint64_t v = d > d0 ? (d - d0) / e : 0;
    // Nothing read yet in this run: no pace, no estimate.
    if (v == 0)
        return;
    const uint32_t remain = t < d ? 0 : uint32_t(std::min<uint64_t>((t - d) / v, UINT32_MAX));
    const double f = t != 0 && d < t ? double(d) / double(t) : 1.0;
    const uint32_t x = uint32_t(remain * 0.3 * f + remain * 0.7);
    uint32_t s = g_RemainShown;
    const uint64_t now = NowMillis();
    if (s < x && uint64_t(x) < uint64_t(s) * 110 / 100) {
        if (now - g_RemainTick > 2000) {
            g_RemainTick = now;
            s = s > 0 ? s - 1 : 0;
        }
    } else {
        s = x;
        g_RemainTick = now;
    }
    g_RemainShown = s;
    out += GetLangText(u"RemainTime") + u": " + FormatDuration(s) + u"     ";
}

void CountFoundNodeKind(uint16_t flags)
{
    switch ((flags >> 3) & 3) {
    case 0: ++g_ScanStats.deletedFiles; break;
    case 1: ++g_ScanStats.files; break;
    case 2: ++g_ScanStats.deletedFolders; break;
    default: ++g_ScanStats.folders; break;
    }
    ProgressInfo info{};
    info.phase = PHASE_PARSE;
    info.parse = ProgressParse{g_ScanStats.files, g_ScanStats.folders, g_ScanStats.deletedFiles,
                               g_ScanStats.deletedFolders};
    ::PostProgress(info);
}

int ClassifyEnabled() { return g_ScanRun.classifyEnabled.load(); }

void PublishProgress(const DeepScanProgress& r)
{
    ProgressInfo info{};
    info.phase = r.phase;
    ProgressDeepScan& p = info.deepScan;
    p.sectorsTotal = r.totalSectors;
    p.sectorsDone = r.doneSectors;
    p.files = uint32_t(r.counters[COUNT_FILE_HEADERS]);
    p.ebrHits = uint32_t(r.counters[COUNT_EBR]);
    p.ntfsBootHits = uint32_t(r.counters[COUNT_NTFS_DBR]);
    p.fatBootHits = uint32_t(r.counters[COUNT_FAT_DBR]);
    p.exfatBootHits = uint32_t(r.counters[COUNT_EXFAT_DBR]);
    p.mftHits = uint32_t(r.counters[COUNT_FILE_RECORD]);
    p.fatDirHits = uint32_t(r.counters[COUNT_FAT_DIR]);
    p.ntfsIndexHits = uint32_t(r.counters[COUNT_DIR_ENTRY]);
    p.exfatDirHits = uint32_t(r.counters[COUNT_EXFAT_DIR_ENTRY]);
    ::PostProgress(info);
}

bool TakeProgressSnapshot(DeepScanProgress& out)
{
    ProgressInfo info{};
    if (!::TakeProgress(info) || info.phase != PHASE_DEEP_SCAN)
        return false;
    const ProgressDeepScan& p = info.deepScan;
    out = DeepScanProgress{};
    out.totalSectors = p.sectorsTotal;
    out.doneSectors = p.sectorsDone;
    out.counters[COUNT_FILE_HEADERS] = int32_t(p.files);
    out.counters[COUNT_EBR] = int32_t(p.ebrHits);
    out.counters[COUNT_NTFS_DBR] = int32_t(p.ntfsBootHits);
    out.counters[COUNT_FAT_DBR] = int32_t(p.fatBootHits);
    out.counters[COUNT_EXFAT_DBR] = int32_t(p.exfatBootHits);
    out.counters[COUNT_FILE_RECORD] = int32_t(p.mftHits);
    out.counters[COUNT_FAT_DIR] = int32_t(p.fatDirHits);
    out.counters[COUNT_DIR_ENTRY] = int32_t(p.ntfsIndexHits);
    out.counters[COUNT_EXFAT_DIR_ENTRY] = int32_t(p.exfatDirHits);
    return true;
}

uint64_t NowMillis()
{
    if (ScanClockFn fn = g_clock.load())
        return fn();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t NowSeconds() { return int64_t(NowMillis() / 1000); }

void SetClockForTest(ScanClockFn clock) { g_clock.store(clock); }
