// The scan's side of the services below it. Where the real service exists
// the body calls it; the few stand-ins left (the structure keys and
// boot-block follow-ups of the file-system layer) are marked and keep the
// scan's own behaviour until it does.
#include "scan/ScanDeps.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <utility>

#include "Base/MemAlloc.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseFat/FatStructTest.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "config/CfgTable.h"
#include "content/PreviewLoader.h"
#include "results/ResultSet.h"

// The MOV start the signature results inserted last (CarvedResults.cpp).
extern uint64_t g_LastMovTagLba;

namespace kv::scan {

namespace {
// Scan threads take their copies of g_CurrentDevice under this lock; the
// record changes only at a scan start, before the worker runs.
std::mutex g_targetLock;

// Site tag of the scan's detail blocks in the tracked allocator.
constexpr uint16_t kMemTagScanDetail = 401;
std::atomic<ClockFn> g_clock{nullptr};
std::atomic<int> g_classifyEnabled{1};
std::atomic<const std::atomic<int32_t>*> g_appExiting{nullptr};
ScanSaveHooks g_saveHooks;

// The $MFT extents the volume parses of this run reported.
std::mutex g_mftExtentLock;
std::vector<std::pair<uint64_t, uint64_t>> g_knownMftExtents; // first, count

void OnMftExtentAdded(uint64_t first, uint64_t count)
{
    std::lock_guard lock(g_mftExtentLock);
    g_knownMftExtents.emplace_back(first, count);
}

uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void CopyTargetTo(const ScanTarget& t, PartInfo& d)
{
    d.firstSector = t.firstSector;
    d.sectorCount = t.sectorCount;
    d.deviceSectors = t.deviceSectorCount;
    d.removable = t.removable;
    d.kind = t.partKind;
    d.fileSystem = t.fileSysType;
    d.scanOp = t.scanOperation;
    std::memcpy(d.bootSector, t.bootSector, sizeof d.bootSector);
    d.devicePath = kv::Utf8ToUtf16(t.devicePath);
    d.volumePath = t.volumePath;
    d.sourcePath = t.sourcePath;
    if (d.kind == PART_KIND_IMAGE_FILE)
        d.diskNumber = kImageDiskNumber;
}
} // namespace

void SetCurrentScanTarget(const ScanTarget& target)
{
    std::lock_guard lock(g_targetLock);
    CopyTargetTo(target, g_CurrentDevice);
    SetCurrentDevice(g_CurrentDevice);
}

void SetCurrentDeviceRecord(const PartInfo& record)
{
    PartInfo copy = record;
    copy.tree.reset();
    std::lock_guard lock(g_targetLock);
    SetCurrentDevice(copy);
}

ScanTarget GetCurrentScanTarget()
{
    std::lock_guard lock(g_targetLock);
    const PartInfo& d = g_CurrentDevice;
    ScanTarget t;
    t.firstSector = d.firstSector;
    t.sectorCount = d.sectorCount;
    t.deviceSectorCount = d.deviceSectors;
    t.removable = d.removable;
    t.partKind = d.kind;
    t.fileSysType = d.fileSystem;
    t.scanOperation = d.scanOp;
    std::memcpy(t.bootSector, d.bootSector, sizeof t.bootSector);
    t.devicePath = kv::Utf16ToUtf8(d.devicePath);
    t.volumePath = d.volumePath;
    t.sourcePath = d.sourcePath;
    return t;
}

PartInfo CurrentDeviceRecord()
{
    PartInfo d;
    {
        std::lock_guard lock(g_targetLock);
        d = g_CurrentDevice;
    }
    d.tree.reset();
    return d;
}

PartInfo ScanTargetRecord(const ScanTarget& target)
{
    PartInfo d = CurrentDeviceRecord();
    CopyTargetTo(target, d);
    return d;
}

// ---- foundation ----

WString LangText(const char* key) { return GetLangText(kv::W(key)); }

bool AppExiting()
{
    const std::atomic<int32_t>* flag = g_appExiting.load();
    return flag && flag->load() != 0;
}

void SetAppExitingFlag(const std::atomic<int32_t>* flag) { g_appExiting.store(flag); }

void* AllocDetail(size_t bytes) { return AllocMem(bytes ? bytes : 1, kMemTagScanDetail); }

void FreeDetail(void* block) { FreeMem(block); }

void PublishProgress(const DeepScanProgress& r)
{
    ProgressInfo info{};
    info.phase = r.phase;
    ProgressDeepScan& p = info.deepScan;
    p.sectorsTotal = r.totalSectors;
    p.sectorsDone = r.doneSectors;
    p.files = uint32_t(r.counters[COUNT_FILE_HEADERS]);
    p.ebrHits = uint32_t(r.counters[COUNT_EBR]);
    p.ntfsBootHits = uint32_t(r.counters[COUNT_NTFS_DBR]);
    p.fatBootHits = uint32_t(r.counters[COUNT_FAT_DBR]);
    p.exfatBootHits = uint32_t(r.counters[COUNT_EXFAT_DBR]);
    p.mftHits = uint32_t(r.counters[COUNT_FILE_RECORD]);
    p.fatDirHits = uint32_t(r.counters[COUNT_FAT_DIR]);
    p.ntfsIndexHits = uint32_t(r.counters[COUNT_DIR_ENTRY]);
    p.exfatDirHits = uint32_t(r.counters[COUNT_EXFAT_DIR_ENTRY]);
    ::PostProgress(info);
}

bool TakeProgressSnapshot(DeepScanProgress& out)
{
    ProgressInfo info{};
    if (!::TakeProgress(info) || info.phase != PHASE_DEEP_SCAN)
        return false;
    const ProgressDeepScan& p = info.deepScan;
    out = DeepScanProgress{};
    out.totalSectors = p.sectorsTotal;
    out.doneSectors = p.sectorsDone;
    out.counters[COUNT_FILE_HEADERS] = int32_t(p.files);
    out.counters[COUNT_EBR] = int32_t(p.ebrHits);
    out.counters[COUNT_NTFS_DBR] = int32_t(p.ntfsBootHits);
    out.counters[COUNT_FAT_DBR] = int32_t(p.fatBootHits);
    out.counters[COUNT_EXFAT_DBR] = int32_t(p.exfatBootHits);
    out.counters[COUNT_FILE_RECORD] = int32_t(p.mftHits);
    out.counters[COUNT_FAT_DIR] = int32_t(p.fatDirHits);
    out.counters[COUNT_DIR_ENTRY] = int32_t(p.ntfsIndexHits);
    out.counters[COUNT_EXFAT_DIR_ENTRY] = int32_t(p.exfatDirHits);
    return true;
}

int64_t AvailableMemoryMiB()
{
    // The allocator reads the same figure but does not publish it.
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f)
        return -1;
    char line[256];
    long long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %lld kB", &kb) == 1)
            break;
    std::fclose(f);
    return kb < 0 ? -1 : kb / 1024;
}

uint64_t NowMillis()
{
    if (ClockFn fn = g_clock.load())
        return fn();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int64_t NowSeconds() { return int64_t(NowMillis() / 1000); }

void SetClockForTest(ClockFn clock) { g_clock.store(clock); }

// ---- device reads ----

bool ScanDevice::Open(const ScanTarget& target)
{
    Close();
    if (!OpenFileAsDevice(kv::Utf8ToUtf16(target.devicePath), m_dev))
        return false;
    // The record's region, as the scan start clipped it to the device: a
    // device that shrinks later shows as gone when a read falls short, and
    // (as DevHandle::ReadSectorsRetry does) it is not back until it reaches
    // the region's end again.
    m_empty = target.sectorCount == 0;
    const uint64_t measured = m_dev.lastSector;
    m_dev.lastSector = target.sectorCount >= kOpenEndedSectors ? kOpenEndedSectors
                                                               : target.firstSector + target.sectorCount - 1;
    if (!m_empty && m_dev.lastSector < kOpenEndedSectors && measured < m_dev.lastSector) {
        m_dev.Close();
        return false;
    }
    return true;
}

ReadStatus ScanDevice::ReadSectors(void* buffer, uint64_t firstSector, uint32_t count)
{
    if (!m_dev.IsOpen() || m_empty) {
        std::memset(buffer, 0, size_t(count) * kSectorBytes);
        return ReadStatus::Failed;
    }
    uint32_t error = 0;
    if (m_dev.ReadSectors(buffer, firstSector, count, &error))
        return ReadStatus::Ok;
    return IsDeviceGoneError(error) ? ReadStatus::Gone : ReadStatus::Failed;
}

// ---- result set ----

void ResultSetReset(ScanRunState& runState) { g_ResultSet.Reset(&runState, 1); }
void ResultSetClear() { g_ResultSet.Clear(); }
void ClearThumbCache() { ::ClearThumbCache(); }
void ClearPreviewRequests() { ::ClearPreviewRequests(); }
void ResetLastMovTagLba() { ::g_LastMovTagLba = ~0ull; }

void SetClassifyEnabled(int enabled)
{
    g_classifyEnabled.store(enabled);
    g_ResultSet.SetClassifyEnabled(enabled);
}

int ClassifyEnabled() { return g_classifyEnabled.load(); }

// ---- file-system layer ----

bool GetStructSectorKind(uint64_t lba, const uint8_t* s, int& kind)
{
    return ::GetStructSectorKind(lba, std::span<const uint8_t>(s, kSectorBytes), kind) != 0;
}

bool IsFat32FatSector(const uint8_t* s) { return ::IsFat32FatSector(std::span<const uint8_t>(s, kSectorBytes)) != 0; }

bool CheckExfatEntrySets(const uint8_t* s, int firstSlot) { return ::CheckExfatEntrySets(s, firstSlot) != 0; }

// Stand-in until the NTFS layer builds the key: only the record number and
// the flags are known without parsing the attributes.
bool BuildMftRecordKey(const ScanTarget&, SectorInfo& entry, int, const uint8_t* sector)
{
    // 45-byte key: parent record (0), own record (4), name and mapping-pair
    // pointers (8, 16), lengths, sizes and flags.
    auto* key = reinterpret_cast<uint8_t*>(uintptr_t(entry.detail));
    if (!key)
        return false;
    std::memcpy(key + 4, sector + 0x2C, 4);
    key[44] = uint8_t(Le16(sector + 0x16) & 3);
    return true;
}

// Stand-in until the FAT layer builds the key: an empty 28-byte key.
bool BuildFatDirKey(SectorInfo& entry, const uint8_t*)
{
    entry.detail = reinterpret_cast<uintptr_t>(AllocDetail(28));
    return true;
}

void FreeMftRecordKey(void* key)
{
    if (!key)
        return;
    auto* k = static_cast<uint8_t*>(key);
    uint64_t name, pairs;
    std::memcpy(&name, k + 8, 8);
    std::memcpy(&pairs, k + 16, 8);
    FreeDetail(reinterpret_cast<void*>(uintptr_t(name)));
    FreeDetail(reinterpret_cast<void*>(uintptr_t(pairs)));
    FreeDetail(key);
}

void FreeFatDirKey(void* key) { FreeDetail(key); }
void FreeExfatPartKey(void* key) { FreeDetail(key); }

bool InKnownMftExtent(uint64_t sector)
{
    std::lock_guard lock(g_mftExtentLock);
    for (const auto& [first, count] : g_knownMftExtents)
        if (sector >= first && sector - first < count)
            return true;
    return false;
}

void ClearKnownMftExtents()
{
    kv::ntfs::SetMftExtentAddedHook(&OnMftExtentAdded);
    std::lock_guard lock(g_mftExtentLock);
    g_knownMftExtents.clear();
}

// Stand-in: the file-system layer does not yet point at the boot block of a
// volume from its $MFT record.
void QueueBootBlockFromMft(const std::vector<SectorInfo>&) {}

bool LoadFatTable(const PartInfo& volume, std::vector<uint8_t>& fat)
{
    fat.clear();
    uint8_t* table = nullptr;
    size_t length = 0;
    if (!::ReadFatTable(volume, table, length))
        return false;
    fat.assign(table, table + length);
    FreeMem(table);
    return true;
}

void SetScanSaveHooks(const ScanSaveHooks& hooks) { g_saveHooks = hooks; }
const ScanSaveHooks& GetScanSaveHooks() { return g_saveHooks; }

} // namespace kv::scan
