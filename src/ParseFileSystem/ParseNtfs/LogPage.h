// $LogFile pages and the client records they carry. The log is a sequence of
// 4096-byte pages, each protected by an update sequence like an MFT record;
// record pages ("RCRD") hold client records one after another, and a record
// that does not fit the rest of a page continues after the next page's
// header. This file cuts a fixed-up log into copies of the records worth
// decoding; it reads only bytes it has proved are there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

inline constexpr uint32_t kLogPageBytes = 4096;
inline constexpr uint32_t kMagicRstr = 0x52545352; // "RSTR" restart page
inline constexpr uint32_t kMagicRcrd = 0x44524352; // "RCRD" record page
inline constexpr uint32_t kMagicBaad = 0x44414142; // "BAAD" page found bad by the file system

// Page header (offsets from the page start).
namespace logpage {
inline constexpr size_t kMagic = 0x00;
inline constexpr size_t kUsaOffset = 0x04;
inline constexpr size_t kUsaCount = 0x06;       // 9 for a 4096-byte page
inline constexpr size_t kLastLsn = 0x08;        // last record that begins on the page
inline constexpr size_t kNextRecordOffset = 0x18; // where that record begins
inline constexpr size_t kLastEndLsn = 0x20;     // last record that ends on the page
inline constexpr size_t kFirstRecord = 0x40;
} // namespace logpage

// Client record (offsets from the record start). Redo and undo data lie at
// 0x30 + their offsets; the record is 0x30 + client data length bytes long.
namespace logrec {
inline constexpr size_t kLsn = 0x00;
inline constexpr size_t kPrevLsn = 0x08;        // previous record of the same client
inline constexpr size_t kUndoNextLsn = 0x10;
inline constexpr size_t kClientDataLength = 0x18;
inline constexpr size_t kClientData = 0x30;
inline constexpr size_t kRedoOp = 0x30;
inline constexpr size_t kUndoOp = 0x32;
inline constexpr size_t kRedoOffset = 0x34;
inline constexpr size_t kRedoLength = 0x36;
inline constexpr size_t kUndoOffset = 0x38;
inline constexpr size_t kUndoLength = 0x3A;
inline constexpr size_t kRecordOffset = 0x40;   // the changed attribute within the MFT record
inline constexpr size_t kAttrOffset = 0x42;     // the change within the attribute
inline constexpr size_t kClusterBlockOffset = 0x44; // 512-byte units
inline constexpr size_t kTargetVcn = 0x48;
inline constexpr size_t kTargetLcn = 0x50;
inline constexpr size_t kHeaderBytes = 0x58;    // 88: where redo data at offset 40 begins
} // namespace logrec

// Log operations acted on.
enum LogOp : uint16_t {
    LOG_OP_NOOP = 0x01,
    LOG_OP_INIT_FILE_RECORD = 0x02,
    LOG_OP_DEALLOC_FILE_RECORD = 0x03,
    LOG_OP_UPDATE_RESIDENT = 0x07,
    LOG_OP_UPDATE_NONRESIDENT = 0x08,
    LOG_OP_UPDATE_MAPPING_PAIRS = 0x09,
    LOG_OP_SET_NEW_SIZES = 0x0B,
    LOG_OP_ADD_INDEX_ROOT = 0x0C,
    LOG_OP_DELETE_INDEX_ROOT = 0x0D,
    LOG_OP_ADD_INDEX_ALLOC = 0x0E,
    LOG_OP_DELETE_INDEX_ALLOC = 0x0F,
    LOG_OP_SET_BITS = 0x15,
    LOG_OP_CLEAR_BITS = 0x16,
};
// The operations whose records are decoded; all others are never copied.
bool IsDecodedLogOp(uint16_t redoOp);

// A collected client record: its byte position in $LogFile, its LSN and a
// copy of its bytes (the header and client data, at least 89 bytes).
struct LogRecordRef {
    uint32_t logOffset = 0;
    uint64_t lsn = 0;
    std::vector<uint8_t> bytes;
};

// What cutting the log found.
struct LogPageReport {
    uint64_t pages = 0;          // pages with a log signature
    uint64_t recordPages = 0;    // "RCRD" pages walked
    uint64_t damagedPages = 0;   // update sequence broken: skipped
    uint64_t recordsSkipped = 0; // implausible headers passed over by the search
    uint64_t recordsKept = 0;
};

// Fixes up one 4096-byte page in place. Only pages with a log signature, an
// array offset below 512 and a count of 9 qualify; the fix-up is applied only
// when all eight strides carry the sequence number, so a torn page is left
// as it was (and false returned).
bool FixLogPage(std::span<uint8_t> page);

// The plausibility test of a client record header at `at`.
bool IsLogRecordHeader(Bytes buf, size_t at);
// Bytes from a plausible header to where the next record should begin.
uint64_t LogRecordSpan(Bytes buf, size_t at);
// The first position from `at` on (in steps of 8) that holds a plausible
// header followed by a plausible record of the same chain; false when none.
bool FindNextLogRecord(Bytes buf, size_t at, size_t& found);

// Fixes up every page of the log and collects the records of every "RCRD"
// page in file order, joining a record continued on the next page. Pages
// whose update sequence is broken are skipped (counted), and a record
// carried into them is dropped.
void CollectLogRecords(std::span<uint8_t> log, std::vector<LogRecordRef>& out, LogPageReport& report);

// Sorts by LSN, keeping the first of equal LSNs and dropping LSN 0.
void SortLogRecordRefs(std::vector<LogRecordRef>& refs);

} // namespace kv::ntfs
