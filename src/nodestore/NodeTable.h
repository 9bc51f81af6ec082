// The found-file node store: every found-file tree (one volume of a scan, the
// signature-found files, a classified view) keeps its records in a NodeTable,
// an array of fixed-size records addressed by a 32-bit id and held in chunks
// that are allocated whole on first use.
//
// A tree holds 83-byte FileNode records, a classified view 36-byte ViewLink
// records; a table holds one kind only. The table owns every node's name,
// child list and fragment buffer (tracked blocks) and frees them in
// FreeNodes or its destructor. A device record (PartInfo) holds its table
// through a shared pointer, so copies of a record share one table and no
// buffer ever has two owners.
//
// The store takes no lock itself: a tree is built by one thread before it is
// shared. `lock` is there for the result set, which serialises a writer that
// appends to a shared tree against readers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "Base/SectorRange.h"
#include "nodestore/FileTypeId.h"
#include "platform/Utf.h"

// FileNodeFlags (u16). The kind of a node is bits 3-4: 0 deleted file,
// 1 live file, 2 deleted folder, 3 live folder.
enum FileNodeFlags : uint16_t {
    NODE_RESIDENT = 0x1,          // data inside the NTFS file record
    NODE_CHECKED = 0x2,           // checked for recovery
    NODE_PART_CHECKED = 0x4,      // folder partly checked
    NODE_IN_USE = 0x8,            // live (not deleted)
    NODE_DIR = 0x10,              // folder
    NODE_FILTER_PASS = 0x20,      // passes the file filter
    NODE_OWN_RUNS = 0x40,         // fragments = runInfo x {u64 start, u64 count}
    NODE_NO_THUMB = 0x80,         // no thumbnail
    NODE_THUMB_REQUESTED = 0x100, // with NODE_NO_THUMB: thumbnail is cached
    NODE_FAT_CHAIN = 0x200,       // exFAT: data follows the FAT chain
    NODE_NTFS_SHORT_INIT = 0x200, // NTFS (the exFAT bit): the run list (or own runs) ends with the initialized size, below the size
    NODE_LIST_DATA = 0x400,       // NTFS: fragments hold attribute-list data
    NODE_HIDDEN = 0x800,          // invisible to GetNode(id, 0)
    NODE_ATTR_LIST = 0x1000,      // NTFS: data runs lie in extension records
    NODE_NTFS_COMPRESSED = 0x2000, // NTFS: compressed data; the raw runs are not the content
    NODE_NTFS_ENCRYPTED = 0x4000,  // NTFS: encrypted data, which cannot be read
    NODE_LOG_GUESS = 0x8000,       // NTFS: known only from the log; where its data lies is a guess, or unknown
};

enum NodeKind : int {
    NODE_KIND_DELETED_FILE = 0,
    NODE_KIND_FILE = 1,
    NODE_KIND_DELETED_DIR = 2,
    NODE_KIND_DIR = 3,
};

// Reserved ids (NodeId).
enum NodeId : uint32_t {
    NODE_ID_SYSTEM = 3,           // NTFS system records
    NODE_ID_LOST = 4,             // the lost-files folder (deleted folder under the root)
    NODE_ID_ROOT = 5,             // the root ".", its own parent
    NODE_ID_FIRST = 6,            // first free id of a new tree
    NODE_ID_FIRST_FINDFILE = 233, // first free id of the signature-found tree
};

// PickKind: which files a tree holds.
enum PickKind : int32_t {
    PICK_WHOLE = 0,   // all (a freshly parsed tree)
    PICK_NORMAL = 1,  // live files only
    PICK_DELETED = 2, // deleted files only
};

// Node ids reach NODE_ID_LIMIT (inclusive). The id of an NTFS node is its MFT
// record number, so the table reaches well past four million records rather
// than dropping the files of large volumes.
constexpr uint32_t kNodeChunkCount = 256;
constexpr uint32_t NODE_ID_LIMIT = 50000u + (kNodeChunkCount - 3) * 100000u - 1u; // 25,349,999

// The type of a node whose file type is not known (yet).
constexpr uint8_t kNoFileType = FILE_TYPE_UNKNOWN;

#pragma pack(push, 1)
// One found file or folder, 83 bytes packed. Fields are read and written by
// value only (never take a reference or pointer to a member: it may be
// misaligned).
struct FileNode {
    uint32_t id;            // a slot whose id differs from its position is empty
    uint32_t parentId;      // the root is its own parent
    uint32_t childCapacity; // entries allocated in children
    uint32_t childCount;    // entries used
    uint32_t* children;     // child ids in insertion order (tracked block)
    int32_t filesBelow;     // folders: files linked somewhere below
    uint32_t runInfo;       // NTFS: byte length of the run list; NODE_OWN_RUNS: number of runs; FAT: first cluster
    uint64_t dataStart;     // first data sector in the addressing of the tree's device path
    uint64_t size;          // bytes; folders: total of the files linked below
    uint32_t createTime;    // PackedDateTime, 0 = none
    uint32_t modifyTime;    // PackedDateTime
    char16_t* name;         // NUL-terminated tracked copy; no name = absent node
    uint8_t* fragments;     // NTFS run list, or NODE_OWN_RUNS {u64 start, u64 count} entries
    void* thumbnail;        // borrowed from the thumbnail cache, never freed with the node
    uint8_t type;           // FileTypeId, 234 none
    uint16_t flags;         // FileNodeFlags

    int Kind() const { return (flags >> 3) & 3; }
    bool IsDir() const { return (flags & NODE_DIR) != 0; }
    bool IsLive() const { return (flags & NODE_IN_USE) != 0; }
    bool IsHidden() const { return (flags & NODE_HIDDEN) != 0; }
    WStringView Name() const; // empty view when there is no name

    // Appends to the child list: capacity 0 -> 8, then +2 below 5, else +half.
    // Returns 0 only when the list cannot grow further.
    int AddChild(uint32_t childId);
    // When dropped is not empty, the child list becomes exactly kept. Then a
    // node without children that is not the root is cleared and 0 returned;
    // otherwise 1. Both lists are emptied.
    int SetChildIds(std::vector<uint32_t>& kept, std::vector<uint32_t>& dropped);
    // Frees the old name and stores a tracked copy.
    void SetName(WStringView newName);
    // Byte length of the fragment buffer as this node describes it.
    size_t FragmentBytes() const;
};

// One link of a classified view, 36 bytes packed; the first 24 bytes are laid
// out as in FileNode so both share the child-list code.
struct ViewLink {
    uint32_t id;
    uint32_t parentId;
    uint32_t childCapacity;
    uint32_t childCount;
    uint32_t* children;
    uint32_t entry;  // result entry of the named node (a view index for the root link)
    uint32_t nodeId; // the node the link names
    uint32_t reserved;

    int AddChild(uint32_t childId);
};
#pragma pack(pop)

static_assert(sizeof(FileNode) == 83, "FileNode is an 83-byte packed record");
static_assert(sizeof(ViewLink) == 36, "ViewLink is a 36-byte packed record");

// Lists of node ids handed between the selection operations (64-bit values).
using NodeIdList = std::vector<uint64_t>;

class NodeTable;

// The hook to the layer above the store: the recycle-bin restoration
// repairs a rebuilt tree; unset, the restoration is skipped.
using NodeTreeFixFn = void (*)(NodeTable& tree);
// The recycle-bin name restoration ($I records, content/RecycleNames.h) is
// installed here by InstallEngine; without it rebuilt trees keep the recycle
// bin's own names.
void SetRecycleBinFixHook(NodeTreeFixFn fn);
NodeTreeFixFn GetRecycleBinFixHook();
// Lowers the highest id InsertNode accepts, in every tree (the fuzz targets
// keep their volume walks small with it); 0 restores NODE_ID_LIMIT.
void SetNodeInsertLimit(uint32_t limit);

class NodeTable {
public:
    NodeTable();
    ~NodeTable(); // FreeNodes (or FreeView for a view table)
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    // Chunk of an id: chunk index and the chunk's first id and record count;
    // false when the id is beyond the table.
    static bool ChunkOf(uint32_t id, uint32_t& chunk, uint32_t& firstId, uint32_t& records);

    // --- lookups (all refuse id 0) ---
    // The node when allocated, of this id, named and not hidden (a hidden node
    // is returned with includeHidden even without a name). This is the
    // "resolves" test of every tree operation.
    FileNode* GetNode(uint32_t id, int includeHidden = 0) const;
    // The slot of an id, allocating its chunk; null beyond the table.
    FileNode* GetNodeSlot(uint32_t id);
    ViewLink* GetViewLink(uint32_t id) const;
    ViewLink* GetViewLinkSlot(uint32_t id);
    bool IsChunkAllocated(uint32_t chunk) const;

    // --- building ---
    // Root 5 "." and the lost-files folder 4 named lostName.
    void InitNodeTable(WStringView lostName);
    // Copies the record in (the table takes over its name, children and
    // fragments). Id 0 takes the next free id. With link, appends it to its
    // parent and, for a file, adds its size up the chain and counts it.
    // Unless fileSystem is 14, a named file is typed by its name. 0 on failure.
    uint32_t InsertNode(const FileNode& node, int link, int fileSystem);
    void AddSizeUpChain(uint32_t folderId, uint64_t size, int add);
    // Inserts a live folder (flags | 0x18); returns 0.
    int AddDirNode(uint32_t parentId, uint32_t id, WStringView name, int link);
    uint32_t InsertViewLink(const ViewLink& link);
    void InitView(int view);
    void FreeView();

    // --- queries and maintenance ---
    int GetChildIds(const FileNode* folder, std::vector<uint32_t>& out, int foldersOnly) const;
    uint32_t CountLiveNodes() const;
    // Visible files with NODE_CHECKED or NODE_PART_CHECKED.
    void GetCheckedFileStats(uint32_t& count, uint64_t& bytes) const;
    // Rebuilds every child list from the parent ids. With reparent, nodes
    // whose parent is missing or not a folder, and nodes whose parent chain
    // never reaches the root (cycles), go into the lost-files folder.
    void RebuildTree(int reparent);
    int MoveNode(uint32_t newId, uint32_t oldId);
    void CompactNodeIds(int fileSystem);
    // Deep copy into out (which must be empty); compacts this tree first when
    // it has more than 2000 ids. 0 for an empty tree.
    int CopyTree(NodeTable& out, int fileSystem);
    void FreeNodes();

    // --- normal and deleted trees ---
    int KeepFileKind(int mode);
    int KeepOnlyIds(NodeIdList ids);
    int KeepOnlyPaths(const std::vector<WString>& paths, int fileSystem);
    int FindPathIds(WStringView path, NodeIdList& out) const;
    int FindChildByName(WStringView name, uint32_t parentId, uint32_t& id) const;
    int CollectSubtreeIds(uint32_t id, NodeIdList& out) const;

    // Tree state that belongs to the device record.
    uint32_t nodeCount = 0;      // next free id: one past the highest id in use
    uint32_t fileCount = 0;      // files inserted with linking
    int32_t pickKind = PICK_WHOLE;
    uint8_t* fatCopy = nullptr;  // tracked block
    size_t fatBytes = 0;
    uint8_t* allocBitmap = nullptr; // tracked block
    size_t bitmapBytes = 0;
    uint64_t* mftExtents = nullptr; // tracked block of {start, count} pairs
    uint32_t mftExtentCount = 0;
    // The sectors the volume's live files allocated and never wrote (past
    // their initialized size), as its parse found them; unset where no
    // parse gathered them. They are the volume's, not the nodes': a copy
    // that keeps only the deleted files keeps them too.
    std::optional<std::vector<kv::SectorRange>> unwrittenExtents;

    mutable std::shared_mutex lock; // for the result set; the store does not take it

    size_t RecordSize() const { return m_recordSize; }
    size_t ChunkBytes() const; // bytes held by allocated chunks

private:
    uint8_t* SlotOf(uint32_t id) const;
    uint8_t* AllocSlot(uint32_t id, size_t recordSize);
    void ReleaseChunks();
    // Moves nodes {old id, new id} as MoveNode would one after another.
    void MoveNodes(const std::vector<std::pair<uint32_t, uint32_t>>& moves);
    void LinkFromParents(int reparent, uint32_t firstListed);
    void FixRecycleBin();

    std::atomic<uint8_t*> m_chunks[kNodeChunkCount];
    size_t m_recordSize = 0; // 83 for trees, 36 for views, 0 until the first chunk
};

// Lost folders of the rebuilds: a directory found on the disk whose parent
// is not known yet is parked under the root as a deleted folder
// "Dir%08llu" (its cluster number) with its first sector as data start.
// MergeLostDirs later hands each one's children to the empty folder of the
// tree that has the same data start (never one inside the lost folder's own
// subtree); pairs are {data start, lost folder id}.
uint32_t AddLostDir(NodeTable& tree, uint64_t number, uint64_t startSector, int fileSystem);
uint32_t MergeLostDirs(NodeTable& tree, const std::vector<std::pair<uint64_t, uint32_t>>& lostDirs);

// Node operations shared by the split, the result set and the parsers.
int IsRecycleBinNode(const FileNode* node);
void ClearFileNode(FileNode* node);
void InitFileNode(uint32_t parentId, WStringView name, FileNode* node);
void CopyFileNode(FileNode* dst, FileNode* src);
int PruneByKind(NodeTable* tree, FileNode* node, int mode);

// The split of one parsed tree: src keeps its live files (PICK_NORMAL), dst
// (empty) receives a deep copy holding the deleted files (PICK_DELETED).
// 0 when src has no nodes.
int PickDeletedNodes(NodeTable& src, NodeTable& dst, int fileSystem);
// dst becomes a copy of src with only the recycle-bin folder (the root's child
// named recycleName, or "$RECYCLE.BIN") and the lost-files folder; 1 when they
// hold at least one file.
int PickRecycleBinNodes(NodeTable& src, NodeTable& dst, WStringView recycleName, int fileSystem);

// Tracked allocation tags of the store.
enum NodeAllocTag : uint16_t {
    TAG_NODE_CHUNK0 = 48,
    TAG_NODE_CHUNK1 = 50,
    TAG_NODE_CHUNK2 = 52,
    TAG_NODE_CHUNKN = 54,
    TAG_NODE_CHILDREN = 409,
    TAG_NODE_CHILDREN_GROW = 421,
    TAG_NODE_NAME = 874,
    TAG_NODE_CHILDREN_COPY = 881,
    TAG_NODE_FRAGMENTS_COPY = 887,
    TAG_NODE_FAT_COPY = 844,
    TAG_NODE_BITMAP_COPY = 856,
    TAG_NODE_MFT_COPY = 894,
};
