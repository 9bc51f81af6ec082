#include "scan/core/FileTagMatcher.h"

#include <array>
#include <atomic>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "Base/ByteOrder.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanTypes.h"

using namespace std::string_view_literals;

namespace {

// LBA of the last sector the exFAT directory tests accepted, or none
// (ScanRunData::lastExfatDirLba).
constexpr uint64_t kNoLba = ~0ull;

constexpr uint32_t Tag(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t Bytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
// The tests read a whole sector through a span of its fixed size, so the
// bounds checks of the reader fold away.
using Sector = kv::ByteSpan;
using kv::ReadLe32;
inline bool Eq(Sector s, size_t at, const char* lit, size_t n) { return kv::HasBytes(s, at, lit, n); }

constexpr int kNone = FILE_TYPE_UNKNOWN;

// ---- the header tests, one per row of the table ----
bool IsOleCompoundFile(Sector s) { return Eq(s, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8); }
bool IsJetDatabase(Sector s) { return Eq(s, 4, "Standard J", 10); }
bool IsAceDatabase(Sector s) { return ReadLe32(s, 0) == Bytes(0, 1, 0, 0) && Eq(s, 4, "Standard ACE DB", 15); }
bool IsHtmlHelp(Sector s) { return ReadLe32(s, 0) == Tag("ITSF") && s[8] == 0x60; }
bool IsPdfHeader(Sector s) { return ReadLe32(s, 0) == Tag("%PDF") && Eq(s, 4, "-1.", 3); }
bool IsWinHelp(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0x3F, 0x5F, 3, 0) || ReadLe32(s, 0) == Bytes(0x4C, 0x4E, 2, 0);
}
bool IsPublisherFile(Sector s) { return ReadLe32(s, 0) == Bytes(1, 0xC3, 0x5B, 0x50); }
bool IsMimeMessage(Sector s)
{
    return Eq(s, 0, "\xEF\xBB\xBFMIME-", 8) || Eq(s, 0, "MIME-Ver", 8) || (ReadLe32(s, 0) == Tag("From") && s[4] == ':');
}
bool IsPngHeader(Sector s) { return Eq(s, 0, "\x89PNG\r\n\x1A\n", 8); }
bool IsGifHeader(Sector s) { return ReadLe32(s, 0) == Tag("GIF8") && (s[4] == '7' || s[4] == '9') && s[5] == 'a'; }
bool IsEbmlHeader(Sector s) { return ReadLe32(s, 0) == Bytes(0x1A, 0x45, 0xDF, 0xA3); }
bool IsCabinet(Sector s) { return (ReadLe32(s, 0) == Tag("MSCF") && ReadLe32(s, 4) == 0) || ReadLe32(s, 0) == Tag("ISc("); }
bool IsMemoryCardBackup(Sector s) { return ReadLe32(s, 0) == Tag("MCVL"); }
bool IsRtfHeader(Sector s) { return Eq(s, 0, "{\\rtf1", 6); }
// Behind a three-byte mark (the UTF-8 BOM).
bool IsRtfAfterMark(Sector s) { return Eq(s, 3, "{\\rtf1", 6); }
bool IsJpegHeader(Sector s)
{
    if (s[0] != 0xFF || s[1] != 0xD8 || s[2] != 0xFF)
        return false;
    switch (s[3]) {
    case 0xDB: case 0xE0: case 0xE1: case 0xEB: case 0xEE: case 0xFE: case 0xC4: case 0xE9: return true;
    default: return false;
    }
}
// A 192-byte packet: a four-byte time stamp, then a transport packet of PID 0.
bool IsStampedTsPacket(Sector s) { return s[0] <= 1 && ReadLe32(s, 4) == Bytes(0x47, 0x40, 0, 0x10); }
bool IsTsPacket(Sector s) { return ReadLe32(s, 0) == Bytes(0x47, 0x48, 0x10, 0x11) && s[4] == 0 && s[5] == 0 && s[6] == 1; }
bool IsPsdHeader(Sector s) { return ReadLe32(s, 0) == Tag("8BPS") && ReadLe32(s, 4) == Bytes(0, 1, 0, 0); }
bool IsBmpHeader(Sector s)
{
    return s[0] == 'B' && s[1] == 'M' && s[7] == 0 && s[9] == 0 && s[15] == 0 &&
           (s[14] == 0x0C || s[14] == 0x28 || s[14] == 0x6C || s[14] == 0x7C);
}
bool IsTiffHeader(Sector s)
{
    const uint32_t w = ReadLe32(s, 0);
    return w == Bytes('I', 'I', '*', 0) || w == Bytes('M', 'M', 0, '*') || w == Tag("IIRO") || w == Bytes('I', 'I', 'U', 0);
}
bool IsFujifilmRaw(Sector s) { return Eq(s, 0, "FUJIFILM", 8); }
bool IsId3Tag(Sector s) { return Eq(s, 0, "ID3", 3) && s[3] >= 2 && s[3] <= 4; }
bool IsMidiHeader(Sector s) { return ReadLe32(s, 0) == Tag("MThd"); }
bool IsAsfHeader(Sector s) { return Eq(s, 0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8); }
bool IsMpegAudioFrame(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0xFF, 0xFA, 0x90, 0x40) || ReadLe32(s, 0) == Bytes(0xFF, 0xE3, 0x20, 0xC0);
}
bool IsOggPage(Sector s) { return ReadLe32(s, 0) == Tag("OggS"); }
bool IsApeHeader(Sector s) { return ReadLe32(s, 0) == Tag("MAC "); }
bool Is7zHeader(Sector s) { return Eq(s, 0, "\x37\x7A\xBC\xAF\x27", 5); }
bool IsZipLocalHeader(Sector s) { return ReadLe32(s, 0) == Bytes(0x50, 0x4B, 3, 4); }
bool IsRarHeader(Sector s) { return Eq(s, 0, "Rar!\x1A\x07", 7); } // with its terminating zero
bool IsJarHeader(Sector s) { return ReadLe32(s, 0) == Bytes(0x5F, 0x27, 0xA8, 0x89); }
bool IsFlvHeader(Sector s) { return ReadLe32(s, 0) == Bytes('F', 'L', 'V', 1); }
bool IsRealAudio(Sector s) { return ReadLe32(s, 0) == Tag(".ra?"); }
bool IsRealMedia(Sector s) { return ReadLe32(s, 0) == Tag(".RMF"); }
bool IsRiffHeader(Sector s) { return ReadLe32(s, 0) == Tag("RIFF"); }
// An ISO media file's first box; its brand tells the kind, anything else is
// taken for QuickTime.
bool IsFtypBox(Sector s) { return ReadLe32(s, 4) == Tag("ftyp"); }
bool IsM4aBrand(Sector s) { return IsFtypBox(s) && ReadLe32(s, 8) == Tag("M4A "); }
bool Is3gpBrand(Sector s) { return IsFtypBox(s) && Eq(s, 8, "3gp", 3); }
bool IsM4vBrand(Sector s) { return IsFtypBox(s) && ReadLe32(s, 8) == Tag("M4V "); }
bool IsMp4Brand(Sector s) { return IsFtypBox(s) && (ReadLe32(s, 8) == Tag("isom") || ReadLe32(s, 8) == Tag("mmp4")); }
bool IsMpegPackHeader(Sector s)
{
    return ReadLe32(s, 0) == Bytes(0, 0, 1, 0xBA) &&
           (ReadLe32(s, 4) == Bytes(0x21, 0, 1, 0) || ReadLe32(s, 4) == Bytes(0x44, 0, 4, 0));
}
bool IsExeHeader(Sector s) { return s[0] == 'M' && s[1] == 'Z' && s[3] <= 2 && s[5] <= 2; }
bool IsDwgHeader(Sector s) { return ReadLe32(s, 0) == Tag("AC10") && IsDwgVersionTag(s.data()); }
bool IsEpsBinaryHeader(Sector s) { return ReadLe32(s, 0) == Bytes(0xC5, 0xD0, 0xD3, 0xC6) && ReadLe32(s, 4) == Bytes(0x20, 0, 0, 0); }
bool IsDevStudioWorkspace(Sector s) { return ReadLe32(s, 0) == Tag("Micr") && ReadLe32(s, 28) == Tag("orks"); }
bool IsVsSolution(Sector s)
{
    return (ReadLe32(s, 0) == Tag("Micr") && ReadLe32(s, 24) == Tag("Solu")) ||
           (ReadLe32(s, 0) == Bytes(0xEF, 0xBB, 0xBF, 0x0D) && ReadLe32(s, 28) == Tag(" Sol"));
}
bool IsUiXml(Sector s) { return Eq(s, 0, "<Ui xmln", 8); }
bool IsMarkupHeader(Sector s)
{
    const uint32_t w = ReadLe32(s, 0);
    return w == Tag("<?xm") || w == Tag("l ve") || Eq(s, 0, "<HEAD>", 6) || Eq(s, 0, "<script", 7) ||
           w == Bytes(0xFF, 0xFE, 0x3C, 0) || w == Bytes(0xEF, 0xBB, 0xBF, 0x3C);
}
bool IsJavaClass(Sector s) { return ReadLe32(s, 0) == Bytes(0xCA, 0xFE, 0xBA, 0xBE); }

// ---- the table ----
// A sector passing a row's test holds a file of the row's type; rows are
// tried in order and the first that passes wins (row order settles
// overlaps, e.g. "RIFF" before an ftyp box). firstBytes lists every byte 0
// a passing sector can have, so that the fast path tries only the rows of
// the sector's first byte; a row whose tag lies further in may pass
// whatever byte 0 is (kAnyFirstByte).
struct HeaderRow {
    std::string_view firstBytes;
    bool (*test)(Sector);
    int type;
};
constexpr std::string_view kAnyFirstByte{};

constexpr HeaderRow kHeaderRows[] = {
    {"\xD0"sv, IsOleCompoundFile, FT_DOC},
    {kAnyFirstByte, IsJetDatabase, FT_MDB},
    {"\x00"sv, IsAceDatabase, FT_ACCDB},
    {"I"sv, IsHtmlHelp, FT_CHM},
    {"%"sv, IsPdfHeader, FT_PDF},
    {"\x3F" "L"sv, IsWinHelp, FT_HLP},
    {"\x01"sv, IsPublisherFile, FT_PUB},
    {"\xEF" "MF"sv, IsMimeMessage, FT_MHT},
    {"\x89"sv, IsPngHeader, FT_PNG},
    {"G"sv, IsGifHeader, FT_GIF},
    {"\x1A"sv, IsEbmlHeader, FT_MKV},
    {"MI"sv, IsCabinet, FT_CAB},
    {"M"sv, IsMemoryCardBackup, FT_MCB},
    {kAnyFirstByte, IsRtfAfterMark, FT_RTF},
    {"{"sv, IsRtfHeader, FT_RTF},
    {"\xFF"sv, IsJpegHeader, FT_JPG},
    {"\x00\x01"sv, IsStampedTsPacket, FT_MTS},
    {"G"sv, IsTsPacket, FT_M2T},
    {"8"sv, IsPsdHeader, FT_PSD},
    {"B"sv, IsBmpHeader, FT_BMP},
    {"IM"sv, IsTiffHeader, FT_TIF},
    {"F"sv, IsFujifilmRaw, FT_RAF},
    {"I"sv, IsId3Tag, FT_MP3},
    {"M"sv, IsMidiHeader, FT_MID},
    {"\x30"sv, IsAsfHeader, FT_WMV},
    {"\xFF"sv, IsMpegAudioFrame, FT_WMA},
    {"O"sv, IsOggPage, FT_OGG},
    {"M"sv, IsApeHeader, FT_APE},
    {"\x37"sv, Is7zHeader, FT_7Z},
    {"P"sv, IsZipLocalHeader, FT_ZIP},
    {"R"sv, IsRarHeader, FT_RAR},
    {"\x5F"sv, IsJarHeader, FT_JAR},
    {"F"sv, IsFlvHeader, FT_FLV},
    {"."sv, IsRealAudio, FT_RAM},
    {"."sv, IsRealMedia, FT_RMVB},
    {"R"sv, IsRiffHeader, FT_RIFF},
    {kAnyFirstByte, IsM4aBrand, FT_M4A},
    {kAnyFirstByte, Is3gpBrand, FT_3GP},
    {kAnyFirstByte, IsM4vBrand, FT_M4V},
    {kAnyFirstByte, IsMp4Brand, FT_MP4},
    {kAnyFirstByte, IsFtypBox, FT_MOV},
    {"\x00"sv, IsMpegPackHeader, FT_MPG},
    {"M"sv, IsExeHeader, FT_EXE},
    {"A"sv, IsDwgHeader, FT_DWG},
    {"\xC5"sv, IsEpsBinaryHeader, FT_EPS},
    {"M"sv, IsDevStudioWorkspace, FT_DSW},
    {"M\xEF"sv, IsVsSolution, FT_SLN},
    {"<"sv, IsUiXml, FT_XML},
    {"<l\xFF\xEF"sv, IsMarkupHeader, FT_HTML},
    {"\xCA"sv, IsJavaClass, FT_CLASS},
};

// A sector that may pass a kAnyFirstByte row (its tag at byte 3 or 4) takes
// the row-by-row path.
inline bool MayPassAnyFirstByteRow(Sector s)
{
    const uint32_t w4 = ReadLe32(s, 4);
    return s[3] == '{' || w4 == Tag("Stan") || w4 == Tag("ftyp");
}

constexpr bool CanStartWith(const HeaderRow& row, uint8_t b)
{
    for (char c : row.firstBytes)
        if (uint8_t(c) == b)
            return true;
    return false;
}

// Row I for sectors starting with B: a row that cannot start with B costs
// nothing, and the test is a direct call the compiler inlines.
template <uint8_t B, size_t I>
inline bool RowPasses(Sector s, int& type)
{
    constexpr HeaderRow row = kHeaderRows[I];
    if constexpr (CanStartWith(row, B)) {
        if (row.test(s)) {
            type = row.type;
            return true;
        }
    }
    return false;
}

template <uint8_t B, size_t... I>
int MatchRowsOf(Sector s, std::index_sequence<I...>)
{
    int type = kNone;
    (void)(RowPasses<B, I>(s, type) || ...);
    return type;
}

// Takes the pointer, not the span, so that the sector's size is a constant
// here and the readers' bounds checks fold away.
template <uint8_t B>
int MatchRowsStartingWith(const uint8_t* sector)
{
    return MatchRowsOf<B>(Sector(sector, kSectorBytes), std::make_index_sequence<std::size(kHeaderRows)>{});
}

int MatchNoRows(const uint8_t*) { return kNone; }

constexpr bool AnyRowStartsWith(uint8_t b)
{
    for (const HeaderRow& row : kHeaderRows)
        if (CanStartWith(row, b))
            return true;
    return false;
}

using RowsMatcher = int (*)(const uint8_t*);
// The bytes without rows share one target, which the branch predictor
// learns for the random data most sectors hold.
template <size_t... B>
constexpr std::array<RowsMatcher, 256> MakeFirstByteDispatch(std::index_sequence<B...>)
{
    return {(AnyRowStartsWith(uint8_t(B)) ? &MatchRowsStartingWith<uint8_t(B)> : &MatchNoRows)...};
}
// By byte 0: the rows that list it, in table order.
constexpr std::array<RowsMatcher, 256> kRowsByFirstByte = MakeFirstByteDispatch(std::make_index_sequence<256>{});

inline bool AllSevenF(Sector s) { return ReadLe32(s, 0) == 0x7F7F7F7Fu && ReadLe32(s, 4) == 0x7F7F7F7Fu; }

// Markup that begins after up to ten line breaks.
bool IsMarkupStart(Sector s)
{
    int i = 0;
    while (i < 10 && (s[i] == 0x0D || s[i] == 0x0A))
        ++i;
    if (s[i] != '<')
        return false;
    return Eq(s, i, "<html", 5) || Eq(s, i, "<HTML", 5) || Eq(s, i, "<!doctyp", 8) ||
           Eq(s, i, "<!DOCTYP", 8) || Eq(s, i, "<!--", 4) || Eq(s, i, "<?xml", 5) || Eq(s, i, "<xs:schema", 10);
}

// The first sector of an exFAT root directory.
bool IsExfatRootDirStart(Sector s)
{
    if ((s[0] != 0x83 && s[0] != 0x03) || s[32] != 0x81 || s[64] != 0x82)
        return false;
    const int len = s[1];
    if (len >= 16)
        return false;
    for (int k = 0; k < len; ++k)
        if (s[2 + 2 * k] == 0 && s[3 + 2 * k] == 0)
            return false;
    for (int k = 2 + 2 * len; k < 32; ++k)
        if (s[k] != 0)
            return false;
    return ::CheckExfatEntrySets(s.data(), 3);
}

inline bool IsExfatDirFirstByte(uint8_t b)
{
    switch (b) {
    case 0x85: case 0xC0: case 0xC1: case 0x05: case 0x40: case 0x41: case 0x83: case 0x03: return true;
    default: return false;
    }
}

} // namespace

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

int MatchHeaderTable(const uint8_t* sector)
{
    const Sector s(sector, kSectorBytes);
    if (AllSevenF(s))
        return kNone;
    for (const HeaderRow& row : kHeaderRows)
        if (row.test(s))
            return row.type;
    return kNone;
}

int MatchHeaderFast(const uint8_t* sector)
{
    const Sector s(sector, kSectorBytes);
    if (__builtin_expect(MayPassAnyFirstByteRow(s), 0))
        return MatchHeaderTable(sector);
    return kRowsByFirstByte[s[0]](sector);
}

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
    const uint8_t b0 = s[0];
    // The first sector of a FAT32 table (entry 0 is 0x0FFFFFF8).
    if (b0 == 0xF8 && (ReadLe32(s, 0) & 0x0FFFFFFF) == 0x0FFFFFF8 && ::IsFat32FatSector(s)) {
        type = STRUCT_FAT32_FAT_TABLE;
        return TagMatch::Type;
    }
    if (!IsExfatDirFirstByte(b0)) {
        if ((b0 == 0x0D || b0 == 0x0A || b0 == '<') && IsMarkupStart(s)) {
            type = FT_HTML;
            return TagMatch::Type;
        }
        return TagMatch::None;
    }
    // exFAT directory sectors.
    if ((b0 == 0x83 || b0 == 0x03) && IsExfatRootDirStart(s))
        return TagMatch::ExfatRoot;
    return ::CheckExfatEntrySets(sector, 0) ? TagMatch::ExfatSet : TagMatch::None;
}

int TakeTagMatch(TagMatch match, int matchedType, uint64_t lba, int& type)
{
    std::atomic<uint64_t>& remembered = g_ScanRun.lastExfatDirLba;
    switch (match) {
    case TagMatch::None: return 0;
    case TagMatch::Type: type = matchedType; return 1;
    case TagMatch::ExfatRoot:
        type = STRUCT_EXFAT_DIR_ENTRY;
        remembered.store(lba, std::memory_order_relaxed);
        return 1;
    case TagMatch::ExfatSet: {
        // A run of consecutive exFAT directory sectors gives one hit.
        const uint64_t last = remembered.load(std::memory_order_relaxed);
        remembered.store(lba, std::memory_order_relaxed);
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

int MatchFileTag(const uint8_t* sector, int& type, uint64_t lba)
{
    int matched = kNone;
    const kv::scan::TagMatch m = kv::scan::MatchFileTagAlone(sector, matched);
    return kv::scan::TakeTagMatch(m, matched, lba, type);
}
