// Length readers of audio and video files other than QuickTime and MPEG
// transport streams: FLV, Matroska, MPEG program streams, RIFF containers,
// RealMedia, ASF and MP3 with an ID3v2 tag.
#include <algorithm>
#include <cstring>

#include "Base/TextUtil.h"
#include "Base/WorkCount.h"
#include "results/FoundFileMeta.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/QtAtoms.h"

using kv::ByteSpan;
using kv::ReadBe16;
using kv::ReadBe24;
using kv::ReadBe32;
using kv::ReadLe32;

namespace {

// A walk counts this many elements at most before it decides: more than ten
// are enough to trust the format.
constexpr uint32_t kMinElements = 10;

// Compares only the strlen bytes of text, so "CDR" matches a four-byte RIFF form type whatever its
// last byte, and "ID3" leaves the version byte to the caller.
bool Is(ByteSpan v, uint64_t at, const char* text) { return kv::HasBytes(v, at, text, std::strlen(text)); }

// ---- Matroska ------------------------------------------------------------------

// An EBML variable-length number at o: its byte length (0 when not one of
// the lengths read) and value; allOnes marks the "unknown size" value.
uint32_t ReadVint(ByteSpan v, uint64_t o, uint64_t& value, bool& allOnes)
{
    const uint8_t first = kv::ReadU8(v, o);
    // A zero first byte would mean a number longer than 8 bytes, and it is refused like a byte
    // past the span.
    if (first == 0 || !kv::Fits(v, o, 1))
        return 0;
    // The length is the count of leading zero bits plus one: 0x42 (0100 0010) stops at len 2.
    uint32_t len = 1;
    while (!(first & (0x80 >> (len - 1))))
        ++len;
    // Lengths 3, 5, 6 and 7 are not read here, and every byte of the number must lie in the span.
    if ((len != 1 && len != 2 && len != 4 && len != 8) || !kv::Fits(v, o, len))
        return 0;
    // The mask clears the length marker bit: for 0x42 with len 2, 0xFF >> 2 = 0x3F keeps 0x02. An
    // 8-byte number's first byte is the marker alone, so none of it is kept.
    const uint64_t mask = len == 8 ? 0 : (0xFFull >> len);
    value = first & mask;
    // The remaining bytes follow big-endian: 0x42 0x86 gives 0x02 << 8 | 0x86 = 646.
    for (uint32_t i = 1; i < len; ++i)
        value = value << 8 | v[size_t(o + i)];
    // Unknown size has every value bit set: a 2-byte number carries 14 value bits, so 0x3FFF; an
    // 8-byte one carries 56.
    allOnes = value == (len == 8 ? 0x00FFFFFFFFFFFFFFull : (1ull << (7 * len)) - 1);
    return len;
}

// ---- MP3 -------------------------------------------------------------------------

bool IsFrameHeader(const uint8_t* h)
{
    // The 11 sync bits set, a version other than the reserved 1, a layer other than the reserved
    // 0, a sample-rate index below 3, and a bitrate index neither 0 (free format, which no table
    // sizes) nor 15.
    return h[0] == 0xFF && (h[1] & 0xE0) == 0xE0 && ((h[1] >> 3) & 3) != 1 && ((h[1] >> 1) & 3) != 0 &&
           ((h[2] >> 2) & 3) != 3 && (h[2] >> 4) != 0 && (h[2] >> 4) != 15;
}

WString ReadId3Text(ByteSpan f)
{
    // Only frames of 2 to 259 bytes are read: an encoding byte and up to 258 bytes of text; other
    // sizes give no text.
    if (f.size() < 2 || f.size() > 259)
        return {};
    // Encoding 0 is converted as ANSI text, encoding 1 only with a little-endian byte-order mark,
    // encoding 3 as UTF-8; any other encoding, 2 included, gives an empty string.
    const uint8_t enc = f[0];
    const ByteSpan t = f.subspan(1);
    WString out;
    if (enc == 0) {
        out = AnsiToWide(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    } else if (enc == 1 && f.size() > 3 && t[0] == 0xFF && t[1] == 0xFE) {
        // UTF-16LE units after the 2-byte mark, up to the first zero unit or the last whole unit.
        for (size_t i = 2; i + 1 < t.size(); i += 2) {
            const char16_t c = char16_t(kv::ReadLe16(t, i));
            if (c == 0)
                break;
            out += c;
        }
    } else if (enc == 3) {
        out = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    }
    return out;
}

// Artist (TPE1) and title (TIT2) from the frames of the tag at the start of
// v; version 4 frames carry sync-safe sizes.
void ReadId3Tags(ByteSpan v, uint64_t tagSize, WString& artist, WString& title)
{
    // Version 4 (byte 3) stores frame sizes as four 7-bit groups; version 3 stores a plain 32-bit
    // size.
    const bool v4 = kv::ReadU8(v, 3) == 4;
    uint64_t p = 10;
    // Frames are walked while p lies inside the tag and at least 1034 bytes of the span remain
    // from p; a frame header is 10 bytes: 4 of id, 4 of size, 2 of flags.
    while (p < tagSize && v.size() >= p && v.size() - p >= 1034) {
        uint64_t size = ReadBe32(v, p + 4);
        // Sync-safe decode: size bytes 00 00 02 01 read as 513 plain, but 2 << 7 | 1 = 257 here.
        if (v4)
            size = (size & 0x7F) | (size >> 8 & 0x7F) << 7 | (size >> 16 & 0x7F) << 14 | (size >> 24 & 0x7F) << 21;
        // A zero size is the padding after the last frame.
        if (size == 0)
            break;
        // The text begins after the frame's 10-byte header; a later frame with the same id
        // replaces the earlier text.
        if (Is(v, p, "TPE1"))
            artist = ReadId3Text(kv::SubSpan(v, p + 10, size));
        else if (Is(v, p, "TIT2"))
            title = ReadId3Text(kv::SubSpan(v, p + 10, size));
        // A size that runs past the tag carries p beyond tagSize and ends the walk.
        p += size + 10;
    }
}

// The header object, with which every ASF file begins.
constexpr uint8_t kAsfHeaderId[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                      0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// The 30 object identifiers of ASF, in the file's byte order.
bool IsAsfObject(ByteSpan g)
{
    // Each row is one 16-byte identifier matched against the first 16 bytes of g; the fourth row
    // equals kAsfHeaderId, so a header object passes this test and ReadAsfExtent tells it apart.
    static const uint8_t kIds[30][16] = {
        {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C},
        {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C},
        {0x00, 0x57, 0xFB, 0x20, 0x55, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B},
        {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C},
        {0x40, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6},
        {0x41, 0x52, 0xD1, 0x86, 0x1D, 0x31, 0xD0, 0x11, 0xA3, 0xA4, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6},
        {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB},
        {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE},
        {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x74, 0xD4, 0x06, 0x18, 0xDF, 0xCA, 0x09, 0x45, 0xA4, 0xBA, 0x9A, 0xAB, 0xCB, 0x96, 0xAA, 0xE8},
        {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11, 0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2},
        {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50},
        {0xDC, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE},
        {0xA9, 0x46, 0x43, 0x7C, 0xE0, 0xEF, 0xFC, 0x4B, 0xB2, 0x29, 0x39, 0x3E, 0xDE, 0x41, 0x5C, 0x85},
        {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA},
        {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43, 0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A},
        {0x5D, 0x8B, 0xF1, 0x26, 0x84, 0x45, 0xEC, 0x47, 0x9F, 0x5F, 0x0E, 0x65, 0x1F, 0x04, 0x52, 0xC9},
        {0x20, 0xDE, 0xAA, 0xD9, 0x17, 0x7C, 0x9C, 0x4F, 0xBC, 0x28, 0x85, 0x55, 0xDD, 0x98, 0xE2, 0xA2},
        {0xDF, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE},
        {0xCF, 0x49, 0x86, 0xA0, 0x75, 0x47, 0x70, 0x46, 0x8A, 0x16, 0x6E, 0x35, 0x35, 0x75, 0x66, 0xCD},
        {0x5B, 0xD1, 0xFE, 0xD4, 0xD3, 0x88, 0x4F, 0x45, 0x81, 0xF0, 0xED, 0x5C, 0x45, 0x99, 0x9E, 0x24},
        {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11, 0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E},
        {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C, 0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C},
        {0xFC, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11, 0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E},
        {0x30, 0x1A, 0xFB, 0x1E, 0x62, 0x0B, 0xD0, 0x11, 0xA3, 0x9B, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6},
        {0x01, 0xCD, 0x87, 0xF4, 0x51, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65},
        {0x79, 0xF0, 0x04, 0x9A, 0x40, 0x98, 0x86, 0x42, 0xAB, 0x92, 0xE6, 0x5B, 0xE0, 0x88, 0x5F, 0x95},
    };
    for (const auto& id : kIds)
        if (kv::HasBytes(g, 0, id, 16))
            return true;
    return false;
}

} // namespace

// Example: MPEG-1 layer III at 128 kbit/s, 44100 Hz, no padding gives 128 * 1000 * 144 / 44100 =
// 417 bytes.
uint32_t GetMp3FrameSize(const uint8_t h[4])
{
    if (!IsFrameHeader(h))
        return 0;
    // Rows by version and layer, columns by bitrate index in kbit/s; IsFrameHeader keeps the index
    // between 1 and 14.
    static const uint16_t kRates[6][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2/2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2/2.5 layers II, III
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
    };
    // Rows are MPEG-2.5, MPEG-2 and MPEG-1; the column is the 2-bit rate index, which
    // IsFrameHeader keeps below 3.
    static const uint32_t kSampleRates[3][3] = {{11025, 12000, 8000}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const uint32_t version = (h[1] >> 3) & 3; // 0: 2.5, 2: 2, 3: 1
    const uint32_t layer = 4 - ((h[1] >> 1) & 3); // 1, 2 or 3
    const uint32_t bitIndex = h[2] >> 4, rateIndex = (h[2] >> 2) & 3, padding = (h[2] >> 1) & 1;
    const bool mpeg1 = version == 3;
    const uint32_t row = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const uint32_t rate = kSampleRates[version == 3 ? 2 : version == 2 ? 1 : 0][rateIndex];
    uint32_t factor = 144, slot = 1;
    if (layer == 1) {
        factor = 12;
        slot = 4;
    } else if (layer == 3 && !mpeg1) {
        factor = 72;
    }
    // Integer division truncates before the padding slot is added: the 417 above becomes 418 with
    // the padding bit set.
    return (kRates[row][bitIndex] * 1000 * factor / rate + padding) * slot;
}

// Walks an FLV file: the file header, then pairs of a 4-byte previous-tag size and an 11-byte tag
// header, each viewed as 15 bytes at the cursor; the state saved on each return lets the next feed
// resume there.
ExtentReadResult ReadFlvExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // headerSeen is set once the file header is passed; expected is the tag length (11 + data
    // size) that the next previous-tag field must repeat; tags counts the tag headers taken.
    struct FlvState {
        uint32_t headerSeen, expected, tags;
    };
    FlvState st = LoadReaderState<FlvState>(item);
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, 15, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        if (!st.headerSeen) {
            if (!Is(v, 0, "FLV") || !kv::Fits(v, 0, 9))
                return EXTENT_INVALID;
            st.headerSeen = 1;
            // The header's data offset, 9 in the usual header, puts the cursor on the first
            // previous-tag field.
            item.cursor += ReadBe32(v, 5);
            continue;
        }
        if (v.size() < 15) {
            // The region ends: the file ends after the last whole tag.
            if (st.tags < 2)
                return EXTENT_INVALID;
            // The last tag is whole when its trailing size field is present and matches: the file
            // ends after those 4 bytes.
            if (kv::Fits(v, 0, 4) && ReadBe32(v, 0) == st.expected) {
                item.size = item.cursor + 4;
                return EXTENT_COMPLETE;
            }
            // Otherwise the last tag is dropped: the cursor stands at its trailing field, expected
            // bytes past its start. A tag at 13 with 100 data bytes leaves the cursor at 124, and
            // 124 - 111 = 13.
            item.size = item.cursor - st.expected;
            return EXTENT_TRUNCATED;
        }
        // The fields after the first two tags are not compared; from the one after the second tag
        // on, a mismatch ends the file before the tag that field closes.
        if (st.tags >= 2 && ReadBe32(v, 0) != st.expected) {
            item.size = item.cursor - st.expected; // the last tag is broken
            return EXTENT_COMPLETE;
        }
        // Types 8, 9 and 18 are audio, video and script data; another byte after two tags ends the
        // file just after the final size field.
        const uint8_t type = v[4];
        if (type != 8 && type != 9 && type != 18) {
            if (st.tags < 2)
                return EXTENT_INVALID;
            item.size = item.cursor + 4;
            return EXTENT_COMPLETE;
        }
        const uint32_t d = ReadBe24(v, 5);
        st.expected = d + 11;
        // The cursor passes the 4-byte field, the 11-byte header and the data: from 9 with 100
        // data bytes it lands on 124.
        item.cursor += uint64_t(d) + 15;
        ++st.tags;
    }
}

// Sizes a Matroska file from its header alone: the EBML header's size locates the Segment element
// and the Segment's size gives the end, with no walk through its contents.
ExtentReadResult ReadMkvExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    // Everything read here must lie in the first 2048 bytes.
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 2048, r);
    if (r != EXTENT_READ_OK)
        return r;
    static const uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3}, kSegment[4] = {0x18, 0x53, 0x80, 0x67};
    if (!kv::HasBytes(v, 0, kEbml, 4))
        return EXTENT_INVALID;
    uint64_t size = 0;
    bool unknown = false;
    const uint32_t len = ReadVint(v, 4, size, unknown);
    if (len == 0 || unknown)
        return EXTENT_INVALID;
    // The Segment follows 4 ID bytes, the size number and the header body: a size byte of 0xA3 is
    // 35 in one byte, so the Segment starts at 4 + 1 + 35 = 40.
    const uint64_t seg = 4 + len + size;
    // A Segment starting at most 2016 bytes in leaves room for its ID and an 8-byte size inside
    // the 2048 read.
    if (seg > 2048 - 32 || !kv::HasBytes(v, seg, kSegment, 4))
        return EXTENT_INVALID;
    const uint32_t len2 = ReadVint(v, seg + 4, size, unknown);
    if (len2 == 0)
        return EXTENT_INVALID;
    // A live recording's segment of unknown size runs to the end of the
    // stream, which the header does not tell: sized like a file without a
    // reader.
    if (unknown)
        return EXTENT_NO_READER;
    // Example: a Segment at 40 with an 8-byte size of 1,000,000 ends at 40 + 4 + 8 + 1,000,000 =
    // 1,000,052.
    item.size = seg + 4 + len2 + size;
    return EXTENT_COMPLETE;
}

// Walks an MPEG program stream: each step views 512 bytes at the cursor, which must hold a start
// code, and jumps by the 16-bit length that follows it.
ExtentReadResult ReadMpegPsExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // started is set once the opening pack and the two start codes after it pass; packets counts
    // the steps walked after them.
    struct PsState {
        uint32_t started, packets;
    };
    PsState st = LoadReaderState<PsState>(item);
    kv::WorkTally steps(kv::Work::ReaderSteps);
    // The pack header: 12 bytes in MPEG-1, 14 plus stuffing in MPEG-2.
    auto packLength = [](ByteSpan v, uint64_t at) -> uint64_t {
        // Byte 4 of a pack header begins with the bits 0010 in MPEG-1; otherwise the low 3 bits of
        // byte 13 give the MPEG-2 stuffing count.
        const uint8_t m = kv::ReadU8(v, at + 4);
        if ((m & 0xF0) == 0x20)
            return 12;
        return 14 + (kv::ReadU8(v, at + 13) & 7);
    };
    auto isStart = [](ByteSpan v, uint64_t at) {
        // The prefix 00 00 01 and a stream id of at least 0xB0, with room for the 2-byte length
        // after it.
        return kv::Fits(v, at, 6) && v[size_t(at)] == 0 && v[size_t(at + 1)] == 0 && v[size_t(at + 2)] == 1 &&
               v[size_t(at + 3)] >= 0xB0;
    };
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, 512, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        if (!st.started) {
            const uint64_t p = packLength(v, 0);
            if (!isStart(v, p))
                return EXTENT_INVALID;
            // Example: an MPEG-2 pack of 14 bytes followed by a packet of length 18 puts q at 14 +
            // 6 + 18 = 38.
            const uint64_t q = p + 6 + ReadBe16(v, p + 4);
            // q plus its 6 header bytes must stay in the first 512 bytes: 506 + 6 = 512.
            if (q > 506 || !isStart(v, q))
                return EXTENT_INVALID;
            st.started = 1;
            item.cursor = q + 6 + ReadBe16(v, q + 4);
            continue;
        }
        steps.Add();
        // Anything but a start code at the cursor ends the stream.
        bool ended = !kv::Fits(v, 0, 4) || v[0] != 0 || v[1] != 0 || v[2] != 1 || v[3] < 0xB0;
        // A sector that the signature matcher takes for the start of a
        // stream begins the next file (streams written back to back, each
        // without its end code).
        if (!ended && item.cursor % kSectorBytes == 0 && v.size() >= kSectorBytes &&
            kv::scan::MatchHeaderFast(v.data()) == FT_MPG)
            ended = true;
        if (!ended && v[3] == 0xB9) {
            // The program end code closes the stream exactly.
            if (st.packets <= kMinElements)
                return EXTENT_INVALID;
            item.size = item.cursor + 4;
            return EXTENT_COMPLETE;
        }
        uint64_t extra = 0;
        if (!ended && (v[3] == 0xBA || v[3] == 0xB3)) {
            // A pack header, or a 0xB3 code taken as 14 bytes, is passed over and another start
            // code must follow it; that packet is taken in the same step.
            extra = v[3] == 0xBA ? packLength(v, 0) : 14;
            ended = !isStart(v, extra);
        }
        // The packet's start code and length must lie in the view.
        if (!ended && !kv::Fits(v, extra, 6))
            ended = true;
        if (ended) {
            if (st.packets <= kMinElements)
                return EXTENT_INVALID;
            // The stream ends after its last whole packet (writers need not
            // close it with an end code).
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        }
        // Example: a 14-byte pack, then a packet of length 2028, moves the cursor 6 + 14 + 2028 =
        // 2048.
        item.cursor += 6 + extra + ReadBe16(v, extra + 4);
        ++st.packets;
    }
}

// Read once from the first 32 bytes, with no walk and no saved state.
ExtentReadResult ReadRiffExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 32, r);
    if (r != EXTENT_READ_OK)
        return r;
    if (!kv::Fits(v, 0, 16))
        return EXTENT_INVALID;
    // The length the header states, exactly: rounding it up to whole sectors
    // would add bytes that are not the file's.
    item.size = uint64_t(ReadLe32(v, 4)) + 8;
    // The size field leaves out the 8 bytes of "RIFF" and the field itself, so a field of 36 makes
    // 44 bytes. The form type at offset 8 retypes the item; an unknown form keeps its type.
    if (Is(v, 8, "WAVEfmt "))
        item.type = FT_WAV;
    else if (Is(v, 8, "AVI LIST"))
        item.type = FT_AVI;
    else if (Is(v, 8, "ACON"))
        item.type = FT_ANI;
    else if (Is(v, 8, "CDR"))
        item.type = FT_CDR;
    return EXTENT_COMPLETE;
}

// Walks RealMedia chunks: each 8-byte view holds a 4-byte id and a big-endian size counted from
// the chunk's first byte, so the cursor jumps by it.
ExtentReadResult ReadRmExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // chunks stays 0 until a DATA chunk, then counts DATA and each known chunk after it.
    struct RmState {
        uint32_t chunks;
    };
    RmState st = LoadReaderState<RmState>(item);
    kv::WorkTally steps(kv::Work::ReaderSteps);
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, 8, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        steps.Add();
        const uint32_t size = ReadBe32(v, 4);
        // ".RMF" past the first chunk is the header of the next file.
        const bool known = (Is(v, 0, ".RMF") && item.cursor == 0) || Is(v, 0, "PROP") || Is(v, 0, "CONT") ||
                           Is(v, 0, "MDPR") || Is(v, 0, "DATA") || Is(v, 0, "INDX");
        // A zero size would read the same chunk again, so it ends the walk like an unknown id.
        if (size == 0 || !known) {
            // The file ends after its data chunk, or after the chunks that
            // follow it (an index).
            if (st.chunks == 0)
                return EXTENT_INVALID;
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        }
        // Chunks before DATA leave the count at 0, and a second DATA resets it to 1.
        if (st.chunks != 0)
            ++st.chunks;
        if (Is(v, 0, "DATA"))
            st.chunks = 1;
        item.cursor += size;
    }
}

// Walks ASF objects: each 512-byte view at the cursor must begin with a known identifier and a
// 64-bit little-endian size that counts the whole object.
ExtentReadResult ReadAsfExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    struct AsfState {
        uint32_t objects;
    };
    AsfState st = LoadReaderState<AsfState>(item);
    kv::WorkTally steps(kv::Work::ReaderSteps);
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, 512, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        steps.Add();
        // The object size is 64-bit: a data object can pass 4 GiB. A second
        // header object begins the next file (recordings written back to
        // back): the walk ends there.
        const uint64_t size = kv::Fits(v, 16, 8) ? kv::ReadLe64(v, 16) : 0;
        // A size field past the view reads as 0 and ends the walk.
        if (size == 0 || !IsAsfObject(v) || (st.objects != 0 && kv::HasBytes(v, 0, kAsfHeaderId, 16))) {
            // At least two objects, the header and one more, are needed.
            if (st.objects <= 1)
                return EXTENT_INVALID;
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        }
        ++st.objects;
        item.cursor += size;
        // Sizes that carry the cursor past 2^50 bytes (1 PiB) make the file invalid rather than
        // end it.
        if (item.cursor > (1ull << 50))
            return EXTENT_INVALID;
    }
}

// Phase 0 reads the ID3v2 header and skips the tag, phase 1 walks audio frames and trailing tags,
// and phase 2 follows the first APE tag.
ExtentReadResult ReadMp3Extent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    struct Mp3State {
        uint32_t phase, elements;
    };
    Mp3State st = LoadReaderState<Mp3State>(item);
    for (;;) {
        ExtentReadResult r;
        // The tag header is viewed in a 64 KiB request; later steps need 32 bytes, the length of
        // an APE tag header.
        const ByteSpan v = item.ViewWindowBytes(w, window, b, st.phase == 0 ? 65536 : 32, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        if (st.phase == 0) {
            // Versions 2 to 4, with each of the four size bytes below 0x80, as sync-safe numbers
            // must be.
            if (!Is(v, 0, "ID3") || !kv::Fits(v, 0, 10) || v[3] < 2 || v[3] > 4 || (v[6] | v[7] | v[8] | v[9]) & 0x80)
                return EXTENT_INVALID;
            // Example: size bytes 00 00 02 01 give 2 << 7 | 1 = 257, so the audio starts at 257 +
            // 10 = 267.
            const uint32_t tagSize = uint32_t(v[6]) << 21 | uint32_t(v[7]) << 14 | uint32_t(v[8]) << 7 | v[9];
            // Tags over 10 MiB (0xA00000) are refused.
            if (tagSize > 0xA00000)
                return EXTENT_INVALID;
            st.phase = 1;
            item.cursor += uint64_t(tagSize) + 10;
            continue;
        }
        uint64_t length = 0;
        if (Is(v, 0, "APETAGEX")) {
            // The first APE tag takes its length from offset 12 of its 32 bytes; any APE tag after
            // it counts as 32 bytes.
            length = st.phase == 1 ? ReadLe32(v, 12) : 32;
            st.phase = 2;
        } else if (Is(v, 0, "TAG")) {
            length = 128;
        } else if (v.size() >= 4 && IsFrameHeader(v.data())) {
            length = GetMp3FrameSize(v.data());
        }
        if (length == 0) {
            // More than ten frames and tags (kMinElements) are needed.
            if (st.elements <= kMinElements)
                return EXTENT_INVALID;
            item.size = item.cursor;
            // The artist and title of the tag, read once the song is whole
            // (its start is still in the window: the walk needed every block).
            const ByteSpan tag = item.WindowBytesFromStart(w, window, b, 65536);
            WString artist, title;
            // The tag size is read again from the first bytes, since the state keeps only the
            // phase and the count.
            const uint32_t tagSize = uint32_t(kv::ReadU8(tag, 6)) << 21 | uint32_t(kv::ReadU8(tag, 7)) << 14 |
                                     uint32_t(kv::ReadU8(tag, 8)) << 7 | kv::ReadU8(tag, 9);
            ReadId3Tags(tag, tagSize, artist, title);
            // The detail is set only when the tag gave an artist or a title.
            if (!artist.empty() || !title.empty())
                item.detail = reinterpret_cast<uintptr_t>(MakeFileMetaInfo(artist, WString(), title, WString()));
            return EXTENT_COMPLETE;
        }
        ++st.elements;
        // item.size trails the cursor at the start of the element just taken.
        item.size = item.cursor;
        item.cursor += length;
    }
}

// ---- QuickTime family

namespace {
using namespace kv::qt;

// A second moov or mdat ends the walk, so neither count passes 2.
struct QtReaderState {
    uint8_t moovCount;
    uint8_t mdatCount;
};
} // namespace

ExtentReadResult ReadQtExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    QtReaderState st = LoadReaderState<QtReaderState>(item);
    for (;;) {
        ExtentReadResult r;
        const kv::ByteSpan head = item.ViewWindowBytes(w, window, b, 16, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            // Any view result other than EXTENT_NEED_DATA becomes EXTENT_INVALID.
            return r == EXTENT_NEED_DATA ? EXTENT_NEED_DATA : EXTENT_INVALID;
        }
        AtomHeader h;
        bool continues = ReadAtomHeader(head, h);
        // The post-increment accepts the first moov (count 0 before, 1 after) and ends the walk at
        // the second.
        if (continues && h.type == FourCc("moov"))
            continues = st.moovCount++ == 0;
        else if (continues && h.type == FourCc("mdat"))
            continues = st.mdatCount++ == 0;
        if (!continues) {
            if (st.moovCount == 0 || st.mdatCount == 0)
                return EXTENT_INVALID;
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        }
        // The full 64-bit size: its low half alone could leave the cursor in
        // place (a size that is a multiple of 4 GiB) and read the same atom
        // for ever.
        const uint64_t left = item.BytesToRegionEnd(item.cursor);
        // An atom that reaches past the region's end cuts the file there, and only once both atoms
        // were seen.
        if (h.size > left) {
            if (st.moovCount == 0 || st.mdatCount == 0)
                return EXTENT_INVALID;
            item.size = item.cursor + left;
            return EXTENT_TRUNCATED;
        }
        item.cursor += h.size;
    }
}
