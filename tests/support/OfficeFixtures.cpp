/*
 * Builds Office 97-2003 test files byte by byte: a compound file (CFB) container, the
 * SummaryInformation property stream, a minimal Word document and a BIFF8 workbook.
 * MakeWordDocument and MakeWorkbook assemble their streams in memory and pass them to
 * MakeCompoundFile, which lays out every sector and fills in the header. Streams under 4096 bytes
 * go into 64-byte mini sectors inside the mini stream, and larger ones into 512-byte sectors of
 * their own. Every multi-byte value is little-endian, written through PutLe.
 */
#include "support/OfficeFixtures.h"
#include "support/Bytes.h"

#include <cstring>

namespace kvtest {

namespace {

// Grows v by width bytes, because PutLe writes at offset v.size().
void Append(std::vector<uint8_t>& v, uint64_t value, int width) { PutLe(v, v.size(), value, size_t(width)); }

// Rounds up: Ceil(100, 64) is 2.
uint32_t Ceil(uint64_t n, uint32_t unit) { return uint32_t((n + unit - 1) / unit); }

// Writes one 128-byte directory entry. The name is cut to 31 UTF-16 units, its stored length
// counts the closing zero, and the left sibling is always -1.
void DirEntry(std::vector<uint8_t>& dir, const std::u16string& name, uint8_t type, int32_t right, int32_t child,
              int32_t start, uint32_t size)
{
    const size_t at = dir.size();
    dir.resize(at + 128);
    for (size_t i = 0; i < name.size() && i < 31; ++i)
        PutLe(dir, at + i * 2, name[i], 2);
    PutLe(dir, at + 64, (name.size() + 1) * 2, 2);
    dir[at + 66] = type;
    // Every entry is black, so a plain chain of right siblings stands as a valid red-black tree.
    dir[at + 67] = 1; // black
    PutLe(dir, at + 68, uint32_t(-1), 4);
    PutLe(dir, at + 72, uint32_t(right), 4);
    PutLe(dir, at + 76, uint32_t(child), 4);
    PutLe(dir, at + 116, uint32_t(start), 4);
    PutLe(dir, at + 120, size, 4);
}

// One BIFF record: a 2-byte type, a 2-byte length, then the data.
void Record(std::vector<uint8_t>& s, uint16_t type, const std::vector<uint8_t>& data)
{
    Append(s, type, 2);
    Append(s, data.size(), 2);
    s.insert(s.end(), data.begin(), data.end());
}

// A 16-byte BOF record body: BIFF8 version 0x0600, then the substream type dt.
std::vector<uint8_t> Bof(uint16_t dt)
{
    std::vector<uint8_t> d(16);
    PutLe(d, 0, 0x0600, 2);
    PutLe(d, 2, dt, 2);
    return d;
}

} // namespace

std::vector<uint8_t> MakeCompoundFile(const std::vector<CfbStream>& streams)
{
    // Streams shorter than this cutoff go to the mini stream; the header at offset 56 gives
    // readers the same value.
    constexpr uint32_t kCutoff = 4096;
    uint32_t miniSectors = 0, bigSectors = 0;
    for (const CfbStream& s : streams)
        (s.data.size() < kCutoff ? miniSectors : bigSectors) += Ceil(s.data.size(), s.data.size() < kCutoff ? 64 : 512);
    const uint32_t dirSectors = Ceil((streams.size() + 1) * 128, 512);
    const uint32_t miniFatSectors = Ceil(uint64_t(miniSectors) * 4, 512);
    const uint32_t miniStreamSectors = Ceil(uint64_t(miniSectors) * 64, 512);
    const uint32_t rest = dirSectors + miniFatSectors + miniStreamSectors + bigSectors;
    // Each FAT sector holds 128 entries and must cover its own sectors as well. With rest = 200,
    // one sector gives 128 < 201, so two are needed (256 >= 202), and total is 202.
    uint32_t fatSectors = 1;
    while (fatSectors * 128 < fatSectors + rest)
        ++fatSectors;
    const uint32_t total = fatSectors + rest;
    std::vector<int32_t> fat(fatSectors * 128, -1);
    uint32_t next = 0;
    // Hands out count consecutive sectors from next, links each to the following one and ends the
    // chain with -2. An empty chain returns -2 and takes no sector.
    auto chain = [&](uint32_t count) {
        const uint32_t first = next;
        for (uint32_t i = 0; i < count; ++i)
            fat[first + i] = i + 1 < count ? int32_t(first + i + 1) : -2;
        next += count;
        return count ? int32_t(first) : -2;
    };
    // FAT sectors come first and are marked -3. Because they occupy sectors 0 to fatSectors-1, the
    // header's FAT list at offset 76 can simply be 0, 1, 2 and so on.
    for (uint32_t i = 0; i < fatSectors; ++i)
        fat[next++] = -3;
    // The directory, mini FAT and mini stream are chained before the large streams, so large
    // streams take the sectors after them, in input order.
    const int32_t dirFirst = chain(dirSectors);
    const int32_t miniFatFirst = chain(miniFatSectors);
    const int32_t miniStreamFirst = chain(miniStreamSectors);

    std::vector<uint8_t> out(512 + size_t(total) * 512);
    std::vector<int32_t> miniFat;
    std::vector<uint8_t> dir, miniStream;
    // The root's start and size locate the mini stream. Its child is entry 1, and entry k+1 names
    // entry k+2 as its right sibling.
    DirEntry(dir, u"Root Entry", 5, -1, streams.empty() ? -1 : 1, miniStreamFirst, miniSectors * 64);
    for (size_t k = 0; k < streams.size(); ++k) {
        const CfbStream& s = streams[k];
        int32_t start;
        if (s.data.size() < kCutoff) {
            const uint32_t n = Ceil(s.data.size(), 64);
            // Mini chains use consecutive mini sectors. A 100-byte stream takes two mini sectors,
            // linked as n then n+1 and ending in -2.
            start = n ? int32_t(miniFat.size()) : -2;
            for (uint32_t i = 0; i < n; ++i)
                miniFat.push_back(i + 1 < n ? int32_t(miniFat.size() + 1) : -2);
            miniStream.resize(miniStream.size() + n * 64);
            if (n)
                std::memcpy(miniStream.data() + size_t(start) * 64, s.data.data(), s.data.size());
        } else {
            start = chain(Ceil(s.data.size(), 512));
            std::memcpy(out.data() + 512 + size_t(start) * 512, s.data.data(), s.data.size());
        }
        DirEntry(dir, s.name, 2, k + 1 < streams.size() ? int32_t(k + 2) : -1, -1, start, uint32_t(s.data.size()));
    }
    dir.resize(size_t(dirSectors) * 512);
    // Padding slots past the last entry get -1 as sibling and child ids, so readers find no links
    // there.
    for (size_t o = (streams.size() + 1) * 128; o < dir.size(); o += 128)
        PutLe(dir, o + 68, uint32_t(-1), 4), PutLe(dir, o + 72, uint32_t(-1), 4), PutLe(dir, o + 76, uint32_t(-1), 4);
    std::memcpy(out.data() + 512 + size_t(dirFirst) * 512, dir.data(), dir.size());
    // Unused mini FAT entries are padded with -1 (free).
    miniFat.resize(size_t(miniFatSectors) * 128, -1);
    for (size_t i = 0; i < miniFat.size(); ++i)
        PutLe(out, 512 + size_t(miniFatFirst) * 512 + i * 4, uint32_t(miniFat[i]), 4);
    if (!miniStream.empty())
        std::memcpy(out.data() + 512 + size_t(miniStreamFirst) * 512, miniStream.data(), miniStream.size());
    for (size_t i = 0; i < fat.size(); ++i)
        PutLe(out, 512 + i * 4, uint32_t(fat[i]), 4);

    static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(out.data(), kSig, 8);
    // Header fields: minor version 0x3E, major 3, byte order 0xFFFE, sector shift 9 (512 bytes)
    // and mini sector shift 6 (64 bytes).
    PutLe(out, 24, 0x3E, 2);
    PutLe(out, 26, 3, 2);
    PutLe(out, 28, 0xFFFE, 2);
    PutLe(out, 30, 9, 2);
    PutLe(out, 32, 6, 2);
    PutLe(out, 44, fatSectors, 4);
    PutLe(out, 48, uint32_t(dirFirst), 4);
    PutLe(out, 56, kCutoff, 4);
    PutLe(out, 60, uint32_t(miniFatFirst), 4);
    PutLe(out, 64, miniFatSectors, 4);
    // -2 at offset 68 means no DIFAT sectors, so only the 109 header slots list FAT sectors.
    PutLe(out, 68, uint32_t(-2), 4);
    for (uint32_t i = 0; i < 109; ++i)
        PutLe(out, 76 + i * 4, i < fatSectors ? i : uint32_t(-1), 4);
    return out;
}

std::vector<uint8_t> MakeSummaryInfo(const std::string& author, const std::string& lastAuthor, uint64_t created,
                                     uint64_t saved)
{
    std::vector<uint8_t> props; // (id, value bytes)
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> list;
    // A string property: type 30, the length including the zero, the text and the zero, padded to
    // a multiple of 4. Empty text writes nothing.
    auto text = [&](uint32_t id, const std::string& t) {
        if (t.empty())
            return;
        std::vector<uint8_t> v;
        Append(v, 30, 4);
        Append(v, t.size() + 1, 4);
        v.insert(v.end(), t.begin(), t.end());
        v.push_back(0);
        while (v.size() % 4)
            v.push_back(0);
        list.push_back({id, v});
    };
    // A FILETIME property (type 64). Zero means absent.
    auto time = [&](uint32_t id, uint64_t ft) {
        if (!ft)
            return;
        std::vector<uint8_t> v;
        Append(v, 64, 4);
        Append(v, ft, 8);
        list.push_back({id, v});
    };
    text(4, author);
    text(8, lastAuthor);
    time(12, created);
    time(13, saved);
    std::vector<uint8_t> section;
    Append(section, 0, 4);
    Append(section, list.size(), 4);
    // Value offsets count from the section start, past the 8-byte header and 8 bytes per id/offset
    // pair. With two properties, the first value lies at 24.
    size_t at = 8 + list.size() * 8;
    for (auto& [id, v] : list) {
        Append(section, id, 4);
        Append(section, at, 4);
        at += v.size();
    }
    for (auto& [id, v] : list)
        section.insert(section.end(), v.begin(), v.end());
    // Patches the section's first field with its final size, once all values are appended.
    PutLe(section, 0, section.size(), 4);
    std::vector<uint8_t> s(48);
    PutLe(s, 0, 0xFFFE, 2);
    PutLe(s, 24, 1, 4);
    // Format id F29F85E0-4FF9-1068-AB91-08002B27B3D9.
    static const uint8_t kFmt[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                     0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    std::memcpy(s.data() + 28, kFmt, 16);
    // The only section begins at 48, right after the 28-byte header, the section count, and the
    // 16-byte format id and 4-byte offset.
    PutLe(s, 44, 48, 4);
    s.insert(s.end(), section.begin(), section.end());
    return s;
}

std::vector<uint8_t> MakeWordDocument(const std::string& text, const std::vector<uint8_t>& summary)
{
    // The text lies at 0x800, past the header area. The document is padded by 512 bytes beyond the
    // text.
    constexpr uint32_t kTextAt = 0x800;
    std::vector<uint8_t> doc(kTextAt + text.size() + 512);
    PutLe(doc, 0, 0xA5EC, 2);
    std::memcpy(doc.data() + kTextAt, text.data(), text.size());
    std::vector<uint8_t> table(16);
    // The clx starts at 16 in the table stream, after 16 zero bytes.
    PutLe(doc, 0x1A2, table.size(), 4); // fcClx
    table.push_back(0x02);
    Append(table, 4 + 8 + 8, 4); // lcb: two positions and one piece
    Append(table, 0, 4);
    Append(table, text.size(), 4);
    Append(table, 0, 2);
    // Setting bit 30 marks the piece as 8-bit text, which readers address at half the stored
    // value. So 0x800 * 2 reads back as 0x800.
    Append(table, (kTextAt * 2) | 0x40000000u, 4); // 8-bit text
    Append(table, 0, 2);
    std::vector<CfbStream> streams{{u"WordDocument", doc}, {u"1Table", table}};
    if (!summary.empty())
        streams.push_back({u"\x05SummaryInformation", summary});
    return MakeCompoundFile(streams);
}

std::vector<uint8_t> MakeWorkbook(const std::vector<Sheet>& sheets, const std::vector<std::string>& strings)
{
    std::vector<uint8_t> s;
    Record(s, 0x0809, Bof(0x0005));
    for (const Sheet& sh : sheets) {
        std::vector<uint8_t> d(8);
        // The stream position is left 0. The name length goes at byte 6, and byte 7 stays 0 so the
        // characters are 8-bit.
        d[6] = uint8_t(sh.name.size());
        d.insert(d.end(), sh.name.begin(), sh.name.end());
        Record(s, 0x0085, d);
    }
    std::vector<uint8_t> sst;
    // Total and unique string counts are equal, since each string is listed once. Each string is a
    // 2-byte length, a 0 flags byte for 8-bit characters, then the characters.
    Append(sst, strings.size(), 4);
    Append(sst, strings.size(), 4);
    for (const std::string& t : strings) {
        Append(sst, t.size(), 2);
        sst.push_back(0);
        sst.insert(sst.end(), t.begin(), t.end());
    }
    Record(s, 0x00FC, sst);
    Record(s, 0x000A, {});
    for (const Sheet& sh : sheets) {
        Record(s, 0x0809, Bof(0x0010));
        for (uint32_t index : sh.labels) {
            // Row, column and format are all 0, so every label sits in cell A1 of its sheet.
            std::vector<uint8_t> d(6); // row, column, format
            Append(d, index, 4);
            Record(s, 0x00FD, d);
        }
        Record(s, 0x000A, {});
    }
    // Padding to the cutoff keeps the workbook out of the mini stream.
    if (s.size() < 4096)
        s.resize(4096); // a stream in the file's own sectors
    return MakeCompoundFile({{u"Workbook", s}});
}

} // namespace kvtest
