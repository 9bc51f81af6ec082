/*
 * Decides from the raw bytes of one 512-byte sector whether it holds FAT directory entries or
 * opens a FAT32 table. IsFatDirSector lets the first entry choose the starting rule and hands the
 * rest to CheckRun, which switches between plain-entry, short-entry, long-name and
 * deleted-long-name rules as entries pass, sending each short entry through IsValidShortEntry and
 * its date and time checks. IsFat32FatSector checks the two reserved table entries and that no two
 * clusters link to the same next cluster.
 */
#include "ParseFileSystem/ParseFat/FatStructTest.h"

#include "Base/TextUtil.h"
#include "results/FileTypeId.h"

#include <algorithm>
#include <array>

namespace {

constexpr size_t kEntry = 32;

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Day sits in bits 0-4 and month in bits 5-8; zero passes as unset. Example: 0x01A1 gives month 13
// and day 1, so it fails. The year bits are never checked.
bool IsFatDateOk(uint16_t date)
{
    if (date == 0)
        return true;
    const unsigned month = (date >> 5) & 0x0F;
    const unsigned day = date & 0x1F;
    return month >= 1 && month <= 12 && day != 0;
}

inline bool IsLabelAttr(uint8_t a) { return a == 0x08 || a == 0x28; }

enum class RunMode { Dir, Short, Lfn, DeletedLfn };

// The validators of a directory run hand over to one another entry by entry;
// one loop with the current rule as state keeps the walk flat whatever the
// buffer length.
int CheckRun(const uint8_t* p, size_t left, RunMode mode, uint8_t expected, uint8_t checksum)
{
    left -= left % kEntry;
    while (left > 0) {
        const uint8_t first = p[0];
        const uint8_t attr = p[11];
        switch (mode) {
        case RunMode::Dir:
            if (first == 0)
                return std::all_of(p, p + left, [](uint8_t b) { return b == 0; }) ? 1 : 0;
            if (IsLabelAttr(attr)) {
                if (!IsValidLabelEntry(p))
                    return 0;
                break;
            }
            if (attr == 0x0F) {
                mode = RunMode::Lfn;
                // Example: a first piece of 0x42 sets expected to 3, so the same entry, re-read
                // under the long-name rule, must be piece 2; the next must be 1, and then a short
                // entry must follow. For a deleted piece, 0xE5 is stored but never compared,
                // because the long-name rule hands deleted pieces to the deleted rule first.
                expected = first == 0xE5 ? 0xE5 : static_cast<uint8_t>((first & 0x0F) + 1);
                checksum = p[13];
            } else {
                mode = RunMode::Short;
            }
            continue; // the same entry under the new rule
        case RunMode::Short:
            if (!IsValidShortEntry(p))
                return 0;
            mode = RunMode::Dir;
            break;
        case RunMode::Lfn: {
            if (attr != 0x0F || p[13] != checksum)
                return 0;
            if (first == 0xE5) {
                mode = RunMode::DeletedLfn;
                checksum = p[13];
                break;
            }
            // Only first bytes 0x00-0x0F or the last-piece form 0x40-0x4F get past this test; the
            // low four bits are then the piece number.
            if (first > 0x0F && (first >> 4) != 4)
                return 0;
            // Pieces count down to 1 without a gap; the last piece must
            // follow its predecessor too (0x43 then 0x01 is a broken name).
            const uint8_t ordinal = first & 0x0F;
            if (ordinal != static_cast<uint8_t>(expected - 1))
                return 0;
            if (ordinal <= 1) {
                mode = RunMode::Short;
                break;
            }
            expected = ordinal;
            break;
        }
        case RunMode::DeletedLfn:
            if (first != 0xE5)
                return 0;
            // The first deleted entry that is not a long-name piece is the short entry the name
            // belongs to, so it is checked again under the short rule.
            if (attr != 0x0F) {
                mode = RunMode::Short;
                continue;
            }
            if (p[13] != checksum)
                return 0;
            break;
        }
        p += kEntry;
        left -= kEntry;
    }
    // Reaching the buffer's end passes, even inside a long name whose short entry would lie beyond
    // it.
    return 1;
}

} // namespace

int IsValidFatTime(uint16_t time)
{
    if (time == 0)
        return 1;
    // Hours sit in bits 11-15, minutes in bits 5-10 and two-second units in bits 0-4, giving
    // limits of 24, 60 and 30. Example: 12:34:56 is 0x645C, and 0x6000 < 0xC000, 0x0440 < 0x0780
    // and 0x1C = 28 < 30, so it passes.
    return (time & 0xF800) < 0xC000 && (time & 0x07E0) < 0x0780 && (time & 0x1F) < 30 ? 1 : 0;
}

int AreFatEntryTimesValid(const uint8_t* e)
{
    return IsFatDateOk(Le16(e + 16)) && IsFatDateOk(Le16(e + 18)) && IsFatDateOk(Le16(e + 24)) &&
                   IsValidFatTime(Le16(e + 14)) && IsValidFatTime(Le16(e + 22))
               ? 1
               : 0;
}

int IsValidShortEntry(const uint8_t* e)
{
    const uint8_t first = e[0];
    const uint8_t attr = e[11];
    const uint32_t size = Le32(e + 28);
    const uint32_t cluster = ((static_cast<uint32_t>(Le16(e + 20)) << 16) | Le16(e + 26)) & 0x0FFFFFFF;
    if (attr == 0x0F)
        return 0;
    // The size rules apply only to entries that are not deleted: a folder must report size 0, and
    // a file with data must name a first cluster.
    if (first != 0xE5) {
        if ((attr & 0x10) && size != 0)
            return 0;
        if (!(attr & 0x10) && size != 0 && cluster == 0)
            return 0;
    }
    if (attr & 0x40)
        return 0;
    if (!IsValidExtChars(e + 8))
        return 0;
    if (!AreFatEntryTimesValid(e))
        return 0;
    if (!IsValidShortName(e, 8))
        return 0;
    // A filler pattern (the same byte everywhere) is not an entry.
    if (first == attr && first == e[13] && std::all_of(e + 1, e + 16, [first](uint8_t b) { return b == first; }))
        return 0;
    return 1;
}

int IsValidLabelEntry(const uint8_t* e)
{
    if (!IsLabelAttr(e[11]))
        return 0;
    for (int i = 0; i < 11; ++i)
        if (e[i] == 0)
            return 0;
    // IsValidShortName also refuses a leading blank.
    if (!IsValidShortName(e, 11))
        return 0;
    return (e[11] & 0x02) ? 0 : 1;
}

int CheckDirEntryRun(std::span<const uint8_t> entries)
{
    return CheckRun(entries.data(), entries.size(), RunMode::Dir, 0, 0);
}

int CheckShortEntryRun(std::span<const uint8_t> entries)
{
    return CheckRun(entries.data(), entries.size(), RunMode::Short, 0, 0);
}

int CheckLfnRun(std::span<const uint8_t> entries, uint8_t expectedOrdinal, uint8_t checksum)
{
    return CheckRun(entries.data(), entries.size(), RunMode::Lfn, expectedOrdinal, checksum);
}

int CheckDeletedLfnRun(std::span<const uint8_t> entries, uint8_t checksum)
{
    return CheckRun(entries.data(), entries.size(), RunMode::DeletedLfn, 0, checksum);
}

int IsFatDirSector(std::span<const uint8_t> sector, int& kind)
{
    kind = STRUCT_NONE;
    if (sector.size() < 512)
        return 0;
    const uint8_t* p = sector.data();
    const uint8_t first = p[0];
    const uint8_t attr = p[11];
    if (first == 0)
        return 0;
    int ok;
    // The first entry picks the rule for the rest. A label or long-name first entry is checked
    // here and the run starts at byte 32, while a plain first entry is checked again by the run
    // from byte 0.
    if (IsLabelAttr(attr)) {
        ok = IsValidLabelEntry(p) && CheckRun(p + kEntry, 512 - kEntry, RunMode::Dir, 0, 0);
    } else if (attr == 0x0F) {
        if (first == 0xE5) {
            ok = CheckRun(p + kEntry, 512 - kEntry, RunMode::DeletedLfn, 0, p[13]);
        } else if (!(first < 0x10 || (first >= 0x40 && first <= 0x4F))) {
            ok = 0;
        } else {
            const uint8_t ordinal = first & 0x0F;
            ok = ordinal <= 1 ? CheckRun(p + kEntry, 512 - kEntry, RunMode::Short, 0, 0)
                              : CheckRun(p + kEntry, 512 - kEntry, RunMode::Lfn, ordinal, p[13]);
        }
    } else {
        ok = CheckRun(p, 512, RunMode::Short, 0, 0);
    }
    if (!ok)
        return 0;
    kind = STRUCT_FAT_DIR;
    return 1;
}

int IsFat32FatSector(std::span<const uint8_t> sector)
{
    if (sector.size() < 512)
        return 0;
    const uint8_t* p = sector.data();
    // Entry 0 must be the fixed-disk media entry in its low 28 bits, and entry 1 must read as end
    // of chain there, that is 0x0FFFFFF8 or above.
    if ((Le32(p) & 0x0FFFFFFF) != 0x0FFFFFF8)
        return 0;
    if ((Le32(p + 4) & 0x0FFFFFF8) != 0x0FFFFFF8)
        return 0;
    // Two clusters cannot chain to one: the links among e2..e127 are unique.
    std::array<uint32_t, 126> links;
    size_t n = 0;
    for (size_t i = 2; i < 128; ++i) {
        const uint32_t e = Le32(p + 4 * i);
        if (e == 0 || (e >= 0x0FFFFFF0 && e <= 0x0FFFFFFF))
            continue;
        if (e == 1 || e > 0x0FFFFFFF)
            return 0;
        links[n++] = e;
    }
    // Sorting puts equal links side by side. Example: e2 = 3 and e3 = 3 sort to 3, 3;
    // adjacent_find finds the pair, and the sector fails.
    std::sort(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(n));
    return std::adjacent_find(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(n)) ==
                   links.begin() + static_cast<std::ptrdiff_t>(n)
               ? 1
               : 0;
}
