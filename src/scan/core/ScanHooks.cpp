// The scan's hook tables (ScanHooks.h).
#include "scan/core/ScanHooks.h"

namespace {
// Each table is copied in by its setter and read back by reference, so a reader sees the most
// recent set.
ScanSaveHooks g_saveHooks;
ScanParts g_parts;
// Indexed by int(ScanRunMode), one slot per mode. A null slot means the normal scan.
ScanWorkerFn g_workers[4] = {};
ScanWorkerFn g_quickScanWorker = nullptr;
} // namespace

// The hooks are copied by value, so the caller's struct need not outlive the call.
void SetScanSaveHooks(const ScanSaveHooks& hooks) { g_saveHooks = hooks; }
const ScanSaveHooks& GetScanSaveHooks() { return g_saveHooks; }

void SetScanParts(const ScanParts& parts) { g_parts = parts; }
const ScanParts& GetScanParts() { return g_parts; }

void SetScanWorker(ScanRunMode mode, ScanWorkerFn worker) { g_workers[int(mode)] = worker; }
ScanWorkerFn GetScanWorker(ScanRunMode mode) { return g_workers[int(mode)]; }
void SetQuickScanWorker(ScanWorkerFn worker) { g_quickScanWorker = worker; }
ScanWorkerFn GetQuickScanWorker() { return g_quickScanWorker; }
