// PartInfo: the record of one source the user can scan (a disk, a volume, a
// partition, a gap, an image file, a saved scan, a folder, the recycle bin,
// the desktop) and, at the same time, the holder of one found-file tree.
//
// The record is a value: copying it copies every field and string. Its tree
// (the node table with the node and file counts, the pick kind, the FAT copy,
// the allocation bitmap and the MFT extents) is held by a shared pointer, so a
// copy shares the tree instead of holding raw pointers that one copy may free
// under the other. FreeNodes empties the shared tree for every copy; the tree
// itself goes with the last record holding it. CopyTree makes an independent
// deep copy. The record is never written to a file, so it has no packed layout.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/DevHandle.h"
#include "nodestore/NodeTable.h"

// PartKind: the source kind of a record.
enum PartKind : int32_t {
    PART_KIND_NONE = 0,
    PART_KIND_VOLUME = 1,      // a mounted or mountable volume
    PART_KIND_RAW_REGION = 2,  // a gap, a disk without volumes, an unrecognised partition
    PART_KIND_PARTITION = 3,   // partition from a table with a recognised boot sector
    PART_KIND_DISK = 4,        // whole disk
    PART_KIND_SCAN_SAVE = 6,   // saved scan
    PART_KIND_FOLDER = 7,      // a folder chosen by the user
    PART_KIND_IMAGE_FILE = 8,  // disk image file
    PART_KIND_RECYCLE_BIN = 9, // all recycle bins (quick scan)
    PART_KIND_DESKTOP = 10,
};

// FileSysType: the file-system code of a record.
enum FileSysType : int32_t {
    FS_NONE = 0,
    FS_EXFAT = 4,
    FS_FAT16 = 10,
    FS_FAT32 = 11,
    FS_NTFS = 12,
    FS_VIRTUAL = 13,       // a classified view
    FS_FOUND_FILES = 14,   // files found by their header signatures
    FS_FAT32_REBUILT = 15,
    FS_EXFAT_REBUILT = 16,
};

constexpr int32_t kImageDiskNumber = 99;

namespace kv {
class WrittenOver;
}

class PartInfo {
public:
    int32_t usable = 0;            // offered for selection by the device list
    uint64_t firstSector = 0;      // start in the addressing of devicePath
    uint64_t firstSectorOnDisk = 0;// start of a volume on its whole disk
    uint64_t sectorCount = 0;      // kOpenEndedSectors when unknown
    WString name;                  // the text shown for the record
    int32_t removable = 0;         // disks: USB bus; volumes: removable medium
    int32_t trimEnabled = 0;
    int32_t diskNumber = 0;        // index of the disk; 99 for an image file
    int32_t isVolume = 0;
    int32_t active = 0;            // table entry marked active (0x80)
    int32_t entryKind = 0;         // 2 extended entry, 3 other entry
    char16_t driveLetter = 0;
    int32_t fileSystem = FS_NONE;  // FileSysType
    uint64_t freeSectors = 0;
    // The volume's own name: "\\.\X:" in the Windows form, on Linux the
    // volume's block device ("/dev/sdb1"). Non-empty = has a volume name.
    WString volumePath;
    WString label;                 // "LocalDisk" text when the volume has none
    WString fsName;                // "NTFS", "FAT16", "FAT32", "exFat", ...
    uint32_t serial = 0;
    uint8_t bootSector[512] = {};
    WString diskName;              // the physical disk's name; an image's path
    WString devicePath;            // what OpenDevice opens
    uint64_t deviceSectors = 0;    // size of the device devicePath opens, in sectors
    // The kernel's number of the medium in the record's disk when it was
    // listed (its diskseq); 0 when unknown (image files, older kernels).
    uint64_t medium = 0;
    int32_t kind = PART_KIND_NONE; // PartKind
    WString sourcePath;            // folder of a folder source, path of an image
    WString savedScanPath;         // the saved-scan data file it came from
    int32_t scanOp = 0;            // RecoveryMode 1-7, 8 recycle-bin quick scan
    uint32_t earliestFileTime = 0; // PackedDateTime
    uint32_t latestFileTime = 0;
    uint64_t dataRangeStart = 0;
    uint64_t dataRangeEnd = 0;     // exclusive
    WString mountPoint;            // where the volume is mounted; empty when not
    // Listed before the device answered: a read of it timed out and the
    // listing goes on in the background (the record has no file system yet).
    int32_t notAnswering = 0;

    std::shared_ptr<NodeTable> tree; // null until a tree is made
    // A volume found or rebuilt by a scan: which of its files newer data
    // wrote over (device/WrittenOver.h); null when none.
    std::shared_ptr<const kv::WrittenOver> writtenOver;

    // The tree, made empty on first use.
    NodeTable& Tree();
    const NodeTable* TreeIfAny() const { return tree.get(); }
    uint32_t NodeCount() const { return tree ? tree->nodeCount : 0; }
    uint32_t FileCount() const { return tree ? tree->fileCount : 0; }
    int32_t GetPickKind() const { return tree ? tree->pickKind : PICK_WHOLE; }

    // --- device ---
    int OpenDevice(DevHandle& out) const;
    // OpenDevice, asking "<name> UsbNeedRetry" while a removable device fails.
    int OpenDeviceRetry(DevHandle& out) const;

    // --- node store (see NodeTable) ---
    FileNode* GetNode(uint32_t id, int includeHidden = 0) const
    {
        return tree ? tree->GetNode(id, includeHidden) : nullptr;
    }
    FileNode* GetNodeSlot(uint32_t id) { return Tree().GetNodeSlot(id); }
    ViewLink* GetViewLink(uint32_t id) const { return tree ? tree->GetViewLink(id) : nullptr; }
    ViewLink* GetViewLinkSlot(uint32_t id) { return Tree().GetViewLinkSlot(id); }
    void InitNodeTable();
    uint32_t InsertNode(const FileNode& node, int link) { return Tree().InsertNode(node, link, fileSystem); }
    void AddSizeUpChain(uint32_t folderId, uint64_t size, int add)
    {
        if (tree)
            tree->AddSizeUpChain(folderId, size, add);
    }
    int AddDirNode(uint32_t parentId, uint32_t id, WStringView dirName, int link)
    {
        return Tree().AddDirNode(parentId, id, dirName, link);
    }
    uint32_t InsertViewLink(const ViewLink& link) { return Tree().InsertViewLink(link); }
    // Makes this record view 0, 1 or 2: label "Virtual", file system 13.
    void InitView(int view);
    // Frees the view's links and clears the whole record.
    void FreeView();
    int GetChildIds(const FileNode* folder, std::vector<uint32_t>& out, int foldersOnly) const
    {
        if (!tree) {
            return 0;
        }
        return tree->GetChildIds(folder, out, foldersOnly);
    }
    uint32_t CountLiveNodes() const { return tree ? tree->CountLiveNodes() : 0; }
    // Both restore the recycle-bin names of the tree (the node store's hook),
    // with this record as the tree's owner (TreeOwnerOf).
    void RebuildTree(int reparent);
    int MoveNode(uint32_t newId, uint32_t oldId) { return tree ? tree->MoveNode(newId, oldId) : 0; }
    void CompactNodeIds()
    {
        if (tree)
            tree->CompactNodeIds(fileSystem);
    }
    // out becomes a copy of this record with its own deep copy of the tree.
    int CopyTree(PartInfo& out);
    void FreeNodes()
    {
        if (tree)
            tree->FreeNodes();
    }

    int KeepFileKind(int mode) { return tree ? tree->KeepFileKind(mode) : 0; }
    int KeepOnlyIds(const NodeIdList& ids);
    int KeepOnlyPaths(const std::vector<WString>& paths)
    {
        return tree ? tree->KeepOnlyPaths(paths, fileSystem) : 0;
    }
    int FindPathIds(WStringView path, NodeIdList& out) const { return tree ? tree->FindPathIds(path, out) : 0; }
    int FindChildByName(WStringView childName, uint32_t parentId, uint32_t& id) const
    {
        return tree ? tree->FindChildByName(childName, parentId, id) : 0;
    }
    int CollectSubtreeIds(uint32_t id, NodeIdList& out) const
    {
        return tree ? tree->CollectSubtreeIds(id, out) : 0;
    }
};

using PartInfoList = std::vector<PartInfo>;

// The record whose tree RebuildTree or KeepOnlyIds is reworking on this
// thread. The node store's hooks see only the tree; the recycle-bin
// restoration also needs the record (its file system, its own device). Null
// when no record is reworking this tree.
const PartInfo* TreeOwnerOf(const NodeTable& tree);

// The piece-size rule: removable and (device sectors with the low 30 bits
// cleared) below 0x1400000000.
int SmallReadChunksFor(const PartInfo& record);
// Sets g_SmallReadChunks by that rule for the record about to be read (the
// window's choice, a scan's source).
void UseReadChunksOf(const PartInfo& record);

// "Label (X: FS)": the label when 1 to 31 characters, then " (", the volume's
// short name ("X:" for "\\.\X:", else the last component of volumePath, else
// "*"), a blank, the file-system name and ")".
void FormatPartName(WString& out, const PartInfo& record);

// --- normal and deleted result trees ---
// Visible files with NODE_CHECKED or NODE_PART_CHECKED; returns 1.
int GetCheckedFileStats(const PartInfo* tree, uint32_t& count, uint64_t& bytes);
// Splits src into its live files (kept) and its deleted files (a deep copy in
// dst). 0 when noPickFile (the base setting NoPickFile) or src has no nodes.
int PickDeletedFiles(PartInfo* src, PartInfo* dst, bool noPickFile);
int PickRecycleBinFiles(PartInfo* src, PartInfo* dst);
// Appends the results of one parsed tree to out by the scan operation; with
// noPickFile the whole tree.
void AddScanPart(int scanOp, PartInfo* tree, PartInfoList* out, bool noPickFile);
// The same for a scan limited to the folder sourcePath (the scanned record's).
void AddScanPartByPath(int scanOp, PartInfo* tree, PartInfoList* out, const WString& sourcePath, bool noPickFile);
