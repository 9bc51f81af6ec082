// The details list and the folder tree over a result set built here: the
// size column, which folders sort when they open, header clicks, growth
// during a scan, files placed by guesswork, lazy folders, selection, check
// marks and renaming.
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "results/ResultSet.h"

#include <QTest>
#include <gtest/gtest.h>

namespace {

struct Volume {
    PartInfo part;
    uint32_t big = 0, small = 0, mixed = 0, docs = 0, inner = 0;
};

uint32_t AddFile(PartInfo& v, uint32_t parent, const WString& name, uint64_t size, int type, uint16_t flags = 0)
{
    FileNode n{};
    n.parentId = parent;
    n.flags = uint16_t(NODE_IN_USE | (1 << 3) | flags);
    n.size = size;
    n.type = uint8_t(type);
    n.SetName(name);
    return v.InsertNode(n, 1);
}

uint32_t AddFolder(PartInfo& v, uint32_t parent, const WString& name)
{
    const uint32_t id = v.NodeCount();
    v.AddDirNode(parent, id, name, 1);
    return id;
}

// Folders of 10000 and 9999 files named in falling order, a folder of three
// mixed files, and "docs" holding one subfolder with a file of known place
// and one whose place the NTFS log only suggests.
Volume MakeVolume()
{
    Volume v;
    v.part.fileSystem = FS_NTFS;
    v.part.label = u"Data";
    v.part.InitNodeTable();
    v.big = AddFolder(v.part, NODE_ID_ROOT, u"big");
    v.small = AddFolder(v.part, NODE_ID_ROOT, u"small");
    for (int i = 9999; i >= 0; --i) {
        const WString name = kv::W("f" + std::to_string(100000 + i) + ".txt");
        AddFile(v.part, v.big, name, 100, 161);
        if (i > 0)
            AddFile(v.part, v.small, name, 100, 161);
    }
    v.mixed = AddFolder(v.part, NODE_ID_ROOT, u"mixed");
    AddFile(v.part, v.mixed, u"z.txt", 3000, 161);
    AddFile(v.part, v.mixed, u"m.jpg", 1000, 46);
    AddFile(v.part, v.mixed, u"a.doc", 2000, 36);
    v.docs = AddFolder(v.part, NODE_ID_ROOT, u"docs");
    v.inner = AddFolder(v.part, v.docs, u"inner");
    AddFile(v.part, v.inner, u"x.txt", 10, 161);
    AddFile(v.part, v.inner, u"y.txt", 10, 161, NODE_LOG_GUESS);
    return v;
}

class ExplorerViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::InstallTestSkin();
        g_ResultSet.Reset(nullptr, 0);
        volume = MakeVolume();
        ASSERT_EQ(g_ResultSet.AddPartResult(nullptr, volume.part, 0), 1);
    }
    void TearDown() override { g_ResultSet.Clear(); }

    QString Name(CExplorerListCtrl& list, int row) { return list.model()->index(row, 0).data().toString(); }

    Volume volume;
};

} // namespace

TEST(ExplorerList, SizeColumnInKilobytes)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "      0 KB"},    {1, "      1 KB"},      {1023, "      1 KB"},        {1024, "      1 KB"},
        {1523, "      1 KB"}, {1524, "      2 KB"},    {2047, "      2 KB"},        {1048576, "   1024 KB"},
        {3ull << 40, "3221225472 KB"}, // above 2 TiB the count is not cut to 32 bits
    };
    for (const auto& [size, want] : cases)
        EXPECT_EQ(CExplorerListCtrl::FormatSizeKb(size), QLatin1String(want)) << size;
}

TEST_F(ExplorerViews, ListOpensSortsAndGrows)
{
    CExplorerListCtrl list;
    list.InitList();
    // Below 10000 rows a folder opens sorted by name; at 10000 in the order
    // the set gives.
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, volume.small);
    ASSERT_EQ(list.Rows().size(), 9999u);
    EXPECT_EQ(Name(list, 0), QStringLiteral("f100001.txt"));
    EXPECT_EQ(list.SortColumn(), 0);
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, volume.big);
    ASSERT_EQ(list.Rows().size(), 10000u);
    EXPECT_EQ(Name(list, 0), QStringLiteral("f109999.txt"));
    EXPECT_EQ(list.SortColumn(), -1);

    // The first picture is selected; header clicks go up, down, up.
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, volume.mixed);
    EXPECT_EQ(Name(list, 0), QStringLiteral("a.doc"));
    const QModelIndexList selected = list.selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(Name(list, selected.front().row()), QStringLiteral("m.jpg"));
    const struct {
        bool ascending;
        const char* first;
    } clicks[] = {{true, "m.jpg"}, {false, "z.txt"}, {true, "m.jpg"}};
    for (const auto& c : clicks) {
        list.SortByColumn(CExplorerListCtrl::kColSize);
        EXPECT_EQ(list.SortAscending(), c.ascending);
        EXPECT_EQ(Name(list, 0), QLatin1String(c.first));
    }

    // The carved files of a running scan: new ones go to the end, in the
    // order they came, the rows before them stay.
    list.OpenPosition(RESULT_ENTRY_FINDFILE, NODE_ID_ROOT);
    EXPECT_TRUE(list.Rows().empty());
    auto add = [](std::initializer_list<const char16_t*> names) {
        g_ResultSet.AddScanFinds([&](PartInfo& find) {
            for (const char16_t* n : names)
                InsertCarvedFileNode(find, NODE_ID_ROOT, 100, 512, 161, n);
        });
    };
    add({u"b.txt", u"a.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.Rows().size() == 2; }, 5000));
    add({u"0.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.Rows().size() == 3; }, 5000));
    EXPECT_EQ(Name(list, 0), QStringLiteral("b.txt"));
    EXPECT_EQ(Name(list, 2), QStringLiteral("0.txt"));

    // A file placed by guesswork is marked; its neighbour is not.
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, volume.inner);
    ASSERT_EQ(list.Rows().size(), 2u);
    EXPECT_EQ(Name(list, 0), QStringLiteral("x.txt"));
    EXPECT_EQ(Name(list, 1), QStringLiteral("y.txt     (%1)").arg(kv::LangText(QStringLiteral("LogGuessed"))));
}

TEST_F(ExplorerViews, TreeFoldersSelectionChecksAndRenames)
{
    CExplorerTreeCtrl tree;
    CExplorerListCtrl list;
    tree.InitImageLists();
    list.InitList();
    tree.OnResultEvent(WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
    QAbstractItemModel* m = tree.model();
    ASSERT_EQ(m->rowCount(), 2); // the carved files and the volume
    const QModelIndex root = tree.RootOf(RESULT_ENTRY_FIRST_PART);
    ASSERT_TRUE(root.isValid());
    // Expanded at once, one level made; a folder of files only has no
    // expander, one with a subfolder has; making a level twice adds nothing.
    EXPECT_EQ(m->rowCount(root), 4);
    QModelIndex big, docs;
    for (int r = 0; r < m->rowCount(root); ++r) {
        const QModelIndex i = m->index(r, 0, root);
        if (i.data().toString().startsWith(QStringLiteral("big")))
            big = i;
        if (i.data().toString().startsWith(QStringLiteral("docs")))
            docs = i;
    }
    ASSERT_TRUE(big.isValid() && docs.isValid());
    EXPECT_FALSE(m->hasChildren(big));
    EXPECT_TRUE(m->hasChildren(docs));
    tree.PopulateChildren(docs);
    tree.PopulateChildren(docs);
    EXPECT_EQ(m->rowCount(docs), 1);

    // Selecting a folder makes the list beside it open it.
    tree.setCurrentIndex(docs);
    EXPECT_EQ(list.Entry(), RESULT_ENTRY_FIRST_PART);
    EXPECT_EQ(list.Folder(), volume.docs);
    ASSERT_EQ(list.Rows().size(), 1u);

    // A check on the folder checks what is below it; the root is partly
    // checked; the list shows the child checked.
    ASSERT_TRUE(m->setData(docs, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(tree.ItemCheckState(docs), CHECK_FULL);
    EXPECT_EQ(tree.ItemCheckState(m->index(0, 0, docs)), CHECK_FULL);
    EXPECT_EQ(tree.ItemCheckState(root), CHECK_PART);
    EXPECT_EQ(list.model()->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));

    // A rename shows the bare new name; a root renamed stays usable.
    ASSERT_EQ(g_ResultSet.RenameNode(RESULT_ENTRY_FIRST_PART, volume.docs, u"papers"), 1);
    EXPECT_EQ(docs.data().toString(), QStringLiteral("papers"));
    ASSERT_EQ(g_ResultSet.RenameNode(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT, u"Renamed"), 1);
    EXPECT_EQ(root.data().toString(), QStringLiteral("Renamed"));
    ASSERT_TRUE(m->setData(big, Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(tree.ItemCheckState(big), CHECK_FULL);
}
