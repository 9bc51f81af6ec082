// One deep scan from start to end: the driver thread (which is also the
// reader), the normal worker, opening and closing a run, the deep-scan
// parameters, the progress totals, the save offer and the rate texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/Utf.h"
#include "scan/ScanDeps.h"
#include "scan/ScanTypes.h"

extern DeepScanParams g_DeepScanParams;
extern int g_DeepScanParamsSet;
// When 1 the scan start lets the user edit the parameters first.
extern int g_AskDeepScanParams;

// Counters of the file-system parsers during a run (phase 1).
struct ScanStats {
    int32_t phase = PHASE_PARSE;
    int32_t second = 0;
    uint32_t files = 0, folders = 0, deletedFiles = 0, deletedFolders = 0;
};
extern ScanStats g_ScanStats;

// Timing of the run, in seconds of the scan clock. The pause counters are
// written by PauseScan/ResumeScan (the progress panel calls them).
extern std::atomic<int64_t> g_ScanStartTime;
extern std::atomic<uint32_t> g_PausedSeconds;
extern std::atomic<int> g_ScanPaused;
extern std::atomic<int64_t> g_PauseStartTime;
extern std::atomic<uint64_t> g_DoneSectorsAtStart;
extern uint32_t g_RemainShown;
extern uint64_t g_RemainTick;

// Run-state changes from the interface, with the pause accounting; they also
// wake the scan threads at once.
void PauseScan(ScanRunState& runState);
void ResumeScan(ScanRunState& runState);
void StopScan(ScanRunState& runState);

enum class ScanRunMode { Normal, MovFragRecovery, MtsFragRecovery, DiskClone };
using ScanWorkerFn = int (*)(ScanRunState* runState);
// The video and clone workers register here; a mode without a worker runs
// the normal scan.
void SetScanWorker(ScanRunMode mode, ScanWorkerFn worker);
ScanRunMode ChooseScanRunMode();

// Starts the driver on its own thread (the caller joins it).
std::thread StartDiskScanThread(ScanRunState& runState);
// The recycle-bin quick scan registers its thread procedure here. Until it
// does, a recycle-bin source runs the deep scan of the volume that holds it.
void SetQuickScanWorker(ScanWorkerFn worker);
// Runs the scan of the current device on the calling thread: the quick scan
// for a recycle-bin source, else the driver.
int RunCurrentDeviceScan(ScanRunState* runState);
int DiskScanAndViewThread(ScanRunState* runState);
int DiskFileScanHandThread(ScanRunState* runState);
void HandDiskScanData(ScanRunState& runState);
bool BeginDiskScan(ScanRunState& runState);
void EndDiskScan(int finalRunState);

void InitDeepScanParams();
void CheckLowMemoryMode(const kv::scan::ScanTarget& device);
void CheckLowMemoryMode(const kv::scan::ScanTarget& device, int64_t availableMiB);
void ProcessSectorInfo(const kv::scan::ScanTarget& device, DeepScanProgress& record);
void AskSaveScanData();
int CanSaveScanDataHere();
void ReportScanMinutes();
// Seconds of scanning, paused time excluded.
uint32_t ScanElapsedSeconds();
int FormatScanRateText(uint64_t doneSectors, uint64_t totalSectors, WString& out);
void FormatRemainTimeText(uint64_t doneSectors, uint64_t totalSectors, uint32_t elapsed, WString& out);
// Counts a found node (by the kind bits 3-4 of its flags) into g_ScanStats.
void CountFoundNodeKind(uint16_t nodeFlags);
