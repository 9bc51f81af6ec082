/*
 * Undoes the update-sequence protection of a multi-sector buffer and reads the fixed fields of an
 * MFT record header. ApplyFixup must run on a record before DecodeMftHeader or any attribute walk
 * reads it, because until then each 512-byte stride ends in the sequence number instead of its
 * real bytes.
 */
#include "ParseFileSystem/ParseNtfs/MftRecord.h"

namespace kv::ntfs {

FixupResult ApplyFixup(std::span<uint8_t> buf, uint32_t magic)
{
    const Bytes b(buf.data(), buf.size());
    if (buf.size() < 512 || Le32(b, 0) != magic)
        return FixupResult::BadMagic;
    const size_t strides = buf.size() / 512;
    const uint16_t off = Le16(b, 4);
    const uint16_t count = Le16(b, 6);
    // The array holds the sequence number and then one saved word per stride, so a 1024-byte
    // record (2 strides) needs count 3. An odd offset, or one below 8, would overlap the signature
    // and the offset/count fields.
    if (count != strides + 1 || (off & 1) || !Fits(b, off, size_t(count) * 2) || off < 8)
        return FixupResult::BadArray;
    const uint16_t seq = Le16(b, off);
    for (size_t i = 0; i < strides; ++i) {
        const size_t end = i * 512 + 510;
        if (Le16(b, end) != seq)
            return FixupResult::Torn;
        // Stride i's saved bytes are array entry i + 1, since entry 0 is the sequence number
        // itself.
        PutLe16(buf, end, Le16(b, off + 2 * (i + 1)));
    }
    return FixupResult::Ok;
}

bool DecodeMftHeader(Bytes r, MftRecordHeader& h)
{
    h = {};
    if (r.size() < 48 || Le32(r, 0) != kMagicFile)
        return false;
    h.usaOffset = Le16(r, 4);
    h.usaCount = Le16(r, 6);
    h.sequence = Le16(r, 0x10);
    h.linkCount = Le16(r, 0x12);
    h.firstAttr = Le16(r, 0x14);
    h.flags = Le16(r, 0x16);
    h.bytesUsed = Le32(r, 0x18);
    h.bytesAllocated = Le32(r, 0x1C);
    h.baseRef = Le64(r, 0x20);
    // The record number field exists when the array starts after it.
    h.hasRecordNumber = h.usaOffset >= 0x30;
    if (h.hasRecordNumber)
        h.recordNumber = Le32(r, 0x2C);
    // The first attribute must leave room for at least an end marker.
    return h.firstAttr >= 0x18 && size_t(h.firstAttr) + 4 <= r.size();
}

} // namespace kv::ntfs
