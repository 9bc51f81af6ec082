// The saved-scan data file: the block state map of a deep scan, its cursor
// and range, and every record of the sector store with its detail, so that
// the scan can be resumed later. Little-endian throughout:
//
//   0       "KVD" and a version byte: '4' for files that end with their
//           checksum, anything else for older files
//   4       D, byte length of the description (at most 512)
//   8       the description of the scanned device, UTF-16LE
//   8+D     M, byte length of the block state map
//   12+D    the map, one byte per 8 MiB block (0 pending, 2 done)
//   12+D+M  scan cursor, range start, range end (64-bit each)
//   36+D+M  R, the number of records, then R records
//   end-8   "KVCS" and the CRC-32 of every byte before the CRC
//
// A record is the 18-byte head of a SectorInfo (kind, sub-kind, sector,
// value) and a payload chosen by its kind (WriteSectorInfoRecord).
//
// A saved file is hostile input: the loader checks every count and length
// against the bytes the file still holds before it allocates, accepts only
// the kinds the store knows, and never takes a pointer from the file. A
// loaded file ends with its last record or its checksum, and its records lie
// on the device it is loaded for. Files saved before the version that
// promises the checksum may end with their records; they load unchecked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Utf.h"
#include "scan/core/ScanTypes.h"

constexpr uint32_t kScanSaveBufferBytes = 0x800000;
constexpr uint32_t kScanSaveFlushBytes = 0x400000;
constexpr uint32_t kMaxSavedDescriptionBytes = 512;
constexpr size_t kSectorInfoHeadBytes = 18;
constexpr size_t kFileMetaBytes = 280;
constexpr size_t kMftRecordKeyNameOffset = 8;
constexpr size_t kMftRecordKeyPairsOffset = 16;
constexpr size_t kFatDirKeyBytes = 28;
constexpr size_t kExfatPartKeyBytes = 352;
constexpr size_t kScanSaveChecksumBytes = 8; // "KVCS", CRC-32

// Writes through an 8 MiB buffer, handed to the file whenever it holds more
// than 4 MiB. Any failed write makes every later one fail.
class ScanSaveBuffer {
public:
    explicit ScanSaveBuffer(int fd);
    bool Write(const void* bytes, size_t length);
    // The 32-bit byte length, then the UTF-16LE units without terminator.
    bool WriteWString(const WString& text);
    bool Write8(uint8_t v) { return Write(&v, 1); }
    bool Write32(uint32_t v);
    bool Write64(uint64_t v);
    // The checksum's tag and the CRC-32 of every byte written before it.
    bool WriteChecksum();
    // Hands the rest of the buffer to the file.
    bool Flush();
    bool Failed() const { return m_failed; }

private:
    int m_fd;
    std::vector<uint8_t> m_buffer;
    size_t m_fill = 0;
    uint32_t m_crc = 0; // of the bytes handed to the file
    bool m_failed = false;
};

// Reads a saved file from a descriptor through an 8 MiB buffer, or from
// bytes in memory (the fuzz target). Read fails when fewer bytes remain.
class ScanSaveReader {
public:
    ScanSaveReader(int fd, uint64_t fileBytes);
    explicit ScanSaveReader(std::span<const uint8_t> bytes);
    bool Read(void* destination, size_t length);
    bool Read32(uint32_t& v);
    bool Read64(uint64_t& v);
    uint64_t Remaining() const { return m_remaining; }
    // CRC-32 of every byte read so far.
    uint32_t ConsumedCrc();

private:
    int m_fd = -1;
    std::span<const uint8_t> m_memory;
    std::vector<uint8_t> m_buffer;
    size_t m_pos = 0, m_fill = 0;
    uint64_t m_remaining = 0;
    uint32_t m_crc = 0;
    size_t m_crcPos = 0; // bytes of the buffer (or memory) already in m_crc
};

// Why a load failed; each has its own language text.
enum ScanSaveLoadResult : int {
    SCAN_SAVE_LOADED = 0,
    SCAN_SAVE_CANNOT_OPEN,   // "SaveDataCannotOpen"
    SCAN_SAVE_NOT_SAVED_SCAN,// "SaveDataNotScan": wrong magic
    SCAN_SAVE_TRUNCATED,     // "SaveDataTruncated": ends before what it announces
    SCAN_SAVE_DAMAGED,       // "SaveDataDamaged": a field no writer makes
    SCAN_SAVE_OTHER_DEVICE,  // "SaveDataOtherDevice": made for a device of another size
    SCAN_SAVE_STOPPED,       // the user stopped the load
};
WString ScanSaveLoadText(ScanSaveLoadResult result);

struct ScanSaveHeader {
    bool checksummed = false; // the version byte promises the checksum
    WString description;
    std::vector<uint8_t> blockStates;
    uint64_t cursor = 0, rangeStart = 0, rangeEnd = 0;
};

// One record with its payload; a detail that cannot be written whole (a key
// without its blocks) is written as absent.
bool WriteSectorInfoRecord(ScanSaveBuffer& out, const SectorInfo& entry);
// One record: on success entry owns freshly allocated details; on failure
// nothing is allocated.
ScanSaveLoadResult ReadSectorInfoRecord(ScanSaveReader& in, SectorInfo& entry);
ScanSaveLoadResult ReadScanSaveHeader(ScanSaveReader& in, ScanSaveHeader& out);
// The records after the header. A stop request (runState, may be null) ends
// it with SCAN_SAVE_STOPPED; any failure frees what was read. Posts
// PHASE_LOAD_SESSION progress.
ScanSaveLoadResult ReadSectorInfoTable(ScanSaveReader& in, const RunState* runState, std::vector<SectorInfo>& out);
// Whether a loaded record can be one of a scan of a device of that many
// sectors: it lies on the device, a file's size ends on it, a video atom
// starts on it and an MFT key's lengths are those of a record.
ScanSaveLoadResult CheckSectorInfoRecord(const SectorInfo& entry, uint64_t deviceSectors);
// What the file holds after its records: the checksum of every byte before
// it, or nothing when the header does not promise one (an older file);
// anything else is damage.
ScanSaveLoadResult ReadScanSaveChecksum(ScanSaveReader& in, const ScanSaveHeader& header);

// What a save holds, taken from the run's state (the caller keeps the store
// from changing meanwhile).
bool WriteScanSaveData(int fd, const WString& description);
// Writes the data file of the current run at path, whole or not at all.
bool WriteScanSaveFile(const std::string& path);
// Replaces the run's block states and store by the file's. The file must be
// of a device with as many blocks as the run's; blocks claimed when it was
// saved are pending again.
ScanSaveLoadResult LoadScanSaveFile(ScanRunState& runState, const std::string& path);
