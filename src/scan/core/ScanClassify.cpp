/*
 * Turns one read block into scan entries. HandReadBlock calls HandNewReadData, which runs the
 * per-sector tests through a BlockSweep (spread over a pool when one exists). It then walks the
 * hits in sector order on the calling thread to add file-tag and structure entries, and records
 * the runs of empty sectors. HandReadBlock then runs the MFT and partition follow-ups through the
 * ScanParts hooks and marks the block done. It hands the entries to the store last, because the
 * store can free their details. A per-sector fill byte map is also kept here, to check whether a
 * file's last sector is filled exactly as far as its size says.
 */
#include "scan/core/ScanClassify.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <span>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "ParseFileSystem/BootSector.h"
#include "scan/core/BlockSweep.h"
#include "scan/core/EmptyRuns.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"

namespace {
// An NTFS index buffer: the parent reference of its first named entry.
bool IndexBufferParent(const uint8_t* sector, const uint8_t* blockEnd, uint32_t& parent)
{
    // The walk is bounded by the largest index record (64 KiB) as well as by
    // the block, and an entry shorter than its own 16-byte header ends it: a
    // crafted buffer of tiny entries would otherwise walk for megabytes.
    const uint64_t avail = uint64_t(blockEnd - sector);
    // The buffer is the smaller of the bytes left in the block and 0x10000.
    const kv::ByteSpan buffer(sector, size_t(avail < 0x10000 ? avail : 0x10000));
    // The first entry sits at 0x18 plus the 32-bit offset stored at 0x18.
    uint64_t off = 0x18 + uint64_t(kv::ReadLe32(buffer, 0x18));
    for (;;) {
        // Each entry must hold at least 0x52 bytes, so the bytes at 0x50 and 0x51 can be read.
        if (!kv::Fits(buffer, off, 0x52))
            return false;
        const uint16_t len = kv::ReadLe16(buffer, off + 8);
        const uint16_t flags = kv::ReadLe16(buffer, off + 12);
        if (flags > 1 || len < 0x10 || !kv::Fits(buffer, off, len))
            return false;
        // The first entry with a non-zero byte at 0x50 and a byte at 0x51 of at most 3 is taken.
        // Its 32-bit value at offset 16 becomes the parent.
        if (buffer[off + 0x50] > 0 && buffer[off + 0x51] <= 3) {
            parent = kv::ReadLe32(buffer, off + 16);
            return true;
        }
        // Since len is at least 0x10, every step moves forward, and Fits ends the loop inside the
        // bounded buffer.
        off += len;
    }
}

inline bool IsSectorCopyKind(int k)
{
    // Structure kinds whose whole sector is copied into the entry's detail.
    return k == STRUCT_MBR || k == STRUCT_EBR || k == STRUCT_NTFS_DBR || k == STRUCT_FAT16_DBR ||
           k == STRUCT_FAT32_DBR || k == STRUCT_EXFAT_DBR;
}
} // namespace

// ---- sector fill map ----

void InitSectorFillMap()
{
    // Reset first, so a region outside the size window leaves the map empty and every fill call a
    // no-op.
    g_ScanRun.sectorFillMap = SectorFillMap{};
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    const uint64_t count = d.sectorCount;
    // A count of 0x51FFFFF rounds down to 0x5000000 and gets a map. A count of 0x5200000 stays
    // 0x5200000 and is skipped, as is any count below 0x100000.
    if (count < 0x100000 || count / 0x200000 * 0x200000 > 0x5000000)
        return;
    // One zeroed byte per sector of the region, indexed from firstSector.
    g_ScanRun.sectorFillMap.values.assign(size_t(count), 0);
    g_ScanRun.sectorFillMap.firstSector = d.firstSector;
}

uint8_t SectorFillValue(const uint8_t* s)
{
    // From the end, eight bytes at a time: a full sector stops at once.
    const kv::ByteSpan sector(s, kSectorBytes);
    for (int q = 63; q >= 0; --q) {
        // Read little-endian, so word 0 of each eight bytes is the lowest-addressed one.
        const uint64_t v = kv::ReadLe64(sector, uint64_t(q) * 8);
        if (v == 0)
            continue;
        int word = 3;
        // v is non-zero, so this loop always stops at some word.
        while (((v >> (16 * word)) & 0xFFFF) == 0)
            --word;
        // j is the 16-bit word index in the sector. If the last non-zero word is word 1 of the
        // third group (q = 2), j is 9 and the value is 10: ten words are in use. j values of 254
        // and 255 both give 255.
        const int j = q * 4 + word;
        return j == 255 ? 255 : uint8_t(j + 1);
    }
    // An all-zero sector gives 0.
    return 0;
}

uint8_t SetSectorFill(uint64_t sector, const uint8_t* bytes)
{
    auto& map = g_ScanRun.sectorFillMap;
    // Outside the map, or with no map, nothing is stored and 0 comes back, the same as for an
    // empty sector.
    if (map.values.empty() || sector < map.firstSector || sector - map.firstSector >= map.values.size())
        return 0;
    const uint8_t v = SectorFillValue(bytes);
    map.values[size_t(sector - map.firstSector)] = v;
    return v;
}

int CheckFileEndBySectorFill(uint64_t first, uint64_t n)
{
    const auto& map = g_ScanRun.sectorFillMap;
    if (map.values.empty() || n == 0)
        return 0;
    // n is a byte count. n = 1000 gives last = first + 1, and n = 1024 also gives first + 1 after
    // the decrement.
    uint64_t last = first + n / 512;
    if (n % 512 == 0)
        --last;
    if (last < map.firstSector || last - map.firstSector >= map.values.size())
        return 0;
    // n = 1000 leaves 488 bytes in the last sector, so expected is 244 words. n = 1 gives 1, and n
    // % 512 of 510 or 511 gives 256, which is capped at 255.
    uint64_t expected = (n % 512 + 1) / 2;
    if (n % 512 == 0 || expected > 255)
        expected = 255;
    // Returns 1 only when the fill byte stored for that last sector matches exactly.
    return map.values[size_t(last - map.firstSector)] == expected ? 1 : 0;
}

// ---- entries ----

void AddFileTagSectorInfo(DeepScanProgress& record, std::vector<SectorInfo>& entries, uint64_t sector,
                          const FileTagItem& item)
{
    SectorInfo e;
    e.kind = uint8_t(item.type);
    e.subKind = uint8_t(item.result);
    e.sector = sector;
    e.value = item.size;
    e.detail = item.detail;
    entries.push_back(e);
    // Only file kinds count as file headers. Other tag kinds are stored without counting.
    if (item.type < kFirstNonFileKind)
        ++record.counters[COUNT_FILE_HEADERS];
}

int AddStructSectorInfo(const ScanSnapshot& scan, std::vector<SectorInfo>& entries, int index, const uint8_t* sector,
                        const uint8_t* blockEnd, uint64_t lba, int kind)
{
    SectorInfo e;
    e.kind = uint8_t(kind);
    e.sector = lba;
    if (IsSectorCopyKind(kind)) {
        // The copy is allocated with the scan-detail tag, and the entry carries its address in
        // detail.
        void* copy = AllocMem(kSectorBytes, kMemTagScanDetail);
        std::memcpy(copy, sector, kSectorBytes);
        e.detail = reinterpret_cast<uintptr_t>(copy);
    } else if (kind == STRUCT_FILE_RECORD) {
        const auto newKey = GetScanParts().newMftRecordKey;
        // Without the hook, or when the record is refused, nothing is appended and the result is
        // 0.
        if (!newKey || !newKey(scan, e, index, sector))
            return 0;
    } else if (kind == STRUCT_FAT_DIR) {
        const auto buildKey = GetScanParts().buildFatDirKey;
        if (!buildKey || !buildKey(e, sector))
            return 0;
    } else if (kind == STRUCT_DIR_ENTRY) {
        uint32_t parent = 0;
        // An index buffer with no named entry within its bounds gives no entry.
        if (!IndexBufferParent(sector, blockEnd, parent))
            return 0;
        e.detail = parent;
    } else if (kind == STRUCT_GPT_HEADER) {
        // The header entry is still appended after the partition-entry starts are queued.
        QueueGptPartBlocks(scan);
    }
    entries.push_back(e);
    return 1;
}

void QueueGptPartBlocks(const ScanSnapshot& scan)
{
    DevHandle device;
    // The entries are read from sector 2, so the device needs more than two sectors.
    if (!OpenScanRegion(scan, device) || device.lastSector <= 2)
        return;
    uint8_t entries[4 * kSectorBytes];
    // Up to four sectors are read, fewer on a small device: a lastSector of 4 reads 3.
    const uint32_t count = uint32_t(std::min<uint64_t>(4, device.lastSector - 1));
    const int ok = device.ReadSectors(entries, 2, count);
    device.Close();
    if (!ok)
        return;
    // The 128-byte entries are read only from the bytes that were read, and there are at most 16.
    for (int k = 0; k < 16 && uint32_t(k) * 128 < count * kSectorBytes; ++k) {
        // Offset 32 of a GPT partition entry is its first LBA.
        const uint64_t first = kv::ReadLe64(kv::ByteSpan(entries), uint64_t(k) * 128 + 32);
        // Zero entries are skipped, and QueueBlockFirst acts only in large-disk mode.
        if (first != 0)
            QueueBlockFirst(first);
    }
}

// ---- the per-sector loop ----

void HandNewReadData(ScanRunState& runState, DeepScanProgress& record, const ScanSnapshot& scan,
                     const ReadRingBlock& block, std::vector<SectorInfo>& entries, int& mftHits)
{
    const uint64_t f = block.firstLba;
    const uint8_t* data = block.data;
    const uint8_t* end = data + kBlockBytes;
    const bool showWhileScanning = scan.params.ShowWhileScanning != 0;
    const ScanParts& parts = GetScanParts();

    // The tests of each sector alone, shared out among the pool's threads;
    // the sweep is kept from block to block (no allocation per block).
    static thread_local std::unique_ptr<BlockSweep> sweepHolder;
    // One sweep per thread, kept for the thread's life and refilled for each block.
    if (!sweepHolder)
        sweepHolder = std::make_unique<BlockSweep>();
    BlockSweep& sweep = *sweepHolder;
    sweep.data = data;
    sweep.firstLba = f;
    sweep.fatDirCheck = scan.fatDirCheck;
    // Reset for each block, so a fill pointer from the previous block is never used.
    sweep.fill = nullptr;
    if (!g_ScanRun.sectorFillMap.values.empty()) {
        const uint64_t mapFirst = g_ScanRun.sectorFillMap.firstSector;
        const uint64_t mapEnd = mapFirst + g_ScanRun.sectorFillMap.values.size();
        // fillFrom and fillTo are block-relative. With f = 100, a map from 104 and 8-sector
        // blocks, lo is 104 and hi is 108: fill points at values[0], fillFrom is 4 and fillTo is
        // 8.
        const uint64_t lo = std::max(f, mapFirst), hi = std::min(f + kBlockSectors, mapEnd);
        if (lo < hi) {
            sweep.fill = g_ScanRun.sectorFillMap.values.data() + (lo - mapFirst);
            sweep.fillFrom = uint32_t(lo - f);
            sweep.fillTo = uint32_t(hi - f);
        }
    }
    // With a pool the chunks run on its threads; without one they run here in order, with the same
    // result.
    if (SweepPool* pool = CurrentSweepPool())
        pool->Run(sweep);
    else
        for (uint32_t c = 0; c < kSweepChunks; ++c)
            SweepChunk(sweep, c);

    // The hits in sector order, on this thread alone: the exFAT directory
    // run, the length readers and the key builders keep state or allocate.
    for (uint32_t c = 0; c < kSweepChunks; ++c) {
        for (uint32_t h = 0; h < sweep.hitCount[c]; ++h) {
            const SweepHit& hit = sweep.hits[c][h];
            const uint32_t i = hit.index;
            const uint8_t* s = data + size_t(i) * kSectorBytes;
            const uint64_t lba = f + i;
            int type = FILE_TYPE_UNKNOWN;
            // A tag match takes the sector, and its structure tests are not looked at.
            if (kv::scan::TakeTagMatch(hit.match, hit.type, lba, type)) {
                FileTagItem item;
                item.type = type;
                item.start = lba;
                // The extent is read only from this block's bytes.
                const ExtentReadResult r = item.ReadExtent(f, data, kBlockBytes);
                // An extent that needs later blocks is queued. A file kind gets its entry now, and
                // other kinds get none until they complete.
                if (r == EXTENT_NEED_DATA) {
                    item.QueuePending();
                    if (item.type < kFirstNonFileKind)
                        AddFileTagSectorInfo(record, entries, lba, item);
                } else if (r == EXTENT_COMPLETE || item.type < kFirstNonFileKind) {
                    AddFileTagSectorInfo(record, entries, lba, item);
                }
                continue;
            }
            const int kind = hit.structKind;
            if (kind == STRUCT_NONE)
                continue;
            // MFT records inside an already known MFT extent add nothing.
            if (kind == STRUCT_FILE_RECORD && InKnownMftExtent(lba))
                continue;
            // A refused structure adds no counter, no partition and no MFT hit.
            if (!AddStructSectorInfo(scan, entries, int(i), s, end, lba, kind))
                continue;
            // Kinds with counter index 0 or below are not counted.
            if (int k = DeepScanCounterOfKind(kind); k > 0)
                ++record.counters[k];
            if (showWhileScanning && parts.addPartFromBootSector)
                parts.addPartFromBootSector(runState, s, lba, kind);
            if (kind == STRUCT_FILE_RECORD)
                ++mftHits;
        }
    }

    // Runs of empty sectors: the one under way starts at emptyFrom; runs
    // wholly inside the block and long enough to cut estimates are kept.
    uint32_t emptyFrom = 0, lead = 0;
    bool inEmpty = false;
    uint64_t inner[kBlockSectors / kEmptyRunSectors];
    size_t innerCount = 0;
    // emptyFrom marks the start of the current empty run. A run that starts at sector 0 becomes
    // the lead when it ends.
    for (uint32_t i = 0; i < kBlockSectors; ++i) {
        if (sweep.empty[i]) {
            if (!inEmpty) {
                inEmpty = true;
                emptyFrom = i;
            }
        } else if (inEmpty) {
            inEmpty = false;
            if (emptyFrom == 0)
                lead = i;
            else if (i - emptyFrom >= kEmptyRunSectors && innerCount < std::size(inner))
                inner[innerCount++] = f + emptyFrom;
        }
    }
    // A wholly empty block has lead and tail both equal to kBlockSectors.
    if (inEmpty && emptyFrom == 0)
        lead = kBlockSectors;
    // The tail is the length of a run still open at the block's end. With 8-sector blocks, the
    // pattern E E x x x x E E gives lead 2 and tail 2.
    SetBlockEmptyRuns(f / kBlockSectors, lead, inEmpty ? kBlockSectors - emptyFrom : 0, inner, innerCount);
}

int HandReadBlock(ScanRunState& runState, const ScanSnapshot& scan, const ReadRingBlock& block,
                  DeepScanProgress& record)
{
    const DeepScanParams& params = scan.params;
    const PartInfo& d = scan.source;
    const uint64_t f = block.firstLba;
    // Reused from block to block: after the first blocks the loop allocates
    // nothing.
    static thread_local std::vector<SectorInfo> entries;
    static thread_local std::vector<SectorInfo> hits;
    entries.clear();
    int mftHits = 0;
    HandNewReadData(runState, record, scan, block, entries, mftHits);
    if (PrunePendingTags(f))
        FeedExtentWindow(block.data, f);
    // Folder and desktop sources with a path longer than three characters skip the MFT follow-ups.
    const bool folderSource = (d.kind == PART_KIND_FOLDER || d.kind == PART_KIND_DESKTOP) && d.sourcePath.size() > 3;
    const ScanParts& parts = GetScanParts();
    // The MFT follow-ups are installed together.
    if (params.ShowWhileScanning && params.DeepAnalysis && !folderSource && parts.addMftHitRegion) {
        if (mftHits > 0) {
            parts.addMftHitRegion(f, mftHits, entries);
        } else if (parts.haveMftCandidateRegions()) {
            hits.clear();
            if (parts.checkMftRunBefore(f, hits))
                parts.addNtfsPartsFromMftHits(runState, hits);
            hits.clear();
            if (parts.haveMftCandidateRegions() && parts.checkMftRunAfter(f, hits))
                parts.addNtfsPartsFromMftHits(runState, hits);
        }
    }
    const uint64_t b = f / kBlockSectors;
    if (params.ShowWhileScanning && !entries.empty() && parts.addBlockFinds)
        parts.addBlockFinds(f, entries);
    // Only blocks inside the map are marked. A block past it has nothing to mark.
    if (b < g_ScanRun.blockStateCount)
        SetBlockState(b, BLOCK_DONE);
    // In large-disk mode, entries of this block can put more blocks at the front of the read
    // queue.
    if (g_ScanRun.largeDiskMode && !entries.empty() && parts.queueBootBlockFromMft) {
        parts.queueBootBlockFromMft(entries);
        parts.queueBootSectorNeighbours(entries);
    }
    // Last: for a block beyond the store this frees the entries' details,
    // which the steps above read.
    SetBlockSectorInfo(entries, b);
    // Adds a whole block of sectors, whatever part of it lies in the region.
    record.doneSectors += kBlockSectors;
    PublishProgress(record);
    return 1;
}
