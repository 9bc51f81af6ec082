/*
 * Tests the player boundary: the byte layout FillMediaOpenParams writes, ExtentStream reading
 * device sectors in extent order and cut at a size, and the factory's handling of a missing or
 * wrong library. When the plug-in is built, it also plays a generated clip laid out in scattered
 * extents on an image and reports unplayable input. RecordingDisplay collects messages and frames
 * from the player's threads under one mutex. WaitFor and WaitMessage poll or wait for up to a
 * minute. PlayerRun owns the factory, display and player: Start must succeed before Open, and its
 * destructor stops and releases the player.
 */
#include "player/ExtentStream.h"
#include "player/PlayerHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

using namespace kvtest;

namespace {

// memcpy reads sizeof(T) bytes at a byte offset whatever their alignment, so the record's layout
// is pinned by offsets rather than by member names.
template <typename T> T At(const MediaOpenParams& r, size_t offset)
{
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&r) + offset, sizeof value);
    return value;
}

TEST(PlayerBoundary, OpenRecordLayout)
{
    TempDir dir("player");
    WriteAll(dir / "clip.mp4", PatternBytes(1234, 1));
    const std::string named = (dir / "clip.mp4").string();
    const MediaExtent extents[2] = {{100, 8}, {40, 2}};
    struct Case {
        const char* what;
        std::u16string name;
        int32_t count;
        std::string device;
        bool filled;
        int64_t fileSize;
    } cases[] = {
        {"no file of that name", u"img.img", 2, "/dev/sdz", true, -1},
        {"a named file gives its size", std::u16string(named.begin(), named.end()), 0, "", true, 1234},
        {"a name of 260 characters is left out", std::u16string(260, u'a'), 2, "/dev/sdz", true, -1},
        {"a device path of 264 bytes is refused, not cut", u"img.img", 2, std::string(264, 'd'), false, -1},
        {"a device path of 263 bytes fits", u"img.img", 2, "/" + std::string(262, 'd'), true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaOpenParams r;
        // A device path too long for its field makes Fill fail instead of being truncated; such a
        // case checks nothing further.
        ASSERT_EQ(FillMediaOpenParams(r, c.name, c.count, extents, c.device, 4000), c.filled);
        if (!c.filled)
            continue;
        EXPECT_EQ(At<int32_t>(r, 0), 0);
        EXPECT_EQ(At<int32_t>(r, 4), -1);
        EXPECT_EQ(At<int32_t>(r, 8), -1);
        EXPECT_EQ(At<int64_t>(r, 16), c.fileSize);
        EXPECT_EQ(At<int32_t>(r, 24), -1);
        EXPECT_EQ(At<double>(r, 40), -1.0);
        EXPECT_EQ(At<int32_t>(r, 104), -1);
        // A name under 260 characters is stored at byte 128 as NUL-terminated UTF-16. Longer names
        // leave the field empty.
        const bool nameFits = c.name.size() < 260;
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(&r) + 128)),
                  nameFits ? c.name : u"");
        EXPECT_EQ(At<int32_t>(r, 648), c.count);
        // With a count of 0, the extent pointer is null, the device is empty and the field at
        // offset 32 is 0. In the named-file case, the size 1234 comes from the file itself.
        EXPECT_EQ(At<const MediaExtent*>(r, 656), c.count ? extents : nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r) + 664), c.count ? c.device : "");
        EXPECT_EQ(At<uint64_t>(r, 32), c.count ? 4000u : 0u);
    }
    // SetMediaPath refuses a null record and a null path.
    EXPECT_FALSE(SetMediaPath(nullptr, u"x"));
    MediaOpenParams r{};
    EXPECT_FALSE(SetMediaPath(&r, nullptr));
}

TEST(PlayerBoundary, ExtentStreamReadsRunsInOrderAndCutsAtTheSize)
{
    TempDir dir("player");
    const auto device = PatternBytes(64 * 512, 7);
    WriteAll(dir / "dev.img", device);
    // The file: sectors 40-41, then 10-12, then 60; 2000 bytes of the 3072.
    const std::vector<MediaExtent> runs = {{40, 2}, {10, 3}, {60, 1}};
    // The expected bytes are the runs concatenated in their listed order (40-41, 10-12, 60): 6
    // sectors, or 3072 bytes, cut to the 3000 passed to Open.
    std::vector<uint8_t> expected;
    for (const auto& r : runs)
        expected.insert(expected.end(), device.begin() + long(r.startSector * 512),
                        device.begin() + long((r.startSector + r.sectorCount) * 512));
    expected.resize(3000);

    ExtentStream s;
    ASSERT_TRUE(s.Open((dir / "dev.img").string(), runs, 3000));
    EXPECT_EQ(s.Size(), 3000u);
    std::vector<uint8_t> got(4000);
    // A read of 4000 bytes stops at the stream size.
    EXPECT_EQ(s.Read(got.data(), got.size()), 3000);
    got.resize(3000);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.Read(got.data(), 10), 0); // at the end

    // A read across an extent's end from a seek.
    ASSERT_TRUE(s.Seek(1000));
    std::vector<uint8_t> mid(600);
    EXPECT_EQ(s.Read(mid.data(), mid.size()), 600);
    EXPECT_TRUE(std::equal(mid.begin(), mid.end(), expected.begin() + 1000));
    // A seek beyond the size fails.
    EXPECT_FALSE(s.Seek(3001));

    ExtentStream whole;
    ASSERT_TRUE(whole.Open((dir / "dev.img").string(), runs, 0));
    // A size of 0 means the full extents: 6 sectors of 512 bytes.
    EXPECT_EQ(whole.Size(), 6u * 512);

    struct Bad {
        const char* what;
        std::string path;
        std::vector<MediaExtent> runs;
    } bad[] = {
        {"missing device", (dir / "none.img").string(), runs},
        {"empty extent", (dir / "dev.img").string(), {{1, 0}}},
        {"extent past the end", (dir / "dev.img").string(), {{63, 2}}},
        {"extent wrapping", (dir / "dev.img").string(), {{2, UINT64_MAX}}},
        {"no extents", (dir / "dev.img").string(), {}},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        ExtentStream e;
        EXPECT_FALSE(e.Open(b.path, b.runs, 0));
    }
}

TEST(PlayerBoundary, MissingOrIncompleteLibraryGivesNoPlayerAndIsTriedAgain)
{
    TempDir dir("player");
    // No library exists at this path in the fresh temp folder.
    PlayerFactory missing((dir / "libkvplayer.so").string());
    EXPECT_EQ(missing.GetPlayer(), nullptr);
    EXPECT_FALSE(missing.LoadPlayerLibrary());
    // A library without the entry points.
    PlayerFactory other("libm.so.6");
    EXPECT_EQ(other.GetPlayer(), nullptr);
    EXPECT_TRUE(PlayerLibraryPath().ends_with("/libkvplayer.so"));
}

// Records what the player sends, from its threads.
class RecordingDisplay : public PlayerDisplay {
public:
    void PostPlayerMessage(uint32_t message, uint64_t wParam, int64_t lParam) override
    {
        std::lock_guard lock(m_lock);
        m_messages.push_back({message, wParam, lParam});
        m_changed.notify_all();
    }
    void PresentFrame(const uint8_t* pixels, int width, int height, size_t stride) override
    {
        std::lock_guard lock(m_lock);
        ++m_frames;
        m_width = width;
        m_height = height;
        // Colours across the middle row (testsrc draws bars of many).
        m_colours.clear();
        // Rows are stride bytes apart, which can be more than width * 4.
        const uint8_t* row = pixels + size_t(height / 2) * stride;
        for (int x = 0; x < width; ++x)
            m_colours.insert(uint32_t(row[4 * x]) | uint32_t(row[4 * x + 1]) << 8 | uint32_t(row[4 * x + 2]) << 16);
        m_changed.notify_all();
    }
    struct Message {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    // The first message, waiting up to a minute (a slow machine is no fault).
    std::optional<Message> WaitMessage()
    {
        std::unique_lock lock(m_lock);
        // The predicate covers spurious wake-ups. After 60 seconds with no message, nullopt is
        // returned.
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_messages.empty(); });
        if (m_messages.empty())
            return std::nullopt;
        // The message is not removed, so repeated calls return the same first message.
        return m_messages.front();
    }
    int Frames()
    {
        std::lock_guard lock(m_lock);
        return m_frames;
    }
    size_t Colours()
    {
        std::lock_guard lock(m_lock);
        return m_colours.size();
    }
    int Width()
    {
        std::lock_guard lock(m_lock);
        return m_width;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
    int m_frames = 0;
    int m_width = 0;
    int m_height = 0;
    std::set<uint32_t> m_colours;
};

// Polls until the condition holds or a minute has passed.
template <typename F> bool WaitFor(F condition)
{
    // 1200 polls of 50 ms give the minute. The check after the loop covers the last sleep.
    for (int i = 0; i < 1200; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

struct PlayerRun {
    PlayerFactory factory{BinPath("libkvplayer.so")};
    RecordingDisplay display;
    MediaPlayer* player = nullptr;
    MediaOpenParams record;

    bool Start()
    {
        // A missing library returns false, which the tests turn into a skip.
        if (!fs::exists(factory.LibraryPath()))
            return false;
        player = factory.GetPlayer();
        if (!player)
            return false;
        player->SetDisplayWindow(&display);
        player->Init();
        return true;
    }
    ~PlayerRun()
    {
        // Only a player that was obtained is stopped and released.
        if (player) {
            player->Stop();
            player->Release();
        }
    }
};

TEST(PlayerPlugin, PlaysAClipFromItsExtentsOnAnImage)
{
    KV_REQUIRE_TOOLS("ffmpeg");
    TempDir dir("player");
    const fs::path clip = dir / "clip.mp4";
    ASSERT_EQ(kvtest::Run("ffmpeg -v error -f lavfi -i testsrc=duration=3:size=320x240:rate=25 " + Quote(clip.string())).exitCode, 0);
    const auto bytes = ReadAll(clip);
    ASSERT_GT(bytes.size(), 4096u);
    // The clip lies on the image in three pieces, the last first, with other
    // data around them; the last piece ends inside its last sector.
    const uint64_t sectors = (bytes.size() + 511) / 512;
    const uint64_t a = sectors / 3, b = sectors / 3;
    const uint64_t c = sectors - a - b;
    // The pieces are read from sector 2048, then past a 50-sector gap after the third piece, then
    // from sector 8. Read order therefore runs from high to low on the image.
    const std::vector<MediaExtent> extents = {{2048, a}, {8 + c + 50, b}, {8, c}};
    const fs::path image = dir / "card.img";
    // The image ends 64 sectors after the first piece.
    WriteAll(image, PatternBytes(size_t(2048 + a + 64) * 512, 3));
    uint64_t pos = 0;
    for (const auto& e : extents) {
        // The last piece is capped by the bytes left. With 10000 bytes, the last piece is 3856
        // bytes in 8 sectors.
        const size_t n = size_t(std::min<uint64_t>(e.sectorCount * 512, bytes.size() - pos));
        WriteAt(image, e.startSector * 512, bytes.data() + pos, n);
        pos += n;
    }

    PlayerRun run;
    if (!run.Start())
        GTEST_SKIP() << "the player plug-in is not built (libmpv missing)";
    // The true clip size cuts the stream before the sector padding.
    ASSERT_TRUE(FillMediaOpenParams(run.record, u"img.img", 3, extents.data(), image.string(), bytes.size()));
    run.player->Open(&run.record);
    auto opened = run.display.WaitMessage();
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->message, WM_PLAYER_OPENED);
    // wParam carries the duration in whole seconds: the clip is 3 seconds long.
    EXPECT_EQ(opened->wParam, 3u); // whole seconds
    run.player->Play();
    double position = 0;
    EXPECT_TRUE(WaitFor([&] { return run.player->GetPosition(&position) && position > 0.5; })) << position;
    EXPECT_TRUE(WaitFor([&] { return run.display.Frames() > 0; }));
    EXPECT_EQ(run.display.Width(), 320);
    // Testsrc draws many coloured bars, so more than 6 distinct colours show that real pixels
    // arrived.
    EXPECT_GT(run.display.Colours(), 6u);
    // The end reports the duration, which is how the pane knows it is over.
    EXPECT_TRUE(WaitFor([&] { return run.player->GetPosition(&position) && position >= 3.0; })) << position;
    EXPECT_GT(run.display.Frames(), 10); // moving pictures, not one still
    run.player->Pause();
    run.player->Seek(0);
    // After a seek to 0, the position falls back under half a second.
    EXPECT_TRUE(WaitFor([&] { return run.player->GetPosition(&position) && position < 0.5; })) << position;
}

TEST(PlayerPlugin, ReportsWhatCannotBePlayed)
{
    TempDir dir("player");
    WriteAll(dir / "card.img", PatternBytes(256 * 512, 9));
    const std::vector<MediaExtent> noise = {{16, 100}};
    // Sectors 200 to 299 run past the 256-sector image.
    const std::vector<MediaExtent> beyond = {{200, 100}};
    struct Case {
        const char* what;
        std::string device;
        const std::vector<MediaExtent>* extents;
        int type;
    } cases[] = {
        {"bytes of no media format", (dir / "card.img").string(), &noise, PLAYER_ERROR_NOT_MEDIA},
        {"device gone", (dir / "gone.img").string(), &noise, PLAYER_ERROR_SOURCE_GONE},
        {"extents past the device", (dir / "card.img").string(), &beyond, PLAYER_ERROR_SOURCE_GONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayerRun run;
        // GTEST_SKIP here ends the whole test, not only this case.
        if (!run.Start())
            GTEST_SKIP() << "the player plug-in is not built (libmpv missing)";
        // A size of 0 lets the stream use the full extents.
        ASSERT_TRUE(FillMediaOpenParams(run.record, u"img.img", int32_t(c.extents->size()), c.extents->data(),
                                        c.device, 0));
        run.player->Open(&run.record);
        auto m = run.display.WaitMessage();
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message, WM_PLAYER_FORMAT_ERROR);
        EXPECT_EQ(m->wParam, uint64_t(c.type));
        // The error message must carry a non-zero lParam.
        EXPECT_NE(m->lParam, 0);
    }
}

} // namespace
