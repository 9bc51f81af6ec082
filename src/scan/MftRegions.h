// Candidate MFT regions of a running scan (blocks of MFT-record hits) and
// the hand-over of a finished run of them to the lost-NTFS rebuild. The
// entry points the classification calls are declared in ScanSeams.h.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/ScanTypes.h"

// Drops every region whose block lies in [first, last].
void RemoveMftHitRegions(uint64_t first, uint64_t last);
void ClearMftHitRegions();
// The hits that no parsed volume's $MFT explains; 1 when any.
int CollectRegionMftHits(std::vector<SectorInfo>& hits, std::vector<SectorInfo>& out);
