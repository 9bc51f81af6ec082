/*
 * Cuts a $LogFile image into copies of client records. CollectLogRecords fixes up each page in
 * place and walks only "RCRD" pages through CollectPageRecords. The tail of a record that runs
 * past its page is carried forward and read joined to the next page's records. Inside a page,
 * records are read back to back; where a header fails IsLogRecordHeader, FindNextLogRecord
 * searches in 8-byte steps for a header whose successor chains to it. SortLogRecordRefs then
 * orders the copies by LSN for decoding.
 */
#include "ParseFileSystem/ParseNtfs/LogPage.h"

#include <algorithm>
#include <cstring>

namespace kv::ntfs {
namespace {

constexpr size_t kSearchWindow = 264; // a header and the record after it must fit
// Matches the 89 bytes DecodeLogRecord demands, an 88-byte header plus one, so a shorter tail is
// never copied.
constexpr size_t kMinRecordCopy = 89;

// Rounds up to a multiple of 8: 41 gives 48, and 48 stays 48.
uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

bool IsLogMagic(uint32_t m) { return m == kMagicRstr || m == kMagicRcrd || m == kMagicBaad; }

// Records of one page (or of a page joined to the bytes carried from the
// page before: then `carry` bytes of the previous page sit at offset 64).
void CollectPageRecords(uint64_t pageIndex, Bytes buf, size_t carry, std::vector<LogRecordRef>& out,
                        LogPageReport& report)
{
    const size_t n = buf.size();
    const uint64_t lastLsn = Le64(buf, logpage::kLastLsn);
    const uint64_t lastEnd = Le64(buf, logpage::kLastEndLsn);
    size_t e = logpage::kFirstRecord;
    while (e + logrec::kHeaderBytes < n) {
        // An implausible header sends the walk to the next plausible one; the page is abandoned
        // when none is found.
        if (!IsLogRecordHeader(buf, e)) {
            size_t next = 0;
            if (!FindNextLogRecord(buf, e, next))
                break;
            ++report.recordsSkipped;
            e = next;
        }
        const uint64_t lsn = Le64(buf, e + logrec::kLsn);
        // The full record length: the 48-byte header before the client data plus the client data
        // length.
        const uint64_t length = 48ull + Le32(buf, e + logrec::kClientDataLength);
        const size_t left = n - e;
        // Carried bytes stand where the page's own header would be.
        const uint64_t inFile = pageIndex * kLogPageBytes + e - carry - (carry && e < 64 + carry ? 64 : 0);
        if (left >= kMinRecordCopy && left >= length && IsDecodedLogOp(Le16(buf, e + logrec::kRedoOp))) {
            // At least 89 bytes are copied even for a shorter record, so every header field up to
            // 0x58 can be read. A record of 72 bytes with 500 bytes left keeps 89.
            const size_t keep = static_cast<size_t>(std::min<uint64_t>(left, std::max<uint64_t>(length, kMinRecordCopy)));
            LogRecordRef ref;
            ref.logOffset = static_cast<uint32_t>(inFile);
            ref.lsn = lsn;
            ref.bytes.assign(buf.begin() + e, buf.begin() + e + keep);
            out.push_back(std::move(ref));
            ++report.recordsKept;
        }
        // The rest of the page begins a record that ends on the next one.
        if (lastEnd < lastLsn && lastEnd == lsn)
            break;
        // Records follow one another without padding here; a landing point that is not a header is
        // handled by the search above.
        e += length;
    }
}

} // namespace

bool IsDecodedLogOp(uint16_t op)
{
    switch (op) {
    case LOG_OP_INIT_FILE_RECORD:
    case LOG_OP_DEALLOC_FILE_RECORD:
    case LOG_OP_UPDATE_RESIDENT:
    case LOG_OP_UPDATE_NONRESIDENT:
    case LOG_OP_UPDATE_MAPPING_PAIRS:
    case LOG_OP_SET_NEW_SIZES:
    case LOG_OP_ADD_INDEX_ROOT:
    case LOG_OP_DELETE_INDEX_ROOT:
    case LOG_OP_ADD_INDEX_ALLOC:
    case LOG_OP_DELETE_INDEX_ALLOC:
    case LOG_OP_SET_BITS:
    case LOG_OP_CLEAR_BITS: return true;
    default: return false;
    }
}

bool FixLogPage(std::span<uint8_t> page)
{
    const Bytes b(page.data(), page.size());
    // Only a full 4096-byte page with one of the three log signatures is fixed up.
    if (page.size() != kLogPageBytes || !IsLogMagic(Le32(b, logpage::kMagic)))
        return false;
    const uint16_t usa = Le16(b, logpage::kUsaOffset);
    constexpr size_t kStrides = kLogPageBytes / 512;
    // Eight 512-byte strides need the sequence number plus eight saved words. An offset below 512
    // keeps the array, which ends 16 bytes later, inside the page.
    if (usa >= 512 || Le16(b, logpage::kUsaCount) != kStrides + 1)
        return false;
    const uint16_t seq = Le16(b, usa);
    uint16_t saved[kStrides];
    for (size_t i = 0; i < kStrides; ++i) {
        if (Le16(b, i * 512 + 510) != seq)
            return false;
        saved[i] = Le16(b, usa + 2 * (i + 1));
    }
    // Writes back only after every stride has been checked, so a failing page keeps its bytes.
    for (size_t i = 0; i < kStrides; ++i)
        PutLe16(page, i * 512 + 510, saved[i]);
    return true;
}

bool IsLogRecordHeader(Bytes b, size_t at)
{
    if (!Fits(b, at, logrec::kHeaderBytes))
        return false;
    const uint16_t redoOp = Le16(b, at + logrec::kRedoOp), undoOp = Le16(b, at + logrec::kUndoOp);
    const uint16_t redoOff = Le16(b, at + logrec::kRedoOffset), undoOff = Le16(b, at + logrec::kUndoOffset);
    const uint16_t redoLen = Le16(b, at + logrec::kRedoLength);
    // A normal record: both ops small, redo data right after the header, and undo data either at
    // the same place or right after the 8-aligned redo data. For example, a redo length of 13
    // allows an undo offset of 40 or 56.
    if (redoOp < 256 && undoOp < 256 && redoOff == 40 && (undoOff == 40 || undoOff == 40 + Align8(redoLen)))
        return true;
    // A compensation record: no redo data, no chain.
    return redoOp == LOG_OP_NOOP && undoOp == 0 && redoOff == 0 && Le64(b, at + logrec::kPrevLsn) == 0 &&
           Le64(b, at + logrec::kUndoNextLsn) == 0;
}

// When undo data directly follows redo data, the span is the header plus both, aligned. Otherwise
// it runs to the end of the undo data. Offsets count from 0x30, so 48 + 40 is the 88-byte header.
uint64_t LogRecordSpan(Bytes b, size_t at)
{
    const uint64_t redoOff = Le16(b, at + logrec::kRedoOffset), redoLen = Le16(b, at + logrec::kRedoLength);
    const uint64_t undoOff = Le16(b, at + logrec::kUndoOffset), undoLen = Le16(b, at + logrec::kUndoLength);
    if (redoOff + redoLen == undoOff)
        return Align8(logrec::kHeaderBytes + redoLen + undoLen);
    return Align8(48 + undoOff + undoLen);
}

bool FindNextLogRecord(Bytes b, size_t at, size_t& found)
{
    // The candidate must leave 264 bytes after it. A q equal to the buffer size fails the header
    // test through its Fits check.
    for (size_t p = at; p + kSearchWindow < b.size(); p += 8) {
        if (!IsLogRecordHeader(b, p))
            continue;
        const uint64_t q = p + LogRecordSpan(b, p);
        if (q > b.size() || !IsLogRecordHeader(b, static_cast<size_t>(q)))
            continue;
        const uint64_t prev = Le64(b, static_cast<size_t>(q) + logrec::kPrevLsn);
        // The next record must start a chain (previous LSN 0) or name this record's LSN as its
        // previous one.
        if (prev == 0 || prev == Le64(b, p + logrec::kLsn)) {
            found = p;
            return true;
        }
    }
    return false;
}

void CollectLogRecords(std::span<uint8_t> log, std::vector<LogRecordRef>& out, LogPageReport& report)
{
    std::vector<uint8_t> carry;
    // One two-page work buffer is reused for every joined page.
    std::vector<uint8_t> work(2 * kLogPageBytes);
    const uint64_t pages = log.size() / kLogPageBytes;
    for (uint64_t i = 0; i < pages; ++i) {
        std::span<uint8_t> page = log.subspan(size_t(i) * kLogPageBytes, kLogPageBytes);
        const Bytes pb(page.data(), page.size());
        const uint32_t magic = Le32(pb, logpage::kMagic);
        // A page without a log signature breaks continuity, so any carried tail is dropped.
        if (!IsLogMagic(magic)) {
            carry.clear();
            continue;
        }
        ++report.pages;
        if (!FixLogPage(page)) {
            // Two bytes per sector would be wrong: names and runs read from
            // this page could not be trusted.
            ++report.damagedPages;
            carry.clear();
            continue;
        }
        // Restart and "BAAD" pages are counted and fixed up, but they hold no client records to
        // walk.
        if (magic != kMagicRcrd) {
            carry.clear();
            continue;
        }
        ++report.recordPages;
        // The carry is at most 4032 bytes, because it starts at or after offset 64. The joined
        // buffer is the page header, then the carry, then the rest of the page, c + 4096 bytes in
        // all.
        if (!carry.empty() && carry.size() < kLogPageBytes) {
            const size_t c = carry.size();
            std::fill(work.begin(), work.end(), 0);
            std::memcpy(work.data(), page.data(), logpage::kFirstRecord);
            std::memcpy(work.data() + logpage::kFirstRecord, carry.data(), c);
            std::memcpy(work.data() + logpage::kFirstRecord + c, page.data() + logpage::kFirstRecord,
                        kLogPageBytes - logpage::kFirstRecord);
            CollectPageRecords(i, Bytes(work.data(), c + kLogPageBytes), c, out, report);
        } else {
            CollectPageRecords(i, pb, 0, out, report);
        }
        carry.clear();
        const uint64_t lastLsn = Le64(pb, logpage::kLastLsn);
        const uint16_t next = Le16(pb, logpage::kNextRecordOffset);
        // A carry is kept only when the last record that begins here ends on a later page and the
        // next-record offset really holds that record's LSN.
        if (Le64(pb, logpage::kLastEndLsn) < lastLsn && next >= logpage::kFirstRecord && Fits(pb, next, 8) &&
            Le64(pb, next) == lastLsn)
            carry.assign(page.begin() + next, page.end());
    }
}

void SortLogRecordRefs(std::vector<LogRecordRef>& refs)
{
    // The sort is stable, so among equal LSNs the copy met first in file order stays first and is
    // the one kept.
    std::stable_sort(refs.begin(), refs.end(),
                     [](const LogRecordRef& a, const LogRecordRef& b) { return a.lsn < b.lsn; });
    std::vector<LogRecordRef> kept;
    kept.reserve(refs.size());
    for (LogRecordRef& r : refs) {
        if (r.lsn == 0 || (!kept.empty() && kept.back().lsn == r.lsn))
            continue;
        kept.push_back(std::move(r));
    }
    refs.swap(kept);
}

} // namespace kv::ntfs
