#include "scan/ScanParts.h"

#include "scan/CarvedResults.h"
#include "scan/ExfatKeys.h"
#include "scan/FatRebuild.h"
#include "scan/LiveResults.h"
#include "scan/MftHits.h"
#include "scan/MftRegions.h"
#include "scan/PartAssembly.h"
#include "scan/ScanHooks.h"

void InstallScanParts()
{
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
    p.addFoundItem = &AddFoundItemToResult;
    p.assembleVolumes = &HandFileTagFinded;
    p.carvedFilesVolume = &BuildFindFileResult;
    SetScanParts(p);
}
