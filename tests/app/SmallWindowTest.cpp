// The texts of the main window with the built package's skin and language:
// at the smallest window (800 x 600) the menu page's texts end inside the
// page and the found-file page's heading is whole; a program running as
// root that the system refuses the disks says so and why. The window runs
// modally, as the program runs it, and is used through the window system's
// path; the smallest pages go to build/screenshots.
#include "Base/TextUtil.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"
#include "RealSkin.h"
#include "config/ResourcePackage.h"
#include "device/DevEnum.h"
#include "dialogs/CurrentDevice.h"
#include "dialogs/DevSelDlg.h"
#include "dialogs/FoundPage.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MenuPages.h"
#include "dialogs/MessageDlg.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "support/Settings.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

QString L(const char* key) { return kv::LangText(QLatin1String(key)); }
QString Q(const WString& w) { return QString::fromUtf16(w.data(), qsizetype(w.size())); }

// The rightmost column of the band that holds a dark (text) pixel, or -1.
int RightmostInk(const QImage& image, int top, int bottom)
{
    for (int x = image.width() - 1; x >= 0; --x)
        for (int y = std::max(0, top); y <= std::min(image.height() - 1, bottom); ++y)
            if (qGray(image.pixel(x, y)) < 160)
                return x;
    return -1;
}

// The main window with the big menu page at the smallest size.
std::unique_ptr<CKorvaneDlg> SmallestMainWindow(kvtest::ScopedSettings& settings, const MainPageFactory& pages = {})
{
    settings.SoftLine(u"Std-NewMenu", u"1");
    auto main = std::make_unique<CKorvaneDlg>(nullptr, pages);
    main->MainTimer().stop();
    main->setGeometry(0, 0, 800, 600);
    return main;
}

} // namespace

TEST(SmallestWindow, MenuTextsEndInsideThePage)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    kvtest::ScopedSettings settings;
    auto main = SmallestMainWindow(settings);
    CBitMenuDlg* menu = main->BigMenuPage();
    kvtest::RunModal(*main, [&] {
        int checked = 0;
        for (int id = CBitMenuDlg::IDC_MODE_ALL; id <= CBitMenuDlg::IDC_MODE_DISK; ++id) {
            CTabButton* mode = menu->ModeButton(id);
            if (!mode || !mode->isVisible())
                continue;
            kvtest::WindowClick(mode);
            ASSERT_TRUE(kvtest::WaitUntil([&] { return menu->SelectedId() == id; }, 60000)) << "mode " << id;
            const QImage page = menu->grab().toImage();
            // The title, the subtitle and the feature lines.
            std::vector<std::pair<int, int>> bands = {{50, 89}, {110, 144}};
            for (int k = 0; k < 6; ++k)
                bands.emplace_back(145 + 35 * k, 179 + 35 * k);
            for (const auto& [top, bottom] : bands)
                EXPECT_LT(RightmostInk(page, top, bottom), page.width() - 7)
                    << "mode " << id << ", text at y " << top;
            if (id == CBitMenuDlg::IDC_MODE_ALL + 4)
                page.save(ShotDir() + QStringLiteral("/main-menu-smallest.png"));
            ++checked;
        }
        EXPECT_GE(checked, 5);
    });
}

TEST(SmallestWindow, FoundPageHeadingIsWhole)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    CheckLowMemoryMode(PartInfo(), -1); // the classified views and their buttons
    PartInfo d;
    d.kind = PART_KIND_IMAGE_FILE;
    d.name = u"disk.img";
    d.devicePath = u"/tmp/disk.img";
    d.sectorCount = d.deviceSectors = 204800;
    SetCurrentDevice(d);
    auto main = MakeFoundPageShotWindow();
    main->setGeometry(0, 0, 800, 600);
    auto* page = dynamic_cast<CFdrexDlg*>(main->FoundPage());
    ASSERT_NE(page, nullptr);
    kvtest::RunModal(*main, [&] {
        main->ShowFoundFilePage();
        page->OnScanComplete();
        CTransparentStatic* label = page->DeviceLabel();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return label->isVisible(); }, 60000));
        EXPECT_EQ(label->Text(), L("RecoverDiskData") + QStringLiteral(" disk.img"));
        EXPECT_LE(QFontMetrics(CreateNamedFont(QStringLiteral("MinBtn"))).horizontalAdvance(label->Text()), label->width());
        // The buttons before it keep their texts whole and do not overlap it.
        int right = 0;
        for (int id : {CFdrexDlg::IDC_BY_PATH, CFdrexDlg::IDC_BY_TYPE, CFdrexDlg::IDC_BY_CREATE_TIME,
                       CFdrexDlg::IDC_BY_MODIFY_TIME, CFdrexDlg::IDC_FILTER}) {
            QAbstractButton* b = page->Control(id);
            ASSERT_TRUE(b->isVisible()) << id;
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 16, b->width()) << id;
            EXPECT_GT(b->x(), right) << id;
            right = b->geometry().right();
        }
        EXPECT_LT(right, label->x());
        main->grab().save(ShotDir() + QStringLiteral("/found-page-smallest.png"));
    });
    g_ResultSet.Clear();
}

TEST(DiskAccess, RefusedToRootIsToldWithTheSystemsReason)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    kvtest::ScopedSettings settings;
    // The enumeration as it ends in a container: the disk exists and even
    // root may not open it.
    DevEnumStatus refused;
    refused.disksSeen = 1;
    refused.denied = {"/dev/vda"};
    refused.deniedError = EPERM;
    refused.asRoot = true;
    SetDevEnumStatusForTest(refused);
    MainPageFactory pages;
    pages.devicePage = [](CKorvaneDlg* w) {
        return std::make_unique<CDevSelDlg>(w, [](PartInfoList&, int) { return 0; });
    };
    auto main = SmallestMainWindow(settings, pages);
    QStringList notices;
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<CMessageDlg*>(w); box && box->isVisible()) {
                notices << box->Text();
                kvtest::WindowClick(box->FirstButton()->isVisible() ? box->FirstButton() : box->SecondButton());
                return;
            }
    });
    answer.start(20);
    kvtest::RunModal(*main, [&] {
        kvtest::WindowClick(main->BigMenuPage()->ModeButton(CBitMenuDlg::IDC_MODE_ALL + 1));
        kvtest::WindowClick(main->BigMenuPage()->PushButton(CBitMenuDlg::IDC_START));
        auto* page = dynamic_cast<CDevSelDlg*>(main->DevicePage());
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !notices.isEmpty() && page->isVisible(); }, 60000));
        const QString why = QString::fromLocal8Bit(std::strerror(EPERM));
        const QString text = Q(FormatLangText(GetLangText(u"DiskAccessRefused"), {u"/dev/vda", kv::W(why.toStdString())}));
        EXPECT_TRUE(text.contains(QStringLiteral("/dev/vda (") + why + QLatin1Char(')'))) << text.toStdString();
        EXPECT_EQ(notices.front(), L("GetDevErr") + QLatin1Char('\n') + text);
        EXPECT_EQ(page->AccessNote()->Text(), text);
        // Starting the program as root is no advice for a program that is root.
        EXPECT_FALSE(notices.front().contains(L("NeedDiskAccess")));
        main->grab().save(ShotDir() + QStringLiteral("/device-page-refused-to-root.png"));
    });
    SetDevEnumStatusForTest({});
}
