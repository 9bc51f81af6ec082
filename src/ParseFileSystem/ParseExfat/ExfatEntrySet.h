// exFAT directory entries: the type tests, the entry-set checksum, the
// decoder of a file's entry set that the parser lists from, and the
// validators of directory sectors that the deep scan's recogniser asks.
// Both read entries through the layout in ExfatRaw.h.
#pragma once

#include "Base/DateTime.h"
#include "ParseFileSystem/ParseExfat/ExfatRaw.h"
#include "platform/Utf.h"

#include <cstdint>
#include <span>

struct FileNode;

// Type tests that take an entry in use or deleted alike.
inline bool IsExfatLabelType(uint8_t t) { return (t | kv::exfatraw::kInUse) == kv::exfatraw::kLabelEntry; }
inline bool IsExfatFileType(uint8_t t) { return (t | kv::exfatraw::kInUse) == kv::exfatraw::kFileEntry; }
inline bool IsExfatStreamType(uint8_t t) { return (t | kv::exfatraw::kInUse) == kv::exfatraw::kStreamEntry; }
inline bool IsExfatNameType(uint8_t t) { return (t | kv::exfatraw::kInUse) == kv::exfatraw::kNameEntry; }

// The checksum of an entry set of secondaryCount + 1 entries, with every
// type byte taken as in use (a deletion clears that bit only).
uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t secondaryCount);

// A file's entry set as the parser uses it.
struct ExfatFileSet {
    bool deleted = false;
    bool dir = false;
    bool contiguous = false;    // the stream says its clusters follow one another
    uint32_t firstCluster = 0;
    uint64_t validLength = 0;
    PackedDateTime created = 0;
    PackedDateTime modified = 0;
    WString name;               // cut at the stream's name length and at 259 characters
};
// The entry set that starts at the first entry of `entries`: the number of
// entries it takes, or 0 when no sound set starts there (not a file entry,
// fewer than two secondaries, cut by the end of the span, a wrong checksum,
// or no stream extension next).
size_t DecodeExfatFileSet(std::span<const uint8_t> entries, ExfatFileSet& out);
// The creation and modification times of a file entry.
void SetExfatNodeTimes(const uint8_t* fileEntry, FileNode& node);

// A volume label entry (in use): 1 and its text when it holds at most 15
// characters.
int DecodeExfatLabel(const uint8_t* entry, WString& label);

// Sector validators (512 bytes): complete sets from a slot on, and the order
// of one set that runs past the sector's end.
int CheckExfatEntrySets(const uint8_t* sector, int startSlot);
int CheckExfatSetOrder(const uint8_t* sector);
// Entry 0 a label, 1 the bitmap, 2 the up-case table, then sound sets.
int IsExfatRootStart(const uint8_t* sector);
