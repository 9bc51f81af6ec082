// FAT directory-sector and FAT32 FAT-sector tests.
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "support/Bytes.h"
#include "support/Images.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using Sector = std::vector<uint8_t>;

using kvtest::Put16;
using kvtest::Put32;

// A short entry with valid times: name padded to 8.3.
void ShortEntry(Sector& s, int i, const char* name83, uint8_t attr, uint32_t cluster, uint32_t size)
{
    // Entry i starts at byte 32*i, so slots 0 to 15 fill a 512-byte sector; the name is
    // blank-padded to 11 bytes and cut at 11, so SixteenFiles' "FILE12   TXT" is stored as "FILE12
    // TX".
    uint8_t* e = s.data() + 32 * i;
    std::memset(e, ' ', 11);
    std::memcpy(e, name83, std::min<size_t>(11, std::strlen(name83)));
    e[11] = attr;
    // Time words pack hour<<11 | minute<<5 | seconds/2, so 15 two-second units give the 30
    // seconds; the same value goes to offset 22.
    Put16(e + 14, (10 << 11) | (30 << 5) | 15); // 10:30:30
    // Date words pack (year-1980)<<9 | month<<5 | day: 44 gives 2024, and this value also goes to
    // offsets 18 and 24.
    Put16(e + 16, (44 << 9) | (6 << 5) | 15);   // 2024-06-15
    Put16(e + 18, (44 << 9) | (6 << 5) | 15);
    // The first cluster is split in two: the high half at offset 20 and the low half at 26, so
    // cluster 0x00012345 stores 0x0001 here and 0x2345 below.
    Put16(e + 20, static_cast<uint16_t>(cluster >> 16));
    Put16(e + 22, (10 << 11) | (30 << 5) | 15);
    Put16(e + 24, (44 << 9) | (6 << 5) | 15);
    Put16(e + 26, static_cast<uint16_t>(cluster));
    Put32(e + 28, size);
}

// The 0xFF fill leaves every name character after the first as 0xFFFF padding; offset 11 holds the
// long-name attribute 0x0F, and offsets 12 and 26 to 27 are zero.
void LfnEntry(Sector& s, int i, uint8_t ordinal, uint8_t checksum)
{
    uint8_t* e = s.data() + 32 * i;
    std::memset(e, 0xFF, 32);
    e[0] = ordinal;
    e[1] = 'a';
    e[2] = 0;
    e[11] = 0x0F;
    e[12] = 0;
    e[13] = checksum;
    e[26] = e[27] = 0;
}

// All 16 slots hold live archive files of size 100 at clusters 3 to 18, so the sector has no end
// marker; the rows below overwrite single slots of it.
Sector SixteenFiles()
{
    Sector s(512, 0);
    for (int i = 0; i < 16; ++i)
        ShortEntry(s, i, ("FILE" + std::to_string(i) + "   TXT").c_str(), 0x20, 3 + i, 100);
    return s;
}

// Each row builds one sector; a pass must also set kind to STRUCT_FAT_DIR, and a failure must
// leave it STRUCT_NONE.
TEST(FatDirSector, Cases)
{
    struct Row {
        const char* what;
        std::function<Sector()> make;
        int pass;
    };
    const std::vector<Row> rows = {
        {"sixteen short entries", [] { return SixteenFiles(); }, 1},
        {"live file of size 100 at cluster 0", [] { Sector s = SixteenFiles(); ShortEntry(s, 4, "BAD     TXT", 0x20, 0, 100); return s; }, 0},
        {"deleted file at cluster 0 is fine", [] { Sector s = SixteenFiles(); ShortEntry(s, 4, "\xE5" "AD     TXT", 0x20, 0, 100); return s; }, 1},
        {"live folder with a size", [] { Sector s = SixteenFiles(); ShortEntry(s, 4, "DIR", 0x10, 9, 5); return s; }, 0},
        {"dot and dot-dot first", [] {
             Sector s(512, 0);
             ShortEntry(s, 0, ".", 0x10, 5, 0);
             ShortEntry(s, 1, "..", 0x10, 0, 0);
             ShortEntry(s, 2, "A       TXT", 0x20, 6, 1);
             return s; }, 1},
        {"six entries then zeros", [] { Sector s = SixteenFiles(); std::memset(s.data() + 6 * 32, 0, 10 * 32); return s; }, 1},
        {"a stray byte after the end marker", [] {
             // Slot 6 now starts with 0, the end marker, and byte 500 lies in slot 15 (500 / 32 =
             // 15), so a nonzero byte after the end must fail the sector.
             Sector s = SixteenFiles(); std::memset(s.data() + 6 * 32, 0, 10 * 32); s[500] = 1; return s; }, 0},
        {"long name 0x43 0x02 0x01 + short entry", [] {
             Sector s = SixteenFiles();
             // 0x43 is the last-piece flag 0x40 with ordinal 3; pieces 3, 2, 1 run down to the
             // short entry FILE3 in slot 3.
             LfnEntry(s, 0, 0x43, 0x5A); LfnEntry(s, 1, 0x02, 0x5A); LfnEntry(s, 2, 0x01, 0x5A); return s; }, 1},
        {"long name 0x43 0x01: ordinal skipped", [] {
             Sector s = SixteenFiles();
             // Ordinal 2 is missing between 3 and 1, so the sector fails.
             LfnEntry(s, 0, 0x43, 0x5A); LfnEntry(s, 1, 0x01, 0x5A); return s; }, 0},
        {"long name with a changed checksum", [] {
             Sector s = SixteenFiles();
             // Pieces of one name carry different checksums (0x5A, 0x5B), so the sector fails.
             LfnEntry(s, 0, 0x42, 0x5A); LfnEntry(s, 1, 0x01, 0x5B); return s; }, 0},
        {"long name inside the sector", [] {
             Sector s = SixteenFiles();
             // The checksums here and above are fixed values, not computed from the short name
             // that follows, and the rows still expect a pass.
             LfnEntry(s, 5, 0x42, 0x11); LfnEntry(s, 6, 0x01, 0x11); return s; }, 1},
        // Names of 196 to 255 characters take 16 to 20 pieces: 0x50-0x54
        // for the last one, and the sector may start inside such a name.
        {"long name of 20 pieces (0x54) filling the sector", [] {
             Sector s(512, 0);
             for (int i = 0; i < 16; ++i)
                 LfnEntry(s, i, i == 0 ? 0x54 : uint8_t(20 - i), 0x5A);
             return s; }, 1},
        {"long name of 16 pieces (0x50) filling the sector", [] {
             Sector s(512, 0);
             for (int i = 0; i < 16; ++i)
                 LfnEntry(s, i, i == 0 ? 0x50 : uint8_t(16 - i), 0x5A);
             return s; }, 1},
        {"the pieces 0x14 to 0x05 of a long name fill the sector", [] {
             Sector s(512, 0);
             for (int i = 0; i < 16; ++i)
                 LfnEntry(s, i, uint8_t(20 - i), 0x5A);
             return s; }, 1},
        {"long name 0x52 after two files, running to the sector's end", [] {
             Sector s = SixteenFiles();
             for (int i = 2; i < 16; ++i)
                 LfnEntry(s, i, i == 2 ? 0x52 : uint8_t(20 - i), 0x11);
             return s; }, 1},
        {"21 pieces (0x55)", [] { Sector s = SixteenFiles(); LfnEntry(s, 0, 0x55, 0x5A); LfnEntry(s, 1, 0x14, 0x5A); return s; }, 0},
        {"piece 0x15 opens the sector", [] { Sector s = SixteenFiles(); LfnEntry(s, 0, 0x15, 0x5A); LfnEntry(s, 1, 0x14, 0x5A); return s; }, 0},
        {"bit 7 on a piece", [] { Sector s = SixteenFiles(); LfnEntry(s, 0, 0x82, 0x5A); LfnEntry(s, 1, 0x01, 0x5A); return s; }, 0},
        {"deleted long name + deleted short entry", [] {
             Sector s = SixteenFiles();
             LfnEntry(s, 0, 0xE5, 0x33); LfnEntry(s, 1, 0xE5, 0x33);
             ShortEntry(s, 2, "\xE5" "OST    DOC", 0x20, 0, 0); return s; }, 1},
        {"label first", [] { Sector s = SixteenFiles(); ShortEntry(s, 0, "MY VOLUME  ", 0x08, 0, 0); return s; }, 1},
        {"label starting with a blank", [] { Sector s = SixteenFiles(); ShortEntry(s, 0, " MYVOLUME  ", 0x08, 0, 0); return s; }, 0},
        {"two-second count 30", [] { Sector s = SixteenFiles(); Put16(s.data() + 32 * 3 + 22, 30); return s; }, 0},
        {"month 13", [] { Sector s = SixteenFiles(); Put16(s.data() + 32 * 3 + 24, (44 << 9) | (13 << 5) | 1); return s; }, 0},
        {"dates of 0", [] { Sector s = SixteenFiles(); std::memset(s.data() + 32 * 3 + 14, 0, 6); return s; }, 1},
        {"bad extension char", [] { Sector s = SixteenFiles(); s[32 * 2 + 9] = '*'; return s; }, 0},
        {"attribute bit 0x40", [] { Sector s = SixteenFiles(); s[32 * 2 + 11] = 0x60; return s; }, 0},
        {"first byte 0", [] { Sector s = SixteenFiles(); s[0] = 0; return s; }, 0},
        {"filler pattern", [] { Sector s(512, 0x20); return s; }, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Sector s = r.make();
        int kind = 0;
        EXPECT_EQ(IsFatDirSector(s, kind), r.pass);
        EXPECT_EQ(kind, r.pass ? STRUCT_FAT_DIR : STRUCT_NONE);
    }
}

// 0x0A is the volume-label bit 0x08 plus the hidden bit 0x02.
TEST(FatDirSector, LabelEntryRefusesTheHiddenBit)
{
    Sector s(512, 0);
    ShortEntry(s, 0, "MY VOLUME  ", 0x08, 0, 0);
    EXPECT_EQ(IsValidLabelEntry(s.data()), 1);
    s[11] = 0x0A;
    EXPECT_EQ(IsValidLabelEntry(s.data()), 0);
}

// 23:59 with 29 two-second units (58 s) is the largest time that passes; 24 hours, 60 minutes or
// 30 units (60 s) each fail.
TEST(FatDirSector, FatTimeWord)
{
    EXPECT_EQ(IsValidFatTime(0), 1);
    EXPECT_EQ(IsValidFatTime((23 << 11) | (59 << 5) | 29), 1);
    EXPECT_EQ(IsValidFatTime(24 << 11), 0);
    EXPECT_EQ(IsValidFatTime(60 << 5), 0);
    EXPECT_EQ(IsValidFatTime(30), 0);
}

// The same valid sector gives 0 when the last argument is false and is recognised only when it is
// true.
TEST(FatDirSector, StructRecogniserAsksOnlyWhenSwitchedOn)
{
    const Sector s = SixteenFiles();
    int kind = 0;
    EXPECT_EQ(GetStructSectorKind(100, s, kind, false), 0);
    EXPECT_EQ(GetStructSectorKind(100, s, kind, true), 1);
    EXPECT_EQ(kind, STRUCT_FAT_DIR);
}

// The root directory written by mtools passes; its FAT passes the FAT test.
TEST(FatDirSector, RealFat32Volume)
{
    kvtest::TempDir dir("fatdir");
    const auto img = dir / "f.img";
    const auto file = dir / "Some long file name.txt";
    kvtest::WritePattern(file, 5000, 1);
    KV_ASSERT_MADE(kvtest::MakeFatImage(img, 40, "-F 32 -n LABEL1"));
    const kvtest::Mtools mt(img);
    KV_ASSERT_MADE(mt("mmd", "::/Photos"));
    KV_ASSERT_MADE(mt("mcopy", kvtest::Quote(file.string()) + " ::/"));
    const std::vector<uint8_t> bytes = kvtest::ReadAll(img);
    // Bytes 14 to 15 hold the reserved-sector count and bytes 36 to 39 the FAT32 sectors per FAT;
    // the offsets below use 512-byte sectors.
    const uint16_t reserved = static_cast<uint16_t>(bytes[14] | (bytes[15] << 8));
    uint32_t fatSectors;
    std::memcpy(&fatSectors, bytes.data() + 36, 4);
    const size_t fat = static_cast<size_t>(reserved) * 512;
    // Two FATs are counted, as the factor 2 shows: with 32 reserved sectors and 600 per FAT,
    // cluster 2 starts at (32 + 1200) * 512.
    const size_t root = (reserved + 2ull * fatSectors) * 512; // cluster 2, the root
    std::span<const uint8_t> fatSector(bytes.data() + fat, 512);
    std::span<const uint8_t> rootSector(bytes.data() + root, 512);
    EXPECT_EQ(IsFat32FatSector(fatSector), 1);
    int kind = 0;
    EXPECT_EQ(IsFatDirSector(rootSector, kind), 1);
    // The boot sector and an empty sector are neither.
    EXPECT_EQ(IsFatDirSector(std::span<const uint8_t>(bytes.data(), 512), kind), 0);
    EXPECT_EQ(IsFat32FatSector(std::span<const uint8_t>(bytes.data(), 512)), 0);
}

TEST(Fat32FatSector, Cases)
{
    // Entry 0 is the media word, entry 1 all ones, entries 2 to 126 each point to the next, and
    // entry 127 ends the chain; 128 four-byte entries fill the sector.
    auto base = [] {
        Sector s(512, 0);
        Put32(s.data(), 0x0FFFFFF8);
        Put32(s.data() + 4, 0xFFFFFFFF);
        for (int i = 2; i < 127; ++i)
            Put32(s.data() + 4 * i, static_cast<uint32_t>(i + 1));
        Put32(s.data() + 4 * 127, 0x0FFFFFFF);
        return s;
    };
    struct Row {
        const char* what;
        std::function<void(Sector&)> change;
        int pass;
    } rows[] = {
        {"a chain 3, 4, 5, ...", [](Sector&) {}, 1},
        {"two entries holding 9", [](Sector& s) { Put32(s.data() + 4 * 20, 9); }, 0},
        {"an entry of 0x10000000", [](Sector& s) { Put32(s.data() + 4 * 20, 0x10000000); }, 0},
        {"an entry of 1", [](Sector& s) { Put32(s.data() + 4 * 20, 1); }, 0},
        {"free entries", [](Sector& s) { std::memset(s.data() + 40, 0, 200); }, 1},
        {"media entry F0", [](Sector& s) { Put32(s.data(), 0x0FFFFFF0); }, 0},
        {"entry 1 with a clear bit", [](Sector& s) { Put32(s.data() + 4, 0x0FFFFFEF); }, 0},
        {"entry 1 with only the flag bits clear", [](Sector& s) { Put32(s.data() + 4, 0x0FFFFFF8); }, 1},
    };
    // Each row changes a fresh copy of base, so no change carries over into the next row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Sector s = base();
        r.change(s);
        EXPECT_EQ(IsFat32FatSector(s), r.pass);
    }
}

} // namespace
