// Candidate MFT regions of a running scan (blocks of MFT-record hits) and
// the hand-over of a finished run of them to the lost-NTFS rebuild.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/core/ScanTypes.h"

// Drops every region whose block lies in [first, last].
void RemoveMftHitRegions(uint64_t first, uint64_t last);
void ClearMftHitRegions();
// The hits that no parsed volume's $MFT explains; 1 when any.
int CollectRegionMftHits(std::vector<SectorInfo>& hits, std::vector<SectorInfo>& out);

// ---- the scan's entries (ScanHooks.h): the classification's follow-ups

// Regions of MFT-record hits, the records around them and the neighbours of
// boot-sector hits.
void AddMftHitRegion(uint64_t blockLba, int mftHits, const std::vector<SectorInfo>& entries);
// MFT runs around the block: 1 when AddNtfsPartsFromMftHits should run.
int CheckMftRunBefore(uint64_t blockLba, std::vector<SectorInfo>& hits);
int CheckMftRunAfter(uint64_t blockLba, std::vector<SectorInfo>& hits);
bool HaveMftCandidateRegions();
void AddNtfsPartsFromMftHits(ScanRunState& runState, std::vector<SectorInfo>& hits);
void QueueBootSectorNeighbours(const std::vector<SectorInfo>& entries);
