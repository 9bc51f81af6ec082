// The MTS fragment scan: one stream item walks the device as the scan reads
// it, opens a fragment where a run of well-formed packets begins and closes
// it where the sync or a tracked stream's counters break; at the end the
// fragments are chained by their counters into files.
#include <algorithm>
#include <array>
#include <bit>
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

bool IsRecordingStart(const MtsFragRecord& r) { return r.mode == 1; }

void AddMtsFile(PartInfo& result, const std::vector<MtsFragRecord>& records, const std::deque<uint32_t>& chain)
{
    std::vector<VideoExtent> extents;
    uint64_t bytes = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        const MtsFragRecord& r = records[chain[i]];
        if (r.endLba <= r.firstLba)
            return;
        extents.push_back({r.firstLba, r.endLba - r.firstLba});
        // The last fragment ends where its last packet does.
        bytes += i + 1 < chain.size() ? (r.endLba - r.firstLba) * 512 : r.endOffset;
    }
    const uint32_t offset = records[chain.front()].firstPacketOffset;
    bytes = bytes > offset ? bytes - offset : 0;
    if (bytes <= kMinMtsFileBytes)
        return;
    char name[40];
    std::snprintf(name, sizeof name, "0x%llX.mts", (unsigned long long)extents.front().start);
    InsertRebuiltVideo(result, FT_MTS, extents, bytes, 0, kv::W(name), int32_t(offset));
}

// A fragment's counters on one side, as the joins compare them: -1 for a
// stream not seen, 0-15, or kNoCounter for a value no counter can follow
// (a saved scan may hold any number).
using Counters = std::array<int8_t, kTrackedStreams>;
constexpr int8_t kNoCounter = 16;
constexpr uint32_t kNone = UINT32_MAX;

// The fragment's first counters.
Counters FirstCounters(const MtsFragRecord& r)
{
    int32_t c[kTrackedStreams];
    std::memcpy(c, r.firstCounter, sizeof c);
    Counters out;
    for (int j = 0; j < kTrackedStreams; ++j)
        out[size_t(j)] = c[j] < 0 ? int8_t(-1) : c[j] > 15 ? kNoCounter : int8_t(c[j]);
    return out;
}
// The counters that follow the fragment's last ones (an unseen one stays
// unseen).
Counters FollowingLast(const MtsFragRecord& r)
{
    int32_t c[kTrackedStreams];
    std::memcpy(c, r.lastCounter, sizeof c);
    Counters out;
    for (int j = 0; j < kTrackedStreams; ++j)
        out[size_t(j)] = c[j] < 0 ? int8_t(-1) : int8_t((c[j] % 16 + 1) % 16);
    return out;
}

// The fragments by their counters on one side, so that the first fragment
// still free whose counters meet a chain end is found by looking up the
// values that end asks for, not by walking every fragment. Two counter sets
// meet when every stream seen in both has the same value and at least one
// is. A fragment seen in the streams P meets an end seen in S on P & S
// only: one table per pair of P and T = P & S holds the fragments of P by
// their values on T (built when first asked for), each bucket in fragment
// order with a cursor past the fragments already taken.
class CounterIndex {
public:
    CounterIndex(std::vector<Counters> values, const std::vector<uint8_t>& taken, uint64_t& looks)
        : m_values(std::move(values)), m_taken(taken), m_looks(looks)
    {
        for (uint32_t i = 0; i < m_values.size(); ++i)
            if (const uint8_t p = Seen(m_values[i]))
                m_members[p].push_back(i);
    }

    // The first fragment not taken that meets want; kNone when none does.
    uint32_t First(const Counters& want)
    {
        const uint8_t s = Seen(want);
        uint32_t best = kNone;
        for (uint8_t p = 1; p < 16; ++p) {
            const uint8_t t = p & s;
            if (!t || m_members[p].empty())
                continue;
            uint32_t key = 0;
            if (!KeyOf(want, t, key))
                continue;
            ++m_looks;
            Table& table = TableOf(p, t);
            uint32_t& at = table.cursor[key];
            const uint32_t end = table.begin[key + 1];
            for (; at < end; ++at) {
                ++m_looks;
                if (!m_taken[table.order[at]])
                    break;
            }
            if (at < end)
                best = std::min(best, table.order[at]);
        }
        return best;
    }

private:
    struct Table {
        std::vector<uint32_t> order, begin, cursor;
    };

    static uint8_t Seen(const Counters& c)
    {
        uint8_t bits = 0;
        for (int j = 0; j < kTrackedStreams; ++j)
            if (c[size_t(j)] >= 0)
                bits |= uint8_t(1u << j);
        return bits;
    }
    // The values on the streams t as one number; false when one of them
    // meets no counter.
    static bool KeyOf(const Counters& c, uint8_t t, uint32_t& key)
    {
        key = 0;
        for (int j = 0; j < kTrackedStreams; ++j) {
            if (!(t >> j & 1))
                continue;
            if (c[size_t(j)] == kNoCounter)
                return false;
            key = key * 16 + uint32_t(c[size_t(j)]);
        }
        return true;
    }
    Table& TableOf(uint8_t p, uint8_t t)
    {
        Table& table = m_tables[p * 16 + t];
        if (!table.begin.empty())
            return table;
        const uint32_t keys = 1u << (4 * std::popcount(t));
        table.begin.assign(keys + 1, 0);
        uint32_t key = 0;
        for (uint32_t i : m_members[p])
            if (KeyOf(m_values[i], t, key))
                ++table.begin[key + 1];
        for (uint32_t k = 0; k < keys; ++k)
            table.begin[k + 1] += table.begin[k];
        table.cursor.assign(table.begin.begin(), table.begin.end() - 1);
        table.order.resize(table.begin[keys]);
        std::vector<uint32_t> fill = table.cursor;
        for (uint32_t i : m_members[p])
            if (KeyOf(m_values[i], t, key))
                table.order[fill[key]++] = i;
        return table;
    }

    std::vector<Counters> m_values;
    const std::vector<uint8_t>& m_taken;
    uint64_t& m_looks;
    std::array<std::vector<uint32_t>, 16> m_members; // by the streams seen
    std::array<Table, 256> m_tables;
};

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

void AssembleMtsFiles(std::vector<MtsFragRecord> records, PartInfo& result, uint64_t* compared)
{
    const size_t n = records.size();
    if (n >= kNone)
        return;
    uint64_t looks = 0;
    std::vector<uint8_t> taken(n, 0);
    // A fragment joins at a chain's end with its first counters, which must
    // follow the end's last ones; a recording's first fragment never
    // follows another. At a chain's front it joins with the counters that
    // follow its last ones.
    std::vector<Counters> firsts(n), follows(n);
    std::vector<uint32_t> starts; // those that begin as a recording does, in order
    for (uint32_t i = 0; i < n; ++i) {
        const MtsFragRecord& r = records[i];
        firsts[i] = IsRecordingStart(r) ? Counters{-1, -1, -1, -1} : FirstCounters(r);
        follows[i] = FollowingLast(r);
        if (r.firstCounter[0] == 0 && r.firstCounter[1] == 0 && r.firstCounter[2] == 0)
            starts.push_back(i);
    }
    CounterIndex atEnd(std::move(firsts), taken, looks), atFront(std::move(follows), taken, looks);
    size_t nextStart = 0, nextAny = 0;
    std::deque<uint32_t> chain;
    for (;;) {
        // The first fragment left whose table, video and audio streams begin
        // at counter 0 (a recording's start), else the first left.
        while (nextStart < starts.size() && taken[starts[nextStart]])
            ++nextStart;
        while (nextAny < n && taken[nextAny])
            ++nextAny;
        if (nextAny == n)
            break;
        const uint32_t pick = nextStart < starts.size() ? starts[nextStart] : uint32_t(nextAny);
        chain.assign(1, pick);
        taken[pick] = 1;
        // The first fragment left (in their order) that joins at either
        // side; at the front when it joins there.
        for (;;) {
            const MtsFragRecord& head = records[chain.front()];
            const uint32_t front = IsRecordingStart(head) ? kNone : atFront.First(FirstCounters(head));
            const uint32_t back = atEnd.First(FollowingLast(records[chain.back()]));
            const uint32_t next = std::min(front, back);
            if (next == kNone)
                break;
            if (next == front)
                chain.push_front(next);
            else
                chain.push_back(next);
            taken[next] = 1;
        }
        AddMtsFile(result, records, chain);
    }
    if (compared)
        *compared = looks;
}

bool HandFoundMtsInfo(PartInfoList& out)
{
    ::PostProgressMessage(GetLangText(u"ReassemVideo"), GetLangText(u"HandFoundInfo"), WString());
    PartInfo result = MakeVideoResultVolume();
    // Only the fragments' own records, straight from the store: the
    // assembly needs nothing else of the scan's entries.
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    std::vector<MtsFragRecord> fragments;
    for (const auto& list : g_ScanRun.sectorInfoStore) {
        if (!list)
            continue;
        for (const SectorInfo& e : *list)
            if ((e.kind == VIDEO_MTS_HEAD || e.kind == VIDEO_MTS_FRAG) && e.detail && InsideRegion(d, e))
                fragments.push_back(*VideoDetail<MtsFragRecord>(e));
    }
    // One fragment is a recording written in one piece: a file too.
    AssembleMtsFiles(std::move(fragments), result);
    PruneTypeFolders(result);
    out.push_back(result);
    return true;
}
