// What the scan uses of the foundation, the device layer, the result set and
// the file-system layer, gathered in one place. Services that exist below the
// scan are called directly where their names and forms fit the scan (e.g.
// ThreadBegin, PostProgressMessage, SendEventReport, FormatByteSize,
// g_BlockReadCount, g_ResultSet); what is declared here either adapts a real
// service to the scan's own types (ScanTarget, raw sector pointers, the
// progress record) or stands for a service that is not built yet, whose
// stand-in body in ScanDeps.cpp the real one replaces. Nothing here runs per
// sector except the structure tests, which are plain functions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"
#include "scan/ScanTypes.h"

namespace kv::scan {

// The fields of the current device record (g_CurrentDevice) that the scan
// reads, as one copy taken under the scan's lock.
struct ScanTarget {
    uint64_t firstSector = 0;       // first sector through the opened path
    uint64_t sectorCount = 0;       // kUnknownSectorCount when unknown
    uint64_t deviceSectorCount = 0; // sectors of the whole device holding it
    int removable = 0;
    int partKind = 0;               // PartKind
    int fileSysType = 0;            // FileSysType
    int scanOperation = 0;
    uint8_t bootSector[512] = {};
    std::string devicePath;         // the path opened for reading (UTF-8)
    WString volumePath;
    WString sourcePath;
};
// Writes the target's fields into g_CurrentDevice (its other fields, such as
// the name, stay) and sets the read piece size for it.
void SetCurrentScanTarget(const ScanTarget& target);
// The scan's fields of g_CurrentDevice.
ScanTarget GetCurrentScanTarget();
// Makes a whole record (without its tree) the current device: the scan
// start's one way of choosing what the next run reads.
void SetCurrentDeviceRecord(const PartInfo& record);
// A copy of g_CurrentDevice without its tree.
PartInfo CurrentDeviceRecord();
// The current device record with the target's fields: the record the layers
// below the scan take (a volume of a free-space run, a clipped region).
PartInfo ScanTargetRecord(const ScanTarget& target);

// ---- foundation ----
WString LangText(const char* key); // GetLangText
// The program is closing (g_AppExiting of the application, which sits above
// the engine and installs its flag; false until then).
bool AppExiting();
void SetAppExitingFlag(const std::atomic<int32_t>* flag);
void* AllocDetail(size_t bytes); // zero-filled, never null
void FreeDetail(void* block);    // null accepted
// Copies the record into the shared progress snapshot when it is empty.
void PublishProgress(const DeepScanProgress& record);
// Reader side of the snapshot (the panel's timer; tests): copies it out and
// empties it; false when it was empty or holds another phase's record.
bool TakeProgressSnapshot(DeepScanProgress& out);
// Free physical memory in MiB, or -1 when unknown.
int64_t AvailableMemoryMiB();
// Seconds and milliseconds of a steady clock; tests may replace it.
int64_t NowSeconds();
uint64_t NowMillis();
using ClockFn = uint64_t (*)(); // milliseconds
void SetClockForTest(ClockFn clock); // nullptr restores the steady clock

// ---- device reads ----
enum class ReadStatus { Ok, Failed, Gone };

// The scan's read-only handle on the current device: a DevHandle whose last
// readable sector is the record's region end. Reads go through
// DevHandle::ReadSectors (g_DeviceReadLock, the block-read counters, zeros
// past the end); nothing is allocated per read.
class ScanDevice {
public:
    ScanDevice() = default;
    ~ScanDevice() { Close(); }
    ScanDevice(const ScanDevice&) = delete;
    ScanDevice& operator=(const ScanDevice&) = delete;

    // Opens the record's device path; last readable sector = first + count - 1.
    bool Open(const ScanTarget& target);
    bool IsOpen() const { return m_dev.IsOpen(); }
    void Close() { m_dev.Close(); }
    uint64_t LastSector() const { return m_dev.lastSector; }
    // Reads count sectors; what was not read is zero. Gone when the device
    // has gone away (IsDeviceGoneError); such a read is not counted.
    ReadStatus ReadSectors(void* buffer, uint64_t firstSector, uint32_t count);

private:
    DevHandle m_dev;
    bool m_empty = false; // a region of no sectors: every read fails
};

// ---- result set ----
void ResultSetReset(ScanRunState& runState); // g_ResultSet.Reset(runState, 1)
void ResultSetClear();
void ClearThumbCache();
void ClearPreviewRequests();
void ResetLastMovTagLba();
// The result set's classification switch (g_ClassifyEnabled); ClassifyEnabled
// gives the value the scan set last.
void SetClassifyEnabled(int enabled);
int ClassifyEnabled();

// ---- file-system layer ----
bool GetStructSectorKind(uint64_t lba, const uint8_t* sector, int& kind);
bool IsFat32FatSector(const uint8_t* sector);
bool CheckExfatEntrySets(const uint8_t* sector, int firstSlot);
// entry.detail points at a zeroed 45-byte key, which this fills (the key
// may take two further blocks); false when the record is not usable.
bool BuildMftRecordKey(const ScanTarget& target, SectorInfo& entry, int indexInBlock, const uint8_t* sector);
bool BuildFatDirKey(SectorInfo& entry, const uint8_t* sector);
void FreeMftRecordKey(void* key);
void FreeFatDirKey(void* key);
void FreeExfatPartKey(void* key);
// True when the sector lies inside an $MFT extent that a volume parse of this
// run has met (g_MftExtents).
bool InKnownMftExtent(uint64_t sector);
// Empties the scan's copy of those extents (with g_MftExtents).
void ClearKnownMftExtents();
void QueueBootBlockFromMft(const std::vector<SectorInfo>& entries);
// The first FAT of a volume as bytes; false when it cannot be read.
bool LoadFatTable(const PartInfo& volume, std::vector<uint8_t>& fat);

// ---- saved scans (installed by the saved-scan layer, which sits above) ----
struct ScanSaveHooks {
    // A saved scan of the device exists and the user wants it: load it into
    // the store, the block state map and the cursor and range values.
    bool (*findAndAsk)(const ScanTarget& target) = nullptr;
    bool (*load)(ScanRunState& runState, const ScanTarget& target) = nullptr;
    bool (*save)() = nullptr;
};
void SetScanSaveHooks(const ScanSaveHooks& hooks);
const ScanSaveHooks& GetScanSaveHooks();

} // namespace kv::scan
