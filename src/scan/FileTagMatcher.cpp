/*
 * Classifies one 512-byte sector as the start of a known file type or as a file-system structure
 * whose extent the scan measures. MatchFileTag runs the header tests first (MatchHeaderFast, which
 * answers as the row-by-row MatchHeaderTable does), then a FAT32 table test, a markup test and the
 * exFAT directory tests, in that order. MatchFileTagAlone gives the verdict, and TakeTagMatch
 * turns it into a hit or no hit. The only state is g_ScanRun.lastExfatDirLba: TakeTagMatch reads
 * and writes it so that consecutive exFAT directory sectors give one hit, and ResetFileTagMatcher
 * clears it before a scan.
 */
#include "scan/FileTagMatcher.h"

#include <atomic>
#include <cstring>
#include <span>

#include "Base/ByteOrder.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/FatStructTest.h"
#include "scan/ScanState.h"
#include "scan/ScanTypes.h"

namespace {

// LBA of the last sector the exFAT directory tests accepted, or none
// (ScanRunData::lastExfatDirLba).
constexpr uint64_t kNoLba = ~0ull;

// Packs four characters with the first one in the low byte, so the value equals ReadLe32 of those
// bytes as they lie in the sector: Tag("OggS") matches a sector whose bytes 0-3 are
// 'O','g','g','S'. The array reference admits only a four-character literal.
constexpr uint32_t Tag(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
// The same little-endian packing for bytes that are not printable: Bytes(a, b, c, d) equals
// ReadLe32 of the byte sequence a, b, c, d.
constexpr uint32_t Bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
// The tests read a whole sector through a span of its fixed size, so the
// bounds checks of the reader fold away.
using Sector = kv::ByteSpan;
using kv::ReadLe32;
// The length n is passed in, so a literal's embedded zero bytes, or its terminator as in the RAR
// row, can be part of the comparison.
inline bool Eq(Sector s, size_t at, const char* lit, size_t n) { return kv::HasBytes(s, at, lit, n); }

// The no-match result of every multi-type test below and of both header matchers.
constexpr int kNone = FILE_TYPE_UNKNOWN;

// ---- rows of the table, each a plain test ----
inline bool T1(Sector s) { return Eq(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8); }
inline bool T2(Sector s) { return Eq(s, 4, "Standard J", 10); }
// This row also needs "Stan" at byte 4, so the first-word test in MatchHeaderFast sends it to the
// table together with row 2.
inline bool T3(Sector s) { return ReadLe32(s, 0) == Bytes(0, 1, 0, 0) && Eq(s, 4, "Standard ACE DB", 15); }
inline bool T4(Sector s) { return ReadLe32(s, 0) == Tag("ITSF") && s[8] == 0x60; }
inline bool T5(Sector s) { return ReadLe32(s, 0) == Tag("%PDF") && Eq(s, 4, "-1.", 3); }
inline bool T6(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0x3F, 0x5F, 3, 0) || ReadLe32(s, 0) == Bytes(0x4C, 0x4E, 2, 0);
}
inline bool T7(Sector s) { return ReadLe32(s, 0) == Bytes(1, 0xC3, 0x5B, 0x50); }
inline bool T8(Sector s)
{
    // Three accepted starts: three fixed bytes before "MIME-", "MIME-Ver" without them, or "From"
    // followed by a colon.
    return Eq(s, 0, "\xEF\xBB\xBFMIME-", 8) || Eq(s, 0, "MIME-Ver", 8) || (ReadLe32(s, 0) == Tag("From") && s[4] == ':');
}
inline bool T9(Sector s) { return Eq(s, 0, "\x89PNG\r\n\x1A\n", 8); }
inline bool T10(Sector s) { return ReadLe32(s, 0) == Tag("GIF8") && (s[4] == '7' || s[4] == '9') && s[5] == 'a'; }
inline bool T11(Sector s) { return ReadLe32(s, 0) == Bytes(0x1A, 0x45, 0xDF, 0xA3); }
inline bool T12(Sector s) { return (ReadLe32(s, 0) == Tag("MSCF") && ReadLe32(s, 4) == 0) || ReadLe32(s, 0) == Tag("ISc("); }
inline bool T13(Sector s) { return ReadLe32(s, 0) == Tag("MCVL"); }
inline bool T14(Sector s) { return Eq(s, 3, "{\\rtf1", 6) || Eq(s, 0, "{\\rtf1", 6); }
inline bool T15(Sector s)
{
    // Three fixed bytes, then byte 3 must be one of the eight listed values; any other byte 3
    // fails even when the prefix is right.
    if (s[0] != 0xFF || s[1] != 0xD8 || s[2] != 0xFF)
        return false;
    switch (s[3]) {
    case 0xDB: case 0xE0: case 0xE1: case 0xEB: case 0xEE: case 0xFE: case 0xC4: case 0xE9: return true;
    default: return false;
    }
}
// Byte 0 may be 0 or 1, which is why MatchHeaderFast tries this row under both of those first
// bytes.
inline bool T16(Sector s) { return s[0] <= 1 && ReadLe32(s, 4) == Bytes(0x47, 0x40, 0, 0x10); }
inline bool T17(Sector s) { return ReadLe32(s, 0) == Bytes(0x47, 0x48, 0x10, 0x11) && s[4] == 0 && s[5] == 0 && s[6] == 1; }
inline bool T18(Sector s) { return ReadLe32(s, 0) == Tag("8BPS") && ReadLe32(s, 4) == Bytes(0, 1, 0, 0); }
inline bool T19(Sector s)
{
    // Beyond the two letters, bytes 7, 9 and 15 must be zero and byte 14 one of four values, so a
    // sector that merely begins with "BM" does not pass.
    return s[0] == 'B' && s[1] == 'M' && s[7] == 0 && s[9] == 0 && s[15] == 0 &&
           (s[14] == 0x0C || s[14] == 0x28 || s[14] == 0x6C || s[14] == 0x7C);
}
inline bool T20(Sector s)
{
    const uint32_t w = ReadLe32(s, 0);
    // Four alternative first words; the 'I' and 'M' forms are why both of those switch cases in
    // MatchHeaderFast list this row.
    return w == Bytes('I', 'I', '*', 0) || w == Bytes('M', 'M', 0, '*') || w == Tag("IIRO") || w == Bytes('I', 'I', 'U', 0);
}
inline bool T21(Sector s) { return Eq(s, 0, "FUJIFILM", 8); }
// Byte 3 must lie in 2..4, so "ID3" followed by any other byte fails.
inline bool T22(Sector s) { return Eq(s, 0, "ID3", 3) && s[3] >= 2 && s[3] <= 4; }
inline bool T23(Sector s) { return ReadLe32(s, 0) == Tag("MThd"); }
inline bool T24(Sector s) { return Eq(s, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8); }
inline bool T25(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0xFF, 0xFA, 0x90, 0x40) || ReadLe32(s, 0) == Bytes(0xFF, 0xE3, 0x20, 0xC0);
}
inline bool T26(Sector s) { return ReadLe32(s, 0) == Tag("OggS"); }
inline bool T27(Sector s) { return ReadLe32(s, 0) == Tag("MAC "); }
inline bool T28(Sector s) { return Eq(s, 0, "\x37\x7A\xBC\xAF\x27", 5); }
inline bool T29(Sector s) { return ReadLe32(s, 0) == Bytes(0x50, 0x4B, 3, 4); }
inline bool T30(Sector s) { return Eq(s, 0, "Rar!\x1A\x07", 7); } // with its terminating zero
inline bool T31(Sector s) { return ReadLe32(s, 0) == Bytes(0x5F, 0x27, 0xA8, 0x89); }
inline bool T32(Sector s) { return ReadLe32(s, 0) == Bytes('F', 'L', 'V', 1); }
inline bool T33(Sector s) { return ReadLe32(s, 0) == Tag(".ra?"); }
inline bool T34(Sector s) { return ReadLe32(s, 0) == Tag(".RMF"); }
inline bool T35(Sector s) { return ReadLe32(s, 0) == Tag("RIFF"); }
inline int T36(Sector s)
{
    // Returns a type, not a bool: the brand at byte 8 picks the type, and a sector with "ftyp" and
    // an unlisted brand becomes FT_MOV, so once "ftyp" is found this row never returns kNone.
    if (ReadLe32(s, 4) != Tag("ftyp"))
        return kNone;
    const uint32_t brand = ReadLe32(s, 8);
    if (brand == Tag("M4A "))
        return FT_M4A;
    // Only three bytes are compared, so every brand that begins with "3gp" gives FT_3GP.
    if (Eq(s, 8, "3gp", 3))
        return FT_3GP;
    if (brand == Tag("M4V "))
        return FT_M4V;
    if (brand == Tag("isom") || brand == Tag("mmp4"))
        return FT_MP4;
    return FT_MOV;
}
inline bool T37(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0, 0, 1, 0xBA) &&
           (ReadLe32(s, 4) == Bytes(0x21, 0, 1, 0) || ReadLe32(s, 4) == Bytes(0x44, 0, 4, 0));
}
inline bool T38(Sector s) { return s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2; }
// The cheap first-word check runs before IsDwgVersionTag, which needs bytes 6 and 7 to be zero and
// the first six bytes to equal one of its listed tags.
inline bool T39(Sector s) { return ReadLe32(s, 0) == Tag("AC10") && IsDwgVersionTag(s.data()); }
inline bool T40(Sector s) { return ReadLe32(s, 0) == Bytes(0xC5, 0xD0, 0xD3, 0xC6) && ReadLe32(s, 4) == Bytes(0x20, 0, 0, 0); }
inline bool T41(Sector s) { return ReadLe32(s, 0) == Tag("Micr") && ReadLe32(s, 28) == Tag("orks"); }
inline bool T42(Sector s)
{
    return (ReadLe32(s, 0) == Tag("Micr") && ReadLe32(s, 24) == Tag("Solu")) ||
           (ReadLe32(s, 0) == Bytes(0xEF, 0xBB, 0xBF, 0x0D) && ReadLe32(s, 28) == Tag(" Sol"));
}
inline bool T43(Sector s) { return Eq(s, 0, "<Ui xmln", 8); }
inline bool T44(Sector s)
{
    const uint32_t w = ReadLe32(s, 0);
    // "<?xm" and "l ve" are both accepted as the first word, which is why MatchHeaderFast routes a
    // first byte of 'l' to this row.
    return w == Tag("<?xm") || w == Tag("l ve") || Eq(s, 0, "<HEAD>", 6) || Eq(s, 0, "<script", 7) ||
           w == Bytes(0xFF, 0xFE, 0x3C, 0) || w == Bytes(0xEF, 0xBB, 0xBF, 0x3C);
}
inline bool T45(Sector s) { return ReadLe32(s, 0) == Bytes(0xCA, 0xFE, 0xBA, 0xBE); }

// Tried before every row in MatchHeaderTable: a sector opening with eight 0x7F bytes is never a
// header match.
inline bool AllSevenF(Sector s) { return ReadLe32(s, 0) == 0x7F7F7F7Fu && ReadLe32(s, 4) == 0x7F7F7F7Fu; }

// Test 49: markup that begins after up to ten line breaks.
bool IsMarkupStart(Sector s)
{
    int i = 0;
    // Skips at most ten CR or LF bytes, so the tag can begin no later than offset 10; with eleven
    // leading breaks s[10] is not '<' and the test fails.
    while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A))
        ++i;
    if (s[i] != '<')
        return false;
    return Eq(s, i, "<html", 5) || Eq(s, i, "<HTML", 5) || Eq(s, i, "<!doctyp", 8) ||
           Eq(s, i, "<!DOCTYP", 8) || Eq(s, i, "<!--", 4) || Eq(s, i, "<?xml", 5) || Eq(s, i, "<xs:schema", 10);
}

// Test 47: the first sector of an exFAT root directory.
bool IsExfatRootDirStart(Sector s)
{
    // Bytes 0, 32 and 64 open three 32-byte entries: the first must hold one of two values, and
    // the next two must hold fixed values.
    if ((s[0] != 0x83 && s[0] != 0x03) || s[32] != 0x81 || s[64] != 0x82)
        return false;
    // s[1] counts two-byte units stored from byte 2; staying below 16 keeps them inside the first
    // 32-byte entry (2 + 2 * 15 = 32).
    const int len = s[1];
    if (len >= 16)
        return false;
    // No counted unit may be all zero, and every byte after the last counted unit up to byte 31
    // must be zero; with len 3 that is bytes 8..31.
    for (int k = 0; k < len; ++k)
        if (s[2 + 2 * k] == 0 && s[3 + 2 * k] == 0)
            return false;
    for (int k = 2 + 2 * len; k < 32; ++k)
        if (s[k] != 0)
            return false;
    // The entry-set check runs only after all of these byte checks pass.
    return ::CheckExfatEntrySets(s.data(), 3);
}

inline bool IsExfatDirFirstByte(uint8_t b)
{
    // The first bytes that admit an exFAT directory test; with any other first byte both exFAT
    // tests are skipped and only the markup test can still match.
    switch (b) {
    case 0x85: case 0xC0: case 0xC1: case 0x05: case 0x40: case 0x41: case 0x83: case 0x03: return true;
    default: return false;
    }
}

} // namespace

// Needs bytes 6 and 7 to be zero, then compares the first six bytes with each listed tag and
// returns 1 on the first equal one, else 0; the order of the list does not change the result.
int IsDwgVersionTag(const uint8_t* eight)
{
    static const char* const kVersions[] = {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009",
                                            "AC1012", "AC1021", "AC1024", "AC1027"};
    if (eight[6] != 0 || eight[7] != 0)
        return 0;
    for (const char* v : kVersions)
        if (std::memcmp(eight, v, 6) == 0)
            return 1;
    return 0;
}

namespace kv::scan {

// Tries every row in order and returns the first that passes, so where two rows could accept one
// sector the earlier row wins; MatchHeaderFast must keep this order.
int MatchHeaderTable(const uint8_t* sector)
{
    const Sector s(sector, kSectorBytes);
    if (AllSevenF(s))
        return kNone;
    if (T1(s)) return FT_DOC;
    if (T2(s)) return FT_MDB;
    if (T3(s)) return FT_ACCDB;
    if (T4(s)) return FT_CHM;
    if (T5(s)) return FT_PDF;
    if (T6(s)) return FT_HLP;
    if (T7(s)) return FT_PUB;
    if (T8(s)) return FT_MHT;
    if (T9(s)) return FT_PNG;
    if (T10(s)) return FT_GIF;
    if (T11(s)) return FT_MKV;
    if (T12(s)) return FT_CAB;
    if (T13(s)) return FT_MCB;
    if (T14(s)) return FT_RTF;
    if (T15(s)) return FT_JPG;
    if (T16(s)) return FT_MTS;
    if (T17(s)) return FT_M2T;
    if (T18(s)) return FT_PSD;
    if (T19(s)) return FT_BMP;
    if (T20(s)) return FT_TIF;
    if (T21(s)) return FT_RAF;
    if (T22(s)) return FT_MP3;
    if (T23(s)) return FT_MID;
    if (T24(s)) return FT_WMV;
    if (T25(s)) return FT_WMA;
    if (T26(s)) return FT_OGG;
    if (T27(s)) return FT_APE;
    if (T28(s)) return FT_7Z;
    if (T29(s)) return FT_ZIP;
    if (T30(s)) return FT_RAR;
    if (T31(s)) return FT_JAR;
    if (T32(s)) return FT_FLV;
    if (T33(s)) return FT_RAM;
    if (T34(s)) return FT_RMVB;
    if (T35(s)) return FT_RIFF;
    // Row 36 returns its own type, so its result is compared with kNone instead of being used as a
    // bool.
    if (int t = T36(s); t != kNone) return t;
    if (T37(s)) return FT_MPG;
    if (T38(s)) return FT_EXE;
    if (T39(s)) return FT_DWG;
    if (T40(s)) return FT_EPS;
    if (T41(s)) return FT_DSW;
    if (T42(s)) return FT_SLN;
    if (T43(s)) return FT_XML;
    if (T44(s)) return FT_HTML;
    if (T45(s)) return FT_CLASS;
    return kNone;
}

int MatchHeaderFast(const uint8_t* sector)
{
    const Sector s(sector, kSectorBytes);
    // Rows 2, 14 and 36 look past byte 0; a sector that could pass one of them
    // takes the row-by-row path, which keeps the table's order.
    const uint32_t w4 = ReadLe32(s, 4);
    if (__builtin_expect(s[3] == '{' || w4 == Tag("Stan") || w4 == Tag("ftyp"), 0))
        return MatchHeaderTable(sector);
    // Every other row fixes byte 0: only the rows of that byte are tried, in
    // table order.
    switch (s[0]) {
    // Row 3 fixes byte 0 to zero, and rows 16 and 37 also accept it; each case keeps the rows of
    // its byte in table order.
    case 0x00:
        if (T3(s)) return FT_ACCDB;
        if (T16(s)) return FT_MTS;
        if (T37(s)) return FT_MPG;
        return kNone;
    case 0x01:
        if (T7(s)) return FT_PUB;
        if (T16(s)) return FT_MTS;
        return kNone;
    // A one-row case returns the row's type as a number, which must equal what MatchHeaderTable
    // returns for the same row.
    case 0x1A: return T11(s) ? 86 : kNone;
    case '%': return T5(s) ? 40 : kNone;
    case '.':
        if (T33(s)) return FT_RAM;
        if (T34(s)) return FT_RMVB;
        return kNone;
    case 0x30: return T24(s) ? 108 : kNone;
    case 0x37: return T28(s) ? 60 : kNone;
    case '8': return T18(s) ? 47 : kNone;
    // Rows 43 and 44 both accept '<' as the first byte and are tried in table order.
    case '<':
        if (T43(s)) return FT_XML;
        if (T44(s)) return FT_HTML;
        return kNone;
    case 0x3F: return T6(s) ? 41 : kNone;
    case 'A': return T39(s) ? 75 : kNone;
    case 'B': return T19(s) ? 48 : kNone;
    case 'F':
        if (T8(s)) return FT_MHT;
        if (T21(s)) return FT_RAF;
        if (T32(s)) return FT_FLV;
        return kNone;
    case 'G':
        if (T10(s)) return FT_GIF;
        if (T17(s)) return FT_M2T;
        return kNone;
    case 'I':
        if (T4(s)) return FT_CHM;
        if (T12(s)) return FT_CAB;
        if (T20(s)) return FT_TIF;
        if (T22(s)) return FT_MP3;
        return kNone;
    case 'L': return T6(s) ? 41 : kNone;
    // Every row that can start with 'M' is listed here in table order; a new table row has to be
    // added under each first byte it accepts, in the same relative position.
    case 'M':
        if (T8(s)) return FT_MHT;
        if (T12(s)) return FT_CAB;
        if (T13(s)) return FT_MCB;
        if (T20(s)) return FT_TIF;
        if (T23(s)) return FT_MID;
        if (T27(s)) return FT_APE;
        if (T38(s)) return FT_EXE;
        if (T41(s)) return FT_DSW;
        if (T42(s)) return FT_SLN;
        return kNone;
    case 'O': return T26(s) ? 55 : kNone;
    case 'P': return T29(s) ? 61 : kNone;
    case 'R':
        if (T30(s)) return FT_RAR;
        if (T35(s)) return FT_RIFF;
        return kNone;
    case 0x5F: return T31(s) ? 63 : kNone;
    // Only the "l ve" form of row 44 starts with 'l'.
    case 'l': return T44(s) ? 79 : kNone;
    case '{': return T14(s) ? 164 : kNone;
    case 0x89: return T9(s) ? 44 : kNone;
    case 0xC5: return T40(s) ? 146 : kNone;
    case 0xCA: return T45(s) ? 148 : kNone;
    case 0xD0: return T1(s) ? 36 : kNone;
    case 0xEF:
        if (T8(s)) return FT_MHT;
        if (T42(s)) return FT_SLN;
        if (T44(s)) return FT_HTML;
        return kNone;
    // Row 44 appears here for its first word starting with 0xFF, and under 0xEF and '<' for its
    // other forms.
    case 0xFF:
        if (T15(s)) return FT_JPG;
        if (T25(s)) return FT_WMA;
        if (T44(s)) return FT_HTML;
        return kNone;
    // No row accepts any other first byte, so kNone is returned without running a test.
    default: return kNone;
    }
}

// Storing kNoLba makes the next exFAT entry-set sector count as a new hit, whatever sector the
// previous scan ended on.
void ResetFileTagMatcher() { g_ScanRun.lastExfatDirLba.store(kNoLba, std::memory_order_relaxed); }

} // namespace kv::scan

namespace kv::scan {

TagMatch MatchFileTagAlone(const uint8_t* sector, int& type)
{
    const Sector s(sector, kSectorBytes);
    const int header = MatchHeaderFast(sector);
    if (header != kNone) {
        type = header;
        return TagMatch::Type;
    }
    // The structure tests run only after every header row has failed, so a sector that passes a
    // header row is reported as that file type even if it would also pass a structure test.
    const uint8_t b0 = s[0];
    // Test 46: the first sector of a FAT32 table (entry 0 is 0x0FFFFFF8).
    if (b0 == 0xF8 && (ReadLe32(s, 0) & 0x0FFFFFFF) == 0x0FFFFFF8 && ::IsFat32FatSector(s)) {
        type = STRUCT_FAT32_FAT_TABLE;
        return TagMatch::Type;
    }
    // 0x0D, 0x0A and '<' are not exFAT directory first bytes, so the markup test can only be
    // reached on this branch.
    if (!IsExfatDirFirstByte(b0)) {
        if ((b0 == 0x0D || b0 == 0x0A || b0 == '<') && IsMarkupStart(s)) {
            type = FT_HTML;
            return TagMatch::Type;
        }
        return TagMatch::None;
    }
    // Tests 47 and 48: exFAT directory sectors.
    if ((b0 == 0x83 || b0 == 0x03) && IsExfatRootDirStart(s))
        return TagMatch::ExfatRoot;
    // A sector that starts with 0x83 or 0x03 but fails the root test still gets the entry-set
    // check.
    return ::CheckExfatEntrySets(sector, 0) ? TagMatch::ExfatSet : TagMatch::None;
}

// Turns a verdict into a hit and writes type only when it returns 1. Example: ExfatSet at LBAs
// 100, 101 and 102 after a reset gives a hit at 100 only, and a later ExfatSet at 104 gives
// another, since 104 is not 102 + 1.
int TakeTagMatch(TagMatch match, int matchedType, uint64_t lba, int& type)
{
    std::atomic<uint64_t>& remembered = g_ScanRun.lastExfatDirLba;
    switch (match) {
    case TagMatch::None: return 0;
    case TagMatch::Type: type = matchedType; return 1;
    // A root-directory sector is always a hit and also becomes the remembered sector, so an
    // entry-set sector right after it gives no second hit.
    case TagMatch::ExfatRoot:
        type = STRUCT_EXFAT_DIR_ENTRY;
        remembered.store(lba, std::memory_order_relaxed);
        return 1;
    case TagMatch::ExfatSet: {
        // A run of consecutive exFAT directory sectors gives one hit.
        const uint64_t last = remembered.load(std::memory_order_relaxed);
        remembered.store(lba, std::memory_order_relaxed);
        // kNoLba is tested first because last + 1 would wrap it to 0 and make LBA 0 look
        // consecutive.
        if (last == kNoLba || lba != last + 1) {
            type = STRUCT_EXFAT_DIR_ENTRY;
            return 1;
        }
        return 0;
    }
    }
    return 0;
}

} // namespace kv::scan

// matched starts at kNone and is copied only for a Type verdict, so the caller's type stays
// unchanged on a miss.
int MatchFileTag(const uint8_t* sector, int& type, uint64_t lba)
{
    int matched = kNone;
    const kv::scan::TagMatch m = kv::scan::MatchFileTagAlone(sector, matched);
    return kv::scan::TakeTagMatch(m, matched, lba, type);
}
