// One deep scan from start to end: the driver thread (which is also the
// reader), the normal worker, opening and closing a run, the deep-scan
// parameters, the progress totals, the save offer and the rate texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/Utf.h"
#include "scan/ScanSeams.h"
#include "scan/ScanTypes.h"

// (ReadRing.h is not included here: the interface includes this header, and
// Qt's `slots` macro would meet the ring's field of that name.)
struct ReadRingBlock;

// The parameters the next run takes (the interface fills them before it
// starts the run; the run reads its snapshot of them).
extern DeepScanParams g_DeepScanParams;
extern int g_DeepScanParamsSet;
// When 1 the scan start lets the user edit the parameters first.
extern int g_AskDeepScanParams;

// Names into the run's state (ScanRunData), which says who writes each.
extern ScanStats& g_ScanStats;
// Timing of the run, in seconds of the scan clock. The pause counters are
// written by PauseScan/ResumeScan (the progress panel calls them).
extern std::atomic<int64_t>& g_ScanStartTime;
extern std::atomic<uint32_t>& g_PausedSeconds;
extern std::atomic<int>& g_ScanPaused;
extern std::atomic<int64_t>& g_PauseStartTime;
extern std::atomic<uint64_t>& g_DoneSectorsAtStart;
extern uint32_t& g_RemainShown;
extern uint64_t& g_RemainTick;

// Run-state changes from the interface, with the pause accounting; they also
// wake the scan threads at once. PauseScan gives 1 when it paused a running
// scan (0 leaves a pause made by someone else alone).
int PauseScan(ScanRunState& runState);
void ResumeScan(ScanRunState& runState);
void StopScan(ScanRunState& runState);

// The run the settings ask for (the brand's MovFragRecovery, then
// MtsFragRecovery, then the DiskClone edition) when its worker is
// registered (ScanSeams.h), else the normal scan.
ScanRunMode ChooseScanRunMode(const kv::EngineOptions& options);

// Takes the next run's snapshot (whoever starts the run does, with the
// record to scan): the record's region is clipped to the device as measured
// now (the record keeps the clipped region), and the record without its
// tree, g_DeepScanParams and the current settings become what the run scans.
// It is CurrentScan() from here on.
ScanSnapshotPtr TakeScanSnapshot(PartInfo& record);
// The snapshot of the run under way or last run (an empty record before the
// first); never null.
ScanSnapshotPtr CurrentScan();

// Starts the driver of the run TakeScanSnapshot opened on its own thread
// (the caller joins it).
std::thread StartDiskScanThread(ScanRunState& runState);
// Runs the scan of the snapshot taken last on the calling thread: the quick
// scan for a recycle-bin source (when one is registered, ScanSeams.h), else
// the driver.
int RunSnapshotScan(ScanRunState* runState);
int DiskScanAndViewThread(ScanRunState* runState);
int DiskFileScanHandThread(ScanRunState* runState);
void HandDiskScanData(ScanRunState& runState);
// The worker's side of the ring: every block taken (read or not) goes to
// hand, until the run stops or the reader has finished and the ring is
// empty.
void DrainReadRing(ScanRunState& runState, const std::function<void(const ReadRingBlock&)>& hand);
// After a finished run (not a stopped one): the run state reads "run" while
// found builds the result volumes (the progress panel follows only then),
// which go to the result set, framed by the rebuild messages.
void BuildScanResults(ScanRunState& runState, const std::function<bool(PartInfoList&)>& found);
// Opens the run of the snapshot taken last: the store, the blocks, the ring
// and the carving state.
bool BeginDiskScan(ScanRunState& runState);
void EndDiskScan(int finalRunState);

// Fills g_DeepScanParams for the record about to be scanned (before a run).
void InitDeepScanParams(const PartInfo& device);
// Turns the result set's classification off for a large device with little
// free memory (before a run).
void CheckLowMemoryMode(const PartInfo& device);
void CheckLowMemoryMode(const PartInfo& device, int64_t availableMiB);
void ProcessSectorInfo(const ScanSnapshot& scan, DeepScanProgress& record);
void AskSaveScanData();
int CanSaveScanDataHere();
void ReportScanMinutes();
// Seconds of scanning, paused time excluded.
uint32_t ScanElapsedSeconds();
int FormatScanRateText(uint64_t doneSectors, uint64_t totalSectors, WString& out);
void FormatRemainTimeText(uint64_t doneSectors, uint64_t totalSectors, uint32_t elapsed, WString& out);
// Counts a found node (by the kind bits 3-4 of its flags) into g_ScanStats.
void CountFoundNodeKind(uint16_t nodeFlags);
// The classification switch the run set last (the result set's own).
int ClassifyEnabled();

// The worker's progress record as the shared progress snapshot (when it is
// empty), and the reader side of it (the panel's timer; tests): false when
// the snapshot was empty or holds another phase's record.
void PublishProgress(const DeepScanProgress& record);
bool TakeProgressSnapshot(DeepScanProgress& out);

// The scan clock: seconds and milliseconds of a steady clock; tests may
// replace it (nullptr restores it).
int64_t NowSeconds();
uint64_t NowMillis();
using ScanClockFn = uint64_t (*)(); // milliseconds
void SetClockForTest(ScanClockFn clock);
