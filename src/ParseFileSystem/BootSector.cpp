/*
 * Recognises and checks NTFS, FAT16, FAT32 and exFAT boot sectors, derives FAT and exFAT volume
 * geometry in 512-byte sectors, and classifies structural sectors such as partition tables, MFT
 * records, index buffers and GPT headers. The Read functions copy little-endian fields at fixed
 * offsets into plain structs. The Check functions run an ordered series of tests on those structs
 * and return the first BootFault hit. The Is wrappers and BootSectorFileSys reduce those results
 * to a yes/no or a file-system code. GetStructSectorKind combines them with the table and record
 * tests for any sector.
 */
#include "ParseFileSystem/BootSector.h"

#include "Base/ByteOrder.h"
#include "ParseFileSystem/BootSectorRaw.h"
#include "ParseFileSystem/FatSectorCheck.h"

#include <algorithm>


namespace {

namespace r = kv::bootraw;
using kv::ByteSpan;
using kv::ReadLe16;
using kv::ReadLe32;
using kv::ReadLe64;

// Zero is excluded; v & (v - 1) clears the lowest set bit, so only a single-bit value gives 0 (8 &
// 7 = 0, but 6 & 5 = 4).
bool IsPow2(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Only the second signature byte, at offset 511, is tested here; GetBootSectorKind and
// GetStructSectorKind test the 0x55 at offset 510 themselves.
inline bool Signed(ByteSpan s) { return s[511] == 0xAA; }
// Either mark is enough: a short-jump opcode at byte 0, or 0x90 at byte 2.
inline bool HasJump(ByteSpan s) { return s[0] == 0xEB || s[2] == 0x90; }

inline bool SectorSizeOk(uint16_t b) { return b == 512 || b == 1024 || b == 2048 || b == 4096; }

// Zero fails IsPow2, and the uint8_t range caps the value at 128.
inline bool ClusterSizeOk(uint8_t c) { return IsPow2(c); } // 1, 2, 4, ... 128

inline bool FatCountOk(uint8_t n) { return n == 1 || n == 2; }

// The disk geometry (sectors per track, heads) is not tested: tools write the
// geometry of the device they format, or 0 on an image file, so it says
// nothing about the volume. The fields below must agree with each other
// instead, which random or stray sectors rarely do.

// NTFS keeps the FAT-era fields zero and sizes everything by its 64-bit total.
bool NtfsLayoutOk(ByteSpan s, const FatBootSector& b)
{
    // Any nonzero FAT-era field rejects the sector as NTFS.
    if (b.reservedSectors != 0 || b.fatCount != 0 || b.rootEntries != 0 || b.totalSectors16 != 0 ||
        b.fatSectors16 != 0)
        return false;
    const uint64_t total = ReadLe64(s, r::kNtfsTotalSectors);
    // sectorsPerCluster is nonzero here because CheckNtfsBootSector runs ClusterSizeOk first. For
    // example, 1,000,000 sectors at 8 per cluster gives 125,000 clusters.
    const uint64_t clusters = total / b.sectorsPerCluster;
    // The MFT and its mirror must start at cluster numbers below the cluster count.
    if (clusters == 0 || ReadLe64(s, r::kNtfsMftCluster) >= clusters || ReadLe64(s, r::kNtfsMirrCluster) >= clusters)
        return false;
    // Clusters per index buffer: a count of clusters, or 2^-n bytes when
    // negative; either way a power of two of 512 bytes to 64 KiB.
    const int8_t perIndex = static_cast<int8_t>(s[r::kNtfsIndexSize]);
    // Stays 0 for 0, for -1 to -8 and for values below -16, so the final test rejects those.
    uint64_t indexBytes = 0;
    // Example: a count of 1 with 512-byte sectors and 8 sectors per cluster gives 4096 bytes. A
    // value of -12 gives 1 << 12 = 4096 too.
    if (perIndex > 0)
        indexBytes = static_cast<uint64_t>(perIndex) * b.bytesPerSector * b.sectorsPerCluster;
    else if (perIndex <= -9 && perIndex >= -16)
        indexBytes = 1ull << -perIndex;
    return indexBytes >= 512 && indexBytes <= 65536 && IsPow2(indexBytes);
}

// FAT16: reserved sectors, a root folder of whole sectors and the FATs fit
// inside the sector total, and the data area holds a FAT16 cluster count.
BootFault Fat16Layout(const FatBootSector& b)
{
    const uint32_t bytesPerSector = b.bytesPerSector;
    const uint32_t rootEntries = b.rootEntries;
    const uint32_t fatSectors = b.fatSectors16;
    // The recogniser prefers the 16-bit total, as the formatting tools write it.
    const uint32_t total = b.totalSectors16 != 0 ? b.totalSectors16 : b.totalSectors32;
    // The root folder must fill whole sectors: 512 entries times 32 bytes is 16384 bytes, exactly
    // 32 sectors of 512. bytesPerSector is nonzero because FatCommon ran first.
    if (b.reservedSectors == 0 || rootEntries == 0 || rootEntries * 32 % bytesPerSector != 0 || fatSectors == 0)
        return BootFault::Layout;
    // Example: 1 reserved sector, 2 FATs of 250 sectors and a 32-sector root give meta = 533.
    const uint64_t meta = b.reservedSectors + uint64_t{b.fatCount} * fatSectors + rootEntries * 32 / bytesPerSector;
    if (total <= meta)
        return BootFault::Layout;
    // Fewer than 4085 clusters would be FAT12, and more than 65524 would not fit FAT16. Either
    // case reports ClusterCount instead of Layout.
    const uint64_t clusters = (total - meta) / b.sectorsPerCluster;
    return clusters >= 4085 && clusters <= 65524 ? BootFault::None : BootFault::ClusterCount;
}

// The checks shared by the FAT16 and FAT32 recognisers, after the jump.
BootFault FatCommon(const FatBootSector& b)
{
    // The checks run in this order, so a sector with several faults reports the first.
    if (!SectorSizeOk(b.bytesPerSector))
        return BootFault::SectorSize;
    if (!ClusterSizeOk(b.sectorsPerCluster))
        return BootFault::ClusterSize;
    if (!FatCountOk(b.fatCount))
        return BootFault::FatCount;
    return BootFault::None;
}

bool IsFatCode(int fs) { return fs == FS_FAT16 || fs == FS_FAT32 || fs == FS_FAT32_REBUILT; }

// Always returns 0, so callers can return it as their failure result; why may be null.
int Fail(BootFault* why, BootFault fault)
{
    if (why)
        *why = fault;
    return 0;
}

} // namespace

bool ReadFatBootSector(std::span<const uint8_t> sector, FatBootSector& out)
{
    // out is zeroed first, so a short sector leaves no stale fields.
    out = FatBootSector{};
    if (sector.size() < kSectorBytes)
        return false;
    const ByteSpan s = sector.first(kSectorBytes);
    // The FAT32 fields are read whatever the type; callers decide which of them count.
    std::copy_n(s.begin(), 3, out.jump);
    out.bytesPerSector = ReadLe16(s, r::kBytesPerSector);
    out.sectorsPerCluster = s[r::kSectorsPerCluster];
    out.reservedSectors = ReadLe16(s, r::kReservedSectors);
    out.fatCount = s[r::kFatCount];
    out.rootEntries = ReadLe16(s, r::kRootEntries);
    out.totalSectors16 = ReadLe16(s, r::kTotalSectors16);
    out.media = s[r::kMedia];
    out.fatSectors16 = ReadLe16(s, r::kFatSectors16);
    out.totalSectors32 = ReadLe32(s, r::kTotalSectors32);
    out.fatSectors32 = ReadLe32(s, r::kFat32FatSectors);
    out.rootCluster = ReadLe32(s, r::kFat32RootCluster);
    return true;
}

bool ReadExfatBootSector(std::span<const uint8_t> sector, ExfatBootSector& out)
{
    // Zeroed first for the same reason as in ReadFatBootSector.
    out = ExfatBootSector{};
    if (sector.size() < kSectorBytes)
        return false;
    const ByteSpan s = sector.first(kSectorBytes);
    out.volumeLength = ReadLe64(s, r::kExfatVolumeLength);
    out.fatOffset = ReadLe32(s, r::kExfatFatOffset);
    out.fatLength = ReadLe32(s, r::kExfatFatLength);
    out.heapOffset = ReadLe32(s, r::kExfatHeapOffset);
    out.clusterCount = ReadLe32(s, r::kExfatClusterCount);
    out.rootCluster = ReadLe32(s, r::kExfatRootCluster);
    out.sectorShift = s[r::kExfatSectorShift];
    out.clusterShift = s[r::kExfatClusterShift];
    return true;
}

BootFault CheckNtfsBootSector(std::span<const uint8_t> sector)
{
    FatBootSector b;
    // Reuses the FAT layout, since NTFS shares those BPB offsets.
    if (!ReadFatBootSector(sector, b))
        return BootFault::Short;
    const ByteSpan s = sector.first(kSectorBytes);
    if (!Signed(s))
        return BootFault::Signature;
    if (!HasJump(s))
        return BootFault::Jump;
    // The OEM name must begin with the four bytes "NTFS".
    if (!kv::HasBytes(s, r::kOemName, "NTFS", 4))
        return BootFault::Name;
    if (!SectorSizeOk(b.bytesPerSector))
        return BootFault::SectorSize;
    if (!ClusterSizeOk(b.sectorsPerCluster))
        return BootFault::ClusterSize;
    if (b.media != 0xF8)
        return BootFault::Media;
    if (!NtfsLayoutOk(s, b))
        return BootFault::Layout;
    // Clusters per MFT record: 0xF6 is a 1024-byte record given as -10 (2^10),
    // the form for clusters of 2 KiB and up. Volumes of 512- or 1024-byte
    // clusters give the same 1024-byte record as a positive count (2 or 1);
    // accept that form too, and nothing else, since records are 1024 bytes.
    const uint8_t perRecord = s[r::kNtfsRecordSize];
    if (perRecord == 0xF6)
        return BootFault::None;
    const uint32_t clusterBytes = static_cast<uint32_t>(b.bytesPerSector) * b.sectorsPerCluster;
    // perRecord is read unsigned, so the bound of 0x7F keeps it positive as a signed count.
    // Example: 512-byte sectors at 1 per cluster need 2; 1024-byte clusters need 1.
    return perRecord >= 1 && perRecord <= 0x7F && perRecord * clusterBytes == 1024 ? BootFault::None
                                                                                   : BootFault::Layout;
}

BootFault CheckFat16BootSector(std::span<const uint8_t> sector)
{
    FatBootSector b;
    if (!ReadFatBootSector(sector, b))
        return BootFault::Short;
    const ByteSpan s = sector.first(kSectorBytes);
    if (!Signed(s))
        return BootFault::Signature;
    if (!HasJump(s))
        return BootFault::Jump;
    // Running FatCommon before Fat16Layout guarantees the nonzero sector and cluster sizes that
    // Fat16Layout divides by.
    if (const BootFault f = FatCommon(b); f != BootFault::None)
        return f;
    if (b.media != 0xF8)
        return BootFault::Media;
    if (!kv::HasBytes(s, r::kFat16TypeName, "FAT16", 5))
        return BootFault::Name;
    // Only FAT16 gets a layout test; the FAT32 check stops at its type name.
    return Fat16Layout(b);
}

BootFault CheckFat32BootSector(std::span<const uint8_t> sector)
{
    FatBootSector b;
    if (!ReadFatBootSector(sector, b))
        return BootFault::Short;
    const ByteSpan s = sector.first(kSectorBytes);
    if (!Signed(s))
        return BootFault::Signature;
    // Only byte 0 is tested here, and it may be a near jump (0xE9) as well as a short one (0xEB),
    // unlike HasJump.
    if (b.jump[0] != 0xEB && b.jump[0] != 0xE9)
        return BootFault::Jump;
    if (const BootFault f = FatCommon(b); f != BootFault::None)
        return f;
    // FAT32 also accepts media 0xF0, which the FAT16 and NTFS checks reject.
    if (b.media != 0xF8 && b.media != 0xF0)
        return BootFault::Media;
    return kv::HasBytes(s, r::kFat32TypeName, "FAT32", 5) ? BootFault::None : BootFault::Name;
}

BootFault CheckExfatBootSector(std::span<const uint8_t> sector)
{
    ExfatBootSector b;
    if (!ReadExfatBootSector(sector, b))
        return BootFault::Short;
    const ByteSpan s = sector.first(kSectorBytes);
    if (!Signed(s))
        return BootFault::Signature;
    if (!HasJump(s))
        return BootFault::Jump;
    if (!kv::HasBytes(s, r::kOemName, "EXFAT", 5))
        return BootFault::Name;
    // A shift of 9 means 512-byte sectors; any other sector size is rejected.
    if (b.sectorShift != 9)
        return BootFault::SectorSize;
    // A shift of 16 gives 65536 sectors per cluster, the largest accepted.
    return b.clusterShift <= 16 ? BootFault::None : BootFault::ClusterSize;
}

// Each wrapper returns 1 when its check reports no fault and 0 otherwise.
int IsNtfsBootSector(std::span<const uint8_t> sector) { return CheckNtfsBootSector(sector) == BootFault::None; }
int IsFat16BootSector(std::span<const uint8_t> sector) { return CheckFat16BootSector(sector) == BootFault::None; }
int IsFat32BootSector(std::span<const uint8_t> sector) { return CheckFat32BootSector(sector) == BootFault::None; }
int IsExfatBootSector(std::span<const uint8_t> sector) { return CheckExfatBootSector(sector) == BootFault::None; }

// The first recogniser that accepts wins, so NTFS takes precedence over FAT16, FAT32 and exFAT.
int BootSectorFileSys(std::span<const uint8_t> sector)
{
    if (IsNtfsBootSector(sector))
        return FS_NTFS;
    if (IsFat16BootSector(sector))
        return FS_FAT16;
    if (IsFat32BootSector(sector))
        return FS_FAT32;
    if (IsExfatBootSector(sector))
        return FS_EXFAT;
    return FS_NONE;
}

int GetBootSectorKind(std::span<const uint8_t> sector)
{
    // The 0x55 byte is checked here because Signed tests only byte 511.
    if (sector.size() < 512 || sector[510] != 0x55)
        return STRUCT_NONE;
    switch (BootSectorFileSys(sector)) {
    case FS_NTFS: return STRUCT_NTFS_DBR;
    case FS_FAT16: return STRUCT_FAT16_DBR;
    case FS_FAT32: return STRUCT_FAT32_DBR;
    case FS_EXFAT: return STRUCT_EXFAT_DBR;
    default: return STRUCT_NONE;
    }
}

uint32_t BootSectorSerial(int fileSys, std::span<const uint8_t> sector)
{
    // A short sector and an unknown file system both give 0, so 0 cannot tell them apart from a
    // real zero serial.
    if (sector.size() < 512)
        return 0;
    switch (fileSys) {
    case FS_EXFAT: return ReadLe32(sector, r::kExfatSerial);
    case FS_FAT16: return ReadLe32(sector, r::kFat16Serial);
    case FS_FAT32: return ReadLe32(sector, r::kFat32Serial);
    case FS_NTFS: return ReadLe32(sector, r::kNtfsSerial);
    default: return 0;
    }
}

// ---------------------------------------------------------------------------

int GetFatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, int fileSys,
                   FatGeometry& out, BootFault* why)
{
    // Reset first; on failure out keeps this empty geometry, because g is copied out only on
    // success.
    out = FatGeometry{};
    FatBootSector b;
    if (!ReadFatBootSector(boot, b))
        return Fail(why, BootFault::Short);
    // The boot sector counts the volume's own sectors; the engine reads
    // 512-byte ones.
    const uint32_t scale = b.SectorScale();
    FatGeometry g;
    g.first = first;
    g.spc = b.sectorsPerCluster * scale;
    g.reserved = b.reservedSectors * scale;
    g.fatCount = b.fatCount;
    g.rootEntries = b.rootEntries;
    g.fatSectors = uint64_t{b.FatSectors()} * scale;
    g.totalSectors = b.TotalSectors512();
    g.rootCluster = b.rootCluster;
    // A FAT code supplied by the caller wins; otherwise the boot sector's own layout chooses
    // between FAT32 and FAT16.
    g.fileSys = IsFatCode(fileSys) ? fileSys : (b.IsFat32Layout() ? FS_FAT32 : FS_FAT16);
    // A limit of 0 means unbounded. Otherwise the total is clipped to the partition, e.g. a boot
    // sector claiming 2,000,000 sectors in a 1,500,000-sector partition uses 1,500,000.
    if (sectorLimit != 0 && sectorLimit < g.totalSectors)
        g.totalSectors = sectorLimit;
    // Only FAT16 has a fixed root folder area; FAT32 keeps its root in the cluster chain starting
    // at rootCluster.
    g.rootDirSectors = g.IsFat16() ? b.RootDirSectors() * scale : 0;
    if (g.spc == 0)
        return Fail(why, BootFault::ClusterSize);
    // A volume rebuilt from its directories has no FAT area: cluster 2 is
    // its first sector.
    if ((g.fatCount == 0 || g.fatSectors == 0) && g.fileSys != FS_FAT32_REBUILT)
        return Fail(why, BootFault::FatCount);
    // Example: 32 reserved, 2 FATs of 1000 and no root area give meta = 2032.
    const uint64_t meta = g.reserved + static_cast<uint64_t>(g.fatCount) * g.fatSectors + g.rootDirSectors;
    if (meta >= g.totalSectors)
        return Fail(why, BootFault::Layout); // the FATs or the root directory reach outside the volume
    // dataStart is absolute (first plus meta) and is the sector of cluster 2.
    g.dataStart = first + meta;
    g.clusterCount = (g.totalSectors - meta) / g.spc;
    // Cluster numbers beyond the format's range would read as chain marks.
    g.clusterCount = std::min<uint64_t>(g.clusterCount, g.IsFat16() ? 0xFFF5 : 0x0FFFFFF5);
    if (g.clusterCount == 0)
        return Fail(why, BootFault::ClusterCount);
    out = g;
    if (why)
        *why = BootFault::None;
    return 1;
}

int GetFatGeometry(const PartInfo& part, FatGeometry& out, BootFault* why)
{
    // A sector count at or above kOpenEndedSectors is passed as 0, meaning no limit.
    const uint64_t limit = part.sectorCount >= kOpenEndedSectors ? 0 : part.sectorCount;
    return GetFatGeometry(part.bootSector, part.firstSector, limit, part.fileSystem, out, why);
}

int GetExfatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, ExfatGeometry& out,
                     BootFault* why)
{
    out = ExfatGeometry{};
    ExfatBootSector b;
    if (!ReadExfatBootSector(boot, b))
        return Fail(why, BootFault::Short);
    ExfatGeometry g;
    g.first = first;
    g.volumeLength = b.volumeLength;
    // A zero volume length in the boot sector is also replaced by the limit when one is given.
    if (sectorLimit != 0 && (g.volumeLength == 0 || sectorLimit < g.volumeLength))
        g.volumeLength = sectorLimit;
    g.fatOffset = b.fatOffset;
    g.fatLength = b.fatLength;
    g.heapOffset = b.heapOffset;
    g.clusterCount = b.clusterCount;
    g.rootCluster = b.rootCluster;
    // 512-byte sectors only; clusters of at most 32 MiB.
    if (b.sectorShift != 9)
        return Fail(why, BootFault::SectorSize);
    if (b.clusterShift > 16)
        return Fail(why, BootFault::ClusterSize);
    g.spc = 1u << b.clusterShift;
    if (g.clusterCount == 0)
        return Fail(why, BootFault::ClusterCount);
    // The heap must start inside the volume, so that the subtraction below cannot wrap.
    if (g.heapOffset == 0 || g.heapOffset >= g.volumeLength)
        return Fail(why, BootFault::Layout);
    // Example: 1,000,000 sectors, heap at 2048 and a cluster shift of 3 (8 sectors) give 124,744
    // clusters.
    const uint64_t fits = (g.volumeLength - g.heapOffset) / g.spc;
    if (fits == 0)
        return Fail(why, BootFault::ClusterCount);
    // Takes the smallest of the claimed count, the count that fits and 0xFFFFFFF5.
    g.clusterCount = static_cast<uint32_t>(std::min<uint64_t>({g.clusterCount, fits, 0xFFFFFFF5u}));
    out = g;
    if (why)
        *why = BootFault::None;
    return 1;
}

int GetExfatGeometry(const PartInfo& part, ExfatGeometry& out, BootFault* why)
{
    const uint64_t limit = part.sectorCount >= kOpenEndedSectors ? 0 : part.sectorCount;
    return GetExfatGeometry(part.bootSector, part.firstSector, limit, out, why);
}

// ---------------------------------------------------------------------------

MbrEntry ReadMbrEntry(std::span<const uint8_t> sector, int i)
{
    MbrEntry e;
    // A short sector or an index outside 0 to 3 returns the default-constructed entry.
    if (sector.size() < 512 || i < 0 || i > 3)
        return e;
    // Entry i is at kMbrEntries + i * kMbrEntryBytes.
    const ByteSpan m = sector.subspan(r::kMbrEntries + r::kMbrEntryBytes * size_t(i), r::kMbrEntryBytes);
    e.bootFlag = m[r::kEntryBootFlag];
    e.type = m[r::kEntryType];
    e.first = ReadLe32(m, r::kEntryFirst);
    e.count = ReadLe32(m, r::kEntryCount);
    return e;
}

bool IsAcceptedMbrEntry(const MbrEntry& e, uint32_t unit)
{
    // Accepts a nonzero type and start, a size at least kMinTablePartSectors once scaled by unit,
    // a type up to 0x1C or the protective 0xEE, and a boot flag of 0x00 or 0x80.
    return e.type != 0 && e.first != 0 && uint64_t{e.count} * unit >= kMinTablePartSectors &&
           (e.type <= 0x1C || e.type == 0xEE) && (e.bootFlag == 0x00 || e.bootFlag == 0x80);
}

int GetStructSectorKind(uint64_t sectorNumber, std::span<const uint8_t> sector, int& kind, bool fatDirCheck)
{
    kind = STRUCT_NONE;
    if (sector.size() < 512)
        return 0;
    // When asked for, the FAT directory test runs first and takes precedence over every test
    // below.
    if (fatDirCheck && IsFatDirSector(sector, kind))
        return 1;

    const ByteSpan s = sector.first(512);
    if (s[510] == 0x55 && s[511] == 0xAA) {
        kind = GetBootSectorKind(sector);
        // A valid-looking partition entry outweighs a boot sector: a volume
        // boot sector carries no table, a table sector may carry boot code.
        for (int i = 0; i < 4; ++i) {
            if (IsAcceptedMbrEntry(ReadMbrEntry(sector, i))) {
                // Only sector 0 is an MBR; an accepted table anywhere else counts as an EBR.
                kind = sectorNumber == 0 ? STRUCT_MBR : STRUCT_EBR;
                break;
            }
        }
    } else if (kv::HasBytes(s, 0, "FILE", 4)) {
        // The header must give 56 as the first attribute offset, 1024 as the allocated size, and a
        // used size of at most 1024 that is a multiple of 8. The first attribute type must be one
        // of those listed, or the end marker.
        const uint32_t used = ReadLe32(s, 24);
        const uint32_t firstType = ReadLe32(s, 56);
        // 0xA0 and 0xB0 begin the extension records a big folder's index
        // allocation and its bitmap go on in.
        if (ReadLe16(s, 20) == 56 && ReadLe32(s, 28) == 1024 && used <= 1024 && used % 8 == 0 &&
            (firstType == 0x10 || firstType == 0x20 || firstType == 0x30 || firstType == 0x50 ||
             firstType == 0x80 || firstType == 0xA0 || firstType == 0xB0 || firstType == 0xFFFFFFFF))
            kind = STRUCT_FILE_RECORD;
    } else if (kv::HasBytes(s, 0, "INDX", 4)) {
        // Any sector that begins with "INDX" is accepted; nothing else in it is checked.
        kind = STRUCT_DIR_ENTRY;
    } else if (sectorNumber == 1 && ReadLe32(s, 0) == 0x20494645 && ReadLe32(s, 4) == 0x54524150) {
        kind = STRUCT_GPT_HEADER;
    }
    return kind != STRUCT_NONE ? 1 : 0;
}
