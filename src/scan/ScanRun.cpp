/*
 * Drives a disk scan run. RunSnapshotScan sends a recycle-bin source to the registered quick
 * worker and everything else to DiskScanAndViewThread. That thread begins a clone or a disk scan,
 * runs ReadDiskScanData itself and joins a worker thread started alongside it. In the normal mode
 * the worker is DiskFileScanHandThread: it drains the read ring, asks to save, ends the scan and
 * builds the results. The rest sets the deep-scan parameters, the low-memory classification switch
 * and the progress texts, which share their counters and display state through g_ScanRun.
 */
#include "scan/ScanRun.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"
#include "config/ResourcePackage.h"
#include "content/OutputGuard.h"
#include "content/PreviewLoader.h"
#include "device/DevHandle.h"
#include "platform/Paths.h"
#include "results/ResultSet.h"
#include "scan/carve/CarvedResults.h"
#include "scan/core/BlockSweep.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/LiveResults.h"
#include "scan/rebuild/PartAssembly.h"

namespace {
// Keeps the value for ClassifyEnabled and passes the same value to the result set.
void SetClassifyEnabled(int enabled)
{
    g_ScanRun.classifyEnabled.store(enabled);
    g_ResultSet.SetClassifyEnabled(enabled);
}

// Free physical memory in MiB, or -1 when unknown.
int64_t AvailableMemoryMiB()
{
    // Only the available figure is used; a failed status call gives -1.
    uint64_t totalMiB = 0, availMiB = 0;
    return kv::GetMemoryStatus(totalMiB, availMiB) ? int64_t(availMiB) : -1;
}

} // namespace

// The first flag that is set decides, even when its worker is missing. With both the MTS and the
// clone flags on and no MTS worker, the result is Normal, not DiskClone.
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

bool IsCloneRun()
{
    return ChooseScanRunMode(CurrentScan()->options) == ScanRunMode::DiskClone;
}

std::thread StartDiskScanThread(ScanRunState& runState)
{
    // The lambda holds runState by reference, so the caller must keep it alive until the thread
    // ends.
    return std::thread([&runState] { DiskScanAndViewThread(&runState); });
}

int RunSnapshotScan(ScanRunState* runState)
{
    // Every device read of the run, however deep in a parser, ends when it
    // is stopped.
    kv::ThreadReadsFor reads(runState);
    // Without a registered quick worker, a recycle-bin source runs the full disk scan.
    const ScanWorkerFn quick = GetQuickScanWorker();
    if (quick && CurrentScan()->source.kind == PART_KIND_RECYCLE_BIN)
        return quick(runState);
    return DiskScanAndViewThread(runState);
}

int DiskScanAndViewThread(ScanRunState* runState)
{
    ::ThreadBegin(u"DiskScanAndViewThread");
    kv::ThreadReadsFor reads(runState);
    // Computed once, so the same mode chooses both the start step and the worker.
    const ScanRunMode mode = ChooseScanRunMode(CurrentScan()->options);
    if (mode == ScanRunMode::DiskClone) {
        // A clone reads and writes bytes: no saved scan, no live volumes.
        BeginCloneRun(*runState);
    } else {
        BeginDiskScan(*runState);
        if (CurrentScan()->params.ShowWhileScanning) {
            AddRealPartInfo(*runState);
            RestartScanClock();
        }
    }
    // ChooseScanRunMode returns a non-normal mode only when its worker is registered, so worker is
    // not null here.
    ScanWorkerFn worker = mode == ScanRunMode::Normal ? &DiskFileScanHandThread : GetScanWorker(mode);
    std::thread workerThread([worker, runState] {
        kv::ThreadReadsFor workerReads(runState);
        worker(runState);
    });
    // Runs on this thread at the same time as the worker, which in the normal mode drains the
    // ring.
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
    // ~0 marks that no MOV start is known yet in this run.
    g_ScanRun.lastMovTagLba = ~0ull;
    HandDiskScanData(runState);
    // The order matters: all blocks are handled, then the save is offered, the scan ends, and only
    // then are the results built.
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
    // The record starts from the snapshot's sector info and is published once before any block is
    // handled.
    ProcessSectorInfo(*scan, record);
    PublishProgress(record);
    // Helpers share each block's sector tests; the hits stay on this thread.
    ScopedSweepPool pool(ClassifyThreads());
    DrainReadRing(runState, [&](const ReadRingBlock& block) {
        if (ReadRingBlockUsable(block))
            HandReadBlock(runState, *scan, block, record);
    });
}

void InitDeepScanParams(const PartInfo& d)
{
    CheckLargeDiskMode(d);
    DeepScanParams p;
    // A repeated call keeps the earlier options but takes the region from the device. Example:
    // region 2048 plus 1000 sectors and priority 2900 plus 200; it ends at 3100, past 3048, so the
    // priority becomes 2048 with length 0.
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
        // A free-space operation restricts file starts to cluster boundaries and sets ShowAllFiles
        // to 2.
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
    // Marking the parameters as set makes later calls take the first branch.
    g_DeepScanParamsSet = 1;
}

void CheckLowMemoryMode(const PartInfo& d) { CheckLowMemoryMode(d, AvailableMemoryMiB()); }

void CheckLowMemoryMode(const PartInfo& d, int64_t available)
{
    // Classification is on unless the free memory is known and low for the region. 0x200000
    // sectors of 512 bytes make 1 GiB: 600 GiB with 400 MiB free turns it off; 1000 GiB with 900
    // MiB leaves it on.
    SetClassifyEnabled(1);
    if (available < 0)
        return;
    const uint64_t gib = d.sectorCount / 0x200000;
    if ((available <= 500 && gib >= 520) || (available <= 1000 && gib >= 1200))
        SetClassifyEnabled(0);
}

// Returns 0 and adds nothing during the first second unless reads are failing. Rate is shown only
// after 60 s, with 2048 sectors per MB. Example: 2,048,000 sectors in 100 s gives 10 MB/s;
// 600/1024 is 0, so the GB/min figure is not shown.
int FormatScanRateText(uint64_t d, uint64_t t, WString& out)
{
    const uint32_t e = ScanElapsedSeconds();
    // Failing reads are told from the first second on.
    if (e == 0 && g_SectorsFailing.load() <= 0)
        return 0;
    const uint64_t d0 = g_ScanRun.doneSectorsAtStart.load();
    out += GetLangText(u"ElapsedTime") + u": " + FormatDuration(e) + u"     ";
    if (e > 60 && d > d0) {
        if ((d - d0) / e != 0)
            FormatRemainTimeText(d, t, e, out);
        const uint64_t r = ((d - d0) / 2048) / e;
        out += GetLangText(u"Rate") + u": " + kv::W(std::to_string(r)) + u"(MB)/" + GetLangText(u"Sec");
        if (r * 60 / 1024 > 2)
            out += u"  " + kv::W(std::to_string(r * 60 / 1024)) + u"(GB)/" + GetLangText(u"Min");
    }
    if (const int success = ScanReadSuccessPercent(); success >= 0)
        out += u"   " + GetLangText(u"ReadSuccessRate") + u": " + kv::W(std::to_string(success)) + u"%";
    return 1;
}

// A negative failing count counts as 0. Example: 900 read and 100 failing give 90.
int ScanReadSuccessPercent()
{
    const uint64_t read = g_SectorsRead.load();
    const uint64_t failing = uint64_t(std::max<int64_t>(0, g_SectorsFailing.load()));
    if (read + failing == 0)
        return -1;
    return int(read * 100 / (read + failing));
}

int FormatReadFailureText(WString& out)
{
    // Adds nothing and returns 0 while no sector has failed.
    if (g_SectorsFailing.load() <= 0)
        return 0;
    out += u"   " + GetLangText(u"ElapsedTime") + u": " + FormatDuration(ScanElapsedSeconds()) + u"   " +
           GetLangText(u"ReadSuccessRate") + u": " + kv::W(std::to_string(std::max(0, ScanReadSuccessPercent()))) +
           u"%";
    return 1;
}

uint64_t ScanPassedSectors() { return g_ScanRun.passedSectors.load(); }

// The raw estimate is scaled by 0.7 + 0.3 × the done fraction: 1000 s at half done gives 850. A
// new value up to 10% above the shown one only lowers the shown one by 1 s, at most every 2 s. Any
// lower or larger value replaces it at once.
void FormatRemainTimeText(uint64_t d, uint64_t t, uint32_t e, WString& out)
{
    if (e == 0)
        return;
    const uint64_t d0 = g_ScanRun.doneSectorsAtStart.load();
    const uint64_t v = d > d0 ? (d - d0) / e : 0;
    // Nothing read yet in this run: no pace, no estimate.
    if (v == 0)
        return;
    const uint32_t remain = t < d ? 0 : uint32_t(std::min<uint64_t>((t - d) / v, UINT32_MAX));
    const double f = t != 0 && d < t ? double(d) / double(t) : 1.0;
    const uint32_t x = uint32_t(remain * 0.3 * f + remain * 0.7);
    uint32_t s = g_ScanRun.remainShown;
    const uint64_t now = NowMillis();
    if (s < x && uint64_t(x) < uint64_t(s) * 110 / 100) {
        if (now - g_ScanRun.remainTick > 2000) {
            g_ScanRun.remainTick = now;
            s = s > 0 ? s - 1 : 0;
        }
    } else {
        s = x;
        g_ScanRun.remainTick = now;
    }
    g_ScanRun.remainShown = s;
    out += GetLangText(u"RemainTime") + u": " + FormatDuration(s) + u"     ";
}

void CountFoundNodeKind(uint16_t flags)
{
    // Bits 3 and 4 of flags pick the kind: 0 deleted file, 1 file, 2 deleted folder, 3 folder.
    switch ((flags >> 3) & 3) {
    case 0: ++g_ScanRun.stats.deletedFiles; break;
    case 1: ++g_ScanRun.stats.files; break;
    case 2: ++g_ScanRun.stats.deletedFolders; break;
    default: ++g_ScanRun.stats.folders; break;
    }
    // All four counts are posted after each node.
    ProgressInfo info{};
    info.phase = PHASE_PARSE;
    info.parse = ProgressParse{g_ScanRun.stats.files, g_ScanRun.stats.folders, g_ScanRun.stats.deletedFiles,
                               g_ScanRun.stats.deletedFolders};
    ::PostProgress(info);
}

// Returns the value this file's SetClassifyEnabled stored last.
int ClassifyEnabled() { return g_ScanRun.classifyEnabled.load(); }

