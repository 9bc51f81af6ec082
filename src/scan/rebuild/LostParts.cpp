#include "scan/rebuild/LostParts.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_set>

#include "Base/ByteOrder.h"
#include "ParseFileSystem/BootSectorRaw.h"
#include "ParseFileSystem/FatRaw.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ParseFileSystem/PartTable.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/MftHits.h"

namespace {

const uint8_t* SectorCopy(const SectorInfo& e) { return reinterpret_cast<const uint8_t*>(uintptr_t(e.detail)); }

bool FatTablePasses(const uint8_t* sector, bool fat32)
{
    const kv::ByteSpan s(sector, kSectorBytes);
    int count = 0;
    if (fat32) {
        for (uint32_t i = 2; i < 128; ++i) {
            const uint32_t e = kv::ReadLe32(s, 4 * i);
            if (e == 0 || e == kv::fatraw::kFat32EntryMask || e == i + 1)
                ++count;
        }
        return count > 96;
    }
    if (kv::ReadLe16(s, 0) != kv::fatraw::kFat16EndOfChain)
        return false;
    for (uint32_t i = 2; i < 256; ++i) {
        const uint16_t e = kv::ReadLe16(s, 2 * i);
        if (e == 0 || e == i + 1)
            ++count;
    }
    return count > 192;
}

// Entry 0 of a FAT holds the media byte with every other bit set: the start
// of a FAT, which its middle (all the test above may see) is not.
bool FatBeginsAt(DevHandle& h, const FatBootSector& b, uint64_t volumeStart)
{
    uint8_t s[512];
    if (!h.ReadSectors(s, volumeStart + uint64_t{b.reservedSectors} * b.SectorScale(), 1))
        return false;
    const kv::ByteSpan fat(s, sizeof s);
    if (b.IsFat32Layout())
        return (kv::ReadLe32(fat, 0) & kv::fatraw::kFat32EntryMask) == (0x0FFFFF00u | b.media);
    return kv::ReadLe16(fat, 0) == (0xFF00u | b.media);
}

} // namespace

int CheckFatBootAt(DevHandle& h, const uint8_t* boot, uint64_t start)
{
    const kv::ByteSpan sector(boot, kSectorBytes);
    if (kv::HasBytes(sector, kv::bootraw::kOemName, "EXFAT", 5))
        return 0;
    FatBootSector b;
    ReadFatBootSector(sector, b);
    const bool fat32 = b.IsFat32Layout();
    const uint32_t scale = b.SectorScale();
    const uint64_t fat1 = start + uint64_t{b.reservedSectors} * scale;
    uint8_t s[512];
    if (h.ReadSectors(s, fat1, 1) && FatTablePasses(s, fat32))
        return 1;
    if (b.fatCount != 2)
        return 0;
    return h.ReadSectors(s, fat1 + uint64_t{b.FatSectors()} * scale, 1) && FatTablePasses(s, fat32) ? 1 : 0;
}

int BuildPartFromBootHit(DevHandle& h, const uint8_t* boot, uint64_t s, PartInfo& out)
{
    kv::DevSectorSource dev(h);
    const std::span<const uint8_t> b(boot, 512);
    const uint64_t ntfsTotal = kv::ReadLe64(b, kv::bootraw::kNtfsTotalSectors);
    if (CheckNtfsMftSample(h, boot, s))
        return MakeNtfsPartInfo(dev, b, s, out);
    if (ntfsTotal != 0 && s >= ntfsTotal && CheckNtfsMftSample(h, boot, s - ntfsTotal))
        return MakeNtfsPartInfo(dev, b, s - ntfsTotal, out);
    // FAT32 keeps its backup boot sector at volume sector 6, of whatever size
    // the volume's sectors are.
    FatBootSector fat;
    ReadFatBootSector(b, fat);
    const uint64_t backup = uint64_t{kFatBackupBootSector} * fat.SectorScale();
    if (CheckFatBootAt(h, boot, s)) {
        // From a backup whose first copy is gone, the test above passes in
        // the FAT's middle: the volume would be placed six sectors late, where
        // one-sector clusters line up with other folders and files. Where its
        // FAT begins tells the two places apart.
        if (s >= backup && !FatBeginsAt(h, fat, s) && FatBeginsAt(h, fat, s - backup) &&
            CheckFatBootAt(h, boot, s - backup))
            return MakeFatPartInfo(dev, b, s - backup, out);
        return MakeFatPartInfo(dev, b, s, out);
    }
    if (s >= backup && CheckFatBootAt(h, boot, s - backup))
        return MakeFatPartInfo(dev, b, s - backup, out);
    if (CheckExfatBootAt(dev, b, s))
        return MakeExfatPartInfo(dev, b, s, out);
    if (s >= 12 && CheckExfatBootAt(dev, b, s - 12))
        return MakeExfatPartInfo(dev, b, s - 12, out);
    return 0;
}

int AddPartsFromBootHits(DevHandle& h, const std::vector<SectorInfo>& hits, FoundPartList& found)
{
    for (const SectorInfo& e : hits) {
        if (found.Full())
            break;
        if (e.kind != STRUCT_NTFS_DBR && e.kind != STRUCT_FAT16_DBR && e.kind != STRUCT_FAT32_DBR &&
            e.kind != STRUCT_EXFAT_DBR)
            continue;
        const uint64_t sector = e.sector; // a packed field: by value
        if (!SectorCopy(e) || found.Met(sector))
            continue;
        PartInfo p;
        if (BuildPartFromBootHit(h, SectorCopy(e), sector, p) == 1)
            found.Offer(std::move(p));
    }
    return 0;
}

int AddPartsFromEbrHits(DevHandle& h, const std::vector<SectorInfo>& hits, FoundPartList& found)
{
    kv::DevSectorSource dev(h);
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& tmpl = scan->source;
    // The entries count the device's own sectors.
    const uint32_t reported = TableUnitOfDevice(dev);
    const uint32_t unit = reported ? reported : 1;
    for (const SectorInfo& e : hits) {
        if (found.Full())
            break;
        if (e.kind != STRUCT_EBR || !SectorCopy(e))
            continue;
        const std::span<const uint8_t> table(SectorCopy(e), kSectorBytes);
        for (int i = 0; i < 4; ++i) {
            const MbrEntry m = ReadMbrEntry(table, i);
            if (!IsAcceptedMbrEntry(m, unit) || IsExtendedPartType(m.type))
                continue;
            // Relative to the table sector, which may lie past 2 TiB (a
            // disk image inside the scanned one): summed in 64 bits.
            const uint64_t first = e.sector + uint64_t(m.first) * unit;
            if (first > h.lastSector || found.Met(first))
                continue;
            PartInfo p;
            MakePartInfoFromBoot(tmpl, dev, first, uint64_t(m.count) * unit, p);
            if (p.kind == PART_KIND_PARTITION && p.fileSystem != FS_NONE && p.bootSector[510] == 0x55) {
                p.active = m.bootFlag == 0x80 ? 1 : 0;
                p.entryKind = 3;
                found.Offer(std::move(p));
            }
        }
    }
    return 0;
}
