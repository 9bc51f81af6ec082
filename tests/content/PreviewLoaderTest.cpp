// The preview loader: the request queue, stale answers, the thumbnail cache
// and the byte reads, over trees built on an image file made at test time.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ContentFixture.h"
#include "PictureFixture.h"
#include "content/PreviewLoader.h"
#include "support/FailingSectors.h"

using ctest::AddFile;
using ctest::Extent;

namespace {

class RecordingHost : public PreviewHost {
public:
    struct Shown {
        uint64_t id;
        PreviewContentPtr content;
        bool withRequest;
    };
    void OnPreviewData(uint64_t id, PreviewContentPtr content, const PreviewRequest* request) override
    {
        std::lock_guard lock(m);
        shown.push_back({id, std::move(content), request != nullptr});
        cv.notify_all();
    }
    void OnThumbReady(uint32_t, uint32_t id) override
    {
        std::lock_guard lock(m);
        thumbs.push_back(id);
        cv.notify_all();
    }
    bool WaitThumbs(size_t n)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return thumbs.size() >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Shown> shown;
    std::vector<uint32_t> thumbs;
};

class PreviewLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        image = (tmp / "src.img").string();
        bytes = kvtest::PatternBytes(8u << 20, 3);
        // A JPEG at sector 2048 and a PNG at sector 4096.
        jpeg = ptest::MakeJpeg(800, 600);
        png = ptest::MakePng(300, 300);
        std::memcpy(&bytes[2048 * 512], jpeg.data(), jpeg.size());
        std::memcpy(&bytes[4096 * 512], png.data(), png.size());
        kvtest::WriteAll(image, bytes);
        source.entries.push_back(ctest::ImageRecord(image, u"img"));
        source.device = source.entries.back();
        loader.SetHost(&host);
    }
    PartInfo& Tree() { return source.entries[0]; }
    uint32_t File(const WString& name, uint64_t size, std::vector<Extent> runs, int type = kNoFileType)
    {
        const uint32_t id = AddFile(Tree(), NODE_ID_ROOT, name, size, runs);
        FileNode* n = Tree().GetNode(id);
        n->type = uint8_t(type);
        n->dataStart = runs.empty() ? 0 : runs[0].startSector;
        return id;
    }
    const FileNode& Node(uint32_t id) { return *Tree().GetNode(id); }
    // Requests of one kind for count files (ids returned).
    std::vector<uint32_t> Files(int count, int type)
    {
        std::vector<uint32_t> ids;
        for (int i = 0; i < count; ++i)
            ids.push_back(File(u"f" + kv::W(std::to_string(i)) + u".jpg", 1000, {{uint64_t(100 + i), 2}}, type));
        return ids;
    }

    kvtest::TempDir tmp{"preview"};
    std::string image;
    std::vector<uint8_t> bytes, jpeg, png;
    ctest::TreeSource source;
    RecordingHost host;
    PreviewLoader loader{source};
};

TEST_F(PreviewLoaderTest, OnlyTheLastOfSeveralSelectionsWaits)
{
    const std::vector<uint32_t> ids = Files(5, 46);
    for (uint32_t id : ids)
        loader.AddPreviewRequest(0, id, Node(id), PREVIEW_REQ_SHOW);
    EXPECT_EQ(loader.QueuedCount(), 1u);
    PreviewRequest r;
    ASSERT_TRUE(loader.TakePreviewRequest(r));
    EXPECT_EQ(r.nodeId, ids.back());
    EXPECT_EQ(r.kind, PREVIEW_REQ_SHOW);
}

TEST_F(PreviewLoaderTest, NewestFirstAndTheOldestBeyond256AreDropped)
{
    const std::vector<uint32_t> ids = Files(300, 46);
    PreviewContentPtr content;
    for (uint32_t id : ids)
        EXPECT_EQ(loader.RequestThumbnail(0, id, Node(id), &content), 0);
    // Asking again while waiting queues nothing more.
    EXPECT_EQ(loader.RequestThumbnail(0, ids[0], Node(ids[0]), &content), 0);
    EXPECT_EQ(loader.QueuedCount(), 300u);
    PreviewRequest r;
    ASSERT_TRUE(loader.TakePreviewRequest(r));
    EXPECT_EQ(r.nodeId, ids.back());
    EXPECT_EQ(loader.QueuedCount(), 255u);
    // The 44 oldest lost their request and ask again when drawn; the 45th waits.
    loader.RequestThumbnail(0, ids[43], Node(ids[43]), &content);
    loader.RequestThumbnail(0, ids[44], Node(ids[44]), &content);
    EXPECT_EQ(loader.QueuedCount(), 256u);
}

TEST_F(PreviewLoaderTest, AWaitingPreviewStaysAheadOfThumbnails)
{
    const std::vector<uint32_t> ids = Files(3, 46);
    loader.AddPreviewRequest(0, ids[0], Node(ids[0]), PREVIEW_REQ_SHOW);
    loader.AddPreviewRequest(0, ids[1], Node(ids[1]), PREVIEW_REQ_THUMBNAIL);
    loader.AddPreviewRequest(0, ids[2], Node(ids[2]), PREVIEW_REQ_THUMBNAIL);
    PreviewRequest r;
    std::vector<std::pair<int, uint32_t>> order;
    while (loader.TakePreviewRequest(r))
        order.emplace_back(r.kind, r.nodeId);
    const std::vector<std::pair<int, uint32_t>> expected = {
        {PREVIEW_REQ_SHOW, ids[0]}, {PREVIEW_REQ_THUMBNAIL, ids[2]}, {PREVIEW_REQ_THUMBNAIL, ids[1]}};
    EXPECT_EQ(order, expected);
}

TEST_F(PreviewLoaderTest, AStalePreviewIsDropped)
{
    const uint32_t a = File(u"a.jpg", jpeg.size(), {{2048, (jpeg.size() + 511) / 512}}, 46);
    const uint32_t b = File(u"b.png", png.size(), {{4096, (png.size() + 511) / 512}}, 44);
    loader.AddPreviewRequest(0, a, Node(a), PREVIEW_REQ_SHOW);
    PreviewRequest first;
    ASSERT_TRUE(loader.TakePreviewRequest(first)); // the worker starts on a...
    const uint64_t idB = loader.AddPreviewRequest(0, b, Node(b), PREVIEW_REQ_SHOW); // ...the user clicks b
    loader.Serve(first);                            // a's answer comes too late
    EXPECT_TRUE(host.shown.empty());
    EXPECT_TRUE(loader.ServeNext());
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_EQ(host.shown[0].id, idB);
    EXPECT_EQ(host.shown[0].content->kind, 44);
    EXPECT_EQ(host.shown[0].content->picture.width, 300);
    EXPECT_EQ(host.shown[0].content->data, png);
}

TEST_F(PreviewLoaderTest, EmptyAndHugeFiles)
{
    // An empty file needs no device at all.
    const uint32_t empty = File(u"empty.txt", 0, {});
    PartInfo gone = Tree();
    gone.devicePath = u"/nonexistent/device";
    source.device = gone;
    loader.AddPreviewRequest(0, empty, Node(empty), PREVIEW_REQ_SHOW);
    EXPECT_TRUE(loader.ServeNext());
    ASSERT_EQ(host.shown.size(), 1u);
    EXPECT_FALSE(host.shown[0].withRequest);
    EXPECT_EQ(host.shown[0].content->kind, PREVIEW_TEXT);

    // 100 MiB: the first MiB as hex.
    source.device = Tree();
    const uint64_t size = 100u << 20;
    const uint32_t huge = File(u"huge.jpg", size, {{0, size / 512}}, 46);
    loader.AddPreviewRequest(0, huge, Node(huge), PREVIEW_REQ_SHOW);
    EXPECT_TRUE(loader.ServeNext());
    ASSERT_EQ(host.shown.size(), 2u);
    EXPECT_EQ(host.shown[1].content->kind, PREVIEW_HEX);
    ASSERT_EQ(host.shown[1].content->data.size(), kHexPreviewBytes);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + long(kHexPreviewBytes), host.shown[1].content->data.begin()));
}

TEST_F(PreviewLoaderTest, ReadsStartInsideTheRunThatHoldsTheOffset)
{
    DevHandle dev;
    ASSERT_TRUE(Tree().OpenDevice(dev));
    const std::vector<FileRun> runs = {{0, 0, 10, 1}, {0, 0, 100, 9000}};
    std::vector<uint8_t> got(4 * 1024 * 1024 + 700);
    // Byte 1000 lies 488 bytes into the second run; the read crosses that
    // run's 8192-sector chunks.
    ASSERT_EQ(ReadRunsRange(dev, runs, 1000, got), got.size());
    const std::vector<uint8_t> expect = kvtest::BytesThroughRuns<ctest::Extent>(bytes, {{10, 1}, {100, 9000}}, 1000 + got.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin() + 1000));
    EXPECT_EQ(got[0], bytes[100 * 512 + 488]);
    // A buffer smaller than the rest bounds the copy.
    std::vector<uint8_t> small(10);
    EXPECT_EQ(ReadRunsRange(dev, runs, 0, small), 10u);
    // A run whose data ends inside its last sector (an NTFS initialized
    // size): zeros from there, whatever the sector holds, from any offset.
    const std::vector<FileRun> cut = {{0, 0, 10, 1}, {0, 0, 100, 3, 100}};
    for (uint64_t from : {0u, 600u, 1500u}) {
        std::vector<uint8_t> part(2048 - from);
        ASSERT_EQ(ReadRunsRange(dev, cut, from, part), part.size());
        std::vector<uint8_t> expect = kvtest::BytesThroughRuns<ctest::Extent>(bytes, {{10, 1}, {100, 3}}, 2048);
        std::fill(expect.begin() + 512 + 2 * 512 + 100, expect.end(), uint8_t{0});
        EXPECT_TRUE(std::equal(part.begin(), part.end(), expect.begin() + long(from))) << from;
    }
}

TEST_F(PreviewLoaderTest, ThumbnailsFromTheWorker)
{
    const uint32_t a = File(u"a.jpg", jpeg.size(), {{2048, (jpeg.size() + 511) / 512}}, 46);
    const uint32_t same = File(u"copy of a.jpg", jpeg.size(), {{2048, (jpeg.size() + 511) / 512}}, 46);
    const uint32_t bad = File(u"bad.jpg", 5000, {{5000, 10}}, 46);
    const uint32_t dir = ctest::AddDir(Tree(), NODE_ID_ROOT, u"photos");
    Tree().GetNode(dir)->type = 46;
    loader.Start();
    PreviewContentPtr content;
    for (uint32_t id : {a, same, bad, dir})
        EXPECT_EQ(loader.RequestThumbnail(0, id, Node(id), &content), 0);
    ASSERT_TRUE(host.WaitThumbs(2));
    ASSERT_EQ(loader.RequestThumbnail(0, a, Node(a), &content), 1);
    EXPECT_EQ(content->kind, PREVIEW_IMAGE);
    kv::Picture p;
    ASSERT_TRUE(kv::DecodePicture(content->data, kv::PIC_JPEG, {}, p));
    EXPECT_EQ(p.width, 118);
    EXPECT_EQ(p.height, 88);
    // Same data, size and type: one thumbnail.
    PreviewContentPtr other;
    ASSERT_EQ(loader.RequestThumbnail(0, same, Node(same), &other), 1);
    EXPECT_EQ(other, content);
    EXPECT_EQ(loader.CachedThumbCount(), 1u);
    EXPECT_TRUE(loader.Stop(std::chrono::seconds(60)));
    // Bytes that are no picture, and folders, never get one.
    EXPECT_EQ(loader.RequestThumbnail(0, bad, Node(bad), &content), 0);
    EXPECT_EQ(loader.RequestThumbnail(0, dir, Node(dir), &content), 0);
    EXPECT_EQ(loader.QueuedCount(), 0u);
}

// Stopping the loader ends its worker's read of a device that hangs on a
// sector: the worker is gone while the hang is still held.
TEST_F(PreviewLoaderTest, StoppingEndsAReadThatWaitsForAHangingDevice)
{
    kvtest::ShortReadLimits limits({200, kv::kDeviceSilentMs});
    kvtest::FailingSectors disk(image);
    disk.Hang(2050, false, false);
    const uint32_t a = File(u"a.jpg", jpeg.size(), {{2048, (jpeg.size() + 511) / 512}}, 46);
    loader.Start();
    PreviewContentPtr content;
    EXPECT_EQ(loader.RequestThumbnail(0, a, Node(a), &content), 0);
    while (disk.Hanging() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The limit only guards against a test that hangs: the worker ends as
    // soon as its read looks at the loader's run.
    EXPECT_TRUE(loader.Stop(std::chrono::seconds(60))) << "the worker still waits for the device";
    EXPECT_GT(disk.Hanging(), 0);
    disk.Release();
    EXPECT_EQ(loader.CachedThumbCount(), 0u);
}

TEST_F(PreviewLoaderTest, AThumbnailMadeForAClearedCacheIsDropped)
{
    const uint32_t a = File(u"a.jpg", jpeg.size(), {{2048, (jpeg.size() + 511) / 512}}, 46);
    PreviewContentPtr content;
    loader.RequestThumbnail(0, a, Node(a), &content);
    PreviewRequest r;
    ASSERT_TRUE(loader.TakePreviewRequest(r));
    loader.ClearThumbCache(); // a new scan starts while the worker reads
    loader.Serve(r);
    EXPECT_EQ(loader.CachedThumbCount(), 0u);
    EXPECT_TRUE(host.thumbs.empty());
    // The node asks afresh and gets its thumbnail.
    EXPECT_EQ(loader.RequestThumbnail(0, a, Node(a), &content), 0);
    EXPECT_TRUE(loader.ServeNext());
    EXPECT_EQ(loader.RequestThumbnail(0, a, Node(a), &content), 1);
    EXPECT_EQ(host.thumbs.size(), 1u);
}

} // namespace
