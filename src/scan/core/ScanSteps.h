// The steps every kind of run shares (the normal run, the video fragment
// scans, the disk clone): opening and closing a run, the pause and stop, the
// worker's side of the ring, the progress record, the save offer and the
// hand-over of the results.
#pragma once

#include <cstdint>
#include <functional>

#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

struct ReadRingBlock;

// Run-state changes from the interface, with the pause accounting; they also
// wake the scan threads at once. PauseScan gives 1 when it paused a running
// scan (0 leaves a pause made by someone else alone). A stop leaves a run
// that ended whole (EndScanWhole) done.
int PauseScan(ScanRunState& runState);
void ResumeScan(ScanRunState& runState);
void StopScan(ScanRunState& runState);
// The run's end: a run not stopped (running or paused) reads done from here
// on, whatever stop comes later; false when it was stopped first. Its end
// message follows only when true.
bool EndScanWhole(ScanRunState& runState);

// Opens the run of the snapshot taken last: the store, the blocks, the ring
// and the carving state.
bool BeginDiskScan(ScanRunState& runState);
// Opens a disk clone's run: the blocks of the region in order and the ring,
// nothing more. A clone copies bytes: it neither resumes a saved scan nor
// reads the source's file systems, and keeps no sector store.
bool BeginCloneRun(ScanRunState& runState);
void EndDiskScan(int finalRunState);
// The scan clock starts again from now, unpaused.
void RestartScanClock();
// Empties what the parses and follow-ups of a run recorded for it: NTFS
// index runs and $MFT extents, FAT and exFAT directory sectors, MFT regions.
void ClearDeepAnalysisLists();

// The worker's side of the ring: every block taken (read or not) goes to
// hand, until the run stops or the reader has finished and the ring is
// empty.
void DrainReadRing(ScanRunState& runState, const std::function<void(const ReadRingBlock&)>& hand);
// A clone's worker after DrainReadRing: after a stop (the user's, or the
// device's), the blocks still in the ring and those the reader hands on
// after it (what it read of the blocks it held), until the reader is done;
// then g_ScanRun.takesLostBlocks says it takes no more (a clone's worker
// that does not call it clears that itself).
void DrainLostBlocks(const std::function<void(const ReadRingBlock&)>& hand);
// After a finished run (not a stopped one): the run state reads "run" while
// found builds the result volumes (the progress panel follows only then),
// which go to the result set, framed by the rebuild messages. The end
// message comes only when the run ended whole; a stop meanwhile wins.
void BuildScanResults(ScanRunState& runState, const std::function<bool(PartInfoList&)>& found);

// The progress record of the run's start: what the blocks and the store
// (of a resumed scan) hold already.
void ProcessSectorInfo(const ScanSnapshot& scan, DeepScanProgress& record);

// The save offer at the end of a run of five minutes or more.
void AskSaveScanData();
int CanSaveScanDataHere();
void ReportScanMinutes();
// Seconds of scanning, paused time excluded.
uint32_t ScanElapsedSeconds();
