// The recycle-bin quick scan: no sector-by-sector reading. The volumes of the
// first fixed disk are parsed through their file systems and their deleted
// files (the recycle bins with their restored names among them) become the
// results; then the main window hears that the scan is complete.
#pragma once

#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

// The index of the first disk that is neither removable nor trimmed (an SSD
// with TRIM has dropped its deleted files' data); 0 when there is none.
size_t FindFirstFixedDisk(const PartInfoList& disks);
void QuickScanFixedDisk(ScanRunState* runState);
// The scan's thread procedure (SetQuickScanWorker).
int QuickScanThread(ScanRunState* runState);
