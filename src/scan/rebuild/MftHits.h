// MFT-record hits of the deep scan: the key each hit carries (parent, own
// number, name, mapping pairs, sizes, flags), the early read of the block
// that holds a lost table's volume start, and the test that a boot sector's
// $MFT really holds records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/DevHandle.h"
#include "scan/core/ScanTypes.h"

// The 45-byte key behind SectorInfo::detail of a STRUCT_FILE_RECORD hit (the
// saved-scan file stores the same layout): parent u32 @0, own record u32 @4,
// name block @8 (UTF-16, zero-terminated), mapping-pairs block @16, name
// characters u16 @24, pair bytes u16 @26, data size u64 @28, allocated size
// u64 @36, flags u8 @44.
enum MftKeyFlag : uint8_t {
    MFT_KEY_IN_USE = 1,
    MFT_KEY_DIR = 2,
    MFT_KEY_RESIDENT = 4,
    MFT_KEY_INDEX_ALLOC = 8,
    MFT_KEY_PACKED_DATA = 16, // $DATA compressed or sparse: allocated in units, not clusters
    MFT_KEY_EXTENSION = 32,   // an extension record: parent is its base record, no name
    MFT_KEY_ATTR_LIST = 64,   // an attribute list: the runs may go on in extension records
};

struct MftKeyView {
    uint32_t parent = 0;
    uint32_t record = 0;
    const char16_t* name = nullptr;
    const uint8_t* pairs = nullptr;
    uint16_t nameChars = 0;
    uint16_t pairBytes = 0;
    uint64_t dataSize = 0;
    uint64_t allocatedSize = 0;
    uint8_t flags = 0;
    bool IsInUseDir() const { return (flags & (3 | MFT_KEY_EXTENSION)) == 3; }
    bool IsInUseFile() const { return (flags & (3 | MFT_KEY_EXTENSION)) == 1; }
    bool IsExtension() const { return flags & MFT_KEY_EXTENSION; }
    std::span<const uint8_t> Pairs() const { return {pairs, pairs ? pairBytes : 0u}; }
};
// False when the hit has no key.
bool ReadMftKey(const SectorInfo& hit, MftKeyView& out);

// Fills the zeroed key of the hit from a fixed-up record of 1024 bytes;
// false when the record is not "FILE", or is a base record without
// $STANDARD_INFORMATION or a usable name (the key may then hold blocks that
// FreeMftRecordKey frees). An extension record keys its base record as
// parent: the rebuild finds a file's runs in it.
bool FillMftRecordKey(SectorInfo& hit, std::span<const uint8_t> record);

// Reads `count` records of 2 sectors from `sector` into buf (count x 1024
// bytes) and fixes each up; unreadable sectors read as zeros. False when no
// sector could be read.
bool ReadMftRecords(DevHandle& handle, uint8_t* buf, uint64_t sector, uint32_t count);
// Whether more than 16 of the 64 records at the $MFT cluster of an NTFS
// volume whose boot sector lies at `sector` carry their own numbers.
bool CheckNtfsMftSample(DevHandle& handle, const uint8_t* boot, uint64_t sector);

// Groups of consecutive records in one block's hits (QueueBootBlockFromMft).
struct MftGroup {
    uint32_t first = 0;   // index of its first hit
    uint32_t count = 0;
    uint64_t sector = 0;  // of the first hit
    bool headedByMft = false;
};
std::vector<MftGroup> GroupMftHits(const std::vector<SectorInfo>& entries);
// The first sector of the volume a group headed by $MFT belongs to, with c
// sectors per cluster; false when it cannot be told.
bool MftStartFromGroup(const std::vector<SectorInfo>& entries, MftGroup group, uint32_t c, uint64_t& start);
// The sectors QueueBootBlockFromMft queues for one block's hits.
std::vector<uint64_t> BootSectorsFromMftHits(const std::vector<SectorInfo>& entries);

// ---- the scan's entries (ScanHooks.h)

// The key of an MFT-record hit: parent record (0), own record (4), name and
// mapping-pair blocks (8, 16), lengths, sizes and flags (44); ReadMftKey reads
// it. The key builder runs on the scan worker alone, one hit at a time in
// sector order: it may allocate and keep state without locks.
constexpr size_t kMftRecordKeyBytes = 45;
// Fills the zeroed key at entry.detail from the record; false when the
// record is not usable. The scan's block is only read.
bool BuildMftRecordKey(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock, const uint8_t* sector);
// The same with the key allocated here (freed again when the record is not
// usable): the classification's entry.
bool NewMftRecordKey(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock, const uint8_t* sector);
void FreeMftRecordKey(void* key);
// The boot block an MFT hit points at, queued for an early read.
void QueueBootBlockFromMft(const std::vector<SectorInfo>& entries);
