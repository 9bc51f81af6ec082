// Checks that decide from the bytes of one sector alone whether it is a FAT
// directory sector or the first sector of a FAT32 FAT. The deep scan asks
// them about every sector, so they allocate nothing and keep no state.
//
// The entry validators take the entries from a position to the end of the
// buffer (a multiple of 32 bytes); a trailing partial entry is ignored.
#pragma once

#include "ParseFileSystem/FatDirEntry.h"

#include <cstdint>
#include <span>

// 1 and STRUCT_FAT_DIR when the 512-byte sector reads as a FAT directory
// sector, else 0 and STRUCT_NONE. A sector shorter than 512 bytes fails.
int IsFatDirSector(std::span<const uint8_t> sector, int& kind);
// 1 when the 512-byte sector (128 u32 entries) starts a FAT32 FAT.
int IsFat32FatSector(std::span<const uint8_t> sector);

// Runs of directory entries from the first entry of `entries` to its end.
int CheckDirEntryRun(std::span<const uint8_t> entries);
int CheckShortEntryRun(std::span<const uint8_t> entries);
int CheckLfnRun(std::span<const uint8_t> entries, uint8_t expectedOrdinal, uint8_t checksum);
int CheckDeletedLfnRun(std::span<const uint8_t> entries, uint8_t checksum);
