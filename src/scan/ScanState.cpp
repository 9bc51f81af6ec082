/*
 * Holds the scan run's global state and deep-scan parameters, and hands each run's snapshot to
 * readers under g_ScanRun.snapshotLock. TakeScanSnapshot clips the record's region to the device,
 * then copies the record, g_DeepScanParams and the current engine options into a new shared
 * snapshot. CurrentScan returns that snapshot, or a shared empty one before any is taken, so
 * callers never get null. NowMillis reads an atomic clock hook that tests can set.
 */
#include "scan/ScanState.h"

#include <chrono>

#include "ParseFileSystem/FsDetect.h"
#include "scan/ScanBlocks.h"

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
    // For example, a 1000-sector device with firstSector 900 and sectorCount 200 gives 100, and
    // firstSector 1200 gives 0. An unknown device size (0) or an empty count skips the clipping.
    if (real != 0 && d.sectorCount != 0 && (d.firstSector >= real || d.sectorCount > real - d.firstSector)) {
        d.sectorCount = d.firstSector >= real ? 0 : real - d.firstSector;
        if (d.deviceSectors == 0 || d.deviceSectors >= kOpenEndedSectors)
            d.deviceSectors = real;
    }
    UseReadChunksOf(d);
    auto scan = std::make_shared<ScanSnapshot>();
    scan->source = d;
    scan->source.tree.reset();
    scan->devicePath = kv::U8(d.devicePath);
    scan->params = g_DeepScanParams;
    scan->options = *kv::EngineOptionsNow();
    scan->fatDirCheck = FatDirCheckFor(d) != 0;
    // The lock covers only the pointer swap, since the snapshot is built before it.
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
    // Built once and shared by every caller that comes before the first snapshot.
    static const ScanSnapshotPtr kNone = std::make_shared<ScanSnapshot>();
    std::lock_guard lock(g_ScanRun.snapshotLock);
    return g_ScanRun.snapshot ? g_ScanRun.snapshot : kNone;
}

namespace {
std::atomic<ScanClockFn> g_clock{nullptr};
} // namespace

uint64_t NowMillis()
{
    // The hook is loaded atomically, so SetClockForTest may run on another thread.
    if (ScanClockFn fn = g_clock.load())
        return fn();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Whole seconds, truncated, so 1999 ms gives 1.
int64_t NowSeconds() { return int64_t(NowMillis() / 1000); }

void SetClockForTest(ScanClockFn clock) { g_clock.store(clock); }
