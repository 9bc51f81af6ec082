// Decoding of $LogFile client records into facts about MFT records: names
// and parents from index entries, record images, sizes, runs, times, the
// clusters a file took or gave back, and the journal records the log wrote.
// Each fact is an LsnRecord; the replay folds them onto the node store.
// Redo and undo data are taken only inside the record's own bytes, with
// every offset and length checked first.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Base/RunState.h"
#include "Base/DateTime.h"
#include "ParseFileSystem/ParseNtfs/LogPage.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"

class PartInfo;

namespace kv::ntfs {

enum LsnKind : uint8_t {
    LSN_NONE = 0,
    LSN_NODE_IMAGE = 2,        // a whole record image (initialise file record)
    LSN_RECORD_FREED = 3,      // deallocate file record
    LSN_INDEX_ADD = 4,         // an index entry naming the file was added
    LSN_INDEX_DELETE = 5,      // ... was deleted (from the undo data)
    LSN_TIMES = 6,             // creation / modification time
    LSN_SIZES = 7,             // new attribute sizes
    LSN_RUNS = 8,              // mapping pairs written
    LSN_USN = 9,               // a change-journal record written
    LSN_CLUSTERS_SET = 10,     // a cluster range taken in the volume bitmap
    LSN_CLUSTERS_CLEARED = 11, // ... given back
    LSN_RECORD_ALLOCATED = 12, // a bit of the MFT's record bitmap set
    LSN_RECORD_RELEASED = 13,  // ... cleared
    LSN_JOURNAL_DELETE = 14,   // a deletion from the change journal
};

// One fact about one MFT record. The file fields hold what is known of the
// file (name cleaned for use as a file name, mapping pairs as raw bytes).
struct LsnRecord {
    uint32_t logOffset = 0;
    LsnKind kind = LSN_NONE;
    uint32_t target = 0;        // the record number the fact is about
    uint32_t parent = 0;
    uint32_t secondParent = 0;  // replay: a '$' name's folder (recycle bin)
    uint32_t createdFolder = 0; // replay: the folder node made from this entry
    uint64_t lsn = 0, prevLsn = 0;
    uint16_t attrOffset = 0;
    uint32_t bitCount = 0;      // cluster ranges
    uint8_t nameSpace = 0;      // index entries
    uint64_t usn = 0;
    bool journalMark = false;   // replay: a copy of a journal deletion

    std::u16string name;
    uint64_t size = 0;
    uint64_t dataStart = 0;     // first data sector (device addressing), 0 = unknown
    PackedDateTime createTime = 0, modifyTime = 0;
    std::vector<uint8_t> pairs; // mapping pairs
    uint16_t flags = 0;         // NODE_IN_USE, NODE_DIR, NODE_RESIDENT, compression/encryption

    bool IsFolder() const;
};

// What the decoder needs to know of the volume.
struct LogContext {
    uint64_t clusterBytes = 4096;
    uint32_t recordBytes = 1024;
    uint64_t firstSector = 0;             // added to cluster positions
    std::vector<NtfsRun> bitmapRuns;      // $Bitmap, volume-relative sectors
    const PartInfo* volume = nullptr;     // record images are parsed against it
    bool noMetaFiles = false;             // NoNtfsMateFile
};

// The UTF-16 name of `chars` characters at off, cleaned for use as a file
// name (never empty, no separators).
std::u16string LogNameAt(Bytes b, size_t off, size_t chars);
// FILETIME (UTC) to the local packed time; 0 stays 0.
PackedDateTime LogTimeToPacked(uint64_t fileTime);

// Clamps a record copy for decoding: false when its size is not 88..8192 or
// shorter than its client data; LSNs from the far future become 0, and a
// redo or undo range outside the client data gets length 0.
bool ValidateLogRecord(std::vector<uint8_t>& record);
// Appends the fact of one validated record; false when it gives none.
bool DecodeLogRecord(Bytes record, uint32_t logOffset, const LogContext& ctx, std::vector<LsnRecord>& out);

// One run as mapping pairs (8 or 16 bytes, zero-terminated): the clusters of
// [start, start + lengthBytes) on a volume starting at volumeStart with
// sectorsPerCluster. False for an empty length, a start not on a cluster or
// before the volume, or a pair wider than 15 bytes.
bool EncodeMappingPair(uint64_t volumeStart, uint32_t sectorsPerCluster, uint64_t start, uint64_t lengthBytes,
                       std::vector<uint8_t>& out);

// Drops records that fail validation (returns how many), then joins
// set-bits (or clear-bits) records that continue each other across bitmap
// pages into the last of them, which takes the first one's start.
size_t MergeBitmapRecords(std::vector<LogRecordRef>& refs, uint64_t clusterBytes);
// Gives cluster-range facts the record number of the file they belong to,
// from the records that follow them in the same transaction.
void AttributeBitmapRecords(std::vector<LsnRecord>& records);

struct LogWalkReport {
    LogPageReport pages;
    uint64_t rejected = 0; // records that failed validation or their operation's conditions
    uint64_t decoded = 0;
};

// The whole walk over the log's bytes (fixed up in place): pages, records in
// LSN order, bitmap merges, decoding and attribution. Stops early when
// runState reads 2.
void WalkLogFile(std::span<uint8_t> log, const LogContext& ctx, std::vector<LsnRecord>& out,
                 LogWalkReport& report, const RunState* runState = nullptr);

} // namespace kv::ntfs
