// The stand-ins of the scan's seams (ScanSeams.h).
#include "scan/ScanSeams.h"

#include <cstring>

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "scan/ExtentEngine.h"

namespace {
// Set in whole by SetScanSaveHooks, so a later call replaces every pointer, including any it
// leaves null.
ScanSaveHooks g_saveHooks;
// One worker per ScanRunMode, indexed by the enum's value (Normal 0 to DiskClone 3). It starts
// zeroed, so a mode never registered gives nullptr.
ScanWorkerFn g_workers[4] = {};
ScanWorkerFn g_quickScanWorker = nullptr;

// Turns a SectorInfo::detail value back into the block address it holds.
void* Block(uint64_t detail) { return reinterpret_cast<void*>(uintptr_t(detail)); }
} // namespace

void SetScanSaveHooks(const ScanSaveHooks& hooks) { g_saveHooks = hooks; }
const ScanSaveHooks& GetScanSaveHooks() { return g_saveHooks; }

// Copies the 4 bytes at sector offset 0x2C to key offset 4, and the low two bits of the
// little-endian 16-bit value at 0x16 to key byte 44. False only when entry.detail holds no block.
bool BuildMftRecordKey(const ScanSnapshot&, SectorInfo& entry, int, const uint8_t* sector)
{
    auto* key = static_cast<uint8_t*>(Block(entry.detail));
    if (!key)
        return false;
    std::memcpy(key + 4, sector + 0x2C, 4);
    key[44] = uint8_t(kv::ReadLe16(kv::ByteSpan(sector, kSectorBytes), 0x16) & 3);
    return true;
}

// Frees the name and mapping-pair blocks whose addresses sit at key offsets 8 and 16, then the key
// itself. memcpy reads them because those offsets need not be aligned. A null key does nothing.
void FreeMftRecordKey(void* key)
{
    if (!key)
        return;
    auto* k = static_cast<uint8_t*>(key);
    uint64_t name, pairs;
    std::memcpy(&name, k + 8, 8);
    std::memcpy(&pairs, k + 16, 8);
    FreeMem(Block(name));
    FreeMem(Block(pairs));
    FreeMem(key);
}

void AddMftHitRegion(uint64_t, int, const std::vector<SectorInfo>&) {}
int CheckMftRunBefore(uint64_t, std::vector<SectorInfo>&) { return 0; }
int CheckMftRunAfter(uint64_t, std::vector<SectorInfo>&) { return 0; }
bool HaveMftCandidateRegions() { return false; }
void AddNtfsPartsFromMftHits(ScanRunState&, std::vector<SectorInfo>&) {}
void QueueBootBlockFromMft(const std::vector<SectorInfo>&) {}
void QueueBootSectorNeighbours(const std::vector<SectorInfo>&) {}

void FindFileByFragFileSys(DevHandle&, const WString&, PartInfoList&, std::vector<SectorInfo>&) {}

// Indexes by the mode's enum value, so only the four declared modes stay in the table's range.
void SetScanWorker(ScanRunMode mode, ScanWorkerFn worker) { g_workers[int(mode)] = worker; }
ScanWorkerFn GetScanWorker(ScanRunMode mode) { return g_workers[int(mode)]; }
void SetQuickScanWorker(ScanWorkerFn worker) { g_quickScanWorker = worker; }
ScanWorkerFn GetQuickScanWorker() { return g_quickScanWorker; }
