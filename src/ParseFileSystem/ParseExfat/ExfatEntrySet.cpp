/*
 * Decodes and checks exFAT directory entries straight from raw bytes. DecodeExfatFileSet accepts a
 * set only after its type, secondary count, checksum (from ExfatSetChecksum) and stream entry
 * pass, then joins the name pieces and reads the flags, cluster, length and times.
 * CheckExfatEntrySets and CheckExfatSetOrder judge one 512-byte sector of 16 slots without reading
 * past it, and IsExfatRootStart puts the fixed label, bitmap and up-case entries ahead of those
 * checks. The type tests take deleted entries too, so a deleted set decodes with its deleted flag
 * set.
 */
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"

#include "Base/ByteOrder.h"
#include "ParseFileSystem/FatDirEntry.h"
#include "nodestore/NodeTable.h"

namespace {

namespace r = kv::exfatraw;
constexpr size_t kEntry = r::kEntryBytes;
// The joined name stays below this, at most 259 characters.
constexpr size_t kMaxNameChars = 260;

kv::ByteSpan EntryAt(const uint8_t* base, size_t slot) { return kv::ByteSpan(base + slot * kEntry, kEntry); }

// A label entry: at most maxCount characters, all non-zero, zero bytes after them.
bool IsSoundLabel(const uint8_t* entry, uint32_t maxCount)
{
    const kv::ByteSpan e(entry, kEntry);
    const uint32_t count = e[r::kLabelLength];
    if (count > maxCount)
        return false;
    for (uint32_t k = 0; k < count; ++k)
        if (kv::ReadLe16(e, r::kLabelChars + 2 * k) == 0)
            return false;
    // Every byte after the characters must be zero; with count 3 the check starts six bytes past
    // kLabelChars.
    for (size_t b = r::kLabelChars + 2 * count; b < kEntry; ++b)
        if (e[b] != 0)
            return false;
    return true;
}

} // namespace

uint16_t ExfatSetChecksum(const uint8_t* set, uint32_t secondaryCount)
{
    uint16_t sum = 0;
    // The file entry plus every secondary: a secondary count of 2 sums three entries.
    const size_t bytes = (static_cast<size_t>(secondaryCount) + 1) * kEntry;
    for (size_t k = 0; k < bytes; ++k) {
        // The stored checksum lies inside the bytes being summed, so its two bytes are left out.
        if (k == r::kSetChecksum || k == r::kSetChecksum + 1)
            continue;
        uint8_t b = set[k];
        if (k % kEntry == r::kType)
            b |= r::kInUse;
        // A 16-bit rotate right by one, then the byte is added: the low bit of sum moves to the
        // top first.
        sum = static_cast<uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + b);
    }
    return sum;
}

size_t DecodeExfatFileSet(std::span<const uint8_t> entries, ExfatFileSet& out)
{
    out = ExfatFileSet{};
    const size_t n = entries.size() / kEntry;
    if (n == 0)
        return 0;
    const uint8_t* p = entries.data();
    const kv::ByteSpan file = EntryAt(p, 0);
    const uint32_t secondary = file[r::kSecondaryCount];
    // The count check comes before the checksum because the checksum reads secondary + 1 entries;
    // secondary >= n means the set runs past the span.
    if (!IsExfatFileType(file[r::kType]) || secondary < 2 || secondary >= n ||
        ExfatSetChecksum(p, secondary) != kv::ReadLe16(file, r::kSetChecksum) ||
        !IsExfatStreamType(EntryAt(p, 1)[r::kType]))
        return 0;
    const kv::ByteSpan stream = EntryAt(p, 1);
    // Secondaries that are not names are skipped; each piece ends at its first zero character.
    for (size_t k = 2; k <= secondary; ++k) {
        const kv::ByteSpan q = EntryAt(p, k);
        if (!IsExfatNameType(q[r::kType]))
            continue;
        WString piece;
        for (int c = 0; c < r::kNameCharsPerEntry; ++c) {
            const char16_t ch = static_cast<char16_t>(kv::ReadLe16(q, r::kNameChars + 2 * size_t(c)));
            if (ch == 0)
                break;
            piece.push_back(ch);
        }
        // A piece that would bring the name to 260 or more ends it without that piece: 255
        // characters plus a 15-character piece keeps the 255.
        if (out.name.size() + piece.size() >= kMaxNameChars)
            break;
        out.name += piece;
    }
    // A name length of zero leaves the joined name whole; a length of 5 with 15 characters read
    // keeps 5.
    const uint8_t nameLength = stream[r::kNameLength];
    if (nameLength != 0 && out.name.size() > nameLength)
        out.name.resize(nameLength);
    out.deleted = (file[r::kType] & r::kInUse) == 0;
    out.dir = (kv::ReadLe16(file, r::kAttributes) & r::kAttrDirectory) != 0;
    out.firstCluster = kv::ReadLe32(stream, r::kFirstCluster);
    // Only the exact flag value counts as contiguous; any other bits make the file a chain.
    out.contiguous = stream[r::kStreamFlags] == r::kContiguous;
    out.validLength = kv::ReadLe64(stream, r::kValidLength);
    out.created = FatDateTime(kv::ReadLe16(file, r::kCreateDate), kv::ReadLe16(file, r::kCreateTime));
    out.modified = FatDateTime(kv::ReadLe16(file, r::kModifyDate), kv::ReadLe16(file, r::kModifyTime));
    return 1 + size_t(secondary);
}

void SetExfatNodeTimes(const uint8_t* fileEntry, FileNode& node)
{
    const kv::ByteSpan e(fileEntry, kEntry);
    node.createTime = FatDateTime(kv::ReadLe16(e, r::kCreateDate), kv::ReadLe16(e, r::kCreateTime));
    node.modifyTime = FatDateTime(kv::ReadLe16(e, r::kModifyDate), kv::ReadLe16(e, r::kModifyTime));
}

int DecodeExfatLabel(const uint8_t* entry, WString& label)
{
    const kv::ByteSpan e(entry, kEntry);
    // Only an in-use label entry matches here, since the type is compared exactly.
    if (e[r::kType] != r::kLabelEntry || e[r::kLabelLength] > r::kMaxLabelChars)
        return 0;
    label.clear();
    for (uint32_t c = 0; c < e[r::kLabelLength]; ++c)
        label.push_back(static_cast<char16_t>(kv::ReadLe16(e, r::kLabelChars + 2 * c)));
    return 1;
}

int IsExfatRootStart(const uint8_t* s)
{
    return IsExfatLabelType(s[0]) && s[r::kLabelLength] <= r::kMaxLabelChars &&
                   IsSoundLabel(s, r::kMaxLabelChars) && s[kEntry] == r::kBitmapEntry &&
                   s[2 * kEntry] == r::kUpcaseEntry && CheckExfatEntrySets(s, 3)
               ? 1
               : 0;
}

int CheckExfatEntrySets(const uint8_t* s, int startSlot)
{
    // A sector holds slots 0 to 15; any other start slot is refused.
    if (startSlot < 0 || startSlot >= 16)
        return 0;
    // state 0 waits for a file entry (other entries before it pass, as the tail of a set from the
    // sector before), 1 expects its stream, 2 takes names until remaining reaches zero.
    int state = 0, remaining = 0, complete = 0, started = 0, streams = 0;
    for (int slot = startSlot; slot < 16; ++slot) {
        const uint8_t* e = s + static_cast<size_t>(slot) * kEntry;
        const uint8_t t = e[r::kType];
        if (t == 0)
            break;
        if ((slot == 1 && t == r::kBitmapEntry) || (slot == 2 && t == r::kUpcaseEntry))
            continue;
        if (!IsExfatFileType(t) && !IsExfatStreamType(t) && !IsExfatNameType(t) && !IsExfatLabelType(t))
            return 0;
        if (IsExfatLabelType(t) && !IsSoundLabel(e, r::kMaxLabelChars))
            return 0;
        if (state == 0) {
            if (IsExfatFileType(t)) {
                remaining = e[r::kSecondaryCount];
                state = 1;
                ++started;
            }
        } else if (state == 1) {
            if (!IsExfatStreamType(t))
                return 0;
            --remaining;
            state = 2;
            ++streams;
        } else {
            if (!IsExfatNameType(t))
                return 0;
            if (--remaining == 0) {
                state = 0;
                ++complete;
            }
        }
    }
    // One complete set is enough; otherwise a sector with exactly one set begun, cut by the
    // sector's end, passes if its order holds.
    if (complete >= 1)
        return 1;
    return started == 1 && streams == 1 && CheckExfatSetOrder(s) ? 1 : 0;
}

int CheckExfatSetOrder(const uint8_t* s)
{
    // All 16 slots must be file, stream or name entries; a file is followed by a stream unless it
    // is in the last slot, and a stream not in slot 0 must follow a file.
    int files = 0;
    for (int slot = 0; slot < 16; ++slot) {
        const uint8_t t = s[static_cast<size_t>(slot) * kEntry];
        if (!IsExfatFileType(t) && !IsExfatStreamType(t) && !IsExfatNameType(t))
            return 0;
        if (IsExfatFileType(t)) {
            if (++files > 1)
                return 0;
            if (slot < 15 && !IsExfatStreamType(s[static_cast<size_t>(slot + 1) * kEntry]))
                return 0;
        }
        if (IsExfatStreamType(t) && slot != 0 && !IsExfatFileType(s[static_cast<size_t>(slot - 1) * kEntry]))
            return 0;
    }
    return 1;
}
