// Steps of a scan run that belong to neighbouring pieces of the scan engine:
// the deep-analysis follow-ups (MFT regions, boot-sector neighbours), the live
// results during the scan, and the carved-file results at its end.
// ScanFollowUps.cpp holds stand-ins that do nothing; the pieces that build
// these steps replace that file and keep the declarations.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/ScanDeps.h"
#include "scan/ScanTypes.h"

// Deep-analysis follow-ups during the scan.
void ClearDeepAnalysisLists();
void AddMftHitRegion(uint64_t blockLba, int mftHits, const std::vector<SectorInfo>& entries);
// MFT runs around the block: 1 when AddNtfsPartsFromMftHits should run.
int CheckMftRunBefore(uint64_t blockLba, std::vector<SectorInfo>& hits);
int CheckMftRunAfter(uint64_t blockLba, std::vector<SectorInfo>& hits);
bool HaveMftCandidateRegions();
void AddNtfsPartsFromMftHits(ScanRunState& runState, std::vector<SectorInfo>& hits);
void QueueBootSectorNeighbours(const std::vector<SectorInfo>& entries);

// Live results during the scan.
void AddRealPartInfo(ScanRunState& runState);
void AddPartFromBootSector(ScanRunState& runState, const uint8_t* sector, uint64_t lba, int kind);
void AddBlockFindsToResult(uint64_t blockLba, const std::vector<SectorInfo>& entries);

// The end of a finished scan (HandFoundInfo, SetScanResults) is declared in
// scan/CarvedResults.h.
