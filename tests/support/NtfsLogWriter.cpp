/*
 * Builds NTFS log-file and change-journal images byte by byte. The free functions turn one client
 * record or one payload (index entry, journal record, bit range, new sizes) into little-endian
 * bytes. LogWriter places record bytes on 4096-byte record pages and keeps three things for each
 * page: the last LSN placed, the last LSN that ends on it, and the offset of the last record that
 * starts there. Finish puts two identical restart pages in front, writes each page header from
 * that state, and applies update-sequence protection to each page it writes, as the final step.
 * JournalPages works on its own and only packs journal records that are already built.
 */
#include "support/NtfsLogWriter.h"

#include "support/Bytes.h"

#include <algorithm>
#include <stdexcept>

namespace kvtest::ntfslog {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPageHeader = 0x40;
constexpr size_t kRecordHeader = 0x58; // record header + client header up to the redo data

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16.
size_t Align8(size_t v) { return (v + 7) & ~size_t(7); }

// Update-sequence protection: the last two bytes of every sector move into
// the array and the sequence number takes their place.
void Protect(std::vector<uint8_t>& page, size_t usaOffset, uint16_t seq)
{
    // The array holds the sequence number followed by one saved pair per 512-byte sector, which
    // makes 9 entries for a 4096-byte page. That matches the count of 9 that both page kinds write
    // at 0x06.
    PutLe(page, usaOffset, seq, 2);
    for (size_t s = 0; s < kPage / 512; ++s) {
        PutLe(page, usaOffset + 2 * (s + 1), GetLe(page, s * 512 + 510, 2), 2);
        PutLe(page, s * 512 + 510, seq, 2);
    }
}

// The restart area and its single client both carry currentLsn, which Finish takes from the last
// record placed. The file size is taken as given, and every other field is fixed.
std::vector<uint8_t> RestartPage(uint64_t currentLsn, size_t fileBytes)
{
    std::vector<uint8_t> p(kPage, 0);
    std::copy_n("RSTR", 4, p.begin());
    PutLe(p, 0x04, 0x1E, 2);   // update-sequence array
    PutLe(p, 0x06, 9, 2);
    PutLe(p, 0x10, kPage, 4);  // system page size
    PutLe(p, 0x14, kPage, 4);  // log page size
    PutLe(p, 0x18, 0x30, 2);   // restart area
    PutLe(p, 0x1A, 1, 2);      // version 1.1
    PutLe(p, 0x1C, 1, 2);
    const size_t ra = 0x30;
    PutLe(p, ra + 0x00, currentLsn, 8);
    PutLe(p, ra + 0x08, 1, 2);      // one log client
    PutLe(p, ra + 0x0A, 0xFFFF, 2); // no free clients
    PutLe(p, ra + 0x0C, 0, 2);      // client 0 in use
    PutLe(p, ra + 0x10, 44, 4);     // sequence number bits
    PutLe(p, ra + 0x14, 0xD0, 2);   // restart area length
    PutLe(p, ra + 0x16, 0x40, 2);   // client array
    PutLe(p, ra + 0x18, fileBytes, 8);
    PutLe(p, ra + 0x24, 0x30, 2);   // record header length
    PutLe(p, ra + 0x26, kPageHeader, 2);
    const size_t client = ra + 0x40;
    PutLe(p, client + 0x00, currentLsn, 8); // oldest LSN
    PutLe(p, client + 0x08, currentLsn, 8); // client restart LSN
    PutLe(p, client + 0x10, 0xFFFF, 2);
    PutLe(p, client + 0x12, 0xFFFF, 2);
    PutLe(p, client + 0x18, 8, 4);          // client name "NTFS"
    // The client name is stored as four 16-bit units, which is why the name length above is 8
    // bytes.
    for (size_t i = 0; i < 4; ++i)
        PutLe(p, client + 0x1C + 2 * i, "NTFS"[i], 2);
    return p;
}

} // namespace

// Locates the record within its cluster. For example, record 5 with 4096-byte clusters and
// 1024-byte records gives pos 5120, so targetVcn is 1 and clusterBlockOffset is 1024 / 512 = 2.
ClientRecord& ClientRecord::OnRecord(uint32_t record, uint32_t clusterBytes, uint32_t recordBytes)
{
    const uint64_t pos = uint64_t(record) * recordBytes;
    targetVcn = pos / clusterBytes;
    clusterBlockOffset = static_cast<uint16_t>(pos % clusterBytes / 512);
    return *this;
}

std::vector<uint8_t> RecordBytes(const ClientRecord& r)
{
    // For example, 5 bytes of redo and no undo pads redo to 8. That makes a record of 0x58 + 8 =
    // 96 bytes with a client data length of 40 + 8 = 48.
    const size_t redo = Align8(r.redo.size()), undo = Align8(r.undo.size());
    std::vector<uint8_t> b(kRecordHeader + redo + undo, 0);
    PutLe(b, 0x00, r.lsn, 8);
    PutLe(b, 0x08, r.prevLsn, 8);
    PutLe(b, 0x10, r.undoNextLsn, 8);
    // The 40 bytes are the client header from 0x30 to 0x58. The redo offset at 0x34 and the undo
    // offset at 0x38 count from 0x30.
    PutLe(b, 0x18, 40 + redo + undo, 4); // client data length
    PutLe(b, 0x20, 1, 4);                // a client record
    PutLe(b, 0x30, r.redoOp, 2);
    PutLe(b, 0x32, r.undoOp, 2);
    PutLe(b, 0x34, 40, 2);
    PutLe(b, 0x36, r.redo.size(), 2);
    PutLe(b, 0x38, 40 + redo, 2);
    PutLe(b, 0x3A, r.undo.size(), 2);
    PutLe(b, 0x3E, 1, 2); // one LCN follows
    PutLe(b, 0x40, r.recordOffset, 2);
    PutLe(b, 0x42, r.attrOffset, 2);
    PutLe(b, 0x44, r.clusterBlockOffset, 2);
    PutLe(b, 0x48, r.targetVcn, 8);
    PutLe(b, 0x50, r.targetLcn, 8);
    std::copy(r.redo.begin(), r.redo.end(), b.begin() + kRecordHeader);
    std::copy(r.undo.begin(), r.undo.end(), b.begin() + kRecordHeader + redo);
    return b;
}

std::vector<uint8_t> IndexEntry(uint64_t fileRef, uint64_t parentRef, const std::u16string& name, uint64_t dataSize,
                                bool folder, uint64_t created, uint64_t modified, uint8_t nameSpace)
{
    // The entry header is 0x10 bytes and the key follows it. For the name "a.txt", the entry is
    // Align8(0x52 + 10) = 96 bytes and the key length is 0x42 + 10 = 76.
    std::vector<uint8_t> e(Align8(0x52 + 2 * name.size()), 0);
    PutLe(e, 0x00, fileRef, 8);
    PutLe(e, 0x08, e.size(), 2);
    PutLe(e, 0x0A, 0x42 + 2 * name.size(), 2);
    PutLe(e, 0x10, parentRef, 8);
    PutLe(e, 0x18, created, 8);
    PutLe(e, 0x20, modified, 8);
    PutLe(e, 0x28, modified, 8);
    PutLe(e, 0x30, modified, 8);
    // The allocated size is rounded up to 4096: a size of 5000 gives 8192, and 0 stays 0.
    PutLe(e, 0x38, (dataSize + 4095) / 4096 * 4096, 8);
    PutLe(e, 0x40, dataSize, 8);
    PutLe(e, 0x48, folder ? 0x10000000 : 0x20, 4);
    PutLe(e, 0x50, name.size(), 1);
    PutLe(e, 0x51, nameSpace, 1);
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(e, 0x52 + 2 * i, name[i], 2);
    return e;
}

std::vector<uint8_t> UsnRecord(uint64_t fileRef, uint64_t parentRef, uint64_t usn, uint32_t reason,
                               const std::u16string& name, uint16_t majorVersion)
{
    // The record length is Align8(0x3C + 2 × name length), so a 3-character name gives 0x42, which
    // rounds up to 72.
    std::vector<uint8_t> r(Align8(0x3C + 2 * name.size()), 0);
    PutLe(r, 0x00, r.size(), 4);
    PutLe(r, 0x04, majorVersion, 2);
    PutLe(r, 0x08, fileRef, 8);
    PutLe(r, 0x10, parentRef, 8);
    PutLe(r, 0x18, usn, 8);
    PutLe(r, 0x28, reason, 4);
    PutLe(r, 0x34, 0x20, 4);
    PutLe(r, 0x38, 2 * name.size(), 2);
    PutLe(r, 0x3A, 0x3C, 2);
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(r, 0x3C + 2 * i, name[i], 2);
    return r;
}

std::vector<uint8_t> BitRange(uint32_t firstBit, uint32_t count)
{
    std::vector<uint8_t> b;
    // The first bit goes at offset 0 and the count at offset 4.
    PutLe(b, 0, firstBit, 4);
    PutLe(b, 4, count, 4);
    return b;
}

std::vector<uint8_t> NewSizes(uint64_t allocated, uint64_t size, uint64_t valid)
{
    std::vector<uint8_t> b;
    PutLe(b, 0, allocated, 8);
    PutLe(b, 8, size, 8);
    PutLe(b, 16, valid, 8);
    return b;
}

LogWriter::Page& LogWriter::Current()
{
    // The first record page is created lazily, so a writer that never receives a record produces
    // no record pages.
    if (m_pages.empty())
        NextPage();
    return m_pages.back();
}

void LogWriter::NextPage()
{
    Page p;
    p.bytes.assign(kPage, 0);
    std::copy_n("RCRD", 4, p.bytes.begin());
    // A page that starts with no record ending on it still names the last
    // record that ended before it.
    p.lastEndLsn = m_pages.empty() ? 0 : m_pages.back().lastEndLsn;
    m_pages.push_back(std::move(p));
    // Records start after the page header, and this resets the offset for the new page.
    m_offset = kPageHeader;
}

void LogWriter::Add(const ClientRecord& r)
{
    const std::vector<uint8_t> b = RecordBytes(r);
    // A record header is never split across pages. If fewer than 0x58 bytes remain, for example 64
    // bytes at offset 4032, the record moves whole to the next page.
    if (Current().bytes.size() - m_offset < kRecordHeader)
        NextPage();
    const size_t room = kPage - m_offset;
    Page& page = Current();
    page.lastLsn = r.lsn;
    // This marks where the last record that starts on this page begins. On a continuation page the
    // value stays 0 until a record starts there.
    page.nextRecordOffset = static_cast<uint16_t>(m_offset);
    if (b.size() <= room) {
        std::copy(b.begin(), b.end(), page.bytes.begin() + m_offset);
        page.lastEndLsn = r.lsn;
        m_offset = Align8(m_offset + b.size());
        return;
    }
    // The part that spills over must fit after a single page header. For example, at offset 4000 a
    // 200-byte record puts 96 bytes here and 104 bytes at 0x40 on the next page, leaving the
    // offset at 168. Spilling more than 4032 bytes throws.
    if (b.size() - room > kPage - kPageHeader)
        throw std::length_error("a log record longer than two pages");
    std::copy_n(b.begin(), room, page.bytes.begin() + m_offset);
    NextPage();
    Page& next = m_pages.back();
    std::copy(b.begin() + room, b.end(), next.bytes.begin() + kPageHeader);
    // The split record ends on the new page, so it becomes both that page's last LSN and its
    // last-ending LSN.
    next.lastLsn = next.lastEndLsn = r.lsn;
    m_offset = Align8(kPageHeader + b.size() - room);
}

void LogWriter::AddGarbage(const std::vector<uint8_t>& bytes)
{
    Page& page = Current();
    // Unlike Add, this never moves to a new page; bytes that do not fit the current page throw.
    if (page.bytes.size() - m_offset < bytes.size())
        throw std::length_error("garbage does not fit the page");
    std::copy(bytes.begin(), bytes.end(), page.bytes.begin() + m_offset);
    m_offset = Align8(m_offset + bytes.size());
}

std::vector<uint8_t> LogWriter::Finish(size_t totalBytes, uint16_t sequence) const
{
    // The two restart pages come first. For example, 16384 bytes fit two record pages exactly,
    // while 12288 bytes would throw.
    const size_t pages = 2 + m_pages.size();
    if (totalBytes % kPage || totalBytes < pages * kPage)
        throw std::length_error("log too small for its pages");
    // Pages past the written ones stay filled with 0xFF.
    std::vector<uint8_t> log(totalBytes, 0xFF);
    // With no records at all, the restart pages carry LSN 0.
    const uint64_t current = m_pages.empty() ? 0 : m_pages.back().lastLsn;
    for (size_t i = 0; i < pages; ++i) {
        std::vector<uint8_t> p;
        if (i < 2) {
            p = RestartPage(current, totalBytes);
            // Protection has to run after every byte of the page is final, because it swaps out
            // each sector's last two bytes; anything written there afterwards would undo the swap.
            Protect(p, 0x1E, sequence);
        } else {
            const Page& src = m_pages[i - 2];
            p = src.bytes;
            PutLe(p, 0x04, 0x28, 2);
            PutLe(p, 0x06, 9, 2);
            PutLe(p, 0x08, src.lastLsn, 8);
            PutLe(p, 0x14, 1, 2); // page count
            PutLe(p, 0x16, 1, 2); // page position
            PutLe(p, 0x18, src.nextRecordOffset, 2);
            PutLe(p, 0x20, src.lastEndLsn, 8);
            Protect(p, 0x28, sequence);
        }
        std::copy(p.begin(), p.end(), log.begin() + i * kPage);
    }
    return log;
}

std::vector<uint8_t> JournalPages(const std::vector<std::vector<uint8_t>>& records)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (const auto& r : records) {
        // A record that would cross into the next page starts at that page instead. For example,
        // at pos 4000 a 120-byte record moves to 4096, and the gap stays zero.
        if (pos % kPage + r.size() > kPage)
            pos = (pos / kPage + 1) * kPage;
        out.resize(std::max(out.size(), pos + r.size()), 0);
        std::copy(r.begin(), r.end(), out.begin() + pos);
        pos += r.size();
    }
    // The output is padded with zeros to whole pages. An empty list yields an empty result.
    out.resize((out.size() + kPage - 1) / kPage * kPage, 0);
    return out;
}

} // namespace kvtest::ntfslog
