#include "scan/carve/ExtentReaders.h"

#include <cstring>
#include <span>
#include <unordered_set>

#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanTypes.h"

namespace {

constexpr uint64_t kFatCompareBytes = 8192;
constexpr uint32_t kFatGrowBytes = 0x7FFE00;
constexpr uint32_t kExfatDirStep = 4096;

bool IsFatTableSector(const uint8_t* s) { return ::IsFat32FatSector(std::span<const uint8_t>(s, 512)) != 0; }

} // namespace

ExtentReadResult MeasureFatTableCopy(const uint8_t* bytes, uint64_t n, FileTagItem& item)
{
    if (n < 512 || !IsFatTableSector(bytes))
        return EXTENT_INVALID;
    if (n < kFatCompareBytes)
        return EXTENT_NEED_DATA;
    // Chain targets seen so far; a hash set where a list would make the walk
    // quadratic on a large fragmented table.
    std::unordered_set<uint32_t> targets;
    const kv::ByteSpan table(bytes, size_t(n));
    for (uint64_t o = 8; o + 4 <= n; o += 4) {
        if (o > kFatCompareBytes && o % 512 == 0 && IsFatTableSector(bytes + o)) {
            if (n - o < kFatCompareBytes)
                return EXTENT_NEED_DATA;
            if (std::memcmp(bytes + o, bytes, kFatCompareBytes) == 0) {
                item.size = o;
                return EXTENT_COMPLETE;
            }
        }
        const uint32_t e = kv::ReadLe32(table, o);
        if (e == 0 || (e >= 0x0FFFFFF0 && e <= 0x0FFFFFFF))
            continue;
        if (e == 1 || e > 0x0FFFFFFF)
            return EXTENT_INVALID;
        if (uint64_t(e) == o / 4 + 1) // a contiguous chain
            continue;
        if (!targets.insert(e).second) // two chains meet
            return EXTENT_INVALID;
    }
    return EXTENT_NEED_DATA;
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
