// Multi-sector structures (MFT records and index buffers) and the MFT record
// header. The update-sequence fix-up must run before anything else reads a
// record: the last two bytes of every 512-byte stride hold the sequence
// number on disk, and the real bytes wait in the update-sequence array.
#pragma once

#include <cstdint>
#include <span>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

enum class FixupResult {
    Ok,
    BadMagic,     // not the expected signature
    BadArray,     // update-sequence offset/count do not fit the buffer
    Torn,         // a stride does not end in the sequence number
};

// Applies the fix-up in place to a whole structure of `buffer.size()` bytes
// (a multiple of 512). The array's offset and count come from the header
// (0x04, 0x06); the count must be strides + 1. On Torn the strides already
// restored stay restored and the rest is untouched.
FixupResult ApplyFixup(std::span<uint8_t> buffer, uint32_t magic);

struct MftRecordHeader {
    uint16_t usaOffset = 0;
    uint16_t usaCount = 0;
    uint16_t sequence = 0;
    uint16_t linkCount = 0;
    uint16_t firstAttr = 0;
    uint16_t flags = 0;        // bit 0 in use, bit 1 directory
    uint32_t bytesUsed = 0;
    uint32_t bytesAllocated = 0;
    uint64_t baseRef = 0;      // 0 for a base record
    bool hasRecordNumber = false; // NTFS 3.1 headers carry it at 0x2C
    uint32_t recordNumber = 0;
    bool InUse() const { return flags & 1; }
    bool IsDir() const { return flags & 2; }
    bool IsExtension() const { return RefRecord(baseRef) != 0; }
};

// Decodes a fixed-up record's header. False when the signature is not
// "FILE" or the first attribute does not lie inside the record.
bool DecodeMftHeader(Bytes record, MftRecordHeader& out);

} // namespace kv::ntfs
