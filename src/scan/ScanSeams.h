// Where the scan meets the pieces built around it: the saved-scan hooks, the
// per-hit key builders and follow-ups the classification calls (each defined
// next to its own rebuild), the lost-volume rebuilds at the end of a scan and
// the workers of the other kinds of run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "scan/ScanTypes.h"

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

// ---- the details of structure hits (SectorInfo::detail)
// The key builders run on the scan worker alone, one hit at a time in sector
// order (never on the classification helpers): they may allocate and keep
// state without locks.

// The key of an MFT-record hit: parent record (0), own record (4), name and
// mapping-pair blocks (8, 16), lengths, sizes and flags (44); scan/MftHits.h
// reads and fills it. entry.detail points at a zeroed key; false when the
// record is not usable. The scan's block is only read.
constexpr size_t kMftRecordKeyBytes = 45;
bool BuildMftRecordKey(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock, const uint8_t* sector);
void FreeMftRecordKey(void* key);
// The key of a FAT-directory hit (scan/FatRebuild.h); false, with the kind
// set to STRUCT_NONE, when the sector is no directory sector.
bool BuildFatDirKey(SectorInfo& entry, const uint8_t* sector);
void FreeFatDirKey(void* key);
// The key of an exFAT-directory hit (scan/ExfatKeys.h).
void BuildExfatPartKey(const uint8_t* bytes, uint64_t byteCount, FileTagItem& item);
void FreeExfatPartKey(void* key);

// ---- follow-ups while the scan runs

// The deep-analysis follow-ups (scan/MftRegions.cpp, scan/MftHits.cpp):
// regions of MFT-record hits, the records around them, the boot block an MFT
// hit points at, the neighbours of boot-sector hits.
void AddMftHitRegion(uint64_t blockLba, int mftHits, const std::vector<SectorInfo>& entries);
// MFT runs around the block: 1 when AddNtfsPartsFromMftHits should run.
int CheckMftRunBefore(uint64_t blockLba, std::vector<SectorInfo>& hits);
int CheckMftRunAfter(uint64_t blockLba, std::vector<SectorInfo>& hits);
bool HaveMftCandidateRegions();
void AddNtfsPartsFromMftHits(ScanRunState& runState, std::vector<SectorInfo>& hits);
void QueueBootBlockFromMft(const std::vector<SectorInfo>& entries);
void QueueBootSectorNeighbours(const std::vector<SectorInfo>& entries);

// ---- lost volumes at the end of a scan

// The rebuild of lost NTFS volumes from MFT-record hits (scan/LostNtfs.cpp).
void FindFileByFragFileSys(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                           std::vector<SectorInfo>& tags);
// FAT volumes from directory hits (scan/FatRebuild.cpp): lost folders for the
// FAT volumes in out, rebuilt volumes appended to it.
void RebuildFatFromHits(DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out);
// The rebuild of lost exFAT volumes from directory keys.
void GetExfatPartInfo(ScanRunState& runState, DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out);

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
