// Byte offsets and type codes of exFAT directory entries (32 bytes each), all
// little-endian. A file is an entry set: a file entry, a stream extension
// and name entries, covered by one checksum. The boot sector's fields are in
// ParseFileSystem/BootSectorRaw.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::exfatraw {

constexpr size_t kEntryBytes = 32;
constexpr size_t kType = 0; // u8: the code below; bit 7 clear on a deleted entry

// Entry types as an entry in use carries them.
constexpr uint8_t kInUse = 0x80;
constexpr uint8_t kBitmapEntry = 0x81;
constexpr uint8_t kUpcaseEntry = 0x82;
constexpr uint8_t kLabelEntry = 0x83;
constexpr uint8_t kFileEntry = 0x85;
constexpr uint8_t kStreamEntry = 0xC0;
constexpr uint8_t kNameEntry = 0xC1;

// File entry.
constexpr size_t kSecondaryCount = 1; // u8: the entries of the set after this one
constexpr size_t kSetChecksum = 2;    // u16, over the whole set without these two bytes
constexpr size_t kAttributes = 4;     // u16
constexpr size_t kCreateTime = 8;     // u16
constexpr size_t kCreateDate = 10;    // u16
constexpr size_t kModifyTime = 12;    // u16
constexpr size_t kModifyDate = 14;    // u16
constexpr uint16_t kAttrDirectory = 0x10;

// Stream extension.
constexpr size_t kStreamFlags = 1;    // u8
constexpr size_t kNameLength = 3;     // u8: characters in the name entries
constexpr size_t kValidLength = 8;    // u64
constexpr size_t kFirstCluster = 20;  // u32 (also in the bitmap entry)
constexpr size_t kDataLength = 24;    // u64 (also in the bitmap entry)
constexpr uint8_t kContiguous = 3;    // flags: allocation possible, no FAT chain

// Name entry: 15 UTF-16 characters.
constexpr size_t kNameChars = 2;
constexpr int kNameCharsPerEntry = 15;

// Volume label entry.
constexpr size_t kLabelLength = 1;    // u8: characters, at most 15
constexpr size_t kLabelChars = 2;
constexpr uint32_t kMaxLabelChars = 15;

// FAT entries.
constexpr uint32_t kEndOfChain = 0xFFFFFFFF;
constexpr uint32_t kMediaEntry = 0xFFFFFFF8; // entry 0

} // namespace kv::exfatraw
