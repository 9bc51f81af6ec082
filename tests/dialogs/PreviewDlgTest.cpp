// The preview window and pane: the hex dump, the faces of picture, text and
// other content, stale and hidden answers, Open through the desktop's URL
// handler, and the accessible names of every control.
#include "Base/UiHooks.h"
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "content/OpenFound.h"
#include "content/PictureFixture.h"
#include "content/SceneFixture.h"
#include "dialogs/PreviewDlg.h"
#include "nodestore/FileTypes.h"
#include "results/ResultSet.h"
#include "support/TestSupport.h"

#include <QAccessible>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Built from a C string literal, so the bytes stop at the first zero byte; data.bin spells out its
// zeros in a vector instead.
std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(HexDump, MatchesTheTable)
{
    const QString heading =
        QStringLiteral("Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F                     \r\n");
    // No bytes, no heading: an empty input gives an empty string.
    EXPECT_EQ(BuildPreviewText({}), QString());
    std::vector<uint8_t> bytes = Bytes("Hello, world!\n\t\x7F");
    // 0xC3 is the seventeenth byte, so it opens a second row and shows as a dot, like 0x0A, 0x09
    // and 0x7F.
    bytes.push_back(0xC3);
    // Bytes 8-15 start at column 32, the characters at column 60.
    const QString rows = QStringLiteral("000000 48 65 6C 6C 6F 2C 20 77  6F 72 6C 64 21 0A 09 7F     Hello, world!...\r\n") +
                         QStringLiteral("000010 C3") + QString(51, QLatin1Char(' ')) + QStringLiteral(".");
    EXPECT_EQ(BuildPreviewText(bytes), heading + rows);
    // Sixteen bytes: one row and no line end after it.
    bytes.resize(16);
    // A full row is 76 characters, 60 before the text and 16 of text, so left(76) is the first row
    // without its CRLF.
    EXPECT_EQ(BuildPreviewText(bytes), heading + rows.left(76));
    // Only the first 16384 bytes: 1024 rows.
    const std::vector<uint8_t> big(20000, 'A');
    const QString dump = BuildPreviewText(big);
    // 20000 bytes are cut to 16384, which is 1024 rows; the heading's CRLF plus the 1023 between
    // rows make 1024.
    EXPECT_EQ(dump.count(QStringLiteral("\r\n")), 1024);
    // The last row starts at offset 0x3FF0, which is 16368, and shows each 0x41 as A.
    EXPECT_TRUE(dump.endsWith(QStringLiteral("\r\n003FF0 41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41     AAAAAAAAAAAAAAAA")));
}

// Replaces the UI hooks for its lifetime, so message boxes are recorded as UTF-8 instead of shown,
// and each is answered 0. The previous hooks are put back on destruction, so spies nest like a
// stack.
class MessageSpy : public UiHooks {
public:
    MessageSpy() : m_old(SetUiHooks(this)) {}
    ~MessageSpy() override { SetUiHooks(m_old); }
    int ShowMessageDlg(const WString& text, const WString&, const WString&) override
    {
        messages.push_back(kv::U8(text));
        return 0;
    }
    std::vector<std::string> messages;

private:
    UiHooks* m_old;
};

class PreviewDlgTest : public ::testing::Test {
protected:
    // The temp folder variable is set before any file is added, the files of AddMoreFiles go in
    // before Publish, and the worker and dialog come only after the scene is published.
    void SetUp() override
    {
        kvtest::EnsureQtApp();
        kvtest::InstallTestSkin();
        InstallPreviewServices();
        setenv("KV_TEMP_DIR", (tmp / "temp").c_str(), 1);
        // 46 and 165 come back as the pane's ContentType for the picture and the text; the two
        // other files carry kNoFileType.
        photo = scene.AddFile(u"beach.jpg", ptest::MakeJpeg(640, 480), 46);
        text = scene.AddFile(u"notes.txt", Bytes("Shopping list:\r\n- bread\r\n- milk\r\n"), 165);
        binary = scene.AddFile(u"data.bin", std::vector<uint8_t>{0, 1, 2, 3, 0xFF, 0xFE, 7, 8}, kNoFileType);
        script = scene.AddFile(u"setup.sh", Bytes("#!/bin/sh\necho hi\n"), kNoFileType);
        AddMoreFiles();
        scene.Publish();
        StartPreviewWorker();
        dlg = std::make_unique<CPreviewDlg>();
    }
    void TearDown() override
    {
        // The dialog is destroyed before the worker is stopped, with up to 60 seconds allowed; the
        // result set is reset so the next test starts empty.
        dlg.reset();
        StopPreviewWorker(std::chrono::seconds(60));
        RemoveTempOpenFolder();
        g_ResultSet.Reset(nullptr, 0);
        unsetenv("KV_TEMP_DIR");
    }
    virtual void AddMoreFiles() {}
    // Polls for up to 60 seconds and returns false on timeout, so callers can ASSERT on it.
    bool WaitShown() { return QTest::qWaitFor([&] { return dlg->IsContentShown(); }, 60000); }

    // tmp is declared before scene, so the scene's image lives inside it and the folder outlives
    // the scene, since members are destroyed in reverse order.
    kvtest::TempDir tmp{"previewdlg"};
    ptest::ResultScene scene{(tmp / "scene.img").string()};
    uint32_t photo = 0, text = 0, binary = 0, script = 0;
    std::unique_ptr<CPreviewDlg> dlg;
};

TEST_F(PreviewDlgTest, PictureTextAndOtherContent)
{
    // The window shows at once while its content is still on the way: the pane is hidden, but
    // label 1116 already ends with the file name.
    ASSERT_EQ(ShowFilePreview(scene.Entry(), photo), 1);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->IsContentShown());
    EXPECT_FALSE(dlg->Pane()->isVisible());
    EXPECT_TRUE(dlg->Label(1116)->Text().endsWith(QStringLiteral("beach.jpg")));
    ASSERT_TRUE(WaitShown());
    CPreviewChildDlg* pane = dlg->Pane();
    EXPECT_EQ(pane->ContentType(), 46);
    EXPECT_TRUE(pane->PictureWindow()->isVisible());
    EXPECT_EQ(pane->PictureWindow()->Picture().size(), QSize(640, 480));
    EXPECT_EQ(pane->SecondTab()->text(), QStringLiteral("BrowseImg"));
    // The hex face replaces the picture in the same pane; its edit starts with the dump heading
    // and has TabMarker 1.
    pane->OnBrowseHex();
    EXPECT_TRUE(pane->Edit()->isVisible());
    EXPECT_FALSE(pane->PictureWindow()->isVisible());
    EXPECT_TRUE(pane->Edit()->toPlainText().startsWith(QStringLiteral("Offset")));
    EXPECT_EQ(pane->Edit()->TabMarker(), 1);
    pane->OnBrowseImage();
    EXPECT_TRUE(pane->PictureWindow()->isVisible());

    // The same pane serves the next request, and the new request clears IsContentShown until its
    // content arrives.
    ASSERT_EQ(ShowFilePreview(scene.Entry(), text), 1);
    EXPECT_FALSE(dlg->IsContentShown());
    ASSERT_TRUE(WaitShown());
    EXPECT_TRUE(pane->Edit()->isVisible());
    EXPECT_TRUE(pane->Edit()->toPlainText().contains(QStringLiteral("- bread\n- milk")));
    EXPECT_EQ(pane->SecondTab()->text(), QStringLiteral("BrowseText"));

    // Neither picture nor text: the information and why, hex one click away.
    ASSERT_EQ(ShowFilePreview(scene.Entry(), binary), 1);
    ASSERT_TRUE(WaitShown());
    // An untyped file whose bytes are neither picture nor text falls back to the text face, which
    // shows its information.
    EXPECT_EQ(pane->ContentType(), PREVIEW_TEXT);
    EXPECT_TRUE(pane->DisplayText().contains(QStringLiteral("MustClickRecoverButton")));
    EXPECT_TRUE(pane->DisplayText().startsWith(QStringLiteral("FileBigName: data.bin\r\n")));
    pane->OnBrowseHex();
    EXPECT_TRUE(pane->Edit()->toPlainText().contains(QStringLiteral("000000 00 01 02 03 FF FE 07 08")));
}

TEST_F(PreviewDlgTest, OnlyTheLatestSelectionIsShown)
{
    ASSERT_EQ(ShowFilePreview(scene.Entry(), photo), 1);
    ASSERT_EQ(ShowFilePreview(scene.Entry(), text), 1);
    ASSERT_TRUE(WaitShown());
    QTest::qWait(CPreviewDlg::kShowDelayMs + 200); // anything late has arrived by now
    EXPECT_EQ(dlg->Pane()->ContentType(), 165);
    EXPECT_TRUE(dlg->Pane()->Edit()->toPlainText().contains(QStringLiteral("Shopping")));
}

TEST_F(PreviewDlgTest, ContentForAHiddenWindowIsDropped)
{
    ASSERT_EQ(ShowFilePreview(scene.Entry(), photo), 1);
    // Closed before its content arrives: after the show delay plus 500 ms, the content must have
    // been dropped and the window must still be hidden.
    dlg->close();
    QTest::qWait(CPreviewDlg::kShowDelayMs + 500);
    EXPECT_FALSE(dlg->IsContentShown());
    EXPECT_FALSE(dlg->isVisible());
}

TEST_F(PreviewDlgTest, AFileThatCannotBeFoundIsNotPreviewed)
{
    MessageSpy spy;
    // Id 9999 is not in the scene: ShowFilePreview answers 0, says so in exactly one message and
    // leaves CurrentRequest at 0.
    EXPECT_EQ(ShowFilePreview(scene.Entry(), 9999), 0);
    ASSERT_EQ(spy.messages.size(), 1u);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->CurrentRequest(), 0u);
}

TEST_F(PreviewDlgTest, OpenHandsACopyToTheDesktopAndRefusesPrograms)
{
    MessageSpy messages;
    kvtest::UrlSpy urls;
    // Routes file URLs to the spy's Open slot instead of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");
    CPreviewChildDlg* pane = dlg->Pane();
    pane->SetItem(scene.Entry(), text);
    pane->OnOpen();
    ASSERT_EQ(urls.urls.size(), 1);
    const QUrl opened = urls.urls[0];
    EXPECT_TRUE(opened.isLocalFile());
    // Open hands over a copy inside TempOpenFolder, which keeps the name notes.txt.
    EXPECT_TRUE(opened.toLocalFile().startsWith(QString::fromStdString(TempOpenFolder())));
    EXPECT_TRUE(opened.toLocalFile().endsWith(QStringLiteral("/notes.txt")));
    EXPECT_TRUE(messages.messages.empty());

    pane->SetItem(scene.Entry(), script);
    // The shell script gets no URL; the refusal is one message containing not opened.
    pane->OnOpen();
    EXPECT_EQ(urls.urls.size(), 1);
    ASSERT_EQ(messages.messages.size(), 1u);
    EXPECT_NE(messages.messages[0].find("not opened"), std::string::npos);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Every control a person can press or type into has a name.
void ExpectNamed(QAccessibleInterface* node, std::vector<std::string>& unnamed, int depth = 0)
{
    // The depth cap of 30 bounds the recursion, and a null child is skipped.
    if (!node || depth > 30)
        return;
    const QAccessible::Role role = node->role();
    const bool acts = role == QAccessible::PushButton || role == QAccessible::CheckBox ||
                      role == QAccessible::RadioButton || role == QAccessible::EditableText ||
                      role == QAccessible::Slider || role == QAccessible::List || role == QAccessible::ListItem ||
                      role == QAccessible::Graphic;
    // Invisible controls are exempt; each offender is recorded as its role number and class name,
    // or ? when it has no backing object.
    if (acts && !node->state().invisible && node->text(QAccessible::Name).isEmpty())
        unnamed.push_back(std::to_string(int(role)) + " " +
                          (node->object() ? node->object()->metaObject()->className() : "?"));
    for (int i = 0; i < node->childCount(); ++i)
        ExpectNamed(node->child(i), unnamed, depth + 1);
}

TEST_F(PreviewDlgTest, EveryControlHasAName)
{
    ASSERT_EQ(ShowFilePreview(scene.Entry(), photo), 1);
    ASSERT_TRUE(WaitShown());
    std::vector<std::string> unnamed;
    // Walks the tree twice, once on the picture face and once on the hex face, since the two show
    // different controls.
    ExpectNamed(QAccessible::queryAccessibleInterface(dlg.get()), unnamed);
    dlg->Pane()->OnBrowseHex();
    ExpectNamed(QAccessible::queryAccessibleInterface(dlg.get()), unnamed);
    // The streamed message is only evaluated on failure, so front() never runs on an empty list.
    EXPECT_TRUE(unnamed.empty()) << unnamed.front();
}

// Found videos: a clip ffmpeg made, lying on the scene's image, and bytes of
// no media format typed as a video.
class PreviewVideoTest : public PreviewDlgTest {
protected:
    // The clip is added only when ffmpeg exits with 0; otherwise clip stays 0 and its tests skip.
    // broken is 40000 pattern bytes typed FT_MP4.
    void AddMoreFiles() override
    {
        InitFileFormats();
        const auto made = kvtest::Run("ffmpeg -v error -f lavfi -i testsrc=duration=3:size=320x240:rate=25 " +
                                      kvtest::Quote((tmp / "clip.mp4").string()));
        if (made.exitCode == 0)
            clip = scene.AddFile(u"clip.mp4", kvtest::ReadAll(tmp / "clip.mp4"), FT_MP4);
        broken = scene.AddFile(u"broken.mp4", kvtest::PatternBytes(40000, 5), FT_MP4);
    }
    void TearDown() override
    {
        // The base teardown runs first; then the library path goes back to PlayerLibraryPath,
        // since one test points it at a file that is never created.
        PreviewDlgTest::TearDown();
        ThePlayerFactory().SetLibraryPath(PlayerLibraryPath());
    }
    bool HavePlayer() { return ThePlayerFactory().LoadPlayerLibrary(); }
    uint32_t clip = 0, broken = 0;
};

TEST_F(PreviewVideoTest, AVideoPlaysInTheVideoWindowToItsEnd)
{
    if (!clip)
        GTEST_SKIP() << "ffmpeg could not make the clip";
    if (!HavePlayer())
        GTEST_SKIP() << "the player plug-in is not built (libmpv missing)";
    ASSERT_EQ(ShowFilePreview(scene.Entry(), clip), 1);
    ASSERT_TRUE(WaitShown());
    CPreviewChildDlg* pane = dlg->Pane();
    CVideoWndUI* video = pane->VideoWindow();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_PLAYING);
    EXPECT_TRUE(video->isVisible());
    EXPECT_TRUE(pane->PlayButton()->isVisible());
    EXPECT_TRUE(pane->PositionBar()->isVisible());
    EXPECT_FALSE(pane->Edit()->isVisible());
    EXPECT_FALSE(pane->PictureWindow()->isVisible());
    // Waits until a frame is decoded and the position bar has moved before checking duration and
    // frame size.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !video->Frame().isNull() && pane->PositionBar()->value() > 0; }, 60000));
    EXPECT_EQ(video->Duration(), 3);
    EXPECT_EQ(video->Frame().size(), QSize(320, 240));
    // The video window lies inside the content frame, above the play row.
    EXPECT_EQ(video->geometry(), QRect(3, 31, pane->width() - 6, pane->height() - 112));
    std::vector<std::string> unnamed;
    ExpectNamed(QAccessible::queryAccessibleInterface(dlg.get()), unnamed);
    EXPECT_TRUE(unnamed.empty()) << unnamed.front();
    // The hex tab pauses the video and shows the bytes; play brings it back.
    pane->HexTab()->click();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_PAUSED);
    EXPECT_FALSE(video->isVisible());
    EXPECT_TRUE(pane->Edit()->isVisible());
    EXPECT_TRUE(pane->Edit()->toPlainText().startsWith(QStringLiteral("Offset")));
    pane->PlayButton()->click();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_PLAYING);
    EXPECT_TRUE(video->isVisible());
    EXPECT_FALSE(pane->Edit()->isVisible());

    // The end: back to the start, paused, and said so.
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->State() == CPreviewChildDlg::PLAYBACK_PAUSED; }, 60000));
    EXPECT_EQ(video->Caption(), QStringLiteral("PlayEnd"));
    EXPECT_EQ(pane->PositionBar()->value(), 0);
    EXPECT_EQ(pane->PlayButton()->toolTip(), QStringLiteral("PlayVideo"));
    // Play again from the start, then pause.
    pane->PlayButton()->click();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_PLAYING);
    EXPECT_EQ(video->Caption(), QString());
    EXPECT_EQ(pane->PlayButton()->toolTip(), QStringLiteral("PauseVideo"));
    pane->PlayButton()->click();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_PAUSED);

    // Another file stops the player and hides the video.
    ASSERT_EQ(ShowFilePreview(scene.Entry(), text), 1);
    ASSERT_TRUE(WaitShown());
    // Switching to another file releases the player, so Player() is null.
    EXPECT_EQ(video->Player(), nullptr);
    EXPECT_FALSE(video->isVisible());
    EXPECT_FALSE(pane->PlayButton()->isVisible());
    EXPECT_TRUE(pane->Edit()->isVisible());
}

TEST_F(PreviewVideoTest, WhatThePlayerCannotPlayIsSaidOnTheStatusLine)
{
    if (!HavePlayer())
        GTEST_SKIP() << "the player plug-in is not built (libmpv missing)";
    ASSERT_EQ(ShowFilePreview(scene.Entry(), broken), 1);
    ASSERT_TRUE(WaitShown());
    CPreviewChildDlg* pane = dlg->Pane();
    ASSERT_TRUE(QTest::qWaitFor([&] { return pane->StatusLine()->isVisible(); }, 60000));
    // The status line text is made of text keys joined by spaces and a tab, and ends with a
    // newline.
    EXPECT_EQ(pane->StatusLine()->Text(), QStringLiteral("PlayFormatError  PlayErrType \tPlayErrType2\n"));
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_STOPPED);
    EXPECT_EQ(pane->VideoWindow()->Player(), nullptr);
    EXPECT_FALSE(pane->VideoWindow()->isVisible());
}

TEST_F(PreviewVideoTest, WithoutThePlugInAVideoShowsItsInformation)
{
    if (!clip)
        GTEST_SKIP() << "ffmpeg could not make the clip";
    // Points the factory at a file in the temp folder that nothing creates, so the plug-in cannot
    // load and the clip falls back to its information text.
    ThePlayerFactory().SetLibraryPath((tmp / "libkvplayer.so").string());
    ASSERT_EQ(ShowFilePreview(scene.Entry(), clip), 1);
    ASSERT_TRUE(WaitShown());
    CPreviewChildDlg* pane = dlg->Pane();
    EXPECT_EQ(pane->State(), CPreviewChildDlg::PLAYBACK_STOPPED);
    EXPECT_FALSE(pane->VideoWindow()->isVisible());
    EXPECT_FALSE(pane->PlayButton()->isVisible());
    EXPECT_TRUE(pane->Edit()->isVisible());
    EXPECT_TRUE(pane->DisplayText().startsWith(QStringLiteral("FileBigName: clip.mp4\r\n")));
}

} // namespace
