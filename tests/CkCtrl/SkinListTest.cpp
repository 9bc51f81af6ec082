/*
 * Checks how the skinned list control draws and takes input on a live, shown viewport: row height
 * and alternating row colours, the selection and disabled fills, where a click toggles a check
 * picture, and the header's sort-icon position and minimum height. ListFixture fills a two-column
 * standard item model, attaches it to a CSkinListCtrl of 320x240 with 25-pixel rows, and reads
 * colours back by grabbing the viewport image.
 */
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/SkinListCtrl.h"

#include <QStandardItemModel>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Constructing one installs the test skin; as the fixture's first member it runs before the model
// and the list are built, since members are built in declaration order.
struct SkinReady {
    SkinReady() { kvtest::InstallTestSkin(); }
};

// Rows are named file0.jpg, file1.jpg and so on, with a size of r x 10 KB; checks makes only the
// name column checkable.
struct ListFixture {
    ListFixture(int rows, bool checks)
    {
        model.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
        for (int r = 0; r < rows; ++r) {
            auto* name = new QStandardItem(QStringLiteral("file%1.jpg").arg(r));
            name->setCheckable(checks);
            model.appendRow({name, new QStandardItem(QStringLiteral("%1 KB").arg(r * 10))});
        }
        list.setModel(&model);
        list.setColumnWidth(0, 160);
        list.setColumnWidth(1, 80);
        list.resize(320, 240);
        list.SetRowHeight(25);
        list.show();
    }
    // Samples the vertical middle of the row's column-0 rectangle at viewport x, so x may lie past
    // both columns (160 + 80 = 240).
    QColor PixelOfRow(int row, int x)
    {
        const QImage img = list.viewport()->grab().toImage();
        const QRect r = list.visualRect(model.index(row, 0));
        return img.pixelColor(x, r.center().y());
    }
    SkinReady ready; // before the list: the application and the skin
    QStandardItemModel model;
    CSkinListCtrl list;
};

} // namespace

TEST(SkinList, RowColoursRowHeightAndDisabledList)
{
    ListFixture f(6, false);
    for (int row = 0; row < 6; ++row) {
        EXPECT_EQ(f.list.visualRect(f.model.index(row, 0)).height(), 25);
        // Right of the columns: the row colour runs to the client's edge.
        EXPECT_EQ(f.PixelOfRow(row, 300), FromColorRef(row % 2 ? 0xFAFAFA : 0xFFFFFF)) << row;
    }
    // The selection is set through the selection model without giving the control focus, so the
    // unfocused selection colour is what gets checked.
    f.list.selectionModel()->select(f.model.index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(f.PixelOfRow(2, 200), FromColorRef(0xF9E4CF)); // no focus
    EXPECT_EQ(f.PixelOfRow(2, 300), FromColorRef(0xFFFFFF)); // the selection ends with the columns
    // Once disabled, every row and the space below them take one fill, so the alternation at x 300
    // no longer shows.
    f.list.setEnabled(false);
    EXPECT_EQ(f.PixelOfRow(1, 300), FromColorRef(0xD8E9EC));
    const QImage img = f.list.viewport()->grab().toImage();
    EXPECT_EQ(img.pixelColor(300, img.height() - 3), FromColorRef(0xD8E9EC)); // below the rows too
}

TEST(SkinList, CheckPictureTogglesOnlyUnderThePointer)
{
    ListFixture f(3, true);
    ASSERT_TRUE(f.list.LoadCheckImages());
    const QRect box = f.list.CheckRect(1);
    ASSERT_TRUE(box.isValid());
    QTest::mouseClick(f.list.viewport(), Qt::LeftButton, {}, box.center());
    EXPECT_EQ(f.model.item(1)->checkState(), Qt::Checked);
    QTest::mouseClick(f.list.viewport(), Qt::LeftButton, {}, QPoint(box.right() + 3, box.center().y()));
    EXPECT_EQ(f.model.item(1)->checkState(), Qt::Checked); // in the label, not on the picture
    // The right button toggles too, turning the checked item back to unchecked.
    QTest::mouseClick(f.list.viewport(), Qt::RightButton, {}, f.list.CheckRect(1).center());
    EXPECT_EQ(f.model.item(1)->checkState(), Qt::Unchecked);

    // Image lists come only with the first set-up.
    EXPECT_TRUE(f.list.InitCheckImages(false));
    EXPECT_TRUE(f.list.InitCheckImages(true));
    EXPECT_FALSE(f.list.HasImageLists());
    EXPECT_EQ(f.list.AddIcon(QImage(32, 32, QImage::Format_ARGB32)), -1);
}

TEST(SkinList, HeaderSortIconAndHeightFloor)
{
    struct Case {
        int left, right, want;
    };
    // Each case fits right minus 24 when that is not below left: 100 - 24 = 76 and 74 - 24 = 50,
    // while 73 - 24 = 49 < 50 and 10 - 24 < 0 give -1.
    const Case cases[] = {{0, 100, 76}, {50, 74, 50}, {50, 73, -1}, {0, 10, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(CSkinHeaderCtrl::SortIconX(c.left, c.right), c.want) << c.left << "-" << c.right;

    ListFixture f(2, false);
    CSkinHeaderCtrl* header = f.list.SkinHeader();
    const int natural = header->sizeHint().height();
    // With the default font, the floor is the header's own natural height.
    EXPECT_EQ(header->HeightFloor(), natural);
    QFont small = header->font();
    small.setPixelSize(6);
    header->setFont(small); // a smaller font never lowers the header
    EXPECT_EQ(header->sizeHint().height(), natural);
}
