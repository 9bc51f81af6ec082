/*
 * Reads attribute records and the few attribute values the parser uses, checking every field
 * against the bytes it came from. AttrWalker steps through a record by each attribute's own length
 * and marks the walk damaged when a header does not fit; AttrListWalker steps the same way through
 * $ATTRIBUTE_LIST entries. The views it hands out point into the caller's buffer, and an
 * attribute's name into the walker's reused buffer, so a name stays valid only until the next Next
 * call.
 */
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"

namespace kv::ntfs {

bool AttrWalker::Next(AttrView& a)
{
    if (m_done)
        return false;
    // Reset first so no field of the previous attribute carries over; an empty name means unnamed.
    a = {};
    if (!Fits(m_rec, m_pos, 4)) {
        m_done = m_damaged = true;
        return false;
    }
    const uint32_t type = Le32(m_rec, m_pos);
    if (type == ATTR_END) {
        m_done = true;
        return false;
    }
    const uint32_t len = Le32(m_rec, m_pos + 4);
    // Because every accepted length is at least 16, the position always moves forward, so the walk
    // cannot loop.
    if (type == 0 || len < 16 || (len & 7) || !Fits(m_rec, m_pos, len)) {
        m_done = m_damaged = true;
        return false;
    }
    const Bytes raw = m_rec.subspan(m_pos, len);
    a.type = type;
    a.offset = static_cast<uint32_t>(m_pos);
    a.raw = raw;
    a.nonResident = Le8(raw, 8) != 0;
    a.flags = Le16(raw, 0x0C);
    a.id = Le16(raw, 0x0E);
    const uint8_t nameLen = Le8(raw, 9);
    const uint16_t nameOff = Le16(raw, 0x0A);
    if (nameLen) {
        // The name must lie inside this attribute; a name running past it ends the walk as damage.
        if (!Fits(raw, nameOff, size_t(nameLen) * 2)) {
            m_done = m_damaged = true;
            return false;
        }
        m_nameBuf.resize(nameLen);
        for (size_t i = 0; i < nameLen; ++i)
            m_nameBuf[i] = static_cast<char16_t>(Le16(raw, nameOff + 2 * i));
        a.name = m_nameBuf;
    }
    if (!a.nonResident) {
        const uint32_t vlen = Le32(raw, 0x10);
        const uint16_t voff = Le16(raw, 0x14);
        // The value must start past the 0x18-byte resident header and end inside the attribute.
        // Otherwise valueOk stays false but the walk goes on.
        if (len >= 0x18 && voff >= 0x18 && Fits(raw, voff, vlen)) {
            a.value = raw.subspan(voff, vlen);
            a.valueOk = true;
        }
    } else if (len >= 0x40) {
        a.startVcn = Le64(raw, 0x10);
        a.lastVcn = Le64(raw, 0x18);
        const uint16_t mpOff = Le16(raw, 0x20);
        a.compressionUnit = Le8(raw, 0x22);
        a.allocatedSize = Le64(raw, 0x28);
        a.dataSize = Le64(raw, 0x30);
        a.initializedSize = Le64(raw, 0x38);
        a.headerOk = true;
        // The pairs run to the end of the attribute; finding their terminator is left to the
        // run-list decoder.
        if (mpOff >= 0x40 && mpOff < len)
            a.mappingPairs = raw.subspan(mpOff);
    }
    m_pos += len;
    return true;
}

bool DecodeFileName(Bytes v, FileNameValue& out)
{
    out = {};
    if (v.size() < 0x42)
        return false;
    const uint8_t n = Le8(v, 0x40);
    // An empty name is refused. For example, n = 8 needs 0x42 + 16 = 0x52 bytes.
    if (!Fits(v, 0x42, size_t(n) * 2) || n == 0)
        return false;
    out.parentRef = Le64(v, 0);
    out.created = Le64(v, 0x08);
    out.modified = Le64(v, 0x10);
    out.allocatedSize = Le64(v, 0x28);
    out.dataSize = Le64(v, 0x30);
    out.fileAttributes = Le32(v, 0x38);
    out.nameSpace = Le8(v, 0x41);
    out.name.resize(n);
    for (size_t i = 0; i < n; ++i)
        out.name[i] = static_cast<char16_t>(Le16(v, 0x42 + 2 * i));
    return true;
}

bool DecodeStdInfo(Bytes v, StdInfoValue& out)
{
    out = {};
    // 0x24 bytes cover the four times and the attribute word at 0x20.
    if (v.size() < 0x24)
        return false;
    out.created = Le64(v, 0);
    out.modified = Le64(v, 8);
    out.mftModified = Le64(v, 0x10);
    out.accessed = Le64(v, 0x18);
    out.fileAttributes = Le32(v, 0x20);
    return true;
}

bool AttrListWalker::Next(AttrListEntry& e)
{
    e = {};
    if (!Fits(m_list, m_pos, 0x1A))
        return false;
    const uint16_t len = Le16(m_list, m_pos + 4);
    // An entry is at least the 0x1A-byte fixed header, 8-aligned and inside the list; anything
    // else ends the walk.
    if (len < 0x1A || (len & 7) || !Fits(m_list, m_pos, len))
        return false;
    const Bytes b = m_list.subspan(m_pos, len);
    e.type = Le32(b, 0);
    e.length = len;
    e.nameLength = Le8(b, 6);
    e.startVcn = Le64(b, 8);
    e.recordRef = Le64(b, 0x10);
    e.attrId = Le16(b, 0x18);
    m_pos += len;
    // A zero or end-marker type also ends the walk with a false return.
    return e.type != 0 && e.type != ATTR_END;
}

} // namespace kv::ntfs
