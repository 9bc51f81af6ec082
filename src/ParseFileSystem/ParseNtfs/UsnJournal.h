// The change journal ($UsnJrnl, stream $J): one record per change of a file,
// kept long after the MFT record and the log have been reused. Its deletion
// records give the record number, parent and name of every deleted file and
// folder; they are merged into the log's facts so the replay can rebuild
// deleted folders from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ParseFileSystem/ParseNtfs/LogRecord.h"

namespace kv::ntfs {

// Journal record, version 2 (offsets from the record start). Records follow
// one another inside 4096-byte pages and never cross a page boundary.
namespace usnrec {
inline constexpr size_t kLength = 0x00;
inline constexpr size_t kMajorVersion = 0x04;
inline constexpr size_t kFileRef = 0x08;   // low 32 bits record number, bits 48-63 sequence
inline constexpr size_t kParentRef = 0x10;
inline constexpr size_t kUsn = 0x18;
inline constexpr size_t kReason = 0x28;
inline constexpr size_t kNameLength = 0x38; // bytes
inline constexpr size_t kNameOffset = 0x3A;
inline constexpr size_t kName = 0x3C;
inline constexpr size_t kHeaderBytes = 62;  // the part read before the record is trusted
inline constexpr uint32_t kReasonDeleted = 0x200;
} // namespace usnrec

inline constexpr uint32_t kJournalPageBytes = 4096;
// Entries used from one journal (and log records replayed).
inline constexpr size_t kMaxJournalEntries = 3932160;

// One kept deletion.
struct UsnEntry {
    uint32_t record = 0;
    uint32_t parent = 0;
    uint64_t usn = 0;
    bool folder = false;
    std::u16string name; // cleaned for use as a file name
};

// Appends the deletions of a buffer of journal pages; true when at least one
// was added. A record that fails the checks costs the rest of its page.
bool ParseUsnRecords(Bytes buffer, std::vector<UsnEntry>& out);
// At most kMaxJournalEntries, in USN order, one per USN (the first stays).
void SortUsnEntries(std::vector<UsnEntry>& entries);
// A record number met as a parent before its own deletion was a folder; so
// is a name without a '.'.
void MarkUsnFolders(std::vector<UsnEntry>& entries);
// Inserts the deletions as LSN_JOURNAL_DELETE facts just before the log's own
// record of the next journal write (LSN_USN), on the LSNs just below it;
// those after the last such record follow the log's last fact.
void MergeUsnIntoLsn(const std::vector<UsnEntry>& entries, std::vector<LsnRecord>& records);

} // namespace kv::ntfs
