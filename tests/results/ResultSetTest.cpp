// The result set: fixed entries, pruning, entry texts and the notifications
// its views receive.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "config/CfgTable.h"
#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

// The views and main window all log into one shared vector, so the tests check the order of
// delivery across views. log is declared before the views because each view holds a reference to
// it. The set comes last, so it is destroyed first, before the views it points to.
class ResultSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpResultConfig(settings, options);
        set.RegisterView(&tree);
        set.RegisterView(&list);
        set.RegisterView(&thumbs);
        set.SetMainWindow(&main);
    }

    std::vector<std::string> log;
    RecordingView tree{"tree", log}, list{"list", log}, thumbs{"thumbs", log}, main{"main", log};
    ScopedSettings settings;
    ScopedOptions options;
    ResultSet set;
};

// Two files, one inside a folder, so entry texts read "(2 Files)".
TreeBuilder SmallVolume()
{
    TreeBuilder b(FS_NTFS, u"Data");
    uint32_t docs = b.Dir(NODE_ID_ROOT, u"docs");
    b.File(docs, u"a.txt", 100);
    b.File(NODE_ID_ROOT, u"b.jpg", 2048, 44);
    return b;
}

TEST_F(ResultSetTest, ResetMakesTheFixedEntries)
{
    // A second argument of 1 makes Reset tell the views; the tests that reset with 0 see no event
    // from Reset. The main window gets no PART event.
    set.Reset(nullptr, 1);
    EXPECT_EQ(set.EntryCount(), 4u);
    WString text;
    ASSERT_EQ(set.GetEntryText(RESULT_ENTRY_FINDFILE, text), 1);
    EXPECT_EQ(kv::U8(text), "00 FindFile   (0 Files)");
    // Entry 7 does not exist yet, and an entry number with RESULT_VIEW_FLAG set has no text.
    EXPECT_EQ(set.GetEntryText(7, text), 0);
    EXPECT_EQ(set.GetEntryText(RESULT_VIEW_FLAG | 3, text), 0);
    EXPECT_EQ(set.GetMode(), RESULT_MODE_PATH);
    EXPECT_EQ(log, (std::vector<std::string>{"tree:PART(3,0)", "list:PART(3,0)", "thumbs:PART(3,0)"}));
}

// Each added volume takes the next entry number from RESULT_ENTRY_FIRST_PART on. A volume with no
// label is named by its pick kind and file system instead.
TEST_F(ResultSetTest, EntryTextNamesPickKindAndFileSystem)
{
    set.Reset(nullptr, 0);
    struct Case {
        const char16_t* label;
        int fs;
        int pick;
        const char* text;
    } cases[] = {
        {u"Data", FS_NTFS, PICK_WHOLE, "01 Data   (2 Files)"},
        {u"", FS_FAT32, PICK_DELETED, "02  DelFile FAT32  (2 Files)"},
        {u"", FS_EXFAT_REBUILT, PICK_NORMAL, "03  NormalFile Exfat  (2 Files)"},
    };
    uint32_t entry = RESULT_ENTRY_FIRST_PART;
    for (const Case& c : cases) {
        TreeBuilder b = SmallVolume();
        b.part().label = c.label;
        b.part().fileSystem = c.fs;
        b.part().Tree().pickKind = c.pick;
        ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
        WString text;
        set.GetEntryText(entry, text);
        EXPECT_EQ(kv::U8(text), c.text);
        // The root carries the entry text.
        EXPECT_EQ(kv::U8(set.GetNode(entry, NODE_ID_ROOT)->Name()), c.text);
        ++entry;
    }
}

// The main window gets SHOW for the first volume only while nothing has been found. After a scan
// find it has already had SHOW along with the views' FILES events, so adding the volume sends
// none.
TEST_F(ResultSetTest, FirstPartitionShowsTheViewsOnlyWhileNoFindsExist)
{
    for (bool withFinds : {false, true}) {
        log.clear();
        set.Reset(nullptr, 0);
        if (withFinds) {
            set.AddScanFind(5000, 1234, 44, nullptr);
            EXPECT_EQ(log, (std::vector<std::string>{"tree:FILES(0,0)", "list:FILES(0,0)", "thumbs:FILES(0,0)",
                                                     "main:SHOW(0,0)"}));
            log.clear();
        }
        TreeBuilder b = SmallVolume();
        ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 1), 1);
        std::vector<std::string> want{"tree:PART(4,0)", "list:PART(4,0)", "thumbs:PART(4,0)"};
        if (!withFinds)
            want.push_back("main:SHOW(0,0)");
        EXPECT_EQ(log, want) << "with finds: " << withFinds;
    }
}

// The view passed as sender is skipped: list toggled, so only tree and thumbs get CHECK. A view
// reporting itself dead and one that was unregistered are both passed over, for notifications and
// for posts alike.
TEST_F(ResultSetTest, SenderIsExcludedAndDeadOrUnregisteredViewsHearNothing)
{
    set.Reset(nullptr, 0);
    TreeBuilder b = SmallVolume();
    set.AddPartResultChecked(nullptr, b.part(), 0);
    log.clear();

    ASSERT_EQ(set.ToggleCheck(&list, 4, NODE_ID_ROOT), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"tree:CHECK(4,5)", "thumbs:CHECK(4,5)"}));

    log.clear();
    tree.alive = false;
    set.UnregisterView(&thumbs);
    set.NotifyViews(nullptr, WM_VIEW_MODE_CHANGED, 1, 0);
    set.PostToViews(4, 6);
    EXPECT_EQ(log, (std::vector<std::string>{"list:MODE(1,0)", "list:THUMB(4,6)"}));
}

TEST_F(ResultSetTest, OpenRenameAndNotifications)
{
    set.Reset(nullptr, 0);
    TreeBuilder b = SmallVolume();
    set.AddPartResultChecked(nullptr, b.part(), 0);
    log.clear();
    // These ids rely on the builder numbering the folder and then its file right after the root.
    const uint32_t docs = 6, file = 7;
    // Only a folder can be opened, and the open goes to all three views because no sender is
    // given.
    EXPECT_EQ(set.OpenFolder(4, file), 0);
    EXPECT_EQ(set.OpenFolder(4, docs), 1);
    // An empty name or an unknown id is refused. A successful rename tells every view except the
    // sender, tree.
    EXPECT_EQ(set.RenameNode(4, file, u"", &tree), 0);
    EXPECT_EQ(set.RenameNode(4, 999, u"x", &tree), 0);
    EXPECT_EQ(set.RenameNode(4, file, u"renamed.txt", &tree), 1);
    EXPECT_EQ(kv::U8(set.GetNode(4, file)->Name()), "renamed.txt");
    EXPECT_EQ(log, (std::vector<std::string>{"tree:OPEN(4,6)", "list:OPEN(4,6)", "thumbs:OPEN(4,6)",
                                             "list:RENAMED(4,7)", "thumbs:RENAMED(4,7)"}));
}

// Pruning: empty folders go, files of types that are not shown go, and a
// tree left without files is refused.
TEST_F(ResultSetTest, PruningKeepsFoldersThatLeadToShownFiles)
{
    // The empty folder is dropped, while outer and inner stay because they lead to x.txt.
    set.Reset(nullptr, 0);
    TreeBuilder b(FS_NTFS, u"V");
    const uint32_t empty = b.Dir(NODE_ID_ROOT, u"empty");
    const uint32_t deep = b.Dir(b.Dir(NODE_ID_ROOT, u"outer"), u"inner");
    const uint32_t f = b.File(deep, u"x.txt", 10);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    std::vector<uint32_t> top;
    set.GetChildren(4, NODE_ID_ROOT, top, 0);
    EXPECT_EQ(std::count(top.begin(), top.end(), empty), 0);
    EXPECT_EQ(top.size(), 1u);
    ASSERT_NE(set.GetNode(4, f), nullptr);
    // The unary plus makes the count print as a number if the check fails.
    EXPECT_EQ(+set.GetNode(4, NODE_ID_ROOT)->filesBelow, 1);

    TreeBuilder none(FS_NTFS, u"E");
    none.Dir(NODE_ID_ROOT, u"only-folders");
    // A tree left with only folders is refused, and the entry count stays at the four fixed
    // entries plus the first volume.
    EXPECT_EQ(set.AddPartResultChecked(nullptr, none.part(), 0), 0);
    EXPECT_EQ(set.EntryCount(), 5u);
}

TEST_F(ResultSetTest, ShowAllFileOffKeepsOnlyPhotoAndVideoTypesInFragmentMode)
{
    // Product code x05 limits the results to photos and videos.
    settings.Soft(u"Key", u"105");
    // With showAllFile off, a tree holding only type-161 files is refused; turning the option on
    // again lets the same tree in.
    options.Set(&kv::EngineOptions::showAllFile, false);
    set.Reset(nullptr, 0);
    TreeBuilder docs(FS_NTFS, u"D");
    docs.File(NODE_ID_ROOT, u"a.txt", 10, 161);
    EXPECT_EQ(set.AddPartResultChecked(nullptr, docs.part(), 0), 0);
    options.Set(&kv::EngineOptions::showAllFile, true);
    TreeBuilder again(FS_NTFS, u"D");
    again.File(NODE_ID_ROOT, u"a.txt", 10, 161);
    EXPECT_EQ(set.AddPartResultChecked(nullptr, again.part(), 0), 1);
}

// The scan trees replace the set. The found-files tree becomes the FindFile entry, the volume adds
// the fifth entry, and the FAT32 tree with no files adds none.
TEST_F(ResultSetTest, ScanResultsReplaceTheSetAndEntryThree)
{
    set.Reset(nullptr, 0);
    TreeBuilder found(FS_FOUND_FILES, u"F");
    found.File(NODE_ID_ROOT, u"3e8.jpg", 10, 44);
    TreeBuilder empty(FS_FAT32, u"E");
    PartInfoList trees{SmallVolume().part(), found.part(), empty.part()};
    log.clear();
    set.SetScanResults(nullptr, trees);
    EXPECT_EQ(set.EntryCount(), 5u);
    PartInfo e3;
    ASSERT_EQ(set.GetEntry(RESULT_ENTRY_FINDFILE, e3), 1);
    EXPECT_EQ(e3.fileSystem, FS_FOUND_FILES);
    EXPECT_EQ(e3.FileCount(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"tree:READY(4,0)", "list:READY(4,0)", "thumbs:READY(4,0)"}));
}

TEST_F(ResultSetTest, CountRebuiltVideos)
{
    set.Reset(nullptr, 0);
    uint32_t count = 7;
    // count starts at 7 to show the call zeroes it even when there are no scan results.
    EXPECT_EQ(set.CountRebuiltVideos(count, 67), 0);
    EXPECT_EQ(count, 0u);
    TreeBuilder found(FS_FOUND_FILES, u"F");
    const uint32_t mov = found.Dir(NODE_ID_ROOT, u"mov");
    found.File(mov, u"a.mov", 10, 67);
    const uint32_t rebuilt = found.File(mov, u"b.mov", 10, 67);
    FileNode* n = found.part().GetNode(rebuilt);
    n->flags = n->flags | NODE_OWN_RUNS;
    PartInfoList trees{found.part()};
    set.SetScanResults(nullptr, trees);
    // Only the .mov carrying NODE_OWN_RUNS counts as rebuilt.
    EXPECT_EQ(set.CountRebuiltVideos(count, mov), 1);
    EXPECT_EQ(count, 1u);
}

// Finds arrive on a worker while the interface thread reads: the lock keeps
// every read consistent (run under the sanitizers).
TEST_F(ResultSetTest, FindsAddedOnAWorkerWhileAReaderWalks)
{
    // The recording views are removed so the worker never writes to the unsynchronised log vector.
    set.UnregisterView(&tree);
    set.UnregisterView(&list);
    set.UnregisterView(&thumbs);
    set.Reset(nullptr, 0);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 3000; ++i)
            set.AddScanFind(1000 + static_cast<uint64_t>(i) * 8, 4096, 44, nullptr);
        done = true;
    });
    size_t lastSeen = 0;
    while (!done) {
        // The guard is held for the whole pass, so every listed id still resolves and the list
        // never shrinks between passes.
        ResultSet::ReadGuard g(set);
        std::vector<uint32_t> ids;
        set.GetChildren(RESULT_ENTRY_FINDFILE, NODE_ID_ROOT, ids, 0);
        for (uint32_t id : ids)
            ASSERT_NE(set.GetNode(RESULT_ENTRY_FINDFILE, id), nullptr);
        EXPECT_GE(ids.size(), lastSeen);
        lastSeen = ids.size();
    }
    worker.join();
    PartInfo e3;
    set.GetEntry(RESULT_ENTRY_FINDFILE, e3);
    EXPECT_EQ(e3.FileCount(), 3000u);
}

} // namespace
