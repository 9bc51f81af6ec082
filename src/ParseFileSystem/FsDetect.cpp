/*
 * Keeps the per-code parser table and finds a volume's file system by trying its boot sector and
 * then each backup location in turn. DetectPartFileSys reads one sector at a time into a single
 * buffer, stops at the first test that passes and copies that buffer into the record. The other
 * functions look up the table by file-system code and call a registered function only when one is
 * present.
 */
#include "ParseFileSystem/FsDetect.h"

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/FsRegistry.h"
#include "config/CfgTable.h"

#include <array>
#include <cstring>

namespace {

// The table is indexed directly by file-system code, and ValidCode keeps every index to the four
// known codes.
std::array<FileSysOps, 17> g_FsOps{};

bool ValidCode(int fs) { return fs == FS_NTFS || fs == FS_FAT16 || fs == FS_FAT32 || fs == FS_EXFAT; }

} // namespace

void RegisterFileSysOps(int fileSys, const FileSysOps& ops)
{
    if (!ValidCode(fileSys))
        return;
    g_FsOps[static_cast<size_t>(fileSys)] = ops;
}

const FileSysOps* GetFileSysOps(int fileSys)
{
    // A pointer comes back even for a code that never registered; its functions are then null, so
    // callers check each one before calling it.
    return ValidCode(fileSys) ? &g_FsOps[static_cast<size_t>(fileSys)] : nullptr;
}

const char16_t* FileSysName(int fileSys)
{
    switch (fileSys) {
    case FS_NTFS: return u"NTFS";
    case FS_FAT16: return u"FAT16";
    case FS_FAT32: return u"FAT32";
    case FS_EXFAT: return u"exFat";
    default: return u"";
    }
}

void MakeGenericPartInfo(const PartInfo& tmpl, int fileSys, std::span<const uint8_t> boot, uint64_t first,
                         uint64_t count, PartInfo& out)
{
    out = tmpl;
    out.firstSector = first;
    out.sectorCount = count;
    out.freeSectors = 0;
    out.kind = PART_KIND_PARTITION;
    out.fileSystem = fileSys;
    out.fsName = FileSysName(fileSys);
    // A shorter boot span leaves the template's boot-sector copy in place. The serial number is
    // read from this copy, so the copy must come first.
    if (boot.size() >= 512)
        std::memcpy(out.bootSector, boot.data(), 512);
    SetPartSerialNumber(out);
}

int DetectPartFileSys(kv::SectorSource& volume, PartInfo& part, int& fs)
{
    fs = FS_NONE;
    uint8_t sector[512];
    const uint64_t last = volume.LastSector();
    auto readAt = [&](uint64_t n) {
        // An unreadable sector counts as zeros and fails every test.
        if (!volume.Read(n, 1, sector))
            std::memset(sector, 0, sizeof sector);
    };
    auto signed55 = [&] { return sector[510] == 0x55; };

    if (last > 0) {
        readAt(0);
        if (signed55())
            fs = BootSectorFileSys(sector);
    }
    if (fs == FS_NONE && part.sectorCount > 0) {
        // NTFS keeps its backup in the record's last sector, so this read depends on
        // part.sectorCount, not on the source's last sector.
        readAt(part.sectorCount - 1);
        if (signed55() && IsNtfsBootSector(sector))
            fs = FS_NTFS;
    }
    if (fs == FS_NONE && last >= 7) {
        readAt(kFatBackupBootSector);
        if (signed55()) {
            if (IsFat32BootSector(sector))
                fs = FS_FAT32;
            else if (IsFat16BootSector(sector))
                fs = FS_FAT16;
        }
    }
    if (fs == FS_NONE && last >= 13) {
        readAt(12);
        if (HasBootSignature(sector) && IsExfatBootSector(sector))
            fs = FS_EXFAT;
    }
    // The FAT backup of a volume of larger sectors lies at its sector 6: it
    // counts only when it says that sector size.
    for (uint32_t scale = 2; fs == FS_NONE && scale <= 8; scale *= 2) {
        // Example: with 2048-byte sectors scale is 4, so the backup is read at 512-byte sector 24
        // and counts only when its header gives a SectorScale of 4.
        const uint64_t at = uint64_t{kFatBackupBootSector} * scale;
        if (last <= at)
            break;
        readAt(at);
        FatBootSector b;
        if (!signed55() || !ReadFatBootSector(sector, b) || b.SectorScale() != scale)
            continue;
        if (IsFat32BootSector(sector))
            fs = FS_FAT32;
        else if (IsFat16BootSector(sector))
            fs = FS_FAT16;
    }
    if (fs == FS_NONE)
        return 0;
    // The buffer still holds the sector whose test passed, because every step after a hit is
    // skipped.
    std::memcpy(part.bootSector, sector, 512);
    return 1;
}

int DetectPartFileSys(DevHandle& volume, PartInfo& part, int& fs)
{
    kv::DevSectorSource source(volume);
    return DetectPartFileSys(source, part, fs);
}

void ReadPartLabel(DevHandle& volume, PartInfo& part)
{
    const FileSysOps* ops = GetFileSysOps(part.fileSystem);
    if (ops && ops->readLabel)
        ops->readLabel(volume, part);
}

void SetPartSerialNumber(PartInfo& part)
{
    part.serial = BootSectorSerial(part.fileSystem, part.bootSector);
}

int ParseFileSysByType(RunState* runState, PartInfo& part, const kv::ParseEnv& env)
{
    if (!env.parseFileSys)
        return 0;
    const FileSysOps* ops = GetFileSysOps(part.fileSystem);
    return ops && ops->parse ? ops->parse(runState, part, env) : 0;
}

int ParseFoundPartFileSys(RunState* runState, PartInfo& part, const kv::ParseEnv& env)
{
    return ParseFileSysByType(runState, part, env) != 0 ? 1 : 0;
}

int FatDirCheckFor(const PartInfo& device)
{
    // Masking the low 21 bits rounds a 512-byte sector count down to whole GiB. Example: 40 GiB
    // plus one sector (0x5000001) masks to 0x5000000 and fails the first limit, while 39.9 GiB
    // passes.
    constexpr uint64_t kGiBMask = ~uint64_t{0x1FFFFF}; // whole multiples of 1 GiB in sectors
    if (device.fileSystem == FS_FAT32)
        return 1;
    if (!device.volumePath.empty() && (device.sectorCount & kGiBMask) < 0x5000000)
        return 1;
    return (device.deviceSectors & kGiBMask) < 0x19000000 ? 1 : 0;
}
