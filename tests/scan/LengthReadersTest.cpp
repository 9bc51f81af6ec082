// The length readers on small files built byte by byte: the edge cases of
// each format, one row each.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Base/MemAlloc.h"
#include "nodestore/FileTypes.h"
#include "results/FoundFileMeta.h"
#include "scan/carve/LengthReaders.h"
#include "support/Images.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes value as width little-endian bytes starting at at. The vector first grows with zeros if
// the write would pass its end, so passing at == v.size() appends.
void Le(Bytes& v, size_t at, uint64_t value, int width)
{
    if (v.size() < at + size_t(width))
        v.resize(at + size_t(width));
    for (int i = 0; i < width; ++i)
        v[at + size_t(i)] = uint8_t(value >> (8 * i));
}
// Big-endian counterpart of Le: the highest of the low width bytes goes first, so Be(v, at, 20, 3)
// writes 00 00 14.
void Be(Bytes& v, size_t at, uint64_t value, int width)
{
    if (v.size() < at + size_t(width))
        v.resize(at + size_t(width));
    for (int i = 0; i < width; ++i)
        v[at + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
}
// Appends n raw bytes; texts holding zero bytes must use this overload.
void Add(Bytes& v, const void* p, size_t n) { v.insert(v.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }
// Copies up to the first zero byte, so the terminator is never appended.
void Add(Bytes& v, const char* s) { Add(v, s, std::strlen(s)); }

// ---- zip
struct Member {
    std::string name;
    // Data length of the member; a row giving only a name keeps 10 bytes.
    size_t size = 10;
    // A streamed member keeps zero sizes in its local header and carries them in a record after
    // its data.
    bool streamed = false;
};
// Builds local headers of 30 bytes plus name plus size 'd' bytes, central entries of 46 bytes plus
// name, and an end record of 22 bytes plus comment 'c' bytes. Only signatures, flags, the size at
// offset 18 and the name and comment lengths are set; the rest stay zero. Example: members a and b
// of 10 bytes take 30 + 1 + 10 = 41 bytes each, so the first ends at 41.
Bytes Zip(const std::vector<Member>& members, size_t comment = 0)
{
    Bytes z, central;
    for (const Member& m : members) {
        const size_t at = z.size();
        Le(z, at, 0x04034B50, 4);
        // Bit 3 of the flags marks the member as streamed.
        Le(z, at + 6, m.streamed ? 8 : 0, 2);
        Le(z, at + 18, m.streamed ? 0 : m.size, 4);
        Le(z, at + 26, m.name.size(), 2);
        z.resize(at + 30);
        Add(z, m.name.c_str());
        z.resize(z.size() + m.size, 'd');
        if (m.streamed) {
            const size_t d = z.size();
            // The 16-byte descriptor holds the signature, a zero CRC field, then both sizes.
            Le(z, d, 0x08074B50, 4);
            Le(z, d + 8, m.size, 4);
            Le(z, d + 12, m.size, 4);
        }
        const size_t c = central.size();
        Le(central, c, 0x02014B50, 4);
        Le(central, c + 28, m.name.size(), 2);
        central.resize(c + 46);
        Add(central, m.name.c_str());
    }
    Add(z, central.data(), central.size());
    const size_t e = z.size();
    Le(z, e, 0x06054B50, 4);
    Le(z, e + 20, comment, 2);
    // The comment length sits at offset 20 of the end record, so the file ends exactly at the
    // comment's end.
    z.resize(e + 22 + comment, 'c');
    return z;
}

// ---- RAR 1.5-4 blocks
Bytes Rar(bool endBlock)
{
    // Each block has its type at offset 2 and its own size at offset 5. The 37-byte block's field
    // at offset 7 gives the 100 bytes that follow it. Without the 7-byte end block the file is 7 +
    // 13 + 37 + 100 = 157 bytes, the size the truncated row expects.
    Bytes r;
    Add(r, "Rar!\x1A\x07\x00", 7);
    Bytes h(13, 0);
    h[2] = 0x73;
    Le(h, 5, 13, 2);
    Add(r, h.data(), h.size());
    Bytes f(37, 0);
    f[2] = 0x74;
    Le(f, 3, 0x8000, 2);
    Le(f, 5, 37, 2);
    Le(f, 7, 100, 4);
    Add(r, f.data(), f.size());
    r.resize(r.size() + 100, 'p');
    if (endBlock) {
        Bytes e(7, 0);
        e[2] = 0x7B;
        Le(e, 5, 7, 2);
        Add(r, e.data(), e.size());
    }
    return r;
}

// ---- FLV: header and tags of 20 bytes, each followed by its size.
Bytes Flv(int tags, uint8_t lastType, bool badPrevious)
{
    // The header's size field says 9, followed by a zero four-byte field. Each tag then takes 11 +
    // 20 bytes plus a 4-byte trailer, 35 bytes in all.
    Bytes v;
    Add(v, "FLV\x01\x05", 5);
    Be(v, 5, 9, 4);
    Be(v, 9, 0, 4);
    for (int i = 0; i < tags; ++i) {
        const size_t t = v.size();
        v.resize(t + 11 + 20);
        v[t] = i + 1 == tags ? lastType : 8;
        Be(v, t + 1, 20, 3);
        // Appends the tag's trailing size. With badPrevious the last tag says 7 instead of 31, so
        // a reader stopping there keeps 13 + 2 * 35 = 83 bytes, as the flv3 row expects.
        Be(v, v.size(), badPrevious && i + 1 == tags ? 7 : 31, 4);
    }
    v.resize(v.size() + 32, 0xEE);
    return v;
}

// ---- MPEG program stream: a pack, a system header, then packets (the
// first one is read with the header; the groups are those after it).
Bytes MpegPs(int groups)
{
    // The 14-byte pack and the 12-byte header (length field 6) take 26 bytes; each packet takes 4
    // + 2 + 100 = 106. Eleven groups give 26 + 12 * 106 = 1298 bytes before the 64 filler bytes.
    Bytes v;
    Add(v, "\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8", 14);
    Add(v, "\x00\x00\x01\xBB", 4);
    Be(v, v.size(), 6, 2);
    v.resize(v.size() + 6);
    // `<=` adds the packet read with the header, so groups + 1 packets are written.
    for (int i = 0; i <= groups; ++i) {
        Add(v, "\x00\x00\x01\xE0", 4);
        Be(v, v.size(), 100, 2);
        v.resize(v.size() + 100, 0x11);
    }
    v.resize(v.size() + 64, 0x22);
    return v;
}

// ---- MP3: an ID3v2 tag, MPEG-1 layer III frames of 417 bytes, a v1 tag.
Bytes Mp3(int frames, bool id3, const Bytes& titleFrame = {})
{
    // Layout: a 10-byte ID3 header with a 2000-byte frame area, frames of 417 bytes starting FF FB
    // 90 00, a 128-byte TAG record, then 70000 zeros. With the ID3 tag and 12 frames that is 10 +
    // 2000 + 5004 + 128 = 7142 bytes.
    Bytes v;
    if (id3) {
        Add(v, "ID3\x03\x00\x00", 6);
        Bytes frames2 = titleFrame;
        // titleFrame is padded with zeros to 2000 bytes; longer input would be cut.
        frames2.resize(2000);
        // The size is stored as four 7-bit groups with the high bit clear: 2000 = 15 * 128 + 80
        // gives 00 00 0F 50.
        v.push_back(uint8_t(frames2.size() >> 21 & 0x7F));
        v.push_back(uint8_t(frames2.size() >> 14 & 0x7F));
        v.push_back(uint8_t(frames2.size() >> 7 & 0x7F));
        v.push_back(uint8_t(frames2.size() & 0x7F));
        Add(v, frames2.data(), frames2.size());
    }
    for (int i = 0; i < frames; ++i) {
        const size_t at = v.size();
        v.resize(at + 417, 0x55);
        v[at] = 0xFF, v[at + 1] = 0xFB, v[at + 2] = 0x90, v[at + 3] = 0x00;
    }
    Add(v, "TAG");
    v.resize(v.size() + 125, ' ');
    // The zeros give the reader data past the expected end.
    v.resize(v.size() + 70000, 0);
    return v;
}

// ---- JPEG with an EXIF segment (little-endian TIFF) whose EXIF pointer
// leads back to the first directory, then an XMP segment.
Bytes Jpeg()
{
    // Little-endian TIFF with three 12-byte entries: a text at `texts`, a text at `texts + 32`,
    // and an entry whose value 8 points back to the same directory. A zero next-directory offset
    // follows.
    Bytes tiff;
    Add(tiff, "II\x2A\x00\x08\x00\x00\x00", 8);
    const char* make = "NIKON CORPORATION";
    const char* date = "2019:05:04 10:00:00";
    Le(tiff, 8, 3, 2);
    // 8 header + 2 count + 36 entry bytes + 4 next offset = 50, the first byte after the
    // directory.
    const size_t texts = 8 + 2 + 3 * 12 + 4;
    Le(tiff, 10, 271, 2), Le(tiff, 12, 2, 2), Le(tiff, 14, std::strlen(make) + 1, 4), Le(tiff, 18, texts, 4);
    Le(tiff, 22, 306, 2), Le(tiff, 24, 2, 2), Le(tiff, 26, std::strlen(date) + 1, 4), Le(tiff, 30, texts + 32, 4);
    Le(tiff, 34, 34665, 2), Le(tiff, 36, 4, 2), Le(tiff, 38, 1, 4), Le(tiff, 42, 8, 4);
    Le(tiff, 46, 0, 4);
    tiff.resize(texts);
    Add(tiff, make, std::strlen(make) + 1);
    tiff.resize(texts + 32);
    Add(tiff, date, std::strlen(date) + 1);
    Bytes v = {0xFF, 0xD8, 0xFF, 0xE1};
    // The length counts its own two bytes, the six-byte Exif prefix and the TIFF block.
    Be(v, 4, 2 + 6 + tiff.size(), 2);
    Add(v, "Exif\0\0", 6);
    Add(v, tiff.data(), tiff.size());
    Add(v, "\xFF\xE1", 2);
    // 40 = 2 length bytes + 29 namespace bytes with the zero + 9 'x' bytes.
    Be(v, v.size(), 40, 2);
    Add(v, "http://ns.adobe.com/xap/1.0/\0", 29);
    v.resize(v.size() + 9, 'x');
    Add(v, "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
    // i % 251 never reaches 0xFF, so the only FF bytes are those written every seventh step, each
    // followed by 00. The scan therefore holds no marker before the closing FF D9.
    for (int i = 0; i < 3000; ++i)
        v.push_back(i % 7 ? uint8_t(i % 251) : 0xFF), v.push_back(i % 7 ? 0x12 : 0x00);
    Add(v, "\xFF\xD9", 2);
    return v;
}

// ---- TIFF: one directory (maker text, one strip of `strip` bytes at 4096)
// and a sub-directory list that leads back to it.
Bytes Tiff(const char* make, uint64_t strip)
{
    // Four entries: the maker text, strip offset 4096, strip length `strip`, and a sub-directory
    // list whose value 8 is this directory. The file runs 8192 bytes past the strip's end.
    Bytes v;
    Add(v, "II\x2A\x00\x08\x00\x00\x00", 8);
    Le(v, 8, 4, 2);
    // A maker text of up to three characters is stored in the entry itself.
    Le(v, 10, 271, 2), Le(v, 12, 2, 2), Le(v, 14, std::strlen(make) + 1, 4), Le(v, 18, make[0] ? 100 : 0, 4);
    Le(v, 22, 273, 2), Le(v, 24, 4, 2), Le(v, 26, 1, 4), Le(v, 30, 4096, 4);
    Le(v, 34, 279, 2), Le(v, 36, 4, 2), Le(v, 38, 1, 4), Le(v, 42, strip, 4);
    Le(v, 46, 330, 2), Le(v, 48, 4, 2), Le(v, 50, 1, 4), Le(v, 54, 8, 4);
    Le(v, 58, 0, 4);
    // The maker text goes at 100; with an empty maker only its zero byte is written there.
    v.resize(100);
    Add(v, make, std::strlen(make) + 1);
    v.resize(4096 + strip + 8192, 0x33);
    return v;
}

// What Measure reads back: ReadExtent's return, the item's size and type after the read, and the
// texts from its metadata.
struct Outcome {
    int result = 0;
    uint64_t size = 0;
    int type = 0;
    WString primary, detail, name;
};

// Pads the file with zeros to whole 512-byte sectors, places it at sector 100 and ends the region
// right after it. A 1000-byte file becomes 1024 bytes, and the region ends at sector 102.
Outcome Measure(int type, const Bytes& file)
{
    Bytes window = file;
    window.resize((window.size() + 511) / 512 * 512);
    // The file lies at the end of the region: readers see no further.
    SetExtentRegionEnd(100 + window.size() / 512);
    FileTagItem item;
    item.type = type;
    item.start = 100;
    Outcome o;
    // The reader may change the item's type and size, so both are copied only after the call.
    o.result = item.ReadExtent(100, window.data(), window.size());
    o.size = item.size;
    o.type = item.type;
    // Resets the region end to 0 after each call; the next Measure sets its own.
    SetExtentRegionEnd(0);
    // detail carries a metadata pointer when the reader made one. It is copied and used for the
    // name, then freed here, so each call releases what it received.
    if (auto* m = reinterpret_cast<FoundFileMeta*>(uintptr_t(item.detail))) {
        o.primary = m->primary;
        o.detail = m->detail;
        NameFoundFile(item.type, item.start, m, o.name);
        FreeMem(m);
    }
    return o;
}

} // namespace

TEST(LengthReaders, EdgeCasesOfEachFormat)
{
    InitFileFormats();
    std::vector<Member> many;
    // Members m0 to m128 make the Word relations member the 130th.
    for (int i = 0; i < 129; ++i)
        many.push_back({"m" + std::to_string(i)});
    many.push_back({"word/_rels/document.xml.rels"});
    Bytes riff;
    Add(riff, "RIFF");
    // A RIFF size of 1024 plus the 8-byte chunk header gives the expected 1032.
    Le(riff, 4, 1024, 4);
    Add(riff, "WAVEfmt ");
    riff.resize(2048);
    Bytes rm;
    // Three chunks, each a 4-byte id, a size of 30 and 22 bytes, add up to the expected 90.
    for (const char* id : {".RMF", "DATA", "INDX"}) {
        Add(rm, id);
        Be(rm, rm.size(), 30, 4);
        rm.resize(rm.size() + 22, 1);
    }
    rm.resize(rm.size() + 64, 0);
    Bytes bmp = {'B', 'M'};
    // Size 5000 at offset 2 and header size at 14; this copy has only 18 bytes.
    Le(bmp, 2, 5000, 4), Le(bmp, 14, 108, 4);
    Bytes bmp40 = bmp;
    Le(bmp40, 14, 40, 4);
    bmp40.resize(5000);
    Bytes hlp = {0x3F, 0x5F, 3, 0};
    Le(hlp, 4, 100, 4), Le(hlp, 12, 400, 4);
    hlp.resize(1024);
    Bytes eps = {0xC5, 0xD0, 0xD3, 0xC6};
    eps.resize(512);
    Bytes dwg;
    Add(dwg, "AC1018\0\0", 8);
    dwg.resize(1024);
    // After the four-byte id, 0x20 begins a length field of three bytes.
    Bytes mkv = {0x1A, 0x45, 0xDF, 0xA3, 0x20, 0x00, 0x05};
    mkv.resize(2048);
    Bytes utf16Title;
    Add(utf16Title, "TIT2");
    // The frame id, a size of 7 and two zero flag bytes. The 7 data bytes are the encoding byte 1,
    // the FE FF order mark, and x and y, each followed by a zero.
    Be(utf16Title, 4, 7, 4);
    utf16Title.resize(10);
    Add(utf16Title, "\x01\xFE\xFFx\x00y\x00", 7);

    const Bytes zipComment = Zip({{"a"}, {"b"}}, 10);
    const Bytes streamed = Zip({{"s", 5000, true}, {"t", 20}});
    const Bytes jpeg = Jpeg();
    const Bytes mp3 = Mp3(12, true);
    const Bytes flv3 = Flv(3, 9, true);
    const Bytes small = Tiff("Canon", 1000);
    // Each row gives the reader type, the file, the expected return and size, the type after
    // reading and the expected primary text.
    const struct {
        const char* what;
        int type;
        Bytes file;
        int result;
        uint64_t size;
        int typeAfter;
        const char16_t* primary;
    } rows[] = {
        {"zip ending in a comment", 61, zipComment, EXTENT_COMPLETE, zipComment.size(), 61, u""},
        {"zip with streamed members", 61, streamed, EXTENT_COMPLETE, streamed.size(), 61, u""},
        {"zip cut after a member", 61, [&] { Bytes b = Zip({{"a"}, {"b"}}); b.resize(41); b.resize(8192, 0); return b; }(),
         EXTENT_TRUNCATED, 41, 61, u""},
        {"CorelDRAW members, content first", 61, Zip({{"content/riffData.cdr"}, {"META-INF/links.xml"}}), EXTENT_COMPLETE, 0, 118, u""},
        {"CorelDRAW members, links first", 61, Zip({{"links.xml"}, {"content/dataFileList.dat"}}), EXTENT_COMPLETE, 0, 118, u""},
        {"Word relations as the 130th member", 61, Zip(many), EXTENT_COMPLETE, 0, 61, u""},
        {"Word relations early", 61, Zip({{"x"}, {"word/_rels/document.xml.rels"}}), EXTENT_COMPLETE, 0, 37, u""},
        {"RAR with its end block", 62, Rar(true), EXTENT_COMPLETE, Rar(true).size(), 62, u""},
        {"RAR without an end block", 62, [] { Bytes b = Rar(false); b.resize(b.size() + 64, 0); return b; }(),
         EXTENT_TRUNCATED, Rar(false).size(), 62, u""},
        {"HLP of 400 bytes", 41, hlp, EXTENT_INVALID, 0, 41, u""},
        {"BMP with a 108-byte header", 48, bmp, EXTENT_INVALID, 0, 48, u""},
        {"BMP with a 40-byte header", 48, bmp40, EXTENT_COMPLETE, 5000, 48, u""},
        {"EPS without its FFFF mark", 146, eps, EXTENT_INVALID, 0, 146, u""},
        {"DWG AC1018", 75, dwg, EXTENT_COMPLETE, 0, 75, u""},
        {"FLV of one tag", 64, Flv(1, 0x77, false), EXTENT_INVALID, 0, 64, u""},
        {"FLV whose third tag is broken", 64, flv3, EXTENT_COMPLETE, 13 + 2 * 35, 64, u""},
        {"Matroska size of three bytes", 86, mkv, EXTENT_INVALID, 0, 86, u""},
        {"MPEG stream of 11 groups", 82, MpegPs(11), EXTENT_COMPLETE, 26 + 12 * 106, 82, u""},
        {"MPEG stream of 10 groups", 82, MpegPs(10), EXTENT_INVALID, 0, 82, u""},
        {"RIFF of 1024 bytes", 147, riff, EXTENT_COMPLETE, 1032, 53, u""},
        {"RealMedia with an index", 66, rm, EXTENT_COMPLETE, 90, 66, u""},
        {"MP3 without its tag", 54, Mp3(12, false), EXTENT_INVALID, 0, 54, u""},
        {"MP3 with tags and frames", 54, mp3, EXTENT_COMPLETE, 10 + 2000 + 12 * 417 + 128, 54, u""},
        {"MP3 title in UTF-16 big-endian", 54, Mp3(12, true, utf16Title), EXTENT_COMPLETE, 10 + 2000 + 12 * 417 + 128, 54, u""},
        {"JPEG with EXIF, a looping EXIF pointer and XMP", 46, jpeg, EXTENT_COMPLETE, jpeg.size(), 46, u"NIKON CORPORATION"},
        {"JPEG cut in its scan", 46, [&] { Bytes b(jpeg.begin(), jpeg.begin() + 500); b.push_back(0xFF); b.push_back(0x42); b.resize(4096, 0x10); return b; }(),
         EXTENT_TRUNCATED, 500, 46, u""},
        {"TIFF of 20 MiB by NIKON", 51, Tiff("NIKON", 20 << 20), EXTENT_COMPLETE, 4096 + (20 << 20), 92, u"NIKON"},
        {"TIFF of 20 MiB by Canon", 51, Tiff("Canon", 20 << 20), EXTENT_COMPLETE, 4096 + (20 << 20), 49, u"Canon"},
        {"TIFF of 20 MiB without a maker", 51, Tiff("", 20 << 20), EXTENT_COMPLETE, 4096 + (20 << 20), 50, u""},
        {"TIFF under 2 MiB", 51, small, EXTENT_COMPLETE, 4096 + 1000, 51, u"Canon"},
    };
    for (const auto& r : rows) {
        const Outcome o = Measure(r.type, r.file);
        EXPECT_EQ(o.result, r.result) << r.what;
        // A row size of 0 means the size is not checked.
        if (r.size) {
            EXPECT_EQ(o.size, r.size) << r.what;
        }
        EXPECT_EQ(o.type, r.typeAfter) << r.what;
        EXPECT_EQ(kv::U8(o.primary), kv::U8(r.primary)) << r.what;
    }
    // The plain MP3 gives an empty detail text.
    EXPECT_EQ(kv::U8(Measure(54, mp3).detail), "");
}

TEST(LengthReaders, CameraTextsAtTheEndOfTheExifBlock)
{
    // A tagging tool writes the EXIF directory's date as the block's last
    // bytes; the carved photo is named by all three texts.
    KV_REQUIRE_TOOLS("convert", "exiftool");
    InitFileFormats();
    kvtest::TempDir dir{"exif"};
    const std::string jpg = kvtest::Quote((dir / "a.jpg").string());
    KV_ASSERT_MADE(kvtest::Sh("convert -size 320x240 plasma:fractal -seed 1 " + jpg));
    KV_ASSERT_MADE(kvtest::Sh("exiftool -q -Make='NIKON CORPORATION' -Model='NIKON D90'"
                              " -DateTimeOriginal='2019:05:04 10:00:00' " + jpg));
    // Measure pads the photo to whole sectors, yet the size must equal the file's own length.
    const Bytes photo = kvtest::ReadAll(dir / "a.jpg");
    const Outcome o = Measure(46, photo);
    EXPECT_EQ(o.result, EXTENT_COMPLETE);
    EXPECT_EQ(o.size, photo.size());
    EXPECT_EQ(kv::U8(o.name), "NIKON CORPORATION__NIKON D90__2019_05_04__64.jpg");
}
