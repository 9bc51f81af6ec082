/*
 * Tests the drawing helpers beneath the skin: COLORREF conversion, key-colour transparency, the
 * nine-grid stretch in CStretchDC and regions built from runs of non-key pixels. It also covers
 * the read-only memory stream, BMP and skin picture loading, thumbnail bounds and the named UI
 * fonts. Sources are built in code with distinct pixels, so an output pixel can be traced back to
 * its source pixel. Tests that need image or font machinery call EnsureQtApp or InstallTestSkin
 * first. The font tests change the global g_HasYaHeiFont and set it back.
 */
#include "CkCtrl/PictureLoad.h"
#include "CkCtrl/QtTestApp.h"
#include "CkCtrl/SkinDraw.h"
#include "CkCtrl/SkinGlobals.h"
#include "CkCtrl/UiFonts.h"

#include <QPainter>
#include <gtest/gtest.h>

using kvtest::Px;

TEST(SkinColor, ColorRefHasRedInTheLowByte)
{
    // 0x0000FF has 0xFF in its low byte, which is red; 0xE58F23 splits into red 0x23, green 0x8F
    // and blue 0xE5.
    EXPECT_EQ(FromColorRef(0x0000FF), QColor(255, 0, 0));
    EXPECT_EQ(FromColorRef(0xE58F23), QColor(0x23, 0x8F, 0xE5));
    EXPECT_EQ(ToColorRef(qRgb(0x23, 0x8F, 0xE5)), 0xE58F23u);
}

TEST(SkinColor, KeyPixelsBecomeTransparentOnce)
{
    QImage img(2, 1, QImage::Format_RGB32);
    img.setPixelColor(0, 0, QColor(255, 0, 255));
    // Only the exact key colour becomes transparent: (254, 0, 255), one step off, stays opaque.
    img.setPixelColor(1, 0, QColor(254, 0, 255));
    const QImage keyed = kv::KeyToAlpha(img, kKeyMagenta);
    EXPECT_EQ(qAlpha(keyed.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(keyed.pixel(1, 0)), 255);
}

// A source whose every pixel is distinct, so each output pixel shows where it came from.
static QImage Numbered(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixelColor(x, y, QColor(40 + x * 50, 40 + y * 50, 100));
    return img;
}

TEST(StretchDC, NineGridKeepsCornersAndStretchesTheMiddleBand)
{
    kvtest::EnsureQtApp();
    struct Case {
        int size, band;
    };
    // A 3 x 3 source has margins of (3 - 1) / 2 = 1 and a 1-pixel middle band; a 4 x 4 source has
    // margins of 1 and a 2-pixel band.
    for (Case c : {Case{3, 1}, Case{4, 2}}) {
        SCOPED_TRACE(c.size);
        const QImage src = Numbered(c.size, c.size);
        CStretchDC dc;
        ASSERT_TRUE(dc.LoadFromImage(src));
        EXPECT_EQ(dc.MarginX(), (c.size - 1) / 2);
        ASSERT_TRUE(dc.Render(100, 40));
        const QImage& t = dc.Target();
        ASSERT_EQ(t.size(), QSize(100, 40));
        const int L = dc.MarginX();
        // Corners 1:1.
        EXPECT_EQ(Px(t, 0, 0), Px(src, 0, 0));
        EXPECT_EQ(Px(t, 99, 0), Px(src, c.size - 1, 0));
        EXPECT_EQ(Px(t, 0, 39), Px(src, 0, c.size - 1));
        EXPECT_EQ(Px(t, 99, 39), Px(src, c.size - 1, c.size - 1));
        // The edges away from the corners take the band's first column/row.
        EXPECT_GE(Px(t, 0, 20).green(), Px(src, 0, L).green());
        EXPECT_LE(Px(t, 0, 20).green(), Px(src, 0, L + c.band - 1).green());
        const int red = Px(t, 50, 0).red();
        EXPECT_GE(red, Px(src, L, 0).red());
        EXPECT_LE(red, Px(src, L + c.band - 1, 0).red());
        // With a single band column, the middle of the top edge copies it exactly: target (50, 0)
        // equals source (1, 0).
        if (c.band == 1) {
            EXPECT_EQ(Px(t, 50, 0), Px(src, L, 0));
        }
        EXPECT_EQ(Px(t, L, 0), Px(src, L, 0)); // the band starts right after the corner
    }
}

TEST(StretchDC, ZeroSizeAndEmptySourceFail)
{
    kvtest::EnsureQtApp();
    CStretchDC empty;
    EXPECT_FALSE(empty.Render(10, 10));
    EXPECT_TRUE(empty.IsTargetEmpty());
    CStretchDC dc;
    ASSERT_TRUE(dc.LoadFromImage(Numbered(3, 3)));
    EXPECT_FALSE(dc.Render(0, 0));
    EXPECT_FALSE(dc.Render(0, 10)); // one side 0 would mirror pieces
    EXPECT_TRUE(dc.IsTargetEmpty());
    // In a 1 x 1 target the top-right corner overwrites the earlier pieces, so the pixel equals
    // source (2, 0).
    ASSERT_TRUE(dc.Render(1, 1)); // smaller than the corners: later pieces win
    EXPECT_EQ(Px(dc.Target(), 0, 0), Px(Numbered(3, 3), 2, 0));
}

TEST(Region, RunsOfNonKeyPixels)
{
    kvtest::EnsureQtApp();
    const QColor key(0, 255, 0);
    QImage all(5, 3, QImage::Format_RGB32);
    all.fill(key);
    const QRegion none = CreateRegionFromBitmap(all, kKeyGreen);
    EXPECT_TRUE(none.isEmpty());

    QImage noKey(5, 3, QImage::Format_RGB32);
    noKey.fill(Qt::white);
    const QRegion full = CreateRegionFromBitmap(noKey, kKeyGreen);
    // With no key pixels, the region is three full-width rows of 5 whose union is exactly the 5 x
    // 3 rectangle, so the xor is empty.
    EXPECT_EQ(full.rectCount(), 3); // one rectangle per row
    EXPECT_TRUE(full.xored(QRegion(0, 0, 5, 3)).isEmpty());

    // Many runs in one row, one touching the right edge.
    QImage comb(9, 1, QImage::Format_RGB32);
    // Even columns are white and odd ones key: runs at 0, 2, 4, 6 and 8 make five 1-pixel
    // rectangles, the last touching the right edge.
    for (int x = 0; x < 9; ++x)
        comb.setPixelColor(x, 0, x % 2 ? key : QColor(Qt::white));
    const QRegion teeth = CreateRegionFromBitmap(comb, kKeyGreen);
    EXPECT_EQ(teeth.rectCount(), 5);
    EXPECT_TRUE(teeth.contains(QPoint(8, 0)));
    EXPECT_FALSE(teeth.contains(QPoint(7, 0)));
}

TEST(PictureLoad, MemoryStreamReadsSeeksAndStats)
{
    const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    CStream s(data, sizeof data);
    uint64_t pos = 0;
    // Seeking -4 from the end of 10 bytes lands at 6. A read asking for 10 returns the 4 bytes
    // left, and the next read returns 0 with kOk, not an error.
    EXPECT_EQ(s.Seek(-4, CStream::kSeekEnd, &pos), CStream::kOk);
    EXPECT_EQ(pos, 6u);
    uint8_t buf[10];
    uint32_t got = 0;
    EXPECT_EQ(s.Read(buf, 10, &got), CStream::kOk);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buf[0], 6);
    EXPECT_EQ(s.Read(buf, 10, &got), CStream::kOk);
    EXPECT_EQ(got, 0u);
    // A null buffer is rejected, writing returns kNotImplemented, and 7 is refused as a stat flag.
    EXPECT_EQ(s.Read(nullptr, 1, &got), CStream::kInvalidPointer);
    EXPECT_EQ(s.Write(buf, 1, &got), CStream::kNotImplemented);
    CStream::Stat st;
    // kStatNoName leaves name null, and size is the whole 10 bytes.
    EXPECT_EQ(s.GetStat(&st, CStream::kStatNoName), CStream::kOk);
    EXPECT_EQ(st.name, nullptr);
    EXPECT_EQ(st.size, 10u);
    EXPECT_EQ(s.GetStat(&st, 7), CStream::kInvalidFlag);
}

TEST(PictureLoad, BmpAndSkinPictures)
{
    kvtest::InstallTestSkin();
    QImage keep(2, 2, QImage::Format_RGB32);
    // A 14-byte input starting with 'BM' fails, and the target image keeps its 2 x 2 size.
    const uint8_t shortBmp[14] = {'B', 'M'};
    EXPECT_FALSE(LoadBitmapFromBmp(keep, shortBmp));
    EXPECT_EQ(keep.size(), QSize(2, 2));
    const QByteArray bmp = kvtest::BmpBytes(Numbered(3, 3));
    QImage loaded;
    EXPECT_TRUE(LoadBitmapFromBmp(loaded, std::span(reinterpret_cast<const uint8_t*>(bmp.data()), size_t(bmp.size()))));
    EXPECT_EQ(loaded.size(), QSize(3, 3));

    QImage skin;
    // A lower-case name still loads, because the provider upper-cases names before lookup.
    EXPECT_TRUE(LoadSkinImage(skin, QStringLiteral("dlg/childdlg.bmp"))); // any letter case
    EXPECT_FALSE(LoadSkinImage(skin, QStringLiteral("Dlg/Missing.bmp")));

    // Colours are premultiplied by alpha.
    QImage px(1, 1, QImage::Format_ARGB32);
    px.setPixel(0, 0, qRgba(50, 100, 200, 128));
    const QImage pm = px.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QRgb v = reinterpret_cast<const QRgb*>(pm.constScanLine(0))[0];
    // Each channel is scaled by 128 / 255: 50, 100 and 200 become 25, 50 and 100.
    EXPECT_EQ(qRed(v), 25);
    EXPECT_EQ(qGreen(v), 50);
    EXPECT_EQ(qBlue(v), 100);
}

TEST(PictureLoad, ThumbnailSizeNeverReadsPastTheEntry)
{
    kvtest::EnsureQtApp();
    QImage canvas(50, 50, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    // Both the 12-byte entry and its first 5 bytes must be handled without reading past the span,
    // leaving the white canvas untouched.
    const uint8_t lying[12] = {1, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 0xFF, 0xD8, 0xFF};
    DrawThumbnail(p, QRect(0, 0, 50, 50), lying);
    DrawThumbnail(p, QRect(0, 0, 50, 50), std::span<const uint8_t>(lying, 5));
    p.end();
    EXPECT_EQ(Px(canvas, 25, 25), QColor(Qt::white));
}

TEST(UiFonts, NamedHeightsByFace)
{
    kvtest::EnsureQtApp();
    InitUiFonts(false);
    // InitUiFonts(false) leaves the flag at 0, which gives the smaller heights: 15 for MinBtn and
    // GuideBtn, and 19 for any other name.
    EXPECT_EQ(g_HasYaHeiFont, 0);
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("MinBtn")), 15);
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("GuideBtn")), 15);
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("minbtn")), 19); // names compare exactly
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("Nope")), 19);
    EXPECT_FALSE(GetUiFontFace().isEmpty());
    // Setting the flag directly switches MinBtn to 17; the flag is reset afterwards so later tests
    // see 0.
    g_HasYaHeiFont = 1;
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("MinBtn")), 17);
    g_HasYaHeiFont = 0;
    // The font's cell matches the program's height within a pixel.
    EXPECT_NEAR(QFontMetrics(CreateNamedFont(QStringLiteral("Banner"))).height(), 36, 1);
}

TEST(UiFonts, CjkFaceOnlyWhenTheLanguageNeedsIt)
{
    kvtest::EnsureQtApp();
    bool covers = false;
    // covers reports whether fontconfig found a family for Simplified Chinese; without one, the
    // test checks that the flag stayed 0 and then skips.
    const QString cjk = kv::FontconfigFamily(QStringLiteral("sans-serif:lang=zh-cn"), &covers);
    InitUiFonts(true);
    if (!covers) {
        EXPECT_EQ(g_HasYaHeiFont, 0);
        GTEST_SKIP() << "no CJK font installed (fonts-wqy-microhei)";
    }
    EXPECT_EQ(g_HasYaHeiFont, 1);
    EXPECT_EQ(GetUiFontFace(), cjk);
    EXPECT_EQ(GetNamedFontSize(QStringLiteral("MinBtn")), 17);
    // Initialising again without CJK clears the flag and moves the face away from the CJK family.
    InitUiFonts(false);
    EXPECT_EQ(g_HasYaHeiFont, 0);
    EXPECT_NE(GetUiFontFace(), cjk);
}
