// The classified views by type and by date.
#include <gtest/gtest.h>

#include <map>

#include "Base/WorkCount.h"
#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

constexpr uint32_t kByType = RESULT_VIEW_FLAG | 0, kByCreate = RESULT_VIEW_FLAG | 1, kByFix = RESULT_VIEW_FLAG | 2;

class ResultViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetUpResultConfig(settings, options);
        set.Reset(nullptr, 0);
    }

    std::vector<uint32_t> Children(uint32_t view, uint32_t link)
    {
        std::vector<uint32_t> ids;
        set.GetViewChildren(view, link, ids, 0);
        return ids;
    }
    std::string Name(uint32_t view, uint32_t link)
    {
        const FileNode* n = set.GetNode(view, link);
        return n ? kv::U8(n->Name()) : "<none>";
    }

    ScopedSettings settings;
    ScopedOptions options;
    ResultSet set;
};

TEST_F(ResultViewsTest, FilesAppearUnderTheirTypeAndDateFolders)
{
    TreeBuilder b(FS_NTFS, u"V");
    const uint32_t photo = b.File(NODE_ID_ROOT, u"p.jpg", 100, 44, Date(2019, 5, 4), Date(2020, 1, 2));
    b.File(NODE_ID_ROOT, u"late.jpg", 1, 44, Date(2021, 1, 1), 0);
    b.File(NODE_ID_ROOT, u"early.jpg", 1, 44, Date(2018, 12, 31), 0);
    const uint32_t word = b.File(NODE_ID_ROOT, u"w.doc", 7, 36, 0, Date(2020, 1, 2));
    b.File(NODE_ID_ROOT, u"w.docx", 8, 37);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);

    // By creation date: years in ascending order whatever the arrival order.
    EXPECT_EQ(Children(kByCreate, NODE_ID_ROOT), (std::vector<uint32_t>{2018, 2019, 2021}));
    const uint32_t may = 2019 * 12 + 4 - 21720, day4 = 3 + 2019 * 372 + 4 * 31 - 733800;
    EXPECT_EQ(Name(kByCreate, 2019), "2019 Year");
    EXPECT_EQ(Children(kByCreate, 2019), (std::vector<uint32_t>{may}));
    EXPECT_EQ(Name(kByCreate, may), "05 Month");
    EXPECT_EQ(Children(kByCreate, may), (std::vector<uint32_t>{day4}));
    EXPECT_EQ(Name(kByCreate, day4), "04 Day");
    const std::vector<uint32_t> files = Children(kByCreate, day4);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(set.GetNode(kByCreate, files[0]), set.GetNode(4, photo));

    // A file without a creation time is shown by its modification date only.
    const uint32_t jan2 = 1 + 2020 * 372 + 0 - 733800;
    EXPECT_EQ(Children(kByFix, jan2).size(), 2u);
    std::vector<uint32_t> path;
    EXPECT_EQ(set.GetViewPath(kByFix, jan2, path), 1);
    EXPECT_EQ(path, (std::vector<uint32_t>{jan2, 2020 * 12 - 21720, 2020, NODE_ID_ROOT}));

    // Word documents gather in folder 172, under the documents category.
    const std::vector<uint32_t> wordFiles = Children(kByType, 172);
    ASSERT_EQ(wordFiles.size(), 2u);
    EXPECT_EQ(set.GetNode(kByType, wordFiles[0]), set.GetNode(4, word));
    EXPECT_EQ(Children(kByType, 36).size(), 0u);

    // Counts: the view folders and the entry texts.
    EXPECT_EQ(+set.GetNode(kByType, 172)->filesBelow, 2);
    EXPECT_EQ(+set.GetNode(kByType, 172)->size, 15u);
    WString text;
    set.GetEntryText(kByType, text);
    EXPECT_EQ(kv::U8(text), "00  ByType     (5 Files)");
    set.GetEntryText(kByCreate, text);
    EXPECT_EQ(kv::U8(text), "01  ByCreate     (3 Files)");

    // Runs through a view reach the partition's file; a view index of 3 or
    // more names nothing.
    std::vector<FileRun> runs;
    RegisterNodeRunsReader(FS_NTFS, [](const PartInfo&, const FileNode& n, std::vector<FileRun>& out) {
        out.assign(1, FileRun{0, 0, n.dataStart, 1});
        return 1;
    });
    EXPECT_EQ(set.GetFileRuns(kByCreate, files[0], runs), 1);
    EXPECT_EQ(set.GetFileRuns(RESULT_VIEW_FLAG | 3, files[0], runs), 0);
    RegisterNodeRunsReader(FS_NTFS, nullptr);
}

// Every folder of the three views with its totals and each view's entry
// text (which carries its file count).
std::map<std::pair<uint32_t, uint32_t>, std::pair<int32_t, uint64_t>> ViewTotals(ResultSet& set,
                                                                                std::vector<std::string>& texts)
{
    std::map<std::pair<uint32_t, uint32_t>, std::pair<int32_t, uint64_t>> out;
    texts.clear();
    for (uint32_t view : {kByType, kByCreate, kByFix}) {
        WString text;
        set.GetEntryText(view, text);
        texts.push_back(kv::U8(text));
        std::vector<uint32_t> todo{NODE_ID_ROOT};
        while (!todo.empty()) {
            const uint32_t link = todo.back();
            todo.pop_back();
            const FileNode* n = set.GetNode(view, link);
            if (n) {
                const int32_t files = n->filesBelow; // packed fields: copied out
                const uint64_t size = n->size;
                out[{view, link}] = {files, size};
            }
            std::vector<uint32_t> folders;
            set.GetViewChildren(view, link, folders, 1);
            todo.insert(todo.end(), folders.begin(), folders.end());
        }
    }
    return out;
}

// Each added volume is counted into the view folders as its files are
// linked: the work grows with the files added, not with the volumes times
// all the files before them, and the totals are those of a full recount.
TEST_F(ResultViewsTest, AddingVolumesCostsTheirOwnFiles)
{
    auto addVolumes = [&](int volumes) {
        set.Reset(nullptr, 0);
        kv::ResetWork();
        for (int v = 0; v < volumes; ++v) {
            TreeBuilder b(FS_NTFS, u"V");
            const uint32_t dir = b.Dir(NODE_ID_ROOT, u"DCIM");
            for (int i = 0; i < 40; ++i)
                b.File(i % 2 ? dir : NODE_ID_ROOT, i % 3 ? u"p.jpg" : u"w.doc", 100 + i, i % 3 ? 44 : 36,
                       Date(2019, 5, 1 + i % 28), i % 5 ? Date(2020, 1 + i % 12, 2) : 0);
            EXPECT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
        }
        return kv::WorkDone(kv::Work::ViewCountSteps);
    };
    const uint64_t work20 = addVolumes(20);
    std::vector<std::string> texts, recounted;
    const auto totals = ViewTotals(set, texts);
    set.RecountViews(nullptr);
    EXPECT_EQ(ViewTotals(set, recounted), totals);
    EXPECT_EQ(recounted, texts);
    EXPECT_EQ(texts[0], "00  ByType     (800 Files)");
    const uint64_t work40 = addVolumes(40);
    EXPECT_LE(work40, 2 * work20 + 16);
}

TEST_F(ResultViewsTest, DayIdArithmeticOfOddDates)
{
    EXPECT_EQ(DayIdOfDate(Date(1990, 13, 5)), DayIdOfDate(Date(1991, 1, 5)));
    EXPECT_EQ(DayIdOfDate(Date(1990, 5, 0)), DayIdOfDate(Date(1990, 4, 31)));
    EXPECT_EQ(DayIdOfDate(Date(1980, 1, 1)), kFirstDayId);
    EXPECT_EQ(DayIdOfDate(Date(2039, 12, 31)), kLastDayId);
    EXPECT_GT(DayIdOfDate(Date(2040, 1, 1)), kLastDayId);
    // Against the folder formula for every date the views hold.
    for (uint32_t y = 1980; y <= 2039; ++y)
        for (uint32_t m = 1; m <= 12; ++m)
            for (uint32_t d = 1; d <= 31; ++d)
                ASSERT_EQ(DayIdOfDate(Date(y, m, d)), (d - 1) + y * 372 + (m - 1) * 31 - 733800);
}

// Garbage dates of deleted entries (years past 2039, months 13-15) have day
// ids in the range of file-link ids. Such a file must get no date link, so
// no file is hung below another and no found file's size is overwritten.
TEST_F(ResultViewsTest, OutOfRangeDatesNeverTouchOtherFiles)
{
    TreeBuilder b(FS_NTFS, u"V");
    std::vector<uint32_t> ids;
    for (int i = 0; i < 1400; ++i)
        ids.push_back(b.File(NODE_ID_ROOT, u"f.txt", 1000 + static_cast<uint64_t>(i), 161, Date(2000, 1, 1),
                             Date(2000, 1, 1)));
    const uint32_t bad[] = {Date(2042, 15, 31), Date(2043, 13, 1), Date(2040, 1, 1)};
    for (uint32_t t : bad)
        ids.push_back(b.File(NODE_ID_ROOT, u"bad.txt", 999999, 161, t, t, false));
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);

    for (size_t i = 0; i < 1400; ++i)
        ASSERT_EQ(+set.GetNode(4, ids[i])->size, 1000 + i) << "file " << i;
    for (uint32_t view : {kByCreate, kByFix}) {
        const PartInfo* rec = set.GetViewRecord(static_cast<int>(view & 0xFFFF));
        for (uint32_t id = kFirstDateFileLink; id < rec->NodeCount(); ++id) {
            const ViewLink* link = rec->GetViewLink(id);
            ASSERT_NE(link, nullptr);
            EXPECT_EQ(+link->childCount, 0u) << "file link " << id << " has children";
            EXPECT_GE(+link->parentId, kFirstDayId);
            EXPECT_LE(+link->parentId, kLastDayId);
        }
        EXPECT_EQ(rec->NodeCount(), kFirstDateFileLink + 1400);
    }
    // The deleted files with bad dates are still listed by type.
    EXPECT_EQ(+set.GetNode(kByType, NODE_ID_ROOT)->filesBelow, 1403);
}

TEST_F(ResultViewsTest, ClassificationOffLeavesTheViewsEmpty)
{
    options.Set(&kv::EngineOptions::classifyFile, false);
    set.Reset(nullptr, 0);
    TreeBuilder b(FS_NTFS, u"V");
    b.File(NODE_ID_ROOT, u"p.jpg", 100, 44, Date(2019, 5, 4), 0);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    EXPECT_TRUE(Children(kByType, NODE_ID_ROOT).empty());
    WString text;
    set.GetEntryText(kByCreate, text);
    EXPECT_EQ(kv::U8(text), "01  ByCreate     (0 Files)");
}

TEST_F(ResultViewsTest, SignatureFindsAreNotClassified)
{
    set.AddScanFind(100, 10, 44, nullptr);
    EXPECT_TRUE(Children(kByType, NODE_ID_ROOT).empty());
}

TEST_F(ResultViewsTest, CheckingInAViewChecksThePartitionFile)
{
    TreeBuilder b(FS_NTFS, u"V");
    const uint32_t dir = b.Dir(NODE_ID_ROOT, u"d");
    const uint32_t p1 = b.File(dir, u"1.png", 1, 44);
    b.File(dir, u"2.png", 1, 44);
    ASSERT_EQ(set.AddPartResultChecked(nullptr, b.part(), 0), 1);
    const std::vector<uint32_t> links = Children(kByType, 44);
    ASSERT_EQ(links.size(), 2u);
    ASSERT_EQ(set.GetNode(kByType, links[0]), set.GetNode(4, p1));

    set.ToggleCheck(nullptr, kByType, links[0]);
    EXPECT_EQ(GetCheckState(set.GetNode(4, p1)), CHECK_FULL);
    EXPECT_EQ(GetCheckState(set.GetNode(kByType, 44)), CHECK_PART);
    EXPECT_EQ(GetCheckState(set.GetNode(kByType, NODE_ID_ROOT)), CHECK_PART);
    // The partition's folders catch up when the page switches presentation.
    EXPECT_EQ(GetCheckState(set.GetNode(4, dir)), CHECK_NONE);
    set.RecalcCheckStates(RESULT_MODE_PATH);
    EXPECT_EQ(GetCheckState(set.GetNode(4, dir)), CHECK_PART);

    set.ToggleCheck(nullptr, kByType, links[1]);
    EXPECT_EQ(GetCheckState(set.GetNode(kByType, 44)), CHECK_FULL);
    uint32_t count = 0;
    uint64_t size = 0;
    set.SumViewFiles(kByType, 44, count, size);
    EXPECT_EQ(count, 2u);
    SaveTotals totals;
    set.SumCheckedFiles(kByType, NODE_ID_ROOT, totals);
    EXPECT_EQ(totals.files, 2u);
}

} // namespace
