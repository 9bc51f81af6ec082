/*
 * Applies the update-sequence fix-up to an index buffer in place, reads its VCN, then walks the
 * entry list of its index header and keeps each entry whose key decodes as a file name; a failed
 * fix-up or a bad header returns early with no entries in out.
 */
#include "ParseFileSystem/ParseNtfs/IndexBuffer.h"

namespace kv::ntfs {

FixupResult DecodeIndexBuffer(std::span<uint8_t> buffer, IndexBufferInfo& out)
{
    out = {};
    const FixupResult fx = ApplyFixup(buffer, kMagicIndx);
    if (fx != FixupResult::Ok)
        return fx;
    const Bytes b(buffer.data(), buffer.size());
    out.vcn = Le64(b, 0x10);
    // Both offsets count from the index header at 0x18: a stored 0x28 puts the first entry at
    // 0x40.
    const size_t first = 0x18 + size_t(Le32(b, 0x18));
    const size_t end = 0x18 + size_t(Le32(b, 0x1C));
    if (end > b.size() || first >= end)
        return FixupResult::BadArray;
    size_t p = first;
    while (p + 16 <= end) {
        const uint16_t len = Le16(b, p + 8);
        const uint16_t keyLen = Le16(b, p + 10);
        const uint16_t flags = Le16(b, p + 12);
        if (len < 16 || (len & 7) || p + len > end)
            break;
        if (flags & 2) // the last entry carries no key
            break;
        IndexEntry e;
        e.fileRef = Le64(b, p);
        if (size_t(keyLen) + 16 <= len && DecodeFileName(b.subspan(p + 16, keyLen), e.key))
            out.entries.push_back(std::move(e));
        p += len;
    }
    return FixupResult::Ok;
}

} // namespace kv::ntfs
