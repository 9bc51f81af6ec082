/*
 * Holds the one run-wide ScanRunData and the next run's deep-scan parameters, and builds each
 * run's immutable snapshot that CurrentScan hands to every thread. TakeScanSnapshot must run
 * before a run opens: it clips the record, publishes the snapshot under snapshotLock and clears
 * the previous run's whole-end flag. The clock and progress helpers sit beside it. Tests can swap
 * the clock, and progress is converted to and from the shared ProgressInfo record.
 */
#include "scan/core/ScanState.h"

#include <chrono>

#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsDetect.h"
#include "scan/core/ScanBlocks.h"

ScanRunData g_ScanRun;
DeepScanParams g_DeepScanParams;
int g_DeepScanParamsSet = 0;
int g_AskDeepScanParams = 0;

ScanSnapshotPtr TakeScanSnapshot(PartInfo& d)
{
    // A region past the end of the device is clipped to the device; the
    // record keeps the clipped region, so everything that opens the source
    // later (copy-out, preview) reads what the scan read.
    const uint64_t real = DevHandle::GetSize(d.devicePath) / kSectorBytes;
    // Clipping runs only when both the device size and the region are known. For example, with
    // real=1000, firstSector=900 and sectorCount=200, the count becomes 100. With firstSector=1200
    // it becomes 0.
    if (real != 0 && d.sectorCount != 0 && (d.firstSector >= real || d.sectorCount > real - d.firstSector)) {
        d.sectorCount = d.firstSector >= real ? 0 : real - d.firstSector;
        // Only an unset or open-ended device size is replaced by the measured one.
        if (d.deviceSectors == 0 || d.deviceSectors >= kOpenEndedSectors)
            d.deviceSectors = real;
    }
    UseReadChunksOf(d);
    auto scan = std::make_shared<ScanSnapshot>();
    scan->source = d;
    // The snapshot keeps no tree, so it does not share or hold the record's parsed tree.
    scan->source.tree.reset();
    scan->devicePath = kv::U8(d.devicePath);
    scan->params = g_DeepScanParams;
    scan->options = *kv::EngineOptionsNow();
    scan->fatDirCheck = FatDirCheckFor(d) != 0;
    {
        // This is cleared under endLock so that StopScan's check cannot see the last run's whole
        // end as this run's.
        std::lock_guard lock(g_ScanRun.endLock);
        g_ScanRun.endedWhole = false;
    }
    std::lock_guard lock(g_ScanRun.snapshotLock);
    g_ScanRun.snapshot = scan;
    return scan;
}

kv::ParseEnv ScanParseEnv(const ScanSnapshot& scan)
{
    return kv::ParseEnv::From(scan.options, &g_ScanRun.finds);
}

ScanSnapshotPtr CurrentScan()
{
    // One shared empty snapshot keeps the result non-null before any run has started.
    static const ScanSnapshotPtr kNone = std::make_shared<ScanSnapshot>();
    std::lock_guard lock(g_ScanRun.snapshotLock);
    return g_ScanRun.snapshot ? g_ScanRun.snapshot : kNone;
}

namespace {
std::atomic<ScanClockFn> g_clock{nullptr};
} // namespace

uint64_t NowMillis()
{
    // An installed test clock wins over the steady clock.
    if (ScanClockFn fn = g_clock.load())
        return fn();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Truncates: 1999 ms gives 1 second.
int64_t NowSeconds() { return int64_t(NowMillis() / 1000); }

void SetClockForTest(ScanClockFn clock) { g_clock.store(clock); }

void PublishProgress(const DeepScanProgress& r)
{
    ProgressInfo info{};
    info.phase = r.phase;
    ProgressDeepScan& p = info.deepScan;
    p.sectorsTotal = r.totalSectors;
    p.sectorsDone = r.doneSectors;
    // Counters narrow to uint32 here and return to int32 in TakeProgressSnapshot.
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
    // An empty snapshot or another phase's record leaves out untouched.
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
