// Stand-ins: no follow-ups during the scan and no live results yet. The
// end-of-scan steps are in CarvedResults.cpp and PartAssembly.cpp.
#include "scan/ScanFollowUps.h"

void AddMftHitRegion(uint64_t, int, const std::vector<SectorInfo>&) {}
int CheckMftRunBefore(uint64_t, std::vector<SectorInfo>&) { return 0; }
int CheckMftRunAfter(uint64_t, std::vector<SectorInfo>&) { return 0; }
bool HaveMftCandidateRegions() { return false; }
void AddNtfsPartsFromMftHits(ScanRunState&, std::vector<SectorInfo>&) {}
void QueueBootSectorNeighbours(const std::vector<SectorInfo>&) {}
void AddRealPartInfo(ScanRunState&) {}
void AddPartFromBootSector(ScanRunState&, const uint8_t*, uint64_t, int) {}
void AddBlockFindsToResult(uint64_t, const std::vector<SectorInfo>&) {}
