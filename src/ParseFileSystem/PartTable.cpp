#include "ParseFileSystem/PartTable.h"

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsRegistry.h"

#include "Base/ByteOrder.h"
#include "Base/SectorRange.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Marks a record made from a table entry.
void SetEntryFields(PartInfo& rec, const MbrEntry& e)
{
    rec.entryKind = IsExtendedPartType(e.type) ? 2 : 3;
    rec.active = e.bootFlag == 0x80 ? 1 : 0;
}

// A range a table names (an entry, or a gap between entries), before its
// boot sector is read.
struct PlannedPart {
    uint64_t first = 0;
    uint64_t count = 0;
    bool fromEntry = false;
    MbrEntry entry{};
};

void PlanGap(uint64_t previousEnd, uint64_t first, std::vector<PlannedPart>& plans)
{
    if (first > previousEnd && first - previousEnd > kMinTablePartSectors)
        plans.push_back({previousEnd, first - previousEnd, false, {}});
}

// Records for the planned ranges, one per first sector: entries that name a
// volume again (a chain of EBRs all pointing at one partition) are merged
// before any boot sector is read, so a volume is parsed, and its FAT held,
// once. Starts already in the list count as taken.
void BuildPlanned(const PartInfo& disk, kv::SectorSource& dev, const std::vector<PlannedPart>& plans,
                  PartInfoList& list)
{
    std::unordered_set<uint64_t> starts;
    for (const PartInfo& p : list)
        starts.insert(p.firstSector);
    for (const PlannedPart& plan : plans) {
        if (!starts.insert(plan.first).second)
            continue;
        PartInfo rec;
        MakePartInfoFromBoot(disk, dev, plan.first, plan.count, rec);
        if (plan.fromEntry)
            SetEntryFields(rec, plan.entry);
        list.push_back(std::move(rec));
    }
}

// The ranges of one EBR chain; 1 when the first EBR was read and signed.
// Sectors are 512-byte ones; the entries count sectors of `unit` of them.
int PlanEbrChain(kv::SectorSource& dev, uint64_t ebrSector, uint64_t extendedStart, uint32_t unit,
                 std::vector<PlannedPart>& plans)
{
    // Followed as a loop over the link entries rather than by recursion: the
    // chain comes from the disk and may loop or branch without end.
    std::vector<uint64_t> pending{ebrSector};
    std::unordered_set<uint64_t> visited;
    int firstResult = -1;
    uint8_t sector[512];
    while (!pending.empty() && static_cast<int>(visited.size()) < kMaxEbrCount) {
        const uint64_t ebr = pending.back();
        pending.pop_back();
        if (!visited.insert(ebr).second)
            continue;
        const bool ok = dev.Read(ebr, 1, sector) && HasBootSignature(sector);
        if (firstResult < 0)
            firstResult = ok ? 1 : 0;
        if (!ok)
            continue;
        uint64_t previousEnd = ebr;
        std::vector<uint64_t> links;
        for (int i = 0; i < 4; ++i) {
            const MbrEntry e = ReadMbrEntry(sector, i);
            if (e.type == 0)
                continue;
            const uint64_t first = (IsExtendedPartType(e.type) ? extendedStart : ebr) + uint64_t{e.first} * unit;
            const uint64_t count = uint64_t{e.count} * unit;
            PlanGap(previousEnd, first, plans);
            if (IsExtendedPartType(e.type))
                links.push_back(first);
            else if (count >= kMinTablePartSectors)
                plans.push_back({first, count, true, e});
            previousEnd = first + count;
        }
        // Depth first in entry order, as a recursive walk would go.
        for (auto it = links.rbegin(); it != links.rend(); ++it)
            pending.push_back(*it);
    }
    return firstResult == 1 ? 1 : 0;
}

bool HasGptHeader(std::span<const uint8_t> s) { return s.size() >= 8 && std::memcmp(s.data(), "EFI PART", 8) == 0; }

constexpr uint32_t kGptArraySectors = 32; // 128 entries of 128 bytes

// The entry array from LBA 2 of a disk of `unit`; what lies beyond the
// device stays zero. False when the disk is too short or the read fails.
bool ReadGptArray(kv::SectorSource& dev, uint32_t unit, std::vector<uint8_t>& array)
{
    const uint64_t sectors = dev.LastSector() + 1;
    if (sectors / unit < 4)
        return false;
    const uint64_t start = uint64_t{2} * unit;
    array.assign(kGptArraySectors * 512, 0);
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kGptArraySectors, sectors - start));
    return dev.Read(start, count, array.data()) != 0;
}

// An image file does not say how large its disk's sectors were. The GPT
// header at LBA 1 does: at byte 512 on a disk of 512-byte sectors, at 4096
// on one of 4096-byte sectors. The array read as from a disk of 512-byte
// sectors (bytes 1024 on) holds the larger places; sector 1 is read only
// when one of them holds a header, so a disk of 512-byte sectors reads as it
// always did.
uint32_t GptUnitOfImage(kv::SectorSource& dev, const std::vector<uint8_t>& arrayAtUnit1)
{
    for (uint32_t unit = 2; unit <= 8; unit *= 2) {
        const size_t at = size_t{512} * unit - 1024;
        if (!HasGptHeader(kv::SubSpan(arrayAtUnit1, at, 8)))
            continue;
        uint8_t s[512];
        return dev.Read(1, 1, s) && HasGptHeader(s) ? 1 : unit;
    }
    return 1;
}

} // namespace

uint32_t TableUnitOfDevice(kv::SectorSource& dev)
{
    return SectorUnitOf(dev.LogicalSectorBytes());
}

int IsRangeInsideRegions(const PartInfoList& regions, uint64_t first, uint64_t count)
{
    const kv::SectorRange range{first, count};
    for (const PartInfo& r : regions)
        if (kv::SectorRange{r.firstSector, r.sectorCount}.Contains(range))
            return 1;
    return 0;
}

void SubtractPartsFromRegions(const PartInfo& disk, PartInfoList& regions, const PartInfoList& parts)
{
    std::vector<kv::SectorRange> ranges;
    for (const PartInfo& r : regions)
        ranges.push_back({r.firstSector, r.sectorCount});
    for (const PartInfo& p : parts) {
        const kv::SectorRange part{p.firstSector, p.sectorCount};
        auto it = std::find_if(ranges.begin(), ranges.end(), [&](const kv::SectorRange& r) { return r.Contains(part); });
        if (it == ranges.end())
            continue;
        const kv::SectorRange region = *it;
        ranges.erase(it);
        // What is left on either side stays a region only when a table entry
        // could name it.
        const auto before = kv::SectorRange::FromEnd(region.first, part.first);
        const auto after = kv::SectorRange::FromEnd(part.End(), region.End());
        if (before.count > kMinTablePartSectors)
            ranges.push_back(before);
        if (after.count > kMinTablePartSectors)
            ranges.push_back(after);
    }
    regions.clear();
    for (const kv::SectorRange& r : ranges) {
        PartInfo rec = disk;
        rec.firstSector = r.first;
        rec.sectorCount = r.End() - r.first;
        rec.kind = PART_KIND_RAW_REGION;
        regions.push_back(std::move(rec));
    }
}

void SortPartsByStart(PartInfoList& list)
{
    // Stable, so records with equal starts keep their table order.
    std::stable_sort(list.begin(), list.end(),
                     [](const PartInfo& a, const PartInfo& b) { return a.firstSector < b.firstSector; });
}

int MakePartInfoFromBoot(const PartInfo& tmpl, kv::SectorSource& dev, uint64_t first, uint64_t count,
                         PartInfo& out)
{
    uint8_t boot[512];
    if (!dev.Read(first, 1, boot))
        std::memset(boot, 0, sizeof boot);
    const std::span<const uint8_t> bootBytes(boot, sizeof boot);
    const int fs = boot[510] == 0x55 ? BootSectorFileSys(bootBytes) : FS_NONE;
    if (fs != FS_NONE) {
        const FileSysOps* ops = GetFileSysOps(fs);
        if (ops && ops->fillPartInfo)
            ops->fillPartInfo(tmpl, dev, bootBytes, first, count, out);
        else
            MakeGenericPartInfo(tmpl, fs, bootBytes, first, count, out);
        return 1;
    }
    out = tmpl;
    out.firstSector = first;
    out.sectorCount = count;
    out.freeSectors = 0;
    out.kind = HasBootSignature(boot) ? PART_KIND_PARTITION : PART_KIND_RAW_REGION;
    return 1;
}

void ReadMbrParts(const PartInfo& disk, kv::SectorSource& dev, PartInfoList& regions, PartInfoList& result,
                  std::span<const uint8_t> sector0, uint32_t unit)
{
    std::vector<PlannedPart> plans;
    uint64_t previousEnd = 0;
    for (int i = 0; i < 4; ++i) {
        const MbrEntry e = ReadMbrEntry(sector0, i);
        if (!IsAcceptedMbrEntry(e, unit))
            continue;
        const uint64_t first = uint64_t{e.first} * unit;
        const uint64_t count = uint64_t{e.count} * unit;
        PlanGap(previousEnd, first, plans);
        if (IsExtendedPartType(e.type))
            PlanEbrChain(dev, first, first, unit, plans);
        else
            plans.push_back({first, count, true, e});
        previousEnd = first + count;
    }
    PartInfoList candidates;
    BuildPlanned(disk, dev, plans, candidates);
    PartInfoList kept;
    for (PartInfo& c : candidates) {
        if (!IsRangeInsideRegions(regions, c.firstSector, c.sectorCount))
            continue;
        result.push_back(c);
        kept.push_back(std::move(c));
    }
    SubtractPartsFromRegions(disk, regions, kept);
    result.insert(result.end(), regions.begin(), regions.end());
    SortPartsByStart(result);
}

int ReadGptParts(const PartInfo& disk, kv::SectorSource& dev, bool deepScan, PartInfoList& regions,
                 PartInfoList& result, uint32_t unit)
{
    std::vector<uint8_t> array;
    if (!ReadGptArray(dev, unit ? unit : 1, array))
        return 0;
    if (unit == 0) {
        unit = GptUnitOfImage(dev, array);
        if (unit > 1 && !ReadGptArray(dev, unit, array))
            return 0;
    }
    // The entries count the disk's own sectors.
    const uint64_t lastLba = (dev.LastSector() + 1) / unit - 1;
    const uint64_t minimum = deepScan ? kMinGptPartSectorsDeep : kMinTablePartSectors;
    std::vector<PlannedPart> plans;
    for (int i = 0; i < 128; ++i) {
        const kv::ByteSpan entry = kv::SubSpan(array, 128 * i, 128);
        const uint64_t firstLba = kv::ReadLe64(entry, 32);
        const uint64_t lastOfPart = kv::ReadLe64(entry, 40);
        if (firstLba == 0 || lastOfPart <= firstLba || lastOfPart > lastLba)
            continue;
        const uint64_t first = firstLba * unit;
        const uint64_t sectors = (lastOfPart - firstLba + 1) * unit;
        if (sectors < minimum || !IsRangeInsideRegions(regions, first, sectors))
            continue;
        plans.push_back({first, sectors, false, {}});
    }
    PartInfoList kept;
    BuildPlanned(disk, dev, plans, kept);
    for (PartInfo& rec : kept)
        rec.entryKind = 3;
    result.insert(result.end(), kept.begin(), kept.end());
    SubtractPartsFromRegions(disk, regions, kept);
    result.insert(result.end(), regions.begin(), regions.end());
    return 1;
}

int ReadPartitionTable(const PartInfo& disk, kv::SectorSource& dev, bool deepScan, PartInfoList& regions,
                       PartInfoList& result)
{
    uint8_t sector0[512];
    if (!dev.Read(0, 1, sector0) || !HasBootSignature(sector0))
        return 0;
    const MbrEntry e0 = ReadMbrEntry(sector0, 0);
    if (e0.type == 0 || e0.type == 0x42 || e0.first == 0)
        return 0;
    // An image file reports no sector size: its MBR is read in 512-byte
    // sectors, its GPT in the unit its header's place says.
    const uint32_t unit = TableUnitOfDevice(dev);
    PartInfoList newRegions = regions;
    PartInfoList newResult;
    if (e0.type == 0xEE) {
        // An entry array that cannot be read is no usable table: the caller
        // keeps its regions rather than losing them.
        if (!ReadGptParts(disk, dev, deepScan, newRegions, newResult, unit))
            return 0;
    } else
        ReadMbrParts(disk, dev, newRegions, newResult, sector0, unit ? unit : 1);
    regions = std::move(newRegions);
    result.insert(result.end(), std::make_move_iterator(newResult.begin()),
                  std::make_move_iterator(newResult.end()));
    return 1;
}

int ReadPartitionTable(const PartInfo& disk, bool deepScan, PartInfoList& regions, PartInfoList& result)
{
    DevHandle dev;
    if (!disk.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int ok = ReadPartitionTable(disk, source, deepScan, regions, result);
    dev.Close();
    return ok;
}

int ReadImagePartitions(const PartInfo& image, bool deepScan, PartInfoList& result)
{
    PartInfo region = image;
    region.firstSector = 0;
    region.sectorCount = image.deviceSectors ? image.deviceSectors : image.sectorCount;
    region.kind = PART_KIND_RAW_REGION;
    PartInfoList regions{region};
    return ReadPartitionTable(image, deepScan, regions, result);
}
