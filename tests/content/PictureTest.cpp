// The picture layer: every format the preview decodes, from files made at
// test time; damaged and hostile files; reduced decoding and thumbnails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "PictureFixture.h"
#include "content/Picture.h"
#include "content/PreviewContent.h"

namespace {

struct FormatCase {
    const char* name;
    int format; // as the type table names it; PIC_NONE: found by signature
    std::function<std::vector<uint8_t>()> make;
    int w, h;
    bool grey;
};

class PictureFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PictureFormats, DecodesToTheSizeOfTheFile)
{
    const FormatCase& c = GetParam();
    const std::vector<uint8_t> bytes = c.make();
    ASSERT_FALSE(bytes.empty());
    for (int format : {c.format, int(kv::PIC_NONE)}) {
        kv::Picture p;
        ASSERT_TRUE(kv::DecodePicture(bytes, format, {}, p)) << c.name << " as format " << format;
        EXPECT_EQ(p.width, c.w);
        EXPECT_EQ(p.height, c.h);
        EXPECT_EQ(p.grey, c.grey);
        EXPECT_FALSE(p.partial);
    }
    // The header check reads the same size before anything is decoded.
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(kv::ProbePictureSize(bytes, c.format, w, h));
    EXPECT_EQ(int(w), c.w);
    EXPECT_EQ(int(h), c.h);
}

INSTANTIATE_TEST_SUITE_P(
    All, PictureFormats,
    ::testing::Values(FormatCase{"jpeg", kv::PIC_JPEG, [] { return ptest::MakeJpeg(160, 90); }, 160, 90, false},
                      FormatCase{"grey jpeg", kv::PIC_JPEG, [] { return ptest::MakeJpeg(33, 70, true); }, 33, 70, true},
                      FormatCase{"png", kv::PIC_PNG, [] { return ptest::MakePng(120, 80); }, 120, 80, false},
                      FormatCase{"grey png", kv::PIC_PNG, [] { return ptest::MakePng(21, 13, true); }, 21, 13, true},
                      FormatCase{"tiff", kv::PIC_TIFF, [] { return ptest::MakeTiff(75, 40); }, 75, 40, false},
                      FormatCase{"jp2", kv::PIC_JP2, [] { return ptest::MakeJp2(64, 48); }, 64, 48, false},
                      FormatCase{"j2k", kv::PIC_JP2, [] { return ptest::MakeJp2(40, 30, true); }, 40, 30, false},
                      FormatCase{"mng", kv::PIC_MNG, [] { return ptest::MakeMng(50, 20); }, 50, 20, false},
                      FormatCase{"jbig", kv::PIC_JBIG, [] { return ptest::MakeJbig(100, 37); }, 100, 37, true},
                      FormatCase{"psd", kv::PIC_PSD, [] { return ptest::MakePsd(30, 20); }, 30, 20, false},
                      FormatCase{"psd rle grey", kv::PIC_PSD, [] { return ptest::MakePsd(300, 7, true); }, 300, 7, true},
                      FormatCase{"raw preview", kv::PIC_RAW, [] { return ptest::MakeRawWithPreview(320, 240); }, 320, 240,
                                 false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(Picture, PixelsComeThroughEachDecoder)
{
    // The pattern's corners: blue rises with x, green with y.
    for (auto bytes : {ptest::MakePng(64, 32), ptest::MakeTiff(64, 32), ptest::MakePsd(64, 32)}) {
        kv::Picture p;
        ASSERT_TRUE(kv::DecodePicture(bytes, kv::PIC_NONE, {}, p));
        EXPECT_EQ(p.Row(0)[0], 0);      // blue at x 0
        EXPECT_EQ(p.Row(0)[63 * 4], 255); // blue at x 63
        EXPECT_EQ(p.Row(31)[1], 255);   // green at y 31
    }
}

TEST(Picture, TruncatedJpegShowsWhatDecoded)
{
    const std::vector<uint8_t> full = ptest::MakeJpeg(256, 256);
    std::vector<uint8_t> half(full.begin(), full.begin() + long(full.size() / 2));
    kv::Picture p;
    ASSERT_TRUE(kv::DecodePicture(half, kv::PIC_JPEG, {}, p));
    EXPECT_EQ(p.width, 256);
    EXPECT_TRUE(p.partial);
    // Cut inside the headers: nothing to show, and no crash.
    std::vector<uint8_t> head(full.begin(), full.begin() + 100);
    EXPECT_FALSE(kv::DecodePicture(head, kv::PIC_JPEG, {}, p));
    EXPECT_TRUE(p.Empty());
}

TEST(Picture, HostileHeadersAreRefusedBeforeDecoding)
{
    // 2^31 - 1 on each side: refused on the header's word, at once.
    const auto start = std::chrono::steady_clock::now();
    kv::Picture p;
    EXPECT_FALSE(kv::DecodePicture(ptest::PngHeaderOnly(0x7FFFFFFF, 0x7FFFFFFF), kv::PIC_PNG, {}, p));
    EXPECT_FALSE(kv::DecodePicture(ptest::PngHeaderOnly(60000, 60000), kv::PIC_PNG, {}, p)); // above the pixel cap
    // A JPEG frame header claiming 65535 x 65535 with a progressive scan:
    // even decoded at an eighth, the library's memory would be gigabytes.
    std::vector<uint8_t> jpeg = ptest::MakeJpeg(16, 16);
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 1] = 0xC2;
            jpeg[i + 5] = jpeg[i + 6] = jpeg[i + 7] = jpeg[i + 8] = 0xFF;
            break;
        }
    kv::DecodeLimits thumb;
    thumb.fitSide = kThumbSide;
    EXPECT_FALSE(kv::DecodePicture(jpeg, kv::PIC_JPEG, thumb, p));
    EXPECT_FALSE(kv::DecodePicture(jpeg, kv::PIC_JPEG, {}, p));
    // A JBIG header of 7 planes 253 x 246 whose stripe size the decoder
    // refuses: it is not asked for an image it never began.
    const std::vector<uint8_t> jbig = {0, 0, 7, 0, 0, 0, 0, 0xFD, 0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 0, 0, 0,
                                       7, 0, 0, 0, 0, 0xFD, 0, 0, 0, 0xF6, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    EXPECT_FALSE(kv::DecodePicture(jbig, kv::PIC_JBIG, {}, p));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Picture, ReducedDecodingStillCoversTheFittedSize)
{
    kv::DecodeLimits limits;
    limits.fitSide = 118;
    kv::Picture p;
    ASSERT_TRUE(kv::DecodePicture(ptest::MakeJpeg(2000, 1000), kv::PIC_JPEG, limits, p));
    EXPECT_EQ(p.sourceWidth, 2000);
    EXPECT_EQ(p.sourceHeight, 1000);
    EXPECT_EQ(p.width, 250); // an eighth
    EXPECT_GE(p.height, 59);
    ASSERT_TRUE(kv::DecodePicture(ptest::MakeJp2(1024, 512), kv::PIC_JP2, limits, p));
    EXPECT_EQ(p.sourceWidth, 1024);
    EXPECT_GE(p.width, 118);
    EXPECT_LT(p.width, 1024);
}

TEST(Picture, ThumbnailSizes)
{
    struct Row {
        int w, h, tw, th;
    };
    for (Row r : {Row{2000, 1000, 118, 59}, Row{1000, 2000, 59, 118}, Row{100, 50, 100, 50}, Row{118, 118, 118, 118},
                  Row{10, 1500, 1, 118}, Row{15000, 100, 118, 1}}) {
        int tw, th;
        ThumbSize(r.w, r.h, tw, th);
        EXPECT_EQ(tw, r.tw) << r.w << "x" << r.h;
        EXPECT_EQ(th, r.th) << r.w << "x" << r.h;
    }
}

TEST(Picture, ThumbnailsAreSmallJpegsAndGreyStaysGrey)
{
    for (bool grey : {false, true}) {
        const std::vector<uint8_t> thumb = DecodeThumbImage(46, ptest::MakeJpeg(1600, 1200, grey));
        kv::Picture p;
        ASSERT_TRUE(kv::DecodePicture(thumb, kv::PIC_JPEG, {}, p));
        EXPECT_EQ(p.width, 118);
        EXPECT_EQ(p.height, 88);
        EXPECT_EQ(p.grey, grey);
    }
    // A PNG typed as a JPEG by its name still gets its thumbnail.
    EXPECT_FALSE(DecodeThumbImage(46, ptest::MakePng(300, 30)).empty());
    EXPECT_TRUE(DecodeThumbImage(46, std::vector<uint8_t>(5000, 0x41)).empty());
}

} // namespace
