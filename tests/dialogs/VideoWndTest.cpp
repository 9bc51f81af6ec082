// The video window against a player that records the calls made on it: the
// message handling, the order of a second open, and the format-error texts.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "dialogs/VideoWnd.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every fake player and the factory append to this one list, so a test sees the order of calls
// across players; SetUp clears it before each test.
std::vector<std::string> g_calls;

// Each call is recorded as the tag plus the method name, for example "p2.Open". Release deletes
// the object, so a pointer to it is only used before the window releases it.
class FakePlayer final : public MediaPlayer {
public:
    // The tag carries the factory's running count, so the first player writes "p1." and the second
    // "p2.".
    explicit FakePlayer(int n) : m_tag("p" + std::to_string(n) + ".") {}
    void Init() override { g_calls.push_back(m_tag + "Init"); }
    void Release() override
    {
        g_calls.push_back(m_tag + "Release");
        delete this;
    }
    void SetDisplayWindow(PlayerDisplay* display) override
    {
        // The display is kept so that a test can post player messages through it.
        this->display = display;
        g_calls.push_back(m_tag + "SetDisplayWindow");
    }
    void Open(const MediaOpenParams* p) override
    {
        // Only the pointer is kept; the first test reads extentCount and dataSize through it right
        // after OpenMedia returns.
        record = p;
        g_calls.push_back(m_tag + "Open");
    }
    void Play() override { g_calls.push_back(m_tag + "Play"); }
    void Stop() override { g_calls.push_back(m_tag + "Stop"); }
    void Pause() override { g_calls.push_back(m_tag + "Pause"); }
    void Seek(double) override { g_calls.push_back(m_tag + "Seek"); }
    bool GetPosition(double*) override { return false; }

    PlayerDisplay* display = nullptr;
    const MediaOpenParams* record = nullptr;

private:
    std::string m_tag;
};

class FakeFactory : public PlayerFactory {
public:
    // The path is never loaded, because LoadPlayerLibrary is overridden.
    FakeFactory() : PlayerFactory("/nonexistent/libkvplayer.so") {}
    // Setting available to false makes the plug-in seem missing: GetPlayer then returns null
    // without recording "get".
    bool LoadPlayerLibrary() override { return available; }
    MediaPlayer* GetPlayer() override
    {
        if (!available)
            return nullptr;
        g_calls.push_back("get");
        // Here made counts the players made in a test, and last points at the newest one.
        last = new FakePlayer(++made);
        return last;
    }
    bool available = true;
    int made = 0;
    FakePlayer* last = nullptr;
};

class VideoWndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvtest::EnsureQtApp();
        kvtest::InstallTestSkin();
        g_calls.clear();
        parentHolder = std::make_unique<QWidget>();
    }
    FakeFactory factory;
    std::unique_ptr<QWidget> parentHolder;
    // One extent of {64, 8} is passed to every OpenMedia; the first test checks that the record
    // counts 1.
    const MediaExtent extents[1] = {{64, 8}};
};

TEST_F(VideoWndTest, OpenedStartsPlayingAndKeepsAnEarlierDuration)
{
    parentHolder->resize(400, 300);
    CVideoWndUI wnd(parentHolder.get(), &factory);
    // With a 400x300 parent the window starts at y 34, is full width and is 300 - 70 = 230 high.
    EXPECT_EQ(wnd.geometry(), QRect(0, 34, 400, 300 - 70));
    ASSERT_TRUE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, "/dev/sdz", 4000));
    EXPECT_EQ(factory.last->record->extentCount, 1);
    EXPECT_EQ(factory.last->record->dataSize, 4000u);
    g_calls.clear();
    // Each opened message starts playback. A duration of 0 keeps the earlier value: -1 at first,
    // then 12 after the second message.
    wnd.OnPlayerMessage(WM_PLAYER_OPENED, 0, 0);
    EXPECT_EQ(wnd.Duration(), -1);
    wnd.OnPlayerMessage(WM_PLAYER_OPENED, 12, 0);
    EXPECT_EQ(wnd.Duration(), 12);
    wnd.OnPlayerMessage(WM_PLAYER_OPENED, 0, 0);
    EXPECT_EQ(wnd.Duration(), 12);
    wnd.OnPlayerMessage(WM_PLAYER_RESUME, 0, 0);
    // An unknown message number makes no call on the player. The four Play calls come from three
    // opened messages and the resume.
    wnd.OnPlayerMessage(0x5F5, 0, 0); // consumed
    EXPECT_EQ(g_calls, (std::vector<std::string>{"p1.Play", "p1.Play", "p1.Play", "p1.Play"}));
}

TEST_F(VideoWndTest, ASecondOpenClosesTheFirstPlayerBeforeMakingTheNext)
{
    CVideoWndUI wnd(parentHolder.get(), &factory);
    ASSERT_TRUE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, "/dev/sdz"));
    ASSERT_TRUE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, "/dev/sdz"));
    // The second open stops and releases p1 before asking the factory again, and p2 is stopped
    // before it is opened.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"get", "p1.SetDisplayWindow", "p1.Init", "p1.Open", "p1.Stop",
                                                 "p1.Release", "get", "p2.SetDisplayWindow", "p2.Init", "p2.Stop",
                                                 "p2.Open"}));
    // A message the first player left queued reaches nobody.
    g_calls.clear();
    PlayerDisplay* display = factory.last->display;
    // A duration of 5 starts the current player, seen as one "p2.Play" once the queued event is
    // processed.
    display->PostPlayerMessage(WM_PLAYER_OPENED, 5, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(g_calls, std::vector<std::string>{"p2.Play"});
    wnd.ClosePlayer();
    // After ClosePlayer this message finds no player, so only the close's Stop and Release follow
    // the earlier Play.
    display->PostPlayerMessage(WM_PLAYER_OPENED, 5, 0); // as if sent just before the close
    QCoreApplication::processEvents();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"p2.Play", "p2.Stop", "p2.Release"}));
}

TEST_F(VideoWndTest, WithoutThePlugInNothingOpensAndTheNextOpenTriesAgain)
{
    CVideoWndUI wnd(parentHolder.get(), &factory);
    factory.available = false;
    // With the factory unavailable OpenMedia fails and keeps no player; the next call asks the
    // factory again and succeeds.
    EXPECT_FALSE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, "/dev/sdz"));
    EXPECT_EQ(wnd.Player(), nullptr);
    factory.available = true;
    EXPECT_TRUE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, "/dev/sdz"));
    EXPECT_NE(wnd.Player(), nullptr);
    // A device path the record cannot hold is refused, never cut.
    EXPECT_FALSE(wnd.OpenMedia(QStringLiteral("img.img"), 1, extents, std::string(300, 'd')));
}

TEST_F(VideoWndTest, FormatErrorTextsAndNotice)
{
    struct Case {
        int64_t type;
        bool withType;
        bool scanning;
        QString text;
    } cases[] = {
        {1, false, false, "PlayFormatError  "},
        {1, false, true, "PlayFormatErrorScanning  "},
        {0, true, false, "PlayFormatError  PlayErrType \tPlayErrType0\n"},
        {3, true, false, "PlayFormatError  PlayErrType \tPlayErrType3\n"},
        {5, true, false, "PlayFormatError  PlayErrType \t\n"},
        {-1, true, false, "PlayFormatError  PlayErrType \t\n"},
    };
    // Types 5 and -1 give an empty name after the tab. Without a type only the two spaces follow
    // the key, and scanning picks the other key.
    for (const Case& c : cases)
        EXPECT_EQ(CVideoWndUI::FormatErrorText(c.type, c.withType, c.scanning), c.text) << c.type;

    CVideoWndUI wnd(parentHolder.get(), &factory);
    QSignalSpy notices(&wnd, &CVideoWndUI::Notify);
    // Type 2 puts PlayErrType2 into the text, which is sent as one notice with code
    // VIDEOWND_FORMAT_ERROR.
    wnd.OnPlayerMessage(WM_PLAYER_FORMAT_ERROR, 2, 1);
    ASSERT_EQ(notices.count(), 1);
    EXPECT_EQ(notices[0][0].toUInt(), VIDEOWND_FORMAT_ERROR);
    EXPECT_EQ(notices[0][1].toString(), QStringLiteral("PlayFormatError  PlayErrType \tPlayErrType2\n"));
    // A click on the video, either button.
    wnd.resize(100, 100);
    QTest::mouseClick(&wnd, Qt::LeftButton);
    QTest::mouseClick(&wnd, Qt::RightButton);
    // Each click adds one notice, 0x0202 for the left button and 0x0205 for the right, in click
    // order.
    ASSERT_EQ(notices.count(), 3);
    EXPECT_EQ(notices[1][0].toUInt(), 0x0202u);
    EXPECT_EQ(notices[2][0].toUInt(), 0x0205u);
}

} // namespace
