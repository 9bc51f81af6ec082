// The preview's content decision and its type tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PictureFixture.h"
#include "content/PreviewContent.h"
#include "content/PreviewLoader.h"
#include "content/PreviewTypes.h"

namespace {

std::vector<uint8_t> Bytes(std::string_view s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(PreviewTypes, SniffAndHeaderTables)
{
    struct Row {
        std::string bytes;
        int sniff;
        int header;
    };
    std::string emf(44, 'x');
    emf.replace(41, 3, "EMF");
    const Row rows[] = {
        {std::string("\xFF\xD8\xFF\xE0", 4), kv::PIC_JPEG, 1},
        {"BM6\0\0\0", kv::PIC_BMP, 1},
        {"\x89PNG\r\n", kv::PIC_PNG, 1},
        {"GIF89a", kv::PIC_GIF, 1},
        {std::string("II*\0", 4), kv::PIC_TIFF, 1},
        {std::string("MM\0*", 4), kv::PIC_TIFF, 1},
        {std::string("II\x55\0", 4), kv::PIC_NONE, 1}, // "II" alone is a header, not a TIFF
        {std::string("\0\0\1\0\1\0", 6), kv::PIC_ICO, 1},
        {std::string("\0\0\1\0\1\7", 6), kv::PIC_NONE, 0}, // byte 5 must be 0
        {std::string("xyz\0\0\1\0", 7), kv::PIC_ICO, 1},
        {"8BPS\0\1", kv::PIC_PSD, 1},
        {std::string("\xD7\xCD\xC6\x9A", 4), kv::PIC_WMF, 1},
        {std::string("\1\0\x09\0", 4), kv::PIC_WMF, 1},
        {emf, kv::PIC_WMF, 1},
        {"FUJIFILM", kv::PIC_NONE, 1},
        {std::string("RIFF\0\0\0\0ACONanih", 16), kv::PIC_NONE, 1},
        {std::string("\0\5\x16\7\0\0\0\0Mac ", 12), kv::PIC_NONE, 1},
        {"PK\3\4", kv::PIC_NONE, 0},
        {"B", kv::PIC_NONE, 0}, // shorter than any signature
    };
    for (const Row& r : rows) {
        const auto* b = reinterpret_cast<const uint8_t*>(r.bytes.data());
        EXPECT_EQ(SniffImageFormat(b, uint32_t(r.bytes.size())), r.sniff) << r.bytes;
        EXPECT_EQ(IsImageHeader(b, uint32_t(r.bytes.size())), r.header) << r.bytes;
    }
}

TEST(PreviewTypes, TypeTables)
{
    struct Row {
        int type, format, picture, text, textPreview;
    };
    // The photo types come from the catalogue, which the program always has;
    // built here so the answer does not depend on the tests run before.
    InitFileFormats();
    const Row rows[] = {
        {44, kv::PIC_PNG, 1, 0, 0},  {45, kv::PIC_GIF, 1, 0, 0},  {46, kv::PIC_JPEG, 1, 0, 0},
        {47, kv::PIC_PSD, 1, 0, 0},  {48, kv::PIC_BMP, 1, 0, 0},  {51, kv::PIC_TIFF, 1, 0, 0},
        {49, kv::PIC_RAW, 1, 0, 0},  {144, kv::PIC_RAW, 1, 0, 0}, {76, kv::PIC_WMF, 1, 0, 0},
        {132, kv::PIC_WMF, 1, 0, 0}, {162, kv::PIC_ICO, 1, 0, 0}, {85, kv::PIC_NONE, 1, 0, 0},
        {36, kv::PIC_NONE, 0, 0, 1}, {61, kv::PIC_NONE, 0, 0, 1}, {80, kv::PIC_NONE, 0, 0, 1},
        {79, kv::PIC_NONE, 0, 1, 1}, {165, kv::PIC_NONE, 0, 1, 1}, {171, kv::PIC_NONE, 0, 1, 1},
        {172, kv::PIC_NONE, 0, 0, 0}, {234, kv::PIC_NONE, 0, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(GetCxImageFormat(r.type), r.format) << r.type;
        EXPECT_EQ(IsPictureType(r.type), r.picture) << r.type;
        EXPECT_EQ(IsTextType(r.type), r.text) << r.type;
        EXPECT_EQ(HasTextPreview(r.type), r.textPreview) << r.type;
    }
    for (const char16_t* name : {u"a.txt", u"B.JSON", u"x.tar.log", u"x.h"})
        EXPECT_EQ(IsTextFileName(name), 1) << kv::U8(name);
    for (const char16_t* name : {u".txt", u"txt", u"a.text", u"a.", u"h"})
        EXPECT_EQ(IsTextFileName(name), 0) << kv::U8(name);
}

TEST(PreviewContent, DecodeText)
{
    struct Row {
        std::string bytes;
        std::u16string text;
    };
    const Row rows[] = {
        {"\xEF\xBB\xBFh\xC3\xA9", u"h\u00E9"},                  // UTF-8 with its mark
        {std::string("\xFF\xFEh\0i\0\0\0x\0", 10), u"hi"},       // UTF-16LE, up to the first zero unit
        {std::string("\xFE\xFF\0h\0i", 6), u"hi"},               // UTF-16BE
        {"caf\xC3\xA9", u"caf\u00E9"},                          // UTF-8 without a mark
        {"smile \xF0\x9F\x98\x80", u"smile \U0001F600"},        // four-byte UTF-8
        {"cut \xE2\x82", u"cut \uFFFD\uFFFD"},                  // UTF-8 cut by the end of the read
        {"caf\xE9 ok", u"caf\u0398 ok"},                        // not UTF-8: the legacy code page (CP437)
    };
    for (const Row& r : rows)
        EXPECT_EQ(DecodeText(Bytes(r.bytes)), r.text) << r.bytes;
}

PreviewRequest Request(uint64_t size, int type)
{
    PreviewRequest r;
    r.size = size;
    r.typeId = type;
    return r;
}

TEST(PreviewContent, ShowDecision)
{
    // Printable text: shown as text up to 128 KiB, as hex beyond.
    std::vector<uint8_t> ascii(100 * 1024, 'a');
    EXPECT_EQ(MakePreview(true, Request(ascii.size(), 234), ascii)->kind, PREVIEW_TEXT);
    ascii.assign(200 * 1024, 'a');
    auto big = MakePreview(true, Request(ascii.size(), 234), ascii);
    EXPECT_EQ(big->kind, PREVIEW_HEX);
    EXPECT_EQ(big->data.size(), ascii.size());
    // A short UTF-16 text with its mark.
    const std::vector<uint8_t> wide = {0xFF, 0xFE, 'o', 0, 'k', 0};
    auto w = MakePreview(true, Request(wide.size(), 234), wide);
    EXPECT_EQ(w->kind, PREVIEW_TEXT);
    EXPECT_EQ(w->text, u"ok");
    // Binary bytes: hex.
    EXPECT_EQ(MakePreview(true, Request(4, 234), {0, 1, 2, 3})->kind, PREVIEW_HEX);
    // A text type keeps its bytes and decodes them; long texts are cut and
    // leading line ends dropped.
    std::vector<uint8_t> text(20000, 'x');
    text[0] = '\n';
    text[1] = ' ';
    auto t = MakePreview(true, Request(text.size(), 79), text);
    EXPECT_EQ(t->kind, PREVIEW_TEXT);
    EXPECT_EQ(t->text.size(), kMaxPreviewTextUnits);
    EXPECT_EQ(t->text[0], u'x');
    EXPECT_EQ(t->data.size(), text.size());
    // An incomplete read keeps the bytes that came.
    auto failed = MakePreview(false, Request(4, 46), {1, 2, 3, 4});
    EXPECT_EQ(failed->kind, PREVIEW_TEXT);
    EXPECT_EQ(failed->data.size(), 4u);
}

TEST(PreviewContent, PicturesAreDecodedForTheWindow)
{
    const std::vector<uint8_t> jpeg = ptest::MakeJpeg(640, 480);
    auto p = MakePreview(true, Request(jpeg.size(), 46), jpeg);
    EXPECT_EQ(p->kind, 46);
    EXPECT_EQ(p->data, jpeg);
    EXPECT_EQ(p->picture.width, 640);
    // A damaged picture keeps its bytes (hex) and shows no picture.
    std::vector<uint8_t> junk(3000, 0x55);
    auto d = MakePreview(true, Request(junk.size(), 44), junk);
    EXPECT_EQ(d->kind, 44);
    EXPECT_TRUE(d->picture.Empty());
}

TEST(PreviewContent, ThumbnailContent)
{
    const std::vector<uint8_t> png = ptest::MakePng(400, 100);
    auto t = MakeThumbContent(Request(png.size(), 44), png);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, PREVIEW_IMAGE);
    kv::Picture p;
    ASSERT_TRUE(kv::DecodePicture(t->data, kv::PIC_JPEG, {}, p));
    EXPECT_EQ(p.width, 118);
    EXPECT_EQ(p.height, 29);
    // Text types give a snippet; bytes that are no picture give nothing.
    auto text = MakeThumbContent(Request(5, 165), Bytes("hello"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, u"hello");
    EXPECT_FALSE(MakeThumbContent(Request(4, 46), std::vector<uint8_t>{1, 2, 3, 4}));
    // A document needs a zip or compound-file signature (and its reader).
    EXPECT_FALSE(MakeThumbContent(Request(2000, 37), std::vector<uint8_t>(2000, 'x')));
}

} // namespace
