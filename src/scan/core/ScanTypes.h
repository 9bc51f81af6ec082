// Shared types of the deep scan: the classified-sector record, the kinds it
// carries, block states, run states, the deep-scan parameters and what one
// run scans.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Base/RunState.h"
#include "Base/WorkerRegistry.h"
#include "config/EngineOptions.h"
#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "nodestore/FileTypeId.h"

// A deep scan works on blocks of kBlockSectors (device/DevHandle.h) on a grid
// that starts at sector 0 of the device; every per-block table is indexed by
// sector / kBlockSectors.
constexpr uint32_t kBlockBytes = kBlockSectors * kSectorBytes; // 0x800000
// Site tag of the scan's detail blocks (SectorInfo::detail) in the tracked
// allocator.
constexpr uint16_t kMemTagScanDetail = 401;

// Structure kinds (StructKind) and FILE_TYPE_UNKNOWN share the kind byte of a
// SectorInfo with the file types.
// Kinds below this are file types found by their header.
constexpr int kFirstNonFileKind = FILE_TYPE_COUNT;

// One classified sector. The saved-scan file stores these fields in this order.
#pragma pack(push, 1)
struct SectorInfo {
    uint8_t kind = 0;     // file type 0-176, video kind 200-208, StructKind
    uint8_t subKind = 0;  // ExtentReadResult of the entry's item for files
    uint64_t sector = 0;  // absolute LBA on the device
    uint64_t value = 0;   // file size in bytes, or the measured structure size
    uint64_t detail = 0;  // owned block (pointer) or an inline value, by kind
};
#pragma pack(pop)
static_assert(sizeof(SectorInfo) == 26, "SectorInfo is a 26-byte record");

// Block states of the block state map.
enum BlockState : uint8_t {
    BLOCK_PENDING = 0,
    BLOCK_CLAIMED = 1,
    BLOCK_DONE = 2,
};

// The scan's run word. The scan progress panel owns it; every scan thread
// gets its address and polls it.
using ScanRunState = RunState;

// Scan operations of a device record that make a free-space run.
constexpr int kScanOpDeletedFiles = 2;
constexpr int kScanOpRecycleBin = 5;
inline bool IsFreeSpaceScanOp(int op) { return op == kScanOpDeletedFiles || op == kScanOpRecycleBin; }

// Scan region, priority region and the twelve options of a deep scan.
#pragma pack(push, 1)
struct DeepScanParams {
    uint64_t scanFirstSector = 0;
    uint64_t scanSectorCount = 0;
    uint64_t priorityFirstSector = 0;
    uint64_t priorityLength = 0;
    uint8_t ClusterAlignedStarts = 0;
    uint8_t ShowAllFiles = 0;
    uint8_t AnalyseFat = 0;
    uint8_t AnalyseNtfs = 0;
    uint8_t AnalyseExfat = 0;
    uint8_t AnalyseGpt = 0;
    uint8_t RereadFailedReads = 0;
    uint8_t ExactOfficeAnalysis = 0;
    uint8_t FixIllegalNames = 0;
    uint8_t DropKnownFiles = 0;
    uint8_t ShowWhileScanning = 0;
    uint8_t DeepAnalysis = 0;
};
#pragma pack(pop)
static_assert(sizeof(DeepScanParams) == 44, "DeepScanParams is a 44-byte record");

// What one run scans, taken once at its start and never changed: the device
// record without its tree (the region clipped to the device), its path for
// open(), the parameters and the settings. Every step of the run reads this,
// not the window's device record or the current settings, which may change
// meanwhile.
struct ScanSnapshot {
    PartInfo source;
    std::string devicePath; // source.devicePath in UTF-8
    DeepScanParams params;
    kv::EngineOptions options;
    bool fatDirCheck = false; // FatDirCheckFor(source): the FAT directory-sector test runs
};
using ScanSnapshotPtr = std::shared_ptr<const ScanSnapshot>;

// Counters of the file-system parsers during a run (phase 1).
struct ScanStats {
    int32_t phase = PHASE_PARSE;
    int32_t second = 0;
    uint32_t files = 0, folders = 0, deletedFiles = 0, deletedFolders = 0;
};

// Progress of a deep scan (phase 2) as the worker keeps it; published as a
// ProgressInfo.
enum DeepScanCounter : int {
    COUNT_FILE_HEADERS = 0,
    COUNT_EBR,
    COUNT_NTFS_DBR,
    COUNT_FAT_DBR,
    COUNT_EXFAT_DBR,
    COUNT_FILE_RECORD,
    COUNT_FAT_DIR,
    COUNT_DIR_ENTRY,
    COUNT_EXFAT_DIR_ENTRY,
    COUNT_DEEP_SCAN_COUNTERS
};
struct DeepScanProgress {
    int32_t phase = PHASE_DEEP_SCAN;
    int32_t second = 0;
    uint64_t totalSectors = 0;
    uint64_t doneSectors = 0;
    int32_t counters[COUNT_DEEP_SCAN_COUNTERS] = {};
};

// The counter of the progress record a kind is counted in, or -1.
inline int DeepScanCounterOfKind(int kind)
{
    if (kind < kFirstNonFileKind)
        return COUNT_FILE_HEADERS;
    switch (kind) {
    case STRUCT_EBR: return COUNT_EBR;
    case STRUCT_NTFS_DBR: return COUNT_NTFS_DBR;
    case STRUCT_FAT16_DBR:
    case STRUCT_FAT32_DBR: return COUNT_FAT_DBR;
    case STRUCT_EXFAT_DBR: return COUNT_EXFAT_DBR;
    case STRUCT_FILE_RECORD: return COUNT_FILE_RECORD;
    case STRUCT_FAT_DIR: return COUNT_FAT_DIR;
    case STRUCT_DIR_ENTRY: return COUNT_DIR_ENTRY;
    case STRUCT_EXFAT_DIR_ENTRY: return COUNT_EXFAT_DIR_ENTRY;
    default: return -1;
    }
}
