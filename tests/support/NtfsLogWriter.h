// Writes NTFS $LogFile pages and change-journal ($UsnJrnl:$J) pages from
// bytes, because no Linux tool writes either: ntfs-3g leaves the log blank
// and makes no journal. Tests put the output into the $LogFile clusters of a
// volume made by mkntfs, or parse it from memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest::ntfslog {

// One client record as the file system writes it.
struct ClientRecord {
    uint64_t lsn = 0, prevLsn = 0, undoNextLsn = 0;
    uint16_t redoOp = 0, undoOp = 0;
    std::vector<uint8_t> redo, undo;
    uint16_t recordOffset = 0, attrOffset = 0, clusterBlockOffset = 0;
    uint64_t targetVcn = 0, targetLcn = 0;

    // Addresses MFT record `record` (target VCN and cluster block offset).
    ClientRecord& OnRecord(uint32_t record, uint32_t clusterBytes, uint32_t recordBytes = 1024);
};

// The record's bytes: the 0x30-byte header and the client data, with redo
// and undo data each padded to 8 bytes.
std::vector<uint8_t> RecordBytes(const ClientRecord& r);

// --- payloads ---
// An index entry with its $FILE_NAME key (folder: attribute 0x10000000).
std::vector<uint8_t> IndexEntry(uint64_t fileRef, uint64_t parentRef, const std::u16string& name, uint64_t dataSize,
                                bool folder, uint64_t created = 0, uint64_t modified = 0, uint8_t nameSpace = 1);
// A change-journal record (version 2 layout; majorVersion written as given).
std::vector<uint8_t> UsnRecord(uint64_t fileRef, uint64_t parentRef, uint64_t usn, uint32_t reason,
                               const std::u16string& name, uint16_t majorVersion = 2);
// Redo data of the set-bits / clear-bits operations.
std::vector<uint8_t> BitRange(uint32_t firstBit, uint32_t count);
// Redo data of the set-new-sizes operation.
std::vector<uint8_t> NewSizes(uint64_t allocated, uint64_t size, uint64_t valid);

// $LogFile: two restart pages, then record pages filled in order.
class LogWriter {
public:
    // Appends a record; one that does not fit the rest of the page continues
    // after the next page's header.
    void Add(const ClientRecord& r);
    // Bytes between records that are no record (the reader has to search
    // past them).
    void AddGarbage(const std::vector<uint8_t>& bytes);
    // Starts the next record page.
    void NextPage();
    // The log of totalBytes (a multiple of 4096; unused pages 0xFF), every
    // page protected with the update sequence `sequence`.
    std::vector<uint8_t> Finish(size_t totalBytes, uint16_t sequence = 3) const;
    // Index of the page the next record goes to, in the finished log.
    size_t CurrentPage() const { return 2 + (m_pages.empty() ? 0 : m_pages.size() - 1); }

private:
    struct Page {
        std::vector<uint8_t> bytes;
        uint64_t lastLsn = 0, lastEndLsn = 0;
        uint16_t nextRecordOffset = 0;
    };
    Page& Current();
    std::vector<Page> m_pages;
    size_t m_offset = 0;
    uint64_t m_lastLsn = 0;
};

// Journal records packed into 4096-byte pages, never crossing one.
std::vector<uint8_t> JournalPages(const std::vector<std::vector<uint8_t>>& records);

} // namespace kvtest::ntfslog
