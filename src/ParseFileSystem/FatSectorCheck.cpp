#include "ParseFileSystem/FatSectorCheck.h"

#include "nodestore/FileTypeId.h"

#include <algorithm>
#include <array>

namespace {

namespace r = kv::fatraw;
constexpr size_t kEntry = r::kEntryBytes;

enum class RunMode { Dir, Short, Lfn, DeletedLfn };

// The validators of a directory run hand over to one another entry by entry;
// one loop with the current rule as state keeps the walk flat whatever the
// buffer length.
int CheckRun(const uint8_t* p, size_t left, RunMode mode, uint8_t expected, uint8_t checksum)
{
    left -= left % kEntry;
    while (left > 0) {
        const FatDirEntry e = DecodeFatDirEntry(p);
        switch (mode) {
        case RunMode::Dir:
            if (e.IsEnd())
                return std::all_of(p, p + left, [](uint8_t b) { return b == 0; }) ? 1 : 0;
            if (e.IsLabel()) {
                if (!IsValidLabelEntry(p))
                    return 0;
                break;
            }
            if (e.IsLongName()) {
                mode = RunMode::Lfn;
                expected = e.IsDeleted() ? r::kDeleted : static_cast<uint8_t>(e.LfnOrdinal() + 1);
                checksum = e.checksum;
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
            if (!e.IsLongName() || e.checksum != checksum)
                return 0;
            if (e.IsDeleted()) {
                mode = RunMode::DeletedLfn;
                checksum = e.checksum;
                break;
            }
            if (!e.IsLfnOrdinalValid())
                return 0;
            // Pieces count down to 1 without a gap; the last piece must
            // follow its predecessor too (0x43 then 0x01 is a broken name).
            const uint8_t ordinal = e.LfnOrdinal();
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
            if (!e.IsDeleted())
                return 0;
            if (!e.IsLongName()) {
                mode = RunMode::Short;
                continue;
            }
            if (e.checksum != checksum)
                return 0;
            break;
        }
        p += kEntry;
        left -= kEntry;
    }
    return 1;
}

} // namespace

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
    const FatDirEntry e = DecodeFatDirEntry(p);
    if (e.IsEnd())
        return 0;
    // The entries after the first one, to the sector's end.
    const std::span<const uint8_t> rest = sector.subspan(kEntry, 512 - kEntry);
    int ok;
    if (e.IsLabel()) {
        ok = IsValidLabelEntry(p) && CheckDirEntryRun(rest);
    } else if (e.IsLongName()) {
        if (e.IsDeleted()) {
            ok = CheckDeletedLfnRun(rest, e.checksum);
        } else if (!e.IsLfnOrdinalValid()) {
            // A name of up to 255 characters takes up to 20 pieces; the
            // sector may also start inside a name (no last-piece bit).
            ok = 0;
        } else {
            const uint8_t ordinal = e.LfnOrdinal();
            ok = ordinal <= 1 ? CheckShortEntryRun(rest) : CheckLfnRun(rest, ordinal, e.checksum);
        }
    } else {
        ok = CheckShortEntryRun(sector.first(512));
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
    const kv::ByteSpan s = sector.first(512);
    if ((kv::ReadLe32(s, 0) & r::kFat32EntryMask) != r::kFat32MediaEntry)
        return 0;
    if ((kv::ReadLe32(s, 4) & r::kFat32EndOfChain) != r::kFat32EndOfChain)
        return 0;
    // Two clusters cannot chain to one: the links among e2..e127 are unique.
    std::array<uint32_t, 126> links;
    size_t n = 0;
    for (size_t i = 2; i < 128; ++i) {
        const uint32_t e = kv::ReadLe32(s, 4 * i);
        if (e == 0 || (e >= r::kFat32ReservedFirst && e <= r::kFat32EntryMask))
            continue;
        if (e == 1 || e > r::kFat32EntryMask)
            return 0;
        links[n++] = e;
    }
    std::sort(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(n));
    return std::adjacent_find(links.begin(), links.begin() + static_cast<std::ptrdiff_t>(n)) ==
                   links.begin() + static_cast<std::ptrdiff_t>(n)
               ? 1
               : 0;
}
