/*
 * Checks the message box from its arithmetic to its modal loop: the layout and line-break helpers
 * are tested as plain functions, then CMessageDlg::Show is driven through WhenModal. WhenModal's
 * timer is queued before each Show, so the act lands inside the box's own event loop. Show answers
 * 1 for the first button and 0 for every other way out, and empty button texts turn the box into a
 * one-button notice.
 */
#include "CkCtrl/QtTestApp.h"
#include "dialogs/MessageDlg.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

TEST(MessageDlg, LayoutFromTheTextWidth)
{
    struct Case {
        int tw, breaks;
        bool notice;
        int width, lines;
    };
    // A zero width gets the same 300-wide, two-line box as 200, and one break turns those 2 lines
    // into 3.
    const Case cases[] = {
        {200, 0, true, 300, 2}, {450, 0, false, 480, 2}, {1200, 0, false, 600, 4},
        {0, 0, true, 300, 2},   {200, 1, true, 300, 3},
    };
    for (const Case& c : cases) {
        const MessageLayout l = ComputeMessageLayout(c.tw, 16, c.breaks, c.notice);
        EXPECT_EQ(l.width, c.width) << c.tw;
        EXPECT_EQ(l.lines, c.lines) << c.tw;
        // Height is 16 per line plus 108: two lines give 140.
        EXPECT_EQ(l.height, c.lines * 16 + 108);
        // b is 50 plus 16 per line, and buttons start 15 below it: 2 lines give b 82 and a button
        // top of 97.
        const int b = 50 + c.lines * 16;
        if (c.notice) {
            EXPECT_TRUE(l.first.isNull());
            // The single 82-wide button starts 41 left of centre: a 300-wide box puts it at x 109.
            EXPECT_EQ(l.second, QRect(c.width / 2 - 41, b + 15, 82, 28));
        } else {
            // Two buttons leave a 30-pixel gap around the centre: at width 480 the first spans 143
            // to 225 and the second starts at 255.
            EXPECT_EQ(l.first, QRect(c.width / 2 - 97, b + 15, 82, 28));
            EXPECT_EQ(l.second, QRect(c.width / 2 + 15, b + 15, 82, 28));
        }
    }
}

TEST(MessageDlg, LineBreakEscapes)
{
    // The literal holds backslash-n pairs and one doubled backslash; only the pairs may become
    // newlines.
    QString t = QStringLiteral("\\nfirst\\nsecond\\\\x");
    ConvertLineBreakEscapes(t);
    EXPECT_EQ(t, QStringLiteral("\nfirst\nsecond\\\\x"));
}

// Acts on the box once it runs modally. Something else on top, or a box
// the act leaves open, fails the test and is ended: Show returns either way.
static void WhenModal(std::function<void(CMessageDlg*)> act)
{
    QTimer::singleShot(50, [act] {
        auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
        if (!box) {
            ADD_FAILURE() << "no message box runs";
            kvtest::EndModalWindows();
            return;
        }
        act(box);
        QTimer::singleShot(5000, box, [box] {
            if (!box->isVisible())
                return;
            ADD_FAILURE() << "the box stayed open";
            // Calling QDialog::done directly ends the box with -1, which matches neither answer a
            // test expects.
            box->QDialog::done(-1);
        });
    });
}

TEST(MessageDlg, AnswersOneOnlyForTheFirstButton)
{
    kvtest::InstallTestSkin();
    WhenModal([](CMessageDlg* box) { QTest::mouseClick(box->FirstButton(), Qt::LeftButton); });
    EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Really?"), QStringLiteral("Yes"), QStringLiteral("No")), 1);
    WhenModal([](CMessageDlg* box) { QTest::mouseClick(box->SecondButton(), Qt::LeftButton); });
    EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Really?"), QStringLiteral("Yes"), QStringLiteral("No")), 0);
    WhenModal([](CMessageDlg* box) { QTest::keyClick(box, Qt::Key_Escape); });
    EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Really?"), QStringLiteral("Yes"), QStringLiteral("No")), 0);
    WhenModal([](CMessageDlg* box) { box->FrameButton(IDC_SKIN_CLOSE)->click(); });
    EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Really?"), QStringLiteral("Yes"), QStringLiteral("No")), 0);
}

TEST(MessageDlg, NoticeHasOneCentredOkButton)
{
    kvtest::InstallTestSkin();
    CMessageDlg box(QStringLiteral("Done.\nAll files saved."), QString(), QString());
    box.show();
    EXPECT_FALSE(box.FirstButton()->isVisible());
    EXPECT_TRUE(box.SecondButton()->isVisible());
    EXPECT_EQ(box.SecondButton()->text(), QStringLiteral("OK"));
    EXPECT_NEAR(box.SecondButton()->geometry().center().x(), box.width() / 2, 1);
    EXPECT_EQ(box.Caption(), QStringLiteral("Message"));
    EXPECT_EQ(box.Layout().lines, 3); // one line break adds a line
    WhenModal([](CMessageDlg* b) { QTest::mouseClick(b->SecondButton(), Qt::LeftButton); });
    EXPECT_EQ(CMessageDlg::Show(QStringLiteral("Notice"), QString(), QString()), 0);
}

TEST(MessageDlg, ScreenReadersHearTheText)
{
    kvtest::InstallTestSkin();
    CMessageDlg box(QStringLiteral("The image is too small.\nPick another one."), QString(), QString());
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&box);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::AlertMessage);
    EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Message"));
    EXPECT_EQ(a->text(QAccessible::Description), box.Text());
}
