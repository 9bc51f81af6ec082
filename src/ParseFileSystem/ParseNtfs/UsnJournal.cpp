/*
 * Turns USN change-journal bytes into deletion facts for the log's LSN record list.
 * ParseUsnRecords collects the deletion entries, SortUsnEntries orders them by USN and drops
 * repeats, MarkUsnFolders flags likely folders, and MergeUsnIntoLsn places them among the records.
 * The merge reads each entry's folder flag and steps through the entries in one forward pass, so
 * the other three must run first, in that order.
 */
#include "ParseFileSystem/ParseNtfs/UsnJournal.h"

#include <algorithm>
#include <unordered_set>

#include "nodestore/NodeTable.h"

namespace kv::ntfs {
namespace {

constexpr uint32_t kMaxRecordBytes = 580;
constexpr uint32_t kMaxNameBytes = 520;
constexpr uint64_t kMaxRecordNumber = 0x800000;
constexpr uint64_t kMaxReference = 0x200000FFFFFFFFull; // sequence number at most 0x20

// A reference passes when its low 32 bits are at most kMaxRecordNumber, bits 32–47 are zero and
// the top sequence number is small: 0x0005000000001234 passes, while 0x0000000100000010 fails.
bool PlausibleReference(uint64_t ref)
{
    return (ref & 0xFFFFFFFFull) <= kMaxRecordNumber && ((ref >> 32) & 0xFFFF) == 0 && ref <= kMaxReference;
}

LsnRecord JournalDelete(const UsnEntry& e, uint64_t lsn)
{
    LsnRecord j;
    j.kind = LSN_JOURNAL_DELETE;
    j.target = e.record;
    j.parent = e.parent;
    j.usn = e.usn;
    j.flags = e.folder ? NODE_DIR : 0;
    j.name = e.name;
    j.lsn = lsn;
    return j;
}

} // namespace

bool ParseUsnRecords(Bytes buf, std::vector<UsnEntry>& out)
{
    bool added = false;
    size_t p = 0;
    while (p < buf.size() && buf.size() - p > usnrec::kHeaderBytes) {
        const size_t inPage = p % kJournalPageBytes;
        const size_t pageRest = kJournalPageBytes - inPage;
        // A header that would cross a page end cannot start there, so the scan moves to the next
        // page.
        if (inPage + usnrec::kHeaderBytes > kJournalPageBytes) {
            p += pageRest;
            continue;
        }
        const uint32_t length = Le32(buf, p + usnrec::kLength);
        const uint16_t nameBytes = Le16(buf, p + usnrec::kNameLength);
        const uint64_t file = Le64(buf, p + usnrec::kFileRef), parent = Le64(buf, p + usnrec::kParentRef);
        const bool plausible = Le16(buf, p + usnrec::kMajorVersion) == 2 && length >= nameBytes + 60u &&
                               length <= kMaxRecordBytes && (nameBytes & ~1u) <= kMaxNameBytes &&
                               Le16(buf, p + usnrec::kNameOffset) == usnrec::kName && PlausibleReference(file) &&
                               PlausibleReference(parent) && Fits(buf, p + usnrec::kName, nameBytes);
        // Anything that is not a plausible version-2 record, such as a page's zero padding, ends
        // the page for the scan.
        if (!plausible) {
            p += pageRest;
            continue;
        }
        // Only records with the deleted reason are kept; every other record is just stepped over.
        if (Le32(buf, p + usnrec::kReason) & usnrec::kReasonDeleted) {
            UsnEntry e;
            e.record = static_cast<uint32_t>(file);
            e.parent = static_cast<uint32_t>(parent);
            e.usn = Le64(buf, p + usnrec::kUsn);
            e.name = LogNameAt(buf, p + usnrec::kName, nameBytes / 2);
            out.push_back(std::move(e));
            added = true;
        }
        // The length is at least 60, so the scan always moves on; it is clamped so it never passes
        // the buffer's end.
        p += std::min<size_t>(length, buf.size() - p);
    }
    return added;
}

void SortUsnEntries(std::vector<UsnEntry>& entries)
{
    // The cut comes before sorting, so the entries kept are the first ones in buffer order.
    if (entries.size() > kMaxJournalEntries)
        entries.resize(kMaxJournalEntries);
    std::stable_sort(entries.begin(), entries.end(), [](const UsnEntry& a, const UsnEntry& b) { return a.usn < b.usn; });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [](const UsnEntry& a, const UsnEntry& b) { return a.usn == b.usn; }),
                  entries.end());
}

void MarkUsnFolders(std::vector<UsnEntry>& entries)
{
    std::unordered_set<uint32_t> parents;
    for (UsnEntry& e : entries) {
        // A record number already seen as an earlier entry's parent marks that entry as a folder;
        // a name with no dot does too.
        parents.insert(e.parent);
        if (parents.erase(e.record))
            e.folder = true;
        else if (e.name.find(u'.') == std::u16string::npos)
            e.folder = true;
    }
}

void MergeUsnIntoLsn(const std::vector<UsnEntry>& entries, std::vector<LsnRecord>& records)
{
    std::vector<LsnRecord> merged;
    merged.reserve(records.size() + entries.size());
    size_t cursor = 0;
    for (LsnRecord& r : records) {
        if (r.kind == LSN_USN) {
            size_t end = cursor;
            // The group is every pending entry with a USN up to this journal record's. With r.lsn
            // = 100 and three entries, they take LSNs 97, 98 and 99.
            while (end < entries.size() && entries[end].usn <= r.usn)
                ++end;
            const size_t group = end - cursor;
            // The deletions written before this journal record take the LSNs
            // just below the log's record of it, in journal order.
            for (size_t k = 0; r.lsn >= group && k < group; ++k) {
                const UsnEntry& e = entries[cursor + k];
                if (e.usn >= r.usn)
                    continue;
                merged.push_back(JournalDelete(e, r.lsn - group + k));
            }
            cursor = end;
        }
        merged.push_back(std::move(r));
    }
    // Deletions no journal record of the log follows (a damaged or empty log
    // has none) come after all its facts, in journal order.
    uint64_t lsn = 0;
    // Leftover entries get LSNs above the largest LSN in the merged list.
    for (const LsnRecord& r : merged)
        lsn = std::max(lsn, r.lsn);
    for (; cursor < entries.size(); ++cursor)
        merged.push_back(JournalDelete(entries[cursor], ++lsn));
    records.swap(merged);
}

} // namespace kv::ntfs
