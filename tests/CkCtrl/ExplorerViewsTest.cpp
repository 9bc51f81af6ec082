// The details list and the folder tree over a result set built here: the
// size column, which folders sort when they open, header clicks, growth
// during a scan, files placed by guesswork, lazy folders, selection, check
// marks and renaming; the keys of the list, and all three views as screen
// readers use them.
#include "CkCtrl/ExplorerListCtrl.h"
#include "CkCtrl/ExplorerTreeCtrl.h"
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/ViewActions.h"
#include "results/ResultSet.h"

#include <QAccessible>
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
    int RowNamed(CExplorerListCtrl& list, const QString& start)
    {
        for (int r = 0; r < list.model()->rowCount(); ++r)
            if (Name(list, r).startsWith(start))
                return r;
        return -1;
    }
    int NodeCheck(uint32_t id)
    {
        ResultSet::ReadGuard guard(g_ResultSet);
        return GetCheckState(g_ResultSet.GetNode(RESULT_ENTRY_FIRST_PART, id));
    }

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
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.Rows().size() == 2; }, 60000));
    add({u"0.txt"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return list.Rows().size() == 3; }, 60000));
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

namespace {

// The first cell of a view's accessible tree whose name starts with the
// text and that has actions (a row's name cell).
QAccessibleInterface* RowCell(QWidget* view, const QString& start)
{
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
    for (int i = 0; a && i < a->childCount(); ++i)
        if (QAccessibleInterface* c = a->child(i);
            c && c->text(QAccessible::Name).startsWith(start) && c->actionInterface() &&
            !c->actionInterface()->actionNames().isEmpty())
            return c;
    return nullptr;
}

} // namespace

TEST_F(ExplorerViews, ListKeysTickTheCurrentRowAndOpenIt)
{
    CExplorerListCtrl list;
    list.InitList();
    std::vector<uint32_t> previewed;
    ViewActions actions;
    actions.showFilePreview = [&](uint32_t, uint32_t id) {
        previewed.push_back(id);
        return 1;
    };
    SetViewActions(actions);
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT);
    const int docs = RowNamed(list, QStringLiteral("docs"));
    ASSERT_GE(docs, 0);
    list.setCurrentIndex(list.model()->index(docs, 0));

    // Space ticks and unticks the current row; Ctrl+Space only selects.
    QTest::keyClick(&list, Qt::Key_Space);
    EXPECT_EQ(NodeCheck(volume.docs), CHECK_FULL);
    EXPECT_EQ(list.model()->index(docs, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QTest::keyClick(&list, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(NodeCheck(volume.docs), CHECK_FULL);
    QTest::keyClick(&list, Qt::Key_Space);
    EXPECT_EQ(NodeCheck(volume.docs), CHECK_NONE);

    // Enter opens a folder, and a file's preview.
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(list.Folder(), volume.docs);
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, volume.mixed);
    const int z = RowNamed(list, QStringLiteral("z.txt"));
    list.setCurrentIndex(list.model()->index(z, 0));
    QTest::keyClick(&list, Qt::Key_Enter);
    ASSERT_EQ(previewed.size(), 1u);
    EXPECT_EQ(previewed[0], list.RowNode(z));
    SetViewActions({});
}

TEST_F(ExplorerViews, RowsTellScreenReadersTheirTickAndTickByTheirAction)
{
    CExplorerTreeCtrl tree;
    CExplorerListCtrl list;
    CPicListCtrl thumbs;
    tree.InitImageLists();
    list.InitList();
    thumbs.InitList();
    tree.OnResultEvent(WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
    list.OpenPosition(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT);
    thumbs.SetPosition(RESULT_ENTRY_FIRST_PART, NODE_ID_ROOT);
    std::vector<uint32_t> files;
    g_ResultSet.GetChildren(RESULT_ENTRY_FIRST_PART, volume.inner, files, 0);
    ASSERT_EQ(files.size(), 2u);
    const uint32_t x = files[0];

    for (QWidget* view : std::initializer_list<QWidget*>{&tree, &list, &thumbs}) {
        SCOPED_TRACE(view->metaObject()->className());
        // The docs row, not a neighbour (a tree row used to act on another).
        QAccessibleInterface* docs = RowCell(view, QStringLiteral("docs"));
        ASSERT_NE(docs, nullptr);
        ASSERT_TRUE(docs->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
        EXPECT_TRUE(docs->state().checkable);
        EXPECT_FALSE(docs->state().checked);
        docs->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(NodeCheck(volume.docs), CHECK_FULL);
        EXPECT_EQ(NodeCheck(volume.mixed), CHECK_NONE);
        EXPECT_TRUE(docs->state().checked);
        docs->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        EXPECT_EQ(NodeCheck(volume.docs), CHECK_NONE);

        // One ticked file below leaves the folder partly ticked ("mixed").
        ASSERT_EQ(g_ResultSet.ToggleCheck(nullptr, RESULT_ENTRY_FIRST_PART, x), 1);
        QAccessibleInterface* again = RowCell(view, QStringLiteral("docs"));
        EXPECT_TRUE(again->state().checkStateMixed);
        EXPECT_FALSE(again->state().checked);
        g_ResultSet.ToggleCheck(nullptr, RESULT_ENTRY_FIRST_PART, x);
    }
}

TEST_F(ExplorerViews, AScreenReaderSelectsAFolderAndOpensOne)
{
    CExplorerTreeCtrl tree;
    CExplorerListCtrl list;
    tree.InitImageLists();
    list.InitList();
    tree.OnResultEvent(WM_VIEW_RESULTS_READY, RESULT_ENTRY_FIRST_PART, 0);
    std::vector<uint32_t> previewed;
    ViewActions actions;
    actions.showFilePreview = [&](uint32_t, uint32_t id) {
        previewed.push_back(id);
        return 1;
    };
    SetViewActions(actions);

    // Selecting a tree row through the table interface opens it in the list.
    QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(&tree)->tableInterface();
    ASSERT_NE(table, nullptr);
    int docsRow = -1;
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->cellAt(r, 0)->text(QAccessible::Name).startsWith(QStringLiteral("docs")))
            docsRow = r;
    ASSERT_GE(docsRow, 0);
    ASSERT_TRUE(table->selectRow(docsRow));
    EXPECT_TRUE(table->isRowSelected(docsRow));
    EXPECT_EQ(list.Folder(), volume.docs);
    ASSERT_EQ(list.Rows().size(), 1u);

    // "Press" opens a folder of the list and previews a file.
    RowCell(&list, QStringLiteral("inner"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(list.Folder(), volume.inner);
    QAccessibleInterface* x = RowCell(&list, QStringLiteral("x.txt"));
    ASSERT_NE(x, nullptr);
    x->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    ASSERT_EQ(previewed.size(), 1u);
    EXPECT_EQ(previewed[0], list.RowNode(RowNamed(list, QStringLiteral("x.txt"))));

    // "Press" on a tree row selects and opens it.
    RowCell(&tree, QStringLiteral("mixed"))->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(list.Folder(), volume.mixed);
    SetViewActions({});
}
