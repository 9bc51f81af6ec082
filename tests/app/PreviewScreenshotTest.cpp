// Renders the preview window's faces (picture, text, hex, information) and
// the thumbnail grid with the real skin into PNG files, for review.
#include "RealSkin.h"
#include "Base/DateTime.h"
#include "CkCtrl/PicListCtrl.h"
#include "content/PreviewLoader.h"
#include "content/SceneFixture.h"
#include "dialogs/PreviewDlg.h"
#include "engine/EngineSetup.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"
#include "support/CheckedVolume.h"
#include "support/CompressibleData.h"
#include "support/Images.h"
#include "support/Options.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QPainter>
#include <QPainterPath>
#include <QTest>

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// A landscape of hue h as JPEG (or another format's) bytes.
std::vector<uint8_t> Photo(int w, int h, int hue, const char* format = "JPEG")
{
    // The picture is drawn in layers, each over the ones before it: a sky gradient, a sun, then
    // three hills. Every colour comes from hue, so different hues give pictures that look
    // different.
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, h);
    sky.setColorAt(0, QColor::fromHsv(hue, 120, 250));
    sky.setColorAt(1, QColor::fromHsv((hue + 30) % 360, 60, 255));
    p.fillRect(image.rect(), sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 230, 120));
    // The sun sits 72% across and 28% down, with a radius of 11% of the height. For 1600x1067 that
    // is a centre near (1152, 299) and a radius near 117.
    p.drawEllipse(QPointF(w * 0.72, h * 0.28), h * 0.11, h * 0.11);
    // Layer 0, 1 and 2 rest at 55%, 67% and 79% of the height. They get darker lower down: value
    // 170, 130, 90 and saturation 140, 170, 200.
    for (int layer = 0; layer < 3; ++layer) {
        QPainterPath hill;
        hill.moveTo(0, h);
        // The step w / 16 must be positive for this loop to advance, so w must be 16 or more. For
        // w = 1600 it samples x = 0, 100, …, 1600, which is 17 points. When w is not a multiple of
        // 16 the last sample falls short, and lineTo(w, h) still closes the shape at the right
        // edge.
        for (int x = 0; x <= w; x += w / 16)
            hill.lineTo(x, h * (0.55 + 0.12 * layer) + std::sin(x * 0.01 + layer * 2 + hue) * h * 0.06);
        hill.lineTo(w, h);
        p.setBrush(QColor::fromHsv((hue + 90 + layer * 15) % 360, 140 + layer * 30, 170 - layer * 40));
        p.drawPath(hill);
    }
    // Painting is ended before the image is saved, so every stroke is in the pixels that are
    // encoded.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // 88 is the quality passed to the writer. The same call writes BMP when the compressed-volume
    // test asks for it.
    image.save(&buffer, format, 88);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Copies the characters up to the terminating NUL and leaves the NUL out.
std::vector<uint8_t> Text(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

} // namespace

TEST(Screenshots, PreviewWindowAndThumbnailGrid)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    const QString dir = ShotDir();
    kvtest::TempDir tmp("shots");
    ptest::ResultScene scene((tmp / "scene.img").string());
    // One fixed time for every file, so the date shown in each screenshot is the same on every
    // run.
    const uint32_t t = PackDateTime(2023, 7, 14, 18, 32, 5);
    const uint32_t folder = scene.AddFolder(u"DCIM");
    const uint32_t beach = scene.AddFile(u"IMG_0042.JPG", Photo(1600, 1067, 200), 46, NODE_ID_ROOT, t);
    // Adds IMG_0110 to IMG_0116. When i % 3 is 0 (i = 0, 3, 6) the picture is 800x1000, otherwise
    // 800x600. The hues run 30, 75, …, 300.
    for (int i = 0; i < 7; ++i)
        scene.AddFile(u"IMG_01" + kv::W(std::to_string(10 + i)) + u".JPG", Photo(800, i % 3 ? 600 : 1000, 30 + i * 45),
                      46, NODE_ID_ROOT, t);
    const uint32_t notes = scene.AddFile(
        u"Packing list.txt",
        Text("Packing list for the coast\r\n\r\n- passport and tickets\r\n- camera, two memory cards, charger\r\n"
             "- sun hat, sunscreen\r\n- swimming things\r\n- book for the train\r\n\r\nWater the plants before leaving!\r\n"),
        165, NODE_ID_ROOT, t);
    std::vector<uint8_t> blob;
    // uint8_t keeps the low byte. For example i = 10 gives 370 + 1 = 371, which is stored as 115.
    for (int i = 0; i < 600; ++i)
        blob.push_back(uint8_t(i * 37 + (i >> 3)));
    // The memcpy places a fixed 24-byte header over the start of the 600 bytes.
    std::memcpy(blob.data(), "\x1F\x8B\x08\x00 backup of settings", 24);
    // settings.dat has no file type. It is shot twice: once in its information face and once in
    // hex.
    const uint32_t data = scene.AddFile(u"settings.dat", blob, kNoFileType, NODE_ID_ROOT, t);
    // The same bytes under other names and types add entries that are not pictures to the grid.
    scene.AddFile(u"Holiday video.mp4", blob, 72, NODE_ID_ROOT, t);
    scene.AddFile(u"Taxes 2022.zip", blob, 61, NODE_ID_ROOT, t);
    scene.Publish();
    InstallPreviewServices();
    StartPreviewWorker();
    {
        CPreviewDlg dlg;
        auto shoot = [&](uint32_t id, const char* file, bool hex) {
            ASSERT_EQ(ShowFilePreview(scene.Entry(), id), 1);
            // The preview loads on the worker, so the shot waits up to a minute for the content.
            ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.IsContentShown(); }, 60000));
            // Hex is asked for only after the content is shown, and it replaces that face.
            if (hex)
                dlg.Pane()->OnBrowseHex();
            // The short wait lets pending paint events run before the window is grabbed.
            QTest::qWait(20);
            EXPECT_TRUE(dlg.grab().toImage().save(dir + QLatin1String(file)));
        };
        ASSERT_EQ(ShowFilePreview(scene.Entry(), beach), 1);
        // Grabbed right after the request, before any content arrives, so it shows the waiting
        // face; the next shoot asks for the same file again.
        EXPECT_TRUE(dlg.grab().toImage().save(dir + QStringLiteral("/preview-waiting.png")));
        shoot(beach, "/preview-picture.png", false);
        shoot(notes, "/preview-text.png", false);
        shoot(data, "/preview-information.png", false);
        shoot(data, "/preview-hex.png", true);
    }
    CPicListCtrl grid;
    // Room for four columns and two rows of cells, plus 22 and 40 pixels.
    grid.resize(4 * CPicListCtrl::kCellWidth + 22, 2 * CPicListCtrl::kCellHeight + 40);
    grid.InitList();
    grid.SetPosition(scene.Entry(), NODE_ID_ROOT);
    grid.show();
    QTest::qWait(10);
    // Waits for 7 thumbnails; there are eight JPEGs in the root, so one may still be loading.
    ASSERT_TRUE(QTest::qWaitFor([&] { return GetPreviewLoader().CachedThumbCount() >= 7; }, 60000));
    QTest::qWait(50);
    EXPECT_TRUE(grid.grab().toImage().save(dir + QStringLiteral("/thumbnail-grid.png")));
    EXPECT_EQ(grid.Rows().front(), folder);
    // The worker is stopped before the global result set is emptied, and that empty set is left
    // for the tests after this one.
    StopPreviewWorker(std::chrono::seconds(60));
    g_ResultSet.Reset(nullptr, 0);
}

TEST(Screenshots, PreviewPlayingAVideo)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    KV_REQUIRE_TOOLS("ffmpeg");
    if (!ThePlayerFactory().LoadPlayerLibrary())
        GTEST_SKIP() << "the player plug-in is not built (libmpv missing)";
    kvtest::TempDir tmp("shots");
    // ffmpeg writes a 3-second, 320x240, 25-frame-per-second test pattern clip. A non-zero exit
    // fails the test before any scene is built.
    ASSERT_EQ(kvtest::Run("ffmpeg -v error -f lavfi -i testsrc=duration=3:size=320x240:rate=25 " +
                          kvtest::Quote((tmp / "clip.mp4").string()))
                  .exitCode,
              0);
    InitFileFormats();
    ptest::ResultScene scene((tmp / "scene.img").string());
    const uint32_t clip = scene.AddFile(u"MVI_0042.MP4", kvtest::ReadAll(tmp / "clip.mp4"), FT_MP4, NODE_ID_ROOT,
                                        PackDateTime(2023, 7, 14, 18, 32, 5));
    // Pattern bytes labelled FT_MP4 serve as the video the player cannot play.
    const uint32_t broken = scene.AddFile(u"MVI_0043.MP4", kvtest::PatternBytes(40000, 5), FT_MP4);
    scene.Publish();
    InstallPreviewServices();
    StartPreviewWorker();
    {
        CPreviewDlg dlg;
        ASSERT_EQ(ShowFilePreview(scene.Entry(), clip), 1);
        // Waits until playback has moved the position bar to 40 or more, so a frame has been
        // drawn.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Pane()->PositionBar()->value() >= 40; }, 60000));
        EXPECT_FALSE(dlg.Pane()->VideoWindow()->Frame().isNull());
        EXPECT_TRUE(dlg.grab().toImage().save(ShotDir() + QStringLiteral("/preview-video.png")));
        // The end of the clip, as the user finds it.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return dlg.Pane()->State() == CPreviewChildDlg::PLAYBACK_PAUSED; }, 60000));
        QTest::qWait(50);
        EXPECT_TRUE(dlg.grab().toImage().save(ShotDir() + QStringLiteral("/preview-video-end.png")));
        // A video the player cannot play.
        ASSERT_EQ(ShowFilePreview(scene.Entry(), broken), 1);
        // The status line appearing is the sign that the player gave up on the file.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Pane()->StatusLine()->isVisible(); }, 60000));
        QTest::qWait(50);
        EXPECT_TRUE(dlg.grab().toImage().save(ShotDir() + QStringLiteral("/preview-video-error.png")));
    }
    StopPreviewWorker(std::chrono::seconds(60));
    g_ResultSet.Reset(nullptr, 0);
}

// A text and a picture in a compressed folder of an NTFS volume made here
// (the picture a bitmap, whose units expand from little): previewed, and
// the picture's thumbnail made, from their content.
TEST(Screenshots, PreviewOfCompressedFiles)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    KV_REQUIRE_TOOLS("mkntfs", "ntfs-3g");
    KV_REQUIRE_ROOT();
    kvtest::TempDir tmp("compressedshots");
    const std::filesystem::path image = tmp / "vol.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(image, 32));
    // Sixty lines, so the text spans more than its start. Finding "Day 60" below shows the whole
    // file was read from its compressed units.
    std::string notes = "Packing list for the coast\r\n\r\n";
    for (int day = 1; day <= 60; ++day)
        notes += "Day " + std::to_string(day) + ": passport, tickets, camera, two memory cards, charger, sun hat\r\n";
    const std::vector<uint8_t> picture = Photo(800, 533, 200, "BMP");
    {
        kvtest::VolumeMount m(image, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        std::filesystem::create_directories(m.dir() / "Documents");
        // The folder is marked before the files are written, so NTFS stores them compressed.
        ASSERT_TRUE(kvtest::MarkFolderCompressed(m.dir() / "Documents"));
        kvtest::WriteAll(m.dir() / "Documents/Packing list.txt", Text(notes.c_str()));
        kvtest::WriteAll(m.dir() / "Documents/Coast.bmp", picture);
    }
    InstallEngine();
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    PartInfo vol;
    ASSERT_EQ(kvtest::ParseAllChecked(image.string(), vol), FS_NTFS);
    uint32_t folder = 0, text = 0, bitmap = 0;
    // Finds the three nodes by name alone. If a name appeared twice, the last id would win.
    for (uint32_t id = NODE_ID_FIRST; id < vol.NodeCount(); ++id) {
        const FileNode* n = vol.GetNode(id);
        const WString name = n ? WString(n->Name()) : WString();
        if (name == u"Documents")
            folder = id;
        else if (name == u"Packing list.txt")
            text = id;
        else if (name == u"Coast.bmp")
            bitmap = id;
    }
    ASSERT_TRUE(folder && text && bitmap);
    // The bitwise AND is non-zero only when both files carry NODE_NTFS_COMPRESSED.
    ASSERT_TRUE(vol.GetNode(text)->flags & vol.GetNode(bitmap)->flags & NODE_NTFS_COMPRESSED);
    // The request queue, the thumbnail cache and the result set are emptied, so the count of 1 or
    // more checked at the end can only come from this volume's picture.
    GetPreviewLoader().ClearPreviewRequests();
    GetPreviewLoader().ClearThumbCache();
    g_ResultSet.Reset(nullptr, 0);
    g_ResultSet.AddPartResult(nullptr, vol, 0);
    // The volume just added is the last entry.
    const uint32_t entry = g_ResultSet.EntryCount() - 1;
    g_ResultSet.SetSourceDevice(vol);
    InstallPreviewServices();
    StartPreviewWorker();
    {
        CPreviewDlg dlg;
        ASSERT_EQ(ShowFilePreview(entry, text), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.IsContentShown(); }, 60000));
        EXPECT_TRUE(dlg.Pane()->Edit()->toPlainText().contains(QStringLiteral("Day 60: passport")));
        QTest::qWait(20);
        EXPECT_TRUE(dlg.grab().toImage().save(ShotDir() + QStringLiteral("/preview-compressed-text.png")));
        ASSERT_EQ(ShowFilePreview(entry, bitmap), 1);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.IsContentShown(); }, 60000));
        // Full size, 800x533, shows that the bitmap was decoded from all of its expanded content.
        EXPECT_EQ(dlg.Pane()->PictureWindow()->Picture().size(), QSize(800, 533));
        QTest::qWait(20);
        EXPECT_TRUE(dlg.grab().toImage().save(ShotDir() + QStringLiteral("/preview-compressed-picture.png")));
    }
    CPicListCtrl grid;
    // Room for three columns and one row of cells.
    grid.resize(3 * CPicListCtrl::kCellWidth + 22, CPicListCtrl::kCellHeight + 40);
    grid.InitList();
    grid.SetPosition(entry, folder);
    grid.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return GetPreviewLoader().CachedThumbCount() >= 1; }, 60000));
    QTest::qWait(50);
    EXPECT_TRUE(grid.grab().toImage().save(ShotDir() + QStringLiteral("/thumbnail-compressed.png")));
    StopPreviewWorker(std::chrono::seconds(60));
    g_ResultSet.Reset(nullptr, 0);
}
