/*
 * Decodes and checks single 32-byte FAT directory entries. Date and time words become a packed
 * date, and the short name yields the checksum its long-name pieces carry. Each validity test
 * decodes the entry once and refuses it at the first rule it breaks.
 */
#include "ParseFileSystem/FatDirEntry.h"

#include "Base/TextUtil.h"

#include <algorithm>

namespace {

// Month is bits 5-8 and day bits 0-4; the year is not checked, and 0 passes.
bool IsFatDateOk(uint16_t date)
{
    if (date == 0)
        return true;
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    return month >= 1 && month <= 12 && day != 0;
}

} // namespace

PackedDateTime FatDateTime(uint16_t date, uint16_t time)
{
    if (date == 0)
        return 0;
    // The year is 1980 plus bits 9-15; seconds are stored in two-second steps, so 29 gives 58.
    return PackDateTime(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63,
                        (time & 31) * 2);
}

uint8_t FatShortNameChecksum(const uint8_t* e)
{
    uint8_t sum = 0;
    // Rotate right by one, then add the next byte.
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

int IsValidFatTime(uint16_t time)
{
    if (time == 0)
        return 1;
    // Hour below 24 (0xC000 is 24<<11), minute below 60 (0x0780 is 60<<5), and a two-second count
    // below 30.
    return (time & 0xF800) < 0xC000 && (time & 0x07E0) < 0x0780 && (time & 0x1F) < 30 ? 1 : 0;
}

int AreFatEntryTimesValid(const uint8_t* e)
{
    const FatDirEntry d = DecodeFatDirEntry(e);
    return IsFatDateOk(d.createDate) && IsFatDateOk(d.accessDate) && IsFatDateOk(d.modifyDate) &&
                   IsValidFatTime(d.createTime) && IsValidFatTime(d.modifyTime)
               ? 1
               : 0;
}

int IsValidShortEntry(const uint8_t* e)
{
    namespace r = kv::fatraw;
    const FatDirEntry d = DecodeFatDirEntry(e);
    if (d.IsLongName())
        return 0;
    // A live directory must have size 0, and a live file with a size must name a first cluster.
    if (!d.IsDeleted()) {
        if (d.IsDir() && d.size != 0)
            return 0;
        if (!d.IsDir() && d.size != 0 && d.Cluster32() == 0)
            return 0;
    }
    if (d.attr & r::kAttrDevice)
        return 0;
    if (!IsValidExtChars(e + r::kExt))
        return 0;
    if (!AreFatEntryTimesValid(e))
        return 0;
    if (!IsValidShortName(e, 8))
        return 0;
    // A filler pattern (the same byte everywhere) is not an entry.
    const uint8_t first = d.first;
    if (first == d.attr && first == e[13] && std::all_of(e + 1, e + 16, [first](uint8_t b) { return b == first; }))
        return 0;
    return 1;
}

int IsValidLabelEntry(const uint8_t* e)
{
    const FatDirEntry d = DecodeFatDirEntry(e);
    if (!d.IsLabel())
        return 0;
    for (int i = 0; i < 11; ++i)
        if (e[i] == 0)
            return 0;
    // IsValidShortName also refuses a leading blank.
    if (!IsValidShortName(e, 11))
        return 0;
    return (d.attr & kv::fatraw::kAttrHidden) ? 0 : 1;
}
