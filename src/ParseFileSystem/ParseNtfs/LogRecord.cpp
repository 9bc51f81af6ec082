/*
 * Turns collected $LogFile client records into LsnRecord events. WalkLogFile collects and sorts
 * record copies, then validates them and merges bitmap changes split across bitmap pages.
 * DecodeLogRecord then picks a decoder by redo operation: MFT record images, freed records,
 * $STANDARD_INFORMATION times, USN journal writes, run lists, sizes, index entries and bitmap
 * bits. Finally AttributeBitmapRecords gives cluster-range events an owning record, taken from the
 * decoded records around them in LSN order.
 */
#include "ParseFileSystem/ParseNtfs/LogRecord.h"

#include <algorithm>

#include "Base/TextUtil.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ParseFileSystem/ParseNtfs/UsnJournal.h"
#include "config/CfgTable.h"
#include "nodestore/NodeTable.h"

namespace kv::ntfs {
namespace {

// LSNs at or above this are the marks of never-written or wiped space.
constexpr uint64_t kImplausibleLsn = 0xFFEEEE11112223ull;
// ValidateLogRecord rejects copies longer than this.
constexpr size_t kMaxRecordCopy = 8192;
// Progress is posted once every 367 records, counted from the end of the list.
constexpr uint32_t kProgressEvery = 367;

// An index entry: the file reference, then the $FILE_NAME key.
constexpr size_t kIndexKey = 0x10;
// The folder bit in the file attributes of a $FILE_NAME key.
constexpr uint32_t kFolderAttribute = 0x10000000;

// Where $STANDARD_INFORMATION starts in a record, and its time fields.
constexpr uint16_t kStdInfoRecordOffset = 0x38;
constexpr uint16_t kStdInfoCreated = 0x18, kStdInfoModified = 0x20;

// The only node flags carried over from a decoded record image.
constexpr uint16_t kImageFlags = NODE_IN_USE | NODE_DIR | NODE_RESIDENT | NODE_NTFS_COMPRESSED | NODE_NTFS_ENCRYPTED;

// An empty span counts as all zero.
bool AllZero(Bytes b)
{
    return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// The len bytes at off of the record; empty when they are not all there.
Bytes Slice(Bytes rec, size_t off, size_t len) { return Fits(rec, off, len) ? rec.subspan(off, len) : Bytes(); }

// Keeps the low 32 bits of a 64-bit file reference; the sequence number in the top 16 bits and the
// record number's bits 32 to 47 are dropped.
uint32_t Low32(uint64_t ref) { return static_cast<uint32_t>(ref); }

bool IndexEntryToLsnRecord(Bytes e, LsnRecord& r)
{
    FileNameValue key;
    // The $FILE_NAME key begins 16 bytes into the entry, after the file reference and the entry
    // header fields.
    if (e.size() < kIndexKey || !DecodeFileName(e.subspan(kIndexKey), key))
        return false;
    r.target = Low32(Le64(e, 0));
    r.parent = Low32(key.parentRef);
    r.name = WString(kv::CleanFileName(key.name));
    r.size = key.dataSize;
    r.flags = (key.fileAttributes & kFolderAttribute) ? NODE_DIR : 0;
    r.createTime = LogTimeToPacked(key.created);
    r.modifyTime = LogTimeToPacked(key.modified);
    r.nameSpace = key.nameSpace;
    return true;
}

bool DecodeRecordImage(Bytes redo, const LogContext& ctx, LsnRecord& r)
{
    // A volume is needed to parse the image, and the redo data must start with the MFT record
    // signature.
    if (!ctx.volume || Le32(redo, 0) != kMagicFile)
        return false;
    FileNode node{};
    if (!ParseMftRecord(*ctx.volume, redo, node, ctx.noMetaFiles))
        return false;
    // A hidden or nameless record gives no event, but the parsed node is still cleared below.
    const bool usable = !node.IsHidden() && node.name;
    if (usable) {
        r.target = node.id;
        r.parent = node.parentId;
        r.name = WString(kv::CleanFileName(node.Name()));
        r.size = node.size;
        r.dataStart = node.dataStart;
        r.createTime = node.createTime;
        r.modifyTime = node.modifyTime;
        r.flags = node.flags & kImageFlags;
        // Runs spread over several extents come back in another form; the
        // image alone cannot say where they continue.
        if (node.fragments && !(node.flags & NODE_OWN_RUNS))
            r.pairs.assign(node.fragments, node.fragments + node.runInfo);
    }
    ClearFileNode(&node);
    return usable;
}

bool DecodeStdInfoTimes(Bytes rec, Bytes redo, LsnRecord& r)
{
    // Only writes to the attribute at record offset 0x38 count. A write at 0x18 carries creation
    // then modification time; one at 0x20 carries modification time only. Both need 16 bytes of
    // redo data.
    if (Le16(rec, logrec::kRecordOffset) != kStdInfoRecordOffset || redo.size() < 16)
        return false;
    switch (Le16(rec, logrec::kAttrOffset)) {
    case kStdInfoCreated:
        r.createTime = LogTimeToPacked(Le64(redo, 0));
        r.modifyTime = LogTimeToPacked(Le64(redo, 8));
        return true;
    case kStdInfoModified:
        r.modifyTime = LogTimeToPacked(Le64(redo, 0));
        return true;
    default:
        return false;
    }
}

bool DecodeUsnWrite(Bytes redo, LsnRecord& r)
{
    const uint16_t nameBytes = Le16(redo, usnrec::kNameLength);
    // Only a version-2 USN record with a name of 1 to 520 bytes that lies wholly in the redo data
    // is read. For example, 20 name bytes need at least 80 bytes of redo.
    if (redo.size() <= 61 || Le16(redo, usnrec::kMajorVersion) != 2 || nameBytes == 0 || nameBytes > 520 ||
        redo.size() < nameBytes + 60u)
        return false;
    r.target = Low32(Le64(redo, usnrec::kFileRef));
    r.parent = Low32(Le64(redo, usnrec::kParentRef));
    r.usn = Le64(redo, usnrec::kUsn);
    r.name = LogNameAt(redo, usnrec::kName, nameBytes / 2);
    return true;
}

// The redo data when it meets the test, else the undo data.
Bytes PickData(Bytes redo, Bytes undo, bool (*ok)(Bytes))
{
    // Redo data wins when both pass.
    if (ok(redo))
        return redo;
    if (ok(undo))
        return undo;
    return {};
}

bool InBitmapRuns(const LogContext& ctx, uint64_t sector)
{
    // Each run is a half-open sector range: start up to start + count, excluding the end.
    for (const NtfsRun& run : ctx.bitmapRuns)
        if (sector >= run.startSector && sector - run.startSector < run.sectorCount)
            return true;
    return false;
}

bool DecodeBitmapBits(Bytes rec, Bytes redo, const LogContext& ctx, bool set, LsnRecord& r)
{
    if (redo.size() < 8 || ctx.clusterBytes < 512)
        return false;
    const uint64_t firstBit = Le32(redo, 0), count = Le32(redo, 4);
    const uint64_t vcn = Le32(rec, logrec::kTargetVcn), lcn = Le32(rec, logrec::kTargetLcn);
    // The absolute bit index in the bitmap. With 4096-byte clusters, VCN 2 and first bit 100, it
    // is 2*32768 + 100 = 65636.
    const uint64_t bit = vcn * ctx.clusterBytes * 8 + firstBit;
    if (bit >> 48)
        return false; // no volume has that many clusters
    // A change of more than one bit is taken as the volume bitmap. For a single bit, the sector
    // after the target cluster's first sector decides, by whether it lies in the volume bitmap's
    // runs.
    const bool volumeBitmap = count != 1 || InBitmapRuns(ctx, ctx.clusterBytes * lcn / 512 + 1);
    if (!volumeBitmap) {
        // One bit of the MFT's record bitmap: the record number itself.
        if (bit > 0xFFFFFFFFull)
            return false;
        r.target = static_cast<uint32_t>(bit);
        r.kind = set ? LSN_RECORD_ALLOCATED : LSN_RECORD_RELEASED;
        return true;
    }
    const uint32_t spc = static_cast<uint32_t>(ctx.clusterBytes / 512);
    // With 8 sectors per cluster, bit 65636 starts at volume-relative sector 525088.
    const uint64_t start = bit * spc; // the first cluster's sector in the volume
    // Encodes one run relative to the volume start (0), covering count clusters; dataStart then
    // adds the volume's first sector to make it absolute.
    if (!EncodeMappingPair(0, spc, start, ctx.clusterBytes * count, r.pairs))
        return false;
    r.dataStart = ctx.firstSector + start;
    r.bitCount = static_cast<uint32_t>(count);
    r.kind = set ? LSN_CLUSTERS_SET : LSN_CLUSTERS_CLEARED;
    return true;
}

void PostDepthProgress(size_t i, size_t count)
{
    // For 1000 records, progress posts at i = 633, 266 and so on; the loop keeps count above zero.
    if ((count - i) % kProgressEvery != 0)
        return;
    const WString percent = kv::Utf8ToUtf16(std::to_string(i * 100 / count));
    PostProgressMessage(GetLangText(u"WaitScanData"), GetLangText(u"DepthAnalysis") + u"  " + percent + u"%",
                        WString());
}

// The fewest bytes holding v as a signed little-endian value. 0 and 0x7F need 1 byte, 0x80 needs
// 2, and an 8-byte value with its top bit set gives 9.
int ValueBytes(uint64_t v)
{
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    // A set top bit would read as a negative (sign-extended) value.
    return ((v >> (8 * n - 8)) & 0x80) ? n + 1 : n;
}

} // namespace

std::u16string LogNameAt(Bytes b, size_t off, size_t chars)
{
    std::u16string s;
    s.reserve(chars);
    for (size_t i = 0; i < chars; ++i)
        s.push_back(static_cast<char16_t>(Le16(b, off + 2 * i)));
    return WString(kv::CleanFileName(s));
}

bool LsnRecord::IsFolder() const { return (flags & NODE_DIR) != 0; }

// A zero time stays zero rather than becoming the epoch.
PackedDateTime LogTimeToPacked(uint64_t ft) { return ft ? TimeToPackedDateTime(kv::FileTimeToUnix(ft)) : 0; }

bool ValidateLogRecord(std::vector<uint8_t>& record)
{
    const Bytes v(record.data(), record.size());
    // Copies must be between 88 bytes and kMaxRecordCopy bytes and hold all their client data.
    if (record.size() < logrec::kHeaderBytes || record.size() > kMaxRecordCopy)
        return false;
    const uint64_t dataEnd = logrec::kClientData + uint64_t(Le32(v, logrec::kClientDataLength));
    if (record.size() < dataEnd)
        return false;
    for (size_t at : {logrec::kLsn, logrec::kPrevLsn})
        if (Le64(v, at) >= kImplausibleLsn)
            std::fill(record.begin() + at, record.begin() + at + 8, 0);
    const std::span<uint8_t> w(record.data(), record.size());
    for (auto [off, len] : {std::pair{logrec::kRedoOffset, logrec::kRedoLength},
                            std::pair{logrec::kUndoOffset, logrec::kUndoLength}}) {
        // A redo or undo area that overruns the client data gets length 0, so the decoders see it
        // as empty.
        if (logrec::kClientData + uint64_t(Le16(v, off)) + Le16(v, len) > dataEnd)
            PutLe16(w, len, 0);
    }
    return true;
}

bool DecodeLogRecord(Bytes rec, uint32_t logOffset, const LogContext& ctx, std::vector<LsnRecord>& out)
{
    // The whole record, header plus client data, must be in the copy.
    if (rec.size() < logrec::kHeaderBytes + 1 || rec.size() < 48ull + Le32(rec, logrec::kClientDataLength))
        return false;
    const uint16_t redoOff = Le16(rec, logrec::kRedoOffset), undoOff = Le16(rec, logrec::kUndoOffset);
    if (redoOff > kLogPageBytes || undoOff > kLogPageBytes)
        return false;
    const Bytes redo = Slice(rec, logrec::kClientData + redoOff, Le16(rec, logrec::kRedoLength));
    const Bytes undo = Slice(rec, logrec::kClientData + undoOff, Le16(rec, logrec::kUndoLength));
    // The record an operation on the MFT addresses: its byte position in
    // the table over the record size.
    const uint64_t recordPos = uint64_t(Le32(rec, logrec::kTargetVcn)) * ctx.clusterBytes +
                               uint64_t(Le16(rec, logrec::kClusterBlockOffset)) * 512;
    // The record size is taken as at least 512. With 4096-byte clusters, VCN 3, block offset 2 and
    // 1024-byte records: (12288 + 1024) / 1024 = record 13.
    const uint32_t targetRecord = static_cast<uint32_t>(recordPos / std::max<uint32_t>(ctx.recordBytes, 512));

    LsnRecord r;
    bool ok = false;
    const uint16_t op = Le16(rec, logrec::kRedoOp);
    switch (op) {
    case LOG_OP_INIT_FILE_RECORD:
        r.kind = LSN_NODE_IMAGE;
        ok = DecodeRecordImage(redo, ctx, r);
        break;
    case LOG_OP_DEALLOC_FILE_RECORD:
        r.kind = LSN_RECORD_FREED;
        r.target = targetRecord;
        ok = true;
        break;
    case LOG_OP_UPDATE_RESIDENT:
        r.kind = LSN_TIMES;
        r.target = targetRecord;
        ok = DecodeStdInfoTimes(rec, redo, r);
        break;
    case LOG_OP_UPDATE_NONRESIDENT:
        r.kind = LSN_USN;
        ok = DecodeUsnWrite(redo, r);
        break;
    case LOG_OP_UPDATE_MAPPING_PAIRS: {
        // A run list of 1 to 63 bytes that is not all zero; redo is preferred over undo.
        const Bytes d = PickData(redo, undo, [](Bytes b) { return !b.empty() && b.size() <= 63 && !AllZero(b); });
        r.kind = LSN_RUNS;
        r.target = targetRecord;
        r.pairs.assign(d.begin(), d.end());
        ok = !d.empty();
        break;
    }
    case LOG_OP_SET_NEW_SIZES: {
        // Three 8-byte sizes; the one at 16 becomes the size.
        const Bytes d = PickData(redo, undo, [](Bytes b) { return b.size() == 24 && !AllZero(b); });
        r.kind = LSN_SIZES;
        r.target = targetRecord;
        r.size = Le64(d, 16);
        ok = !d.empty();
        break;
    }
    case LOG_OP_ADD_INDEX_ROOT:
    case LOG_OP_ADD_INDEX_ALLOC:
        r.kind = LSN_INDEX_ADD;
        ok = IndexEntryToLsnRecord(redo, r);
        break;
    case LOG_OP_DELETE_INDEX_ROOT:
    case LOG_OP_DELETE_INDEX_ALLOC:
        r.kind = LSN_INDEX_DELETE;
        // The removed entry is read from the undo data.
        ok = IndexEntryToLsnRecord(undo, r);
        break;
    case LOG_OP_SET_BITS:
    case LOG_OP_CLEAR_BITS:
        ok = DecodeBitmapBits(rec, redo, ctx, op == LOG_OP_SET_BITS, r);
        break;
    default:
        break;
    }
    if (!ok)
        return false;
    // Shared fields are filled only after the operation's decoder succeeded, so a rejected record
    // adds nothing to out.
    r.logOffset = logOffset;
    r.lsn = Le64(rec, logrec::kLsn);
    r.prevLsn = Le64(rec, logrec::kPrevLsn);
    r.attrOffset = Le16(rec, logrec::kAttrOffset);
    out.push_back(std::move(r));
    return true;
}

bool EncodeMappingPair(uint64_t volumeStart, uint32_t spc, uint64_t start, uint64_t lengthBytes,
                       std::vector<uint8_t>& out)
{
    out.clear();
    // The start must fall on a cluster boundary counted from volumeStart, and the length must be
    // non-zero.
    if (lengthBytes == 0 || spc == 0 || start < volumeStart || (start - volumeStart) % spc != 0)
        return false;
    const uint64_t lcn = (start - volumeStart) / spc;
    const uint64_t clusterBytes = uint64_t(spc) * 512;
    // The length is rounded up to whole clusters: 8192 bytes of 4096-byte clusters give 2, and
    // 8193 give 3.
    const uint64_t count = lengthBytes / clusterBytes + (lengthBytes % clusterBytes ? 1 : 0);
    // At least one offset byte even for cluster 0: no offset bytes would
    // make the run a hole.
    const int offsetBytes = ValueBytes(lcn), countBytes = ValueBytes(count);
    const int total = 1 + offsetBytes + countBytes;
    if (total > 15)
        return false;
    // The output is padded with zeros to 8 or 16 bytes, so a zero header byte ends the run list.
    // LCN 0x10064 with count 2 gives 31 02 64 00 01 00 00 00.
    out.assign(total <= 7 ? 8 : 16, 0);
    out[0] = static_cast<uint8_t>(offsetBytes << 4 | countBytes);
    for (int i = 0; i < countBytes; ++i)
        out[1 + i] = i < 8 ? static_cast<uint8_t>(count >> (8 * i)) : 0;
    for (int i = 0; i < offsetBytes; ++i)
        out[1 + countBytes + i] = i < 8 ? static_cast<uint8_t>(lcn >> (8 * i)) : 0;
    return true;
}

size_t MergeBitmapRecords(std::vector<LogRecordRef>& refs, uint64_t clusterBytes)
{
    const size_t before = refs.size();
    // Records failing validation are removed first; their number is what is returned.
    refs.erase(std::remove_if(refs.begin(), refs.end(), [](LogRecordRef& r) { return !ValidateLogRecord(r.bytes); }),
               refs.end());
    const size_t invalid = before - refs.size();
    const uint64_t bitsPerPage = 8 * clusterBytes;
    std::vector<bool> dropped(refs.size(), false);
    // Neighbours are compared in LSN order. Because B is rewritten in place, a merged B can in
    // turn absorb the record after it, so a chain over several pages folds into its last record.
    for (size_t k = 0; k + 1 < refs.size() && bitsPerPage; ++k) {
        const Bytes a(refs[k].bytes.data(), refs[k].bytes.size());
        std::vector<uint8_t>& bytesB = refs[k + 1].bytes;
        const Bytes b(bytesB.data(), bytesB.size());
        const uint16_t op = Le16(a, logrec::kRedoOp);
        if ((op != LOG_OP_SET_BITS && op != LOG_OP_CLEAR_BITS) || Le16(b, logrec::kRedoOp) != op ||
            Le16(a, logrec::kRedoLength) < 8 || Le16(b, logrec::kRedoLength) < 8)
            continue;
        const size_t ra = logrec::kClientData + Le16(a, logrec::kRedoOffset);
        const size_t rb = logrec::kClientData + Le16(b, logrec::kRedoOffset);
        if (!Fits(a, ra, 8) || !Fits(b, rb, 8))
            continue;
        const uint64_t vcnA = Le64(a, logrec::kTargetVcn), vcnB = Le64(b, logrec::kTargetVcn);
        const uint64_t endA = uint64_t(Le32(a, ra)) + Le32(a, ra + 4);
        const uint64_t count = uint64_t(Le32(a, ra + 4)) + Le32(b, rb + 4);
        // B must start at bit 0, and A must end exactly where B's page begins. For example, with
        // 4096-byte clusters (32768 bits per page), A at VCN 5 with first bit 32000 and count 768
        // ends at 32768, one page, so B must be at VCN 6.
        if (Le32(b, rb) != 0 || vcnA >= vcnB || endA % bitsPerPage != 0 || endA / bitsPerPage != vcnB - vcnA ||
            count > 0xFFFFFFFFull)
            continue;
        // B continues A on the next bitmap page: B becomes the whole range.
        std::copy_n(refs[k].bytes.begin() + logrec::kTargetVcn, 16, bytesB.begin() + logrec::kTargetVcn);
        std::copy_n(refs[k].bytes.begin() + ra, 4, bytesB.begin() + rb);
        for (int i = 0; i < 4; ++i)
            bytesB[rb + 4 + i] = static_cast<uint8_t>(count >> (8 * i));
        dropped[k] = true;
    }
    size_t w = 0;
    // Compacts the list in place, keeping order.
    for (size_t k = 0; k < refs.size(); ++k) {
        if (dropped[k])
            continue;
        if (w != k)
            refs[w] = std::move(refs[k]);
        ++w;
    }
    refs.resize(w);
    return invalid;
}

// For each cluster-range record, looks for the file record it serves. Preferred is a naming record
// two or three places ahead that chains to it by previous LSN, then the very next naming record.
// Only records from index 1 up to five before the end are examined.
void AttributeBitmapRecords(std::vector<LsnRecord>& R)
{
    auto isRange = [](const LsnRecord& r) { return r.kind == LSN_CLUSTERS_SET || r.kind == LSN_CLUSTERS_CLEARED; };
    auto names = [](const LsnRecord& r) {
        return r.kind == LSN_SIZES || r.kind == LSN_RUNS || r.kind == LSN_INDEX_ADD || r.kind == LSN_INDEX_DELETE;
    };
    for (size_t i = 1; i + 4 < R.size(); ++i) {
        if (!isRange(R[i]))
            continue;
        bool found = true;
        uint32_t owner = 0;
        if (R[i + 2].prevLsn == R[i].lsn && names(R[i + 2]))
            owner = R[i + 2].target;
        else if (R[i + 3].prevLsn == R[i].lsn && names(R[i + 3]))
            owner = R[i + 3].target;
        else if (names(R[i + 1]))
            owner = R[i + 1].target;
        else
            found = false;
        // A rename: the old entry goes twice, the new one comes.
        if (R[i + 1].kind == LSN_INDEX_DELETE && R[i + 2].kind == LSN_INDEX_DELETE && R[i + 3].kind == LSN_INDEX_ADD &&
            R[i + 3].target == R[i + 1].target && R[i + 1].prevLsn == R[i].lsn &&
            R[i + 2].prevLsn == R[i + 1].lsn && R[i + 3].prevLsn == R[i + 2].lsn) {
            // In the rename pattern the owner is the entry deleted second, replacing any owner
            // found above.
            owner = R[i + 2].target;
            found = true;
        }
        if (found) {
            R[i].target = owner;
            // Earlier range records chained to this one by LSN share its owner.
            for (size_t j = i; j > 0 && isRange(R[j - 1]) && R[j].prevLsn == R[j - 1].lsn; --j)
                R[j - 1].target = owner;
        } else if ((R[i - 1].kind == LSN_RECORD_ALLOCATED && R[i].kind == LSN_CLUSTERS_SET) ||
                   (R[i - 1].kind == LSN_RECORD_RELEASED && R[i].kind == LSN_CLUSTERS_CLEARED)) {
            // With no naming record, a range right after a record allocation or release of the
            // matching kind takes that record's number.
            R[i].target = R[i - 1].target;
        }
    }
}

void WalkLogFile(std::span<uint8_t> log, const LogContext& ctx, std::vector<LsnRecord>& out, LogWalkReport& report,
                 const RunState* runState)
{
    std::vector<LogRecordRef> refs;
    CollectLogRecords(log, refs, report.pages);
    // The merge compares neighbours, so it needs the LSN order the sort gives.
    SortLogRecordRefs(refs);
    report.rejected += MergeBitmapRecords(refs, ctx.clusterBytes);
    for (size_t i = 0; i < refs.size(); ++i) {
        // A stop returns what has been decoded so far, without the owner attribution below.
        if (kv::IsStopRequested(runState))
            return;
        PostDepthProgress(i, refs.size());
        const Bytes rec(refs[i].bytes.data(), refs[i].bytes.size());
        if (DecodeLogRecord(rec, refs[i].logOffset, ctx, out))
            ++report.decoded;
        else
            ++report.rejected;
    }
    AttributeBitmapRecords(out);
}

} // namespace kv::ntfs
