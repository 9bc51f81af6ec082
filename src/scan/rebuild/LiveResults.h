// Results the user browses while the scan reads (LiveResults.cpp): the
// device's live volumes at the start, the carved files of a resumed scan's
// store, volumes from the boot-sector hits, and each classified block's
// carved files.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/core/ScanTypes.h"

void AddRealPartInfo(ScanRunState& runState);
void PublishSectorInfoBlocks();
void AnalyseBootSectorTags(ScanRunState& runState);
// 1 when the hit was handled (its volume added now or before), 0 when its
// volume was refused.
int AddPartFromBootSector(ScanRunState& runState, const uint8_t* sector, uint64_t lba, int kind);
