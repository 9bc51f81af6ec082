// The extent engine: the window of consecutive blocks that pending items read
// from, the pending list ordered by the first sector each item needs, the
// window read and the dispatcher to the length readers.
//
// Everything here runs on the one scan worker thread of a run, so nothing
// takes a lock; the state is the run's (ScanRunData::extents).
#include "scan/core/ExtentEngine.h"

#include <cstring>
#include <map>

#include "Base/MemAlloc.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"

namespace {

constexpr uint16_t kMemTagExtentWindow = 402;
// Byte offsets beyond this (1 PiB) come only from hostile lengths; refusing
// them keeps every sum below 2^64.
constexpr uint64_t kMaxItemOffset = 1ull << 50;

// Filled at start-up, before any scan thread runs; read by the worker.
std::atomic<ExtentReaderFn> g_readers[256] = {};

ExtentEngineState& Engine() { return g_ScanRun.extents; }

// Whether a needed range may wait in the list: in order, no wider than the
// 64 GiB limit nor than the window itself (a range wider than twelve blocks
// can never lie in the window), and inside the region the scan reads.
bool AcceptableRange(uint64_t first, uint64_t last)
{
    if (last < first || last - first > kMaxNeededSpan)
        return false;
    if (last - first >= uint64_t(kExtentWindowSlots) * kBlockSectors)
        return false;
    const uint64_t regionEnd = Engine().regionEnd;
    if (regionEnd != 0 && last > regionEnd)
        return false;
    return true;
}

bool InsertPending(const FileTagItem& item, uint64_t epoch)
{
    auto& pending = Engine().pending;
    if (!AcceptableRange(item.firstNeeded, item.lastNeeded) || pending.size() >= kMaxPendingTags)
        return false;
    pending.emplace(item.firstNeeded, PendingTag{item, epoch});
    return true;
}

bool IsFinished(int r)
{
    return r == EXTENT_NO_READER || r == EXTENT_COMPLETE || r == EXTENT_INVALID || r == EXTENT_TRUNCATED;
}

} // namespace

// ---------------------------------------------------------------- window read

const uint8_t* ExtentWindowBytes(uint64_t s, uint64_t w, const uint8_t* window, uint64_t b, uint64_t o, uint64_t n,
                                 int* result)
{
    auto fail = [&](int r) {
        *result = r;
        return static_cast<const uint8_t*>(nullptr);
    };
    if (!window || n == 0 || n > kExtentWindowBytes || o > kMaxItemOffset || s > (UINT64_MAX >> 10))
        return fail(2);
    const uint64_t end = o + n;
    uint64_t l = s + end / 512;
    if (end % 512 == 0)
        --l;
    if (l < w)
        return fail(2);
    const uint64_t f = s + o / 512;
    if (b / 512 == 0) // an empty window holds nothing yet
        return fail(f > w && f - w > kMaxNeededSpan ? 2 : 3);
    const uint64_t e = w + b / 512 - 1;
    if (f > e && f - e > kMaxNeededSpan)
        return fail(2);
    if (f < w || l > e)
        return fail(3);
    *result = 1;
    return window + (f - w) * 512 + o % 512;
}

int ReadExtentWindow(uint64_t s, uint64_t w, const uint8_t* window, uint64_t b, uint64_t o, uint64_t n,
                     uint8_t* dest)
{
    if (!dest)
        return 2;
    int r = 0;
    const uint8_t* p = ExtentWindowBytes(s, w, window, b, o, n, &r);
    if (p)
        std::memcpy(dest, p, size_t(n));
    return r;
}

ExtentReadResult FileTagItem::ReadWindowBytes(uint64_t w, const uint8_t* window, uint64_t b, uint8_t* dest)
{
    // A read wider than the window can never be served, but the file is not
    // invalid for that: the item waits (and is then refused by the list), so
    // that its entry ends like a file whose end was not found.
    const int r = readLength > kExtentWindowBytes && dest
                      ? 3
                      : ReadExtentWindow(start, w, window, b, cursor, readLength, dest);
    if (r == 1)
        return EXTENT_READ_OK;
    if (r == 3) {
        firstNeeded = start + cursor / 512;
        lastNeeded = start + (cursor + readLength) / 512;
        return EXTENT_NEED_DATA;
    }
    return EXTENT_INVALID;
}

uint64_t FileTagItem::BytesToRegionEnd(uint64_t offset) const
{
    const uint64_t regionEnd = Engine().regionEnd;
    if (regionEnd == 0)
        return UINT64_MAX;
    if (start >= regionEnd)
        return 0;
    const uint64_t bytes = (regionEnd - start) * 512;
    return offset < bytes ? bytes - offset : 0;
}

kv::ByteSpan FileTagItem::WindowBytesFromStart(uint64_t w, const uint8_t* window, uint64_t b, uint64_t n) const
{
    if (!window || start < w || start >= w + b / 512 || n == 0)
        return {};
    const uint64_t avail = b - (start - w) * 512;
    return kv::ByteSpan(window + (start - w) * 512, size_t(n < avail ? n : avail));
}

kv::ByteSpan FileTagItem::ViewWindowBytes(uint64_t w, const uint8_t* window, uint64_t b, uint64_t want,
                                          ExtentReadResult& r)
{
    const uint64_t left = BytesToRegionEnd(cursor);
    if (want > left)
        want = left;
    readLength = uint32_t(want < UINT32_MAX ? want : UINT32_MAX);
    if (want == 0) {
        r = EXTENT_READ_OK;
        return {};
    }
    int res = 3; // a read wider than the window waits, as in ReadWindowBytes
    const uint8_t* p = want <= kExtentWindowBytes ? ExtentWindowBytes(start, w, window, b, cursor, want, &res) : nullptr;
    if (p) {
        r = EXTENT_READ_OK;
        return kv::ByteSpan(p, size_t(want));
    }
    if (res == 3) {
        firstNeeded = start + cursor / 512;
        lastNeeded = start + (cursor + want) / 512;
        r = EXTENT_NEED_DATA;
    } else {
        r = EXTENT_INVALID;
    }
    return {};
}

// ---------------------------------------------------------------- dispatcher

void RegisterExtentReader(int type, ExtentReaderFn reader)
{
    if (type >= 0 && type < 256)
        g_readers[type].store(reader, std::memory_order_relaxed);
}

ExtentReaderFn GetExtentReader(int type)
{
    return type >= 0 && type < 256 ? g_readers[type].load(std::memory_order_relaxed) : nullptr;
}

ExtentReadResult FileTagItem::ReadExtent(uint64_t w, const uint8_t* window, uint64_t b)
{
    ExtentReaderFn reader = GetExtentReader(type);
    ExtentReadResult r = reader ? reader(*this, w, window, b) : EXTENT_NO_READER;
    if ((r == EXTENT_COMPLETE || r == EXTENT_TRUNCATED) && type >= 0 && type < kFirstNonFileKind &&
        size > BytesToRegionEnd(0)) {
        // A length that runs past the end of the scanned region is not the
        // file's (a damaged or chance header): the file is sized like one
        // whose end was not found.
        size = 0;
        r = EXTENT_NO_READER;
    }
    result = r;
    return r;
}

void FileTagItem::QueuePending() const { InsertPending(*this, 0); }

// ---------------------------------------------------------------- window

void InitExtentWindow()
{
    const PartInfo& d = CurrentScan()->source;
    ExtentEngineState& e = Engine();
    e.regionEnd = d.sectorCount == 0 || d.sectorCount >= kOpenEndedSectors ? 0 : d.firstSector + d.sectorCount;
    if (e.window.buffer)
        return;
    e.window.buffer = static_cast<uint8_t*>(AllocMem(kExtentWindowBytes, kMemTagExtentWindow));
    e.window.first = e.window.last = 0;
    e.window.blocks = 0;
    e.pending.clear();
}

void FreeExtentWindow()
{
    ExtentEngineState& e = Engine();
    FreeMem(e.window.buffer);
    e.window = ExtentWindow{};
    e.pending.clear();
}

void SetExtentRegionEnd(uint64_t endLba) { Engine().regionEnd = endLba; }

void AppendExtentWindowBlock(const uint8_t* block, uint64_t lba)
{
    ExtentWindow& win = Engine().window;
    if (!win.buffer)
        return;
    bool placed = false;
    if (win.blocks > 0 && lba >= win.first && lba - win.first <= uint64_t(kExtentWindowSlots) * kBlockSectors &&
        (lba - win.first) % kBlockSectors == 0) {
        const uint64_t index = (lba - win.first) / kBlockSectors;
        if (index < kExtentWindowSlots && index == win.blocks) {
            std::memcpy(win.buffer + index * kBlockBytes, block, kBlockBytes);
            ++win.blocks;
            placed = true;
        } else if (index == kExtentWindowSlots && win.blocks == kExtentWindowSlots) {
            std::memmove(win.buffer, win.buffer + kBlockBytes, size_t(kBlockBytes) * (kExtentWindowSlots - 1));
            std::memcpy(win.buffer + size_t(kBlockBytes) * (kExtentWindowSlots - 1), block, kBlockBytes);
            win.first += kBlockSectors;
            placed = true;
        }
    }
    if (!placed) {
        std::memcpy(win.buffer, block, kBlockBytes);
        win.first = lba;
        win.blocks = 1;
    }
    win.last = win.first + uint64_t(win.blocks) * kBlockSectors - 1;
}

void FeedExtentWindow(const uint8_t* block, uint64_t lba)
{
    ExtentEngineState& engine = Engine();
    const ExtentWindow& win = engine.window;
    auto& pending = engine.pending;
    if (!win.buffer)
        return;
    AppendExtentWindowBlock(block, lba);
    const uint64_t w = win.first, e = win.last;
    const uint64_t bytes = uint64_t(win.blocks) * kBlockBytes;
    // Each item runs at most once per feed: the window does not change during
    // the walk, so running an item again could only repeat its answer.
    const uint64_t epoch = ++engine.feedEpoch;
    for (auto it = pending.lower_bound(w); it != pending.end() && it->first <= e;) {
        PendingTag& p = it->second;
        FileTagItem& item = p.item;
        if (p.feedEpoch == epoch || item.firstNeeded > item.lastNeeded || item.lastNeeded > e) {
            ++it;
            continue;
        }
        const uint64_t oldFirst = item.firstNeeded, oldLast = item.lastNeeded;
        const int r = item.ReadExtent(w, win.buffer, bytes);
        if (IsFinished(r)) {
            if (const auto add = GetScanParts().addFoundItem)
                add(item);
            item.StoreSectorInfo();
            it = pending.erase(it);
            continue;
        }
        p.feedEpoch = epoch;
        if (item.firstNeeded == oldFirst && item.lastNeeded == oldLast) {
            ++it;
            continue;
        }
        // The reader moved on: the item takes its new place in the order,
        // and a range that can no longer be served ends it here (its entry
        // keeps "end not found").
        const FileTagItem moved = item;
        it = pending.erase(it);
        InsertPending(moved, epoch);
    }
}

int PrunePendingTags(uint64_t b)
{
    auto& pending = Engine().pending;
    const uint64_t blockLast = b + kBlockSectors - 1;
    int needed = 0;
    for (auto it = pending.begin(); it != pending.end() && it->first <= blockLast;) {
        const FileTagItem& item = it->second.item;
        if (item.firstNeeded > item.lastNeeded) {
            it = pending.erase(it);
            continue;
        }
        if (item.firstNeeded >= b) {
            needed = 1;
            ++it;
            continue;
        }
        if (item.lastNeeded >= b) {
            needed = 1;
            ++it;
            continue;
        }
        // The scan has passed every sector it needed.
        it = pending.erase(it);
    }
    return needed;
}

ExtentWindowInfo GetExtentWindowInfo()
{
    const ExtentWindow& w = Engine().window;
    return ExtentWindowInfo{w.first, w.last, w.blocks, w.buffer};
}

size_t PendingTagCount() { return Engine().pending.size(); }

std::vector<FileTagItem> GetPendingTags()
{
    const auto& pending = Engine().pending;
    std::vector<FileTagItem> out;
    out.reserve(pending.size());
    for (const auto& [key, p] : pending)
        out.push_back(p.item);
    return out;
}
