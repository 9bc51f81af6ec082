/*
 * Tests the skinned dialog: its background and window region built from the package's DLG
 * pictures, the frame buttons, and the hit test that maps client points to resize edges. Further
 * tests cover how presses, double clicks, Escape and Enter are handled. RecordingDialog overrides
 * the hooks that would ask the window system to move or resize, and counts the calls instead, so
 * the tests run offscreen. The last test drives keys inside a real modal loop through RunModal and
 * WindowKey, so modality decides which widget receives them.
 */
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinDialog.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <map>

using kvtest::Px;

namespace {

// Records the window-manager steps instead of asking a window manager.
class RecordingDialog : public CSkinDialogEx {
public:
    using CSkinDialogEx::CSkinDialogEx;
    // moves counts BeginSystemMove calls, lastEdges keeps the edges of the latest
    // BeginSystemResize, and extraDraws counts DrawExtraBackground calls made while painting.
    int moves = 0;
    Qt::Edges lastEdges;
    int extraDraws = 0;

protected:
    void BeginSystemMove() override { ++moves; }
    void BeginSystemResize(Qt::Edges edges) override { lastEdges = edges; }
    void DrawExtraBackground(QPainter&) override { ++extraDraws; }
};

} // namespace

TEST(SkinDialog, ComposesFrameAndCaptionFromThePackage)
{
    kvtest::InstallTestSkin();
    // With all three style flags false, only the close frame button is shown, as checked further
    // down.
    RecordingDialog dlg(nullptr, SkinDialogStyle{false, false, false});
    dlg.SetCaption(QStringLiteral("Sample"));
    dlg.resize(300, 200);
    const QImage img = dlg.grab().toImage();
    ASSERT_TRUE(dlg.IsBackgroundReady());
    EXPECT_GE(dlg.extraDraws, 1);
    // Caption band from the picture, white body below, green corner cut away.
    EXPECT_EQ(Px(img, 150, 5), QColor(0x1E, 0x6F, 0xC8));
    EXPECT_EQ(Px(img, 150, 150), QColor(Qt::white));
    const QRegion region = WindowRegion(&dlg);
    // The green triangles are cut out of both top corners; (3, 0) is the first pixel past the
    // 3-pixel-wide triangle in row 0.
    EXPECT_FALSE(region.contains(QPoint(0, 0)));
    EXPECT_FALSE(region.contains(QPoint(299, 0)));
    EXPECT_TRUE(region.contains(QPoint(3, 0)));
    EXPECT_TRUE(region.contains(QPoint(150, 199)));
    // Caption text in the caption colour somewhere in the band, starting at x 10.
    bool white = false;
    for (int x = 10; x < 60 && !white; ++x)
        for (int y = 8; y < 20 && !white; ++y)
            white = Px(img, x, y) == QColor(Qt::white);
    EXPECT_TRUE(white);
    EXPECT_EQ(dlg.CaptionPos(), QPoint(10, 10)); // (35 - 15) / 2
    dlg.LoadCaptionIcon();
    dlg.grab();
    // Loading the caption icon moves the caption text right, from x 10 to 28.
    EXPECT_EQ(dlg.CaptionPos().x(), 28);

    // Frame buttons from the package: close at the top right, the others
    // hidden for a template without minimise and maximise boxes.
    CBmpButton* close = dlg.FrameButton(IDC_SKIN_CLOSE);
    EXPECT_EQ(close->size(), QSize(20, 18));
    // x = 300 - 20 - 0 - 1 = 279, so the button sits one pixel in from the right edge and one
    // pixel down from the top.
    EXPECT_EQ(close->pos(), QPoint(300 - 20 - 0 - 1, 1));
    EXPECT_TRUE(close->isVisibleTo(&dlg));
    EXPECT_FALSE(dlg.FrameButton(IDC_SKIN_MAXIMIZE)->isVisibleTo(&dlg));
    EXPECT_FALSE(dlg.FrameButton(IDC_SKIN_MINIMIZE)->isVisibleTo(&dlg));
    EXPECT_FALSE(dlg.FrameButton(IDC_SKIN_MENU)->isVisibleTo(&dlg));
}

TEST(SkinDialog, MissingBackgroundStillPaintsAndFrameButtonsNeedEveryPicture)
{
    auto pkg = kvtest::TestSkinPackage();
    // The background and one of the nine frame pictures are removed. Painting must still succeed,
    // but with no background and an empty region.
    pkg.remove(QStringLiteral("DLG/CHILDDLG.BMP"));
    pkg.remove(QStringLiteral("DLG/MINDOWN.BMP"));
    kvtest::InstallTestSkin(pkg);
    CSkinDialogEx dlg(nullptr, SkinDialogStyle{true, true, true});
    dlg.resize(200, 100);
    dlg.grab();
    EXPECT_EQ(dlg.GetBackgroundDC(), nullptr);
    EXPECT_TRUE(WindowRegion(&dlg).isEmpty());
    // Missing only MINDOWN still leaves even the close button at 0 x 0.
    EXPECT_EQ(dlg.FrameButton(IDC_SKIN_CLOSE)->size(), QSize(0, 0));
}

TEST(SkinDialog, HitTestOfAResizableDialog)
{
    // Codes as the cases expect them: 0 client, 1 left, 2 right, 3 top, 4 top-left, 5 top-right, 6
    // bottom, 7 bottom-left, 8 bottom-right. Edges are about 3 pixels wide while corners reach
    // further, so (394, 294) is bottom-right but (394, 100) is client.
    struct Case {
        int x, y, want;
    };
    // 400 x 300 client.
    const Case cases[] = {
        {397, 100, 2}, {394, 294, 8}, {394, 100, 0}, {3, 3, 4}, {396, 2, 5},
        {2, 296, 7},   {100, 297, 6}, {2, 100, 1},   {100, 3, 3}, {200, 150, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SkinHitTest(400, 300, c.x, c.y, true), c.want) << c.x << "," << c.y;
    // With resizing off, the same right-edge point is client, 0.
    EXPECT_EQ(SkinHitTest(400, 300, 397, 100, false), 0);
}

TEST(SkinDialog, PressesDragOrResize)
{
    kvtest::InstallTestSkin();
    RecordingDialog fixed(nullptr, SkinDialogStyle{false, false, false});
    fixed.resize(400, 300);
    fixed.show();
    // On the fixed dialog the right-edge point starts a move rather than a resize.
    QTest::mousePress(&fixed, Qt::LeftButton, {}, QPoint(397, 100));
    EXPECT_EQ(fixed.moves, 1); // edges drag a fixed dialog
    // A double click in the caption does not maximise a dialog that cannot be resized.
    QTest::mouseDClick(&fixed, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_FALSE(fixed.isMaximized());

    RecordingDialog sizable(nullptr, SkinDialogStyle{true, true, true});
    sizable.resize(400, 300);
    sizable.show();
    QTest::mousePress(&sizable, Qt::LeftButton, {}, QPoint(397, 100));
    EXPECT_EQ(sizable.lastEdges, Qt::Edges(Qt::RightEdge));
    QTest::mousePress(&sizable, Qt::LeftButton, {}, QPoint(394, 294));
    EXPECT_EQ(sizable.lastEdges, Qt::Edges(Qt::RightEdge | Qt::BottomEdge));
    QTest::mousePress(&sizable, Qt::LeftButton, {}, QPoint(394, 100));
    EXPECT_EQ(sizable.moves, 1);
    // Row 70 is outside the double-click caption area and row 69 inside it, so only the second
    // double click maximises.
    QTest::mouseDClick(&sizable, Qt::LeftButton, {}, QPoint(100, 70));
    EXPECT_FALSE(sizable.isMaximized());
    QTest::mouseDClick(&sizable, Qt::LeftButton, {}, QPoint(100, 69));
    EXPECT_TRUE(sizable.isMaximized());
    EXPECT_TRUE(sizable.FrameButton(IDC_SKIN_MAXIMIZE)->isVisibleTo(&sizable));
}

TEST(SkinDialog, ChildPanelShowsTheParentBackgroundAndIgnoresEscape)
{
    kvtest::InstallTestSkin();
    CSkinDialogEx dlg;
    dlg.resize(300, 200);
    CSkinChildDialog panel(&dlg);
    panel.setGeometry(10, 5, 100, 100);
    dlg.show();
    // The panel at (10, 5) shows the dialog background beneath it: its row 2 is dialog row 7,
    // inside the 20-row caption band, and its row 90 falls in the white body.
    const QImage img = panel.grab().toImage();
    EXPECT_EQ(Px(img, 50, 2), QColor(0x1E, 0x6F, 0xC8)); // the caption band under it
    EXPECT_EQ(Px(img, 50, 90), QColor(Qt::white));
    // Escape delivered to the panel itself must not close or hide it.
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_TRUE(panel.isVisible());
}

TEST(SkinDialog, EnterPressesTheFocusedButtonElseTheDefaultOne)
{
    kvtest::InstallTestSkin();
    CSkinDialogEx dlg;
    dlg.resize(400, 200);
    CSkinButton ok(&dlg, 1), cancel(&dlg, 2);
    ok.setGeometry(200, 150, 80, 28);
    cancel.setGeometry(300, 150, 80, 28);
    CSkinCRButton box(CSkinCRButton::kCheckBox, &dlg, 3);
    box.setGeometry(20, 60, 120, 20);
    CSkinChildDialog panel(&dlg);
    panel.setGeometry(20, 90, 170, 50);
    CSkinButton panelButton(&panel, 4);
    panelButton.setGeometry(0, 0, 80, 28);
    CSkinCRButton panelBox(CSkinCRButton::kCheckBox, &panel, 5);
    panelBox.setGeometry(90, 0, 80, 20);
    // Counts clicked signals per button; it is cleared before each Enter and copied after it.
    std::map<QAbstractButton*, int> clicks;
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{&ok, &cancel, &box, &panelButton, &panelBox})
        QObject::connect(b, &QAbstractButton::clicked, [&clicks, b] { ++clicks[b]; });

    // Enter on each control, the dialog running modally; what each pressed.
    struct Case {
        QWidget* focus;
        bool okShown;
        std::map<QAbstractButton*, int> want;
    };
    const Case cases[] = {
        {&cancel, true, {{&cancel, 1}}},        // the focused push button, not OK
        {&ok, true, {{&ok, 1}}},
        {&box, true, {{&ok, 1}}},               // a check box leaves Enter to the default
        {&box, false, {}},                      // ... and without one nothing happens
        {&panelButton, true, {{&panelButton, 1}}},
        {&panelBox, true, {}},                  // a panel's Enter ends nothing
    };
    std::vector<std::map<QAbstractButton*, int>> got;
    std::vector<int> boxChecks;
    bool stillOpen = true;
    // Every press runs inside the dialog's exec(), so keys are routed as under a real modal loop;
    // the results are checked only after exec() returns.
    kvtest::RunModal(dlg, [&] {
        for (const Case& c : cases) {
            // Hiding OK removes the button that Enter falls back to when a check box has focus.
            ok.setVisible(c.okShown);
            c.focus->setFocus(Qt::TabFocusReason);
            clicks.clear();
            // WindowKey sends the key to the top-level window, so the dialog's current focus
            // widget receives it.
            kvtest::WindowKey(&dlg, Qt::Key_Return);
            got.push_back(clicks);
        }
        // A held key presses once.
        ok.show();
        box.setFocus(Qt::TabFocusReason);
        clicks.clear();
        // The auto-repeat flag is true: a repeated keypad Enter on the box must press nothing and
        // leave the box unchecked.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Enter, Qt::KeypadModifier, QString(), true);
        QApplication::sendEvent(&box, &repeat);
        got.push_back(clicks);
        boxChecks.push_back(box.GetCheck());
        // Enter must not have closed the dialog; RunModal's done(0) closes it only after these
        // steps.
        stillOpen = dlg.isVisible();
    });
    // One entry per case, plus one for the held key.
    ASSERT_EQ(got.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(got[i], cases[i].want) << "case " << i;
    EXPECT_TRUE(got.back().empty());
    EXPECT_EQ(boxChecks, std::vector<int>{0}); // Enter never ticks the box
    EXPECT_TRUE(stillOpen);
}
