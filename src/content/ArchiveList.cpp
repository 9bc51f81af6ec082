/*
 * Turns an archive held in memory into a text listing, or reads a bounded prefix of one zip
 * member. Zip archives go through the zip library by way of MemZip, which hands the library the
 * bytes with a function table and closes the handle when it goes out of scope. RAR blocks are
 * walked by offset, and FormatRarEntry formats each file header. Both listings start with the
 * language heading, share RatioDate for their columns and are cut by CutListing.
 */
#include "content/ArchiveList.h"

#include <minizip/unzip.h>

#include <algorithm>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "Base/BaseServices.h"
#include "Base/TextUtil.h"
#include "config/ResourcePackage.h"

using kv::ByteSpan;
using kv::ReadLe16;
using kv::ReadLe32;

namespace {

// 0x4000 bytes of UTF-16 text.
constexpr size_t kMaxListingChars = 8192;
constexpr size_t kMaxEntryName = 260;

WString Heading() { return kv::BaseLangText(u"ZipDetail") + u"\r\n"; }

// "50%" and the blanks that line the dates up by the ratio's digits.
WString RatioDate(uint64_t ratio, unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute)
{
    // The blanks pad the ratio and '%' to eight characters: "5%" gets six, "50%" five, "100%"
    // four.
    const char* blanks = ratio < 10 ? "      " : ratio < 100 ? "     " : "    ";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%llu%%%s%04u-%02u-%02u %02u:%02u   ", static_cast<unsigned long long>(ratio),
                  blanks, year, month, day, hour, minute);
    return kv::W(buf);
}

void CutListing(WString& listing)
{
    // The loops stop once the listing reaches the limit, but the last line added may go past it;
    // this cuts the overflow.
    if (listing.size() > kMaxListingChars)
        listing.resize(kMaxListingChars);
}

// An in-memory zip opened through the zip library; closes itself.
class MemZip {
public:
    explicit MemZip(ByteSpan bytes)
    {
        // Empty input, or more than INT32_MAX bytes, leaves m_zip null because the size field is
        // 32-bit; callers treat a null get() as an archive that did not open.
        if (bytes.empty() || bytes.size() > size_t(INT32_MAX))
            return;
        m_file.size = int32_t(bytes.size());
        m_file.data = bytes.data();
        FillMemZipFuncs(&m_funcs);
        m_zip = unzOpen2_64(&m_file, &m_funcs);
    }
    ~MemZip()
    {
        if (m_zip)
            unzClose(m_zip);
    }
    MemZip(const MemZip&) = delete;
    MemZip& operator=(const MemZip&) = delete;
    unzFile get() const { return m_zip; }

private:
    MemZipFile m_file;
    zlib_filefunc64_def m_funcs{};
    unzFile m_zip = nullptr;
};

} // namespace

int ListZipArchive(ByteSpan bytes, WString& listing)
{
    listing.clear();
    MemZip zip(bytes);
    unz_global_info64 global{};
    if (!zip.get() || unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK)
        return 0;
    listing = Heading();
    int r = unzGoToFirstFile(zip.get());
    // The loop is bounded three ways: the library's next-file result, the directory's entry count
    // and the listing length.
    for (uint64_t i = 0; r == UNZ_OK && i < global.number_entry && listing.size() < kMaxListingChars; ++i) {
        unz_file_info64 info{};
        char name[kMaxEntryName + 1] = {};
        if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
            break;
        // The ratio is the compressed share in whole percent, so 30 compressed bytes of 100 give
        // 30.
        const uint64_t ratio = info.uncompressed_size ? info.compressed_size * 100 / info.uncompressed_size : 0;
        // An entry with no uncompressed size, or a ratio that rounds to 0 (5 of 1000 bytes), gets
        // no line but still counts toward the entry bound.
        if (info.uncompressed_size != 0 && ratio != 0) {
            const tm_unz& t = info.tmu_date;
            listing += RatioDate(ratio, unsigned(t.tm_year), unsigned(t.tm_mon + 1), unsigned(t.tm_mday),
                                 unsigned(t.tm_hour), unsigned(t.tm_min));
            // The library leaves a name that fills the buffer unterminated:
            // its stored length bounds it.
            const std::string_view stored(name, std::min<size_t>(info.size_filename, kMaxEntryName));
            // Bit 11 marks UTF-8 names; others are in the archive's 8-bit
            // code page.
            listing += (info.flag & 0x800) ? Utf8ToWide(stored) : AnsiToWide(stored);
            listing += u"\r\n";
        }
        r = unzGoToNextFile(zip.get());
    }
    CutListing(listing);
    return 1;
}

int FormatRarEntry(ByteSpan block, WString& line)
{
    line.clear();
    // Offsets in the block: packed size at 7, unpacked size at 11, time at 20, date at 22, name
    // length at 26, name from 32.
    const uint32_t packed = ReadLe32(block, 7), unpacked = ReadLe32(block, 11);
    const uint16_t nameSize = ReadLe16(block, 26);
    if (unpacked == 0 || nameSize > kMaxEntryName || !kv::Fits(block, 32, nameSize))
        return 0;
    const uint16_t time = ReadLe16(block, 20), date = ReadLe16(block, 22);
    std::tm tm{};
    // These are DOS fields. The time holds halved seconds in bits 0-4, minutes in 5-10 and hours
    // in 11-15. The date holds the day in 0-4, the month in 5-8 and the years since 1980 in 9-15.
    // Example: date 0x5821 gives 2024-01-01.
    tm.tm_sec = (time & 0x1F) * 2;
    tm.tm_min = (time >> 5) & 0x3F;
    tm.tm_hour = time >> 11;
    tm.tm_mday = date & 0x1F;
    tm.tm_mon = ((date >> 5) & 0x0F) - 1;
    tm.tm_year = 80 + (date >> 9);
    tm.tm_isdst = -1;
    std::mktime(&tm); // normalises as the C library does (month 0 is December before)
    // The sizes are widened before multiplying, because a packed size near 4 GB times 100 would
    // overflow 32 bits.
    const uint64_t ratio = uint64_t(packed) * 100 / unpacked;
    line = RatioDate(ratio, unsigned(tm.tm_year + 1900), unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday),
                     unsigned(tm.tm_hour), unsigned(tm.tm_min));
    line += AnsiToWide(std::string_view(reinterpret_cast<const char*>(block.data() + 32), nameSize));
    line += u"\r\n";
    return 1;
}

int ListRarEntries(ByteSpan bytes, WString& listing)
{
    listing = Heading();
    uint64_t b = 0;
    while (kv::Fits(bytes, b, 7) && listing.size() < kMaxListingChars) {
        const ByteSpan block = bytes.subspan(size_t(b));
        const uint8_t type = block[2];
        const uint16_t flags = ReadLe16(block, 3), headerSize = ReadLe16(block, 5);
        if (type == 0x7B && headerSize == 7)
            break;
        if (type == 0x74) {
            WString line;
            if (!(flags & 0x100) && FormatRarEntry(block, line))
                listing += line;
        } else if (type != 0x72 && type != 0x73 && type != 0x7A && type != 0x7B) {
            // Any block type not listed above ends the walk, and the listing keeps what it has.
            break;
        }
        uint64_t step = headerSize;
        // With flag 0x8000, the 32-bit count at offset 7 follows the header, and the step covers
        // both. Example: a 45-byte header followed by 1000 bytes moves b by 1045.
        if (flags & 0x8000) {
            if (!kv::Fits(block, 0, 11))
                break;
            step += ReadLe32(block, 7);
        }
        // A zero step would read the same block forever.
        if (step == 0)
            break;
        b += step;
    }
    CutListing(listing);
    return 1;
}

int ReadZipMemberPrefix(ByteSpan bytes, const std::string& name, size_t maxBytes, std::string& out)
{
    out.clear();
    MemZip zip(bytes);
    if (!zip.get() || name.empty() || unzLocateFile(zip.get(), name.c_str(), 1) != UNZ_OK ||
        unzOpenCurrentFile(zip.get()) != UNZ_OK)
        return 0;
    // Streamed in pieces and stopped at the limit: a member that inflates to
    // gigabytes (a zip bomb) costs no more than the limit.
    char buf[16384];
    int got = 0;
    bool failed = false;
    while (out.size() < maxBytes) {
        // Each piece is capped by the room left, so out never grows past maxBytes.
        got = unzReadCurrentFile(zip.get(), buf, unsigned(std::min(sizeof buf, maxBytes - out.size())));
        if (got < 0)
            failed = true;
        if (got <= 0)
            break;
        out.append(buf, size_t(got));
    }
    unzCloseCurrentFile(zip.get());
    // A read error after some bytes still returns 1 with the prefix read so far; a maxBytes of 0
    // returns 1 with out empty.
    return failed && out.empty() ? 0 : 1;
}
