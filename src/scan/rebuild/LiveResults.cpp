// Results the user can browse while the device is still being read: the
// device's live volumes before the first block, the carved files a resumed
// scan already holds, and the volumes whose boot sectors the scan meets. The
// result set is cleared when the run ends and built again from the whole
// store, so nothing here has to be exact, only safe and early.
#include <algorithm>

#include "ParseFileSystem/FsDetect.h"
#include "config/ReportChannel.h"
#include "results/ResultSet.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/ScanHooks.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/LiveResults.h"
#include "scan/rebuild/LostParts.h"
#include "scan/rebuild/MftRegions.h"
#include "scan/rebuild/PartAssembly.h"

namespace {

// Adds a volume and notes where its files start, so that carved copies of
// them are not listed a second time.
void AddLiveVolume(ScanRunState& runState, PartInfo& volume)
{
    g_ResultSet.AddPartResultChecked(&runState, volume, 1);
    // The set now shares the volume's nodes: read them as a view would.
    ResultSet::ReadGuard guard(g_ResultSet);
    for (uint32_t id = NODE_ID_ROOT; id < volume.NodeCount(); ++id)
        if (const FileNode* n = volume.GetNode(id, 0))
            AddKnownFileStart(n->dataStart);
}

// The MFT-record hits of the store that no parsed volume's $MFT explains go
// to the NTFS rebuild.
void CollectLooseMftHits(ScanRunState& runState)
{
    // Only the MFT-record hits are copied, not the store (a resumed scan's
    // store may be large).
    std::vector<SectorInfo> entries, block;
    for (uint64_t b = 0; b < g_ScanRun.sectorInfoBlockCount; ++b) {
        CopyBlockSectorInfo(b, block);
        for (const SectorInfo& e : block)
            if (e.kind == STRUCT_FILE_RECORD && !InKnownMftExtent(e.sector))
                entries.push_back(e);
    }
    if (!entries.empty())
        AddNtfsPartsFromMftHits(runState, entries);
}

} // namespace

void AddRealPartInfo(ScanRunState& runState)
{
    PartInfoList volumes;
    ParseDevParts(runState, CurrentScan()->source, volumes);
    for (size_t i = 0; i < volumes.size(); ++i) {
        AddLiveVolume(runState, volumes[i]);
        if (i == 0 && g_ResultSet.EntryCount() > RESULT_ENTRY_FIRST_PART)
            g_ResultSet.NotifyViews(nullptr, WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
    }
    ::SendEventReport(EVT_ACTION, u"Add real part info", 1);
    PublishSectorInfoBlocks();
    AnalyseBootSectorTags(runState);
}

void PublishSectorInfoBlocks()
{
    const auto addStoredFinds = GetScanParts().addStoredFinds;
    if (!addStoredFinds)
        return;
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& volume = scan->source;
    const bool freeSpace = IsFreeSpaceScanOp(volume.scanOp);
    // Runs of adjacent blocks that hold entries go together, each block
    // published on its own as a scan publishes it: the store is never copied
    // whole. In a free-space run only blocks that hold free clusters count.
    const uint64_t blocks = g_ScanRun.sectorInfoBlockCount;
    uint64_t runFirst = 0, runLength = 0;
    for (uint64_t b = 0; b <= blocks; ++b) {
        const bool shown = b < blocks && BlockHasSectorInfo(b) &&
                           (!freeSpace || BlockMayHoldDeletedData(volume, b * kBlockSectors));
        if (shown) {
            if (runLength == 0)
                runFirst = b;
            ++runLength;
            continue;
        }
        if (runLength)
            addStoredFinds(runFirst, runLength);
        runLength = 0;
    }
}

void AnalyseBootSectorTags(ScanRunState& runState)
{
    std::vector<SectorInfo> boots;
    CollectBootSectorInfo(boots);
    for (const SectorInfo& e : boots) {
        const auto* sector = reinterpret_cast<const uint8_t*>(uintptr_t(e.detail));
        if (sector && (e.kind == STRUCT_NTFS_DBR || e.kind == STRUCT_FAT16_DBR || e.kind == STRUCT_FAT32_DBR ||
                       e.kind == STRUCT_EXFAT_DBR))
            AddPartFromBootSector(runState, sector, e.sector, e.kind);
    }
    CollectLooseMftHits(runState);
}

int AddPartFromBootSector(ScanRunState& runState, const uint8_t* sector, uint64_t lba, int kind)
{
    // A FAT16 volume waits for the end of the scan, where its hits are judged
    // together with the partition tables.
    if (kind != STRUCT_NTFS_DBR && kind != STRUCT_FAT32_DBR && kind != STRUCT_EXFAT_DBR)
        return 0;
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    if (IsFolderSource(d))
        return 0;
    // Once the live results hold that many volumes, further boot sectors
    // wait for the end of the scan, which bounds them again.
    if (g_ResultSet.EntryCount() >= RESULT_ENTRY_FIRST_PART + kMaxFoundParts)
        return 0;
    PartInfo volume;
    {
        DevHandle handle;
        if (!d.OpenDevice(handle))
            return 0;
        const int built = BuildPartFromBootHit(handle, sector, lba, volume);
        handle.Close();
        if (built != 1)
            return 0;
    }
    volume.devicePath = d.devicePath;
    volume.deviceSectors = d.deviceSectors;
    if (AddHandledPartStart(volume.firstSector))
        return 1;
    // The device's region ends before first + count.
    if (volume.firstSector < d.firstSector || volume.firstSector - d.firstSector >= d.sectorCount ||
        !ParseFileSysByType(&runState, volume, ScanParseEnv(*scan)))
        return 0;
    PartInfo deleted;
    const bool hasDeleted = PickDeletedFiles(&volume, &deleted, scan->options.noPickFile) == 1;
    AddLiveVolume(runState, volume);
    if (hasDeleted)
        AddLiveVolume(runState, deleted);
    return 1;
}
