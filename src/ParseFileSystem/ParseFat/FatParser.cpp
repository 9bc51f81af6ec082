/*
 * Turns a FAT16 or FAT32 volume into a record's node tree and builds partition records from FAT
 * boot sectors. ParseFatFileSys opens the record's device and hands it to ParseFatVolume. That
 * function gives the record a fresh tree, loads the FAT copy, walks the directories from the root,
 * relocates deleted entries, then sets the record's time and data window and rebuilds the tree.
 * The label is read from the first root entry, and registration binds these functions to both FAT
 * kinds.
 */
#include "ParseFileSystem/ParseFat/FatParser.h"

#include "Base/TextUtil.h"
#include "ParseFileSystem/FatDirEntry.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/FsRegistry.h"
#include "config/CfgTable.h"

#include <algorithm>
#include <cstring>
#include <string_view>

// Uses only live files, not folders or deleted entries. Zero in earliest or latest means no such
// file had that time.
void SetPartTimeWindow(PartInfo& part)
{
    uint32_t earliest = 0, latest = 0;
    uint64_t lastStart = 0;
    const uint32_t count = part.NodeCount();
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* node = part.GetNode(id);
        // The mask keeps exactly "in use, not a folder": a live folder gives NODE_IN_USE|NODE_DIR,
        // which differs from NODE_IN_USE, so it is skipped.
        if (!node || (node->flags & (NODE_IN_USE | NODE_DIR)) != NODE_IN_USE)
            continue;
        const uint32_t created = node->createTime, modified = node->modifyTime;
        if (created != 0 && (earliest == 0 || created < earliest))
            earliest = created;
        latest = std::max({latest, created, modified});
        const uint64_t start = node->dataStart; // packed field: read by value
        lastStart = std::max(lastStart, start);
    }
    part.earliestFileTime = earliest;
    part.latestFileTime = latest;
    part.dataRangeStart = part.firstSector;
    // A FAT32 record's window is the whole volume; any other record's window ends at the last live
    // file's data start sector.
    part.dataRangeEnd = part.fileSystem == FS_FAT32 ? part.firstSector + part.sectorCount : lastStart;
}

int ParseFatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const kv::ParseEnv& env)
{
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    // A fresh tree: copies of the record made before keep the one they hold.
    part.tree = std::make_shared<NodeTable>();
    // Directory chains are followed through the tree's FAT copy, so it must be loaded before the
    // walk.
    if (!LoadFatCopy(runState, dev, part, g, env.finds))
        return 0;
    part.InitNodeTable();
    FatRelocState* reloc = nullptr;
    BuildClusterTypeMap(reloc, part);
    std::vector<uint64_t> readList;
    if (!kv::IsStopRequested(runState))
        ParseFatDirTree(runState, dev, reloc, part, 0, NODE_ID_ROOT, 0, 0, readList, env.finds);
    RelocateFatFiles(reloc, runState, dev, part, NODE_ID_ROOT, part.NodeCount(), 1);
    SetPartTimeWindow(part);
    part.RebuildTree(1);
    FreeClusterTypeMap(reloc);
    return 1;
}

int ParseFatFileSys(std::atomic<int>* runState, PartInfo& part, const kv::ParseEnv& env)
{
    if (!env.parseFileSys)
        return 0;
    FatBootSector boot;
    ReadFatBootSector(part.bootSector, boot);
    // Zero sectors per cluster gives no usable geometry, so the device is never opened.
    if (boot.sectorsPerCluster == 0)
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = ParseFatVolume(runState, source, part, env);
    dev.Close();
    return result;
}

// ---------------------------------------------------------------------------

int ReadFatLabel(kv::SectorSource& dev, PartInfo& part)
{
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    uint64_t sector = g.RootDirStart();
    if (!g.IsFat16()) {
        if (!g.IsCluster(g.rootCluster))
            return 0;
        sector = g.ClusterSector(g.rootCluster);
    }
    uint8_t s[512];
    if (!dev.Read(sector, 1, s))
        return 0;
    // A label, not a long-name piece (which carries the label bit too), a
    // folder or a deleted entry.
    const FatDirEntry e = DecodeFatDirEntry(s);
    // Only the first root entry is checked: a label elsewhere in the root is not found.
    if (!(e.attr & kv::fatraw::kAttrLabel) || e.IsLongName() || e.IsDir() || e.IsEnd() || e.IsDeleted())
        return 0;
    // The 11 name and extension bytes with trailing spaces trimmed; an all-space label gives an
    // empty string.
    size_t len = 11;
    while (len > 0 && s[len - 1] == ' ')
        --len;
    part.label = AnsiToWide(std::string_view(reinterpret_cast<const char*>(s), len));
    return 1;
}

int ReadFatLabel(DevHandle& dev, PartInfo& part)
{
    kv::DevSectorSource source(dev);
    return ReadFatLabel(source, part);
}

int FillFatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                    uint64_t count, PartInfo& out)
{
    out = tmpl;
    out.tree.reset();
    FatGeometry g;
    // When the geometry is unusable, the label and free count are skipped, but the record is still
    // filled and 1 returned.
    const int usable = GetFatGeometry(boot, first, 0, FS_NONE, g);
    FatBootSector b;
    const bool whole = ReadFatBootSector(boot, b);
    out.firstSector = first;
    // Capped by the caller's limit: a boot sector claiming 1,000,000 sectors with 800,000 left
    // gives 800,000.
    out.sectorCount = std::min<uint64_t>(b.TotalSectors512(), count);
    if (whole)
        std::memcpy(out.bootSector, boot.data(), 512);
    // A boot sector that cannot be read whole is taken as FAT16 and its bytes are not copied.
    out.fileSystem = whole && b.IsFat32Layout() ? FS_FAT32 : FS_FAT16;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    out.kind = PART_KIND_PARTITION;
    out.fsName = FileSysName(out.fileSystem);
    out.serial = BootSectorSerial(out.fileSystem, boot);
    out.label.clear();
    if (usable)
        ReadFatLabel(dev, out);
    out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
    if (!usable || !CountFatFreeSectors(out, dev))
        out.freeSectors = 0;
    return 1;
}

int MakeFatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out)
{
    out = PartInfo{};
    FatBootSector b;
    // Still 1 when the boot sector cannot be read, leaving a default record.
    if (!ReadFatBootSector(boot, b))
        return 1;
    out.firstSector = first;
    out.sectorCount = b.TotalSectors512();
    std::memcpy(out.bootSector, boot.data(), 512);
    out.fileSystem = b.IsFat32Layout() ? FS_FAT32 : FS_FAT16;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    ReadFatLabel(dev, out);
    return 1;
}

void RegisterFatFileSys()
{
    FileSysOps ops;
    ops.parse = ParseFatFileSys;
    // The wrapper drops ReadFatLabel's result, so a failed read leaves the label as it was.
    ops.readLabel = [](DevHandle& dev, PartInfo& part) { ReadFatLabel(dev, part); };
    ops.fillPartInfo = FillFatPartInfo;
    RegisterFileSysOps(FS_FAT16, ops);
    RegisterFileSysOps(FS_FAT32, ops);
    // Previews, copy-out and the player reach a file's clusters through this.
    RegisterNodeRunsReader(FS_FAT16, GetFatFileRuns);
    RegisterNodeRunsReader(FS_FAT32, GetFatFileRuns);
    RegisterFatDeletedData();
}
