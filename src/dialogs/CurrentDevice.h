// The device record the window chose last: what the device page selected
// and the scan-range dialog narrowed, the source the found-file page, the
// copy-out and the preview name. Only the windows read it; the engine gets
// the record it acts on from its caller or from the scan's snapshot.
#pragma once

#include "device/PartInfo.h"

extern PartInfo g_CurrentDevice;
// Makes the record the window's choice; also sets the read-piece rule for it
// (UseReadChunksOf).
void SetCurrentDevice(const PartInfo& record);
// The same with a copy of the record without its tree: the scan start's way
// of choosing what the next run reads (a volume's tree stays with its list).
void SetCurrentDeviceRecord(const PartInfo& record);
