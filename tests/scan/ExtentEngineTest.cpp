#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ScanFixture.h"
#include "scan/carve/ExtentReaders.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanTypes.h"

namespace {

constexpr uint64_t kB = kBlockSectors;

// The window and the list of one test, freed afterwards.
struct EngineScope {
    explicit EngineScope(uint64_t regionSectors = 0)
    {
        scantest::UseRecord(scantest::Geometry(regionSectors, 0, regionSectors));
        FreeExtentWindow();
        InitExtentWindow();
    }
    ~EngineScope() { FreeExtentWindow(); }
};

struct ReaderScope {
    ReaderScope(int type, ExtentReaderFn fn) : m_type(type), m_old(GetExtentReader(type))
    {
        RegisterExtentReader(type, fn);
    }
    ~ReaderScope() { RegisterExtentReader(m_type, m_old); }
    int m_type;
    ExtentReaderFn m_old;
};

std::vector<uint8_t> Block(uint8_t fill) { return std::vector<uint8_t>(kBlockBytes, fill); }

FileTagItem Pending(int type, uint64_t first, uint64_t last)
{
    FileTagItem it;
    it.type = type;
    it.start = first;
    it.firstNeeded = first;
    it.lastNeeded = last;
    return it;
}

std::vector<int> g_runOrder;
ExtentReadResult RecordingReader(FileTagItem& item, uint64_t, const uint8_t*, uint64_t)
{
    g_runOrder.push_back(int(item.size)); // the size field carries a tag here
    return EXTENT_COMPLETE;
}

} // namespace

TEST(ExtentWindowRead, Table)
{
    std::vector<uint8_t> win(kBlockBytes);
    for (size_t i = 0; i < win.size(); ++i)
        win[i] = uint8_t(i / 512);
    const uint64_t w = 100, e = w + kB - 1;
    uint8_t dest[1024];
    struct Case {
        uint64_t start, offset, length;
        bool withDest;
        int expected;
    } cases[] = {
        {e, 0, 512, true, 1},              // the window's last sector, whole
        {e, 0, 513, true, 3},              // one byte beyond it
        {10, 0, 512, true, 2},             // ends before the window
        {w, 0, 0, true, 2},                // nothing asked
        {w, 0, 0x6000001, true, 2},        // more than the window can hold
        {w, 0, 16, false, 2},              // no destination
        {e + 1 + 0x8000001, 0, 16, true, 2},// far beyond the window
        {e + 1, 0, 16, true, 3},           // just beyond: wait
        {w, ~0ull - 10, 16, true, 2},      // hostile offset: no wrap-around
        {w - 1, 600, 100, true, 1},        // item before the window, bytes inside
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReadExtentWindow(c.start, w, win.data(), win.size(), c.offset, c.length, c.withDest ? dest : nullptr),
                  c.expected)
            << c.start << " " << c.offset << " " << c.length;
    ASSERT_EQ(ReadExtentWindow(w - 1, w, win.data(), win.size(), 600, 4, dest), 1);
    EXPECT_EQ(dest[0], 0); // sector w-1+1 = window sector 0

    FileTagItem it;
    it.start = e;
    it.readLength = 513;
    EXPECT_EQ(it.ReadWindowBytes(w, win.data(), win.size(), dest), EXTENT_NEED_DATA);
    EXPECT_EQ(it.firstNeeded, e);
    EXPECT_EQ(it.lastNeeded, e + 1);
    it.start = 10;
    it.readLength = 512;
    EXPECT_EQ(it.ReadWindowBytes(w, win.data(), win.size(), dest), EXTENT_INVALID);
}

TEST(ExtentWindow, FillsSlidesAndRestarts)
{
    EngineScope scope;
    const uint64_t k = 5 * kB;
    for (uint64_t i = 0; i <= 12; ++i) {
        auto b = Block(uint8_t(i + 1));
        AppendExtentWindowBlock(b.data(), k + i * kB);
    }
    ExtentWindowInfo info = GetExtentWindowInfo();
    EXPECT_EQ(info.blocks, 12u);
    EXPECT_EQ(info.firstSector, k + kB);
    EXPECT_EQ(info.lastSector, k + 13 * kB - 1);
    EXPECT_EQ(info.bytes[0], 2);                         // block k+1 moved to slot 0
    EXPECT_EQ(info.bytes[11 * size_t(kBlockBytes)], 13); // block k+12 in slot 11

    auto b = Block(0xAA);
    AppendExtentWindowBlock(b.data(), 0);
    AppendExtentWindowBlock(b.data(), kB);
    AppendExtentWindowBlock(b.data(), 3 * kB); // a gap
    info = GetExtentWindowInfo();
    EXPECT_EQ(info.blocks, 1u);
    EXPECT_EQ(info.firstSector, 3 * kB);
    AppendExtentWindowBlock(b.data(), 3 * kB); // the same block again
    EXPECT_EQ(GetExtentWindowInfo().blocks, 1u);
}

TEST(ExtentPending, PruneOrderAndBounds)
{
    EngineScope scope(100 * kB);
    ReaderScope reader(40, &RecordingReader);
    Pending(40, 30000, 33000).QueuePending();
    Pending(40, 10, 32767).QueuePending();
    EXPECT_EQ(PendingTagCount(), 2u);
    EXPECT_EQ(PrunePendingTags(32768), 1);
    ASSERT_EQ(PendingTagCount(), 1u);
    EXPECT_EQ(GetPendingTags()[0].firstNeeded, 30000u);

    // Ranges that can never be served are not queued: reversed, wider than
    // the window, beyond the scanned region.
    Pending(40, 50, 40).QueuePending();
    Pending(40, 2 * kB, 2 * kB + 12 * kB).QueuePending();
    Pending(40, 101 * kB, 101 * kB + 1).QueuePending();
    EXPECT_EQ(PendingTagCount(), 1u);

    // Equal first needed: run in the order queued.
    FreeExtentWindow();
    InitExtentWindow();
    for (int tag = 1; tag <= 3; ++tag) {
        FileTagItem it = Pending(40, 2 * kB + 5, 2 * kB + 6);
        it.size = uint64_t(tag);
        it.QueuePending();
    }
    g_runOrder.clear();
    auto b = Block(0);
    ASSERT_EQ(PrunePendingTags(2 * kB), 1);
    FeedExtentWindow(b.data(), 2 * kB);
    EXPECT_EQ(g_runOrder, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(PendingTagCount(), 0u);
}

TEST(ExtentPending, ListStaysBounded)
{
    EngineScope scope;
    for (size_t i = 0; i < kMaxPendingTags + 10; ++i)
        Pending(40, 1000 + i, 1001 + i).QueuePending();
    EXPECT_EQ(PendingTagCount(), kMaxPendingTags);
}

TEST(ExtentDispatch, TypeWithoutReaderEndsAtOnce)
{
    EngineScope scope;
    ASSERT_EQ(GetExtentReader(57), nullptr); // mid: no length reader
    auto b = Block(0);
    FileTagItem it;
    it.type = 57;
    it.start = 3;
    EXPECT_EQ(it.ReadExtent(0, b.data(), kBlockBytes), EXTENT_NO_READER);
    EXPECT_EQ(it.result, EXTENT_NO_READER);
    EXPECT_NE(GetExtentReader(STRUCT_FAT32_FAT_TABLE), nullptr);
    EXPECT_NE(GetExtentReader(STRUCT_EXFAT_DIR_ENTRY), nullptr);
}

namespace {
// A FAT32 table copy: media entries, a few chains, then the second copy.
std::vector<uint8_t> FatCopies(size_t fatBytes, uint32_t badEntryAt = 0)
{
    std::vector<uint8_t> v(fatBytes * 2 + 8192);
    auto put = [&](size_t i, uint32_t x) { std::memcpy(v.data() + i * 4, &x, 4); };
    put(0, 0x0FFFFFF8);
    put(1, 0x0FFFFFFF);
    put(2, 0x0FFFFFFF); // root directory
    put(3, 4);
    put(4, 5);
    put(5, 0x0FFFFFFF);
    put(6, 9);
    put(9, 0x0FFFFFFF);
    if (badEntryAt)
        put(badEntryAt, 1);
    std::memcpy(v.data() + fatBytes, v.data(), fatBytes);
    return v;
}
} // namespace

TEST(ExtentReaders, FatTableMeasuresUpToTheSecondCopy)
{
    const size_t fat = 1 << 20;
    auto v = FatCopies(fat);
    FileTagItem it;
    it.type = STRUCT_FAT32_FAT_TABLE;
    EXPECT_EQ(MeasureFatTableCopy(v.data(), v.size(), it), EXTENT_COMPLETE);
    EXPECT_EQ(it.size, fat);
    auto bad = FatCopies(fat, 7);
    FileTagItem it2;
    EXPECT_EQ(MeasureFatTableCopy(bad.data(), bad.size(), it2), EXTENT_INVALID);
    // Cut before the second copy ends: more data is needed.
    FileTagItem it3;
    EXPECT_EQ(MeasureFatTableCopy(v.data(), fat + 4096, it3), EXTENT_NEED_DATA);

    // Through the dispatcher, with the table starting near the end of a
    // block: it waits for the next block and completes when fed.
    EngineScope scope(8 * kB);
    std::vector<uint8_t> blocks(2 * size_t(kBlockBytes));
    const uint64_t startLba = kB - 1000;
    std::memcpy(blocks.data() + startLba * 512, v.data(), v.size());
    FileTagItem item;
    item.type = STRUCT_FAT32_FAT_TABLE;
    item.start = startLba;
    ASSERT_EQ(item.ReadExtent(0, blocks.data(), kBlockBytes), EXTENT_NEED_DATA);
    item.QueuePending();
    ASSERT_EQ(PrunePendingTags(0), 1);
    FeedExtentWindow(blocks.data(), 0);
    ASSERT_EQ(PrunePendingTags(kB), 1);
    FeedExtentWindow(blocks.data() + kBlockBytes, kB);
    EXPECT_EQ(PendingTagCount(), 0u);
}
