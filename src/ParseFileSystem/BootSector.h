// The boot sectors of NTFS, FAT16, FAT32 and exFAT, decoded in one place:
// the recognisers (pure functions of one sector's bytes, cheap enough for the
// deep scan to call on every sector: no allocation, no I/O, no state but the
// FAT directory switch) and the FAT and exFAT layouts a parse works with, or
// the reason a sector gives none. Detection, the deep scan, partition
// assembly and the parsers all decode boot sectors through this header; the
// field offsets are in BootSectorRaw.h.
#pragma once

#include "device/PartInfo.h"
#include "nodestore/FileTypeId.h"

#include <cstdint>
#include <span>

inline constexpr uint32_t kMinTablePartSectors = 102400; // 50 MiB

// Why a boot sector was refused; None when it was taken.
enum class BootFault : uint8_t {
    None,
    Short,        // fewer than 512 bytes
    Signature,    // byte 511 is not 0xAA
    Jump,         // no jump instruction at byte 0
    Name,         // not the file system's name
    SectorSize,   // a sector size the file system does not have
    ClusterSize,  // sectors per cluster 0, not a power of two, or too large
    FatCount,     // no FAT, or a FAT of no sectors, or more FATs than two
    Media,        // a media byte other than a disk's
    Layout,       // reserved sectors, FATs, root folder, heap and total do not fit together
    ClusterCount, // no cluster, or a count outside the type's range
};

// 512-byte sectors in a sector of `bytes`, for the sizes a disk or a volume
// may have (512 to 4096 bytes); 0 for any other.
inline constexpr uint32_t SectorUnitOf(uint32_t bytes)
{
    return bytes == 512 || bytes == 1024 || bytes == 2048 || bytes == 4096 ? bytes / 512 : 0;
}

// The volume sector of FAT32's backup boot sector.
inline constexpr uint32_t kFatBackupBootSector = 6;

// The FAT16/FAT32 fields as they stand on disk: counts of the volume's own
// sectors, which are 512 to 4096 bytes.
struct FatBootSector {
    uint8_t jump[3] = {};
    uint16_t bytesPerSector = 0;
    uint8_t sectorsPerCluster = 0;
    uint16_t reservedSectors = 0;
    uint8_t fatCount = 0;
    uint16_t rootEntries = 0;
    uint16_t totalSectors16 = 0;
    uint8_t media = 0;
    uint16_t fatSectors16 = 0;
    uint32_t totalSectors32 = 0;
    uint32_t fatSectors32 = 0; // FAT32
    uint32_t rootCluster = 0;  // FAT32

    // The 16-bit count when set, else FAT32's.
    uint32_t FatSectors() const { return fatSectors16 ? fatSectors16 : fatSectors32; }
    // The 32-bit total when set, else the 16-bit one.
    uint32_t TotalSectors() const { return totalSectors32 ? totalSectors32 : totalSectors16; }
    // FAT32 keeps its root folder in clusters and says 0 root entries.
    bool IsFat32Layout() const { return rootEntries == 0; }
    // 512-byte sectors per volume sector: 2, 4 or 8 for sectors of 1024-4096
    // bytes, else 1 (also for a size no FAT has, and for the zero a rebuilt
    // volume's boot sector holds).
    uint32_t SectorScale() const
    {
        const uint32_t unit = SectorUnitOf(bytesPerSector);
        return unit ? unit : 1u;
    }
    // Volume sectors of the FAT16 root folder, rounded up to whole sectors.
    uint64_t RootDirSectors() const
    {
        const uint32_t bytes = 512 * SectorScale();
        return (uint64_t{rootEntries} * 32 + bytes - 1) / bytes;
    }
    // Volume sectors from the volume start to cluster 2.
    uint64_t DataOffset() const { return reservedSectors + uint64_t{fatCount} * FatSectors() + RootDirSectors(); }
    // The same two in the engine's 512-byte sectors.
    uint64_t TotalSectors512() const { return uint64_t{TotalSectors()} * SectorScale(); }
    uint64_t DataOffset512() const { return DataOffset() * SectorScale(); }
};

// The exFAT fields as they stand on disk.
struct ExfatBootSector {
    uint64_t volumeLength = 0; // sectors
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t heapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t rootCluster = 0;
    uint8_t sectorShift = 0;
    uint8_t clusterShift = 0;
};

// False, with the fields zero, when the span is shorter than a sector.
bool ReadFatBootSector(std::span<const uint8_t> sector, FatBootSector& out);
bool ReadExfatBootSector(std::span<const uint8_t> sector, ExfatBootSector& out);

// The four boot-sector recognisers. None looks at byte 510 (the callers do).
BootFault CheckNtfsBootSector(std::span<const uint8_t> sector);
BootFault CheckFat16BootSector(std::span<const uint8_t> sector);
BootFault CheckFat32BootSector(std::span<const uint8_t> sector);
BootFault CheckExfatBootSector(std::span<const uint8_t> sector);
// 1 when the recogniser above takes the sector.
int IsNtfsBootSector(std::span<const uint8_t> sector);
int IsFat16BootSector(std::span<const uint8_t> sector);
int IsFat32BootSector(std::span<const uint8_t> sector);
int IsExfatBootSector(std::span<const uint8_t> sector);

// STRUCT_NTFS_DBR, STRUCT_FAT16_DBR, STRUCT_FAT32_DBR, STRUCT_EXFAT_DBR or
// STRUCT_NONE (also when byte 510 is not 0x55).
int GetBootSectorKind(std::span<const uint8_t> sector);

// The file-system code (FS_NTFS, FS_FAT16, FS_FAT32, FS_EXFAT) of the first
// boot test that passes in that order; FS_NONE for none. Byte 510 is not
// tested.
int BootSectorFileSys(std::span<const uint8_t> sector);
// The volume serial number a boot sector of that file system carries; 0 for
// other codes.
uint32_t BootSectorSerial(int fileSys, std::span<const uint8_t> sector);

// --- the layouts a parse works with ----------------------------------------

// A FAT volume. Sector numbers are absolute on the record's device, and
// every count is of the engine's 512-byte sectors, whatever size the
// volume's own sectors have: its boot sector's counts are converted here,
// once, so that the walk, the FAT, the runs of files and the relocation of
// deleted ones all share one unit.
struct FatGeometry {
    int fileSys = FS_NONE;       // FS_FAT16, FS_FAT32 or FS_FAT32_REBUILT
    uint64_t first = 0;          // P
    uint32_t reserved = 0;       // R
    uint32_t fatCount = 0;       // N
    uint32_t rootEntries = 0;    // E (entries, not sectors)
    uint64_t fatSectors = 0;     // F
    uint32_t spc = 0;            // S
    uint64_t totalSectors = 0;   // T (u32 at 32, else the u16 at 19), cut to the record
    uint32_t rootCluster = 0;    // FAT32
    uint64_t rootDirSectors = 0; // RD
    uint64_t dataStart = 0;      // D, the sector of cluster 2
    uint64_t clusterCount = 0;   // C: clusters 2 .. C + 1 exist

    bool IsFat16() const { return fileSys == FS_FAT16; }
    bool IsCluster(uint64_t c) const { return c >= 2 && c <= clusterCount + 1; }
    uint64_t ClusterSector(uint64_t c) const { return dataStart + (c - 2) * spc; }
    uint64_t ClusterBytes() const { return static_cast<uint64_t>(spc) * 512; }
    uint64_t FatStart() const { return first + reserved; }
    uint64_t RootDirStart() const { return first + reserved + static_cast<uint64_t>(fatCount) * fatSectors; }
    bool IsEndOfChain(uint32_t v) const { return IsFat16() ? v >= 0xFFF8 : (v & 0x0FFFFFFF) >= 0x0FFFFFF8; }
};

// 1 when the boot sector describes a volume that can be read: sectors per
// cluster not 0, at least one FAT of at least one sector, and the FATs and
// the root directory inside the volume with room for a cluster after them;
// else 0 and the reason in *why. fileSys 0 takes FAT32 when the root-entry
// count is 0, else FAT16. sectorLimit (0 = none, 512-byte sectors) cuts the
// total to the record's size.
int GetFatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, int fileSys,
                   FatGeometry& out, BootFault* why = nullptr);
int GetFatGeometry(const PartInfo& part, FatGeometry& out, BootFault* why = nullptr);

// An exFAT volume.
struct ExfatGeometry {
    uint64_t first = 0;         // the volume's first sector on the device
    uint64_t volumeLength = 0;  // sectors, cut to the record
    uint32_t fatOffset = 0;
    uint32_t fatLength = 0;
    uint32_t heapOffset = 0;
    uint32_t clusterCount = 0;  // clusters 2 .. count + 1 exist
    uint32_t rootCluster = 0;
    uint32_t spc = 0;           // sectors per cluster

    bool IsCluster(uint64_t c) const { return c >= 2 && c <= static_cast<uint64_t>(clusterCount) + 1; }
    uint64_t ClusterSectorRel(uint64_t c) const { return heapOffset + (c - 2) * spc; }
    uint64_t ClusterSector(uint64_t c) const { return first + ClusterSectorRel(c); }
    uint64_t ClusterBytes() const { return static_cast<uint64_t>(spc) * 512; }
    bool FatInsideVolume() const
    {
        return fatLength != 0 && fatOffset != 0 && static_cast<uint64_t>(fatOffset) + fatLength <= volumeLength;
    }
};

// 1 when the boot sector describes a volume of 512-byte sectors whose
// cluster heap lies inside it; else 0 and the reason in *why. sectorLimit
// (0 = none) cuts the length.
int GetExfatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, ExfatGeometry& out,
                     BootFault* why = nullptr);
int GetExfatGeometry(const PartInfo& part, ExfatGeometry& out, BootFault* why = nullptr);

// --- partition tables -------------------------------------------------------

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
// 0x00 or 0x80. unit: 512-byte sectors per sector of the disk whose table
// holds the entry (8 on a disk of 4096-byte sectors); the size rule counts
// 512-byte sectors.
bool IsAcceptedMbrEntry(const MbrEntry& e, uint32_t unit = 1);
// An extended partition: a link in the chain of EBRs, not a volume.
inline bool IsExtendedPartType(uint8_t type) { return type == 0x05 || type == 0x0F; }
inline bool HasBootSignature(std::span<const uint8_t> s)
{
    return s.size() >= 512 && s[510] == 0x55 && s[511] == 0xAA;
}

// --- structure sectors -------------------------------------------------------

// The structure kind of a sector the signature matcher could not type:
// a FAT directory sector (when fatDirCheck, the run's FatDirCheckFor), a
// partition table (EBR, or MBR at sector 0), a boot sector, an MFT record,
// an index buffer, or the GPT header at sector 1. Sets kind (STRUCT_NONE when nothing) and returns 1 when
// the kind is not STRUCT_NONE.
int GetStructSectorKind(uint64_t sectorNumber, std::span<const uint8_t> sector, int& kind, bool fatDirCheck);
