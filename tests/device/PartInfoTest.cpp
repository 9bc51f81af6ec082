/*
 * Tests the partition record: its display name built from label, volume path and file-system name;
 * copies that share one node tree, while CopyTree gives a separate one; and the split of a scanned
 * volume into result trees by scan operation, either whole or limited to a chosen folder.
 * MakeVolume builds the shared fixture, a Photos folder holding one live and one deleted file, and
 * the tests rely on Photos getting id 6, live.jpg 7 and gone.jpg 8.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/Settings.h"
#include "device/PartInfo.h"

// Packed fields are compared by value (no reference to a misaligned member).
template <class T>
static T V(T v)
{
    return v;
}

namespace {

uint32_t AddFile(PartInfo& p, uint32_t parent, const char16_t* name, bool live)
{
    FileNode n{};
    InitFileNode(parent, name, &n);
    // A file without NODE_IN_USE counts as deleted, so only the deleted-files tree keeps it.
    n.flags = live ? NODE_IN_USE : 0;
    // These 100 bytes are what GetCheckedFileStats reports for one checked file.
    n.size = 100;
    return p.InsertNode(n, 1);
}

PartInfo MakeVolume()
{
    PartInfo p;
    p.name = u"Data (sdb1 NTFS)";
    p.fileSystem = FS_NTFS;
    p.InitNodeTable();
    p.AddDirNode(NODE_ID_ROOT, 0, u"Photos", 1);
    AddFile(p, 6, u"live.jpg", true);
    AddFile(p, 6, u"gone.jpg", false);
    p.RebuildTree(1);
    return p;
}

} // namespace

TEST(PartInfo, PartitionText)
{
    // A Windows path names its drive letter and a Unix path its last component, while an empty
    // path shows as "*". A 31-character label is kept but a 32-character one becomes empty.
    struct Case {
        const char16_t* label;
        const char16_t* volumePath;
        const char16_t* fs;
        const char16_t* expected;
    } cases[] = {
        {u"Data", u"\\\\.\\D:", u"NTFS", u"Data (D: NTFS)"},
        {u"Data", u"/dev/sdb1", u"FAT32", u"Data (sdb1 FAT32)"},
        {u"", u"/dev/sdb1", u"exFat", u" (sdb1 exFat)"},
        {u"Stick", u"", u"FAT32", u"Stick (* FAT32)"},
        {u"0123456789012345678901234567890", u"", u"NTFS", u"0123456789012345678901234567890 (* NTFS)"},
        {u"01234567890123456789012345678901", u"\\\\.\\E:", u"NTFS", u" (E: NTFS)"},
    };
    for (const Case& c : cases) {
        PartInfo p;
        p.label = c.label;
        p.volumePath = c.volumePath;
        p.fsName = c.fs;
        // Starting from "old" shows that FormatPartName replaces the string rather than appending
        // to it.
        WString out = u"old";
        FormatPartName(out, p);
        EXPECT_EQ(out, c.expected) << kv::U8(c.label);
    }
}

TEST(PartInfo, CopiesShareOneTreeAndCopyTreeMakesItsOwn)
{
    PartInfo a = MakeVolume();
    PartInfo b = a; // e.g. the current device copied from a list
    EXPECT_EQ(b.tree, a.tree);
    EXPECT_EQ(b.GetNode(7), a.GetNode(7));

    PartInfo deep;
    ASSERT_EQ(a.CopyTree(deep), 1);
    EXPECT_NE(deep.tree, a.tree);
    EXPECT_EQ(V(deep.name), V(a.name));

    // Freeing through one copy empties the shared tree for both: nothing dangles.
    b.FreeNodes();
    EXPECT_EQ(a.GetNode(7), nullptr);
    EXPECT_EQ(a.NodeCount(), 0u);
    ASSERT_NE(deep.GetNode(7), nullptr);
    EXPECT_EQ(deep.GetNode(7)->Name(), u"live.jpg");

    // A record that never built a tree answers null, 0 and 0 instead of failing.
    PartInfo noTree;
    EXPECT_EQ(noTree.GetNode(5), nullptr);
    EXPECT_EQ(noTree.CopyTree(deep), 0);
    EXPECT_EQ(noTree.CountLiveNodes(), 0u);
}

TEST(PartInfo, ScanResultsBySplit)
{
    struct Case {
        const char16_t* noPick;
        int scanOp;
        std::vector<int> picks; // pick kinds of the appended trees
    } cases[] = {
        {u"0", 1, {PICK_NORMAL, PICK_DELETED}},
        {u"0", 2, {PICK_DELETED}},
        {u"1", 2, {PICK_WHOLE}},
        {u"0", 5, {}}, // no recycle bin and nothing lost
    };
    for (const Case& c : cases) {
        const bool noPick = WString(c.noPick) == u"1";
        PartInfo v = MakeVolume();
        PartInfoList out;
        AddScanPart(c.scanOp, &v, &out, noPick);
        std::vector<int> picks;
        for (const PartInfo& p : out)
            picks.push_back(p.GetPickKind());
        EXPECT_EQ(picks, c.picks) << c.scanOp;
        for (const PartInfo& p : out)
            EXPECT_EQ(V(p.name), u"Data (sdb1 NTFS)");
    }

    // Normal tree keeps the live file, deleted tree the deleted one.
    PartInfo v = MakeVolume();
    PartInfoList out;
    AddScanPart(1, &v, &out, false);
    ASSERT_EQ(out.size(), 2u);
    uint32_t files = 0;
    uint64_t bytes = 0;
    // Checking node 7 (live.jpg) makes the stats report exactly one file of 100 bytes.
    out[0].GetNode(7)->flags |= NODE_CHECKED;
    EXPECT_EQ(GetCheckedFileStats(&out[0], files, bytes), 1);
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(out[0].GetNode(8), nullptr);
    EXPECT_NE(out[1].GetNode(8), nullptr);
}

TEST(PartInfo, FolderScanKeepsTheChosenFolder)
{
    PartInfo v = MakeVolume();
    v.mountPoint = u"/media/user/DATA";
    v.AddDirNode(NODE_ID_ROOT, 0, u"Music", 1);
    AddFile(v, 9, u"song.mp3", true);
    PartInfoList out;
    // The path is matched against mountPoint, so "/Photos" under it selects the Photos folder and
    // drops Music.
    AddScanPartByPath(1, &v, &out, u"/media/user/DATA/Photos", false);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].GetNode(9), nullptr); // Music is outside the folder
    EXPECT_NE(out[0].GetNode(7), nullptr);
    EXPECT_NE(out[1].GetNode(8), nullptr);

    PartInfo w = MakeVolume();
    w.mountPoint = u"/media/user/DATA";
    out.clear();
    // A folder that is not in the tree appends no result at all.
    AddScanPartByPath(1, &w, &out, u"/media/user/DATA/Nowhere", false);
    EXPECT_TRUE(out.empty());
}
