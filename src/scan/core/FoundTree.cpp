/*
 * Builds the folder tree of a found-files volume: a volume record copied from the current scan's
 * source, then type folders made on demand under group (category) folders, carved files inserted
 * under them, and a final pass that tidies empty folders. Type folders use their type number as
 * node id and group folders their category number, so a lookup by that id finds an existing
 * folder. The helpers read the file-type catalogue only after FileCatalogueReady has loaded it.
 */
#include "scan/core/FoundTree.h"

#include <cstdio>

#include "config/CfgTable.h"
#include "nodestore/FileTypes.h"
#include "results/FoundFileMeta.h"
#include "results/ResultSet.h"
#include "scan/core/ScanState.h"

namespace {

// The category (6-12) of a type, 0 when the catalogue has none.
int FileTypeCategory(int type)
{
    if (type < FILE_TYPE_FIRST || type > FILE_TYPE_LAST || !FileCatalogueReady())
        return 0;
    const int c = g_FileTypes[size_t(type)].category;
    // Any category outside DOCUMENT up to the slot count gives 0, which puts the type folder
    // straight under the root.
    return c >= CATEGORY_DOCUMENT && c < CATEGORY_SLOT_COUNT ? c : 0;
}

WString FileTypeExt(int type)
{
    if (type < 0 || !FileCatalogueReady())
        return {};
    if (type <= FILE_TYPE_LAST && !g_FileTypes[size_t(type)].primaryExt.empty())
        return g_FileTypes[size_t(type)].primaryExt;
    // Without a primary extension, or for types past FILE_TYPE_LAST, the scan's type name is used
    // if the table reaches that far.
    return size_t(type) < g_ScanTypeNames.size() ? g_ScanTypeNames[size_t(type)] : WString();
}

WString FileCategoryName(int category)
{
    if (!FileCatalogueReady() || category < 0 || size_t(category) >= g_FileCategories.size())
        return {};
    return g_FileCategories[size_t(category)].name;
}

} // namespace

bool FileCatalogueReady()
{
    InitFileFormats();
    return g_FileTypes.size() >= FILE_TYPE_COUNT;
}

PartInfo MakeFoundFilesVolume(const WString& name, const WString& devicePath)
{
    const ScanSnapshotPtr scan = CurrentScan();
    const PartInfo& d = scan->source;
    PartInfo result;
    result.name = result.label = name;
    result.fileSystem = FS_FOUND_FILES;
    result.devicePath = devicePath;
    result.diskName = d.diskName;
    result.diskNumber = d.diskNumber;
    result.deviceSectors = d.deviceSectors;
    // The device size when known, otherwise the end of the scanned range (first sector plus
    // count).
    result.sectorCount = d.deviceSectors != 0 ? d.deviceSectors : d.firstSector + d.sectorCount;
    result.kind = d.kind;
    result.scanOp = d.scanOp;
    result.InitNodeTable();
    result.Tree().nodeCount = NODE_ID_FIRST_FINDFILE;
    return result;
}

void EnsureTypeFolder(PartInfo& r, int type)
{
    // An existing node with this id means the folder was already made.
    if (r.GetNode(uint32_t(type), 0))
        return;
    const int category = FileTypeCategory(type);
    uint32_t parent = NODE_ID_ROOT;
    if (category != 0) {
        if (!r.GetNode(uint32_t(category), 0)) {
            WString name = FileCategoryName(category);
            r.AddDirNode(NODE_ID_ROOT, uint32_t(category), name.empty() ? kv::W("Other") : name, 1);
        }
        parent = uint32_t(category);
    }
    WString ext = FileTypeExt(type);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", type);
    // Named by extension, else by the decimal type, e.g. type 42 with no extension gives "42".
    r.AddDirNode(parent, uint32_t(type), ext.empty() ? kv::W(buf) : ext, 1);
}

void AddFoundFile(PartInfo& r, uint64_t start, uint64_t size, int type, const FoundFileMeta* meta, bool truncated)
{
    // Non-file kinds, negative types and FT_EXE are dropped silently.
    if (type >= kFirstNonFileKind || type < 0 || type == FT_EXE)
        return;
    if (type == FT_MOV) {
        // A MOV hit at the same start sector as the previous MOV hit is skipped, so a repeated tag
        // yields one file.
        if (start == g_ScanRun.lastMovTagLba)
            return;
        g_ScanRun.lastMovTagLba = start;
    }
    // The folder comes from TypeFolderOf, which may differ from the file's own type.
    const uint32_t folder = uint32_t(TypeFolderOf(type));
    EnsureTypeFolder(r, int(folder));
    WString name;
    NameFoundFile(type, start, meta, name, truncated);
    InsertCarvedFileNode(r, folder, start, size, type, name);
}

void PruneTypeFolders(PartInfo& r)
{
    if (!r.tree)
        return;
    NodeTable& t = *r.tree;
    // Stops at nodeCount as well as FILE_TYPE_LAST.
    for (uint32_t type = FILE_TYPE_FIRST; type <= FILE_TYPE_LAST && type < t.nodeCount; ++type) {
        FileNode* n = t.GetNode(type, 0);
        if (!n || n->childCount != 0)
            continue;
        // Clearing name and id removes the empty type folder.
        n->SetName(WStringView());
        n->id = 0;
    }
    for (uint32_t c = CATEGORY_DOCUMENT; c <= CATEGORY_OTHER; ++c) {
        FileNode* n = t.GetNode(c, 0);
        if (!n)
            continue;
        bool live = false;
        std::vector<uint32_t> kids;
        t.GetChildIds(n, kids, 0);
        for (uint32_t k : kids)
            if (const FileNode* child = t.GetNode(k, 0); child && child->IsLive())
                live = true;
        if (!live)
            n->flags = uint16_t((n->flags & ~NODE_IN_USE) | NODE_DIR);
    }
}
