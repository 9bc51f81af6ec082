// Where the scan's core meets the pieces built on it: the saved-scan hooks,
// the workers of the other kinds of run, and the table of the parts above
// the core (carving, rebuild, video) that the classification, the sector
// store and the end of a run call. InstallEngine fills all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

struct FileTagItem;

// ---- saved scans

// The saved-scan layer (ScanSave/, installed by InstallEngine). Without it
// no saved scan is offered and none is written.
struct ScanSaveHooks {
    // The saved scan to resume for the device (its own, or one the user
    // takes); false for a new scan.
    bool (*find)(const ScanSnapshot& scan, std::string& dataPath) = nullptr;
    // Loads it into the store, the block state map and the cursor and range;
    // false with the reason (a language text) in why.
    bool (*load)(ScanRunState& runState, const std::string& dataPath, WString& why) = nullptr;
    bool (*save)() = nullptr;
};
void SetScanSaveHooks(const ScanSaveHooks& hooks);
const ScanSaveHooks& GetScanSaveHooks();

// ---- the parts above the core

// Each entry names the function that fills it. An empty entry does nothing
// (a build without that part): no key, no follow-up, no volume.
struct ScanParts {
    // The keys of structure hits (SectorInfo::detail), built on the scan
    // worker one hit at a time and freed with the store.
    // A zeroed MFT-record key filled from the record (MftHits.h:
    // NewMftRecordKey); false when the record is not usable.
    bool (*newMftRecordKey)(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock,
                            const uint8_t* sector) = nullptr;
    void (*freeMftRecordKey)(void* key) = nullptr;            // FreeMftRecordKey
    bool (*buildFatDirKey)(SectorInfo& entry, const uint8_t* sector) = nullptr; // BuildFatDirKey (FatRebuild.h)
    void (*freeFatDirKey)(void* key) = nullptr;               // FreeFatDirKey
    void (*buildExfatPartKey)(const uint8_t* bytes, uint64_t byteCount,
                              FileTagItem& item) = nullptr;   // BuildExfatPartKey (ExfatKeys.h)
    void (*freeExfatPartKey)(void* key) = nullptr;            // FreeExfatPartKey

    // Follow-ups while the scan runs (MftRegions.h, MftHits.h, LiveResults.h,
    // CarvedResults.h).
    void (*addMftHitRegion)(uint64_t blockLba, int mftHits, const std::vector<SectorInfo>& entries) = nullptr;
    int (*checkMftRunBefore)(uint64_t blockLba, std::vector<SectorInfo>& hits) = nullptr;
    int (*checkMftRunAfter)(uint64_t blockLba, std::vector<SectorInfo>& hits) = nullptr;
    bool (*haveMftCandidateRegions)() = nullptr;
    void (*addNtfsPartsFromMftHits)(ScanRunState& runState, std::vector<SectorInfo>& hits) = nullptr;
    void (*queueBootBlockFromMft)(const std::vector<SectorInfo>& entries) = nullptr;
    void (*queueBootSectorNeighbours)(const std::vector<SectorInfo>& entries) = nullptr;
    void (*clearMftHitRegions)() = nullptr;
    int (*addPartFromBootSector)(ScanRunState& runState, const uint8_t* sector, uint64_t lba, int kind) = nullptr;
    void (*addBlockFinds)(uint64_t blockLba, const std::vector<SectorInfo>& entries) = nullptr; // AddBlockFindsToResult
    // The carved files the store holds for a run of adjacent blocks (a
    // resumed scan), block by block in one batch (AddStoredFindsToResult).
    void (*addStoredFinds)(uint64_t firstBlock, uint64_t blockCount) = nullptr;
    void (*addFoundItem)(const FileTagItem& item) = nullptr;  // AddFoundItemToResult

    // The end of a scan: the volumes of the device with the lost ones
    // rebuilt (PartAssembly.h: HandFileTagFinded), and the volume of the
    // carved files among them (CarvedResults.h: BuildFindFileResult).
    int (*assembleVolumes)(ScanRunState& runState, const PartInfo& device, std::vector<SectorInfo>& tags,
                           PartInfoList& out) = nullptr;
    int (*carvedFilesVolume)(const WString& devicePath, std::vector<SectorInfo>& tags,
                             PartInfoList& volumes) = nullptr;
};
void SetScanParts(const ScanParts& parts);
const ScanParts& GetScanParts();

// ---- other kinds of run

// The workers of the other kinds of run: the camera-video fragment scans
// and the disk clone, registered by InstallEngine; a mode without a worker
// runs the normal scan.
enum class ScanRunMode { Normal, MovFragRecovery, MtsFragRecovery, DiskClone };
using ScanWorkerFn = int (*)(ScanRunState* runState);
void SetScanWorker(ScanRunMode mode, ScanWorkerFn worker);
ScanWorkerFn GetScanWorker(ScanRunMode mode);
// The recycle-bin quick scan's thread procedure (InstallEngine registers
// QuickScanThread); without one, a recycle-bin source runs the deep scan of
// the volume holding it.
void SetQuickScanWorker(ScanWorkerFn worker);
ScanWorkerFn GetQuickScanWorker();
