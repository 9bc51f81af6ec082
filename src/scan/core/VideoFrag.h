// The pieces of camera videos that the video fragment scans record, and
// their records. A piece is a SectorInfo whose kind is a VideoFragKind
// (nodestore/FileTypeId.h); its
// detail is one of the records below (tracked blocks, freed with the entry
// by FreeVideoFragDetail). The saved-scan file stores these records as laid
// out here.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/core/ScanTypes.h"

// The kinds whose detail is an offset list (FragEntryList).
inline bool IsVideoOffsetListKind(int kind)
{
    return (kind >= VIDEO_MDAT_RUN && kind <= VIDEO_START_CODE_OFFSETS) || kind == VIDEO_NAL_LEN_OFFSETS;
}

// CountedU32Array: one tracked block {u32 count, count x u32, 5 spare bytes}.
// FragEntryList: one tracked block {u32 capacity, u32 count, capacity x
// pointer to a CountedU32Array}.
using CountedU32Array = uint8_t;
using FragEntryList = uint8_t;

// The array of values, or null when fewer than minCount (a count of 0 is
// never stored).
CountedU32Array* ToCountedU32Array(const std::vector<uint32_t>& values, uint32_t minCount);
uint32_t CountedU32Count(const CountedU32Array* a);
uint32_t CountedU32At(const CountedU32Array* a, uint32_t index);
// Appends, creating the list (capacity 100) or growing it by half.
FragEntryList* AppendFragEntry(FragEntryList* list, CountedU32Array* item);
uint32_t FragEntryCount(const FragEntryList* list);
const CountedU32Array* FragEntryAt(const FragEntryList* list, uint32_t index);
void FreeFragEntryList(FragEntryList* list);
// Every value of every array, in order.
void FragEntryValues(const FragEntryList* list, std::vector<uint64_t>& out);

#pragma pack(push, 1)
struct MoovRecord {
    uint64_t position = 0;      // absolute byte position of the atom on the device
    uint32_t atomSize = 0;
    uint32_t creationTime = 0;  // PackedDateTime, local time
    uint8_t reserved[32] = {};
    uint32_t durationSeconds = 0;
    uint64_t sampleOffsets = 0; // FragEntryList* of one array: the file offset of every video sample
};
struct MdatRecord {
    uint64_t position = 0; // absolute byte position of the atom
    uint64_t size = 0;     // 64-bit size when the size field is 1
};
struct MtsFragRecord {
    int32_t mode = 0;             // 0 searching, 1 opened at a stream start, 2 opened elsewhere
    uint64_t firstLba = 0;
    uint32_t firstPacketOffset = 0; // 0, 64 or 128
    uint64_t endOffset = 0;         // bytes from firstLba to the fragment's end
    int32_t firstCounter[4] = {-1, -1, -1, -1};
    uint64_t endLba = 0;            // first sector after the fragment
    uint32_t validBytes = 0;
    int32_t lastCounter[4] = {-1, -1, -1, -1};
};
#pragma pack(pop)
static_assert(sizeof(MoovRecord) == 60, "MoovRecord is a 60-byte record");
static_assert(sizeof(MdatRecord) == 16, "MdatRecord is a 16-byte record");
static_assert(sizeof(MtsFragRecord) == 68, "MtsFragRecord is a 68-byte record");

template <class T>
T* VideoDetail(const SectorInfo& e)
{
    return reinterpret_cast<T*>(uintptr_t(e.detail));
}
// A tracked copy of the record.
template <class T>
uint64_t NewVideoDetail(const T& record);

// Frees the detail of a video entry (the lists inside it too).
void FreeVideoFragDetail(SectorInfo& entry);
