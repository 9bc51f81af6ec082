#include "scan/carve/ExtentReaders.h"

#include <cstring>
#include <span>
#include <unordered_set>

#include "Base/WorkCount.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanTypes.h"

namespace {

constexpr uint64_t kFatCompareBytes = 8192;
constexpr uint32_t kFatGrowBytes = 0x7FFE00;
constexpr uint32_t kExfatDirStep = 4096;

bool IsFatTableSector(const uint8_t* s) { return ::IsFat32FatSector(std::span<const uint8_t>(s, 512)) != 0; }

// The walk's place, kept in the item between feeds: a table that spans many
// blocks is walked once, not from its start on every feed.
struct FatTableState {
    uint64_t walked; // byte offset of the next entry; 0 before the first walk
};

// Whether two chains among the entries in [from, to) meet: then the table is
// no FAT. A hash set where a list would make the test quadratic on a
// fragmented table. Each entry is tested twice at most: with the entries
// its feed walked, and with the whole copy once its end is found.
bool ChainsMeet(const uint8_t* bytes, uint64_t from, uint64_t to)
{
    std::unordered_set<uint32_t> targets;
    const kv::ByteSpan table(bytes, size_t(to));
    kv::AddWork(kv::Work::ReaderSteps, to > from ? (to - from) / 4 : 0);
    for (uint64_t o = from; o + 4 <= to; o += 4) {
        const uint32_t e = kv::ReadLe32(table, o);
        if (e < 2 || e > 0x0FFFFFEF || uint64_t(e) == o / 4 + 1)
            continue;
        if (!targets.insert(e).second)
            return true;
    }
    return false;
}

} // namespace

ExtentReadResult MeasureFatTableCopy(const uint8_t* bytes, uint64_t n, FileTagItem& item)
{
    if (n < 512 || !IsFatTableSector(bytes))
        return EXTENT_INVALID;
    if (n < kFatCompareBytes)
        return EXTENT_NEED_DATA;
    FatTableState st = LoadReaderState<FatTableState>(item);
    const uint64_t from = st.walked < 8 ? 8 : st.walked;
    const kv::ByteSpan table(bytes, size_t(n));
    uint64_t o = from;
    ExtentReadResult r = EXTENT_NEED_DATA;
    for (; o + 4 <= n; o += 4) {
        if (o > kFatCompareBytes && o % 512 == 0 && IsFatTableSector(bytes + o)) {
            if (n - o < kFatCompareBytes)
                break; // waits here for the rest of the candidate copy
            if (std::memcmp(bytes + o, bytes, kFatCompareBytes) == 0) {
                // The second copy begins: the whole first one must hold
                // chains that never meet.
                if (ChainsMeet(bytes, 8, o)) {
                    r = EXTENT_INVALID;
                    break;
                }
                item.size = o;
                r = EXTENT_COMPLETE;
                break;
            }
        }
        const uint32_t e = kv::ReadLe32(table, o);
        if (e == 1 || e > 0x0FFFFFFF) {
            r = EXTENT_INVALID;
            break;
        }
    }
    kv::AddWork(kv::Work::ReaderSteps, (o - from) / 4);
    // Meeting chains among the new entries end a table that is no FAT at
    // once (the test over the whole copy comes when its end is found).
    if (r == EXTENT_NEED_DATA && ChainsMeet(bytes, from, o))
        r = EXTENT_INVALID;
    st.walked = o;
    SaveReaderState(item, st);
    return r;
}

ExtentReadResult ReadFatTableExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    const uint64_t s = item.start;
    if (b == 0 || s >= w + b / 512)
        return EXTENT_NEED_DATA;
    if (s < w) {
        // The table's start has left the window: it can never be measured.
        return EXTENT_INVALID;
    }
    // The bytes from the item's start to the window's end.
    const uint64_t avail = b - (s - w) * 512;
    if (avail <= item.readLength)
        return EXTENT_NEED_DATA;
    item.cursor = 0;
    item.readLength = uint32_t(avail);
    int r = 0;
    // Measured in place: the bytes are the same as a copy would hold.
    const uint8_t* bytes = ExtentWindowBytes(s, w, window, b, 0, avail, &r);
    if (!bytes) {
        if (r == 3) {
            item.firstNeeded = s;
            item.lastNeeded = s + avail / 512;
            return EXTENT_NEED_DATA;
        }
        return EXTENT_INVALID;
    }
    ExtentReadResult m = MeasureFatTableCopy(bytes, avail, item);
    if (m != EXTENT_NEED_DATA)
        return m;
    // Wait for about one more block behind the window.
    item.readLength += kFatGrowBytes;
    const uint8_t* more = ExtentWindowBytes(s, w, window, b, 0, item.readLength, &r);
    if (more)
        return EXTENT_INVALID; // cannot happen: the window ends before
    if (r != 3)
        return EXTENT_INVALID;
    item.firstNeeded = s;
    item.lastNeeded = s + uint64_t(item.readLength) / 512;
    return EXTENT_NEED_DATA;
}

ExtentReadResult ReadExfatDirExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    if (item.readLength == 0)
        item.readLength = kExfatDirStep;
    for (;;) {
        int r = 0;
        const uint8_t* bytes = ExtentWindowBytes(item.start, w, window, b, item.cursor, item.readLength, &r);
        if (!bytes) {
            if (r == 3) {
                item.firstNeeded = item.start + item.cursor / 512;
                item.lastNeeded = item.start + (item.cursor + item.readLength) / 512;
                return EXTENT_NEED_DATA;
            }
            // Also where a directory would grow past the window: no exFAT
            // directory is that long.
            return EXTENT_INVALID;
        }
        const uint8_t* lastSector = bytes + item.readLength - 512;
        if (!::CheckExfatEntrySets(lastSector, 0) || lastSector[512 - 32] == 0) {
            if (const auto buildKey = GetScanParts().buildExfatPartKey)
                buildKey(bytes, item.readLength, item);
            return EXTENT_COMPLETE;
        }
        item.readLength += kExfatDirStep;
    }
}

void RegisterStructExtentReaders()
{
    RegisterExtentReader(STRUCT_FAT32_FAT_TABLE, &ReadFatTableExtent);
    RegisterExtentReader(STRUCT_EXFAT_DIR_ENTRY, &ReadExfatDirExtent);
}
