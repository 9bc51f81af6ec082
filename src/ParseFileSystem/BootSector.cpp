#include "ParseFileSystem/BootSector.h"

#include "ParseFileSystem/ParseFat/FatStructTest.h"

#include <cstring>

int g_FatDirCheck = 0;

namespace {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline bool HasJump(const uint8_t* s) { return s[0] == 0xEB || s[2] == 0x90; }

inline bool SectorSizeOk(const uint8_t* s)
{
    const uint16_t b = Le16(s + 11);
    return b == 512 || b == 1024 || b == 2048 || b == 4096;
}

inline bool ClusterSizeOk(const uint8_t* s)
{
    const uint8_t c = s[13];
    return c != 0 && (c & (c - 1)) == 0; // 1, 2, 4, ... 128
}

inline uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

inline bool FatCountOk(const uint8_t* s) { return s[16] == 1 || s[16] == 2; }

// The disk geometry (sectors per track, heads) is not tested: tools write the
// geometry of the device they format, or 0 on an image file, so it says
// nothing about the volume. The fields below must agree with each other
// instead, which random or stray sectors rarely do.

// NTFS keeps the FAT-era fields zero and sizes everything by its 64-bit total.
bool NtfsLayoutOk(const uint8_t* s)
{
    if (Le16(s + 14) != 0 || s[16] != 0 || Le16(s + 17) != 0 || Le16(s + 19) != 0 || Le16(s + 22) != 0)
        return false;
    const uint64_t total = Le64(s + 40);
    const uint64_t clusters = total / s[13];
    if (clusters == 0 || Le64(s + 48) >= clusters || Le64(s + 56) >= clusters)
        return false;
    // Clusters per index buffer: a count of clusters, or 2^-n bytes when
    // negative; either way a power of two of 512 bytes to 64 KiB.
    const int8_t perIndex = static_cast<int8_t>(s[68]);
    uint64_t indexBytes = 0;
    if (perIndex > 0)
        indexBytes = static_cast<uint64_t>(perIndex) * Le16(s + 11) * s[13];
    else if (perIndex <= -9 && perIndex >= -16)
        indexBytes = 1ull << -perIndex;
    return indexBytes >= 512 && indexBytes <= 65536 && (indexBytes & (indexBytes - 1)) == 0;
}

// FAT16: reserved sectors, a root folder of whole sectors and the FATs fit
// inside the sector total, and the data area holds a FAT16 cluster count.
bool Fat16LayoutOk(const uint8_t* s)
{
    const uint32_t bytesPerSector = Le16(s + 11);
    const uint32_t reserved = Le16(s + 14);
    const uint32_t rootEntries = Le16(s + 17);
    const uint32_t fatSectors = Le16(s + 22);
    const uint32_t total = Le16(s + 19) != 0 ? Le16(s + 19) : Le32(s + 32);
    if (reserved == 0 || rootEntries == 0 || rootEntries * 32 % bytesPerSector != 0 || fatSectors == 0)
        return false;
    const uint64_t meta = reserved + uint64_t{s[16]} * fatSectors + rootEntries * 32 / bytesPerSector;
    if (total <= meta)
        return false;
    const uint64_t clusters = (total - meta) / s[13];
    return clusters >= 4085 && clusters <= 65524;
}

} // namespace

int IsNtfsBootSector(std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    const uint8_t* s = sector.data();
    if (s[511] != 0xAA || !HasJump(s) || !SectorSizeOk(s) || !ClusterSizeOk(s) || s[21] != 0xF8 ||
        std::memcmp(s + 3, "NTFS", 4) != 0 || !NtfsLayoutOk(s))
        return 0;
    // Clusters per MFT record: 0xF6 is a 1024-byte record given as -10 (2^10),
    // the form for clusters of 2 KiB and up. Volumes of 512- or 1024-byte
    // clusters give the same 1024-byte record as a positive count (2 or 1);
    // accept that form too, and nothing else, since records are 1024 bytes.
    const uint8_t perRecord = s[64];
    if (perRecord == 0xF6)
        return 1;
    const uint32_t clusterBytes = static_cast<uint32_t>(Le16(s + 11)) * s[13];
    return perRecord >= 1 && perRecord <= 0x7F && perRecord * clusterBytes == 1024 ? 1 : 0;
}

int IsFat16BootSector(std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    const uint8_t* s = sector.data();
    return s[511] == 0xAA && HasJump(s) && SectorSizeOk(s) && ClusterSizeOk(s) && FatCountOk(s) &&
                   s[21] == 0xF8 && std::memcmp(s + 54, "FAT16", 5) == 0 && Fat16LayoutOk(s)
               ? 1
               : 0;
}

int IsFat32BootSector(std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    const uint8_t* s = sector.data();
    return s[511] == 0xAA && (s[0] == 0xEB || s[0] == 0xE9) && SectorSizeOk(s) && ClusterSizeOk(s) &&
                   FatCountOk(s) && (s[21] == 0xF8 || s[21] == 0xF0) &&
                   std::memcmp(s + 82, "FAT32", 5) == 0
               ? 1
               : 0;
}

int IsExfatBootSector(std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    const uint8_t* s = sector.data();
    return s[511] == 0xAA && HasJump(s) && std::memcmp(s + 3, "EXFAT", 5) == 0 && s[108] == 9 &&
                   s[109] <= 16
               ? 1
               : 0;
}

int BootSectorFileSys(std::span<const uint8_t> sector)
{
    if (IsNtfsBootSector(sector))
        return 12;
    if (IsFat16BootSector(sector))
        return 10;
    if (IsFat32BootSector(sector))
        return 11;
    if (IsExfatBootSector(sector))
        return 4;
    return 0;
}

int GetBootSectorKind(std::span<const uint8_t> sector)
{
    if (sector.size() < 512 || sector[510] != 0x55)
        return STRUCT_NONE;
    switch (BootSectorFileSys(sector)) {
    case 12: return STRUCT_NTFS_DBR;
    case 10: return STRUCT_FAT16_DBR;
    case 11: return STRUCT_FAT32_DBR;
    case 4: return STRUCT_EXFAT_DBR;
    default: return STRUCT_NONE;
    }
}

uint32_t BootSectorSerial(int fileSys, std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    switch (fileSys) {
    case 4: return Le32(sector.data() + 100);
    case 10: return Le32(sector.data() + 39);
    case 11: return Le32(sector.data() + 67);
    case 12: return Le32(sector.data() + 72);
    default: return 0;
    }
}

MbrEntry ReadMbrEntry(std::span<const uint8_t> sector, int i)
{
    MbrEntry e;
    if (sector.size() < 512 || i < 0 || i > 3)
        return e;
    const uint8_t* p = sector.data() + 446 + 16 * i;
    e.bootFlag = p[0];
    e.type = p[4];
    e.first = Le32(p + 8);
    e.count = Le32(p + 12);
    return e;
}

bool IsAcceptedMbrEntry(const MbrEntry& e)
{
    return e.type != 0 && e.first != 0 && e.count >= kMinTablePartSectors &&
           (e.type <= 0x1C || e.type == 0xEE) && (e.bootFlag == 0x00 || e.bootFlag == 0x80);
}

int GetStructSectorKind(uint64_t sectorNumber, std::span<const uint8_t> sector, int& kind)
{
    kind = STRUCT_NONE;
    if (sector.size() < 512)
        return 0;
    if (g_FatDirCheck && IsFatDirSector(sector, kind))
        return 1;

    const uint8_t* s = sector.data();
    if (s[510] == 0x55 && s[511] == 0xAA) {
        kind = GetBootSectorKind(sector);
        // A valid-looking partition entry outweighs a boot sector: a volume
        // boot sector carries no table, a table sector may carry boot code.
        for (int i = 0; i < 4; ++i) {
            if (IsAcceptedMbrEntry(ReadMbrEntry(sector, i))) {
                kind = sectorNumber == 0 ? STRUCT_MBR : STRUCT_EBR;
                break;
            }
        }
    } else if (std::memcmp(s, "FILE", 4) == 0) {
        const uint32_t used = Le32(s + 24);
        const uint32_t firstType = Le32(s + 56);
        if (Le16(s + 20) == 56 && Le32(s + 28) == 1024 && used <= 1024 && used % 8 == 0 &&
            (firstType == 0x10 || firstType == 0x20 || firstType == 0x30 || firstType == 0x50 ||
             firstType == 0x80 || firstType == 0xFFFFFFFF))
            kind = STRUCT_FILE_RECORD;
    } else if (std::memcmp(s, "INDX", 4) == 0) {
        kind = STRUCT_DIR_ENTRY;
    } else if (sectorNumber == 1 && Le32(s) == 0x20494645 && Le32(s + 4) == 0x54524150) {
        kind = STRUCT_GPT_HEADER;
    }
    return kind != STRUCT_NONE ? 1 : 0;
}
