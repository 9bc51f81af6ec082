#include <gtest/gtest.h>

#include <map>

#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanSteps.h"
#include "scan/rebuild/PartAssembly.h"

namespace {

SectorInfo Hit(int kind, uint64_t sector)
{
    SectorInfo e;
    e.kind = uint8_t(kind);
    e.sector = sector;
    return e;
}

kv::ntfs::NtfsRun Extent(uint64_t start, uint64_t count, bool sparse = false)
{
    kv::ntfs::NtfsRun r;
    r.startSector = start;
    r.sectorCount = count;
    r.sparse = sparse;
    return r;
}

// Hits that a parsed volume explains (a record of a known $MFT, the first
// sector of a known index run) are dropped; others stay, also beside an
// $MFT that claims far more sectors than any disk has.
TEST(DropKnownStructTags, HitsInsideKnownMftExtentsAndIndexRuns)
{
    const uint64_t far = 1ull << 33, huge = 1ull << 40;
    ClearDeepAnalysisLists();
    // Sparse runs never reach the finds (AddMftExtents leaves them out).
    std::vector<kv::ntfs::NtfsRun> runs = {Extent(1000, 100), Extent(1051, 10), Extent(5000, 100, true),
                                            Extent(far, huge)};
    AddMftExtents(&g_ScanRun.finds, runs);
    g_ScanRun.finds.ntfsIndexRuns = {{7000, 8}};
    struct Row {
        int kind;
        uint64_t sector;
        bool dropped;
    } rows[] = {
        {STRUCT_FILE_RECORD, 1000, true},        // first record
        {STRUCT_FILE_RECORD, 1001, false},       // second half of a record
        {STRUCT_DIR_ENTRY, 1050, true},
        {STRUCT_FILE_RECORD, 1051, true},        // a second extent of odd start
        {STRUCT_FILE_RECORD, 1098, true},        // last record
        {STRUCT_FILE_RECORD, 1100, false},       // past the extent
        {STRUCT_EBR, 1102, false},               // not a kind an $MFT explains
        {STRUCT_FILE_RECORD, 5000, false},       // a hole holds no records
        {STRUCT_DIR_ENTRY, 7000, true},          // an index run's first sector
        {STRUCT_DIR_ENTRY, 7002, false},
        {STRUCT_FILE_RECORD, far - 2, false},
        {STRUCT_FILE_RECORD, far + (1ull << 38), true},
        {STRUCT_FAT_DIR, far + huge - 2, true},
        {STRUCT_FILE_RECORD, far + huge, false},
    };
    std::vector<SectorInfo> entries;
    for (const Row& r : rows)
        entries.push_back(Hit(r.kind, r.sector));
    DropKnownStructTags(entries);
    ASSERT_EQ(entries.size(), std::size(rows));
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(entries[i].kind, rows[i].dropped ? STRUCT_NONE : rows[i].kind) << rows[i].sector;
    ClearDeepAnalysisLists();
}

// A lost-files folder with `count` files, as a parser leaves it.
void FillLost(PartInfo& v, uint32_t count)
{
    v.fileSystem = FS_FAT32;
    v.InitNodeTable();
    for (uint32_t i = 0; i < count; ++i) {
        FileNode n{};
        InitFileNode(NODE_ID_LOST, kv::W("f" + std::to_string(i) + ".txt"), &n);
        n.flags = 0; // a deleted file
        v.InsertNode(n, 0);
    }
    v.RebuildTree(1);
}

// Every file's parent, by name, and the names of the lost folder's children.
std::pair<std::map<WString, WString>, std::vector<WString>> Shape(PartInfo& v)
{
    std::map<WString, WString> parents;
    for (uint32_t id = NODE_ID_FIRST; id < v.NodeCount(); ++id)
        if (const FileNode* n = v.GetNode(id, 0); n && !n->IsDir())
            parents[WString(n->Name())] = WString(v.GetNode(n->parentId, 0)->Name());
    std::vector<uint32_t> kids;
    v.GetChildIds(v.GetNode(NODE_ID_LOST, 0), kids, 0);
    std::vector<WString> names;
    for (uint32_t k : kids)
        names.push_back(WString(v.GetNode(k, 0)->Name()));
    return {parents, names};
}

TEST(SplitLostFiles, GroupsOf300OrNothing)
{
    const struct {
        uint32_t files;
        std::vector<WString> folders; // empty: not split
        std::vector<size_t> sizes;
    } rows[] = {{300, {}, {}}, {301, {u"000", u"001"}, {300, 1}}, {700, {u"000", u"001", u"002"}, {300, 300, 100}}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.files);
        PartInfo v;
        FillLost(v, r.files);
        SplitLostFiles(v);
        const auto [parents, children] = Shape(v);
        ASSERT_EQ(parents.size(), r.files);
        if (r.folders.empty()) {
            EXPECT_EQ(children.size(), r.files);
            continue;
        }
        EXPECT_EQ(children, r.folders);
        std::map<WString, size_t> per;
        for (const auto& [file, parent] : parents)
            ++per[parent];
        for (size_t e = 0; e < r.folders.size(); ++e)
            EXPECT_EQ(per[r.folders[e]], r.sizes[e]) << kv::U8(r.folders[e]);
    }

    // No room for the third subfolder: the tree stays as it was, with no
    // file moved into a folder its parent does not list.
    PartInfo full;
    FillLost(full, 700);
    const auto before = Shape(full);
    SetNodeInsertLimit(full.NodeCount() + 1);
    SplitLostFiles(full);
    SetNodeInsertLimit(0);
    EXPECT_EQ(Shape(full), before);
    full.RebuildTree(0);
    EXPECT_EQ(Shape(full), before);
}

} // namespace
