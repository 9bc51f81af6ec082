// One FAT directory entry decoded from its 32 bytes, and the rules of a
// single entry that the directory-sector recogniser and the parser share.
#pragma once

#include "Base/ByteOrder.h"
#include "Base/DateTime.h"
#include "ParseFileSystem/FatRaw.h"

#include <cstdint>

struct FatDirEntry {
    uint8_t first = 0;       // the name's first byte: end, deleted or a character
    uint8_t attr = 0;
    uint8_t caseFlags = 0;
    uint8_t checksum = 0;    // a long-name piece's checksum of its short name
    uint16_t createTime = 0;
    uint16_t createDate = 0;
    uint16_t accessDate = 0;
    uint16_t modifyTime = 0;
    uint16_t modifyDate = 0;
    uint16_t clusterHigh = 0;
    uint16_t clusterLow = 0;
    uint32_t size = 0;

    bool IsEnd() const { return first == kv::fatraw::kEndOfDir; }
    bool IsDeleted() const { return first == kv::fatraw::kDeleted; }
    bool IsLongName() const { return attr == kv::fatraw::kAttrLongName; }
    bool IsDir() const { return (attr & kv::fatraw::kAttrDir) != 0; }
    // A live long-name piece's number without the last-piece bit; above
    // kLfnMaxPieces when the first byte cannot start one (bit 7 set).
    uint8_t LfnOrdinal() const { return (first & 0x80) ? 0xFF : first & kv::fatraw::kLfnOrdinalMask; }
    bool IsLfnOrdinalValid() const { return LfnOrdinal() <= kv::fatraw::kLfnMaxPieces; }
    // A volume label as the recogniser takes it (archive bit allowed).
    bool IsLabel() const
    {
        return attr == kv::fatraw::kAttrLabel || attr == (kv::fatraw::kAttrLabel | kv::fatraw::kAttrArchive);
    }
    // The first cluster as FAT32 keeps it: the top four bits are not part of it.
    uint32_t Cluster32() const { return (uint32_t{clusterHigh} << 16 | clusterLow) & kv::fatraw::kFat32EntryMask; }
    // The first cluster on a volume of that type (FAT16 has no high word).
    uint32_t Cluster(bool fat16) const { return fat16 ? clusterLow : Cluster32(); }
};

// entry: the 32 bytes of one entry (a shorter span reads as zeros).
inline FatDirEntry DecodeFatDirEntry(kv::ByteSpan entry)
{
    namespace r = kv::fatraw;
    FatDirEntry d;
    d.first = kv::ReadU8(entry, r::kName);
    d.attr = kv::ReadU8(entry, r::kAttr);
    d.caseFlags = kv::ReadU8(entry, r::kCaseFlags);
    d.checksum = kv::ReadU8(entry, r::kLfnChecksum);
    d.createTime = kv::ReadLe16(entry, r::kCreateTime);
    d.createDate = kv::ReadLe16(entry, r::kCreateDate);
    d.accessDate = kv::ReadLe16(entry, r::kAccessDate);
    d.clusterHigh = kv::ReadLe16(entry, r::kClusterHigh);
    d.modifyTime = kv::ReadLe16(entry, r::kModifyTime);
    d.modifyDate = kv::ReadLe16(entry, r::kModifyDate);
    d.clusterLow = kv::ReadLe16(entry, r::kClusterLow);
    d.size = kv::ReadLe32(entry, r::kSize);
    return d;
}
inline FatDirEntry DecodeFatDirEntry(const uint8_t* entry)
{
    return DecodeFatDirEntry(kv::ByteSpan(entry, kv::fatraw::kEntryBytes));
}

// A FAT date and time word (exFAT keeps the same pair); 0 for date 0.
PackedDateTime FatDateTime(uint16_t date, uint16_t time);

// The checksum a long name carries of the 11 bytes of its short name.
uint8_t FatShortNameChecksum(const uint8_t* entry);

// Single 32-byte entries.
int IsValidShortEntry(const uint8_t* entry);
int IsValidLabelEntry(const uint8_t* entry);
int AreFatEntryTimesValid(const uint8_t* entry);
int IsValidFatTime(uint16_t time);
