// What the volume says of deleted files' data: a place named with certainty
// wins over a guess, the file written later holds a cluster two name and the
// run it starts in, a cluster the volume uses now is nobody's deleted data,
// and a file whose last sector holds more than it, where the unlocated part
// of a later file can reach, was written over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/DeletedData.h"
#include "device/PartInfo.h"

namespace {

// A file system of the test's own: a deleted node's place is its first
// cluster (runInfo) and size / 1024 clusters, the first dataStart of them
// named with certainty; NODE_FAT_CHAIN says the rest is not where assumed;
// NODE_NO_THUMB says its last sector holds data past its end.
constexpr int kTestFs = 30;
std::vector<uint64_t> g_used; // clusters in use

bool TestUseMap(const PartInfo&, DevHandle&, kv::VolumeUseMap& out)
{
    out.clusterBytes = 1024;
    out.used.assign(4, 0);
    for (uint64_t c : g_used)
        out.used[c / 64] |= uint64_t{1} << (c % 64);
    return true;
}

bool TestPlace(const PartInfo&, DevHandle&, const FileNode& node, kv::DeletedPlace& out)
{
    const uint64_t size = node.size;
    out.spans.push_back({node.runInfo, size / 1024});
    out.certain = node.dataStart;
    out.restUnknown = (node.flags & NODE_FAT_CHAIN) != 0;
    out.written = kv::WrittenTime(node);
    return true;
}

bool TestDataPastEnd(const PartInfo&, DevHandle&, const FileNode& node) { return (node.flags & NODE_NO_THUMB) != 0; }

struct File {
    const char16_t* name;
    uint32_t first, clusters, certain, time;
    bool restUnknown = false;
    const char16_t* verdict = u""; // expected
    bool pastEnd = false;          // its last sector holds data past its end
};

struct Case {
    const char* what;
    std::vector<uint64_t> used;
    std::vector<File> files;
};

TEST(DeletedData, EvidenceWinsOverGuessesAndTheLaterWriterHoldsWhatTwoName)
{
    kv::RegisterDeletedDataOps(kTestFs, {TestUseMap, TestPlace, TestDataPastEnd});
    const std::u16string overwritten = u"overwritten in part by another file";
    const Case cases[] = {
        {"free, named by nobody else: whole", {}, {{u"a", 10, 8, 8, 100}}},
        {"a cluster in use now", {14}, {{u"a", 10, 8, 8, 100, false, overwritten.c_str()}}},
        {"two records name one cluster: the later holds it",
         {},
         {{u"old", 10, 8, 8, 100, false, overwritten.c_str()}, {u"new", 16, 4, 4, 200}}},
        {"... and at the same time nobody can tell",
         {},
         {{u"a", 10, 8, 8, 100, false, overwritten.c_str()}, {u"b", 16, 4, 4, 100, false, overwritten.c_str()}}},
        {"a certain first cluster ends another's assumed run, older or not",
         {},
         {{u"fragmented", 10, 20, 1, 200, false, u"its data after 5 KB could not be located"},
          {u"inside", 15, 3, 1, 100}}},
        {"an assumed run meets a cluster in use",
         {13},
         {{u"a", 10, 8, 1, 100, false, u"its data after 3 KB could not be located"}}},
        {"an entry that says its data is not one run",
         {},
         {{u"chain", 10, 8, 2, 100, true, u"its data after 2 KB could not be located"}}},
        {"two assumed runs over one cluster",
         {},
         {{u"a", 10, 8, 0, 100, false, u"its data after 4 KB could not be located"},
          {u"b", 14, 4, 0, 300, false, u"its data could not be located; what its entry points to was kept"}}},
        {"a file written later from the same start, longer: the older one is written over and cuts nothing",
         {},
         {{u"old", 10, 8, 1, 100, false, overwritten.c_str()}, {u"new", 10, 12, 1, 200}}},
        {"... shorter, and another written after it inside the older one's run",
         {},
         {{u"old", 10, 8, 1, 100, false, overwritten.c_str()},
          {u"shorter", 10, 4, 1, 200},
          {u"inside", 14, 6, 1, 300}}},
        {"a file written later that starts inside an older one's run",
         {},
         {{u"old", 10, 20, 1, 100, false, overwritten.c_str()}, {u"inside", 15, 10, 1, 200}}},
        {"a later run over an older file's start: it went round it, or over it",
         {},
         {{u"later", 10, 12, 1, 200, false, u"its data after 3 KB could not be located"}, {u"older", 13, 4, 1, 100}}},
        {"a later file went on unlocated before a file with more than it in its last sector",
         {13},
         {{u"later", 10, 30, 1, 200, false, u"its data after 3 KB could not be located"},
          {u"over", 20, 4, 1, 100, false, overwritten.c_str(), true},
          {u"clean end", 30, 4, 1, 100},
          {u"before it", 5, 2, 1, 100, false, u"", true},
          {u"written after it", 40, 4, 1, 300, false, u"", true},
          // 35 free clusters nobody names lie before it: the 27 left fit there.
          {u"beyond its reach", 60, 4, 1, 100, false, u"", true}}},
        {"... or left less than the file's own run before its last cluster",
         {13},
         {{u"later", 10, 8, 1, 200, false, u"its data after 3 KB could not be located"},
          {u"long", 14, 6, 1, 100, false, u"", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_used = c.used;
        PartInfo vol;
        vol.fileSystem = kTestFs;
        vol.InitNodeTable();
        std::vector<uint32_t> ids;
        for (const File& f : c.files) {
            FileNode n{};
            InitFileNode(NODE_ID_ROOT, f.name, &n);
            n.runInfo = f.first;
            n.size = uint64_t(f.clusters) * 1024;
            n.dataStart = f.certain;
            n.createTime = f.time;
            n.modifyTime = f.time / 2;
            n.flags = uint16_t((f.restUnknown ? NODE_FAT_CHAIN : 0) | (f.pastEnd ? NODE_NO_THUMB : 0));
            ids.push_back(vol.InsertNode(n, 1));
        }
        DevHandle dev;
        const kv::DeletedDataCheck check(vol, dev);
        ASSERT_TRUE(check.Known());
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(check.Verdict(ids[i], vol, dev), std::u16string(c.files[i].verdict)) << kv::U8(c.files[i].name);
    }
    kv::RegisterDeletedDataOps(kTestFs, {});
}

} // namespace
