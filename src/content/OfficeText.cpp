/*
 * Pulls preview text, and author and date properties, out of Word and Excel 97-2003 compound files
 * and Office Open XML zips held in memory. Compound files are opened with OpenOleFile, and a named
 * stream is then read. Word text is rebuilt from the piece table in the table stream. Excel text
 * is built from sheet names and LABELSST cells, which are resolved through the shared-string
 * table. OOXML text comes from one zip member, or from the slides joined together, with its tags
 * stripped by ExtractXmlText. ReadDocDetail picks a reader by type for previews, and
 * ReadDocumentMeta joins a short snippet with the summary or core properties into a FoundFileMeta.
 */
#include "content/OfficeText.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "Base/DateTime.h"
#include "Base/TextUtil.h"
#include "content/ArchiveList.h"
#include "content/OleFile.h"
#include "nodestore/FileTypeId.h"
#include "results/FoundFileMeta.h"

using kv::ByteSpan;
using kv::ReadLe16;
using kv::ReadLe32;

namespace {

// The cap in characters on returned text. The Word loop also stops starting new pieces once half
// of it is filled.
constexpr size_t kMaxTextChars = 0x4000;
// The Word cap in bytes of UTF-16, that is 16384 units.
constexpr size_t kMaxWordBytes = 0x8000;
constexpr size_t kMaxXmlBytes = 0x28000;
// The cap on all slide XML joined, not on each slide.
constexpr size_t kMaxSlideXml = 0x4000;
constexpr size_t kMaxCoreXml = 0x10000;
// Smaller buffers are not taken as compound files and get no text or OLE properties in
// ReadDocumentMeta.
constexpr uint32_t kMinDocumentBytes = 1024;
constexpr uint32_t kNameTextChars = 48;

// Needs at least 1024 bytes and the 8-byte signature at offset 0.
bool IsOle(ByteSpan b) { return b.size() >= kMinDocumentBytes && kv::HasBytes(b, 0, kOleSignature, 8); }

// --- Word --------------------------------------------------------------------

// The piece table of the Clx at fcClx of the table stream: its offset and the
// number of pieces, or false.
bool FindPieceTable(ByteSpan table, uint32_t fcClx, uint64_t& plc, uint32_t& pieces)
{
    // The Clx is a run of Prc blocks (byte 0x01, a 16-bit length, then data) followed by the Pcdt
    // (byte 0x02). For example, a Prc of length 10 moves o on by 13. The guard stops after 4096
    // blocks.
    uint64_t o = fcClx;
    // Prc blocks (formatting) may come first; the piece table is the Pcdt.
    for (int guard = 0; kv::ReadU8(table, o) == 0x01 && guard < 4096; ++guard)
        o += 3 + ReadLe16(table, o + 1);
    if (!kv::Fits(table, o, 9) || table[size_t(o)] != 0x02)
        return false;
    const uint32_t lcb = ReadLe32(table, o + 1);
    if (lcb < 16)
        return false;
    // The PlcPcd holds n+1 four-byte positions and n eight-byte descriptors, so lcb = 12n + 4. For
    // example, lcb 28 gives 2 pieces, and lcb below 16 cannot hold one piece.
    pieces = (lcb - 4) / 12;
    // The PlcPcd starts after the 0x02 byte and the 4-byte lcb.
    plc = o + 5;
    return pieces != 0;
}

void CleanWordText(std::u16string& t)
{
    // Every control character except tab, LF and CR becomes a space.
    for (char16_t& c : t)
        if (c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31))
            c = u' ';
    std::u16string out;
    out.reserve(t.size() + t.size() / 8);
    for (char16_t c : t) {
        // A CR that comes right after an emitted CR LF is dropped. For example, "a\r\rb" becomes
        // "a\r\nb", and three CRs in a row also give one line break.
        if (c == u'\r' && !out.empty() && out.back() == u'\n' && out.size() >= 2 && out[out.size() - 2] == u'\r')
            continue; // CR CR becomes one CR
        if (c == u'\r') {
            out += u"\r\n";
            continue;
        }
        out += c;
    }
    t.swap(out);
}

// --- Excel (BIFF8) -------------------------------------------------------------

struct Biff {
    // The Workbook stream being walked.
    ByteSpan s;
    // The shared strings in SST order, indexed by LABELSST records.
    std::vector<WString> strings;
    WString text;
    uint32_t maxChars = 0;
    // Checked before each part is added, so the text can end longer than maxChars by up to the
    // last part.
    bool Full() const { return text.size() > maxChars; }
    void Append(const WString& part)
    {
        if (!text.empty())
            text += u" | ";
        text += part;
    }
};

// The characters of one string: count units, 8-bit or UTF-16.
WString BiffChars(ByteSpan s, uint64_t o, uint32_t count, bool wide, uint32_t keep)
{
    WString out;
    // Callers check that the count units fit in s; only the first keep of them are converted.
    const uint32_t n = std::min(count, keep);
    if (wide) {
        for (uint32_t i = 0; i < n; ++i)
            out += char16_t(ReadLe16(s, o + i * 2));
        return out;
    }
    std::string raw;
    for (uint32_t i = 0; i < n; ++i)
        raw += char(s[size_t(o + i)]);
    return AnsiToWide(std::string_view(raw.data(), raw.size()));
}

// The shared-string table of the SST record at o (data from o + 4) and the
// CONTINUE records after it, read as one run. A string whose characters go on
// in a CONTINUE record starts that record with a new option byte.
void ReadBiffSst(Biff& x, uint64_t rec, uint64_t subEnd)
{
    // Gather the record data and where each record's data begins.
    std::vector<uint8_t> data;
    std::vector<size_t> starts;
    uint64_t o = rec;
    // The first record (the SST itself) is taken whatever its type, and after it only CONTINUE
    // records (0x003C) are gathered.
    while (o + 4 <= subEnd && (o == rec || ReadLe16(x.s, o) == 0x003C)) {
        const uint16_t len = ReadLe16(x.s, o + 2);
        if (o + 4 + len > subEnd)
            break;
        starts.push_back(data.size());
        data.insert(data.end(), x.s.begin() + long(o + 4), x.s.begin() + long(o + 4 + len));
        o += 4 + len;
    }
    const ByteSpan d(data);
    // The SST data starts with the total count at 0 and the unique count at 4, and its strings
    // begin at offset 8.
    const uint32_t unique = ReadLe32(d, 4);
    uint64_t p = 8;
    // The data offset where the next record starts after at, or the end of the data. For example,
    // with starts {0, 8224} and at 8000, this gives 8224.
    auto nextStart = [&](uint64_t at) {
        const auto it = std::upper_bound(starts.begin(), starts.end(), size_t(at));
        return it == starts.end() ? uint64_t(d.size()) : uint64_t(*it);
    };
    // Characters kept over all strings: a crafted table cannot fill memory.
    size_t kept = 0;
    // No more than 65536 strings are stored.
    for (uint32_t i = 0; i < unique && x.strings.size() < 65536; ++i) {
        if (!kv::Fits(d, p, 3))
            break;
        const uint32_t count = ReadLe16(d, p);
        uint8_t flags = d[size_t(p + 2)];
        p += 3;
        // Option bit 8 adds a 16-bit rich-run count, and bit 4 adds a 32-bit extension size, each
        // placed before the characters.
        const uint32_t runs = (flags & 8) ? ReadLe16(d, p) : 0;
        if (flags & 8)
            p += 2;
        const uint32_t ext = (flags & 4) ? ReadLe32(d, p) : 0;
        if (flags & 4)
            p += 4;
        WString str;
        uint32_t left = count;
        while (left > 0) {
            const bool wide = flags & 1;
            const uint64_t boundary = nextStart(p);
            // The units that fit before the record boundary. For example, wide text with p 8220
            // and boundary 8224 fits 2 units.
            const uint64_t fit = (boundary > p ? boundary - p : 0) / (wide ? 2 : 1);
            const uint32_t take = uint32_t(std::min<uint64_t>(left, fit));
            if (!kv::Fits(d, p, uint64_t(take) * (wide ? 2 : 1)))
                return;
            // Each stored string keeps at most 512 wide or 1024 narrow units, and all strings
            // together at most 0x40000. Units past these limits are still stepped over.
            const uint32_t keepMax = wide ? 512 : 1024;
            if (str.size() < keepMax && kept < 0x40000)
                str += BiffChars(d, p, take, wide, keepMax - uint32_t(str.size()));
            p += uint64_t(take) * (wide ? 2 : 1);
            left -= take;
            if (left > 0) {
                // The characters go on after the record boundary, behind a
                // fresh option byte.
                if (p != boundary || p >= d.size())
                    return;
                // Only the width bit is taken from the new option byte. Characters that stop short
                // of a boundary end the whole table, and the strings already stored stay.
                flags = uint8_t((flags & ~1) | (d[size_t(p)] & 1));
                ++p;
            }
        }
        // Rich-run entries (4 bytes each) and extension data are skipped.
        p += uint64_t(runs) * 4 + ext;
        kept += str.size();
        x.strings.push_back(std::move(str));
    }
}

// Walks one substream's records from the BOF at o up to subEnd.
void ReadBiffSubstream(Biff& x, uint64_t o, uint64_t subEnd)
{
    while (o + 4 <= subEnd && !x.Full()) {
        const uint16_t type = ReadLe16(x.s, o), len = ReadLe16(x.s, o + 2);
        const uint64_t data = o + 4;
        if (data + len > subEnd)
            return;
        // EOF record: the substream ends.
        if (type == 0x000A)
            return;
        // The name length is at +6, the option byte at +7, and the characters from +8. A name that
        // would run past its record is not added.
        if (type == 0x0085 && len >= 8) { // BOUNDSHEET
            const uint8_t n = kv::ReadU8(x.s, data + 6);
            const bool wide = kv::ReadU8(x.s, data + 7) & 1;
            if (data + 8 + uint64_t(n) * (wide ? 2 : 1) <= data + len)
                x.Append(BiffChars(x.s, data + 8, n, wide, n));
        } else if (type == 0x00FC) { // SST
            // The SST is given its record start and reads its own CONTINUE records. This walk then
            // moves on and steps over those records as unknown types.
            ReadBiffSst(x, o, subEnd);
        } else if (type == 0x00FD && len >= 10) { // LABELSST
            const uint32_t index = ReadLe32(x.s, data + 6);
            // An index beyond the strings read so far is skipped, so cells seen before the SST add
            // nothing.
            if (index < x.strings.size())
                x.Append(x.strings[index]);
        }
        o = data + len;
    }
}

void ReadBiffWorkbook(Biff& x)
{
    uint64_t o = 0;
    // The stream must open with a BOF record (0x0809).
    if (ReadLe16(x.s, 0) != 0x0809)
        return;
    while (o + 4 <= x.s.size() && ReadLe16(x.s, o) == 0x0809 && !x.Full()) {
        // The substream ends after its EOF record.
        uint64_t e = o;
        bool eof = false;
        while (e + 4 <= x.s.size()) {
            const uint16_t type = ReadLe16(x.s, e), len = ReadLe16(x.s, e + 2);
            // A record running past the stream stops the whole workbook walk.
            if (e + 4 + len > x.s.size())
                return;
            e += 4 + len;
            if (type == 0x000A) {
                eof = true;
                break;
            }
        }
        if (!eof)
            e = x.s.size();
        const uint16_t dt = ReadLe16(x.s, o + 4 + 2);
        // The substream type is the second 16-bit field of the BOF data. Only types 0x0005 and
        // 0x0010 are read, and every other substream is stepped over to e.
        if (dt == 0x0005 || dt == 0x0010)
            ReadBiffSubstream(x, o + 4 + ReadLe16(x.s, o + 2), e);
        o = e;
    }
}

// --- properties ----------------------------------------------------------------

WString FileTimeText(uint64_t ft)
{
    const std::time_t t = std::time_t(kv::FileTimeToUnix(ft));
    std::tm local{};
    // A zero FILETIME or a failed local-time conversion gives empty text.
    if (ft == 0 || !localtime_r(&t, &local))
        return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return kv::W(buf);
}

void ParseSummaryInfo(ByteSpan s, DocProperties& props)
{
    // The section count is at 24, followed by 20-byte entries from 28 (a 16-byte id, then the
    // section offset at +16). At most 16 sections are read.
    const uint32_t sets = ReadLe32(s, 24);
    for (uint32_t k = 0; k < sets && k < 16 && kv::Fits(s, 28 + uint64_t(k) * 20, 20); ++k) {
        const uint64_t section = ReadLe32(s, 28 + uint64_t(k) * 20 + 16);
        const uint32_t count = ReadLe32(s, section + 4);
        // The section has its property count at +4, then (id, offset) pairs from +8. The offsets
        // are relative to the section.
        for (uint32_t i = 0; i < count && kv::Fits(s, section + 8 + uint64_t(i) * 8, 8); ++i) {
            const uint32_t id = ReadLe32(s, section + 8 + uint64_t(i) * 8);
            const uint64_t at = section + ReadLe32(s, section + 12 + uint64_t(i) * 8);
            const uint32_t type = ReadLe32(s, at);
            WString value;
            // Ids 4, 8, 12 and 13 fill author, last author, created and last saved. Types 30 and
            // 31 are 8-bit and UTF-16 strings, and type 64 is a FILETIME. A later match overwrites
            // an earlier one.
            if ((id == 4 || id == 8) && type == 30) {
                const uint32_t n = ReadLe32(s, at + 4);
                if (n >= 1 && n <= 255 && kv::Fits(s, at + 8, n))
                    value = AnsiToWide(std::string_view(reinterpret_cast<const char*>(s.data() + at + 8), n));
            } else if ((id == 4 || id == 8) && type == 31) {
                const uint32_t n = ReadLe32(s, at + 4);
                // The wide string stops at the first zero unit or after n units, whichever comes
                // first.
                for (uint32_t c = 0; n >= 1 && n <= 255 && c < n && kv::Fits(s, at + 8 + c * 2, 2); ++c) {
                    const char16_t u = char16_t(ReadLe16(s, at + 8 + c * 2));
                    if (u == 0)
                        break;
                    value += u;
                }
            } else if ((id == 12 || id == 13) && type == 64 && kv::Fits(s, at + 4, 8)) {
                value = FileTimeText(kv::ReadLe64(s, at + 4));
            } else {
                continue;
            }
            (id == 4 ? props.author : id == 8 ? props.lastAuthor : id == 12 ? props.created : props.lastSaved) = value;
        }
    }
}

// --- Office Open XML -------------------------------------------------------------

WString XmlToText(const std::string& xml)
{
    // Tags are stripped and the UTF-8 converted, then leading CR and LF are dropped before the cut
    // at kMaxTextChars.
    WString t = Utf8ToWide(ExtractXmlText(xml));
    size_t lead = 0;
    while (lead < t.size() && (t[lead] == u'\r' || t[lead] == u'\n'))
        ++lead;
    t.erase(0, lead);
    if (t.size() > kMaxTextChars)
        t.resize(kMaxTextChars);
    return t;
}

} // namespace

// ---------------------------------------------------------------- readers

int ReadWordText(ByteSpan bytes, WString& text)
{
    text.clear();
    OleFile f;
    if (!IsOle(bytes) || !OpenOleFile(bytes, f))
        return 0;
    std::vector<uint8_t> doc, table;
    if (!ReadOleNamedStream(f, u"WordDocument", doc))
        return 0;
    // 1Table is tried first, and 0Table only if it is missing.
    if (!ReadOleNamedStream(f, u"1Table", table) && !ReadOleNamedStream(f, u"0Table", table))
        return 0;
    const ByteSpan d(doc), t(table);
    uint64_t plc = 0;
    uint32_t n = 0;
    // fcClx is read at 0x1A2 of the WordDocument stream.
    if (!kv::Fits(d, 0x1A2, 4) || !FindPieceTable(t, ReadLe32(d, 0x1A2), plc, n))
        return 0;
    std::u16string out;
    // The piece descriptors follow the n+1 character positions.
    const uint64_t pcds = plc + (uint64_t(n) + 1) * 4;
    for (uint32_t i = 0; i < n && out.size() * 2 < kMaxTextChars; ++i) {
        if (!kv::Fits(t, pcds + uint64_t(i) * 8, 8) || !kv::Fits(t, plc + uint64_t(i) * 4, 8))
            break;
        const uint32_t a = ReadLe32(t, plc + uint64_t(i) * 4), b = ReadLe32(t, plc + uint64_t(i + 1) * 4);
        if (b <= a)
            continue;
        uint64_t count = b - a;
        bool last = false;
        // A piece that would pass 0x8000 bytes is cut. For example, with 8000 units already read,
        // a piece of 20000 is cut to (32768 - 16000) / 2 = 8384 units, and that piece is the last.
        if (out.size() * 2 + count * 2 >= kMaxWordBytes + 1) {
            count = (kMaxWordBytes - out.size() * 2) / 2;
            last = true;
        }
        const uint32_t fc = ReadLe32(t, pcds + uint64_t(i) * 8 + 2);
        const uint64_t at = fc & 0x3FFFFFFF;
        // Bit 0x40000000 marks 8-bit text at fc / 2, each byte widened straight to one unit.
        // Otherwise the text is UTF-16 at fc.
        if (fc & 0x40000000) {
            if (!kv::Fits(d, at / 2, count))
                break;
            for (uint64_t k = 0; k < count; ++k)
                out += char16_t(d[size_t(at / 2 + k)]);
        } else {
            if (!kv::Fits(d, at, count * 2))
                break;
            for (uint64_t k = 0; k < count; ++k)
                out += char16_t(ReadLe16(d, at + k * 2));
        }
        if (last)
            break;
    }
    if (out.empty())
        return 0;
    CleanWordText(out);
    text = std::move(out);
    return 1;
}

int ReadExcelText(ByteSpan bytes, WString& text, uint32_t maxCharacters)
{
    text.clear();
    OleFile f;
    std::vector<uint8_t> book;
    if (!IsOle(bytes) || !OpenOleFile(bytes, f) || !ReadOleNamedStream(f, u"Workbook", book))
        return 0;
    Biff x;
    x.s = ByteSpan(book);
    // Reading stops once the text exceeds this limit; it is not trimmed afterwards.
    x.maxChars = maxCharacters;
    ReadBiffWorkbook(x);
    if (x.text.empty())
        return 0;
    text = std::move(x.text);
    return 1;
}

std::string ExtractXmlText(std::string_view xml)
{
    xml = xml.substr(0, std::min(xml.size(), kMaxXmlBytes));
    std::string out;
    size_t i = 0;
    while (i < xml.size()) {
        // Text runs are joined with no separator, and entities are left as they are. For example,
        // "<w:t>Hi</w:t><w:t>there</w:t>" gives "Hithere". A tag with no closing '>' drops the
        // rest.
        const size_t lt = xml.find('<', i);
        const size_t end = lt == std::string_view::npos ? xml.size() : lt;
        if (end > i)
            out.append(xml.substr(i, end - i));
        if (lt == std::string_view::npos)
            break;
        const size_t gt = xml.find('>', lt);
        if (gt == std::string_view::npos)
            break;
        i = gt + 1;
    }
    return out;
}

int CheckZipHeaders(ByteSpan bytes)
{
    if (bytes.empty())
        return 6;
    if (bytes.size() < 512)
        return 3;
    // The zip library finds the end record from the end and reads the
    // central directory: that also holds for members whose sizes follow
    // their data (streamed writers), which a walk over the local headers
    // cannot step over.
    WString listing;
    // The listing is only used to decide between 5 and 6.
    return ListZipArchive(bytes, listing) ? 5 : 6;
}

int ReadOoxmlText(int typeId, ByteSpan bytes, WString& text)
{
    text.clear();
    if (CheckZipHeaders(bytes) != 5)
        return 0;
    std::string xml;
    if (typeId == FT_PPTX) {
        // Slides 0 to 127 are tried by name, so gaps in the numbering are skipped. A slide that
        // would bring the total to kMaxSlideXml or more is left out, but later, smaller slides are
        // still tried.
        for (int i = 0; i < 128; ++i) {
            std::string slide;
            char name[40];
            std::snprintf(name, sizeof name, "ppt/slides/slide%d.xml", i);
            if (!ReadZipMemberPrefix(bytes, name, kMaxSlideXml, slide) || xml.size() + slide.size() >= kMaxSlideXml)
                continue;
            xml += slide;
        }
        if (xml.empty())
            return 0;
    } else {
        // Any type other than PPTX and XLSX reads word/document.xml.
        const char* member = typeId == FT_XLSX ? "xl/sharedStrings.xml" : "word/document.xml";
        if (!ReadZipMemberPrefix(bytes, member, kMaxXmlBytes, xml))
            return 0;
    }
    text = XmlToText(xml);
    return text.empty() ? 0 : 1;
}

int ReadOleSummaryInfo(ByteSpan bytes, DocProperties& props)
{
    // The properties are reset first. 1 is still returned when no property matched.
    props = DocProperties{};
    OleFile f;
    std::vector<uint8_t> s;
    if (!IsOle(bytes) || !OpenOleFile(bytes, f) || !ReadOleNamedStream(f, u"SummaryInformation", s))
        return 0;
    ParseSummaryInfo(ByteSpan(s), props);
    return 1;
}

int ReadOoxmlCoreProps(ByteSpan bytes, DocProperties& props)
{
    props = DocProperties{};
    std::string xml;
    if (!ReadZipMemberPrefix(bytes, "docProps/core.xml", kMaxCoreXml, xml))
        return 0;
    // Scanning starts at the first "<dc:creator>", so tags before it are never seen, and a file
    // with no such tag yields no properties.
    size_t i = xml.find("<dc:creator>");
    while (i != std::string::npos && i < xml.size()) {
        const size_t gt = xml.find('>', i);
        if (gt == std::string::npos)
            break;
        // The tag text lies between '<' and '>', and the value runs up to the next '<'. Closing
        // tags match none of the names below.
        const std::string tag = xml.substr(i + 1, gt - i - 1);
        const size_t lt = xml.find('<', gt + 1);
        const std::string value = xml.substr(gt + 1, (lt == std::string::npos ? xml.size() : lt) - gt - 1);
        if (tag == "dc:creator")
            props.author = Utf8ToWide(value);
        else if (tag == "cp:lastModifiedBy")
            props.lastAuthor = Utf8ToWide(value);
        else if (tag.rfind("dcterms:created", 0) == 0)
            props.created = IsoTimeToLocalText(Utf8ToWide(value));
        else if (tag.rfind("dcterms:modified", 0) == 0)
            props.lastSaved = IsoTimeToLocalText(Utf8ToWide(value));
        // The scan goes on at the next '<'. npos ends the loop once the value has run to the end.
        i = lt;
    }
    return 1;
}

int ReadDocDetail(int typeId, ByteSpan bytes, WString& text)
{
    switch (typeId) {
    case FT_DOC: return ReadWordText(bytes, text);
    case FT_DOCX: case FT_XLSX: case FT_PPTX: return ReadOoxmlText(typeId, bytes, text);
    case FT_ZIP: return ListZipArchive(bytes, text);
    case FT_RAR: return ListRarEntries(bytes, text);
    case FT_XLS: return ReadExcelText(bytes, text, kMaxTextChars);
    // Unknown types clear the text and return 0.
    default: text.clear(); return 0;
    }
}

FoundFileMeta* ReadDocumentMeta(int typeId, ByteSpan bytes)
{
    // PPT counts as OLE, but no text reader is run for it, so it gets only properties.
    const bool ole = typeId == FT_DOC || typeId == FT_XLS || typeId == FT_PPT;
    const bool ooxml = typeId == FT_DOCX || typeId == FT_XLSX || typeId == FT_PPTX;
    if (!ole && !ooxml)
        return nullptr;
    WString snippet, detail;
    if (bytes.size() >= kMinDocumentBytes) {
        if (typeId == FT_DOC)
            ReadWordText(bytes, snippet);
        else if (ooxml)
            ReadOoxmlText(typeId, bytes, snippet);
        else if (typeId == FT_XLS)
            ReadExcelText(bytes, snippet, kNameTextChars);
    }
    char16_t part[49];
    if (!snippet.empty() && MakeSafeNamePart(snippet, part))
        detail = part;
    DocProperties p;
    // OLE properties are read only from 1024 bytes up, while OOXML core properties are tried at
    // any size.
    if (ole && bytes.size() >= kMinDocumentBytes)
        ReadOleSummaryInfo(bytes, p);
    else if (ooxml)
        ReadOoxmlCoreProps(bytes, p);
    // The last author is preferred over the author and the last save over creation. The second
    // field is always passed empty.
    return MakeFileMetaInfo(p.lastAuthor.empty() ? p.author : p.lastAuthor, WString(), detail,
                            p.lastSaved.empty() ? p.created : p.lastSaved);
}
