// Byte offsets of the boot-sector and partition-table fields the engine reads,
// all little-endian. FAT16, FAT32 and NTFS share the BIOS parameter block at
// the start; each file system follows it with fields of its own. exFAT keeps
// only the jump and the name in common and lays out the rest itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/DevHandle.h" // kSectorBytes

namespace kv::bootraw {

constexpr size_t kSignature = 510; // 0x55 0xAA

// BIOS parameter block (FAT16, FAT32, NTFS).
constexpr size_t kJump = 0;              // u8[3]: EB xx 90 or E9 xx xx
constexpr size_t kOemName = 3;           // u8[8]: "NTFS    ", "EXFAT   "
constexpr size_t kBytesPerSector = 11;   // u16
constexpr size_t kSectorsPerCluster = 13; // u8
constexpr size_t kReservedSectors = 14;  // u16; 0 on NTFS
constexpr size_t kFatCount = 16;         // u8; 0 on NTFS
constexpr size_t kRootEntries = 17;      // u16; 0 on FAT32 and NTFS
constexpr size_t kTotalSectors16 = 19;   // u16; 0 when the u32 holds the total
constexpr size_t kMedia = 21;            // u8: 0xF8 fixed disk, 0xF0 removable
constexpr size_t kFatSectors16 = 22;     // u16; 0 on FAT32
constexpr size_t kTotalSectors32 = 32;   // u32

// FAT16 extension.
constexpr size_t kFat16Serial = 39;      // u32
constexpr size_t kFat16TypeName = 54;    // u8[8]: "FAT16   "

// FAT32 extension.
constexpr size_t kFat32FatSectors = 36;  // u32
constexpr size_t kFat32RootCluster = 44; // u32
constexpr size_t kFat32Serial = 67;      // u32
constexpr size_t kFat32TypeName = 82;    // u8[8]: "FAT32   "

// NTFS extension.
constexpr size_t kNtfsTotalSectors = 40; // u64
constexpr size_t kNtfsMftCluster = 48;   // u64
constexpr size_t kNtfsMirrCluster = 56;  // u64
constexpr size_t kNtfsRecordSize = 64;   // s8: clusters, or 2^-n bytes when negative
constexpr size_t kNtfsIndexSize = 68;    // s8: the same for index buffers
constexpr size_t kNtfsSerial = 72;       // u64 (the low half is the serial shown)

// exFAT boot sector.
constexpr size_t kExfatVolumeLength = 72; // u64 sectors
constexpr size_t kExfatFatOffset = 80;    // u32 sectors from the volume start
constexpr size_t kExfatFatLength = 84;    // u32 sectors
constexpr size_t kExfatHeapOffset = 88;   // u32 sectors: cluster 2 starts here
constexpr size_t kExfatClusterCount = 92; // u32
constexpr size_t kExfatRootCluster = 96;  // u32
constexpr size_t kExfatSerial = 100;      // u32
constexpr size_t kExfatSectorShift = 108; // u8: log2 of the bytes per sector
constexpr size_t kExfatClusterShift = 109; // u8: log2 of the sectors per cluster

// MBR and EBR partition tables: four 16-byte entries from byte 446.
constexpr size_t kMbrEntries = 446;
constexpr size_t kMbrEntryBytes = 16;
constexpr size_t kEntryBootFlag = 0;     // u8: 0x00 or 0x80
constexpr size_t kEntryType = 4;         // u8
constexpr size_t kEntryFirst = 8;        // u32, relative to the table's base
constexpr size_t kEntryCount = 12;       // u32

// GPT partition entries (128 bytes each).
constexpr size_t kGptEntryBytes = 128;
constexpr size_t kGptEntryFirst = 32;    // u64
constexpr size_t kGptEntryLast = 40;     // u64, inclusive

} // namespace kv::bootraw
