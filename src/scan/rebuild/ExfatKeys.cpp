/*
 * Summarises runs of exFAT directory entries found during a scan as fixed-size "keys", then uses
 * them after the scan to recover directories. While scanning, BuildExfatPartKey turns a run into a
 * key: kind, sector, sector count, earliest time, cluster range, smallest power-of-two
 * subdirectory size, and a few file samples. It encodes that key into a heap block kept in the
 * hit's detail. Afterwards, GetExfatPartInfo decodes the keys whose sector has not been parsed yet
 * and uses them up in three passes that each remove the keys they take. The first pass fits keys
 * into listed volumes, the second rebuilds volumes from the keys alone, and the third gives a
 * rebuilt copy of a listed volume the rest. g_ScanRun.finds records each parsed directory sector,
 * so no sector is walked twice.
 */
#include "scan/rebuild/ExfatKeys.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_set>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseExfat/ExfatChain.h"
#include "ParseFileSystem/ParseExfat/ExfatDir.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "config/CfgTable.h"
#include "nodestore/FileTypes.h"
#include "nodestore/NodeRepair.h"
#include "nodestore/NodeTable.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/ExfatKeyGeometry.h"

namespace {

namespace r = kv::exfatraw;
constexpr size_t kEntry = r::kEntryBytes;

// Stored layout of a key.
constexpr size_t kKeyKind = 0, kKeySector = 4, kKeySectors = 12, kKeyEarliest = 16, kKeyLowCluster = 20,
                 kKeyHighCluster = 24, kKeyDirSize = 28, kKeyDirSizeCount = 32, kKeySamples = 36,
                 kKeySampleBytes = 13, kKeySampleCount = 348;
// Samples take 13 bytes each from offset 36 up to the stored count at 348, so kExfatKeySamples is
// 24 (36 + 24 × 13 = 348). The count is the block's last four bytes (352 in all), which keeps the
// encoder and decoder on one fixed layout.
static_assert(kKeySamples + kExfatKeySamples * kKeySampleBytes == kKeySampleCount);
static_assert(kKeySampleCount + 4 == kExfatKeyBytes);

// A file is sampled while fewer than this many samples are stored (fewer
// than the second for a deleted one), which leaves room for subdirectories.
constexpr uint32_t kMaxFileSamples = 18;
constexpr uint32_t kMaxDeletedFileSamples = 8;

// Accepts exactly fifteen sizes, 512 << 0 through 512 << 14, that is 512 bytes up to 8 MiB; 0 and
// any other size are rejected.
bool IsPowerOfTwoDirSize(uint32_t size)
{
    for (uint32_t k = 0; k <= 14; ++k)
        if (size == (512u << k))
            return true;
    return false;
}

// Types that may appear in a run of directory entries.
bool IsKeyEntryType(uint8_t t)
{
    // MakeExfatPartKey counts a run only up to the first entry whose type is not one of these, so
    // padding or foreign data ends the run.
    return t == r::kBitmapEntry || t == r::kUpcaseEntry || IsExfatLabelType(t) || IsExfatFileType(t) ||
           IsExfatStreamType(t) || IsExfatNameType(t);
}

// A listed volume's geometry in absolute sectors, used to test whether a key can belong to it and
// to number the key's cluster.
struct ExfatVolumeShape {
    uint64_t heapStart = 0; // absolute
    uint64_t end = 0;       // absolute, exclusive
    uint32_t spc = 0;
    uint64_t clusterLimit = 0; // sector count / sectors per cluster
};

// The listed volume's layout as its boot-sector copy gives it; false for a
// cluster shift of 0 (512-byte clusters take no keys) or beyond 32 MiB.
bool VolumeShape(const PartInfo& part, ExfatVolumeShape& out)
{
    ExfatBootSector b;
    // The shift counts sectors per cluster, so 0 means one 512-byte sector per cluster and 16
    // means 65536 sectors, or 32 MiB.
    if (!ReadExfatBootSector(part.bootSector, b) || b.clusterShift == 0 || b.clusterShift > 16)
        return false;
    out.spc = 1u << b.clusterShift;
    out.heapStart = part.firstSector + b.heapOffset;
    // Saturates rather than wraps when the extent would pass the top of the 64-bit sector range.
    out.end = part.sectorCount > UINT64_MAX - part.firstSector ? UINT64_MAX : part.firstSector + part.sectorCount;
    // An upper bound on any cluster number inside the volume; keys whose highest first-cluster
    // exceeds it are rejected.
    out.clusterLimit = part.sectorCount / out.spc;
    return true;
}

// Clusters are numbered from 2 at the heap start: with heapStart 1000 and spc 8, sector 1024 gives
// 24 / 8 + 2 = 5. Sectors before the heap, or spc 0, give 0.
uint64_t ClusterOfSector(uint64_t sector, uint64_t heapStart, uint32_t spc)
{
    return sector >= heapStart && spc != 0 ? (sector - heapStart) / spc + 2 : 0;
}

// The live tree of a volume that is directly followed by its deleted-files
// tree: the keys go to the latter.
bool PassedOverForDeletedTree(const PartInfoList& parts, size_t i)
{
    // True only for a normal pick directly followed by a deleted pick with the same first sector,
    // sector count and volume path.
    if (i + 1 >= parts.size() || parts[i].GetPickKind() != PICK_NORMAL || parts[i + 1].GetPickKind() != PICK_DELETED)
        return false;
    const PartInfo& a = parts[i];
    const PartInfo& b = parts[i + 1];
    return a.firstSector == b.firstSector && a.sectorCount == b.sectorCount && a.volumePath == b.volumePath;
}

// Splits keys in one pass, keeping their order: picked keys go to out, the rest stay in keys. The
// result is true when anything was picked.
template <typename Pick>
bool MoveSelectedKeys(ExfatKeyList& keys, ExfatKeyList& out, Pick pick)
{
    out.clear();
    ExfatKeyList kept;
    kept.reserve(keys.size());
    for (ExfatPartKey& k : keys)
        (pick(k) ? out : kept).push_back(k);
    keys.swap(kept);
    return !out.empty();
}

// Makes a separate FS_EXFAT_REBUILT record that copies the listed volume's extent, boot sector and
// names but has its own node table. Every key, root kind included, is parsed into it as a lost
// directory because rootKeysIntoRoot is false.
void AddExfatLostDirPart(RunState* runState, kv::SectorSource& dev, const PartInfo& listed, const ExfatKeyList& keys,
                         const ExfatVolumeShape& shape, PartInfoList& parts)
{
    PartInfo rebuilt;
    rebuilt.fileSystem = FS_EXFAT_REBUILT;
    rebuilt.firstSector = listed.firstSector;
    rebuilt.sectorCount = listed.sectorCount;
    std::memcpy(rebuilt.bootSector, listed.bootSector, sizeof rebuilt.bootSector);
    rebuilt.devicePath = listed.devicePath;
    rebuilt.name = listed.name;
    rebuilt.label = listed.label;
    rebuilt.fsName = listed.fsName;
    rebuilt.InitNodeTable();
    ParseExfatKeysIntoRebuilt(runState, dev, rebuilt, keys, shape.heapStart, shape.spc, false);
    parts.push_back(rebuilt);
}

} // namespace

// The file types that are sampled from directory entries and also collected as carved header hits,
// so the two can be matched by type and size.
bool IsExfatSampleType(int type)
{
    switch (type) {
    case FT_JPG:
    case FT_BMP:
    case FT_DOCX:
    case FT_XLSX:
    case FT_PPTX:
    case FT_ZIP:
    case FT_RAR:
    case FT_WAV:
    case FT_MKV:
    case FT_CHM: return true;
    default: return false;
    }
}

void EncodeExfatPartKey(const ExfatPartKey& key, std::span<uint8_t, kExfatKeyBytes> out)
{
    // Zero-filling first leaves unused sample slots and any gaps at zero in the stored block.
    std::fill(out.begin(), out.end(), uint8_t{0});
    const std::span<uint8_t> b(out);
    kv::PutLe32(b, kKeyKind, key.kind);
    kv::PutLe64(b, kKeySector, key.sector);
    kv::PutLe32(b, kKeySectors, key.sectors);
    kv::PutLe32(b, kKeyEarliest, key.earliestTime);
    kv::PutLe32(b, kKeyLowCluster, key.lowCluster);
    kv::PutLe32(b, kKeyHighCluster, key.highCluster);
    kv::PutLe32(b, kKeyDirSize, key.dirSize);
    kv::PutLe32(b, kKeyDirSizeCount, key.dirSizeCount);
    // Writes at most the block's capacity of samples and stores that clamped count, so a decode
    // reads back the same number.
    const uint32_t count = std::min(key.sampleCount, kExfatKeySamples);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t o = kKeySamples + size_t(i) * kKeySampleBytes;
        const ExfatKeySample& s = key.samples[i];
        b[o] = s.kind;
        kv::PutLe32(b, o + 1, s.firstCluster);
        kv::PutLe32(b, o + 5, s.size);
        kv::PutLe32(b, o + 9, s.time);
    }
    kv::PutLe32(b, kKeySampleCount, count);
}

void DecodeExfatPartKey(std::span<const uint8_t, kExfatKeyBytes> in, ExfatPartKey& key)
{
    key = ExfatPartKey{};
    const kv::ByteSpan b(in);
    key.kind = kv::ReadLe32(b, kKeyKind);
    key.sector = kv::ReadLe64(b, kKeySector);
    key.sectors = kv::ReadLe32(b, kKeySectors);
    key.earliestTime = kv::ReadLe32(b, kKeyEarliest);
    key.lowCluster = kv::ReadLe32(b, kKeyLowCluster);
    key.highCluster = kv::ReadLe32(b, kKeyHighCluster);
    key.dirSize = kv::ReadLe32(b, kKeyDirSize);
    key.dirSizeCount = kv::ReadLe32(b, kKeyDirSizeCount);
    // The size vote relies on sizes of one of fifteen values, each named by
    // at least one directory.
    if (!IsPowerOfTwoDirSize(key.dirSize) || key.dirSizeCount == 0)
        key.dirSize = key.dirSizeCount = 0;
    // Clamped so a damaged count in the block cannot index past the sample array.
    key.sampleCount = std::min(kv::ReadLe32(b, kKeySampleCount), kExfatKeySamples);
    for (uint32_t i = 0; i < key.sampleCount; ++i) {
        const size_t o = kKeySamples + size_t(i) * kKeySampleBytes;
        ExfatKeySample& s = key.samples[i];
        s.kind = b[o];
        s.firstCluster = kv::ReadLe32(b, o + 1);
        s.size = kv::ReadLe32(b, o + 5);
        s.time = kv::ReadLe32(b, o + 9);
    }
}

// Time and cluster range are updated before any filtering, so directories with odd sizes and
// unsampled file types still widen them. Zero times and zero clusters do not lower the minimums.
void AddExfatKeySample(ExfatPartKey& key, uint32_t time, bool dir, bool deleted, uint32_t firstCluster, uint32_t size,
                       WStringView name)
{
    if (time != 0 && (key.earliestTime == 0 || time < key.earliestTime))
        key.earliestTime = time;
    if (firstCluster != 0 && (key.lowCluster == 0 || firstCluster < key.lowCluster))
        key.lowCluster = firstCluster;
    key.highCluster = std::max(key.highCluster, firstCluster);
    uint8_t kind = 0;
    if (dir) {
        if (!IsPowerOfTwoDirSize(size))
            return;
        // Keeps the smallest power-of-two directory size and how many directories named it. A
        // smaller size resets the count, so 4096, 4096, then 2048 leaves 2048 with a count of 1.
        if (key.dirSizeCount == 0 || size < key.dirSize) {
            key.dirSize = size;
            key.dirSizeCount = 1;
        } else if (size == key.dirSize) {
            ++key.dirSizeCount;
        }
        kind = STRUCT_EXFAT_DIR_ENTRY;
    } else {
        // Both caps compare against all stored samples, directories included: a deleted file is
        // dropped once 8 are stored, any file once 18 are. Directories are limited only by the
        // array's own capacity.
        if ((deleted && key.sampleCount >= kMaxDeletedFileSamples) || key.sampleCount >= kMaxFileSamples)
            return;
        const int type = GetTypeIdByFileName(name);
        if (!IsExfatSampleType(type))
            return;
        kind = uint8_t(type);
    }
    if (key.sampleCount >= kExfatKeySamples)
        return;
    key.samples[key.sampleCount++] = ExfatKeySample{kind, firstCluster, size, time};
}

// The kind comes from the first three entries: label, bitmap, upcase marks a root directory; file,
// stream, name marks a directory; anything else leaves kind 0.
void MakeExfatPartKey(std::span<const uint8_t> bytes, uint64_t sector, ExfatPartKey& key)
{
    key = ExfatPartKey{};
    key.sector = sector;
    const size_t n = bytes.size() / kEntry;
    auto type = [&](size_t i) { return bytes[i * kEntry]; };
    if (n >= 3) {
        if (IsExfatLabelType(type(0)) && type(1) == r::kBitmapEntry && type(2) == r::kUpcaseEntry)
            key.kind = EXFAT_KEY_ROOT;
        else if (IsExfatFileType(type(0)) && IsExfatStreamType(type(1)) && IsExfatNameType(type(2)))
            key.kind = EXFAT_KEY_DIR;
    }
    size_t counted = 0;
    while (counted < n && IsKeyEntryType(type(counted)))
        ++counted;
    // Entry sets are sampled only when they decode whole with their checksum:
    // a run found by its sector pattern may hold stale or torn sets.
    const std::span<const uint8_t> run = bytes.first(counted * kEntry);
    ExfatFileSet set;
    for (size_t i = 0; i < counted;) {
        // A decoded set reports how many entries it used and the loop jumps past them; a failed or
        // non-file entry moves on by one entry.
        const size_t used = IsExfatFileType(type(i)) ? DecodeExfatFileSet(run.subspan(i * kEntry), set) : 0;
        if (used == 0) {
            ++i;
            continue;
        }
        AddExfatKeySample(key, set.created, set.dir, set.deleted, set.firstCluster, uint32_t(set.validLength),
                          set.name);
        i += used;
    }
    // Sixteen 32-byte entries fill a 512-byte sector, so 40 entries round up to 3 sectors.
    key.sectors = uint32_t((counted + 15) / 16);
}

// Only directory-entry hits that carry a key block (detail non-zero) count, and sectors already
// parsed are skipped. Detail holds the block address set by BuildExfatPartKey.
bool CollectExfatPartKeys(const std::vector<SectorInfo>& hits, ExfatKeyList& keys)
{
    keys.clear();
    for (const SectorInfo& h : hits) {
        const uint64_t detail = h.detail;
        if (h.kind != STRUCT_EXFAT_DIR_ENTRY || detail == 0 || g_ScanRun.finds.IsExfatDirSectorKnown(h.sector))
            continue;
        ExfatPartKey k;
        DecodeExfatPartKey(std::span<const uint8_t, kExfatKeyBytes>(
                               reinterpret_cast<const uint8_t*>(uintptr_t(detail)), kExfatKeyBytes),
                           k);
        keys.push_back(k);
    }
    return !keys.empty();
}

// Matching is by sector alone, so every key sharing a removed key's sector goes too.
void RemoveExfatKeys(ExfatKeyList& keys, const ExfatKeyList& removed)
{
    std::unordered_set<uint64_t> gone;
    gone.reserve(removed.size());
    for (const ExfatPartKey& k : removed)
        gone.insert(k.sector);
    std::erase_if(keys, [&](const ExfatPartKey& k) { return gone.count(k.sector) != 0; });
}

// A key must start on a cluster boundary inside the heap, stay within the volume's clusters, and
// not predate its earliest file time. With heapStart 2048 and spc 64, sector 2112 passes and 2113
// fails. A volume with a path skips the latest-time test.
bool SelectExfatKeysInPart(ExfatKeyList& keys, const PartInfo& part, bool hasPath, ExfatKeyList& out)
{
    out.clear();
    ExfatVolumeShape v;
    if (!VolumeShape(part, v))
        return false;
    return MoveSelectedKeys(keys, out, [&](const ExfatPartKey& k) {
        return k.sector >= v.heapStart && k.sector < v.end && (k.sector - v.heapStart) % v.spc == 0 &&
               k.highCluster <= v.clusterLimit && k.earliestTime >= part.earliestFileTime &&
               (hasPath || k.earliestTime <= part.latestFileTime);
    });
}

// Looser than SelectExfatKeysInPart: no cluster alignment and no time window, but only sectors
// that no parse has reached yet.
bool SelectExfatLostDirKeys(const PartInfo& part, ExfatKeyList& keys, ExfatKeyList& out)
{
    out.clear();
    ExfatVolumeShape v;
    if (!VolumeShape(part, v))
        return false;
    return MoveSelectedKeys(keys, out, [&](const ExfatPartKey& k) {
        return k.sector >= v.heapStart && k.sector < v.end && k.highCluster <= v.clusterLimit &&
               !g_ScanRun.finds.IsExfatDirSectorKnown(k.sector);
    });
}

// The sector is marked known before reading, so a walk that reaches it again returns 0. Returns 1
// only when the buffer was walked. The length is kept between 1 sector and kMaxExfatDirBytes /
// 512.
int ParseExfatDirAtLba(RunState* runState, kv::SectorSource& dev, PartInfo& part, uint64_t sector, uint32_t sectors,
                       uint32_t parentId)
{
    if (g_ScanRun.finds.IsExfatDirSectorKnown(sector))
        return 0;
    g_ScanRun.finds.AddExfatDirSector(sector);
    const uint32_t count = uint32_t(std::clamp<uint64_t>(sectors, 1, kMaxExfatDirBytes / 512));
    auto* buffer = static_cast<uint8_t*>(AllocMem(uint64_t(count) * 512, kMemTagScanDetail));
    if (!buffer)
        return 0;
    dev.Read(sector, count, buffer);
    if (kv::IsStopRequested(runState)) {
        FreeMem(buffer);
        return 0;
    }
    WalkExfatDir(runState, dev, part, {buffer, size_t(count) * 512}, parentId, EXFAT_REBUILD_MODE, &g_ScanRun.finds);
    FreeMem(buffer);
    return 1;
}

// Keys before the record's first sector are skipped. Each other key becomes a lost directory keyed
// by its cluster and record-relative start, except root keys when rootKeysIntoRoot is set. Only
// keys whose parse ran are passed to the merge steps.
void ParseExfatKeysIntoRebuilt(RunState* runState, kv::SectorSource& dev, PartInfo& rebuilt,
                               std::span<const ExfatPartKey> keys, uint64_t heapStart, uint32_t spc,
                               bool rootKeysIntoRoot)
{
    std::vector<std::pair<uint64_t, uint32_t>> parsed;
    for (const ExfatPartKey& k : keys) {
        if (k.sector < rebuilt.firstSector)
            continue;
        const uint64_t start = k.sector - rebuilt.firstSector;
        const uint32_t parent = rootKeysIntoRoot && k.kind == EXFAT_KEY_ROOT
                                    ? uint32_t(NODE_ID_ROOT)
                                    : AddLostDir(rebuilt.Tree(), ClusterOfSector(k.sector, heapStart, spc), start,
                                                 rebuilt.fileSystem);
        if (parent == 0 || kv::IsStopRequested(runState))
            continue;
        if (ParseExfatDirAtLba(runState, dev, rebuilt, k.sector, k.sectors, parent))
            parsed.emplace_back(start, parent);
    }
    MergeLostDirs(rebuilt.Tree(), parsed);
    MergeSameStartDirs(rebuilt.Tree());
    // Child lists follow the parents again (whatever lost its way to the root
    // goes to the lost-files folder) and recycled names come back.
    rebuilt.RebuildTree(1);
}

// Each listed exFAT volume, other than a live tree that is directly followed by its deleted twin,
// takes the keys that fit its geometry and parses them as lost directories in its own tree. The
// loop ends once no keys remain.
void ParseExfatKeysInParts(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys, PartInfoList& parts)
{
    ExfatKeyList selected;
    for (size_t i = 0; i < parts.size() && !keys.empty(); ++i) {
        PartInfo& p = parts[i];
        if (p.fileSystem != FS_EXFAT || PassedOverForDeletedTree(parts, i))
            continue;
        ExfatVolumeShape v;
        if (!VolumeShape(p, v) || !SelectExfatKeysInPart(keys, p, !p.volumePath.empty(), selected))
            continue;
        for (const ExfatPartKey& k : selected) {
            const uint32_t id = AddLostDir(p.Tree(), ClusterOfSector(k.sector, v.heapStart, v.spc),
                                           k.sector - p.firstSector, p.fileSystem);
            if (id != 0 && !kv::IsStopRequested(runState))
                ParseExfatDirAtLba(runState, dev, p, k.sector, k.sectors, id);
        }
    }
}

// Listed volumes sharing first sector, heap offset and cluster shift get one rebuilt copy between
// them, built from the keys their extent covers.
void AddExfatLostDirs(RunState* runState, kv::SectorSource& dev, ExfatKeyList& keys, PartInfoList& parts)
{
    std::set<std::tuple<uint64_t, uint32_t, uint8_t>> handled; // first sector, heap offset, cluster shift
    ExfatKeyList selected;
    // Records appended here are rebuilt ones and are passed over.
    for (size_t i = 0; i < parts.size() && !keys.empty(); ++i) {
        if (parts[i].fileSystem != FS_EXFAT || PassedOverForDeletedTree(parts, i))
            continue;
        const PartInfo listed = parts[i]; // parts grows below
        ExfatBootSector b;
        ReadExfatBootSector(listed.bootSector, b);
        if (!handled.emplace(listed.firstSector, b.heapOffset, b.clusterShift).second)
            continue;
        ExfatVolumeShape v;
        if (VolumeShape(listed, v) && SelectExfatLostDirKeys(listed, keys, selected))
            AddExfatLostDirPart(runState, dev, listed, selected, v, parts);
    }
}

// The passes run from strictest to loosest fit, and each removes the keys it used, so a key feeds
// one pass at most. Returns 0 when file-system parsing is off or no unparsed key exists, and 1
// otherwise.
int GetExfatPartInfo(RunState* runState, kv::SectorSource& dev, const std::vector<SectorInfo>& hits,
                     const std::vector<SectorInfo>& headerHits, PartInfoList& parts)
{
    if (!CurrentScan()->options.parseFileSys)
        return 0;
    ::PostProgressMessage(GetLangText(u"PrepairRecoverFile"), GetLangText(u"GetExfatPartInfo"), WString());
    ExfatKeyList keys;
    if (!CollectExfatPartKeys(hits, keys))
        return 0;
    ParseExfatKeysInParts(runState, dev, keys, parts);
    if (!keys.empty())
        FindExfatPartsFromKeys(runState, dev, keys, headerHits, parts);
    if (!keys.empty())
        AddExfatLostDirs(runState, dev, keys, parts);
    return 1;
}

// ---- the scan's entries (ScanHooks.h)

void BuildExfatPartKey(const uint8_t* bytes, uint64_t byteCount, FileTagItem& item)
{
    ExfatPartKey key;
    MakeExfatPartKey({bytes, size_t(byteCount)}, item.start, key);
    // The block belongs to item.detail until FreeExfatPartKey releases it. item.size is set to the
    // length of the whole entry run.
    auto* block = static_cast<uint8_t*>(AllocMem(kExfatKeyBytes, kMemTagScanDetail));
    EncodeExfatPartKey(key, std::span<uint8_t, kExfatKeyBytes>(block, kExfatKeyBytes));
    item.detail = reinterpret_cast<uintptr_t>(block);
    item.size = byteCount;
}

void FreeExfatPartKey(void* key) { FreeMem(key); }

void GetExfatPartInfo(ScanRunState& runState, DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out)
{
    std::vector<SectorInfo> headers;
    // Header hits are the complete carved extents of sample types, gathered from every stored
    // sector list.
    for (const auto& list : g_ScanRun.sectorInfoStore)
        if (list)
            for (const SectorInfo& e : *list)
                if (e.subKind == EXTENT_COMPLETE && IsExfatSampleType(e.kind))
                    headers.push_back(e);
    kv::DevSectorSource dev(handle);
    GetExfatPartInfo(&runState, dev, tags, headers, out);
}
