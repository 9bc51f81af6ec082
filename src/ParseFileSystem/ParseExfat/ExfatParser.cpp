/*
 * Turns an exFAT volume into a record's node tree and fills partition records. ParseExfatFileSys
 * opens the device and gives the record a fresh tree; ParseExfatVolume loads the FAT and bitmap
 * copies before walking from the root, since chained directories are listed from the FAT copy.
 * After the walk the tree is rebuilt and folders that share a start are merged. The label, record
 * filling and boot check read the root directory's first cluster or sector, and
 * RegisterExfatFileSys hands these to the registry with the run reader and deleted-data
 * operations.
 */
#include "ParseFileSystem/ParseExfat/ExfatParser.h"

#include "Base/ByteOrder.h"
#include "Base/MemAlloc.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/FsRegistry.h"
#include "config/CfgTable.h"
#include "nodestore/NodeRepair.h"

#include <algorithm>
#include <cstring>

namespace {

namespace r = kv::exfatraw;
constexpr size_t kEntry = r::kEntryBytes;
constexpr uint16_t kTagExfatSector = 2212;

} // namespace

void SetExfatPartSummary(PartInfo& part)
{
    uint32_t earliest = 0, latest = 0;
    const uint32_t count = part.NodeCount();
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* node = part.GetNode(id);
        // The mask keeps both bits and asks for in-use alone, so directories and deleted nodes add
        // no times.
        if (!node || (node->flags & (NODE_IN_USE | NODE_DIR)) != NODE_IN_USE)
            continue;
        const uint32_t created = node->createTime, modified = node->modifyTime;
        // A zero creation time is no time and never becomes the earliest; the latest takes the
        // largest of both times.
        if (created != 0 && (earliest == 0 || created < earliest))
            earliest = created;
        latest = std::max({latest, created, modified});
    }
    part.earliestFileTime = earliest;
    part.latestFileTime = latest;
    // The data range is the whole volume.
    part.dataRangeStart = part.firstSector;
    part.dataRangeEnd = part.firstSector + part.sectorCount;
}

int ParseExfatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const kv::ParseEnv& env)
{
    ExfatGeometry g;
    // No usable heap, or a FAT outside the volume: nothing here can be trusted.
    if (!GetExfatGeometry(part, g) || !g.FatInsideVolume())
        return 0;
    // Results are not checked: without a FAT copy a chained directory lists only its first
    // cluster.
    LoadExfatFat(dev, part);
    if (kv::IsStopRequested(runState))
        return 0;
    LoadExfatBitmap(dev, part);
    // The root has no size of its own: its chain ends it, up to the format's
    // largest directory.
    if (!kv::IsStopRequested(runState))
        ParseExfatDirAtCluster(runState, dev, part, g.rootCluster, kMaxExfatDirBytes, NODE_ID_ROOT, 0, env.finds);
    // The summary is set even when the walk stopped early.
    SetExfatPartSummary(part);
    return 1;
}

int ParseExfatFileSys(std::atomic<int>* runState, PartInfo& part, const kv::ParseEnv& env)
{
    if (!env.parseFileSys)
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    // A fresh tree: copies of the record made before keep the one they hold.
    part.tree = std::make_shared<NodeTable>();
    part.InitNodeTable();
    const int parsed = ParseExfatVolume(runState, source, part, env);
    // The tree is rebuilt whatever the parse returned.
    part.RebuildTree(1);
    MergeSameStartDirs(part.Tree());
    dev.Close();
    return parsed;
}

int ReadExfatLabel(kv::SectorSource& dev, PartInfo& part)
{
    ExfatGeometry g;
    if (!GetExfatGeometry(part, g) || !g.IsCluster(g.rootCluster))
        return 0;
    const size_t bytes = static_cast<size_t>(g.ClusterBytes());
    auto* buf = static_cast<uint8_t*>(AllocMem(bytes, kTagExfatSector));
    int found = 0;
    // Only the root's first cluster is read, so a label further along its chain is not found.
    if (dev.Read(g.ClusterSector(g.rootCluster), g.spc, buf)) {
        for (size_t k = 0; k < bytes / kEntry; ++k) {
            const uint8_t* e = buf + k * kEntry;
            // A zero type byte ends the directory's entries.
            if (e[r::kType] == 0)
                break;
            WString label;
            if (DecodeExfatLabel(e, label)) {
                part.label = label;
                found = 1;
                break;
            }
        }
    }
    FreeMem(buf);
    return found;
}

int ReadExfatLabel(DevHandle& dev, PartInfo& part)
{
    kv::DevSectorSource source(dev);
    return ReadExfatLabel(source, part);
}

int MakeExfatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out)
{
    out = PartInfo{};
    ExfatBootSector b;
    // A boot sector that does not read still returns 1, with out left as a blank record.
    if (!ReadExfatBootSector(boot, b))
        return 1;
    out.firstSector = first;
    out.sectorCount = b.volumeLength;
    std::memcpy(out.bootSector, boot.data(), 512);
    out.fileSystem = FS_EXFAT;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    // The result is not used; the label stays empty when none is found.
    ReadExfatLabel(dev, out);
    return 1;
}

int FillExfatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                      uint64_t sectorLimit, PartInfo& out)
{
    // The template's tree is dropped so the new record starts with no nodes.
    out = tmpl;
    out.tree.reset();
    out.firstSector = first;
    if (ExfatBootSector b; ReadExfatBootSector(boot, b)) {
        out.sectorCount = b.volumeLength;
        std::memcpy(out.bootSector, boot.data(), 512);
    }
    // A limit of 0 means none; volume length 2,000,000 with limit 1,000,000 gives 1,000,000.
    if (sectorLimit != 0 && out.sectorCount > sectorLimit)
        out.sectorCount = sectorLimit;
    out.fileSystem = FS_EXFAT;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    out.kind = PART_KIND_PARTITION;
    out.fsName = FileSysName(FS_EXFAT);
    out.serial = BootSectorSerial(FS_EXFAT, boot);
    out.label.clear();
    ReadExfatLabel(dev, out);
    out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
    out.freeSectors = 0;
    return 1;
}

int CheckExfatBootAt(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first)
{
    ExfatGeometry g;
    // The root's first sector must read as a root start, and the first FAT entry must equal the
    // media entry.
    if (!GetExfatGeometry(boot, first, 0, g) || !g.IsCluster(g.rootCluster))
        return 0;
    uint8_t s[512];
    if (!dev.Read(g.ClusterSector(g.rootCluster), 1, s) || !IsExfatRootStart(s))
        return 0;
    // The FAT offset counts from the volume's first sector.
    if (!dev.Read(first + g.fatOffset, 1, s))
        return 0;
    return kv::ReadLe32(s, 0) == r::kMediaEntry ? 1 : 0;
}

void RegisterExfatFileSys()
{
    FileSysOps ops;
    ops.parse = ParseExfatFileSys;
    // The op returns nothing, so whether a label was found is dropped here.
    ops.readLabel = [](DevHandle& dev, PartInfo& part) { ReadExfatLabel(dev, part); };
    ops.fillPartInfo = FillExfatPartInfo;
    RegisterFileSysOps(FS_EXFAT, ops);
    RegisterNodeRunsReader(FS_EXFAT, GetExfatFileRuns);
    RegisterExfatDeletedData();
}
