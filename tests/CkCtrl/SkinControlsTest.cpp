/*
 * Tests the skinned buttons and controls against the in-code test skin. Pure layout and state
 * functions are checked with tables of inputs. Widgets are built on a host, shown, and read back
 * through grab() pixels, QSignalSpy, window regions and the accessibility interface. Tests that
 * draw call InstallTestSkin first so picture lookups find the package; the pure-function tests
 * need no application. Mouse input here goes straight to the widget through the QWidget overloads
 * of QTest.
 */
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinButtons.h"
#include "CkCtrl/SkinControls.h"
#include "CkCtrl/SkinGlobals.h"

#include <QAccessible>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using kvtest::Px;

TEST(SkinButtons, StatePictureRule)
{
    // Each row holds the inputs in the order ChooseStatePicture takes them, plus the picture it
    // must pick.
    struct Case {
        bool disabled, hasDisabled, pressed, hovered, focused, hasFocus;
        int want;
    };
    // The rows fix the priority. Disabled wins only when a disabled picture exists; otherwise
    // pressed beats hover, hover beats focus, and focus needs both focused and hasFocus.
    const Case cases[] = {
        {true, true, true, true, true, true, kPicDisabled},
        {true, false, false, false, false, false, kPicNormal}, // no disabled picture
        {true, false, true, false, false, false, kPicPressed},
        {false, true, true, true, false, false, kPicPressed},
        {false, false, false, true, true, true, kPicHover},
        {false, false, false, false, true, true, kPicFocus},
        {false, false, false, false, true, false, kPicNormal},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ChooseStatePicture(c.disabled, c.hasDisabled, c.pressed, c.hovered, c.focused, c.hasFocus), c.want);
}

TEST(SkinButtons, IconAndTextPlacement)
{
    // The icon sits 18 pixels left of the text (27 - 9). In the narrower 50-wide button the icon
    // moves to x 5.
    SkinButtonLayout l = ComputeSkinButtonLayout(80, 32, true, 16, 40, 14, false, -1);
    EXPECT_EQ(l.iconX, 9);
    EXPECT_EQ(l.textX, 27);
    EXPECT_EQ(l.iconY, 9);
    l = ComputeSkinButtonLayout(80, 32, true, 16, 40, 14, true, -1);
    EXPECT_EQ(l.iconX, 10); // pressed moves the icon, not the text
    EXPECT_EQ(l.textX, 27);
    EXPECT_EQ(ComputeSkinButtonLayout(50, 32, true, 16, 40, 14, false, -1).iconX, 5);
    // Without an icon the 40-wide text is centred at (80 - 40) / 2 = 20. A last argument of 3
    // instead of -1 puts the text at x 3.
    EXPECT_EQ(ComputeSkinButtonLayout(80, 32, false, 16, 40, 14, false, -1).textX, 20);
    EXPECT_EQ(ComputeSkinButtonLayout(80, 32, false, 16, 40, 14, false, 3).textX, 3);
}

// Hover is simulated with direct Enter and Leave events, so the test does not depend on where a
// real pointer is.
static void Enter(QWidget* w)
{
    QEnterEvent e(QPointF(5, 5), QPointF(5, 5), w->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(w, &e);
}
static void Leave(QWidget* w)
{
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(w, &e);
}

TEST(SkinButtons, PictureFollowsHoverPressAndDisable)
{
    kvtest::InstallTestSkin();
    QWidget host;
    host.resize(200, 100);
    CSkinButton button(&host, 7);
    button.setGeometry(10, 10, 100, 40);
    button.setText(QStringLiteral("Go"));
    host.show();
    QSignalSpy hover(&button, &CSkinButtonBase::SkinButtonHover);
    // Samples one interior pixel; the test checks only whether it changes between states, not its
    // colour.
    const QColor normal = Px(button.grab().toImage(), 50, 30);
    EXPECT_EQ(button.CurrentPicture(), kPicNormal);

    Enter(&button);
    EXPECT_TRUE(button.IsHovered());
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(button.CurrentPicture(), kPicHover);
    const QColor hovered = Px(button.grab().toImage(), 50, 30);
    EXPECT_NE(hovered, normal);

    button.setDown(true);
    EXPECT_EQ(button.CurrentPicture(), kPicPressed);
    EXPECT_NE(Px(button.grab().toImage(), 50, 30), hovered);
    button.setDown(false);

    Leave(&button);
    // Exactly two signals arrive, enter then leave, because setDown adds none. Each carries the
    // button's id 7 first and the hover kind second.
    ASSERT_EQ(hover.count(), 2);
    EXPECT_EQ(hover[0][0].toInt(), 7);
    EXPECT_EQ(hover[0][1].toInt(), int(kHoverEnter));
    EXPECT_EQ(hover[1][1].toInt(), int(kHoverLeave));

    button.setEnabled(false);
    EXPECT_EQ(button.CurrentPicture(), kPicDisabled);
}

TEST(SkinButtons, MagentaPixelsAreOutsideTheButton)
{
    kvtest::InstallTestSkin();
    CSkinButton button;
    button.resize(90, 30);
    // grab() paints the button, so PicturesReady can be asserted before the region is read.
    button.grab();
    ASSERT_TRUE(button.PicturesReady());
    const QRegion region = WindowRegion(&button);
    EXPECT_FALSE(region.contains(QPoint(0, 0)));  // rounded corner, magenta
    EXPECT_TRUE(region.contains(QPoint(45, 15)));
}

TEST(SkinButtons, BmpButtonTakesItsPictureSize)
{
    kvtest::InstallTestSkin();
    CBmpButton b;
    EXPECT_TRUE(b.SetImages(kv::SkinPicture(QStringLiteral("Dlg/CloseNormal.bmp"), kKeyMagenta),
                            kv::SkinPicture(QStringLiteral("Dlg/CloseMove.bmp"), kKeyMagenta)));
    // The button takes the 20 x 18 size of the package's close pictures, and a pair of null images
    // is refused.
    EXPECT_EQ(b.size(), QSize(20, 18));
    EXPECT_FALSE(b.SetImages(QImage(), QImage()));
}

TEST(SkinCRButton, RadioGroupsAndCheckBoxes)
{
    kvtest::InstallTestSkin();
    QWidget host;
    CSkinCRButton r1(CSkinCRButton::kRadio, &host), r2(CSkinCRButton::kRadio, &host),
        r3(CSkinCRButton::kRadio, &host), box(CSkinCRButton::kCheckBox, &host);
    // r3 moves to group 1 while the others stay together, so checking r2 clears r1 but leaves r3.
    r3.SetGroup(1);
    r1.SetCheck(1);
    r3.SetCheck(1);
    box.SetCheck(2); // stores 1
    EXPECT_EQ(box.GetCheck(), 1);
    r2.SetCheck(1);
    EXPECT_EQ(r1.GetCheck(), 0);
    EXPECT_EQ(r2.GetCheck(), 1);
    EXPECT_EQ(r3.GetCheck(), 1); // another group
    EXPECT_EQ(box.GetCheck(), 1); // check boxes ignore the clear

    // A plain button ignores SetCheck, so it stays 0.
    CSkinCRButton plain(CSkinCRButton::kPlain, &host);
    plain.SetCheck(1);
    EXPECT_EQ(plain.GetCheck(), 0);
}

TEST(SkinCRButton, ClicksToggleOnlyInside)
{
    kvtest::InstallTestSkin();
    QWidget host;
    host.resize(200, 60);
    CSkinCRButton box(CSkinCRButton::kCheckBox, &host);
    box.setText(QStringLiteral("Option"));
    box.setGeometry(0, 0, 120, 24);
    host.show();
    QSignalSpy clicked(&box, &QAbstractButton::clicked);
    // (5, 12) lies inside the 120 x 24 box, while (150, 50) is inside the host but outside the
    // box.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_EQ(box.GetCheck(), 1);
    EXPECT_EQ(clicked.count(), 1);
    // Pressed inside, released outside: no toggle.
    QTest::mousePress(&box, Qt::LeftButton, {}, QPoint(5, 12));
    QTest::mouseRelease(&box, Qt::LeftButton, {}, QPoint(150, 50));
    EXPECT_EQ(box.GetCheck(), 1);
    // A double click (press, release, double-click press, release) is two clicks.
    QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, 12));
    // Traced: 1 after the first click, 0 after the click above, and back to 1 once the
    // double-click press and its release complete a second click.
    QTest::mouseDClick(&box, Qt::LeftButton, {}, QPoint(5, 12));
    QTest::mouseRelease(&box, Qt::LeftButton, {}, QPoint(5, 12));
    EXPECT_EQ(box.GetCheck(), 1) << "a double click toggles twice";
    box.setFocus();
    // Space on the focused box is the keyboard route to the same toggle: 1 becomes 0.
    QTest::keyClick(&box, Qt::Key_Space);
    EXPECT_EQ(box.GetCheck(), 0);
}

TEST(SkinControls, GroupCaptionSpan)
{
    // A 60-wide caption centred in 0..200 spans (200 - 60) / 2 = 70 to 130. The right and left
    // cases show an 8-pixel inset: 200 - 8 - 60 = 132, and 0 + 8 = 8.
    auto s = ComputeGroupCaptionSpan(0, 200, 60, Qt::AlignHCenter);
    EXPECT_EQ(s.x0, 70);
    EXPECT_EQ(s.x1, 130);
    // The frame's offset adds on: 100 + (200 - 60) / 2 = 170.
    s = ComputeGroupCaptionSpan(100, 300, 60, Qt::AlignHCenter); // frame not at 0
    EXPECT_EQ(s.x0, 170);
    s = ComputeGroupCaptionSpan(0, 200, 60, Qt::AlignRight);
    EXPECT_EQ(s.x0, 132);
    EXPECT_EQ(s.x1, 192);
    s = ComputeGroupCaptionSpan(0, 200, 60, Qt::AlignLeft);
    EXPECT_EQ(s.x0, 8);
}

TEST(SkinControls, EditGapUnderTheSecondTab)
{
    kvtest::InstallTestSkin();
    CSkinEdit edit;
    edit.resize(300, 24);
    // Mode 2 leaves the top border white from x 121 to 218; the rest of the top row and the left
    // edge stay border-coloured.
    edit.SetTopGapMode(2);
    const QImage img = edit.grab().toImage();
    // FromColorRef reads red from the low byte, so 0xCFCCCA is RGB (0xCA, 0xCC, 0xCF).
    const QColor border = FromColorRef(0xCFCCCA);
    EXPECT_EQ(Px(img, 0, 0), border);
    EXPECT_EQ(Px(img, 120, 0), border);
    EXPECT_EQ(Px(img, 121, 0), QColor(Qt::white));
    EXPECT_EQ(Px(img, 218, 0), QColor(Qt::white));
    EXPECT_EQ(Px(img, 219, 0), border);
    EXPECT_EQ(Px(img, 0, 12), border);
}

TEST(SkinControls, StaticElidesItsLastLine)
{
    kvtest::InstallTestSkin();
    CTransparentStatic label;
    label.SetAlign(CTransparentStatic::kCenter);
    label.SetEndEllipsis(true);
    const int line = QFontMetrics(label.font()).lineSpacing();
    // Exactly two line spacings tall, so the long text wraps into more lines than fit and only two
    // are visible.
    label.resize(120, line * 2);
    label.SetText(QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen"));
    const QStringList lines = label.VisibleLines();
    ASSERT_EQ(lines.size(), 2);
    // U+2026 is the horizontal ellipsis character.
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026))) << lines[1].toStdString();
    label.SetEndEllipsis(false);
    EXPECT_FALSE(label.VisibleLines()[1].endsWith(QChar(0x2026)));
}

TEST(SkinControls, StaticTextIsReadAsWhatItShows)
{
    kvtest::InstallTestSkin();
    CTransparentStatic label(QStringLiteral("9 files selected, 2.16(MB)"));
    // The accessible name must be the shown text and follow SetText, while an explicit accessible
    // name overrides it.
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&label);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::StaticText);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("9 files selected, 2.16(MB)"));
    label.SetText(QStringLiteral("Scanning"));
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Scanning"));
    // A name a dialog gives still wins.
    label.setAccessibleName(QStringLiteral("Status"));
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Status"));
}

TEST(SkinButtons, TheKeyboardFocusIsDrawnAClickIsNot)
{
    kvtest::InstallTestSkin();
    QWidget host;
    host.resize(300, 120);
    // Start's pictures: its focus picture is its normal one.
    CSkinButton start(&host, 1);
    // With equal normal and focus pictures, any change in the grab after tab focus must come from
    // drawn focus marking, not from a swapped picture.
    start.SetBitmaps(374, 373, 373, 374, 374);
    start.setGeometry(10, 10, 160, 48);
    start.setText(QStringLiteral("Start"));
    // Plain single-colour tab pictures, so only focus drawing can change a grab taken in the same
    // state.
    QImage normal(210, 60, QImage::Format_RGB32), chosen(210, 60, QImage::Format_RGB32);
    normal.fill(Qt::white);
    chosen.fill(Qt::yellow);
    CTabButton mode(&host, 2);
    mode.SetImages(normal, chosen, chosen);
    mode.move(80, 60);
    mode.setText(QStringLiteral("Deleted files"));
    CSkinButton other(&host, 3);
    other.setGeometry(250, 10, 40, 30);
    host.show();
    host.activateWindow();
    // Focus reasons take effect only in an active window; the long timeout allows for a slow start
    // on a headless display.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host, 60000));
    for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{&start, &mode}) {
        SCOPED_TRACE(b->text().toStdString());
        // Focus moves away first, so each setFocus gives the button a fresh focus-in with the
        // stated reason.
        other.setFocus();
        const QImage unfocused = b->grab().toImage();
        b->setFocus(Qt::MouseFocusReason);
        // Focus from a mouse must leave the grab identical, while focus from Tab must change it.
        EXPECT_EQ(b->grab().toImage(), unfocused);
        other.setFocus();
        b->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(b->hasFocus());
        EXPECT_NE(b->grab().toImage(), unfocused);
    }
}
