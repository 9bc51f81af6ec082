#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Base/UiHooks.h"
#include "device/DevHandle.h"
#include "device/DeviceIo.h"
#include "device/DeviceRetry.h"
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

// Counts as CountTry, and makes the next try that a thread other than
// g_reader makes (the read-ahead's) hang on its first sector, once armed.
std::atomic<kvtest::FailingSectors*> g_hangNextAhead{nullptr};
std::atomic<std::thread::id> g_reader;
void CountTryHangingAhead(uint64_t byteOffset, uint32_t bytes)
{
    CountTry(byteOffset, bytes);
    if (std::this_thread::get_id() != g_reader.load())
        if (kvtest::FailingSectors* disk = g_hangNextAhead.exchange(nullptr))
            disk->Hang(byteOffset / 512, false, false);
}

// How many times each sector was in a device try.
std::mutex g_sectorTriesLock;
std::vector<uint8_t> g_sectorTries;
void CountSectorTries(uint64_t offset, uint32_t bytes)
{
    std::lock_guard lock(g_sectorTriesLock);
    for (uint64_t s = offset / 512; s < (offset + bytes) / 512 && s < g_sectorTries.size(); ++s)
        ++g_sectorTries[s];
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
        kv::SetReadLimits({});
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
    std::string OpenLoop(DevHandle& h, std::unique_ptr<kvtest::LoopDevice>& loop, uint32_t sectorBytes = 0)
    {
        if (!kvtest::IsRoot())
            return "needs root (FUSE mounts and loop devices)";
        if (!kvtest::HaveTool("losetup"))
            return "tool not installed: losetup";
        if (!std::filesystem::exists("/dev/loop-control"))
            return "this machine has no loop devices";
        loop = std::make_unique<kvtest::LoopDevice>(image, false, true, 0, 0, sectorBytes);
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

    // Block reads: exactly 16384 sectors after clipping. One that runs past
    // the source's end fails, but says nothing of the medium: not counted.
    DevHandle big = h;
    big.lastSector = kOpenEndedSectors; // reads past the file end now fail
    std::vector<uint8_t> block(16384 * 512);
    Counters before = Counters::Now();
    uint32_t err = 0;
    EXPECT_EQ(big.ReadSectors(block.data(), 0, 16384, &err), 0); // file ends: short read
    EXPECT_EQ(err, uint32_t(EINVAL));
    EXPECT_EQ(StampOf(block, kImageSectors - 1), kImageSectors - 1);
    Counters after = Counters::Now();
    EXPECT_EQ(after.block, before.block);
    EXPECT_EQ(after.blockFail, before.blockFail);
    EXPECT_EQ(after.other, before.other);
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

namespace {

std::set<uint64_t> Sectors(uint64_t first, uint64_t end, uint64_t every = 1)
{
    std::set<uint64_t> out;
    for (uint64_t s = first; s < end; s += every)
        out.insert(s);
    return out;
}

std::set<uint64_t> operator|(std::set<uint64_t> a, const std::set<uint64_t>& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

kv::SectorRangeSet RangesOf(const std::set<uint64_t>& sectors)
{
    kv::SectorRangeSet set;
    for (uint64_t s : sectors)
        set.Add({s, 1});
    return set;
}

// Reads each range of a stamped image (through h) and checks that every
// sector but the bad ones came back, that those are zeros and listed as
// unread (none as untried); returns the unread ranges of all the reads.
kv::SectorRangeSet ReadAndCheck(DevHandle& h, const std::vector<kv::SectorRange>& reads,
                                const std::set<uint64_t>& bad)
{
    kv::SectorRangeSet unreadAll;
    std::vector<uint8_t> buf(kBlockSectors * 512ull);
    for (const kv::SectorRange& r : reads) {
        std::fill(buf.begin(), buf.end(), 0x77);
        std::vector<kv::SectorRange> unread, untried;
        const bool hit = bad.lower_bound(r.first) != bad.lower_bound(r.End());
        EXPECT_EQ(h.ReadSectors(buf.data(), r.first, uint32_t(r.count), nullptr, &unread, &untried), hit ? 0 : 1)
            << r.first;
        EXPECT_TRUE(untried.empty()) << r.first;
        for (const kv::SectorRange& u : unread)
            unreadAll.Add(u);
        for (uint32_t i = 0; i < r.count; ++i) {
            if (bad.count(r.first + i))
                EXPECT_TRUE(AllZero(buf, i * 512ull, i * 512ull + 512)) << r.first + i;
            else
                EXPECT_EQ(StampOf(buf, i), r.first + i) << "a readable sector was lost";
        }
    }
    return unreadAll;
}

} // namespace

// Bad runs in every position the reads meet them: behind an earlier bad
// sector of the same read, ending just before or just after a piece or at
// the read's end, with good sectors inside, and a long dead zone across two
// reads. Every readable sector comes back, and each bad one is tried twice
// (also in a long run, where its first try is alone) and is then known.
TEST_F(DevHandleTest, EveryReadableSectorComesBackBesideBadRuns)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    const std::vector<kv::SectorRange> oneBlock = {{0, kBlockSectors}};
    const std::vector<kv::SectorRange> twoBlocks = {{0, kBlockSectors}, {kBlockSectors, kBlockSectors}};
    // 8 bad, then every 4th of 150; one good in ten.
    std::set<uint64_t> sparse = Sectors(7000, 7008) | Sectors(7008, 7158, 4);
    std::set<uint64_t> oneGoodInTen = Sectors(5000, 5100);
    for (uint64_t s = 5009; s < 5100; s += 10)
        oneGoodInTen.erase(s);
    const struct {
        const char* what;
        std::set<uint64_t> bad;
        std::vector<kv::SectorRange> reads;
    } cases[] = {
        {"a run behind an earlier bad sector", Sectors(500, 501) | Sectors(10000, 10100), oneBlock},
        {"a long run", Sectors(10000, 15000), oneBlock},
        {"a run ending at a piece's end", Sectors(4000, 4096), oneBlock},
        {"a run ending just after a piece", Sectors(4000, 4097), oneBlock},
        {"a run ending at the read's end", Sectors(16000, kBlockSectors), twoBlocks},
        {"a run from the next read's start", Sectors(kBlockSectors, kBlockSectors + 300), twoBlocks},
        {"10 bad, 5 good, 2 bad", Sectors(9000, 9010) | Sectors(9015, 9017), oneBlock},
        {"8 bad, then every 4th", sparse, oneBlock},
        {"one good in ten", oneGoodInTen, oneBlock},
        {"a dead zone across two reads", Sectors(12000, 30000), twoBlocks},
        {"a dead zone in a read of the whole disk", Sectors(1000, 4000), {{0, 6000}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new image each time: the device would remember the last bad sectors.
        image = dir / ("disk" + std::to_string(n++) + ".img");
        WriteStampedImage(image, kSectors);
        kvtest::FailingSectors disk(image.string(), c.bad);
        DevHandle h = Open();
        const kv::SectorRangeSet unread = ReadAndCheck(h, c.reads, c.bad);
        EXPECT_EQ(unread.Ranges(), RangesOf(c.bad).Ranges());
        EXPECT_EQ(disk.BadTries().size(), c.bad.size());
        EXPECT_LE(disk.MostTriesOfASector(), 2u);
        EXPECT_EQ(disk.TriesPerBadSector(), 2.0);
        EXPECT_EQ(h.KnownBadSectors(), c.bad.size());
        h.Close();
        std::filesystem::remove(image);
    }
}

// A long bad run makes the first pass jump ahead by ever larger stretches,
// and the last jump lands past the run's end: the readable sectors it passed
// over come back in pieces read from the stretch's far end, not one try each.
TEST_F(DevHandleTest, TheReadableSectorsAJumpPassedOverComeBackInPieces)
{
    WriteStampedImage(image, kBlockSectors);
    const std::set<uint64_t> bad = Sectors(4096, 12000);
    kvtest::FailingSectors disk(image.string(), bad);
    DevHandle h = Open();
    const kv::SectorRangeSet unread = ReadAndCheck(h, {{0, kBlockSectors}}, bad);
    EXPECT_EQ(unread.Ranges(), RangesOf(bad).Ranges());
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    const uint64_t readable = kBlockSectors - bad.size();
    // The tries that read sectors not read before (not the re-reads that
    // tell whether the device still reads).
    std::vector<bool> delivered(kBlockSectors);
    uint64_t reads = 0;
    for (const kv::SectorRange& t : disk.Log()) {
        if (bad.lower_bound(t.first) != bad.lower_bound(t.End()))
            continue;
        bool fresh = false;
        for (uint64_t s = t.first; s < t.End(); ++s)
            if (!delivered[s])
                fresh = delivered[s] = true;
        reads += fresh ? 1 : 0;
    }
    EXPECT_LT(reads, readable / 10) << "readable sectors were read one by one";
    h.Close();
}

// A disk of 4096-byte sectors reads and fails whole blocks of eight
// sectors: a failed block is known bad whole, so that reading its other
// sectors later (a listing reads one at a time, a copy in its own pieces)
// does not try it again.
TEST_F(DevHandleTest, ABadBlockOfA4096ByteSectorDiskIsTriedAtMostTwice)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    WriteStampedImage(image, kSectors);
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop, 4096); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_NE(h.io, nullptr);
    ASSERT_EQ(h.io->UnitSectors(), 8u);
    // A lone bad sector, a run with a good block inside, and the blocks on
    // both sides of the reads' boundary.
    const std::set<uint64_t> bad = Sectors(8003, 8004) | Sectors(9000, 9050) | Sectors(9070, 9100) |
                                   Sectors(kBlockSectors - 1, kBlockSectors + 1);
    std::set<uint64_t> blocks;
    for (uint64_t s : bad)
        for (uint64_t b = s / 8 * 8; b < s / 8 * 8 + 8; ++b)
            blocks.insert(b);
    ASSERT_FALSE(blocks.count(9060));
    kvtest::FailingSectors disk(loop->device(), bad);
    // One sector at a time first, as a listing reads, then as a scan and a
    // copy do.
    std::vector<kv::SectorRange> reads;
    for (uint64_t s : blocks)
        reads.push_back({s, 1});
    reads.push_back({0, kBlockSectors});
    reads.push_back({kBlockSectors, kBlockSectors});
    for (uint64_t s = 0; s < kSectors; s += 8192)
        reads.push_back({s, 8192});
    const kv::SectorRangeSet unread = ReadAndCheck(h, reads, blocks);
    EXPECT_EQ(unread.Ranges(), RangesOf(blocks).Ranges());
    EXPECT_LE(disk.MostTriesOfASector(), 2u);
    EXPECT_EQ(h.KnownBadSectors(), blocks.size());
    h.Close();
}

// A source of the failing-disk cases below: the image file, or a loop
// device of 512 or 4096-byte sectors over it (a case that cannot run here
// for want of a loop device is skipped, and says so).
struct Source {
    const char* name;
    uint32_t sectorBytes; // 0: the image file
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class FailingSource : public DevHandleTest, public ::testing::WithParamInterface<Source> {
protected:
    // Opens the source over the image into h; else why it cannot be made.
    std::string OpenSource(DevHandle& h, std::unique_ptr<kvtest::LoopDevice>& loop)
    {
        if (GetParam().sectorBytes != 0)
            return OpenLoop(h, loop, GetParam().sectorBytes);
        h = Open();
        return {};
    }
};

// Sectors that fail their first try and read on the next, as weak sectors of
// a failing disk do: one alone, three neighbours in different parts of one
// piece (the kernel reads a file's piece in parts of 128 KiB and stops at
// the first that fails: the later ones were not tried), a structure's
// sector read alone (as a parser reads its boot sector), and three in ten of
// a stretch. Every one comes back, on its second try, whether the reads come
// sector by sector, as a scan's blocks or as a scan's first pass and the
// read after it; no sector is tried a third time and none is called bad.
TEST_P(FailingSource, SectorsThatFailOnlyTheirFirstTryAllComeBack)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    std::set<uint64_t> weak = {100, 3000, 3300, 3600, 9000};
    std::mt19937 rng(73);
    for (uint64_t s = 20000; s < 24000; ++s)
        if (rng() % 10 < 3)
            weak.insert(s);
    const std::vector<uint8_t> want = [&] {
        WriteStampedImage(image, kSectors);
        return kvtest::ReadAll(image);
    }();
    for (const bool firstPass : {false, true}) {
        SCOPED_TRACE(firstPass ? "a first pass and the read after it" : "reads without a pass");
        DevHandle h;
        std::unique_ptr<kvtest::LoopDevice> loop;
        if (GetParam().sectorBytes == 0) {
            image = dir / ("weak" + std::to_string(firstPass) + ".img");
            kvtest::WriteAll(image, want);
        }
        if (const std::string why = OpenSource(h, loop); !why.empty())
            GTEST_SKIP() << why;
        kvtest::FailingSectors disk(loop ? loop->device() : image.string());
        disk.SetWeak(weak);
        std::vector<uint8_t> buf(kBlockSectors * 512ull);
        // The structure's sector first, alone.
        EXPECT_EQ(h.ReadSectors(buf.data(), 9000, 1), 1);
        EXPECT_EQ(StampOf(buf, 0), 9000u);
        std::vector<kv::SectorRange> unread, untried;
        kv::FirstPass pass;
        std::vector<uint64_t> left;
        for (uint64_t b = 0; b < kSectors; b += kBlockSectors) {
            const int ok = h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried,
                                         firstPass ? &pass : nullptr);
            if (firstPass && !pass.passed.empty()) {
                left.push_back(b);
                continue;
            }
            EXPECT_EQ(ok, 1) << b;
            EXPECT_TRUE(unread.empty()) << b;
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + long(b * 512))) << b;
        }
        for (uint64_t b : left) {
            EXPECT_EQ(h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried), 1) << b;
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + long(b * 512))) << b;
        }
        EXPECT_EQ(disk.WeakTries().size(), weak.size()) << "every weak sector was tried";
        EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
        EXPECT_EQ(h.KnownBadSectors(), 0u);
        EXPECT_FALSE(h.io->FailsEverything());
        h.Close();
    }
}

// A source that stops a read at its first sector that fails: a file whose
// read stops short there, a disk that stops its request there and fails it
// whole, saying nowhere where. What the failed read did not reach was not
// tried: weak sectors behind another of the same read (a part's first and
// last sector; four and five in one 128 KiB part) and behind a bad sector
// or run at a part's start all come back, whether the scan's blocks are read
// whole or in a first pass and the read after it. Only bad sectors are
// lost: one alone after at most three tries (the read that met it may have
// stopped before it), one in a bad stretch after at most two, as before.
TEST_P(FailingSource, WhatAFailedReadDidNotReachWasNotTried)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    constexpr uint64_t p = 3328; // a part's start inside a piece
    const std::set<uint64_t> lone = {p + 100, p + 3000}, stretch = Sectors(p + 1000, p + 1100);
    const struct {
        const char* what;
        std::set<uint64_t> weak, bad;
    } cases[] = {
        {"two weak, a part's first and last sector", {p, p + 255}, {}},
        {"four weak in one part", {p, p + 44, p + 144, p + 255}, {}},
        {"five weak in one part", {p, p + 44, p + 100, p + 144, p + 255}, {}},
        {"a bad part start and a weak part end", {p + 255}, {p}},
        {"a bad run at a part's start and a weak part end", {p + 255}, {p, p + 1, p + 2}},
        {"bad sectors alone and in a stretch", {}, lone | stretch},
    };
    WriteStampedImage(image, kSectors);
    const std::vector<uint8_t> want = kvtest::ReadAll(image);
    int n = 0;
    for (const auto& c : cases)
        for (const bool firstPass : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (firstPass ? ", a first pass and the read after it" : ""));
            image = dir / ("stops" + std::to_string(n++) + ".img");
            kvtest::WriteAll(image, want);
            DevHandle h;
            std::unique_ptr<kvtest::LoopDevice> loop;
            if (const std::string why = OpenSource(h, loop); !why.empty())
                GTEST_SKIP() << why;
            kvtest::FailingSectors disk(loop ? loop->device() : image.string(), c.bad);
            disk.StopShort();
            disk.SetWeak(c.weak);
            // The sectors of the bad sectors' units.
            const uint64_t unit = h.io->UnitSectors();
            std::set<uint64_t> lost;
            for (uint64_t s : c.bad)
                for (uint64_t u = s / unit * unit; u < s / unit * unit + unit; ++u)
                    lost.insert(u);
            kv::SectorRangeSet unreadAll;
            std::vector<uint8_t> buf(kBlockSectors * 512ull);
            kv::FirstPass pass;
            std::vector<uint64_t> left;
            const auto check = [&](uint64_t b, std::vector<kv::SectorRange>& unread,
                                   std::vector<kv::SectorRange>& untried) {
                EXPECT_TRUE(untried.empty()) << b;
                for (const kv::SectorRange& r : unread)
                    unreadAll.Add(r);
                for (uint32_t i = 0; i < kBlockSectors; ++i)
                    if (!lost.count(b + i)) {
                        ASSERT_EQ(StampOf(buf, i), b + i) << "a readable sector was lost";
                    }
            };
            for (uint64_t b = 0; b < kSectors; b += kBlockSectors) {
                std::vector<kv::SectorRange> unread, untried;
                h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried, firstPass ? &pass : nullptr);
                if (firstPass && !pass.passed.empty())
                    left.push_back(b);
                else
                    check(b, unread, untried);
            }
            for (uint64_t b : left) {
                std::vector<kv::SectorRange> unread, untried;
                h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried);
                check(b, unread, untried);
            }
            EXPECT_EQ(unreadAll.Ranges(), RangesOf(lost).Ranges());
            EXPECT_EQ(disk.WeakTries().size(), c.weak.size()) << "every weak sector was tried";
            for (const auto& [s, tries] : disk.BadTries())
                EXPECT_LE(tries, stretch.count(s) ? 2u : 3u) << s;
            h.Close();
        }
}

// A disk that stops reading for a while (a loose cable, a bridge or bus
// reset) or for good, inside a read of sectors it never read, after reading
// others: only re-reads of those others (witnesses) decide, 64 of them
// failing in a row over at least 10 s. Down for 71 failed requests (the 8
// before the first re-read and 63 re-reads) or for 9 s, it is waited out:
// no verdict, and every sector comes back. Down for 72, or for good, it is
// given up after 10 to 20 s, and nothing of it is called unreadable. The
// same from its first request, when nothing has read yet: sectors spread
// over it stand in for witnesses, none tried a third time; and with its
// first 2048 sectors bad it is read past, and only they are lost.
TEST_F(DevHandleTest, ADiskIsGivenUpOnlyWhenWitnessesFailInARowForLongEnough)
{
    using std::chrono::seconds;
    constexpr uint32_t kSectors = 4 * kBlockSectors;
    const struct {
        const char* what;
        uint32_t tries;
        std::chrono::milliseconds time;
        bool verdict;
        bool readBefore = true;
        uint64_t deadZone = 0;
    } cases[] = {
        {"down for 71 requests", 71, {}, false},
        {"down for 72 requests", 72, {}, true},
        {"down for 9 s", 0, std::chrono::milliseconds(9000), false},
        {"dead", 0, {}, true},
        {"down for 71 requests from the first", 71, {}, false, false},
        {"down for 9 s from the first", 0, std::chrono::milliseconds(9000), false, false},
        {"dead from the first request", 0, {}, true, false},
        {"its first 2048 sectors bad", 0, {}, false, false, 2048},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image = dir / ("down" + std::to_string(n++) + ".img");
        WriteStampedImage(image, kSectors);
        kvtest::FailingSectors disk(image.string(), Sectors(0, c.deadZone));
        DevHandle h = Open();
        std::vector<uint8_t> buf(kBlockSectors * 512ull);
        const uint64_t at = c.readBefore ? kBlockSectors : 0;
        if (c.readBefore) {
            ASSERT_EQ(h.ReadSectors(buf.data(), 0, kBlockSectors), 1);
            disk.ResetCounts();
        }
        if (c.tries)
            disk.DownFor(c.tries);
        else if (c.time.count())
            disk.DownFor(c.time);
        else if (!c.deadZone)
            disk.DieAt(0);
        const auto start = std::chrono::steady_clock::now();
        std::vector<kv::SectorRange> unread, untried;
        uint32_t error = 0;
        const int ok = h.ReadSectors(buf.data(), at, kBlockSectors, &error, &unread, &untried);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(h.io->FailsEverything(), c.verdict);
        EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
        if (c.verdict) {
            // A disk of which nothing read is not said to fail sectors it
            // read before.
            EXPECT_EQ(error, uint32_t(c.readBefore ? kv::kDeviceFailingError : kv::kDeviceDeadError));
            EXPECT_STREQ(DeviceRetryKey(kv::W(image.string()), error),
                         c.readBefore ? "DevFailsReads" : "DevReadsNothing");
            EXPECT_EQ(unread, untried) << "sectors of a stopped disk called unreadable";
            EXPECT_EQ(disk.FailedTries(), 72u);
            EXPECT_GE(took, seconds(10));
            EXPECT_LT(took, seconds(20));
        } else {
            EXPECT_EQ(ok, c.deadZone ? 0 : 1);
            const std::vector<kv::SectorRange> zone =
                c.deadZone ? std::vector<kv::SectorRange>{{0, c.deadZone}} : std::vector<kv::SectorRange>{};
            EXPECT_EQ(unread, zone);
            EXPECT_TRUE(untried.empty());
            for (uint32_t i = uint32_t(c.deadZone); i < kBlockSectors; ++i)
                ASSERT_EQ(StampOf(buf, i), at + i) << "a sector read in the outage was lost";
            EXPECT_EQ(h.KnownBadSectors(), c.deadZone);
        }
        h.Close();
    }
}

// A bad area of 4 MiB, and requests failing at random elsewhere, 20 % or
// 50 % of them (a bad cable or bridge beside a damaged surface), over many
// seeds: the bad area's failures say nothing of whether the device reads,
// so it is never given up; outside it a sector is lost only when both its
// tries failed.
TEST_F(DevHandleTest, ABadAreaBesideRequestsFailingAtRandomNeverMakesTheVerdict)
{
    constexpr uint32_t kSectors = 3 * kBlockSectors;
    const std::set<uint64_t> area = Sectors(20000, 28192);
    WriteStampedImage(image, kSectors);
    const std::vector<uint8_t> want = kvtest::ReadAll(image);
    for (const double p : {0.2, 0.5}) {
        uint64_t lostOutside = 0, readOutside = 0;
        for (uint32_t seed = 1; seed <= 8; ++seed) {
            SCOPED_TRACE("p = " + std::to_string(p) + ", seed " + std::to_string(seed));
            const auto copy = dir / ("area" + std::to_string(seed) + ".img");
            kvtest::WriteAll(copy, want);
            kvtest::FailingSectors disk(copy.string(), area);
            disk.FailAtRandom(p, seed);
            DevHandle h;
            ASSERT_EQ(OpenFileAsDevice(kv::W(copy.string()), h), 1);
            std::vector<uint8_t> buf(kBlockSectors * 512ull);
            for (uint64_t b = 0; b < kSectors; b += kBlockSectors) {
                std::vector<kv::SectorRange> unread, untried;
                h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried);
                ASSERT_TRUE(untried.empty()) << "the disk was given up at block " << b / kBlockSectors;
                kv::SectorRangeSet missing;
                for (const kv::SectorRange& r : unread)
                    missing.Add(r);
                for (uint32_t i = 0; i < kBlockSectors; ++i) {
                    if (area.count(b + i)) {
                        EXPECT_TRUE(missing.Contains(b + i)) << b + i;
                        continue;
                    }
                    ++readOutside;
                    if (missing.Contains(b + i))
                        ++lostOutside;
                    else
                        ASSERT_EQ(StampOf(buf, i), b + i);
                }
            }
            EXPECT_FALSE(h.io->FailsEverything());
            h.Close();
            std::filesystem::remove(copy);
        }
        // Both tries fail with p x p; a tenth is left for chance.
        EXPECT_LT(double(lostOutside), double(readOutside) * p * p * 1.1) << "p = " << p;
    }
}

// An image file whose reads stop short at the first sector that fails (no
// error: the kernel gives what it read before the part that fails; an error
// when nothing came): the short read tried only the sector it stopped at,
// and once a read has stopped short inside a part, a read that failed with
// nothing tried only its first sector. Weak neighbours (fail only their
// first try), after a bad sector or not, each get their own tries and all
// come back; the bad sector alone is lost, after two tries. Also where the
// first read to fail stops at a part's start (as a file that fails whole
// parts would), before any read has stopped inside one: weak sectors
// behind it in that part, behind a weak or a bad sector there.
TEST_F(DevHandleTest, AReadThatStopsShortTriedOnlyTheSectorItStoppedAt)
{
    const struct {
        const char* what;
        std::set<uint64_t> weak, bad;
    } cases[] = {
        {"three neighbours", {3000, 3001, 3002}, {}},
        {"five neighbours", {3001, 3002, 3003, 3004, 3005}, {}},
        {"three neighbours after a bad sector", {3000, 3001, 3002}, {2999}},
        {"four in one part, the first at its start", {2560, 2604, 2704, 2815}, {}},
        {"three in a part behind a bad sector at its start", {2604, 2704, 2815}, {2560}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::FailingSectors disk(image.string(), c.bad);
        disk.StopShort();
        disk.SetWeak(c.weak);
        DevHandle h = Open();
        std::vector<uint8_t> buf(kImageSectors * 512ull);
        std::vector<kv::SectorRange> unread;
        EXPECT_EQ(h.ReadSectors(buf.data(), 0, kImageSectors, nullptr, &unread), c.bad.empty() ? 1 : 0);
        std::vector<kv::SectorRange> lost;
        for (uint64_t s : c.bad)
            lost.push_back({s, 1});
        EXPECT_EQ(unread, lost);
        for (uint32_t s = 0; s < kImageSectors; ++s)
            if (!c.bad.count(s)) {
                ASSERT_EQ(StampOf(buf, s), s);
            }
        EXPECT_EQ(disk.WeakTries().size(), c.weak.size());
        EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
        EXPECT_EQ(h.KnownBadSectors(), c.bad.size());
        h.Close();
        // The next case's device is new: the file changes.
        kvtest::WriteAll(image, kvtest::ReadAll(image));
    }
}

// A file whose read gives what came before a part that fails and no error
// (the kernel's read of a FUSE file): the part was tried whole, so bad
// sectors in it behind its first one, in reads of one part or several, cost
// at most two tries each and only they are lost.
TEST_F(DevHandleTest, AReadThatStopsShortAtAPartsEndTriedThatPart)
{
    const std::set<uint64_t> bad = {300, 310, 2200, 2300, 2301, 2400};
    kvtest::FailingSectors disk(image.string(), bad);
    disk.ShortAtParts();
    DevHandle h = Open();
    std::vector<uint8_t> buf(kImageSectors * 512ull);
    std::vector<kv::SectorRange> unread;
    for (const auto& [first, count] : {std::pair<uint64_t, uint32_t>{0, 474}, {2048, 2048}}) {
        SCOPED_TRACE(first);
        EXPECT_EQ(h.ReadSectors(buf.data(), first, count, nullptr, &unread), 0);
        std::vector<kv::SectorRange> lost;
        for (uint64_t s : bad)
            if (s >= first && s < first + count) {
                if (!lost.empty() && lost.back().End() == s)
                    ++lost.back().count;
                else
                    lost.push_back({s, 1});
            }
        EXPECT_EQ(unread, lost);
        for (uint32_t i = 0; i < count; ++i)
            if (!bad.count(first + i)) {
                ASSERT_EQ(StampOf(buf, i), first + i);
            }
    }
    EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
}

// A disk whose requests fail at random, 40 to 50 % of them (a bad cable or
// bridge), every sector readable: read whole, in blocks and as a parser
// reads sector by sector, it is never taken for one that fails every read
// (seeded runs); only sectors that failed both their tries are lost, and
// none was tried a third time without reading between.
TEST_F(DevHandleTest, RequestsFailingAtRandomNeverMakeTheVerdict)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    WriteStampedImage(image, kSectors);
    const std::vector<uint8_t> want = kvtest::ReadAll(image);
    for (const auto& [p, seed] : {std::pair{0.4, 1u}, std::pair{0.45, 2u}, std::pair{0.5, 3u}}) {
        SCOPED_TRACE("p = " + std::to_string(p));
        const auto copy = dir / ("random" + std::to_string(seed) + ".img");
        kvtest::WriteAll(copy, want);
        kvtest::FailingSectors disk(copy.string());
        disk.FailAtRandom(p, seed);
        DevHandle h;
        ASSERT_EQ(OpenFileAsDevice(kv::W(copy.string()), h), 1);
        std::vector<uint8_t> buf(kBlockSectors * 512ull);
        uint64_t lost = 0;
        for (uint64_t b = 0; b < kSectors; b += kBlockSectors) {
            std::vector<kv::SectorRange> unread, untried;
            h.ReadSectors(buf.data(), b, kBlockSectors, nullptr, &unread, &untried);
            EXPECT_TRUE(untried.empty()) << "a read was given up";
            kv::SectorRangeSet missing;
            for (const kv::SectorRange& r : unread) {
                missing.Add(r);
                lost += r.count;
            }
            for (uint32_t i = 0; i < kBlockSectors; ++i)
                if (!missing.Contains(b + i)) {
                    ASSERT_EQ(StampOf(buf, i), b + i);
                }
        }
        for (uint64_t s = 0; s < 2000; ++s)
            h.ReadSectors(buf.data(), s, 1);
        EXPECT_FALSE(h.io->FailsEverything());
        // A sector is lost when its piece's try and its own both fail.
        EXPECT_LT(lost, uint64_t(kSectors * p * p * 1.25)) << "of " << kSectors;
        EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
        h.Close();
    }
}

// A disk that dies inside the first read of a new handle, which its other
// handles read a moment before: the device's memory of what read is the new
// handle's too, so that those sectors are its witnesses: the verdict comes
// after the 8 failures before the first re-read and 64 re-reads failing;
// the run's sectors are not called unreadable but not read. From then on no
// handle tries the device and no sector was tried a third time, until a
// user's retry looks at it again. A medium put in its place is read as
// itself.
TEST_P(FailingSource, ADiskDyingInANewHandlesFirstReadIsGivenUpOnce)
{
    constexpr uint32_t kSectors = 2 * kBlockSectors;
    image = dir / "dying.img";
    WriteStampedImage(image, kSectors);
    DevHandle first;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenSource(first, loop); !why.empty())
        GTEST_SKIP() << why;
    const std::string path = loop ? loop->device() : image.string();
    std::vector<uint8_t> buf(kBlockSectors * 512ull);
    {
        kvtest::FailingSectors disk(path);
        ASSERT_EQ(first.ReadSectors(buf.data(), 0, 4096), 1);
        first.Close();
        disk.DieAt(0);
        DevHandle next;
        ASSERT_EQ(OpenFileAsDevice(kv::W(path), next), 1);
        std::vector<kv::SectorRange> unread, untried;
        uint32_t error = 0;
        EXPECT_EQ(next.ReadSectors(buf.data(), kBlockSectors, kBlockSectors, &error, &unread, &untried), 0);
        EXPECT_EQ(error, uint32_t(kv::kDeviceFailingError));
        EXPECT_EQ(disk.FailedTries(), 72u);
        EXPECT_EQ(unread, untried) << "sectors of a dead disk called unreadable";
        next.Close();

        DevHandle third;
        ASSERT_EQ(OpenFileAsDevice(kv::W(path), third), 1);
        const uint64_t tries = disk.Tries();
        EXPECT_EQ(third.ReadSectors(buf.data(), 0, 100, &error), 0);
        EXPECT_EQ(disk.Tries(), tries) << "a new handle tried what the verdict refused";
        EXPECT_EQ(error, uint32_t(kv::kDeviceFailingError));
        EXPECT_LE(disk.MostFailedTriesOfASector(), 2u);
        third.io->LookAgain();
        EXPECT_EQ(third.ReadSectors(buf.data(), 0, 1), 0);
        EXPECT_GT(disk.Tries(), tries) << "a retry did not look again";
        third.Close();
    }
    if (!loop)
        return;
    // Another medium in the drive starts with nothing known.
    const auto second = dir / "second.img";
    WriteStampedImage(second, kSectors);
    ASSERT_TRUE(loop->SwapImage(second));
    DevHandle swapped;
    ASSERT_EQ(OpenFileAsDevice(kv::W(path), swapped), 1);
    EXPECT_EQ(swapped.ReadSectors(buf.data(), 0, kBlockSectors), 1);
    EXPECT_EQ(StampOf(buf, 77), 77u);
    swapped.Close();
}

INSTANTIATE_TEST_SUITE_P(Sources, FailingSource,
                         ::testing::Values(Source{"ImageFile", 0}, Source{"Disk512", 512}, Source{"Disk4096", 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// Runs read on a thread and lets the disk's hanging tries go once the
// device layer has given up waiting for them (so that each is a stall).
template <typename Read> void ReadLettingStallsGo(DevHandle& h, kvtest::FailingSectors& disk, Read read)
{
    std::atomic<bool> done{false};
    std::thread reader([&] {
        read();
        done = true;
    });
    while (!done) {
        if (h.io->HungReads() > 0 && disk.Hanging() > 0)
            disk.Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reader.join();
}

} // namespace

// A sector the disk hangs on (as a disk retrying it does) on a disk that
// serves one request at a time: the try that times out is a stall, not a
// verdict. No try queues behind it; the rest is read, and the stalled piece
// is settled by the device's late answer: its readable sectors come back,
// and a sector that fails after hanging is tried at most twice.
TEST_F(DevHandleTest, ATryThatTimesOutIsSettledAfterTheRest)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    constexpr uint32_t kSectors = kBlockSectors;
    constexpr uint64_t kHung = 5000;
    const struct {
        const char* what;
        bool everyTry, thenFails;
    } cases[] = {{"a sector that hangs at every try, then fails", true, true},
                 {"a sector that hangs once, then reads", false, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        image = dir / ("hang" + std::to_string(n++) + ".img");
        WriteStampedImage(image, kSectors);
        kvtest::FailingSectors disk(image.string());
        disk.OneAtATime();
        disk.Hang(kHung, c.everyTry, c.thenFails);
        DevHandle h = Open();
        std::vector<uint8_t> buf(kSectors * 512ull, 0x77);
        std::vector<kv::SectorRange> unread, untried;
        int result = -1;
        ReadLettingStallsGo(h, disk,
                            [&] { result = h.ReadSectors(buf.data(), 0, kSectors, nullptr, &unread, &untried); });
        EXPECT_EQ(result, c.thenFails ? 0 : 1);
        const std::vector<kv::SectorRange> hung = {{kHung, 1}};
        EXPECT_EQ(unread, c.thenFails ? hung : std::vector<kv::SectorRange>());
        EXPECT_TRUE(untried.empty());
        for (uint32_t s = 0; s < kSectors; ++s) {
            if (!(c.thenFails && s == kHung)) {
                ASSERT_EQ(StampOf(buf, s), s) << "a readable sector was lost";
            }
        }
        EXPECT_EQ(disk.Queued(), 0u) << "a try queued behind the hanging one";
        EXPECT_EQ(disk.HangTries(), c.thenFails ? 2u : 1u);
        EXPECT_EQ(h.KnownBadSectors(), c.thenFails ? 1u : 0u);
        h.Close();
    }
}

// While a try of the device hangs, later reads wait for it without trying
// anything; a stop of the run ends the wait, and what was not read is said
// to be untried, not unreadable.
TEST_F(DevHandleTest, AReadWaitsForAHangingDeviceUntilTheRunStops)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    kvtest::FailingSectors disk(image.string());
    disk.Hang(3000, false, false);
    DevHandle h = Open();
    RunState state{RUN_STATE_RUN};
    h.stop = &state;
    std::vector<uint8_t> buf(kImageSectors * 512ull, 0x77);
    std::vector<kv::SectorRange> unread, untried;
    uint32_t err = 0;
    int result = -1;
    const Counters before = Counters::Now();
    std::thread reader([&] { result = h.ReadSectors(buf.data(), 0, kImageSectors, &err, &unread, &untried); });
    while (h.io == nullptr || h.io->HungReads() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint64_t tries = disk.Tries();
    state = RUN_STATE_STOP;
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, uint32_t(ECANCELED));
    EXPECT_EQ(disk.Tries(), tries) << "a try was made while the device hung";
    // The piece before the one that hangs was read, none after it.
    EXPECT_EQ(unread, (std::vector<kv::SectorRange>{{2048, kImageSectors - 2048}}));
    EXPECT_EQ(untried, unread);
    EXPECT_EQ(StampOf(buf, 2047), 2047u);
    EXPECT_TRUE(AllZero(buf, 2048 * 512ull, buf.size()));
    EXPECT_EQ(h.KnownBadSectors(), 0u);
    EXPECT_EQ(Counters::Now().other, before.other) << "a stopped read says nothing of the medium";
    // Once the device answers, it is read again.
    disk.Release();
    state = RUN_STATE_RUN;
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, kImageSectors), 1);
    EXPECT_EQ(StampOf(buf, 3000), 3000u);
    h.Close();
}

// A device in doubt (it failed sectors that read before) is read by no one
// else for up to 10 s: a Stop ends every wait promptly, whoever is in the
// doubt. The doubting reader's own Stop ends the doubt undecided; a reader
// waiting behind the doubt of one that has no run word (a window read
// ahead) leaves on its own Stop, and the doubt goes on to the verdict.
TEST_F(DevHandleTest, AStopEndsTheWaitOfADoubtWhoeverIsInIt)
{
    using namespace std::chrono;
    for (const bool doubterStopped : {true, false}) {
        SCOPED_TRACE(doubterStopped ? "the doubting reader is stopped" : "a reader waiting behind it is stopped");
        image = dir / (doubterStopped ? "doubt1.img" : "doubt2.img");
        WriteStampedImage(image, kImageSectors);
        kvtest::FailingSectors disk(image.string());
        DevHandle doubter = Open(), waiter = Open();
        std::vector<uint8_t> a(kBlockSectors * 512ull), b(kBlockSectors * 512ull);
        ASSERT_EQ(doubter.ReadSectors(a.data(), 0, 1024), 1);
        disk.DieAt(0);
        RunState state{RUN_STATE_RUN};
        (doubterStopped ? doubter : waiter).stop = &state;
        const auto start = steady_clock::now();
        uint32_t doubtError = 0, waitError = 0;
        std::thread doubting([&] { doubter.ReadSectors(a.data(), 2048, 1024, &doubtError); });
        // In doubt: past the failures before the first re-read.
        while (disk.FailedTries() < 12 && steady_clock::now() - start < seconds(5))
            std::this_thread::sleep_for(milliseconds(1));
        ASSERT_GE(disk.FailedTries(), 12u);
        std::thread waiting;
        if (!doubterStopped) {
            waiting = std::thread([&] { waiter.ReadSectors(b.data(), 3000, 8, &waitError); });
            std::this_thread::sleep_for(milliseconds(300));
        }
        const auto stopped = steady_clock::now();
        state = RUN_STATE_STOP;
        (doubterStopped ? doubting : waiting).join();
        EXPECT_LT(steady_clock::now() - stopped, milliseconds(1500)) << "the Stop was not heard";
        EXPECT_EQ(doubterStopped ? doubtError : waitError, uint32_t(kv::kReadStoppedError));
        if (!doubterStopped) {
            doubting.join();
            EXPECT_TRUE(doubter.io->FailsEverything());
        } else {
            EXPECT_FALSE(doubter.io->FailsEverything());
        }
        doubter.Close();
        waiter.Close();
    }
}

// A device that stays silent past the longer limit ends the read like a
// device that went away, and its further reads fail at once without
// touching it until it answers again.
TEST_F(DevHandleTest, ADeviceSilentPastTheLongerLimitEndsItsReads)
{
    kv::SetReadLimits({200, 1000});
    kvtest::FailingSectors disk(image.string());
    disk.Hang(10, false, false);
    DevHandle h = Open();
    std::vector<uint8_t> buf(16 * 512, 0x77);
    std::vector<kv::SectorRange> unread, untried;
    uint32_t err = 0;
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, 16, &err, &unread, &untried), 0);
    EXPECT_EQ(err, uint32_t(kv::kDeviceSilentError));
    EXPECT_TRUE(IsDeviceGoneError(err));
    EXPECT_EQ(untried, (std::vector<kv::SectorRange>{{0, 16}}));
    EXPECT_EQ(unread, untried);
    EXPECT_TRUE(AllZero(buf, 0, buf.size()));
    const uint64_t tries = disk.Tries();
    EXPECT_EQ(h.ReadSectors(buf.data(), 100, 4, &err, &unread, &untried), 0);
    EXPECT_EQ(err, uint32_t(kv::kDeviceSilentError));
    EXPECT_EQ(disk.Tries(), tries);
    disk.Release();
    while (h.io->HungReads() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(h.ReadSectors(buf.data(), 0, 16), 1);
    EXPECT_EQ(StampOf(buf, 10), 10u);
    h.Close();
}

// A try the device does not answer is given up after the try limit (8000
// ms) and writes nothing into the caller's buffer afterwards; other devices
// are read meanwhile, and a read of the hanging one waits for its answer.
TEST_F(DevHandleTest, ATryThatHangsIsGivenUpAfterTheTimeOut)
{
    const auto other = dir / "other.img";
    WriteStampedImage(other, 64);
    kvtest::FailingSectors disk(image.string());
    disk.Hang(100, false, false);
    DevHandle h = Open();
    std::vector<uint8_t> buf(8 * 512, 0x55);
    uint32_t err = 0, got = 0;
    {
        kv::DeviceTurn turn(h.io.get(), nullptr);
        EXPECT_EQ(h.ReadAt(turn, buf.data(), 96 * 512, 8 * 512, &err, &got), 0);
    }
    EXPECT_EQ(err, uint32_t(ETIMEDOUT));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(h.io->HungReads(), 1);
    // The hanging device holds no lock that another device needs.
    DevHandle second;
    ASSERT_EQ(OpenFileAsDevice(kv::W(other.string()), second), 1);
    std::vector<uint8_t> small(4 * 512);
    EXPECT_EQ(second.ReadSectors(small.data(), 60, 4), 1);
    EXPECT_EQ(StampOf(small, 3), 63u);
    // The device answers at last: into the try's own buffer, not this one.
    std::vector<uint8_t> later(8 * 512);
    std::thread reader([&] { EXPECT_EQ(h.ReadSectors(later.data(), 96, 8), 1); });
    disk.Release();
    reader.join();
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x55), long(buf.size()));
    EXPECT_EQ(StampOf(later, 4), 100u);
    EXPECT_FALSE(h.IsKnownBad(100));
    second.Close();
    h.Close();
}

// A read whose run is stopped ends at once, whatever another reader of the
// device waits for: here one that no run stops (as a listing's) waits for a
// sector the disk hangs on. The stopped read tries nothing and says so, and
// returns while the hang is still held. Its run is the handle's own, or the
// one its thread reads for.
TEST_F(DevHandleTest, AStoppedReadEndsWhileAnotherReaderWaitsForAHangingSector)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    const struct {
        const char* what;
        bool threadRun;
    } cases[] = {{"the handle's run", false}, {"the thread's run", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::FailingSectors disk(image.string());
        disk.Hang(3000, false, false);
        DevHandle waiting = Open();
        std::vector<uint8_t> held(16 * 512);
        std::atomic<int> waited{-1};
        std::thread waiter([&] { waited = waiting.ReadSectors(held.data(), 2992, 16); });
        while (waiting.io->HungReads() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const uint64_t triesBefore = disk.Tries();

        DevHandle stopped = Open();
        RunState run{RUN_STATE_RUN};
        std::vector<uint8_t> buf(8 * 512, 0x77);
        std::vector<kv::SectorRange> unread, untried;
        uint32_t err = 0;
        int result = -1;
        std::promise<void> ended;
        std::thread reader([&] {
            std::optional<kv::ThreadReadsFor> reads;
            if (c.threadRun)
                reads.emplace(&run);
            else
                stopped.stop = &run;
            result = stopped.ReadSectors(buf.data(), 100, 8, &err, &unread, &untried);
            ended.set_value();
        });
        run = RUN_STATE_STOP;
        // Only a guard against a test that hangs: the read ends as soon as
        // it looks at its run.
        const bool returned = ended.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        const uint64_t triesAfter = disk.Tries();
        EXPECT_TRUE(returned) << "the stopped read waited behind the other reader";
        EXPECT_GT(disk.Hanging(), 0);
        EXPECT_EQ(waited.load(), -1);
        disk.Release();
        reader.join();
        waiter.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, uint32_t(ECANCELED));
        EXPECT_EQ(untried, (std::vector<kv::SectorRange>{{100, 8}}));
        EXPECT_EQ(unread, untried);
        EXPECT_EQ(triesAfter, triesBefore) << "the stopped read tried the device";
        EXPECT_EQ(waited.load(), 1);
        EXPECT_EQ(StampOf(held, 8), 3000u);
        stopped.Close();
        waiting.Close();
    }
}

// A try left hanging by a read that was stopped meanwhile answers to no one,
// and counts all the same: a failure is that try of its sectors (the next
// read gives the failing sector only its try alone), a right answer records
// nothing.
TEST_F(DevHandleTest, ATryLeftHangingByAStoppedReadCountsWhenItAnswers)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    int n = 0;
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "it fails" : "it reads");
        image = dir / ("late" + std::to_string(n++) + ".img");
        WriteStampedImage(image, kImageSectors);
        kvtest::FailingSectors disk(image.string());
        disk.Hang(1000, false, fails);
        DevHandle h = Open();
        RunState run{RUN_STATE_RUN};
        h.stop = &run;
        std::vector<uint8_t> buf(16 * 512, 0x77);
        uint32_t err = 0;
        std::thread reader([&] { EXPECT_EQ(h.ReadSectors(buf.data(), 992, 16, &err), 0); });
        while (h.io->HungReads() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        run = RUN_STATE_STOP;
        reader.join();
        EXPECT_EQ(err, uint32_t(ECANCELED));
        EXPECT_FALSE(h.io->MediumFailed());
        disk.Release();
        while (h.io->HungReads() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(h.io->MediumFailed(), fails);

        run = RUN_STATE_RUN;
        std::vector<kv::SectorRange> unread;
        EXPECT_EQ(h.ReadSectors(buf.data(), 992, 16, nullptr, &unread), fails ? 0 : 1);
        const std::vector<kv::SectorRange> failing = {{1000, 1}};
        EXPECT_EQ(unread, fails ? failing : std::vector<kv::SectorRange>());
        for (uint32_t i = 0; i < 16; ++i) {
            if (!(fails && i == 8)) {
                EXPECT_EQ(StampOf(buf, i), 992 + i);
            }
        }
        EXPECT_EQ(disk.MostTriesOfASector(), fails ? 2u : 0u);
        h.Close();
    }
}

// A try left hanging (by a read that does not wait for its answer) counts
// once it answers, however late: a reader that comes meanwhile chooses what
// to try only after that answer, here given just when the reader waits. The
// failing sector gets its try alone next, not a try in a piece first, also
// when the reader reads through the read-ahead of a disk (of 4096-byte
// sectors: the unit fails whole).
TEST_F(DevHandleTest, ALateAnswerCountsBeforeTheNextReaderChooses)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    const struct {
        const char* what;
        bool disk;
        std::vector<kv::SectorRange> unread;
    } cases[] = {{"an image file", false, {{1000, 1}}}, {"a disk read ahead", true, {{1000, 8}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DevHandle h;
        std::unique_ptr<kvtest::LoopDevice> loop;
        if (!c.disk)
            h = Open();
        else if (const std::string why = OpenLoop(h, loop, 4096); !why.empty())
            GTEST_SKIP() << why;
        kvtest::FailingSectors disk(c.disk ? loop->device() : image.string());
        disk.Hang(1000, false, true);
        std::vector<uint8_t> left(32 * 512);
        uint32_t err = 0;
        {
            kv::DeviceTurn turn(h.io.get(), nullptr);
            EXPECT_EQ(h.ReadAt(turn, left.data(), 984 * 512, 32 * 512, &err), 0);
        }
        EXPECT_EQ(err, uint32_t(ETIMEDOUT));
        ASSERT_EQ(h.io->HungReads(), 1);
        std::vector<uint8_t> buf(16 * 512);
        std::vector<kv::SectorRange> unread;
        int result = -1;
        std::thread reader([&] { result = h.ReadSectors(buf.data(), 992, 16, nullptr, &unread); });
        while (disk.HungWaits() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        disk.Release();
        reader.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(unread, c.unread);
        EXPECT_EQ(StampOf(buf, 7), 999u);
        EXPECT_EQ(disk.BadTries(), (std::map<uint64_t, uint32_t>{{1000, 2}}));
        h.io->ForgetBad();
        h.Close();
    }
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
        bool smallMedia = false; // read in the pieces of small removable media
    };
    Walk oneByOne{"files one after another", {}, 0, kv::kReadAheadMaxSectors};
    for (uint64_t at = 0, i = 0; at + 8 < 5000; ++i) {
        oneByOne.reads.push_back({at, 1 + i % 8});
        at += 1 + i % 8 + i % 3; // small gaps: the ends of clusters
    }
    oneByOne.mostTries = uint32_t(oneByOne.reads.size() / 10);
    Walk onSmallMedia = oneByOne;
    onSmallMedia.name = "files one after another on small media";
    onSmallMedia.largestTry = kSmallReadPiece;
    onSmallMedia.smallMedia = true;
    Walk inTurn{"three walks in turn", {}, 30, kv::kReadAheadMaxSectors};
    for (uint64_t i = 0; i < 900; ++i)
        inTurn.reads.push_back({(i % 3) * 2000 + (i / 3) * 6, 4});
    Walk scattered{"scattered", {}, 20, 32};
    for (uint64_t i = 0; i < 20; ++i)
        scattered.reads.push_back({5900 - 290 * i, 2});
    const Walk large{"large reads", {{0, 1000}, {1000, 1000}, {2000, 1000}}, 3, 1000};
    kv::SetReadPieceObserver(&CountTry);
    for (const Walk& w : {oneByOne, onSmallMedia, inTurn, scattered, large}) {
        SCOPED_TRACE(w.name);
        g_SmallReadChunks = w.smallMedia ? 1 : 0;
        // A fresh open drops what earlier walks left in the windows and
        // asked for; a window being read ahead holds the device's turn.
        DevHandle h;
        ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), h), 1);
        { kv::DeviceTurn readAheadDone(h.io.get(), nullptr); }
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

// More walks in turn than the windows can hold two of each (a copy in tree
// order of an ntfs-3g volume meets a few dozen places in turn): every walk
// keeps its window, and no sector is read twice. A window read ahead must not
// push out one that another walk is still in, which that walk would read
// again, pushing out another, round the walks. Nor is a window read ahead
// once its walk has read those sectors itself, because the read-ahead's
// thread got no processor for a while (a busy machine).
TEST_F(DevHandleTest, ManyWalksInTurnReadNoSectorTwice)
{
    // Each walk's part of the disk has room for what is read ahead past its
    // end; only the sectors the walks read are written.
    constexpr uint32_t kWalks = 40, kApart = 4096, kSteps = 100, kStep = 10, kRead = 8;
    std::filesystem::resize_file(image, uint64_t(kWalks) * kApart * 512);
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        for (uint32_t w = 0; w < kWalks; ++w)
            for (uint32_t s = w * kApart; s < w * kApart + kSteps * kStep; ++s) {
                f.seekp(std::streamoff(s) * 512);
                f.write(reinterpret_cast<const char*>(&s), 4);
            }
        ASSERT_TRUE(f.good());
    }
    std::unique_ptr<kvtest::LoopDevice> loop;
    {
        DevHandle probe;
        if (const std::string why = OpenLoop(probe, loop); !why.empty())
            GTEST_SKIP() << why;
        probe.Close();
    }
    kv::SetReadPieceObserver(&CountSectorTries);
    std::vector<uint8_t> buf(kRead * 512);
    // The steps of the walks during which the read-ahead's thread waits.
    for (const uint32_t heldSteps : {0u, kSteps / 2}) {
        SCOPED_TRACE(heldSteps ? "read-ahead late" : "read-ahead in time");
        DevHandle h;
        ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), h), 1);
        kv::ReadAhead& ahead = *h.io->Ahead();
        ahead.Settle();
        {
            std::lock_guard lock(g_sectorTriesLock);
            g_sectorTries.assign(size_t(kWalks) * kApart, 0);
        }
        ahead.HoldJobs(heldSteps != 0);
        for (uint32_t step = 0; step < kSteps; ++step) {
            if (step == heldSteps)
                ahead.HoldJobs(false);
            for (uint32_t w = 0; w < kWalks; ++w) {
                const uint64_t at = uint64_t(w) * kApart + step * kStep;
                ASSERT_EQ(h.ReadSectors(buf.data(), at, kRead), 1);
                for (uint32_t i = 0; i < kRead; ++i)
                    ASSERT_EQ(StampOf(buf, i), at + i);
            }
        }
        // What was asked for ahead is read, or dropped, first.
        ahead.Settle();
        std::lock_guard lock(g_sectorTriesLock);
        const auto most = std::max_element(g_sectorTries.begin(), g_sectorTries.end());
        EXPECT_EQ(*most, 1) << "sector " << most - g_sectorTries.begin();
        h.Close();
    }
    kv::SetReadPieceObserver(nullptr);
}

// Read ahead over bad sectors: a walk over a disk with bad sectors gets every
// readable sector, and no bad sector is tried more than without windows,
// whether a window read ahead or the walk's own read met it first: twice in
// a stretch, three times alone (the window that failed may have stopped
// before it). The read-ahead is off after the first failure and back once
// the failures are forgotten.
TEST_F(DevHandleTest, ReadAheadCostsNoBadSectorATryMore)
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
    for (const auto& [s, tries] : disk.BadTries())
        EXPECT_LE(tries, s == 2500 || s == 2501 ? 2u : 3u) << s;
    ASSERT_NE(h.io, nullptr);
    ASSERT_NE(h.io->Ahead(), nullptr);
    EXPECT_TRUE(h.io->MediumFailed());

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
    EXPECT_TRUE(h.io->MediumFailed());
    // A later loop device of this number and size would share what the
    // device knows.
    h.io->ForgetBad();
    h.Close();
}

// The sectors a failed window tried stay tried once after its handle is
// closed: a read through the next handle of the device gives them only their
// tries alone (the window may have stopped before the bad one: its own and
// its second).
TEST_F(DevHandleTest, AFailedWindowsTriesOutliveItsHandle)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    kvtest::FailingSectors disk(loop->device(), {1000});
    std::vector<uint8_t> buf(8 * 512);
    ASSERT_EQ(h.ReadSectors(buf.data(), 992, 4), 1); // its window meets sector 1000
    h.Close();
    DevHandle next;
    ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), next), 1);
    EXPECT_EQ(next.ReadSectors(buf.data(), 996, 8), 0);
    EXPECT_EQ(StampOf(buf, 3), 999u);
    EXPECT_EQ(disk.MostTriesOfASector(), 3u);
    next.io->ForgetBad();
    next.Close();
}

// A window read ahead that hangs on a sector, which then fails, is waited for
// as any read is: its late failure is the sector's first try, and the read
// that asks for the sector gives it only its try alone.
TEST_F(DevHandleTest, AWindowThatHangsIsTheFirstTryOfItsSectors)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    kvtest::FailingSectors disk(loop->device());
    disk.OneAtATime();
    disk.Hang(1000, true, true);
    std::vector<uint8_t> buf(8 * 512);
    int first = -1, second = -1;
    ReadLettingStallsGo(h, disk, [&] { first = h.ReadSectors(buf.data(), 992, 4); }); // its window meets 1000
    ReadLettingStallsGo(h, disk, [&] { second = h.ReadSectors(buf.data(), 996, 8); });
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(StampOf(buf, 3), 999u);
    EXPECT_EQ(StampOf(buf, 5), 1001u);
    EXPECT_EQ(disk.HangTries(), 2u);
    h.io->ForgetBad();
    h.Close();
}

// The read-ahead goes off only when the medium fails. After a read past the
// device's end (as of an open-ended lost volume), a read stopped while it
// waited, or with a window that answers late but right, a walk over small
// files costs about the device requests it costs without them, every sector
// is exact, and the device takes nothing for failed.
TEST_F(DevHandleTest, FailuresThatSayNothingOfTheMediumLeaveTheReadAheadOn)
{
    kv::SetReadLimits({200, kv::kDeviceSilentMs});
    std::unique_ptr<kvtest::LoopDevice> loop;
    {
        DevHandle probe;
        if (const std::string why = OpenLoop(probe, loop); !why.empty())
            GTEST_SKIP() << why;
        probe.Close();
    }
    std::vector<kv::SectorRange> walk;
    for (uint64_t at = 0, i = 0; at + 8 < 5000; ++i) {
        walk.push_back({at, 1 + i % 8});
        at += 1 + i % 8 + i % 3;
    }
    const auto waitNoHang = [](DevHandle& h) {
        while (h.io->HungReads() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    struct Case {
        const char* name;
        std::function<void(DevHandle&, kvtest::FailingSectors&)> before;
        bool hangAhead; // a window the read-ahead's thread reads hangs
    } cases[] = {
        {"nothing", [](DevHandle&, kvtest::FailingSectors&) {}, false},
        {"a read past the end",
         [](DevHandle& h, kvtest::FailingSectors&) {
             DevHandle openEnded = h;
             openEnded.lastSector = kOpenEndedSectors;
             std::vector<uint8_t> buf(8 * 512);
             uint32_t err = 0;
             EXPECT_EQ(openEnded.ReadSectors(buf.data(), kImageSectors - 4, 8, &err), 0);
             EXPECT_EQ(err, uint32_t(EINVAL));
             EXPECT_EQ(StampOf(buf, 3), kImageSectors - 1);
         },
         false},
        {"a stopped read",
         [&](DevHandle& h, kvtest::FailingSectors& disk) {
             disk.Hang(5500, false, false);
             DevHandle stopped = h;
             RunState run{RUN_STATE_RUN};
             stopped.stop = &run;
             std::vector<uint8_t> buf(8 * 512);
             uint32_t err = 0;
             std::thread reader([&] { stopped.ReadSectors(buf.data(), 5496, 8, &err); });
             while (h.io->HungReads() == 0)
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             run = RUN_STATE_STOP;
             reader.join();
             EXPECT_EQ(err, uint32_t(ECANCELED));
             disk.Release();
             waitNoHang(h);
         },
         false},
        {"a window read ahead answering late", [](DevHandle&, kvtest::FailingSectors&) {}, true},
    };
    kv::SetReadPieceObserver(&CountTryHangingAhead);
    uint32_t alone = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::FailingSectors disk(loop->device());
        DevHandle h;
        ASSERT_EQ(OpenFileAsDevice(kv::W(loop->device()), h), 1);
        { kv::DeviceTurn readAheadDone(h.io.get(), nullptr); }
        c.before(h, disk);
        g_tries = 0;
        // The first window the read-ahead's thread reads hangs, then
        // answers right.
        if (c.hangAhead)
            g_hangNextAhead = &disk;
        ReadLettingStallsGo(h, disk, [&] {
            g_reader = std::this_thread::get_id();
            for (const kv::SectorRange& r : walk) {
                std::vector<uint8_t> buf(r.count * 512);
                ASSERT_EQ(h.ReadSectors(buf.data(), r.first, uint32_t(r.count)), 1);
                for (uint32_t i = 0; i < r.count; ++i)
                    ASSERT_EQ(StampOf(buf, i), r.first + i);
            }
        });
        g_hangNextAhead = nullptr;
        const uint32_t tries = g_tries.load();
        if (alone == 0)
            alone = tries;
        EXPECT_LE(tries, 3 * alone) << "device requests of the walk (" << alone << " without the failure)";
        EXPECT_FALSE(h.io->MediumFailed());
        waitNoHang(h);
        h.Close();
    }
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

// What a device knows belongs to its medium: a loop device detached and
// attached to another file under the same number (as a card swapped for
// another of the same size in one reader) starts clean, and the sector the
// first medium failed is read from the second.
TEST_F(DevHandleTest, ANewMediumUnderTheSameDeviceStartsClean)
{
    DevHandle h;
    std::unique_ptr<kvtest::LoopDevice> loop;
    if (const std::string why = OpenLoop(h, loop); !why.empty())
        GTEST_SKIP() << why;
    const std::string node = loop->device();
    if (!std::filesystem::exists("/sys/block/" + node.substr(5) + "/diskseq"))
        GTEST_SKIP() << "this kernel does not number media (diskseq, Linux 5.15)";
    const auto second = dir / "second.img";
    WriteStampedImage(second, kImageSectors);
    const uint32_t stamp = 777777;
    {
        const int fd = ::open(second.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &stamp, 4, 100 * 512), 4);
        ::close(fd);
    }
    kvtest::FailingSectors disk(node, {100});
    std::vector<uint8_t> buf(512, 0x77);
    EXPECT_EQ(h.ReadSectors(buf.data(), 100, 1), 0);
    ASSERT_TRUE(h.IsKnownBad(100));
    h.Close();

    disk.SetBad({});
    if (!loop->AttachAgain(second))
        GTEST_SKIP() << "another process took " << node << " meanwhile: " << loop->error();
    DevHandle next;
    ASSERT_EQ(OpenFileAsDevice(kv::W(node), next), 1);
    const uint64_t tries = disk.Tries();
    EXPECT_EQ(next.ReadSectors(buf.data(), 100, 1), 1);
    EXPECT_EQ(StampOf(buf, 0), stamp);
    EXPECT_GT(disk.Tries(), tries);
    EXPECT_EQ(next.KnownBadSectors(), 0u);
    next.Close();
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
