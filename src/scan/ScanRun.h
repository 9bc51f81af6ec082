// One deep scan from start to end: the driver thread (which is also the
// reader), the normal worker, the choice of the run, the deep-scan
// parameters and the rate texts. The steps it shares with the other kinds
// of run are in ScanSteps.h, its state and snapshot in ScanState.h.
#pragma once

#include <cstdint>
#include <thread>

#include "platform/Utf.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "scan/core/ScanTypes.h"

// The run the settings ask for (the brand's MovFragRecovery, then
// MtsFragRecovery, then the DiskClone edition) when its worker is
// registered (ScanHooks.h), else the normal scan.
ScanRunMode ChooseScanRunMode(const kv::EngineOptions& options);
// The run under way (or the last one) is a disk clone: it copies bytes and
// holds no scan that could be saved or resumed.
bool IsCloneRun();

// Starts the driver of the run TakeScanSnapshot opened on its own thread
// (the caller joins it).
std::thread StartDiskScanThread(ScanRunState& runState);
// Runs the scan of the snapshot taken last on the calling thread: the quick
// scan for a recycle-bin source (when one is registered, ScanHooks.h), else
// the driver.
int RunSnapshotScan(ScanRunState* runState);
int DiskScanAndViewThread(ScanRunState* runState);
int DiskFileScanHandThread(ScanRunState* runState);
void HandDiskScanData(ScanRunState& runState);

// Fills g_DeepScanParams for the record about to be scanned (before a run).
void InitDeepScanParams(const PartInfo& device);
// Turns the result set's classification off for a large device with little
// free memory (before a run).
void CheckLowMemoryMode(const PartInfo& device);
void CheckLowMemoryMode(const PartInfo& device, int64_t availableMiB);
int FormatScanRateText(uint64_t doneSectors, uint64_t totalSectors, WString& out);
// The run's read success in percent: of the sectors its reads went over,
// those that came (g_SectorsRead) against those that failed and were not
// read since (g_SectorsFailing), so that it falls as sectors fail; -1
// before any read.
int ScanReadSuccessPercent();
// Once a read of the run has failed: "ElapsedTime: ...   ReadSuccessRate:
// n%", which the status of every phase then tells; 0 and nothing before.
int FormatReadFailureText(WString& out);
// Sectors the scan has gone over and its worker has not yet had: those the
// reader's first pass left, to read again after it.
uint64_t ScanPassedSectors();
void FormatRemainTimeText(uint64_t doneSectors, uint64_t totalSectors, uint32_t elapsed, WString& out);
// Counts a found node (by the kind bits 3-4 of its flags) into the run's
// parse counters.
void CountFoundNodeKind(uint16_t nodeFlags);
// The classification switch the run set last (the result set's own).
int ClassifyEnabled();
