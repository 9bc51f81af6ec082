// The stand-ins of the scan's seams (ScanSeams.h).
#include "scan/ScanSeams.h"

#include <cstring>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "scan/ExtentEngine.h"

namespace {
ScanSaveHooks g_saveHooks;
ScanWorkerFn g_workers[4] = {};
ScanWorkerFn g_quickScanWorker = nullptr;
} // namespace

void SetScanSaveHooks(const ScanSaveHooks& hooks) { g_saveHooks = hooks; }
const ScanSaveHooks& GetScanSaveHooks() { return g_saveHooks; }

bool BuildFatDirKey(SectorInfo& entry, const uint8_t*)
{
    entry.detail = reinterpret_cast<uintptr_t>(AllocMem(28, kMemTagScanDetail));
    return true;
}

void FreeFatDirKey(void* key) { FreeMem(key); }

void RebuildFatFromHits(DevHandle&, std::vector<SectorInfo>&, PartInfoList&) {}

void SetScanWorker(ScanRunMode mode, ScanWorkerFn worker) { g_workers[int(mode)] = worker; }
ScanWorkerFn GetScanWorker(ScanRunMode mode) { return g_workers[int(mode)]; }
void SetQuickScanWorker(ScanWorkerFn worker) { g_quickScanWorker = worker; }
ScanWorkerFn GetQuickScanWorker() { return g_quickScanWorker; }
