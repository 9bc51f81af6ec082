#include "ScanSave/ScanSaveRun.h"

#include <thread>
#include <unistd.h>

#include "Base/WorkerRegistry.h"
#include "ScanSave/DiskClone.h"
#include "ScanSave/ScanSaveFile.h"
#include "ScanSave/ScanSaveIndex.h"
#include "config/CfgTable.h"
#include "content/OutputGuard.h"
#include "device/DevHandle.h"
#include "scan/ScanRun.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"

namespace {

ScanSaveProgressRunner g_progressRunner = nullptr;

void WaitForWord(RunState& word)
{
    while (!kv::IsRunOver(word.load()))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool FindHook(const ScanSnapshot& scan, std::string& dataPath) { return FindScanSaveForDevice(scan.source, dataPath); }

} // namespace

void SetScanSaveProgressRunner(ScanSaveProgressRunner runner) { g_progressRunner = runner; }

bool SaveScanDataToFile()
{
    const ScanSnapshotPtr scan = CurrentScan();
    // A clone keeps no store and no scanned blocks: saved, its empty state
    // would be offered to the next scan of the device in place of a real one.
    if (IsCloneRun())
        return false;
    // Never written to the device being scanned.
    if (kv::CheckOutputFolder(GetScanSaveDir(), scan->source) != kv::OUTPUT_FOLDER_OK)
        return false;
    // A damaged index would refuse the entry: it keeps its whole entries.
    RepairScanSaveIdxFileAndSay();
    // The worker must not change the store while it is written.
    std::lock_guard storeLock(g_ScanRun.storeLock);
    WString dateText;
    const std::string path = MakeScanSaveFileName(&dateText);
    // The data file first, then the entry that names it: an entry never
    // names a missing or half-written file.
    if (!WriteScanSaveFile(path))
        return false;
    std::vector<uint8_t> states(g_ScanRun.blockStateCount);
    for (uint32_t b = 0; b < g_ScanRun.blockStateCount; ++b)
        states[b] = GetBlockState(b);
    ScanSaveIdxEntry entry;
    BuildScanSaveIdxEntry(entry, scan->source, dateText, path,
                          ReadSuccessPercent(g_BlockReadCount.load(), g_BlockReadFailures.load()),
                          FormatScannedPercent(states.empty() ? nullptr : states.data(), states.size(),
                                               g_ScanRun.rangeStart.load(), g_ScanRun.rangeEnd.load()));
    if (!AppendScanSaveIdxEntry(entry)) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

bool SaveDiskScanData()
{
    RunStatePtr word = MakeRunState();
    std::thread worker([word] {
        ThreadScope scope(u"SaveDiskScanDataThread");
        word->store(SaveScanDataToFile() ? RUN_STATE_DONE : RUN_STATE_STOP);
    });
    if (g_progressRunner)
        g_progressRunner(*word);
    else
        WaitForWord(*word);
    worker.join();
    return word->load() == RUN_STATE_DONE;
}

bool LoadSavedScan(RunState& runState, const std::string& dataPath, WString& why)
{
    const ScanSaveLoadResult r = LoadScanSaveFile(runState, dataPath);
    why = ScanSaveLoadText(r);
    return r == SCAN_SAVE_LOADED;
}

void InstallScanSave()
{
    ScanSaveHooks hooks;
    hooks.find = &FindHook;
    hooks.load = &LoadSavedScan;
    hooks.save = &SaveDiskScanData;
    SetScanSaveHooks(hooks);
    // The run takes it only in the clone edition (ChooseScanRunMode).
    SetScanWorker(ScanRunMode::DiskClone, &DiskCloneHandThread);
}
