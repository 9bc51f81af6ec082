// Byte offsets and marks of the FAT directory entry (32 bytes, short 8.3
// entries and long-name pieces alike) and of the FAT itself, all
// little-endian. The boot sector's fields are in BootSectorRaw.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::fatraw {

constexpr size_t kEntryBytes = 32;

// Short (8.3) entry.
constexpr size_t kName = 0;         // u8[8], blank-padded
constexpr size_t kExt = 8;          // u8[3], blank-padded
constexpr size_t kAttr = 11;        // u8
constexpr size_t kCaseFlags = 12;   // u8: lower-case bits of the name's parts
constexpr size_t kCreateTime = 14;  // u16
constexpr size_t kCreateDate = 16;  // u16
constexpr size_t kAccessDate = 18;  // u16
constexpr size_t kClusterHigh = 20; // u16 (FAT32 only)
constexpr size_t kModifyTime = 22;  // u16
constexpr size_t kModifyDate = 24;  // u16
constexpr size_t kClusterLow = 26;  // u16
constexpr size_t kSize = 28;        // u32

// Long-name piece: 13 UTF-16 characters spread over three fields.
constexpr size_t kLfnOrdinal = 0;   // u8: piece number 1..20, kLfnLast on the last
constexpr size_t kLfnChecksum = 13; // u8: checksum of the short name it belongs to
constexpr int kLfnCharsPerPiece = 13;
constexpr size_t kLfnCharOffsets[kLfnCharsPerPiece] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr uint8_t kLfnLast = 0x40;
// Bits 0-5 hold the piece number; 20 pieces carry the longest name (255
// characters), so a name's last piece reads 0x41 to 0x54.
constexpr uint8_t kLfnOrdinalMask = 0x3F;
constexpr uint8_t kLfnMaxPieces = 20;

// First byte of the name.
constexpr uint8_t kEndOfDir = 0x00;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kEscapedE5 = 0x05; // a name that really starts with 0xE5

// Attribute bits.
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDir = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrDevice = 0x40;
constexpr uint8_t kAttrLongName = 0x0F; // read-only + hidden + system + label

// Case bits (kCaseFlags).
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExt = 0x10;

// FAT entries: 16 bits on FAT16, 32 bits of which the low 28 count on FAT32.
constexpr uint32_t kFat32EntryMask = 0x0FFFFFFF;
constexpr uint32_t kFat16EndOfChain = 0xFFF8; // and above
constexpr uint32_t kFat32EndOfChain = 0x0FFFFFF8; // and above
constexpr uint32_t kFat32ReservedFirst = 0x0FFFFFF0; // reserved, bad and end marks from here
constexpr uint32_t kFat32MediaEntry = 0x0FFFFFF8; // entry 0 of a FAT32 FAT on a fixed disk

} // namespace kv::fatraw
