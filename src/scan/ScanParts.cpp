/*
 * Fills the scan's table of parts with the key builders, the follow-ups, the live-result steps and
 * the end-of-scan steps, then hands the table to SetScanParts. One call installs all of them
 * together.
 */
#include "scan/ScanParts.h"

#include "scan/carve/CarvedResults.h"
#include "scan/core/ScanHooks.h"
#include "scan/rebuild/ExfatKeys.h"
#include "scan/rebuild/FatRebuild.h"
#include "scan/rebuild/LiveResults.h"
#include "scan/rebuild/MftHits.h"
#include "scan/rebuild/MftRegions.h"
#include "scan/rebuild/PartAssembly.h"

void InstallScanParts()
{
    // Any member not assigned below keeps whatever default ScanParts gives it.
    ScanParts p;
    p.newMftRecordKey = &NewMftRecordKey;
    p.freeMftRecordKey = &FreeMftRecordKey;
    p.buildFatDirKey = &BuildFatDirKey;
    p.freeFatDirKey = &FreeFatDirKey;
    p.buildExfatPartKey = &BuildExfatPartKey;
    p.freeExfatPartKey = &FreeExfatPartKey;
    p.addMftHitRegion = &AddMftHitRegion;
    p.checkMftRunBefore = &CheckMftRunBefore;
    p.checkMftRunAfter = &CheckMftRunAfter;
    p.haveMftCandidateRegions = &HaveMftCandidateRegions;
    p.addNtfsPartsFromMftHits = &AddNtfsPartsFromMftHits;
    p.queueBootBlockFromMft = &QueueBootBlockFromMft;
    p.queueBootSectorNeighbours = &QueueBootSectorNeighbours;
    p.clearMftHitRegions = &ClearMftHitRegions;
    p.addPartFromBootSector = &AddPartFromBootSector;
    p.addBlockFinds = &AddBlockFindsToResult;
    p.addStoredFinds = &AddStoredFindsToResult;
    p.addFoundItem = &AddFoundItemToResult;
    p.assembleVolumes = &HandFileTagFinded;
    p.carvedFilesVolume = &BuildFindFileResult;
    // The table is taken as one value, so every member must be set before this call.
    SetScanParts(p);
}
