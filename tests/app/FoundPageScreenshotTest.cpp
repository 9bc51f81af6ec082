// Renders the main window's found-file page with the real skin through a real
// scan of a disk image made here: while the scan runs (before and after the
// first results) and when it is over (folder tree with the details list, the
// view by type, the thumbnails), into PNG files for review.
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "RealSkin.h"
#include "content/PreviewLoader.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/PreviewDlg.h"
#include "nodestore/FileTypes.h"
#include "nodestore/NodeTable.h"
#include "scan/ScanParts.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanBlocks.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"
#include "support/TestSupport.h"

#include <QBuffer>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;
using kvtest::Quote;

// A picture of coloured rings on a tinted ground, as JPEG bytes.
QByteArray Rings(int w, int h, int hue)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(hue, 40, 245));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Rings are drawn largest first, so each smaller one paints over the last. Their centres move
    // left as they shrink: for w = 1024, ring 9 sits at x ≈ 676 and ring 1 at x ≈ 348. Each ring's
    // hue moves on by 23 degrees.
    for (int i = 9; i > 0; --i) {
        p.setBrush(QColor::fromHsv((hue + i * 23) % 360, 150, 120 + i * 14));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(w * (0.3 + 0.04 * i), h * 0.55), w * 0.05 * i, h * 0.06 * i);
    }
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

void Sh(const std::string& cmd)
{
    // Merging stderr into the output lets a failing command's own message appear in the assertion
    // text.
    const kvtest::CmdResult r = kvtest::Run(cmd + " 2>&1");
    // A failed ASSERT_EQ returns only from this helper; the caller goes on with its next step.
    ASSERT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
}

// A FAT32 volume with photos, documents and music, and two photos in the
// space after it that only a deep scan finds.
void MakeDisk(const kvtest::TempDir& dir, const fs::path& image)
{
    const std::string img = Quote(image.string());
    // mtools reads the "@@" suffix as a byte offset: 2048 sectors of 512 bytes put the volume at 1
    // MiB into the file.
    const std::string vol = img + "@@" + std::to_string(2048 * 512);
    Sh("truncate -s 160M " + img);
    // The disk is 160 MiB, or 327680 sectors. Its one partition starts at sector 2048 and runs
    // 204800 sectors, ending at sector 206848. This leaves free space after it.
    Sh("printf 'label: dos\\nstart=2048, size=204800, type=c\\n' | sfdisk -q " + img);
    KV_ASSERT_MADE(kvtest::MakeFatIn(image, 2048, 204800, "-F 32 -n HOLIDAY"));
    for (const char* folder : {"::Photos", "::Documents", "::Music"})
        Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + vol + " " + folder);
    // Each file is first written under the temp folder, then copied into the volume at the given
    // :: path.
    auto put = [&](const std::string& name, const QByteArray& bytes, const std::string& target) {
        kvtest::WriteAll(dir / name, bytes.constData(), size_t(bytes.size()));
        Sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + vol + " " + Quote((dir / name).string()) + " " + target);
    };
    const char* photos[] = {"Beach.jpg", "Harbour.jpg", "Garden.jpg", "Birthday.jpg", "Mountains.jpg", "Market.jpg"};
    // The six photos get hues 0, 55, 110, 165, 220 and 275, so each thumbnail looks different.
    for (int i = 0; i < 6; ++i)
        put(photos[i], Rings(1024, 768, i * 55), std::string("::Photos/") + photos[i]);
    const QByteArray text = QByteArray("Dear Anna,\nthe pictures of the trip are in the Photos folder.\n").repeated(40);
    put("Letter.txt", text, "::Documents/Letter.txt");
    put("Budget.csv", QByteArray("month;rent;food\n1;900;320\n2;900;305\n").repeated(200), "::Documents/Budget.csv");
    put("Notes.txt", text.left(700), "::Notes.txt");
    // 400000 zero bytes behind an "ID3" tag.
    QByteArray song(400000, '\0');
    song.replace(0, 3, "ID3");
    put("Song.mp3", song, "::Music/Song.mp3");
    // seek counts 512-byte sectors, so the two lost photos land at sectors 250000 and 254000. Both
    // lie past the partition's end at 206848, where no file system entry names them.
    for (int i = 0; i < 2; ++i) {
        const QByteArray lost = Rings(640, 480, 200 + 60 * i);
        kvtest::WriteAll(dir / "lost.jpg", lost.constData(), size_t(lost.size()));
        Sh("dd if=" + Quote((dir / "lost.jpg").string()) + " of=" + img + " bs=512 seek=" +
           std::to_string(250000 + 4000 * i) + " conv=notrunc status=none");
    }
}

void UseImage(const fs::path& image, bool showWhileScanning)
{
    PartInfo d;
    // 160 MiB / 512 gives 327680 sectors, used both as the device's size and as the range to scan.
    d.sectorCount = d.deviceSectors = fs::file_size(image) / 512;
    d.kind = PART_KIND_IMAGE_FILE;
    d.devicePath = kv::W(image.string());
    d.name = u"disk.img";
    SetCurrentDevice(d);
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(g_CurrentDevice);
    // Picks whether the page offers the volume for browsing while the scan still runs; the two
    // scan sections below use both settings.
    g_DeepScanParams.ShowWhileScanning = showWhileScanning ? 1 : 0;
}

} // namespace

TEST(Screenshots, FoundFilePageWhileScanningAndWhenFinished)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    KV_REQUIRE_TOOLS("sfdisk", "mkfs.fat", "mcopy", "mmd");
    const QString shots = ShotDir();
    kvtest::TempDir dir("foundshots");
    const fs::path image = dir / "disk.img";
    MakeDisk(dir, image);
    // The FAT parser, scan parts and preview services are registered before any scan. The preview
    // worker started here is stopped at the end.
    InitFileFormats();
    RegisterFatFileSys();
    InstallScanParts();
    InstallPreviewServices();
    StartPreviewWorker();

    auto window = MakeFoundPageShotWindow();
    auto* page = dynamic_cast<CFdrexDlg*>(window->FoundPage());
    ASSERT_NE(page, nullptr);
    auto shoot = [&](const char* name) {
        // The short wait lets pending paints land before the grab.
        QTest::qWait(100);
        EXPECT_TRUE(window->grab().toImage().save(shots + QLatin1Char('/') + QLatin1String(name)));
    };
    // Atomic because the driver thread sets it while the GUI thread polls it.
    std::atomic<bool> driverDone{false};
    std::thread driver;
    auto startScan = [&] {
        driverDone = false;
        // finishScan must join before the next startScan, since assigning to a std::thread that is
        // still joinable calls std::terminate.
        driver = std::thread([&] {
            TakeScanSnapshot(g_CurrentDevice);
            DiskScanAndViewThread(&page->RunState());
            driverDone = true;
        });
    };
    auto finishScan = [&] {
        // qWaitFor keeps handling events while it waits, so results the scan posts to the GUI
        // still arrive.
        EXPECT_TRUE(QTest::qWaitFor([&] { return driverDone.load(); }, 60000));
        driver.join();
    };
    // Lets the scan read some blocks, then holds it and shows its progress.
    auto runUntilBlocks = [&](long blocks) {
        page->ResumeScan();
        const bool reached = QTest::qWaitFor(
            [&] {
                // Copies the map and counts blocks marked BLOCK_DONE. Reaching the goal can
                // overshoot, since blocks finish between polls.
                const std::vector<uint8_t> map = CopyBlockStateMap();
                return std::count(map.begin(), map.end(), uint8_t(BLOCK_DONE)) >= blocks;
            },
            60000);
        EXPECT_TRUE(reached);
        // Pausing first holds the count, so the progress panel refreshed next matches what the
        // screenshot shows.
        page->PauseScan();
        page->ProgressPanel()->UpdateProgress();
    };

    // Without results while scanning: the panel alone in the middle.
    UseImage(image, false);
    window->ShowFoundFilePage();
    // The page is paused before the thread starts, so the scan begins held; runUntilBlocks resumes
    // it.
    page->PauseScan();
    startScan();
    runUntilBlocks(6);
    shoot("found-page-scanning.png");
    // The stopped scan's thread still has to be joined before the second run reuses the driver.
    StopScan(page->RunState());
    finishScan();

    // With results while scanning: the live volume is browsable at once.
    UseImage(image, true);
    window->ShowFoundFilePage();
    page->PauseScan();
    startScan();
    // The volume must be browsable before the blocks run, so the shot shows the live tree.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_BROWSABLE; }, 60000));
    runUntilBlocks(9);
    shoot("found-page-browsing-while-scanning.png");
    page->ResumeScan();
    finishScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->PageState() == PAGE_STATE_FINISHED; }, 60000));

    // Finished: the photos as thumbnails, then as details with two checked,
    // then the view by type.
    uint32_t volume = 0, photos = 0;
    // Looks through each result entry from the first partition for a root folder named Photos. The
    // loop ends once one is found; 0 stays as "not found".
    for (uint32_t e = RESULT_ENTRY_FIRST_PART; e < g_ResultSet.EntryCount() && !photos; ++e) {
        std::vector<uint32_t> ids;
        g_ResultSet.GetChildren(e, NODE_ID_ROOT, ids, 1);
        for (uint32_t id : ids)
            if (const FileNode* n = g_ResultSet.GetNode(e, id); n && n->Name() == u"Photos") {
                volume = e;
                photos = id;
            }
    }
    ASSERT_NE(photos, 0u);
    g_ResultSet.OpenFolder(volume, photos);
    // Six thumbnails means all six photos in the folder have been loaded by the preview worker.
    ASSERT_TRUE(QTest::qWaitFor([] { return GetPreviewLoader().CachedThumbCount() >= 6; }, 60000));
    shoot("found-page-thumbnails.png");

    page->OnListView();
    CExplorerListCtrl* list = page->View(0)->List();
    // The check marks are set through the model, as a click on the check box would.
    for (int row : {1, 3})
        list->model()->setData(list->model()->index(row, 0), Qt::Checked, Qt::CheckStateRole);
    shoot("found-page-details.png");

    QTest::mouseClick(page->Control(CFdrexDlg::IDC_BY_TYPE), Qt::LeftButton);
    CExplorerTreeCtrl* byType = page->View(2)->Tree();
    const QModelIndex root = byType->RootOf(RESULT_VIEW_FLAG | RESULT_MODE_BY_TYPE);
    // The first type group is selected only when the by-type tree has a root with rows.
    if (root.isValid() && byType->model()->rowCount(root) > 0)
        byType->setCurrentIndex(byType->model()->index(0, 0, root));
    shoot("found-page-by-type.png");

    // The window goes first, then the preview worker stops, and only then are the results and
    // sector store freed.
    window.reset();
    StopPreviewWorker(std::chrono::seconds(60));
    g_ResultSet.Clear();
    FreeSectorInfoStore();
}
