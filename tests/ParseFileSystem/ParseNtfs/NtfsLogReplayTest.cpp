// The replay of log facts onto node stores built in memory: files of reused
// records come back with their runs, deleted files regain lost sizes, parents
// whose record was reused are rebuilt from the log (never into a loop), and
// files placed by guesswork carry NODE_LOG_GUESS.
#include <gtest/gtest.h>

#include "ParseFileSystem/FsFixture.h"
#include "ParseFileSystem/ParseNtfs/LogReplay.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"

using namespace kv::ntfs;

namespace {

constexpr uint16_t kLiveDir = NODE_DIR | NODE_IN_USE, kLiveFile = NODE_IN_USE, kDeletedFile = 0;

struct NodeSpec {
    uint32_t id, parent;
    const char16_t* name;
    uint16_t flags;
    uint64_t size = 0, dataStart = 0;
};

void AddNode(PartInfo& p, const NodeSpec& s)
{
    FileNode n{};
    n.id = s.id;
    n.parentId = s.parent;
    n.SetName(s.name);
    n.flags = s.flags;
    n.size = s.size;
    n.dataStart = s.dataStart;
    n.type = kNoFileType;
    p.Tree().InsertNode(n, 0, FS_NTFS);
}

// A volume at sector 0 with 4 KiB clusters: the root and the given nodes.
PartInfo Volume(const std::vector<NodeSpec>& nodes)
{
    PartInfo p = fstest::NtfsMemoryVolume(0, 8, 1u << 22);
    AddNode(p, {5, 5, u".", kLiveDir});
    for (const NodeSpec& s : nodes)
        AddNode(p, s);
    return p;
}

LsnRecord Fact(LsnKind kind, uint32_t target, uint64_t lsn)
{
    LsnRecord r;
    r.kind = kind;
    r.target = target;
    r.lsn = lsn;
    return r;
}

LsnRecord Entry(LsnKind kind, uint32_t target, uint32_t parent, const char16_t* name, uint64_t lsn, bool folder = false,
                uint64_t size = 0)
{
    LsnRecord r = Fact(kind, target, lsn);
    r.parent = parent;
    r.name = name;
    r.flags = folder ? NODE_DIR : 0;
    r.size = size;
    r.nameSpace = NS_WIN32;
    return r;
}

LsnRecord Runs(LsnKind kind, uint32_t target, uint64_t lsn, std::vector<uint8_t> pairs, uint16_t attrOffset = 0x40)
{
    LsnRecord r = Fact(kind, target, lsn);
    r.pairs = std::move(pairs);
    r.attrOffset = attrOffset;
    return r;
}

LsnRecord Sizes(uint32_t target, uint64_t lsn, uint64_t size)
{
    LsnRecord r = Fact(LSN_SIZES, target, lsn);
    r.size = size;
    return r;
}

LogReplayReport Replay(PartInfo& part, std::vector<LsnRecord> facts)
{
    std::sort(facts.begin(), facts.end(), [](const LsnRecord& a, const LsnRecord& b) { return a.lsn < b.lsn; });
    std::atomic<int> run{0};
    LogReplayReport rep;
    ApplyLsnRecords(&run, part, std::move(facts), {}, rep);
    return rep;
}

std::vector<const FileNode*> Named(const PartInfo& part, std::u16string_view name)
{
    std::vector<const FileNode*> out;
    for (uint32_t id = 1; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id, 0); n && n->Name() == name)
            out.push_back(n);
    return out;
}

// "folder/…/name" up to the root; "<lost>/…" when the chain ends in the
// lost-files folder, "<loop>" when it never ends.
std::string PathOf(const PartInfo& part, const FileNode* n)
{
    std::string path = kv::U8(WString(n->Name()));
    uint32_t id = n->parentId;
    for (int steps = 0; steps < 64; ++steps) {
        if (id == NODE_ID_ROOT)
            return path;
        if (id == NODE_ID_LOST)
            return "<lost>/" + path;
        const FileNode* p = part.GetNode(id, 0);
        if (!p)
            return "<missing>/" + path;
        path = kv::U8(WString(p->Name())) + "/" + path;
        id = p->parentId;
    }
    return "<loop>";
}

std::vector<std::pair<uint64_t, uint64_t>> ClusterRuns(const PartInfo& part, const FileNode* n)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    NtfsVolume vol;
    std::vector<NtfsRun> runs;
    if (n->fragments && VolumeFromPart(part, vol) &&
        DecodeRunList(Bytes(n->fragments, n->runInfo), vol.Geo(), runs))
        for (const NtfsRun& r : runs)
            out.emplace_back(r.lcn, r.clusterCount);
    return out;
}

using Runs_ = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(LogReplay, ReusedRecordsGiveBackTheirFilesAndDeletedFilesTheirSizes)
{
    PartInfo part = Volume({{64, 5, u"docs", kLiveDir},
                            {70, 5, u"new.txt", kLiveFile | NODE_RESIDENT, 10},
                            {71, 64, u"lost.bin", kDeletedFile}});
    const LogReplayReport rep = Replay(
        part, {
                  // Record 70 held old.doc (two runs, then a third appended
                  // eight bytes into the pairs) before new.txt took it.
                  Entry(LSN_INDEX_ADD, 70, 64, u"old.doc", 10),
                  Runs(LSN_RUNS, 70, 11, {0x31, 0x02, 0x00, 0x01, 0x00, 0x11, 0x03, 0x10}),
                  Runs(LSN_RUNS, 70, 12, {0x11, 0x01, 0x08, 0x00}, 0x48),
                  Sizes(70, 13, 9000),
                  Entry(LSN_INDEX_DELETE, 70, 64, u"old.doc", 14),
                  Fact(LSN_RECORD_ALLOCATED, 70, 20),
                  Entry(LSN_INDEX_ADD, 70, 5, u"new.txt", 21),
                  // lost.bin's record kept its name but not its size.
                  Entry(LSN_INDEX_ADD, 71, 64, u"lost.bin", 30),
                  Runs(LSN_CLUSTERS_SET, 71, 31, {0x11, 0x02, 0x50}),
                  Sizes(71, 32, 5000),
              });
    const auto old = Named(part, u"old.doc");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(PathOf(part, old[0]), "docs/old.doc");
    EXPECT_EQ(old[0]->Kind(), NODE_KIND_DELETED_FILE);
    EXPECT_EQ(uint64_t(old[0]->size), 9000u);
    EXPECT_EQ(ClusterRuns(part, old[0]), (Runs_{{256, 2}, {272, 3}, {280, 1}}));
    EXPECT_FALSE(old[0]->flags & NODE_LOG_GUESS);
    EXPECT_EQ(uint64_t(old[0]->dataStart), 256u * 8);
    EXPECT_EQ(Named(part, u"new.txt").size(), 1u);

    const FileNode* lost = part.GetNode(71, 0);
    EXPECT_EQ(uint64_t(lost->size), 5000u);
    EXPECT_EQ(ClusterRuns(part, lost), (Runs_{{0x50, 2}}));
    EXPECT_EQ(Named(part, u"lost.bin").size(), 1u);
    EXPECT_EQ(rep.filesAdded, 1u);
    EXPECT_EQ(rep.sizesFilled, 1u);
}

TEST(LogReplay, ParentsWhoseRecordWasReusedAreRebuiltWithoutLoops)
{
    const LsnRecord firstFolder = Entry(LSN_INDEX_ADD, 66, 5, u"First", 5, true);
    struct Case {
        const char* what;
        std::vector<NodeSpec> nodes; // besides the root and the deleted file 80 in record 66
        std::vector<LsnRecord> facts;
        std::string path;            // of the deleted file afterwards
    } cases[] = {
        {"the folder the record held after the file's entry",
         {{66, 5, u"other.txt", kLiveFile}},
         {firstFolder, Entry(LSN_INDEX_ADD, 80, 66, u"a.txt", 20), Fact(LSN_RECORD_ALLOCATED, 66, 24),
          Entry(LSN_INDEX_ADD, 66, 5, u"Second", 25, true), Fact(LSN_RECORD_ALLOCATED, 66, 40),
          Entry(LSN_INDEX_ADD, 66, 5, u"other.txt", 41)},
         "Second/a.txt"},
        {"the last folder the record held",
         {{66, 5, u"other.txt", kLiveFile}},
         {firstFolder, Fact(LSN_RECORD_ALLOCATED, 66, 40), Entry(LSN_INDEX_ADD, 66, 5, u"other.txt", 41)},
         "First/a.txt"},
        {"a rebuilt folder inside a rebuilt folder",
         {{66, 5, u"other.txt", kLiveFile}, {67, 5, u"other2.txt", kLiveFile}},
         {Entry(LSN_INDEX_ADD, 67, 5, u"Top", 3, true), Entry(LSN_INDEX_ADD, 66, 67, u"Inner", 5, true),
          Entry(LSN_INDEX_DELETE, 66, 67, u"Inner", 30, true), Entry(LSN_INDEX_DELETE, 67, 5, u"Top", 35, true),
          Fact(LSN_RECORD_ALLOCATED, 66, 40), Entry(LSN_INDEX_ADD, 66, 5, u"other.txt", 41),
          Fact(LSN_RECORD_ALLOCATED, 67, 42), Entry(LSN_INDEX_ADD, 67, 5, u"other2.txt", 43)},
         "Top/Inner/a.txt"},
        {"no folder ever held the record",
         {{66, 5, u"other.txt", kLiveFile}},
         {Entry(LSN_INDEX_ADD, 66, 5, u"older.txt", 5), Fact(LSN_RECORD_ALLOCATED, 66, 40),
          Entry(LSN_INDEX_ADD, 66, 5, u"other.txt", 41)},
         "<lost>/a.txt"},
        {"a folder that names itself as its parent",
         {{66, 5, u"other.txt", kLiveFile}},
         {Entry(LSN_INDEX_ADD, 66, 66, u"Self", 5, true), Fact(LSN_RECORD_ALLOCATED, 66, 40),
          Entry(LSN_INDEX_ADD, 66, 5, u"other.txt", 41)},
         "<lost>/Self/a.txt"},
        {"two folders that name each other",
         {{66, 5, u"other.txt", kLiveFile}, {67, 5, u"other2.txt", kLiveFile}},
         {Entry(LSN_JOURNAL_DELETE, 66, 67, u"A", 7, true), Entry(LSN_JOURNAL_DELETE, 67, 66, u"B", 7, true)},
         "<lost>/B/A/a.txt"},
        {"a folder that exists keeps its files",
         {{66, 5, u"$RECYCLE.BIN", kLiveDir}},
         {Entry(LSN_INDEX_ADD, 66, 5, u"Elsewhere", 30, true)},
         "$RECYCLE.BIN/a.txt"},
    };
    for (const Case& c : cases) {
        PartInfo part = Volume(c.nodes);
        AddNode(part, {80, 66, u"a.txt", kDeletedFile});
        Replay(part, c.facts);
        EXPECT_EQ(PathOf(part, part.GetNode(80, 0)), c.path) << c.what;
    }
}

// The records from 70 on could not be read: the files listed from the
// records before them still name record 70, the folder Photos, as their
// parent. A folder rebuilt from the log takes an id no file names, so they
// are not listed under it, and their own folder comes back from the log too.
TEST(LogReplay, FoldersRebuiltAfterUnreadableTopRecordsTakeIdsNoFileNames)
{
    PartInfo part = Volume({{64, 5, u"other.txt", kLiveFile},
                            {65, 64, u"old.txt", kDeletedFile},
                            {66, 70, u"photo 1.jpg", kDeletedFile},
                            {67, 70, u"photo 2.jpg", kDeletedFile},
                            {69, 70, u"photo 3.jpg", kLiveFile}});
    ASSERT_EQ(part.NodeCount(), 70u);
    Replay(part, {Entry(LSN_INDEX_ADD, 64, 5, u"Old", 5, true), Entry(LSN_INDEX_ADD, 70, 5, u"Photos", 6, true),
                  Fact(LSN_RECORD_ALLOCATED, 64, 40), Entry(LSN_INDEX_ADD, 64, 5, u"other.txt", 41)});
    const std::pair<uint32_t, std::string> expected[] = {
        {65, "Old/old.txt"},
        {66, "Photos/photo 1.jpg"},
        {67, "Photos/photo 2.jpg"},
        // A live file keeps its parent record: the parse lists it with the
        // lost files.
        {69, "<missing>/photo 3.jpg"},
    };
    for (const auto& [id, path] : expected)
        EXPECT_EQ(PathOf(part, part.GetNode(id, 0)), path);
}

TEST(LogReplay, FilesPlacedByGuessworkAreMarked)
{
    PartInfo part = Volume({{999, 5, u"prev.bin", kLiveFile, 12288, 80000}});
    LsnRecord tiny = Entry(LSN_NODE_IMAGE, 1500, 5, u"tiny.txt", 12, false, 100);
    tiny.flags = NODE_RESIDENT;
    Replay(part, {
                     Entry(LSN_INDEX_ADD, 1000, 5, u"ghost.dat", 10, false, 10000),
                     Entry(LSN_INDEX_ADD, 12, 5, u"early.txt", 11, false, 500),
                     tiny,
                     Entry(LSN_INDEX_ADD, 2000, 5, u"far.bin", 13, false, 4096),
                 });
    struct Case {
        const char16_t* name;
        Runs_ runs; // clusters of the guessed place
    } cases[] = {
        {u"ghost.dat", {{10003, 3}}}, // after record 999's three clusters at sector 80,000
        {u"early.txt", {}},           // too low a record to guess from neighbours
        {u"tiny.txt", {}},            // its data lived in the record, which is gone
        {u"far.bin", {{16, 1}}},      // no neighbour: 128 sectors into the volume
    };
    for (const Case& c : cases) {
        const auto found = Named(part, c.name);
        ASSERT_EQ(found.size(), 1u) << kv::U8(c.name);
        EXPECT_TRUE(found[0]->flags & NODE_LOG_GUESS) << kv::U8(c.name);
        EXPECT_FALSE(found[0]->flags & NODE_RESIDENT) << kv::U8(c.name);
        EXPECT_EQ(ClusterRuns(part, found[0]), c.runs) << kv::U8(c.name);
    }
}

} // namespace
