#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Base/UiHooks.h"
#include "device/DevHandle.h"
#include "device/DeviceIo.h"
#include "device/PartInfo.h"
#include "support/FailingSectors.h"
#include "support/TestSupport.h"

namespace {

constexpr uint32_t kImageSectors = 6000;

// An image whose every sector starts with its own number.
void WriteStampedImage(const std::filesystem::path& file, uint32_t sectors)
{
    std::vector<uint8_t> data(static_cast<size_t>(sectors) * 512, 0xEE);
    for (uint32_t s = 0; s < sectors; ++s)
        std::memcpy(&data[static_cast<size_t>(s) * 512], &s, 4);
    kvtest::WriteAll(file, data);
}

uint32_t StampOf(const std::vector<uint8_t>& buf, uint32_t index)
{
    uint32_t v;
    std::memcpy(&v, &buf[static_cast<size_t>(index) * 512], 4);
    return v;
}

bool AllZero(const std::vector<uint8_t>& buf, size_t from, size_t to)
{
    for (size_t i = from; i < to; ++i)
        if (buf[i])
            return false;
    return true;
}

std::vector<uint32_t> g_pieces;
void RecordPiece(uint64_t, uint32_t bytes) { g_pieces.push_back(bytes / 512); }

// Device tries counted from every thread (the read-ahead reads on its own).
std::atomic<uint32_t> g_tries{0}, g_largestTry{0};
void CountTry(uint64_t, uint32_t bytes)
{
    ++g_tries;
    uint32_t seen = g_largestTry.load();
    while (bytes / 512 > seen && !g_largestTry.compare_exchange_weak(seen, bytes / 512)) {
    }
}

struct Counters {
    uint32_t block, blockFail, other, otherFail;
    static Counters Now()
    {
        return {g_BlockReadCount.load(), g_BlockReadFailures.load(), g_OtherReadCount.load(),
                g_OtherReadFailures.load()};
    }
};

class ScriptedUi : public UiHooks {
public:
    std::vector<int> answers;
    std::vector<WString> texts;
    std::function<void()> beforeAnswer;
    int ShowMessageDlg(const WString& text, const WString&, const WString&) override
    {
        texts.push_back(text);
        if (beforeAnswer)
            beforeAnswer();
        if (answers.empty())
            return 0;
        int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
};

class DevHandleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = dir / "disk.img";
        WriteStampedImage(image, kImageSectors);
        g_SmallReadChunks = 0;
        g_pieces.clear();
    }
    void TearDown() override
    {
        kv::SetReadPieceObserver(nullptr);
        SetUiHooks(nullptr);
        g_SmallReadChunks = 0;
    }
    DevHandle Open()
    {
        DevHandle h;
        EXPECT_EQ(OpenFileAsDevice(kv::W(image.string()), h), 1);
        return h;
    }
    // A loop device over the image, opened into h; else why there is none
    // here.
    std::string OpenLoop(DevHandle& h, std::unique_ptr<kvtest::LoopDevice>& loop)
    {
        if (!kvtest::IsRoot())
            return "needs root (FUSE mounts and loop devices)";
        if (!kvtest::HaveTool("losetup"))
            return "tool not installed: losetup";
        if (!std::filesystem::exists("/dev/loop-control"))
            return "this machine has no loop devices";
        loop = std::make_unique<kvtest::LoopDevice>(image, false);
        if (!loop->ok())
            return "losetup failed: " + loop->error();
        EXPECT_EQ(OpenFileAsDevice(kv::W(loop->device()), h), 1);
        return {};
    }

    kvtest::TempDir dir{"devhandle"};
    std::filesystem::path image;
};

} // namespace

TEST_F(DevHandleTest, OpensImagesReadOnlyAndMeasuresThem)
{
    DevHandle h = Open();
    EXPECT_EQ(h.sizeBytes, kImageSectors * 512ull);
    EXPECT_EQ(h.lastSector, kImageSectors - 1ull);
    EXPECT_EQ(h.displayName, kv::W(image.string()));
    EXPECT_EQ(DevHandle::GetSize(h.devicePath), kImageSectors * 512ull);
    EXPECT_EQ(h.GetFileSizeOf(), kImageSectors * 512ull);
    EXPECT_EQ(h.GetSizeBySeek(), kImageSectors * 512ull);
    // The descriptor cannot write, whatever the caller asked for.
    int flags = fcntl(h.fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    WString model;
    EXPECT_EQ(h.GetModelName(model), 0);
    EXPECT_EQ(h.IsUsb(), 0);
    EXPECT_EQ(IsTrimEnabled(h.fd), 0);
    h.Close();
    EXPECT_FALSE(h.IsOpen());

    DevHandle w;
    EXPECT_EQ(OpenFileAsDevice(kv::W(image.string()), w, 0), 1);
    EXPECT_EQ(fcntl(w.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    w.Close();

    // Missing paths and sources shorter than a sector do not open.
    DevHandle none;
    EXPECT_EQ(OpenFileAsDevice(kv::W((dir / "missing").string()), none), 0);
    EXPECT_FALSE(none.IsOpen());
    kvtest::WriteAll(dir / "tiny", std::vector<uint8_t>(100, 1));
    EXPECT_EQ(OpenFileAsDevice(kv::W((dir / "tiny").string()), none), 0);
    EXPECT_GT(GetDiskFreeBytes(kv::W(dir.path().string())), 0u);
    EXPECT_EQ(GetDiskFreeBytes(kv::W((dir / "missing").string())), 0u);
}

TEST_F(DevHandleTest, ClipsZeroFillsAndCounts)
{
    DevHandle h = Open();
    struct Case {
        uint64_t first;
        uint32_t count;
        int result;
        uint32_t readSectors; // sectors that carry data
        bool countedAsBlock, counted;
    } cases[] = {
        {0, 8, 1, 8, false, true},
        {kImageSectors - 1, 1, 1, 1, false, true},       // the last readable sector
        {kImageSectors - 3, 10, 1, 3, false, true},      // clipped: the rest stays zero
        {kImageSectors, 4, 0, 0, false, false},          // beyond the end: not counted
        {1ull << 44, 4, 1, 0, false, false},             // zeros without any read
        {0, 0, 1, 0, false, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf(std::max<size_t>(c.count, 1) * 512, 0x77);
        Counters before = Counters::Now();
        EXPECT_EQ(h.ReadSectors(buf.data(), c.first, c.count), c.result) << c.first;
        for (uint32_t i = 0; i < c.readSectors; ++i)
            EXPECT_EQ(StampOf(buf, i), c.first + i);
        EXPECT_TRUE(AllZero(buf, static_cast<size_t>(c.readSectors) * 512, static_cast<size_t>(c.count) * 512));
        Counters after = Counters::Now();
        EXPECT_EQ(after.other - before.other, c.counted ? 1u : 0u) << c.first;
        EXPECT_EQ(after.block, before.block);
    }

    // Block reads: exactly 16384 sectors after clipping.
    DevHandle big = h;
    big.lastSector = kOpenEndedSectors; // reads past the file end now fail
    std::vector<uint8_t> block(16384 * 512);
    Counters before = Counters::Now();
    EXPECT_EQ(big.ReadSectors(block.data(), 0, 16384), 0); // file ends: short read
    Counters after = Counters::Now();
    EXPECT_EQ(after.block - before.block, 1u);
    EXPECT_EQ(after.blockFail - before.blockFail, 1u);
    before = after;
    EXPECT_EQ(h.ReadSectors(block.data(), 0, 16384), 1); // clipped to 6000: an "other" read
    after = Counters::Now();
    EXPECT_EQ(after.block, before.block);
    EXPECT_EQ(after.other - before.other, 1u);
    EXPECT_EQ(StampOf(block, kImageSectors - 1), kImageSectors - 1);
    EXPECT_TRUE(AllZero(block, kImageSectors * 512ull, block.size()));
    h.Close();
}

TEST_F(DevHandleTest, ReadsInPiecesByDeviceKind)
{
    DevHandle h = Open();
    kv::SetReadPieceObserver(&RecordPiece);
    std::vector<uint8_t> buf(5000 * 512);
    struct Case {
        int small;
        uint32_t count;
        std::vector<uint32_t> pieces;
    } cases[] = {
        {1, 1000, {256, 256, 256, 232}},
        {0, 1000, {1000}},
        {0, 5000, {2048, 2048, 904}},
        {1, 512, {256, 256}},
    };
    for (const Case& c : cases) {
        g_SmallReadChunks = c.small;
        g_pieces.clear();
        EXPECT_EQ(h.ReadSectors(buf.data(), 0, c.count), 1);
        EXPECT_EQ(g_pieces, c.pieces);
        EXPECT_EQ(StampOf(buf, c.count - 1), c.count - 1);
    }
    h.Close();
}

TEST_F(DevHandleTest, SmallPiecesOnlyForSmallRemovableDevices)
{
    PartInfo r;
    r.removable = 1;
    r.deviceSectors = 64ull << 21; // 64 GiB in sectors
    EXPECT_EQ(SmallReadChunksFor(r), 1);
    r.deviceSectors = 0x1400000000ull;
    EXPECT_EQ(SmallReadChunksFor(r), 0);
    r.removable = 0;
    r.deviceSectors = 1000;
    EXPECT_EQ(SmallReadChunksFor(r), 0);
    r.removable = 1;
    UseReadChunksOf(r);
    EXPECT_EQ(g_SmallReadChunks.load(), 1);
    UseReadChunksOf(PartInfo());
    EXPECT_EQ(g_SmallReadChunks.load(), 0);
}

TEST_F(DevHandleTest, GoneDeviceIsAskedForAndReopened)
{
    DevHandle h = Open();
    h.displayName = u"Stick";
    std::vector<uint8_t> buf(8 * 512);
    const auto backup = dir / "backup.img";
    std::filesystem::copy_file(image, backup);

    // The image shrinks under the handle: a removed device.
    std::filesystem::resize_file(image, 1000 * 512);
    uint32_t err = 0;
    Counters before = Counters::Now();
    EXPECT_EQ(h.ReadSectors(buf.data(), 4000, 8, &err), 0);
    EXPECT_TRUE(IsDeviceGoneError(err));
    EXPECT_EQ(Counters::Now().other, before.other); // device-gone reads are not counted
    // Later good reads are counted although the last error is still "gone".
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, 8), 1);
    EXPECT_EQ(Counters::Now().other, before.other + 1);

    // Retry after the "device" is back: the handle reopens its own path.
    ScriptedUi ui;
    ui.answers = {1, 1};
    int asked = 0;
    ui.beforeAnswer = [&] {
        if (++asked == 2)
            std::filesystem::copy_file(backup, image, std::filesystem::copy_options::overwrite_existing);
    };
    SetUiHooks(&ui);
    EXPECT_EQ(h.ReadSectorsRetry(buf.data(), 4000, 8), 1);
    EXPECT_EQ(asked, 2); // the first reopen finds it still too short and asks again
    EXPECT_EQ(StampOf(buf, 0), 4000u);
    ASSERT_FALSE(ui.texts.empty());
    EXPECT_EQ(ui.texts[0].substr(0, 6), u"Stick ");

    // Cancel marks the handle failed: later retrying reads fail at once.
    std::filesystem::resize_file(image, 1000 * 512);
    ui.answers = {0};
    ui.texts.clear();
    EXPECT_EQ(h.ReadSectorsRetry(buf.data(), 4000, 8), 0);
    EXPECT_EQ(h.failed, 1);
    EXPECT_EQ(h.ReadSectorsRetry(buf.data(), 0, 8), 0);
    EXPECT_EQ(ui.texts.size(), 1u);

    // A plain read error (not a gone device) is not asked about.
    DevHandle closed;
    closed.lastSector = 100;
    ui.texts.clear();
    EXPECT_EQ(closed.ReadSectorsRetry(buf.data(), 0, 8), 0);
    EXPECT_TRUE(ui.texts.empty());
    h.Close();
}

TEST_F(DevHandleTest, RecordOpensItsRegion)
{
    PartInfo part;
    part.name = u"Part 1";
    part.devicePath = kv::W(image.string());
    part.firstSector = 100;
    part.sectorCount = 50;
    DevHandle h;
    ASSERT_EQ(part.OpenDevice(h), 1);
    EXPECT_EQ(h.lastSector, 149u);
    EXPECT_EQ(h.displayName, u"Part 1");
    std::vector<uint8_t> buf(10 * 512);
    EXPECT_EQ(h.ReadSectors(buf.data(), 145, 10), 1);
    EXPECT_EQ(StampOf(buf, 4), 149u);
    EXPECT_TRUE(AllZero(buf, 5 * 512, buf.size()));
    h.Close();

    part.sectorCount = kOpenEndedSectors;
    ASSERT_EQ(part.OpenDevice(h), 1);
    EXPECT_EQ(h.lastSector, kOpenEndedSectors);
    h.Close();
    part.sectorCount = 0;
    EXPECT_EQ(part.OpenDevice(h), 0);

    // A removable record asks while it cannot be opened.
    ScriptedUi ui;
    ui.answers = {1, 0};
    SetUiHooks(&ui);
    part.sectorCount = 10;
    part.devicePath = kv::W((dir / "unplugged").string());
    part.removable = 1;
    EXPECT_EQ(part.OpenDeviceRetry(h), 0);
    EXPECT_EQ(ui.texts.size(), 2u);
    part.removable = 0;
    EXPECT_EQ(part.OpenDeviceRetry(h), 0);
    EXPECT_EQ(ui.texts.size(), 2u);
}

TEST_F(DevHandleTest, ReadsALoopDevice)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_EQ(h.sizeBytes, kImageSectors * 512ull);
    std::vector<uint8_t> buf(4096 * 512);
    g_SmallReadChunks = 1;
    EXPECT_EQ(h.ReadSectors(buf.data(), kImageSectors - 4000, 4096), 1);
    EXPECT_EQ(StampOf(buf, 0), kImageSectors - 4000);
    EXPECT_EQ(StampOf(buf, 3999), kImageSectors - 1);
    EXPECT_TRUE(AllZero(buf, 4000 * 512, buf.size()));
    // A loop device has no bus below it: its path is its name.
    WString model;
    EXPECT_EQ(h.GetModelName(model), 0);
    EXPECT_EQ(h.IsUsb(), 0);
    EXPECT_FALSE(kv::SysfsBlockDir(h.fd, true).empty());
    h.Close();
}

// A disk with bad sectors scattered and in small groups: every other sector
// comes back, each bad one costs the device at most two tries (its piece,
// then itself), and once known it is not tried again.
TEST_F(DevHandleTest, OnlyUnreadableSectorsAreLostAndEachCostsAtMostTwoTries)
{
    const std::set<uint64_t> bad = {0, 5, 700, 701, 2047, 2048, 3000, 3001, 3002, 3003, 4500, kImageSectors - 1};
    kvtest::FailingSectors disk(image.string(), bad);
    DevHandle h = Open();
    std::vector<uint8_t> buf(kImageSectors * 512ull, 0x77);
    std::vector<kv::SectorRange> unread;
    uint32_t err = 0;
    Counters before = Counters::Now();
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, kImageSectors, &err, &unread), 0);
    EXPECT_EQ(err, uint32_t(EIO));
    EXPECT_EQ(Counters::Now().other - before.other, 1u);
    EXPECT_EQ(Counters::Now().otherFail - before.otherFail, 1u);
    kv::SectorRangeSet expected;
    for (uint64_t s : bad)
        expected.Add({s, 1});
    EXPECT_EQ(unread, expected.Ranges());
    for (uint32_t s = 0; s < kImageSectors; ++s) {
        if (bad.count(s))
            EXPECT_TRUE(AllZero(buf, s * 512ull, s * 512ull + 512)) << s;
        else
            ASSERT_EQ(StampOf(buf, s), s) << "a readable sector was lost";
    }
    EXPECT_EQ(disk.BadTries().size(), bad.size());
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    EXPECT_EQ(h.KnownBadSectors(), bad.size());
    EXPECT_TRUE(h.IsKnownBad(3002));
    EXPECT_FALSE(h.IsKnownBad(3004));

    // A later read, on another handle of the same image, does not try them
    // again, and still gives them as unreadable.
    DevHandle again = Open();
    disk.ResetCounts();
    std::fill(buf.begin(), buf.end(), 0x77);
    EXPECT_EQ(again.ReadSectors(buf.data(), 2040, 20, &err, &unread), 0);
    EXPECT_TRUE(disk.BadTries().empty());
    EXPECT_EQ(unread, (std::vector<kv::SectorRange>{{2047, 2}}));
    EXPECT_EQ(StampOf(buf, 0), 2040u);
    EXPECT_EQ(StampOf(buf, 9), 2049u);
    EXPECT_TRUE(AllZero(buf, 7 * 512, 9 * 512));
    h.Close();
    again.Close();
}

// A long run of bad sectors is skipped and tried once more as a whole at
// the end: far fewer failed tries than bad sectors, none tried more than
// twice, and what follows the run is read.
TEST_F(DevHandleTest, ALongBadRunIsSkippedNotTriedSectorBySector)
{
    std::set<uint64_t> bad;
    for (uint64_t s = 1000; s < 4000; ++s)
        bad.insert(s);
    kvtest::FailingSectors disk(image.string(), bad);
    DevHandle h = Open();
    std::vector<uint8_t> buf(kImageSectors * 512ull);
    std::vector<kv::SectorRange> unread;
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, kImageSectors, nullptr, &unread), 0);
    EXPECT_EQ(unread, (std::vector<kv::SectorRange>{{1000, 3000}}));
    EXPECT_EQ(StampOf(buf, 999), 999u);
    EXPECT_EQ(StampOf(buf, 4000), 4000u);
    EXPECT_EQ(StampOf(buf, kImageSectors - 1), kImageSectors - 1);
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    EXPECT_LT(disk.FailedTries(), 60u) << "the run was read sector by sector";
    EXPECT_EQ(h.KnownBadSectors(), 3000u);
    h.Close();
}

// A try the device never answers ends after 8000 ms as a failed read, and
// nothing lands in the caller's buffer after the read has returned. Other
// devices are read meanwhile.
TEST_F(DevHandleTest, AReadThatHangsFailsAfterTheTimeOut)
{
    const auto other = dir / "other.img";
    WriteStampedImage(other, 64);
    kvtest::FailingSectors disk(image.string());
    disk.Hang(100);
    DevHandle h = Open();
    std::vector<uint8_t> buf(8 * 512, 0x55);
    std::atomic<bool> returned{false};
    int result = -1;
    uint32_t err = 0;
    std::vector<kv::SectorRange> unread;
    const Counters before = Counters::Now();
    std::thread reader([&] {
        result = h.ReadSectors(buf.data(), 96, 8, &err, &unread);
        returned = true;
    });
    while (disk.Hanging() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The hanging device holds no lock that another device needs.
    DevHandle second;
    ASSERT_EQ(OpenFileAsDevice(kv::W(other.string()), second), 1);
    std::vector<uint8_t> small(4 * 512);
    EXPECT_EQ(second.ReadSectors(small.data(), 60, 4), 1);
    EXPECT_EQ(StampOf(small, 3), 63u);
    EXPECT_FALSE(returned.load());
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, uint32_t(ETIMEDOUT));
    EXPECT_EQ(unread, (std::vector<kv::SectorRange>{{96, 8}}));
    EXPECT_TRUE(AllZero(buf, 0, buf.size()));
    EXPECT_EQ(Counters::Now().otherFail - before.otherFail, 1u);
    ASSERT_NE(h.io, nullptr);
    EXPECT_EQ(h.io->HungReads(), 1);
    // The device answers at last: into the try's own buffer, not this one.
    std::fill(buf.begin(), buf.end(), 0x55);
    disk.Release();
    while (h.io->HungReads() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x55), long(buf.size()));
    // A timed-out sector is not taken for bad: the next read tries it.
    EXPECT_FALSE(h.IsKnownBad(100));
    EXPECT_EQ(h.ReadSectors(buf.data(), 96, 8), 1);
    EXPECT_EQ(StampOf(buf, 4), 100u);
    second.Close();
    h.Close();
}

// Memory for known-bad sectors stays bounded on a disk that fails
// everywhere; a sector next to a known one still joins it.
TEST(DeviceIo, KnownBadSectorsAreBounded)
{
    kv::DeviceIo io;
    for (uint64_t i = 0; i < kv::kMaxBadRanges + 100; ++i)
        io.MarkBad({i * 10, 1});
    EXPECT_EQ(io.BadSectorCount(), kv::kMaxBadRanges);
    io.MarkBad({1, 2});
    EXPECT_EQ(io.BadSectorCount(), kv::kMaxBadRanges + 2);
    EXPECT_FALSE(io.FirstBadIn({5, 4}).count);
    EXPECT_EQ(io.FirstBadIn({5, 20}).first, 10u);
    io.ForgetBad();
    EXPECT_EQ(io.BadSectorCount(), 0u);
}

// Disks are read past the page cache.
TEST_F(DevHandleTest, BlockDevicesAreReadUnbuffered)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    EXPECT_NE(fcntl(h.fd, F_GETFL) & O_DIRECT, 0);
    ASSERT_NE(h.io, nullptr);
    EXPECT_TRUE(h.io->Unbuffered());
    // Reads of odd lengths into an unaligned buffer still work.
    std::vector<uint8_t> buf(3 * 512 + 1);
    EXPECT_EQ(h.ReadSectors(buf.data() + 1, 4001, 3), 1);
    uint32_t stamp;
    std::memcpy(&stamp, buf.data() + 1 + 2 * 512, 4);
    EXPECT_EQ(stamp, 4003u);
    h.Close();
}

// Small reads of a disk come from windows read ahead of them, also when
// several walks go on in turn (as over files a file system spread over the
// volume); scattered reads pay for little more than they ask and large
// reads pass by. Every sector comes back with its own data.
TEST_F(DevHandleTest, SmallReadsOfADiskComeFromWindowsReadAhead)
{
    std::unique_ptr<kvtest::LoopDevice> loop;
    {
        DevHandle probe;
        if (const std::string why = OpenLoop(probe, loop); !why.empty())
            GTEST_SKIP() << why;
        probe.Close();
    }
    struct Walk {
        const char* name;
        std::vector<kv::SectorRange> reads;
        uint32_t mostTries, largestTry;
    };
    Walk oneByOne{"files one after another", {}, 0, 256};
    for (uint64_t at = 0, i = 0; at + 8 < 5000; ++i) {
        oneByOne.reads.push_back({at, 1 + i % 8});
        at += 1 + i % 8 + i % 3; // small gaps: the ends of clusters
    }
    oneByOne.mostTries = uint32_t(oneByOne.reads.size() / 10);
    Walk inTurn{"three walks in turn", {}, 30, 256};
    for (uint64_t i = 0; i < 300; ++i)
        inTurn.reads.push_back({(i % 3) * 2000 + (i / 3) * 6, 4});
    Walk scattered{"scattered", {}, 20, 32};
    for (uint64_t i = 0; i < 20; ++i)
        scattered.reads.push_back({5900 - 290 * i, 2});
    const Walk large{"large reads", {{0, 1000}, {1000, 1000}, {2000, 1000}}, 3, 1000};
    kv::SetReadPieceObserver(&CountTry);
    for (const Walk& w : {oneByOne, inTurn, scattered, large}) {
        SCOPED_TRACE(w.name);
        // A fresh open drops what earlier walks left in the windows and
        // asked for; a window being read ahead holds the read lock.
        DevHandle h;
        ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), h), 1);
        { std::lock_guard readAheadDone(h.io->ReadLock()); }
        g_tries = 0;
        g_largestTry = 0;
        for (const kv::SectorRange& r : w.reads) {
            std::vector<uint8_t> buf(r.count * 512);
            ASSERT_EQ(h.ReadSectors(buf.data(), r.first, uint32_t(r.count)), 1);
            for (uint32_t i = 0; i < r.count; ++i)
                ASSERT_EQ(StampOf(buf, i), r.first + i);
        }
        EXPECT_LE(g_tries.load(), w.mostTries);
        EXPECT_EQ(g_largestTry.load(), w.largestTry);
        if (w.name == scattered.name) {
            EXPECT_EQ(g_tries.load(), w.reads.size()) << "one small window per read";
        }
        h.Close();
    }
}

// Read ahead over bad sectors: a walk over a disk with bad sectors gets every
// readable sector, and no bad sector is tried more than twice, whether a
// window read ahead or the walk's own read met it first. The read-ahead is
// off after the first failure and back once the failures are forgotten.
TEST_F(DevHandleTest, ReadAheadCostsNoBadSectorAThirdTry)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    const std::set<uint64_t> bad = {1000, 2500, 2501, 4100, kImageSectors - 1};
    kvtest::FailingSectors disk(loop->device(), bad);
    kv::SectorRangeSet lost;
    for (uint64_t at = 0; at < kImageSectors; at += 8) {
        std::vector<uint8_t> buf(8 * 512, 0x77);
        std::vector<kv::SectorRange> unread;
        const bool whole = bad.lower_bound(at) == bad.lower_bound(at + 8);
        EXPECT_EQ(h.ReadSectors(buf.data(), at, 8, nullptr, &unread), whole ? 1 : 0) << at;
        for (const kv::SectorRange& r : unread)
            lost.Add(r);
        for (uint32_t i = 0; i < 8; ++i) {
            if (!bad.count(at + i)) {
                ASSERT_EQ(StampOf(buf, i), at + i) << "a readable sector was lost";
            }
        }
    }
    kv::SectorRangeSet expected;
    for (uint64_t s : bad)
        expected.Add({s, 1});
    EXPECT_EQ(lost.Ranges(), expected.Ranges());
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    ASSERT_NE(h.io, nullptr);
    ASSERT_NE(h.io->Ahead(), nullptr);
    EXPECT_TRUE(h.io->Ahead()->Off());

    // Off: a small read is one try of what it asks.
    kv::SetReadPieceObserver(&CountTry);
    g_tries = 0;
    g_largestTry = 0;
    std::vector<uint8_t> buf(4 * 512);
    EXPECT_EQ(h.ReadSectors(buf.data(), 3000, 4), 1);
    EXPECT_EQ(g_largestTry.load(), 4u);
    // Forgotten (the device came back): windows again.
    h.io->ForgetBad();
    g_largestTry = 0;
    EXPECT_EQ(h.ReadSectors(buf.data(), 3100, 4), 1);
    EXPECT_EQ(g_largestTry.load(), 32u);
    EXPECT_EQ(StampOf(buf, 3), 3103u);
    // A large read, which passes the read-ahead by, switches it off too.
    std::vector<uint8_t> large(1000 * 512);
    EXPECT_EQ(h.ReadSectors(large.data(), 2000, 1000), 0);
    EXPECT_TRUE(h.io->Ahead()->Off());
    // A later loop device of this number and size would share what the
    // device knows.
    h.io->ForgetBad();
    h.Close();
}

// What the windows hold never outlives another open of the device (which may
// hold another medium by then) or forgetting its failures.
TEST_F(DevHandleTest, WindowsGoWhenTheDeviceIsOpenedAgain)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    const auto restamp = [&](uint32_t sector, uint32_t stamp) {
        const int fd = ::open(image.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &stamp, 4, off_t(sector) * 512), 4);
        ::close(fd);
    };
    std::vector<uint8_t> buf(512);
    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"another open", [&] {
             DevHandle other;
             ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), other), 1);
             other.Close();
         }},
        {"failures forgotten", [&] { h.io->ForgetBad(); }},
    };
    uint32_t sector = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(h.ReadSectors(buf.data(), sector, 1), 1); // its window holds the next sectors
        restamp(sector + 1, 90000 + sector);
        ASSERT_EQ(h.ReadSectors(buf.data(), sector + 1, 1), 1);
        EXPECT_EQ(StampOf(buf, 0), sector + 1) << "the window answered";
        c.change();
        ASSERT_EQ(h.ReadSectors(buf.data(), sector + 1, 1), 1);
        EXPECT_EQ(StampOf(buf, 0), 90000 + sector);
        sector += 1000;
    }
    h.Close();
}

TEST(DevModelName, JoinsVendorAndProduct)
{
    struct Case {
        const char* vendor;
        const char* product;
        const char* expected;
    } cases[] = {
        {"Kingston  ", "DataTraveler 3.0  ", "Kingston DataTraveler 3.0"},
        {"", "Samsung SSD 870", "Samsung SSD 870"},
        {"    ", "WDC WD10EZEX", "WDC WD10EZEX"},
        {"  SanDisk", "  Ultra", "  SanDisk   Ultra"},
        {"Generic", "", "Generic"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::JoinModelName(c.vendor, c.product), c.expected) << c.vendor << "|" << c.product;
}

TEST(DevModelName, ReadsSysfs)
{
    kvtest::TempDir root("sysfs");
    auto make = [&](const std::string& dev, const char* vendor, const char* model, const char* file = "model") {
        std::filesystem::create_directories(root / dev / "device");
        if (vendor)
            kvtest::WriteAll(root / dev / "device" / "vendor", vendor, std::strlen(vendor));
        kvtest::WriteAll(root / dev / "device" / file, model, std::strlen(model));
    };
    make("sda", "ATA     \n", "Samsung SSD 870 \n");
    make("sdb", "Kingston\n", "DataTraveler 3.0\n");
    make("mmcblk0", nullptr, "SD32G\n", "name");
    std::filesystem::create_directories(root / "loop0");
    struct Case {
        const char* dev;
        int found;
        const char16_t* name;
    } cases[] = {{"sda", 1, u"Samsung SSD 870"},
                 {"sdb", 1, u"Kingston DataTraveler 3.0"},
                 {"mmcblk0", 1, u"SD32G"},
                 {"loop0", 0, u""}};
    for (const Case& c : cases) {
        WString out;
        EXPECT_EQ(kv::ModelNameFromSysfs((root / c.dev).string(), out), c.found) << c.dev;
        EXPECT_EQ(out, c.name);
    }
}
