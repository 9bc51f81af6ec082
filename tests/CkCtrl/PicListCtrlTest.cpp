// The thumbnail list, the picture window, the icons by extension and Qt's
// picture readers, on a scan result made at test time.
#include "CkCtrl/PicListCtrl.h"
#include "CkCtrl/PicWnd.h"
#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SysIcon.h"
#include "content/PictureFixture.h"
#include "content/PreviewLoader.h"
#include "content/SceneFixture.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QBuffer>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Serializes the image into an in-memory byte array in the given Qt format, so the decoders get
// encoded bytes without a file.
QByteArray Encoded(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A GIF of w x h in two colours; the codes stay three bits wide because a
// clear code follows every second pixel.
QByteArray MakeGif(int w, int h)
{
    QByteArray g("GIF89a");
    auto le16 = [&](int v) { g.append(char(v & 0xFF)).append(char(v >> 8)); };
    le16(w);
    le16(h);
    // Global colour table flag with size field 0 means a two-entry table; background index and
    // aspect ratio are 0.
    g.append(char(0x80)).append(char(0)).append(char(0));
    g.append("\xFF\x00\x00\x00\x00\xFF", 6); // red, blue
    // Image descriptor: left and top 0, the full width and height, then a packed byte of 0 for no
    // local table and no interlace.
    g.append(',');
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    g.append(char(0)).append(char(2)); // LZW minimum code size 2
    std::vector<int> codes;
    // With minimum code size 2, code 4 is clear and 5 is end of information. Colours alternate in
    // 4x4 blocks: pixel (5,2) on a 40-wide image gives (5/4 + 2/4) % 2 = 1, blue.
    for (int i = 0; i < w * h; ++i) {
        if (i % 2 == 0)
            codes.push_back(4);
        codes.push_back(((i % w) / 4 + (i / w) / 4) % 2);
    }
    codes.push_back(5);
    QByteArray data;
    uint32_t acc = 0;
    int bits = 0;
    // Packs the 3-bit codes least significant bit first. For example, codes 4, 0, 0 fill nine
    // bits; the low eight go out as 0x04 and one bit carries over.
    for (int c : codes) {
        acc |= uint32_t(c) << bits;
        bits += 3;
        while (bits >= 8) {
            data.append(char(acc & 0xFF));
            acc >>= 8;
            bits -= 8;
        }
    }
    // Flushes the last partial byte, its unused high bits zero.
    if (bits)
        data.append(char(acc));
    // Data goes out in sub-blocks of at most 255 bytes, each led by its length; a zero-length
    // block then ends the image data and ';' ends the file.
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const qsizetype n = std::min<qsizetype>(255, data.size() - at);
        g.append(char(n)).append(data.mid(at, n));
    }
    g.append(char(0)).append(';');
    return g;
}

std::vector<uint8_t> Bytes(const QByteArray& a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

TEST(QtPictureDecoders, BmpGifAndIcoDecodeToTheirSize)
{
    kvtest::EnsureQtApp();
    InstallQtPictureDecoders();
    QImage colour(37, 23, QImage::Format_RGB32);
    colour.fill(QColor(10, 200, 30));
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(0, 0, 255, 128));
    struct Row {
        std::vector<uint8_t> bytes;
        int format, w, h;
    };
    const Row rows[] = {{Bytes(Encoded(colour, "BMP")), kv::PIC_BMP, 37, 23},
                        {Bytes(MakeGif(40, 30)), kv::PIC_GIF, 40, 30},
                        {Bytes(Encoded(icon, "ICO")), kv::PIC_ICO, 32, 32}};
    for (const Row& r : rows) {
        kv::Picture p;
        ASSERT_TRUE(kv::DecodePicture(r.bytes, r.format, {}, p)) << r.format;
        EXPECT_EQ(p.width, r.w);
        EXPECT_EQ(p.height, r.h);
        // The same bytes must also decode when no format is given.
        EXPECT_TRUE(kv::DecodePicture(r.bytes, kv::PIC_NONE, {}, p)) << r.format;
    }
    // A bitmap header claiming 2^31 - 1 columns is refused before decoding.
    std::vector<uint8_t> hostile = rows[0].bytes;
    // Bytes 18 to 21 of a BMP are the little-endian width in the info header; FF FF FF 7F is
    // 2147483647.
    hostile[18] = hostile[19] = hostile[20] = 0xFF;
    hostile[21] = 0x7F;
    kv::Picture p;
    EXPECT_FALSE(kv::DecodePicture(hostile, kv::PIC_BMP, {}, p));
}

TEST(SysIconTest, OneLookUpPerExtensionAndTheGenericIcon)
{
    kvtest::EnsureQtApp();
    CSysIcon icons;
    // Names without an extension, with an empty one, or ending in .lnk all map to the generic
    // icon, and LookupCount of 0 shows none caused a lookup.
    const int generic = icons.FileIndex();
    for (const char* name : {"README", ".profile", "link.lnk", "x", "a."})
        EXPECT_EQ(icons.IconIndexOf(QLatin1String(name)), generic) << name;
    EXPECT_EQ(icons.LookupCount(), 0);
    // Extensions match regardless of case: "JPG" and "jpg" share one cached lookup.
    const int jpg = icons.IconIndexOf(QStringLiteral("photo.JPG"));
    EXPECT_EQ(icons.IconIndexOf(QStringLiteral("x.jpg")), jpg);
    EXPECT_EQ(icons.LookupCount(), 1);
    EXPECT_NE(jpg, generic);
    EXPECT_NE(icons.FolderIndex(), generic);
    // An index outside the list draws nothing.
    QImage canvas(60, 60, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    // IconCount is one past the last valid index, so this and -1 are both out of range.
    icons.DrawIconIndex(painter, canvas.rect(), icons.IconCount());
    icons.DrawIconIndex(painter, canvas.rect(), -1);
    painter.end();
    EXPECT_EQ(canvas.pixelColor(30, 30), QColor(Qt::white));
}

TEST(PicWndTest, PicturesShrinkToFitAndAreCentred)
{
    struct Row {
        int W, H;
        QRect expect;
    };
    // Each picture fits a 200x200 box keeping its aspect ratio without enlarging. For example,
    // 400x100 halves to 200x50 at y = (200 - 50) / 2 = 75, and 40x30 keeps its size centred at
    // (80, 85).
    for (Row r : {Row{40, 30, QRect(80, 85, 40, 30)}, Row{400, 100, QRect(0, 75, 200, 50)},
                  Row{100, 400, QRect(75, 0, 50, 200)}, Row{200, 200, QRect(0, 0, 200, 200)}})
        EXPECT_EQ(FitPictureRect(r.W, r.H, 200, 200), r.expect) << r.W << "x" << r.H;
}

TEST(PicWndTest, ItsTextIsReadAsItsDescription)
{
    kvtest::EnsureQtApp();
    CPicWnd wnd;
    wnd.SetText(QStringLiteral("Click Recover below\r\nphoto.jpg  3 KB"));
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&wnd);
    ASSERT_NE(a, nullptr);
    // The \r\n line break is reported as \n.
    EXPECT_EQ(a->text(QAccessible::Description), QStringLiteral("Click Recover below\nphoto.jpg  3 KB"));
}

class PicListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::EnsureQtApp();
        kvtest::InstallTestSkin();
        InstallQtPictureDecoders();
        // Six 400x300 JPEGs, a folder holding one more, and a 4000-byte file of one repeated byte
        // named as a JPEG. All are published before the preview worker starts.
        for (int i = 0; i < 6; ++i)
            photos.push_back(scene.AddFile(u"photo" + kv::W(std::to_string(i)) + u".jpg", ptest::MakeJpeg(400, 300), 46));
        folder = scene.AddFolder(u"DCIM");
        scene.AddFile(u"inside.jpg", ptest::MakeJpeg(100, 100), 46, folder);
        broken = scene.AddFile(u"broken.jpg", std::vector<uint8_t>(4000, 0x33), 46);
        scene.Publish();
        StartPreviewWorker();
        list = std::make_unique<CPicListCtrl>();
        // Sized for four cells across and two rows plus margin, so the first cells are on screen.
        list->resize(4 * CPicListCtrl::kCellWidth + 30, 2 * CPicListCtrl::kCellHeight + 10);
        list->InitList();
        list->SetPosition(scene.Entry(), NODE_ID_ROOT);
        list->show();
    }
    void TearDown() override
    {
        // The list is destroyed first, then the worker gets up to 60 seconds to stop, then the
        // shared result set is reset for the next test.
        list.reset();
        StopPreviewWorker(std::chrono::seconds(60));
        g_ResultSet.Reset(nullptr, 0);
    }
    int RowOf(uint32_t id) const
    {
        const auto& rows = list->Rows();
        // Yields the row count when the id is absent, since find then returns end.
        return int(std::find(rows.begin(), rows.end(), id) - rows.begin());
    }
    QRect Cell(uint32_t id) { return list->visualRect(list->model()->index(RowOf(id), 0)); }
    bool ThumbReady(uint32_t id)
    {
        PreviewContentPtr content;
        ResultSet::ReadGuard guard(g_ResultSet);
        // True only when RequestThumbnail returns 1; the read guard holds the result set while the
        // node is read.
        return GetPreviewLoader().RequestThumbnail(scene.Entry(), id, *g_ResultSet.GetNode(scene.Entry(), id),
                                                   &content) == 1;
    }

    kvtest::TempDir tmp{"piclist"};
    ptest::ResultScene scene{(tmp / "scene.img").string()};
    std::vector<uint32_t> photos;
    uint32_t folder = 0, broken = 0;
    std::unique_ptr<CPicListCtrl> list;
};

TEST_F(PicListTest, CellsAskForThumbnailsAndAreDrawnAgainWhenTheyArrive)
{
    // Sorted by name: DCIM, broken.jpg, photo0.jpg ... photo5.jpg.
    ASSERT_EQ(list->Rows().size(), 8u);
    EXPECT_EQ(list->Rows()[0], folder);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return ThumbReady(photos[0]); }, 60000));
    // A thumbnail (the pattern's colours), not an icon, fills the first photo's frame.
    const QRect cell = Cell(photos[0]);
    // Samples the pixel 63 pixels into the cell from its top-left; while it is still white, no
    // thumbnail has been painted there.
    const auto centre = [&] { return list->viewport()->grab().toImage().pixelColor(cell.left() + 63, cell.top() + 63); };
    EXPECT_TRUE(kvtest::WaitUntil([&] { return centre() != QColor(Qt::white); }, 60000)) << centre().name().toStdString();
    // The folder never asks; the broken picture gets no thumbnail.
    PreviewContentPtr content;
    // Waits for the queue to drain so the checks below see settled results rather than pending
    // requests.
    EXPECT_TRUE(QTest::qWaitFor([&] { return GetPreviewLoader().QueuedCount() == 0; }, 60000));
    EXPECT_FALSE(ThumbReady(folder));
    EXPECT_FALSE(ThumbReady(broken));
    EXPECT_EQ(GetPreviewLoader().QueuedCount(), 0u);
}

TEST_F(PicListTest, TheCheckBoxOfACellToggles)
{
    const QRect cell = Cell(photos[1]);
    auto checked = [&] {
        ResultSet::ReadGuard guard(g_ResultSet);
        return GetCheckState(g_ResultSet.GetNode(scene.Entry(), photos[1])) == CHECK_FULL;
    };
    // Beside the box: selects, does not check.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(60, 60));
    EXPECT_FALSE(checked());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(12, 130));
    EXPECT_TRUE(checked());
    EXPECT_EQ(list->model()->index(RowOf(photos[1]), 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, cell.topLeft() + QPoint(12, 130));
    EXPECT_FALSE(checked());
}

TEST_F(PicListTest, OpeningAFolderFollowsTheBroadcast)
{
    // The folder change reaches the list as a broadcast, so its new folder is polled for.
    ASSERT_EQ(g_ResultSet.OpenFolder(scene.Entry(), folder), 1);
    EXPECT_TRUE(kvtest::WaitUntil([&] { return list->Folder() == folder; }, 60000)) << list->Folder();
    ASSERT_EQ(list->Rows().size(), 1u);
    // The menu of a folder has no preview; the cells' texts are their names.
    QObject owner;
    // A folder's menu has four entries, a file's five, the extra one being the preview.
    EXPECT_EQ(list->BuildContextMenu(true, &owner).size(), 4);
    EXPECT_EQ(list->BuildContextMenu(false, &owner).size(), 5);
    EXPECT_EQ(list->model()->index(0, 0).data(Qt::AccessibleTextRole).toString(), QStringLiteral("inside.jpg"));
    EXPECT_FALSE(list->accessibleName().isEmpty());
}

} // namespace
