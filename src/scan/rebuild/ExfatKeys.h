// exFAT directory keys: the summary the deep scan keeps of every run of exFAT
// directory sectors it meets (where it lies, the cluster numbers, directory
// sizes and times it names, a few sampled entries), and the end-of-scan step
// that turns the keys into folders: parsed into a listed exFAT volume as lost
// folders, into volumes rebuilt from the keys alone (ExfatKeyGeometry.h), or
// into an extra volume of lost folders beside a listed one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "Base/RunState.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"
#include "scan/core/ScanTypes.h"

struct FileTagItem;

// The stored key is a 352-byte little-endian record (the detail of a
// directory hit, and a record of the saved-scan file).
constexpr size_t kExfatKeyBytes = 352;
constexpr uint32_t kExfatKeySamples = 24;

enum ExfatKeyKind : uint32_t {
    EXFAT_KEY_OTHER = 0,
    EXFAT_KEY_ROOT = 1, // the run starts with the label, bitmap and up-case entries
    EXFAT_KEY_DIR = 2,  // the run starts with a file entry set
};

// One sampled entry set: a subdirectory (kind STRUCT_EXFAT_DIR_ENTRY) or a
// file of one of the sampled types (kind = its type).
struct ExfatKeySample {
    uint8_t kind = 0;
    uint32_t firstCluster = 0;
    uint32_t size = 0; // low 32 bits of the valid data length
    uint32_t time = 0; // creation, PackedDateTime
};

struct ExfatPartKey {
    uint32_t kind = EXFAT_KEY_OTHER;
    uint64_t sector = 0;       // first sector of the run (absolute)
    uint32_t sectors = 0;      // sectors covered by its entries
    uint32_t earliestTime = 0; // earliest non-zero creation time; 0 = none
    uint32_t lowCluster = 0;   // lowest / highest first cluster of its entry sets
    uint32_t highCluster = 0;
    uint32_t dirSize = 0;      // smallest power-of-two subdirectory size (512 B .. 8 MiB); 0 = none
    uint32_t dirSizeCount = 0; // subdirectories of that size
    ExfatKeySample samples[kExfatKeySamples];
    uint32_t sampleCount = 0;
};

// The file types whose entries are sampled (and whose carved headers vote
// for a volume's heap position).
bool IsExfatSampleType(int type);

void EncodeExfatPartKey(const ExfatPartKey& key, std::span<uint8_t, kExfatKeyBytes> out);
// Reads a stored key (from a scan or a saved-scan file: not trusted): a
// sample count beyond 24 and a directory size that is not a power of two in
// range are dropped.
void DecodeExfatPartKey(std::span<const uint8_t, kExfatKeyBytes> in, ExfatPartKey& key);

// The key of the run of directory entries in bytes, starting at sector.
void MakeExfatPartKey(std::span<const uint8_t> bytes, uint64_t sector, ExfatPartKey& key);
void AddExfatKeySample(ExfatPartKey& key, uint32_t time, bool dir, bool deleted, uint32_t firstCluster, uint32_t size,
                       WStringView name);

using ExfatKeyList = std::vector<ExfatPartKey>;

// The keys of the directory hits that no parse has read yet, in hit order;
// false when there is none.
bool CollectExfatPartKeys(const std::vector<SectorInfo>& hits, ExfatKeyList& keys);
// Keeps the keys whose sector is not one of the removed keys' sectors.
void RemoveExfatKeys(ExfatKeyList& keys, const ExfatKeyList& removed);
// Keys that fit the listed volume as one of its directory clusters (moved
// out of keys); the time window holds unless hasPath.
bool SelectExfatKeysInPart(ExfatKeyList& keys, const PartInfo& part, bool hasPath, ExfatKeyList& out);
bool SelectExfatLostDirKeys(const PartInfo& part, ExfatKeyList& keys, ExfatKeyList& out);

// Reads the directory run at an absolute sector and walks it (and the folders
// below it) into the record under parentId; 0 when the run was parsed before
// or the scan was stopped.
int ParseExfatDirAtLba(RunState* runState, kv::SectorSource& dev, PartInfo& part, uint64_t sector, uint32_t sectors,
                       uint32_t parentId);

// Parses each key's run into the rebuilt record under a lost folder (a root
// run into the root when rootKeysIntoRoot; data starts relative to the
// record), then merges the lost folders and the folders found twice.
void ParseExfatKeysIntoRebuilt(RunState* runState, kv::SectorSource& dev, PartInfo& rebuilt,
                               std::span<const ExfatPartKey> keys, uint64_t heapStart, uint32_t spc,
                               bool rootKeysIntoRoot);

void ParseExfatKeysInParts(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys, PartInfoList& parts);
void AddExfatLostDirs(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys, PartInfoList& parts);
// The end-of-scan step over the scan's hits and the complete carved headers
// of the sampled types (sector, type, size): 0 when file-system parsing is
// off or no key was collected. The scan's own entry below takes both from
// the sector-information store.
int GetExfatPartInfo(RunState* runState, kv::SectorSource& dev, const std::vector<SectorInfo>& hits,
                     const std::vector<SectorInfo>& headerHits, PartInfoList& parts);

// ---- the scan's entries (ScanHooks.h)

// The key of an exFAT-directory hit, as the item's detail.
void BuildExfatPartKey(const uint8_t* bytes, uint64_t byteCount, FileTagItem& item);
void FreeExfatPartKey(void* key);
// The rebuild of lost exFAT volumes from directory keys.
void GetExfatPartInfo(ScanRunState& runState, DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out);
