// The MTS fragment scan: one stream item walks the device as the scan reads
// it, opens a fragment where a run of well-formed packets begins and closes
// it where the sync or a tracked stream's counters break; at the end the
// fragments are chained by their counters into files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "Base/WorkerRegistry.h"
#include "config/CfgTable.h"
#include "scan/core/FoundTree.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/video/MtsPackets.h"
#include "scan/video/VideoFragScan.h"

using namespace kv::mts;

namespace {

constexpr int kMtsType = VIDEO_MTS_FRAG;
// The item's detail block: the record in its first bytes.
constexpr uint64_t kItemDetailBytes = 136;
// Packets in a row that open a fragment shorter than a window.
constexpr uint32_t kMinShortFragmentPackets = 32;
// A rebuilt file of this size or less is not kept.
constexpr uint64_t kMinMtsFileBytes = 0x100000;

// The worker's own state (only the worker and the readers it feeds touch it).
struct MtsScanState {
    std::vector<SectorInfo> entries; // fragments of the current block
    uint64_t currentBlock = 0;       // first sector of that block
    uint32_t fragments = 0;
    // The stream item's detail: the record in its first bytes. Not a
    // tracked block: the engine drops pending items without freeing them.
    alignas(8) uint8_t itemDetail[kItemDetailBytes] = {};
};
MtsScanState g_mts;

MtsFragRecord LoadRecord(const FileTagItem& item)
{
    MtsFragRecord r;
    std::memcpy(&r, reinterpret_cast<const void*>(uintptr_t(item.detail)), sizeof r);
    return r;
}
void SaveRecord(FileTagItem& item, const MtsFragRecord& r)
{
    std::memcpy(reinterpret_cast<void*>(uintptr_t(item.detail)), &r, sizeof r);
}

void FlushBlockEntries()
{
    if (g_mts.entries.empty())
        return;
    AppendBlockSectorInfo(g_mts.entries, g_mts.currentBlock / kBlockSectors);
    g_mts.entries.clear();
}

void AddMtsFragInfo(const MtsFragRecord& r)
{
    SectorInfo e;
    e.kind = r.mode == 1 ? VIDEO_MTS_HEAD : VIDEO_MTS_FRAG;
    e.subKind = EXTENT_INVALID;
    e.sector = r.firstLba;
    e.detail = NewVideoDetail(r);
    if (r.firstLba / kBlockSectors != g_mts.currentBlock / kBlockSectors) {
        FlushBlockEntries();
        g_mts.currentBlock = r.firstLba / kBlockSectors * kBlockSectors;
    }
    g_mts.entries.push_back(e);
    ++g_mts.fragments;
}

// Closes the open fragment d bytes into the window at the cursor.
void CloseFragment(FileTagItem& item, MtsFragRecord& r, uint32_t d)
{
    r.validBytes = d;
    // The cursor of a fragment opened inside a sector already counts the
    // first packet's offset.
    r.endOffset = item.cursor + d;
    // A break within the first 320 bytes of a sector is the tail of a packet
    // cut there (the fragment's last cluster ends at the sector); later, the
    // sector is the fragment's.
    r.endLba = r.firstLba + r.endOffset / 512 + (r.endOffset % 512 > 319 ? 1 : 0);
    AddMtsFragInfo(r);
    item.start += (item.cursor + d) / 512;
    item.cursor = 0;
    r.mode = 0;
    r.firstPacketOffset = 0;
}

void FindMtsSync(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    const uint64_t s = item.start + item.cursor / 512;
    const uint64_t sectors = b / 512;
    if (s < w || s >= w + sectors)
        return;
    const int64_t at = FindSyncSector(kv::ByteSpan(window, size_t(b)), s - w);
    // None: wait at the window's last sector, whose packets may go on in the
    // next block.
    item.start = at >= 0 ? w + uint64_t(at) : std::max(s, w + sectors - 1);
    item.cursor = 0;
}

void QueueStreamItem(uint64_t lba)
{
    uint8_t* detail = g_mts.itemDetail;
    std::memset(detail, 0, kItemDetailBytes);
    MtsFragRecord r;
    std::memcpy(detail, &r, sizeof r);
    FileTagItem item;
    item.type = kMtsType;
    item.start = lba;
    item.firstNeeded = lba;
    item.lastNeeded = lba + kWindowBytes / 512;
    item.readLength = kWindowBytes;
    item.result = EXTENT_NEED_DATA;
    item.detail = reinterpret_cast<uintptr_t>(detail);
    item.QueuePending();
}

void PublishMtsProgress(const DeepScanProgress& record)
{
    ProgressInfo info{};
    info.phase = PHASE_MTS_SCAN;
    info.mtsScan.sectorsTotal = record.totalSectors;
    info.mtsScan.sectorsDone = record.doneSectors;
    info.mtsScan.fragments = g_mts.fragments;
    ::PostProgress(info);
}

void HandMtsScanData(ScanRunState& runState)
{
    const ScanSnapshotPtr scan = CurrentScan();
    DeepScanProgress record;
    ProcessSectorInfo(*scan, record);
    PublishMtsProgress(record);
    g_mts = MtsScanState{};
    bool first = true;
    DrainReadRing(runState, [&](const ReadRingBlock& block) {
        const uint64_t L = block.firstLba;
        if (first) {
            g_mts.currentBlock = L / kBlockSectors * kBlockSectors;
            first = false;
        }
        // The one stream item; again after a gap in the blocks (a saved
        // scan's done blocks, a failed read) dropped it, so the rest of the
        // device is still followed.
        if (PendingTagCount() == 0)
            QueueStreamItem(L);
        if (ReadRingBlockUsable(block)) {
            if (PrunePendingTags(L))
                FeedExtentWindow(block.data, L);
            if (L / kBlockSectors < g_ScanRun.blockStateCount)
                SetBlockState(L / kBlockSectors, BLOCK_DONE);
        }
        record.doneSectors += kBlockSectors;
        PublishMtsProgress(record);
    });
    FlushBlockEntries();
}

// Counters of b's first packets continue a's last ones: every stream seen
// on both sides follows, and at least one is.
bool Continues(const int32_t last[kTrackedStreams], const int32_t first[kTrackedStreams])
{
    int compared = 0;
    for (int j = 0; j < kTrackedStreams; ++j) {
        if (last[j] < 0 || first[j] < 0)
            continue;
        if (!Follows(last[j], first[j]))
            return false;
        ++compared;
    }
    return compared > 0;
}

bool IsRecordingStart(const MtsFragRecord& r) { return r.mode == 1; }

void AddMtsFile(PartInfo& result, const std::deque<MtsFragRecord>& chain)
{
    std::vector<VideoExtent> extents;
    uint64_t bytes = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const MtsFragRecord& r = chain[i];
        if (r.endLba <= r.firstLba)
            return;
        extents.push_back({r.firstLba, r.endLba - r.firstLba});
        // The last fragment ends where its last packet does.
        bytes += i + 1 < chain.size() ? (r.endLba - r.firstLba) * 512 : r.endOffset;
    }
    const uint32_t offset = chain.front().firstPacketOffset;
    bytes = bytes > offset ? bytes - offset : 0;
    if (bytes <= kMinMtsFileBytes)
        return;
    char name[40];
    std::snprintf(name, sizeof name, "0x%llX.mts", (unsigned long long)extents.front().start);
    InsertRebuiltVideo(result, FT_MTS, extents, bytes, 0, kv::W(name), int32_t(offset));
}

} // namespace

ExtentReadResult ReadMtsExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    if (!item.detail)
        return EXTENT_INVALID;
    MtsFragRecord r = LoadRecord(item);
    int32_t first[kTrackedStreams], last[kTrackedStreams];
    std::memcpy(first, r.firstCounter, sizeof first);
    std::memcpy(last, r.lastCounter, sizeof last);
    auto finish = [&](ExtentReadResult result) {
        std::memcpy(r.firstCounter, first, sizeof first);
        std::memcpy(r.lastCounter, last, sizeof last);
        SaveRecord(item, r);
        return result;
    };
    // Nothing more to follow here (the region's end, a window that can never
    // be read): the item leaves the pending list without ending as a file.
    auto drop = [&] {
        item.firstNeeded = 1;
        item.lastNeeded = 0;
        return finish(EXTENT_NEED_DATA);
    };
    for (;;) {
        if (r.mode == 0)
            FindMtsSync(item, w, window, b);
        const uint64_t want = r.mode == 0 ? kWindowBytes + 128 : kWindowBytes;
        ExtentReadResult res;
        const kv::ByteSpan span = item.ViewWindowBytes(w, window, b, want, res);
        if (res != EXTENT_READ_OK)
            return res == EXTENT_NEED_DATA ? finish(EXTENT_NEED_DATA) : drop();
        // Fewer bytes only where the scanned region ends.
        const bool regionEnd = span.size() < want;
        if (r.mode != 0) {
            uint32_t d = 0;
            if (span.size() > kPacketBytes + 4 && span[4] == 0x47 && span[kPacketBytes + 4] == 0x47)
                d = ContinuePackets(span, first, last);
            if (d == kWindowBytes) {
                item.cursor += kWindowBytes;
                continue;
            }
            std::memcpy(r.firstCounter, first, sizeof first);
            std::memcpy(r.lastCounter, last, sizeof last);
            CloseFragment(item, r, d);
            if (regionEnd)
                return drop();
            continue;
        }
        if (span.size() < kWindowBytes)
            return drop();
        if (CheckStreamStart(span, last)) {
            r.mode = 1;
            r.firstLba = item.start;
            r.firstPacketOffset = 0;
            for (int j = 0; j < kTrackedStreams; ++j)
                first[j] = last[j] < 0 ? -1 : 0;
            item.cursor += kWindowBytes;
            continue;
        }
        bool opened = false;
        for (uint32_t off : {0u, 64u, 128u}) {
            if (span.size() >= off + kWindowBytes && CheckContinuity(span.subspan(off), first, last)) {
                r.mode = 2;
                r.firstLba = item.start;
                r.firstPacketOffset = off;
                item.cursor += off + kWindowBytes;
                opened = true;
                break;
            }
            // A fragment shorter than a window (a clip's last cluster run):
            // enough packets in a row leave no doubt, and it is stored now.
            for (int j = 0; j < kTrackedStreams; ++j)
                first[j] = last[j] = -1;
            const uint32_t run = ContinuePackets(span.subspan(off), first, last);
            if (run >= kMinShortFragmentPackets * kPacketBytes) {
                r.mode = 2;
                r.firstLba = item.start;
                r.firstPacketOffset = off;
                item.cursor = off;
                std::memcpy(r.firstCounter, first, sizeof first);
                std::memcpy(r.lastCounter, last, sizeof last);
                CloseFragment(item, r, run);
                opened = true;
                break;
            }
        }
        if (!opened) {
            item.start += 1;
            item.cursor = 0;
        }
    }
}

int MtsFragScanHandThread(ScanRunState* runState)
{
    return RunVideoWorker(*runState, &HandMtsScanData, &HandFoundMtsInfo);
}

void AssembleMtsFiles(std::vector<MtsFragRecord> remaining, PartInfo& result)
{
    while (!remaining.empty()) {
        size_t pick = 0;
        for (size_t i = 0; i < remaining.size(); ++i)
            if (remaining[i].firstCounter[0] == 0 && remaining[i].firstCounter[1] == 0 &&
                remaining[i].firstCounter[2] == 0) {
                pick = i;
                break;
            }
        std::deque<MtsFragRecord> chain{remaining[pick]};
        remaining.erase(remaining.begin() + std::ptrdiff_t(pick));
        for (bool joined = true; joined;) {
            joined = false;
            for (size_t i = 0; i < remaining.size() && !joined; ++i) {
                const MtsFragRecord& c = remaining[i];
                int32_t headFirst[kTrackedStreams], tailLast[kTrackedStreams], cFirst[kTrackedStreams],
                    cLast[kTrackedStreams];
                std::memcpy(headFirst, chain.front().firstCounter, sizeof headFirst);
                std::memcpy(tailLast, chain.back().lastCounter, sizeof tailLast);
                std::memcpy(cFirst, c.firstCounter, sizeof cFirst);
                std::memcpy(cLast, c.lastCounter, sizeof cLast);
                // A recording's first fragment begins a chain and never
                // follows another.
                if (!IsRecordingStart(chain.front()) && Continues(cLast, headFirst)) {
                    chain.push_front(c);
                    joined = true;
                } else if (!IsRecordingStart(c) && Continues(tailLast, cFirst)) {
                    chain.push_back(c);
                    joined = true;
                }
                if (joined)
                    remaining.erase(remaining.begin() + std::ptrdiff_t(i));
            }
        }
        AddMtsFile(result, chain);
    }
}

bool HandFoundMtsInfo(PartInfoList& out)
{
    ::PostProgressMessage(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), WString());
    PartInfo result = MakeVideoResultVolume();
    std::vector<SectorInfo> records;
    CopySectorInfoToList(records, 1);
    std::vector<MtsFragRecord> fragments;
    for (const SectorInfo& e : records)
        if ((e.kind == VIDEO_MTS_HEAD || e.kind == VIDEO_MTS_FRAG) && e.detail)
            fragments.push_back(*VideoDetail<MtsFragRecord>(e));
    // One fragment is a recording written in one piece: a file too.
    AssembleMtsFiles(std::move(fragments), result);
    PruneTypeFolders(result);
    out.push_back(result);
    return true;
}
