// The deep scan of an image as the window starts it: the default parameters
// taken without asking, the image as the run's source, the driver run to its
// end under the benchmark's host.
#pragma once

#include <chrono>
#include <thread>

#include "device/PartInfo.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"

// Seconds of the run; started, when given, receives the moment the driver
// started (for figures the host takes along the way).
inline double RunImageScan(PartInfo& image, ScanHost& host,
                           std::chrono::steady_clock::time_point* started = nullptr)
{
    image.scanOp = 1; // a deep scan
    g_AskDeepScanParams = 0;
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(image);
    CheckLowMemoryMode(image);
    TakeScanSnapshot(image);
    ScanHost* previous = SetScanHost(&host);
    ScanRunState runState{RUN_STATE_RUN};
    const auto start = std::chrono::steady_clock::now();
    if (started)
        *started = start;
    std::thread driver = StartDiskScanThread(runState);
    driver.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    SetScanHost(previous);
    return seconds;
}
