// The state of one deep-scan run, in one object. A run has three threads:
// the interface (starts it, pauses, stops, shows its rate), the driver (opens
// the run in BeginDiskScan, then reads every block into the ring) and the
// worker (classifies each block, then builds the results and closes the
// run). Parsers the run starts count found nodes on the worker or on the
// quick scan's parse thread. Each field says who writes it; a field one
// thread changes while another reads it is atomic or sits under the lock
// named beside it. "Opened" fields are written by the driver before it
// starts the worker and only read while both run.
//
// The results of a run (the sector store, the empty runs) outlive it: the
// result pages, the saved-scan layer and the next run's start read or free
// them. The next BeginDiskScan replaces everything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Base/SectorRange.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/ScanTypes.h"
#include "scan/core/SectorInfoStore.h"

struct ScanRunData {
    // ---- what is scanned
    ScanSnapshotPtr snapshot;      // TakeScanSnapshot (the starter, before the run); read through CurrentScan()
    std::mutex snapshotLock;
    kv::ParseFinds finds;          // what the run's parses explain; emptied when a run opens (own lock)

    // ---- blocks (ScanBlocks.cpp)
    std::unique_ptr<std::atomic<uint8_t>[]> blockStateMap; // opened (or by the saved-scan load);
                                   // each byte: the reader claims, the worker marks done
    uint32_t blockStateCount = 0;  // opened; the worker frees the map at the end
    std::atomic<int> wholeRegion{0};     // opened: 1 for a disk clone, which reads every block of the
                                         // region in order whatever the scan operation
    std::atomic<uint64_t> cursor{0};     // reader (the walk); opened
    std::atomic<uint64_t> rangeStart{0}; // opened
    std::atomic<uint64_t> rangeEnd{0};   // opened: first sector of the region's last block
    std::deque<uint64_t> blockQueue;     // under blockQueueLock: opened, reader takes, worker puts first
    std::mutex blockQueueLock;
    uint32_t queuedBlockCount = 0; // opened (free-space runs: the blocks to read)
    int largeDiskMode = 0;         // interface, before the run (InitDeepScanParams)
    std::vector<uint8_t> volumeBitmap;   // opened: allocation map of a free-space run
    uint32_t volumeClusterSectors = 0;   // opened with it
    uint64_t volumeFirstDataSector = 0;  // opened with it

    // ---- read ring (ReadRing.cpp)
    ReadRing* readRing = nullptr;  // opened; freed by the worker; slots swapped under readRingLock
    std::mutex readRingLock;
    std::atomic<int> readerDone{0}; // reader: 1 once it has finished
    // reader: sectors of the run's blocks it could not read, and those of
    // them its reads stopped before trying (what the user's stop kept from
    // being read is neither: it was not reached)
    std::atomic<uint64_t> unreadSectors{0};
    std::atomic<uint64_t> untriedSectors{0};
    std::atomic<uint64_t> passedSectors{0};  // reader: sectors of the blocks its first pass left, to read again
    // reader: the error of the read that lost the device, set before it
    // tells the main window (which words its question by it)
    std::atomic<uint32_t> deviceError{0};
    // reader: that error when the run ended while the device was lost (it
    // was stopped at the question, or while it waited for the device): the
    // rest of the region was not read because of it; 0 otherwise
    std::atomic<uint32_t> endedByDevice{0};
    std::atomic<uint64_t> takenSectors{0}; // reader: sectors of the blocks it handed on, read or not
    // opened: 1 for a clone, whose worker takes after a stop what the
    // reader read of the blocks it held (DrainLostBlocks); the worker sets
    // 0 once it takes no more
    std::atomic<int> takesLostBlocks{0};
    std::mutex wakeLock;           // wakeGeneration; any thread wakes the others
    std::condition_variable wakeCv;
    uint64_t wakeGeneration = 0;

    // ---- sector store (SectorInfoStore.cpp); outlives the run
    std::vector<std::unique_ptr<SectorInfoList>> sectorInfoStore; // opened; a block's list by the worker
    std::mutex storeLock;          // held by the worker for each block, and by a save for its whole write
    uint32_t sectorInfoBlockCount = 0;                            // opened
    std::vector<KnownFileStartsEntry> knownFileStarts; // opened; filled by the live results (driver)
    std::unordered_set<uint64_t> handledPartStarts;    // opened; live results (driver), then the worker
    std::mutex knownMftLock;       // knownMftExtents
    kv::SectorRangeSet knownMftExtents; // parsers of this run: the $MFT's extents (one per run of a fragmented table)
    SectorFillMap sectorFillMap;   // opened; the worker fills a value per sector
    EmptyRunState emptyRuns;       // opened; the worker, one block at a time, under its lock

    // ---- classification and carving (worker)
    ExtentEngineState extents;     // opened; then the worker only
    std::atomic<uint64_t> lastExfatDirLba{~0ull}; // worker: a run of exFAT directory sectors gives one hit
    uint64_t lastMovTagLba = ~0ull; // the MOV start the tree being filled got last (the live tree, then the final one)
    std::atomic<int> classifyEnabled{1}; // interface (CheckLowMemoryMode), before the run

    // ---- progress and time
    ScanStats stats;               // parse thread (one at a time); reset when a run opens and closes
    std::atomic<int64_t> startTime{0};      // driver (opened, and again once live results are in)
    std::atomic<uint32_t> pausedSeconds{0}; // interface (resume), worker (the save offer)
    std::atomic<int> paused{0};             // interface
    std::atomic<int64_t> pauseStartTime{0}; // interface, worker (the save offer)
    std::atomic<uint64_t> doneSectorsAtStart{0}; // worker, read by the interface's rate text
    // The run ended whole (EndScanWhole): its done outlasts a stop. Cleared
    // by the snapshot of the next run.
    std::mutex endLock;
    bool endedWhole = false; // under endLock
    uint32_t remainShown = 0;      // interface only (the rate text)
    uint64_t remainTick = 0;       // interface only
};

extern ScanRunData g_ScanRun;

// What the run's parses are given: the snapshot's settings, the run's finds.
kv::ParseEnv ScanParseEnv(const ScanSnapshot& scan);

// ---- the snapshot

// The parameters the next run takes (the interface fills them before it
// starts the run; the run reads its snapshot of them).
extern DeepScanParams g_DeepScanParams;
extern int g_DeepScanParamsSet;
// When 1 the scan start lets the user edit the parameters first.
extern int g_AskDeepScanParams;

// Takes the next run's snapshot (whoever starts the run does, with the
// record to scan): the record's region is clipped to the device as measured
// now (the record keeps the clipped region), and the record without its
// tree, g_DeepScanParams and the current settings become what the run scans.
// It is CurrentScan() from here on.
ScanSnapshotPtr TakeScanSnapshot(PartInfo& record);
// The snapshot of the run under way or last run (an empty record before the
// first); never null.
ScanSnapshotPtr CurrentScan();

// ---- progress

// The worker's progress record as the shared progress snapshot (when it is
// empty), and the reader side of it (the panel's timer; tests): false when
// the snapshot was empty or holds another phase's record.
void PublishProgress(const DeepScanProgress& record);
bool TakeProgressSnapshot(DeepScanProgress& out);

// ---- the clock

// Seconds and milliseconds of a steady clock; tests may replace it (nullptr
// restores it).
int64_t NowSeconds();
uint64_t NowMillis();
using ScanClockFn = uint64_t (*)(); // milliseconds
void SetClockForTest(ScanClockFn clock);
