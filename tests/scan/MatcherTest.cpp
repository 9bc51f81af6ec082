/*
 * Tests the sector signature matcher. Each case builds a 512-byte sector from a header padded with
 * zeros and passes it to MatchFileTag. That call sets a type and returns 1 exactly when the type
 * is not FILE_TYPE_UNKNOWN. Every match also checks that the byte-0 dispatch MatchHeaderFast gives
 * the same answer as the row-by-row MatchHeaderTable. The cases cover every row, near misses,
 * overlaps settled by row order, DWG version tags, and exFAT directory runs that depend on the LBA
 * and on ResetFileTagMatcher. They also cover FAT32 table sectors and a random agreement check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "scan/core/FileTagMatcher.h"
#include "scan/core/ScanTypes.h"
#include "support/Bytes.h"

namespace {

// One expectation: a label printed on failure, the header bytes laid at sector offset 0, and the
// type number MatchFileTag should report for them.
struct Row {
    const char* name;
    std::vector<uint8_t> head; // bytes from offset 0
    int type;
};

// Copies the characters without the terminating NUL, so B("GIF89a") is six bytes.
std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }
// Takes the first part by value so the two pieces join into a new header, e.g. {0,1,0,0} followed
// by "Standard Jet DB".
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lba only matters to the exFAT directory-run tests; at most 512 bytes are copied and the rest
// of the sector stays zero, so short headers are followed by zeros.
int Match(const std::vector<uint8_t>& head, uint64_t lba = 1000)
{
    uint8_t s[512] = {};
    std::memcpy(s, head.data(), std::min<size_t>(head.size(), 512));
    int type = FILE_TYPE_UNKNOWN;
    // The type is written through the reference, and the return value must agree with whether it
    // was set.
    const int r = MatchFileTag(s, type, lba);
    EXPECT_EQ(r, type != FILE_TYPE_UNKNOWN ? 1 : 0);
    // The dispatch on byte 0 agrees with the table row by row.
    EXPECT_EQ(kv::scan::MatchHeaderFast(s), kv::scan::MatchHeaderTable(s));
    return type;
}

TEST(FileTagMatcher, EveryRowOfTheTable)
{
    // Several headers share one type, e.g. both jpg rows give 46, tif, orf and rw2 give 51, and
    // every markup variant gives 79.
    const std::vector<Row> rows = {
        {"ole", {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1}, 36},
        {"mdb", Cat({0, 1, 0, 0}, B("Standard Jet DB")), 77},
        {"accdb", Cat({0, 1, 0, 0}, B("Standard ACE DB")), 78},
        {"chm", Cat(B("ITSF"), {3, 0, 0, 0, 0x60}), 39},
        {"pdf", B("%PDF-1.4"), 40},
        {"hlp", {0x3F, 0x5F, 3, 0}, 41},
        {"hlp2", {0x4C, 0x4E, 2, 0}, 41},
        {"pub", {0x01, 0xC3, 0x5B, 0x50}, 42},
        {"mht bom", Cat({0xEF, 0xBB, 0xBF}, B("MIME-Version")), 43},
        {"mht", B("MIME-Version: 1.0"), 43},
        {"mht from", B("From: x"), 43},
        {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, 44},
        {"gif", B("GIF89a"), 45},
        {"mkv", {0x1A, 0x45, 0xDF, 0xA3}, 86},
        {"cab", Cat(B("MSCF"), {0, 0, 0, 0}), 84},
        {"cab isc", B("ISc("), 84},
        {"mcb", B("MCVL"), 145},
        {"rtf", B("{\\rtf1\\ansi"), 164},
        {"rtf bom", Cat({0xEF, 0xBB, 0xBF}, B("{\\rtf1")), 164},
        {"jpg", {0xFF, 0xD8, 0xFF, 0xE0}, 46},
        {"jpg e1", {0xFF, 0xD8, 0xFF, 0xE1}, 46},
        {"mts", {0x00, 1, 2, 3, 0x47, 0x40, 0x00, 0x10}, 88},
        {"m2t", {0x47, 0x48, 0x10, 0x11, 0, 0, 1}, 143},
        {"psd", Cat(B("8BPS"), {0, 1, 0, 0}), 47},
        {"bmp", {'B', 'M', 1, 2, 3, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x28, 0}, 48},
        {"bmp dib 108", {'B', 'M', 1, 2, 3, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x6C, 0}, 48},
        {"tif ii", {'I', 'I', '*', 0}, 51},
        {"tif mm", {'M', 'M', 0, '*'}, 51},
        {"orf", B("IIRO"), 51},
        {"rw2", {'I', 'I', 'U', 0}, 51},
        {"raf", B("FUJIFILMCCD"), 144},
        {"mp3", {'I', 'D', '3', 3}, 54},
        {"mid", B("MThd"), 57},
        {"wmv", {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11}, 108},
        {"wma", {0xFF, 0xFA, 0x90, 0x40}, 59},
        {"ogg", B("OggS"), 55},
        {"ape", B("MAC "), 56},
        {"7z", {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, 60},
        {"zip", {0x50, 0x4B, 3, 4}, 61},
        {"rar", {'R', 'a', 'r', '!', 0x1A, 7, 0}, 62},
        {"jar", {0x5F, 0x27, 0xA8, 0x89}, 63},
        {"flv", {'F', 'L', 'V', 1}, 64},
        {"ram", B(".ra?"), 65},
        {"rmvb", B(".RMF"), 66},
        {"riff", B("RIFF"), 147},
        {"m4a", Cat({0, 0, 0, 0x20}, B("ftypM4A ")), 69},
        {"3gp", Cat({0, 0, 0, 0x20}, {'f', 't', 'y', 'p', 0x33, 0x67, 0x70, 0x34}), 68},
        {"m4v", Cat({0, 0, 0, 0x20}, B("ftypM4V ")), 71},
        {"mp4", Cat({0, 0, 0, 0x20}, B("ftypisom")), 72},
        {"mp4 mmp4", Cat({0, 0, 0, 0x20}, B("ftypmmp4")), 72},
        {"mov qt", Cat({0, 0, 0, 0x20}, {'f', 't', 'y', 'p', 0x71, 0x74, 0x20, 0x20}), 67},
        {"mpg", {0, 0, 1, 0xBA, 0x21, 0, 1, 0}, 82},
        {"mpg2", {0, 0, 1, 0xBA, 0x44, 0, 4, 0}, 82},
        {"exe", {'M', 'Z', 0x90, 0, 3, 0}, 74},
        {"dwg", Cat(B("AC1015"), {0, 0}), 75},
        {"eps", {0xC5, 0xD0, 0xD3, 0xC6, 0x20, 0, 0, 0}, 146},
        {"dsw", B("Microsoft Developer Studio Workspace"), 80},
        {"sln", B("Microsoft Visual Studio Solution File"), 81},
        {"sln bom", Cat({0xEF, 0xBB, 0xBF, 0x0D, 0x0A}, B("Microsoft Visual Studio Solution")), 81},
        {"xml ui", B("<Ui xmlns="), 163},
        {"xml decl", B("<?xml version"), 79},
        {"l ve", B("l version"), 79},
        {"head", B("<HEAD>"), 79},
        {"script", B("<script>"), 79},
        {"utf16 markup", {0xFF, 0xFE, 0x3C, 0}, 79},
        {"bom markup", {0xEF, 0xBB, 0xBF, 0x3C}, 79},
        {"class", {0xCA, 0xFE, 0xBA, 0xBE}, 148},
        {"markup after breaks", B("\r\n\r\n<html>"), 79},
        {"doctype after one LF", B("\n<!DOCTYPE html>"), 79},
        {"xml after two CRLF", B("\r\n\r\n<?xml"), 79},
    };
    // The row name goes into the failure message so a broken row can be found directly.
    for (const Row& row : rows)
        EXPECT_EQ(Match(row.head), row.type) << row.name;
}

TEST(FileTagMatcher, NearMissesMatchNothing)
{
    // Each row breaks one detail of an accepted header: a wrong version byte, a wrong padding, or
    // too many leading line breaks.
    const std::vector<Row> rows = {
        {"eight 7F before a zip", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, FILE_TYPE_UNKNOWN},
        {"MZ byte 3 = 03", {'M', 'Z', 0x90, 3}, FILE_TYPE_UNKNOWN},
        {"MZ byte 5 = 03", {'M', 'Z', 0x90, 0, 0, 3}, FILE_TYPE_UNKNOWN},
        {"jpeg wrong fourth byte", {0xFF, 0xD8, 0xFF, 0x00}, FILE_TYPE_UNKNOWN},
        {"pdf without version", B("%PDF "), FILE_TYPE_UNKNOWN},
        {"gif8 b", B("GIF88a"), FILE_TYPE_UNKNOWN},
        {"dwg unknown version", Cat(B("AC1099"), {0, 0}), FILE_TYPE_UNKNOWN},
        {"dwg no zero pad", B("AC1015xx"), FILE_TYPE_UNKNOWN},
        {"id3 version 5", {'I', 'D', '3', 5}, FILE_TYPE_UNKNOWN},
        {"eleven line breaks", B("\n\n\n\n\n\n\n\n\n\n\n<html>"), FILE_TYPE_UNKNOWN},
        {"markup lower-case doctype variant", B("<!DocType"), FILE_TYPE_UNKNOWN},
        {"bmp bad dib", {'B', 'M', 1, 2, 3, 0, 0, 0, 0, 0, 0x36, 0, 0, 0, 0x29, 0}, FILE_TYPE_UNKNOWN},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Match(row.head), row.type) << row.name;
    // All 7F stops at once whatever follows.
    std::vector<uint8_t> s(512, 0x7F);
    // The sector is all 0x7F with "<html" at byte 8; the leading 7F bytes must reject it even
    // though markup follows.
    std::memcpy(s.data() + 8, "<html", 5);
    EXPECT_EQ(Match(s), FILE_TYPE_UNKNOWN);
}

TEST(FileTagMatcher, TableOrderDecidesOverlaps)
{
    // "Standard J" at byte 4 (row 2) wins over the mts row (16) for a sector
    // starting with 00; the ole row (1) wins over everything after it.
    EXPECT_EQ(Match(Cat({0, 1, 0, 0}, B("Standard Jet"))), 77);
    // rtf at byte 3 (row 14) wins over jpeg (row 15).
    EXPECT_EQ(Match(Cat({0xFF, 0xD8, 0xFF}, B("{\\rtf1"))), 164);
    // ftyp at byte 4 (row 36) loses to "RIFF" (row 35) and beats "MZ" (row 38).
    EXPECT_EQ(Match(B("RIFFftypisom")), 147);
    EXPECT_EQ(Match(Cat({'M', 'Z', 0, 0}, B("ftypisom"))), 72);
}

TEST(FileTagMatcher, DwgVersionTags)
{
    // Each of these nine six-character tags is accepted; the bytes after the tag stay zero.
    for (const char* v : {"AC1018", "AC1015", "AC1014", "AC1013", "AC1009", "AC1012", "AC1021", "AC1024", "AC1027"}) {
        uint8_t tag[8] = {};
        std::memcpy(tag, v, 6);
        EXPECT_EQ(IsDwgVersionTag(tag), 1) << v;
    }
    // "AC1032" is outside the accepted set, so IsDwgVersionTag returns 0.
    uint8_t other[8] = {'A', 'C', '1', '0', '3', '2', 0, 0};
    EXPECT_EQ(IsDwgVersionTag(other), 0);
}

TEST(FileTagMatcher, RunOfExfatDirectorySectorsGivesOneHit)
{
    // Clears the remembered run so that the sector at 5000 is taken as the first of a run.
    kv::scan::ResetFileTagMatcher();
    const auto dir = kvtest::ExfatDirSector(false);
    EXPECT_EQ(Match(dir, 5000), STRUCT_EXFAT_DIR_ENTRY);
    // Sectors 5001 and 5002 continue the run begun at 5000, so neither is reported again.
    EXPECT_EQ(Match(dir, 5001), FILE_TYPE_UNKNOWN);
    EXPECT_EQ(Match(dir, 5002), FILE_TYPE_UNKNOWN); // still the same run
    // 5003 was never matched, so 5004 starts a new run and is a hit again.
    EXPECT_EQ(Match(dir, 5004), STRUCT_EXFAT_DIR_ENTRY);
    // The other directory-sector variant also starts a run at 9000, and 9001 continues it.
    EXPECT_EQ(Match(kvtest::ExfatDirSector(true), 9000), STRUCT_EXFAT_DIR_ENTRY);
    EXPECT_EQ(Match(dir, 9001), FILE_TYPE_UNKNOWN);
    // A new scan forgets the last run: its first directory sector is a hit
    // even when it follows the previous scan's last one.
    kv::scan::ResetFileTagMatcher();
    // After the reset, LBA 1 is a hit even though it follows 9001.
    EXPECT_EQ(Match(dir, 1), STRUCT_EXFAT_DIR_ENTRY);
}

TEST(FileTagMatcher, Fat32TableFirstSector)
{
    std::vector<uint8_t> s(512, 0);
    // Six 32-bit entries: entries 0 and 1 hold the reserved values, entry 2 ends a chain, and
    // 3→4→5 is a chain that ends at entry 5; the rest of the sector is zero.
    const uint32_t entries[] = {0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFFF, 4, 5, 0x0FFFFFFF};
    std::memcpy(s.data(), entries, sizeof entries);
    EXPECT_EQ(Match(s), STRUCT_FAT32_FAT_TABLE);
    const uint32_t three = 3;
    std::memcpy(s.data() + 20, &three, 4); // entry 5 -> 3: a new target
    EXPECT_EQ(Match(s), STRUCT_FAT32_FAT_TABLE);
    std::memcpy(s.data() + 24, &three, 4); // entry 6 -> 3 too: two chains meet
    EXPECT_EQ(Match(s), FILE_TYPE_UNKNOWN);
    const uint32_t one = 1;
    std::memcpy(s.data() + 24, &one, 4); // a chain to cluster 1
    EXPECT_EQ(Match(s), FILE_TYPE_UNKNOWN);
}

TEST(FileTagMatcher, FastPathAgreesWithTableOnMutatedHeaders)
{
    // Every row's header with random bytes behind and single-byte mutations:
    // the dispatch must give the table's answer for all of them.
    std::mt19937 rng(7);
    // Entries such as "xxxxftyp" and "xxx{\\rtf1" put the signature at the byte offset its row
    // checks, with filler before it.
    const std::vector<std::vector<uint8_t>> heads = {
        B("%PDF-1."), B("GIF89a"), B("MThd"), B("MZ"), B("From:"), B("ISc("), B("IIRO"), B("ID3"), B("<?xml"),
        B("l ve"), B("Micr"), B("RIFF"), B("Rar!"), B(".RMF"), B("FLV"), B("AC1015"), B("8BPS"), B("BM"),
        {0xFF, 0xD8, 0xFF}, {0xEF, 0xBB, 0xBF}, {0, 0, 1, 0xBA}, {0, 1, 0, 0}, {0xFF, 0xFE, 0x3C, 0},
        {0x47, 0x48, 0x10, 0x11}, B("xxxxftyp"), B("xxxxStandard J"), B("xxx{\\rtf1")};
    uint8_t s[512];
    // Background bytes are mostly 0–7 with one in four random, so rows keyed on small values such
    // as 00 or 01 see many near matches.
    for (int round = 0; round < 20000; ++round) {
        for (auto& b : s)
            b = uint8_t(rng() % 4 == 0 ? rng() : rng() % 8);
        const auto& h = heads[rng() % heads.size()];
        std::memcpy(s, h.data(), h.size());
        // Half the rounds change one byte within the first 32, where the listed headers lie, to
        // exercise the paths that reject a mismatch.
        if (rng() % 2)
            s[rng() % 32] = uint8_t(rng());
        // The seed is fixed at 7, so the round number in the message reproduces the failing
        // sector; the test stops at the first disagreement.
        ASSERT_EQ(kv::scan::MatchHeaderFast(s), kv::scan::MatchHeaderTable(s)) << "round " << round;
    }
}

} // namespace
