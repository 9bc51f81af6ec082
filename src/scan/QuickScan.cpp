#include "scan/QuickScan.h"

#include <mutex>

#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/FsDetect.h"
#include "device/DevEnum.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"

size_t FindFirstFixedDisk(const PartInfoList& disks)
{
    for (size_t i = 0; i < disks.size(); ++i)
        if (!disks[i].removable && !disks[i].trimEnabled)
            return i;
    return 0;
}

void QuickScanFixedDisk(ScanRunState* runState)
{
    PartInfoList volumes, disks;
    {
        std::lock_guard lock(g_DevListLock);
        volumes = g_VolumeList;
        disks = g_DiskList;
    }
    // The disk's own number: numbers skip the disks that could not be opened.
    const size_t d = FindFirstFixedDisk(disks);
    const int32_t diskNumber = d < disks.size() ? disks[d].diskNumber : 0;
    const ScanSnapshotPtr scan = CurrentScan();
    const kv::ParseEnv env = ScanParseEnv(*scan);
    // A scan that finds nothing must not leave the last scan's results.
    g_ResultSet.SetSourceDevice(scan->source);
    g_ResultSet.Reset(runState, 0);
    bool shown = false;
    for (PartInfo& v : volumes) {
        if (kv::IsStopRequested(runState))
            break;
        if (v.diskNumber != diskNumber || v.removable || v.volumePath.empty())
            continue;
        v.scanOp = 8;
        // The results read from the volume's device from here on.
        g_ResultSet.SetSourceDevice(v);
        g_SmallReadChunks.store(0);
        if (!ParseFileSysByType(runState, v, env))
            continue;
        v.isVolume = 1;
        PartInfoList found;
        AddScanPart(2, &v, &found, scan->options.noPickFile);
        for (PartInfo& record : found) {
            g_ResultSet.AddPartResultChecked(runState, record, 1);
            if (!shown && g_ResultSet.EntryCount() > RESULT_ENTRY_FIRST_PART) {
                shown = true;
                g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, 4, 0);
            }
        }
    }
}

int QuickScanThread(ScanRunState* runState)
{
    {
        // Registered like every scan worker, so that no other scan starts
        // while this one changes the current device and the results.
        ThreadScope scope(u"QuickScanThread");
        QuickScanFixedDisk(runState);
    }
    // Finished like a deep scan, so that nothing waits for it any more, and
    // done before its message, so that a stop after it leaves it done.
    EndScanWhole(*runState);
    GetScanHost().SendMainMessage(WM_SCAN_COMPLETE, *runState);
    return 0;
}
