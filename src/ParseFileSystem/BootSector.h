// Recognisers of boot and structure sectors: pure functions of one sector's
// bytes, cheap enough for the deep scan to call on every sector (no
// allocation, no I/O, no state but the FAT directory switch).
#pragma once

#include "results/FileTypeId.h"

#include <cstdint>
#include <span>

inline constexpr uint32_t kMinTablePartSectors = 102400; // 50 MiB

// The four boot-sector tests. None looks at byte 510 (the callers do); a
// span shorter than 512 bytes fails.
int IsNtfsBootSector(std::span<const uint8_t> sector);
int IsFat16BootSector(std::span<const uint8_t> sector);
int IsFat32BootSector(std::span<const uint8_t> sector);
int IsExfatBootSector(std::span<const uint8_t> sector);

// STRUCT_NTFS_DBR, STRUCT_FAT16_DBR, STRUCT_FAT32_DBR, STRUCT_EXFAT_DBR or
// STRUCT_NONE (also when byte 510 is not 0x55).
int GetBootSectorKind(std::span<const uint8_t> sector);

// The FileSysType code (12, 10, 11, 4) of the first boot test that passes in
// the order NTFS, FAT16, FAT32, exFAT; 0 for none. Byte 510 is not tested.
int BootSectorFileSys(std::span<const uint8_t> sector);
// The volume serial number a boot sector of that file system carries (u32 at
// 100 exFAT, 39 FAT16, 67 FAT32, 72 NTFS); 0 for other codes.
uint32_t BootSectorSerial(int fileSys, std::span<const uint8_t> sector);

// One 16-byte MBR/EBR partition entry (bytes 1-3 and 5-7 are not read).
struct MbrEntry {
    uint8_t bootFlag = 0;
    uint8_t type = 0;
    uint32_t first = 0;
    uint32_t count = 0;
};
// Entry i (0-3) of a partition-table sector of at least 512 bytes.
MbrEntry ReadMbrEntry(std::span<const uint8_t> sector, int i);
// The rule by which an MBR entry describes a partition: type not 0, first
// sector not 0, at least 102400 sectors, type at most 0x1C or 0xEE, boot flag
// 0x00 or 0x80.
bool IsAcceptedMbrEntry(const MbrEntry& e);
inline bool HasBootSignature(std::span<const uint8_t> s)
{
    return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

// Whether GetStructSectorKind tries the FAT directory-sector test.
extern int g_FatDirCheck;

// The structure kind of a sector the signature matcher could not type:
// a FAT directory sector (when g_FatDirCheck), a partition table (EBR, or MBR
// at sector 0), a boot sector, an MFT record, an index buffer, or the GPT
// header at sector 1. Sets kind (STRUCT_NONE when nothing) and returns 1 when
// the kind is not STRUCT_NONE.
int GetStructSectorKind(uint64_t sectorNumber, std::span<const uint8_t> sector, int& kind);
