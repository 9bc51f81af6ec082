/*
 * Decodes one fixed-up MFT record into an MftRecordInfo by walking its attributes once and keeping
 * what the volume parser needs: the first standard-information value, the first usable attribute
 * list (resident bytes or mapping pairs), the highest-ranked file name, each unnamed $DATA
 * attribute that DataExtentOf accepts, the volume name and each index-allocation run list.
 * NameRank and ConsiderName pick the listing name, and DataExtentOf turns one $DATA attribute into
 * an extent. A walk that stops on a bad attribute still returns true and keeps what it gathered;
 * only the damaged flag reports the early stop.
 */
#include "ParseFileSystem/ParseNtfs/MftParse.h"

namespace kv::ntfs {

int NameRank(uint8_t ns)
{
    // Any namespace not listed ranks 0, and ConsiderName drops rank-0 names, so such a name is
    // never listed.
    switch (ns) {
    case NS_WIN32:
    case NS_WIN32_DOS: return 3;
    case NS_POSIX: return 2;
    case NS_DOS: return 1;
    default: return 0;
    }
}

void ConsiderName(bool& hasBest, FileNameValue& best, const FileNameValue& cand)
{
    const int rank = NameRank(cand.nameSpace);
    if (rank == 0)
        return;
    // The comparison is strict, so on equal rank the earlier name stays: a Win32 name followed by
    // a Win32+DOS name (both rank 3) keeps the Win32 one.
    if (!hasBest || rank > NameRank(best.nameSpace)) {
        best = cand;
        hasBest = true;
    }
}

bool DataExtentOf(const AttrView& a, uint32_t ownerRecord, DataExtent& d)
{
    d = {};
    d.ownerRecord = ownerRecord;
    d.flags = a.flags;
    if (!a.nonResident) {
        if (!a.valueOk)
            return false;
        d.resident = true;
        // The offset is relative to the record: the attribute's own offset plus the value offset
        // stored at 0x14 inside it. For example, an attribute at 0x98 whose value starts at 0x18
        // gives 0xB0.
        d.valueOffset = static_cast<uint32_t>(a.offset + Le16(a.raw, 0x14));
        d.valueLength = static_cast<uint32_t>(a.value.size());
        d.dataSize = d.initializedSize = d.valueLength;
        return true;
    }
    // An extent whose last VCN is exactly one below its start (an empty extent) passes; a range
    // that goes further backwards is refused.
    if (!a.headerOk || a.lastVcn + 1 < a.startVcn)
        return false;
    d.startVcn = a.startVcn;
    d.lastVcn = a.lastVcn;
    d.compressionUnit = a.compressionUnit;
    d.dataSize = a.dataSize;
    d.allocatedSize = a.allocatedSize;
    d.initializedSize = a.initializedSize;
    d.pairs.assign(a.mappingPairs.begin(), a.mappingPairs.end());
    return true;
}

bool DecodeMftRecord(Bytes rec, uint32_t recordNumber, MftRecordInfo& out)
{
    out = {};
    if (!DecodeMftHeader(rec, out.header))
        return false;
    // A record whose header carries a different number sits at the wrong place in the MFT and is
    // refused as a whole.
    if (out.header.hasRecordNumber && out.header.recordNumber != recordNumber)
        return false;
    out.recordNumber = recordNumber;
    // Only the bytes the record says it uses are attributes.
    uint32_t used = out.header.bytesUsed;
    // A bytesUsed that cannot hold even an end marker after the first attribute, or that runs past
    // the buffer, is ignored and the whole buffer is walked. For example, bytesUsed 0x200 in a
    // 1024-byte record limits the walk to 512 bytes.
    if (used < out.header.firstAttr + 4u || used > rec.size())
        used = static_cast<uint32_t>(rec.size());
    AttrWalker walk(rec.first(used), out.header.firstAttr);
    AttrView a;
    while (walk.Next(a)) {
        switch (a.type) {
        case ATTR_STANDARD_INFORMATION:
            // A value too short to decode leaves hasStdInfo false, so a later standard-information
            // attribute can still be taken.
            if (!out.hasStdInfo && a.valueOk)
                out.hasStdInfo = DecodeStdInfo(a.value, out.stdInfo);
            break;
        case ATTR_ATTRIBUTE_LIST:
            // Only the first attribute list that yields something is kept; later ones are skipped.
            if (out.hasAttrList)
                break;
            if (!a.nonResident && a.valueOk) {
                out.hasAttrList = out.attrListResident = true;
                out.attrList.assign(a.value.begin(), a.value.end());
                out.attrListSize = a.value.size();
            } else if (a.nonResident && a.headerOk && !a.mappingPairs.empty()) {
                out.hasAttrList = true;
                out.attrListPairs.assign(a.mappingPairs.begin(), a.mappingPairs.end());
                out.attrListSize = a.dataSize;
            }
            break;
        case ATTR_FILE_NAME: {
            FileNameValue fn;
            if (!a.nonResident && a.valueOk && DecodeFileName(a.value, fn))
                ConsiderName(out.hasName, out.name, fn);
            break;
        }
        case ATTR_VOLUME_NAME:
            // Each 16-bit unit becomes one UTF-16 code unit; an odd trailing byte is dropped, and
            // only the first volume name is kept.
            if (!a.nonResident && a.valueOk && out.volumeName.empty()) {
                const size_t n = a.value.size() / 2;
                for (size_t i = 0; i < n; ++i)
                    out.volumeName.push_back(static_cast<char16_t>(Le16(a.value, 2 * i)));
            }
            break;
        case ATTR_DATA: {
            DataExtent d;
            if (a.IsUnnamed() && DataExtentOf(a, recordNumber, d)) // a named stream is not the file's content
                out.data.push_back(std::move(d));
            break;
        }
        case ATTR_INDEX_ALLOCATION:
            // Only non-resident index allocations with at least three bytes of mapping pairs are
            // kept.
            if (a.nonResident && a.mappingPairs.size() >= 3)
                out.indexAllocPairs.emplace_back(a.mappingPairs.begin(), a.mappingPairs.end());
            break;
        default:
            break;
        }
    }
    // Callers get the attributes read before any damage, with this flag telling them the list may
    // be incomplete.
    out.damaged = walk.Damaged();
    return true;
}

} // namespace kv::ntfs
