// Attributes of an MFT record and the attribute values the parser reads
// ($STANDARD_INFORMATION, $FILE_NAME, $ATTRIBUTE_LIST entries). The walker
// checks every attribute against the record before handing it out: a length
// below 16 or not a multiple of 8, or one that runs past the record, ends the
// walk, so a damaged record can neither loop nor read outside its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

struct AttrView {
    uint32_t type = 0;
    uint32_t offset = 0;       // within the record
    Bytes raw;                 // the whole attribute, inside the record
    bool nonResident = false;
    uint16_t flags = 0;        // kAttrCompressed, kAttrEncrypted, kAttrSparse
    uint16_t id = 0;
    std::u16string_view name;  // attribute name (empty = unnamed)
    // Resident: the value (empty when it does not fit the attribute).
    Bytes value;
    bool valueOk = false;
    // Non-resident header.
    uint64_t startVcn = 0, lastVcn = 0;
    uint8_t compressionUnit = 0; // log2 clusters per compression unit
    uint64_t allocatedSize = 0, dataSize = 0, initializedSize = 0;
    Bytes mappingPairs;        // empty when the offset is outside the attribute
    bool headerOk = false;     // the non-resident header fits the attribute

    bool IsUnnamed() const { return name.empty(); }
};

class AttrWalker {
public:
    // record: the fixed-up record cut to the bytes that may be read.
    AttrWalker(Bytes record, uint32_t firstAttr) : m_rec(record), m_pos(firstAttr) {}
    // The next attribute; false at the end marker or at the first attribute
    // that cannot be trusted.
    bool Next(AttrView& out);
    // True when the walk ended on something other than the end marker.
    bool Damaged() const { return m_damaged; }

private:
    Bytes m_rec;
    size_t m_pos;
    bool m_done = false;
    bool m_damaged = false;
    std::u16string m_nameBuf;
};

struct FileNameValue {
    uint64_t parentRef = 0;
    uint64_t created = 0, modified = 0; // FILETIME, UTC
    uint64_t allocatedSize = 0, dataSize = 0;
    uint32_t fileAttributes = 0;
    uint8_t nameSpace = 0;
    std::u16string name;
};
// False when the value is shorter than its header plus the name it claims.
bool DecodeFileName(Bytes value, FileNameValue& out);

struct StdInfoValue {
    uint64_t created = 0, modified = 0, mftModified = 0, accessed = 0; // FILETIME, UTC
    uint32_t fileAttributes = 0;
};
bool DecodeStdInfo(Bytes value, StdInfoValue& out);

struct AttrListEntry {
    uint32_t type = 0;
    uint16_t length = 0;
    uint8_t nameLength = 0;
    uint64_t startVcn = 0;
    uint64_t recordRef = 0;
    uint16_t attrId = 0;
};
// Walks attribute-list entries by their own length (at least 26, a multiple
// of 8, inside the list); stops at the first that is not.
class AttrListWalker {
public:
    explicit AttrListWalker(Bytes list) : m_list(list) {}
    bool Next(AttrListEntry& out);

private:
    Bytes m_list;
    size_t m_pos = 0;
};

} // namespace kv::ntfs
