/*
 * Holds the PartInfo members that act on its shared node table, and the functions that split scan
 * results into records of live and deleted files. A tree's rework runs inside a TreeOwnerScope, so
 * that the node store's hooks can find the record through TreeOwnerOf on the same thread. Tree()
 * makes an empty table on first use; copies of a record share its table unless CopyTree or
 * PrepareCopy give them a new one. AddScanPart and AddScanPartByPath pick deleted or recycle-bin
 * files into new records and then free or narrow the source tree, as the scan operation asks.
 */
#include "device/PartInfo.h"

#include "Base/UiHooks.h"
#include "config/CfgTable.h"

namespace {

// A language text, or the key itself while no language is loaded, so that the
// reserved folders are never nameless (a nameless node counts as absent).
WString LangOrKey(const char16_t* key)
{
    WString text = GetLangText(key);
    return text.empty() ? WString(key) : text;
}

// One per thread, so a rework on one thread is never seen as the owner on another.
thread_local const PartInfo* t_treeOwner = nullptr;

// Names the record as its tree's owner while the tree is reworked (nested
// reworks of other records restore the outer one).
class TreeOwnerScope {
public:
    explicit TreeOwnerScope(const PartInfo& owner) : m_previous(t_treeOwner) { t_treeOwner = &owner; }
    ~TreeOwnerScope() { t_treeOwner = m_previous; }
    TreeOwnerScope(const TreeOwnerScope&) = delete;
    TreeOwnerScope& operator=(const TreeOwnerScope&) = delete;

private:
    const PartInfo* m_previous;
};

} // namespace

const PartInfo* TreeOwnerOf(const NodeTable& tree)
{
    // A record that is reworking some other table gives null here.
    return t_treeOwner && t_treeOwner->tree.get() == &tree ? t_treeOwner : nullptr;
}

void PartInfo::RebuildTree(int reparent)
{
    if (!tree)
        return;
    // The scope must outlast the whole rework, since the hooks run inside it.
    TreeOwnerScope owner(*this);
    tree->RebuildTree(reparent);
}

int PartInfo::KeepOnlyIds(const NodeIdList& ids)
{
    if (!tree)
        return 0;
    TreeOwnerScope owner(*this);
    return tree->KeepOnlyIds(ids);
}

NodeTable& PartInfo::Tree()
{
    if (!tree)
        tree = std::make_shared<NodeTable>();
    return *tree;
}

void PartInfo::InitNodeTable() { Tree().InitNodeTable(LangOrKey(u"FileLost")); }

void PartInfo::InitView(int view)
{
    Tree().InitView(view);
    label = u"Virtual";
    fileSystem = FS_VIRTUAL;
}

void PartInfo::FreeView()
{
    // The links are freed before the reset, which also drops this record's share of the table.
    if (tree)
        tree->FreeView();
    *this = PartInfo();
}

int PartInfo::CopyTree(PartInfo& out)
{
    // An empty tree or a copy onto itself returns 0 and leaves out unchanged.
    if (!tree || tree->nodeCount == 0 || &out == this)
        return 0;
    auto copy = std::make_shared<NodeTable>();
    if (!tree->CopyTree(*copy, fileSystem))
        return 0;
    // out takes every field first, and then its tree is swapped for the deep copy, so the two
    // records no longer share one.
    out = *this;
    out.tree = std::move(copy);
    return 1;
}

int PartInfo::OpenDevice(DevHandle& out) const
{
    out.fd = DevHandle::kNoFd;
    DevHandle opened;
    // A region of no sectors has nothing to read; refusing it keeps
    // first + count - 1 from wrapping to "everything".
    if (sectorCount == 0 || !OpenFileAsDevice(devicePath, opened))
        return 0;
    out.fd = opened.fd;
    out.displayName = name;
    out.devicePath = devicePath;
    out.sizeBytes = opened.sizeBytes;
    out.io = opened.io;
    out.ioBase = opened.ioBase;
    // With firstSector 2048 and sectorCount 1000 the last sector is 3047; an open-ended count
    // stays kOpenEndedSectors.
    out.lastSector = sectorCount >= kOpenEndedSectors ? kOpenEndedSectors : firstSector + sectorCount - 1;
    out.failed = 0;
    return 1;
}

int PartInfo::OpenDeviceRetry(DevHandle& out) const
{
    // Repeats until the open succeeds, the device is not removable, or the user declines the
    // retry.
    for (;;) {
        if (OpenDevice(out))
            return 1;
        if (!removable)
            return 0;
        WString text = name + u" " + GetLangText(u"UsbNeedRetry");
        if (!ShowMessageDlg(text, GetLangText(u"Retry"), GetLangText(u"Cancel")))
            return 0;
    }
}

int SmallReadChunksFor(const PartInfo& record)
{
    // Since 0x1400000000 is a multiple of 2^30, clearing the low 30 bits keeps the same test:
    // 0x13FFFFFFFF sectors gives 1 on removable media, 0x1400000000 gives 0.
    return record.removable && (record.deviceSectors & ~0x3FFFFFFFull) < 0x1400000000ull ? 1 : 0;
}

void UseReadChunksOf(const PartInfo& record)
{
    g_SmallReadChunks.store(SmallReadChunksFor(record));
}

void FormatPartName(WString& out, const PartInfo& record)
{
    out.clear();
    // An empty label or one longer than 31 characters is left out, so the text starts with " (".
    if (!record.label.empty() && record.label.size() <= 31)
        out = record.label;
    out += u" (";
    const WString& vp = record.volumePath;
    // "\\.\E:" gives "E:"; "/dev/sdb1" gives "sdb1".
    if (vp.size() >= 6 && vp.compare(0, 4, u"\\\\.\\") == 0 && vp[5] == u':') {
        out += vp[4];
        out += u':';
    } else if (!vp.empty()) {
        size_t slash = vp.find_last_of(u"/\\");
        out += slash == WString::npos ? vp : vp.substr(slash + 1);
    } else {
        out += u'*';
    }
    out += u' ';
    out += record.fsName;
    out += u')';
}

int GetCheckedFileStats(const PartInfo* tree, uint32_t& count, uint64_t& bytes)
{
    count = 0;
    bytes = 0;
    // A null record or one without a tree yields zeros and still returns 1.
    if (tree && tree->tree)
        tree->tree->GetCheckedFileStats(count, bytes);
    return 1;
}

namespace {

// dst becomes a copy of src's description with a fresh, empty tree.
void PrepareCopy(const PartInfo& src, PartInfo& dst)
{
    dst = src;
    dst.tree = std::make_shared<NodeTable>();
}

} // namespace

int PickDeletedFiles(PartInfo* src, PartInfo* dst, bool noPickFile)
{
    // On 0, dst is left as it was.
    if (!src || !dst || noPickFile || !src->tree || src->tree->nodeCount == 0)
        return 0;
    PrepareCopy(*src, *dst);
    return PickDeletedNodes(*src->tree, *dst->tree, src->fileSystem);
}

int PickRecycleBinFiles(PartInfo* src, PartInfo* dst)
{
    if (!src || !dst || !src->tree || src->tree->nodeCount == 0)
        return 0;
    // Built in a local record so that dst is replaced only when the pick succeeds.
    PartInfo copy;
    PrepareCopy(*src, copy);
    if (!PickRecycleBinNodes(*src->tree, *copy.tree, LangOrKey(u"RecycleBin"), src->fileSystem))
        return 0;
    *dst = std::move(copy);
    return 1;
}

void AddScanPart(int scanOp, PartInfo* tree, PartInfoList* out, bool noPickFile)
{
    if (!tree || !out)
        return;
    // The pushed copy shares the same tree.
    if (noPickFile) {
        out->push_back(*tree);
        return;
    }
    PartInfo picked;
    // Only the deleted files are listed; freeing the source tree does not touch them, since the
    // picked record has a tree of its own.
    if (scanOp == 2) {
        if (PickDeletedFiles(tree, &picked, false))
            out->push_back(picked);
        tree->FreeNodes();
    } else if (scanOp == 5) {
        if (PickRecycleBinFiles(tree, &picked))
            out->push_back(picked);
        tree->FreeNodes();
    } else {
        // Other operations list the whole tree and, when anything was picked, the deleted files as
        // well.
        int split = PickDeletedFiles(tree, &picked, false);
        out->push_back(*tree);
        if (split)
            out->push_back(picked);
    }
}

namespace {

// The folder of a folder scan as a path inside the tree's volume: on Linux the
// chosen folder is a path under the volume's mount point.
WString PathInVolume(const PartInfo& tree, const WString& folder)
{
    WString p = folder;
    const WString& mount = tree.mountPoint;
    // The prefix must end on a path boundary: with mount "/mnt/a", the folder "/mnt/ab/x" is kept
    // whole, while "/mnt/a/x/" becomes "x" once the slashes are trimmed.
    if (!mount.empty() && p.compare(0, mount.size(), mount) == 0 &&
        (p.size() == mount.size() || p[mount.size()] == u'/' || mount.back() == u'/'))
        p.erase(0, mount.size());
    size_t skip = 0;
    while (skip < p.size() && p[skip] == u'/')
        ++skip;
    p.erase(0, skip);
    while (!p.empty() && p.back() == u'/')
        p.pop_back();
    return p;
}

void KeepPathsOrFree(PartInfo& part, const std::vector<WString>& paths, PartInfoList* out)
{
    // A record with nothing under the paths is freed instead of listed.
    if (part.KeepOnlyPaths(paths))
        out->push_back(part);
    else
        part.FreeNodes();
}

} // namespace

void AddScanPartByPath(int scanOp, PartInfo* tree, PartInfoList* out, const WString& sourcePath, bool noPickFile)
{
    if (!tree || !out)
        return;
    if (noPickFile) {
        out->push_back(*tree);
        return;
    }
    const WString folder = PathInVolume(*tree, sourcePath);
    // The deleted tree keeps the folder, the recycle bin and the lost-file folder.
    const std::vector<WString> deletedPaths = {folder, LangOrKey(u"RecycleBin"), LangOrKey(u"FileLost")};
    PartInfo picked;
    // When nothing is picked, nothing is listed and the source tree is kept.
    if (scanOp == 2 || scanOp == 5) {
        if (PickDeletedFiles(tree, &picked, false)) {
            tree->FreeNodes();
            KeepPathsOrFree(picked, deletedPaths, out);
        }
        return;
    }
    int split = PickDeletedFiles(tree, &picked, false);
    KeepPathsOrFree(*tree, {folder}, out);
    if (split)
        KeepPathsOrFree(picked, deletedPaths, out);
}
