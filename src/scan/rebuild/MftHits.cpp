/*
 * Builds, reads and frees the 45-byte key that rides on each FILE-record hit, and turns groups of
 * such hits into sectors worth reading early. FillMftRecordKey parses a fixed-up 1024-byte record
 * into the key, allocating separate blocks for the name and mapping pairs; ReadMftKey decodes it
 * back into an MftKeyView, and FreeMftRecordKey releases both blocks and the key. GroupMftHits
 * chains back-to-back records. BootSectorsFromMftHits derives a start sector per group, either
 * from $MFT's first run and a cluster size or from a record number. CheckNtfsMftSample reads 64
 * records at a boot sector's $MFT cluster and counts those carrying their own number.
 */
#include "scan/rebuild/MftHits.h"

#include <algorithm>
#include <cstring>

#include "Base/MemAlloc.h"
#include "ParseFileSystem/ParseNtfs/MftRecord.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"

using namespace kv::ntfs;

namespace {

// One record spans two 512-byte sectors; the key offsets below follow the layout described in the
// header.
constexpr size_t kRecordBytes = 1024;
constexpr size_t kNameAt = 8, kPairsAt = 16, kNameCharsAt = 24, kPairBytesAt = 26, kDataSizeAt = 28,
                 kAllocSizeAt = 36, kFlagsAt = 44;

// The key's address is kept as an integer in hit.detail; null means the hit carries no key.
uint8_t* KeyOf(const SectorInfo& hit) { return reinterpret_cast<uint8_t*>(uintptr_t(hit.detail)); }

// memcpy in and out because the fields sit at unaligned offsets (a u64 at 28), which a plain
// pointer cast would not allow.
template <class T>
void Put(uint8_t* key, size_t at, T v)
{
    std::memcpy(key + at, &v, sizeof v);
}

template <class T>
T Get(const uint8_t* key, size_t at)
{
    T v;
    std::memcpy(&v, key + at, sizeof v);
    return v;
}

// A null pointer read here means that block was never allocated.
void* BlockAt(const uint8_t* key, size_t at) { return Get<void*>(key, at); }

// The first attribute of the type at or after byte `from` of the record.
bool FindAttribute(Bytes record, uint32_t firstAttr, uint32_t type, uint32_t from, AttrView& out)
{
    AttrWalker walk(record, firstAttr);
    AttrView a;
    while (walk.Next(a))
        if (a.type == type && a.offset >= from) {
            out = a;
            return true;
        }
    return false;
}

void FillKeyDataInfo(uint8_t* key, const AttrView& data)
{
    // A non-resident $DATA with a bad header leaves size and pairs unset.
    if (data.nonResident) {
        if (!data.headerOk)
            return;
        uint64_t dataSize = data.dataSize;
        const uint64_t pairBytes = data.mappingPairs.size();
        // Only 1 to 1023 bytes of pairs are copied; outside that range the key keeps no pairs
        // block and a zero pair length.
        if (pairBytes >= 1 && pairBytes <= 1023) {
            auto* copy = static_cast<uint8_t*>(AllocMem(pairBytes, kMemTagScanDetail));
            std::memcpy(copy, data.mappingPairs.data(), pairBytes);
            Put(key, kPairsAt, static_cast<void*>(copy));
            Put(key, kPairBytesAt, uint16_t(pairBytes));
            // Only with a copied pairs block, a data size past 32 bits that exceeds the allocated
            // size keeps its low 32 bits: 0x100001000 with 0x2000 allocated becomes 0x1000.
            if (data.allocatedSize < dataSize && dataSize > 0xFFFFFFFFull)
                dataSize &= 0xFFFFFFFFull;
        }
        Put(key, kDataSizeAt, dataSize);
        Put(key, kAllocSizeAt, data.allocatedSize);
        if (data.flags & (kAttrCompressed | kAttrSparse))
            key[kFlagsAt] |= MFT_KEY_PACKED_DATA;
        return;
    }
    key[kFlagsAt] |= MFT_KEY_RESIDENT;
    const uint32_t length = Le32(data.raw, 0x10);
    const uint16_t valueOffset = Le16(data.raw, 0x14);
    // The resident value length is kept only if it is 1 to 1023 and the value starts inside the
    // record: at attribute offset 0x150 with value offset 0x18 the value begins at 0x168, so a
    // length of 300 is stored.
    const uint64_t size = length == 0 || length > 1023 || data.offset + uint64_t(valueOffset) >= kRecordBytes ? 0 : length;
    Put(key, kDataSizeAt, size);
}

bool SetKeyName(uint8_t* key, const FileNameValue& fn)
{
    // The first name set is kept: a later call returns true without replacing it, and an empty
    // name with no block yet returns false.
    if (BlockAt(key, kNameAt) || fn.name.empty())
        return BlockAt(key, kNameAt) != nullptr;
    const size_t chars = std::min<size_t>(fn.name.size(), 255);
    // The copy stops at 255 characters, with room for one more char16_t after them.
    auto* name = static_cast<char16_t*>(AllocMem((chars + 1) * 2, kMemTagScanDetail));
    std::memcpy(name, fn.name.data(), chars * 2);
    Put(key, kNameAt, static_cast<void*>(name));
    Put(key, kNameCharsAt, uint16_t(chars));
    return true;
}

} // namespace

bool ReadMftKey(const SectorInfo& hit, MftKeyView& out)
{
    const uint8_t* key = KeyOf(hit);
    if (!key)
        return false;
    out.parent = Get<uint32_t>(key, 0);
    out.record = Get<uint32_t>(key, 4);
    out.name = static_cast<const char16_t*>(BlockAt(key, kNameAt));
    out.pairs = static_cast<const uint8_t*>(BlockAt(key, kPairsAt));
    // Lengths are read only when their block exists, so a key without blocks reports zero for
    // both.
    out.nameChars = out.name ? Get<uint16_t>(key, kNameCharsAt) : 0;
    out.pairBytes = out.pairs ? Get<uint16_t>(key, kPairBytesAt) : 0;
    out.dataSize = Get<uint64_t>(key, kDataSizeAt);
    out.allocatedSize = Get<uint64_t>(key, kAllocSizeAt);
    out.flags = key[kFlagsAt];
    return true;
}

bool FillMftRecordKey(SectorInfo& hit, std::span<const uint8_t> record)
{
    uint8_t* key = KeyOf(hit);
    if (!key || record.size() < kRecordBytes || Le32(record, 0) != kMagicFile)
        return false;
    const Bytes rec = record.first(kRecordBytes);
    // The record header's flag bits 0 and 1 map onto MFT_KEY_IN_USE and MFT_KEY_DIR.
    key[kFlagsAt] = uint8_t(Le16(rec, 0x16) & 3);
    Put(key, 4, Le32(rec, 0x2C));
    const uint16_t firstAttr = Le16(rec, 0x14);
    // The first attribute has to lie past the start of the header and inside the record.
    if (firstAttr < 0x18 || firstAttr >= kRecordBytes)
        return false;
    AttrView a;
    const uint64_t base = RefRecord(Le64(rec, 0x20));
    if (base != 0) {
        // An extension record: named by its base, found by its number.
        if (base > 0xFFFFFFFFull || base == Le32(rec, 0x2C) || !AttrWalker(rec, firstAttr).Next(a))
            return false;
        Put(key, 0, uint32_t(base));
        key[kFlagsAt] |= MFT_KEY_EXTENSION;
        return true;
    }
    if (!FindAttribute(rec, firstAttr, ATTR_STANDARD_INFORMATION, 0, a))
        return false;

    // The first name that is not a DOS name; the parent of the last $FILE_NAME
    // looked at.
    uint32_t chosenAt = 0;
    bool named = false;
    AttrWalker walk(rec, firstAttr);
    while (walk.Next(a)) {
        if (a.type != ATTR_FILE_NAME)
            continue;
        FileNameValue fn;
        // A non-resident or undecodable $FILE_NAME ends the walk, keeping whatever parent and name
        // were set so far.
        if (a.nonResident || !a.valueOk || !DecodeFileName(a.value, fn))
            break;
        Put(key, 0, uint32_t(fn.parentRef));
        chosenAt = a.offset;
        // Namespace 2 is passed over, although its parent is still recorded.
        if (fn.nameSpace == 0 || fn.nameSpace == 1 || fn.nameSpace == 3) {
            named = SetKeyName(key, fn);
            if (named)
                break;
        }
    }
    // A record with an attribute list may keep its name in an extension
    // record: it goes without one.
    if (FindAttribute(rec, firstAttr, ATTR_ATTRIBUTE_LIST, 0, a))
        key[kFlagsAt] |= MFT_KEY_ATTR_LIST;
    else if (!named)
        return false;
    // $DATA is looked for after the last $FILE_NAME visited; with none visited the search starts
    // at byte 1, so any $DATA qualifies.
    if (FindAttribute(rec, firstAttr, ATTR_DATA, chosenAt + 1, a))
        FillKeyDataInfo(key, a);
    if (FindAttribute(rec, firstAttr, ATTR_INDEX_ALLOCATION, 0, a))
        key[kFlagsAt] |= MFT_KEY_INDEX_ALLOC;
    return true;
}

bool BuildMftRecordKey(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock, const uint8_t* sector)
{
    if (!KeyOf(entry))
        return false;
    // A copy: the block belongs to the scan and is never written here.
    uint8_t rec[kRecordBytes];
    // indexInBlock counts sectors, so only a record in the block's last sector needs the device.
    if (indexInBlock >= int(kBlockSectors) - 1) {
        // The record's second sector lies in the next block.
        DevHandle device;
        if (!OpenScanRegion(scan, device))
            return false;
        const uint64_t lba = entry.sector; // a packed field: copied before use
        const int ok = device.ReadSectors(rec, lba, 2);
        device.Close();
        if (!ok)
            return false;
    } else {
        std::memcpy(rec, sector, kRecordBytes);
    }
    // Every fixup result except BadMagic still lets the key be filled.
    if (ApplyFixup(std::span<uint8_t>(rec, kRecordBytes), kMagicFile) == FixupResult::BadMagic)
        return false;
    return FillMftRecordKey(entry, std::span<const uint8_t>(rec, kRecordBytes));
}

bool NewMftRecordKey(const ScanSnapshot& scan, SectorInfo& entry, int indexInBlock, const uint8_t* sector)
{
    void* key = AllocMem(kMftRecordKeyBytes, kMemTagScanDetail);
    // The key goes into entry.detail first because BuildMftRecordKey and FillMftRecordKey reach it
    // only through the entry.
    entry.detail = reinterpret_cast<uintptr_t>(key);
    if (BuildMftRecordKey(scan, entry, indexInBlock, sector))
        return true;
    FreeMem(key);
    return false;
}

void FreeMftRecordKey(void* key)
{
    if (!key)
        return;
    auto* k = static_cast<uint8_t*>(key);
    FreeMem(BlockAt(k, kNameAt));
    FreeMem(BlockAt(k, kPairsAt));
    FreeMem(key);
}

bool ReadMftRecords(DevHandle& handle, uint8_t* buf, uint64_t sector, uint32_t count)
{
    bool any = false;
    // One read for all count*2 sectors; on failure each sector is retried alone and unreadable
    // ones are zeroed, so they fail the "FILE" check later.
    if (handle.ReadSectors(buf, sector, count * 2)) {
        any = true;
    } else {
        for (uint32_t i = 0; i < count * 2; ++i) {
            uint8_t* s = buf + size_t(i) * 512;
            if (handle.ReadSectors(s, sector + i, 1))
                any = true;
            else
                std::memset(s, 0, 512);
        }
    }
    // Fixup results are ignored here; callers judge each record by its magic and number.
    for (uint32_t i = 0; i < count; ++i)
        ApplyFixup(std::span<uint8_t>(buf + size_t(i) * kRecordBytes, kRecordBytes), kMagicFile);
    return any;
}

bool CheckNtfsMftSample(DevHandle& handle, const uint8_t* boot, uint64_t sector)
{
    NtfsBootInfo b;
    // Rejects a $MFT position that would overflow: sector + mftCluster * sectorsPerCluster must
    // fit in 64 bits.
    if (!DecodeNtfsBoot(Bytes(boot, 512), b) || b.mftCluster > (UINT64_MAX - sector) / b.sectorsPerCluster)
        return false;
    const uint64_t at = sector + b.mftCluster * b.sectorsPerCluster;
    // The 128 sectors read from `at` must not run past the largest sector number.
    if (at > UINT64_MAX - 128)
        return false;
    constexpr uint32_t kRecords = 64;
    auto* buf = static_cast<uint8_t*>(AllocMem(kRecords * kRecordBytes, kMemTagScanDetail));
    int matches = 0;
    if (ReadMftRecords(handle, buf, at, kRecords))
        for (uint32_t i = 0; i < kRecords; ++i) {
            const Bytes r(buf + size_t(i) * kRecordBytes, kRecordBytes);
            if (Le32(r, 0) == kMagicFile && Le32(r, 0x2C) == i)
                ++matches;
        }
    FreeMem(buf);
    // Record i must carry number i, so the sample passes only when it starts at record 0 and at
    // least 17 records agree.
    return matches > 16;
}

// ---- the early read of a lost table's volume start

std::vector<MftGroup> GroupMftHits(const std::vector<SectorInfo>& entries)
{
    std::vector<MftGroup> groups;
    for (uint32_t i = 0; i < entries.size(); ++i) {
        const SectorInfo& e = entries[i];
        if (e.kind != STRUCT_FILE_RECORD)
            continue;
        const uint64_t s = e.sector;
        if (!groups.empty()) {
            MftGroup& g = groups.back();
            // A hit joins the last group only at exactly 2*count sectors past its first: a group
            // at 1000 with three records takes 1006, while a hit at 1010 starts a new group.
            // Non-record hits in between do not break the chain.
            if (s >= g.sector && s - g.sector == 2ull * g.count) {
                ++g.count;
                continue;
            }
        }
        MftGroup g;
        g.first = i;
        g.count = 1;
        g.sector = s;
        MftKeyView k;
        // The group counts as headed by $MFT when its first hit's key names exactly "$MFT".
        g.headedByMft = ReadMftKey(e, k) && k.nameChars == 4 && std::u16string_view(k.name, 4) == u"$MFT";
        groups.push_back(g);
    }
    return groups;
}

namespace {
// The first cluster of the first run of a hit's mapping pairs.
bool FirstRunOf(const SectorInfo& hit, MappingPair& out)
{
    MftKeyView k;
    if (!ReadMftKey(hit, k) || !k.pairs)
        return false;
    const std::vector<MappingPair> pairs = ParseMappingPairs(k.Pairs());
    if (pairs.empty())
        return false;
    out = pairs.front();
    return true;
}

// The next FILE-record hit after index i.
const SectorInfo* NextRecordHit(const std::vector<SectorInfo>& entries, uint32_t i)
{
    for (size_t k = size_t(i) + 1; k < entries.size(); ++k)
        if (entries[k].kind == STRUCT_FILE_RECORD)
            return &entries[k];
    return nullptr;
}
} // namespace

bool MftStartFromGroup(const std::vector<SectorInfo>& entries, MftGroup g, uint32_t c, uint64_t& start)
{
    const SectorInfo* used = nullptr;
    // With c of 8 or more the group needs more than c/2 records to use its own first hit; with
    // fewer sectors per cluster it needs more than 4, or exactly 4 to fall back to the next record
    // hit.
    const uint32_t least = c >= 8 ? c / 2 : 4;
    if (g.count > least) {
        used = &entries[g.first];
    } else if (c >= 8) {
        g.count = c / 2;
        used = NextRecordHit(entries, g.first);
    } else if (g.count == 4) {
        used = NextRecordHit(entries, g.first);
    }
    MappingPair first;
    if (!used || !FirstRunOf(*used, first) || first.sparse || first.offset < 0)
        return false;
    const uint64_t product = uint64_t(first.offset) * c;
    if (uint64_t(first.offset) > UINT64_MAX / (c ? c : 1) || product > g.sector)
        return false;
    // With c = 8, a first run at cluster 786432 and the group at sector 6293504, the start is
    // 6293504 - 6291456 = 2048.
    start = g.sector - product;
    return true;
}

std::vector<uint64_t> BootSectorsFromMftHits(const std::vector<SectorInfo>& entries)
{
    std::vector<uint64_t> out;
    size_t records = 0;
    for (const SectorInfo& e : entries)
        records += e.kind == STRUCT_FILE_RECORD;
    // Three or fewer record hits in the whole list yield nothing.
    if (records <= 3)
        return out;
    for (const MftGroup& g : GroupMftHits(entries)) {
        if (g.count <= 3)
            continue;
        if (g.headedByMft) {
            // The cluster size from $MFTMirr's first run of 4 records.
            const SectorInfo* mirror = NextRecordHit(entries, g.first);
            MftKeyView k;
            if (!mirror || !ReadMftKey(*mirror, k))
                continue;
            uint32_t c = 0;
            if (k.dataSize < 4097) {
                MappingPair first;
                if (FirstRunOf(*mirror, first) && first.count != 0)
                    c = uint32_t(8 / std::min<uint64_t>(first.count, 9));
            } else {
                // Larger data sizes give c directly in sectors: 8192 bytes gives 16.
                c = uint32_t(std::min<uint64_t>(k.dataSize / 512, 0xFFFFFFFFull));
            }
            uint64_t start = 0;
            if (c != 0 && MftStartFromGroup(entries, g, c, start))
                out.push_back(start);
            continue;
        }
        MftKeyView k;
        if (!ReadMftKey(entries[g.first], k))
            continue;
        // Without $MFT, the sector where record 0 of the same table would lie: a first hit
        // numbered 40 at sector 10080 gives 10000. It is skipped when that would fall at or below
        // sector 0.
        const uint64_t back = 2ull * k.record;
        if (back < g.sector)
            out.push_back(g.sector - back);
    }
    return out;
}

void QueueBootBlockFromMft(const std::vector<SectorInfo>& entries)
{
    for (uint64_t sector : BootSectorsFromMftHits(entries))
        QueueBlockFirst(sector);
}
