#include "scan/ScanState.h"

#include <chrono>

#include "ParseFileSystem/FsDetect.h"
#include "scan/ScanBlocks.h"

ScanRunData g_ScanRun;
DeepScanParams g_DeepScanParams;
int g_DeepScanParamsSet = 0;
int g_AskDeepScanParams = 0;

// The names other parts of the program know the run's state by.
std::unique_ptr<std::atomic<uint8_t>[]>& g_BlockStateMap = g_ScanRun.blockStateMap;
uint32_t& g_BlockStateCount = g_ScanRun.blockStateCount;
std::atomic<uint64_t>& g_ScanCursor = g_ScanRun.cursor;
std::atomic<uint64_t>& g_ScanRangeStart = g_ScanRun.rangeStart;
std::atomic<uint64_t>& g_ScanRangeEnd = g_ScanRun.rangeEnd;
std::deque<uint64_t>& g_BlockQueue = g_ScanRun.blockQueue;
std::mutex& g_BlockQueueLock = g_ScanRun.blockQueueLock;
uint32_t& g_QueuedBlockCount = g_ScanRun.queuedBlockCount;
int& g_LargeDiskMode = g_ScanRun.largeDiskMode;
std::vector<uint8_t>& g_VolumeBitmap = g_ScanRun.volumeBitmap;
uint32_t& g_VolumeClusterSectors = g_ScanRun.volumeClusterSectors;
uint64_t& g_VolumeFirstDataSector = g_ScanRun.volumeFirstDataSector;
ReadRing*& g_ReadRing = g_ScanRun.readRing;
std::mutex& g_ReadRingLock = g_ScanRun.readRingLock;
std::atomic<int>& g_ReaderDone = g_ScanRun.readerDone;
std::vector<std::unique_ptr<SectorInfoList>>& g_SectorInfoStore = g_ScanRun.sectorInfoStore;
uint32_t& g_SectorInfoBlockCount = g_ScanRun.sectorInfoBlockCount;
std::vector<KnownFileStartsEntry>& g_KnownFileStarts = g_ScanRun.knownFileStarts;
std::vector<uint64_t>& g_HandledPartStarts = g_ScanRun.handledPartStarts;
SectorFillMap& g_SectorFillMap = g_ScanRun.sectorFillMap;
ScanStats& g_ScanStats = g_ScanRun.stats;
std::atomic<int64_t>& g_ScanStartTime = g_ScanRun.startTime;
std::atomic<uint32_t>& g_PausedSeconds = g_ScanRun.pausedSeconds;
std::atomic<int>& g_ScanPaused = g_ScanRun.paused;
std::atomic<int64_t>& g_PauseStartTime = g_ScanRun.pauseStartTime;
std::atomic<uint64_t>& g_DoneSectorsAtStart = g_ScanRun.doneSectorsAtStart;
uint32_t& g_RemainShown = g_ScanRun.remainShown;
uint64_t& g_RemainTick = g_ScanRun.remainTick;

ScanSnapshotPtr TakeScanSnapshot(PartInfo& d)
{
    // A region past the end of the device is clipped to the device; the
    // record keeps the clipped region, so everything that opens the source
    // later (copy-out, preview) reads what the scan read.
    const uint64_t real = DevHandle::GetSize(d.devicePath) / kSectorBytes;
    if (real != 0 && d.sectorCount != 0 && (d.firstSector >= real || d.sectorCount > real - d.firstSector)) {
        d.sectorCount = d.firstSector >= real ? 0 : real - d.firstSector;
        if (d.deviceSectors == 0 || d.deviceSectors >= kUnknownSectorCount)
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
    static const ScanSnapshotPtr kNone = std::make_shared<ScanSnapshot>();
    std::lock_guard lock(g_ScanRun.snapshotLock);
    return g_ScanRun.snapshot ? g_ScanRun.snapshot : kNone;
}

namespace {
std::atomic<ScanClockFn> g_clock{nullptr};
} // namespace

uint64_t NowMillis()
{
    if (ScanClockFn fn = g_clock.load())
        return fn();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t NowSeconds() { return int64_t(NowMillis() / 1000); }

void SetClockForTest(ScanClockFn clock) { g_clock.store(clock); }
