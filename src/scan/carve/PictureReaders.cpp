// Length readers of pictures and drawings: BMP, JPEG (with the camera make,
// model and date of its EXIF block), TIFF and the camera-raw formats built
// on it, EPS files with a preview header, and DWG drawings.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "Base/WorkCount.h"
#include "results/FoundFileMeta.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/ScanBlocks.h"

using kv::ByteSpan;
using kv::Read16;
using kv::Read32;
using kv::ReadBe16;
using kv::ReadLe16;
using kv::ReadLe32;

namespace {

constexpr uint64_t kGrowBytes = 0x800000;
constexpr uint64_t kTiffRead = 0x5800000;      // 88 MiB
constexpr uint64_t kRawMinimum = 0x200000;     // 2 MiB
constexpr uint32_t kMaxTiffEntries = 512;
// TIFF directories walked per file and their nesting: sub-directory pointers
// may come back to a directory or fan out.
constexpr int kMaxTiffDirs = 256;
constexpr int kMaxTiffDepth = 8;

struct CameraTexts {
    WString make, model, date;
};

void SetMeta(FileTagItem& item, const CameraTexts& t)
{
    FoundFileMeta* meta = MakeFileMetaInfo(t.make, t.model, WString(), t.date);
    FreeMem(reinterpret_cast<void*>(uintptr_t(item.detail)));
    item.detail = reinterpret_cast<uintptr_t>(meta);
}

uint32_t TiffTypeSize(uint16_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

// An 8-bit text of a directory entry: at most 64 characters of its own count.
WString TiffText(ByteSpan tiff, uint64_t at, uint64_t count)
{
    const ByteSpan s = kv::SubSpan(tiff, at, count);
    return s.empty() ? WString() : AnsiToWideInRange(s.data(), s.size(), s.data(), 64);
}

// ---- JPEG --------------------------------------------------------------------

bool IsExifTiffHeader(ByteSpan b, bool& bigEndian)
{
    static const uint8_t kLe[] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    static const uint8_t kBe[] = {'M', 'M', 0, 0x2A, 0, 0, 0, 8};
    if (!kv::HasBytes(b, 0, "Exif\0\0", 6))
        return false;
    if (kv::HasBytes(b, 6, kLe, 8)) {
        bigEndian = false;
        return true;
    }
    if (kv::HasBytes(b, 6, kBe, 8)) {
        bigEndian = true;
        return true;
    }
    return false;
}

// The EXIF directories of a JPEG: the camera texts of IFD0 and the EXIF
// sub-directory. tiff holds the segment's TIFF bytes (offsets count from
// its first byte).
void WalkTiffIfd(ByteSpan tiff, uint64_t dir, bool be, CameraTexts& t)
{
    std::vector<uint64_t> todo{dir}, seen;
    while (!todo.empty() && seen.size() < 4) {
        dir = todo.back();
        todo.pop_back();
        if (std::find(seen.begin(), seen.end(), dir) != seen.end())
            continue;
        seen.push_back(dir);
        const uint16_t n = Read16(tiff, dir, be);
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t e = dir + 2 + uint64_t(i) * 12;
            if (!kv::Fits(tiff, e, 12))
                return;
            const uint16_t tag = Read16(tiff, e, be), type = Read16(tiff, e + 2, be);
            const uint32_t count = Read32(tiff, e + 4, be), value = Read32(tiff, e + 8, be);
            if (type < 1 || type > 12)
                return;
            const uint64_t size = uint64_t(count) * TiffTypeSize(type);
            const uint64_t at = size <= 4 ? e + 8 : value;
            if (!kv::Fits(tiff, at, size))
                return;
            switch (tag) {
            case 271: t.make = TiffText(tiff, at, size); break;
            case 272: case 305: t.model = TiffText(tiff, at, size); break;
            case 306: case 36867: t.date = TiffText(tiff, at, size); break;
            case 36868: if (t.date.empty()) t.date = TiffText(tiff, at, size); break;
            case 34665: if (value + 4 < tiff.size()) todo.push_back(value); break;
            default: break;
            }
        }
    }
}

struct JpegWalk {
    uint64_t scanOffset = 0; // the start-of-scan marker, 0 before it
    uint64_t resumeAt = 0;   // where a walk that ran out of bytes goes on
    uint64_t nextFile = 0;   // a second start-of-image marker: another file begins there
    int result = EXTENT_INVALID;
};

// The segments before the first scan, from offset `from` (0, or where an
// earlier walk over fewer bytes stopped). With texts, the camera texts of
// the last EXIF segment that gives any are kept.
JpegWalk WalkJpegSegments(ByteSpan v, uint64_t from, CameraTexts* texts)
{
    JpegWalk w;
    uint64_t p = from, steps = 0;
    const uint64_t end = v.size();
    for (;;) {
        // Where this step began: a walk that runs out of bytes in it takes
        // it again with more.
        w.resumeAt = p;
        ++steps;
        if (p >= end || v[size_t(p)] != 0xFF)
            break;
        while (p < end && v[size_t(p)] == 0xFF)
            ++p;
        if (p >= end)
            break;
        const uint8_t m = v[size_t(p)];
        if (m == 0xDA) {
            w.scanOffset = p;
            break;
        }
        if (m == 0xD8) {
            // Only the file's own first marker: a second one before any
            // scan is the header of a picture written after this one.
            if (w.resumeAt != 0) {
                w.nextFile = w.resumeAt;
                break;
            }
            ++p;
            continue;
        }
        if (end - p < 3)
            break;
        const uint16_t len = ReadBe16(v, p + 1);
        if (m == 0xE1 && texts && len >= 32) {
            bool be = false;
            const ByteSpan seg = v.subspan(size_t(p + 3));
            if (IsExifTiffHeader(seg, be) && seg.size() > 16) {
                CameraTexts t;
                // The length counts its own two bytes; "Exif" 00 00 takes six
                // more, and the TIFF data runs to the segment's end.
                const ByteSpan tiff = seg.subspan(6, std::min<size_t>(len - 8, seg.size() - 6));
                WalkTiffIfd(tiff, 8, be, t);
                if (!t.make.empty() || !t.model.empty() || !t.date.empty())
                    *texts = t;
            }
        }
        if (len == 0)
            break;
        p += 1 + uint64_t(len);
    }
    kv::AddWork(kv::Work::ReaderSteps, steps);
    if (w.scanOffset)
        w.result = EXTENT_COMPLETE;
    else if (w.nextFile)
        w.result = EXTENT_TRUNCATED;
    else if (end >= 2 && p >= end - 2 && p - (end - 2) < 0x100000)
        w.result = EXTENT_NEED_DATA; // a segment runs past the bytes at hand
    return w;
}

// Marker bytes that may follow FF inside or between the scans of a JPEG;
// any other is not JPEG data (the file was cut or overwritten there).
enum class ScanMarker { Data, Segment, End, Broken };
ScanMarker ClassifyScanMarker(uint8_t m)
{
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7))
        return ScanMarker::Data;
    if (m == 0xD9)
        return ScanMarker::End;
    if (m >= 0xC0 || m == 0xFF)
        return m == 0xD8 ? ScanMarker::Broken : ScanMarker::Segment;
    return ScanMarker::Broken;
}

struct JpegState {
    uint32_t scanOffset; // where the search for the end goes on
    uint32_t walkFrom;   // before the scan is found: where the segment walk goes on
};

} // namespace

int SetRawTypeByMaker(const WString& make)
{
    static const struct {
        const char16_t* name;
        int type;
    } kMakers[] = {{u"NIKON", FT_NEF},      {u"PENTAX", FT_PEF},         {u"SONY", FT_SR2},
                   {u"OLYMPUS", FT_ORF},    {u"Panasonic", FT_RAW},      {u"Hasselblad", FT_RAW},
                   {u"SAMSUNG", FT_DNG},    {u"Mamiya", FT_MEF}};
    for (const auto& k : kMakers)
        if (make.find(k.name) != WString::npos)
            return k.type;
    return FT_RAW;
}

ExtentReadResult ReadBmpExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 256, r);
    if (r != EXTENT_READ_OK)
        return r;
    const uint32_t header = ReadLe32(v, 14);
    if (!kv::Fits(v, 0, 18) || ReadLe16(v, 6) != 0 || ReadLe16(v, 8) != 0 || (header != 40 && header != 124))
        return EXTENT_INVALID;
    item.size = ReadLe32(v, 2);
    return EXTENT_COMPLETE;
}

ExtentReadResult ReadJpegExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // Reads from the file's start: at first the rest of the header's block,
    // then one block more each time, as long as the window can hold it.
    JpegState st = LoadReaderState<JpegState>(item);
    item.cursor = 0;
    uint64_t want = item.readLength;
    if (want == 0)
        want = item.start >= w ? (w + kBlockSectors - item.start) * 512 : kGrowBytes;
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, want, r);
        if (r != EXTENT_READ_OK)
            return r;
        if (st.scanOffset == 0) {
            // Each feed walks on from where the last one stopped: a file
            // whose segments span many blocks is walked once.
            const JpegWalk walk = WalkJpegSegments(v, st.walkFrom, nullptr);
            if (walk.result == EXTENT_INVALID)
                return EXTENT_INVALID;
            if (walk.result == EXTENT_TRUNCATED) {
                // Segments without a picture up to the next picture's header.
                item.size = walk.nextFile;
                return EXTENT_TRUNCATED;
            }
            st.scanOffset = uint32_t(walk.scanOffset);
            st.walkFrom = uint32_t(walk.resumeAt);
        }
        if (st.scanOffset != 0) {
            // The entropy-coded data: FF is followed by 00, a restart marker
            // or, between the scans of a progressive picture, a segment.
            uint64_t p = st.scanOffset;
            while (p + 1 < v.size()) {
                if (v[size_t(p)] != 0xFF) {
                    const void* ff = std::memchr(v.data() + p, 0xFF, v.size() - size_t(p));
                    p = ff ? uint64_t(static_cast<const uint8_t*>(ff) - v.data()) : v.size();
                    continue;
                }
                const uint8_t m = v[size_t(p + 1)];
                const ScanMarker k = ClassifyScanMarker(m);
                if (k == ScanMarker::End) {
                    item.size = p + 2;
                    CameraTexts t;
                    WalkJpegSegments(v, 0, &t);
                    if (!t.make.empty() || !t.model.empty() || !t.date.empty())
                        SetMeta(item, t);
                    return EXTENT_COMPLETE;
                }
                if (k == ScanMarker::Broken) {
                    item.size = p;
                    return EXTENT_TRUNCATED;
                }
                if (k == ScanMarker::Segment && m != 0xFF) {
                    if (p + 4 > v.size())
                        break;
                    p += 2 + ReadBe16(v, p + 2);
                    continue;
                }
                p += m == 0xFF ? 1 : 2;
            }
            st.scanOffset = uint32_t(p);
        }
        SaveReaderState(item, st);
        if (v.size() < want) {
            // The device ends before the picture does.
            item.size = v.size();
            return EXTENT_TRUNCATED;
        }
        want = v.size() + kGrowBytes;
    }
}

namespace {

// Measures a TIFF's directories: the largest end of every value area, strip
// and tile the directories point at. L is the length the file may have;
// bytes are the part of it at hand (needMore when a directory or list lies
// past them).
struct TiffMeasure {
    ByteSpan v;
    uint64_t L = 0;
    bool be = false;
    uint64_t largest = 0;
    bool needMore = false;
    int dirs = 0;
    CameraTexts texts;

    bool Have(uint64_t at, uint64_t n)
    {
        if (kv::Fits(v, at, n))
            return true;
        needMore = true;
        return false;
    }

    void Chain(uint64_t offset, int depth)
    {
        while (offset != 0 && offset + 2 <= L && dirs < kMaxTiffDirs && depth < kMaxTiffDepth) {
            ++dirs;
            if (!Have(offset, 2))
                return;
            const uint32_t n = Read16(v, offset, be);
            if (n == 0 || n > kMaxTiffEntries)
                return;
            const uint64_t e = offset + 2 + 12ull * n;
            largest = std::max(largest, e);
            if (largest > L)
                return;
            Directory(offset + 2, n, depth);
            if (e + 4 > L || !Have(e, 4))
                return;
            const uint64_t next = Read32(v, e, be);
            if (next <= e)
                return;
            offset = next;
        }
    }

    void Directory(uint64_t entries, uint32_t n, int depth)
    {
        if (!Have(entries, 12ull * n))
            return;
        uint64_t stripAt = 0, tileAt = 0, jpegAt = 0;
        uint64_t stripIndex = 0, tileIndex = 0, jpegIndex = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t e = entries + 12ull * i;
            const uint16_t tag = Read16(v, e, be), type = Read16(v, e + 2, be);
            const uint32_t count = Read32(v, e + 4, be), value = Read32(v, e + 8, be);
            const uint32_t unit = TiffTypeSize(type);
            const uint64_t size = uint64_t(count) * unit;
            if (size > 4) {
                if (value + size > L)
                    return; // a value area past the file: the directory is not trusted further
                largest = std::max(largest, value + size);
            }
            const uint64_t at = size <= 4 ? e + 8 : value;
            // One element of the entry's list, inline or not, by its own width
            // (an inline SHORT of a big-endian file sits in the first two bytes).
            auto element = [&](uint64_t index) -> uint64_t {
                if (unit == 0 || index >= count || at + size > L || !Have(at + index * unit, unit))
                    return 0;
                return unit == 2 ? Read16(v, at + index * unit, be) : Read32(v, at + index * unit, be);
            };
            switch (tag) {
            case 271: if (Have(at, size)) texts.make = TiffText(v, at, size); break;
            case 272: if (Have(at, size)) texts.model = TiffText(v, at, size); break;
            case 306: case 36867: if (Have(at, size)) texts.date = TiffText(v, at, size); break;
            case 273: stripIndex = count ? count - 1 : 0; stripAt = element(stripIndex); break;
            case 513: jpegIndex = count ? count - 1 : 0; jpegAt = element(jpegIndex); break;
            case 324: tileIndex = count ? count - 1 : 0; tileAt = element(tileIndex); break;
            case 279: if (stripAt) largest = std::max(largest, stripAt + element(stripIndex)); break;
            case 514: if (jpegAt) largest = std::max(largest, jpegAt + element(jpegIndex)); break;
            case 325: if (tileAt) largest = std::max(largest, tileAt + element(tileIndex)); break;
            case 330:
            case 34665:
                if (count >= 1 && count <= kMaxTiffEntries) {
                    if (size <= 4) {
                        Chain(value, depth + 1);
                    } else {
                        for (uint32_t k = 0; k < count && at + 4ull * k + 4 <= L; ++k)
                            if (Have(at + 4ull * k, 4))
                                Chain(Read32(v, at + 4ull * k, be), depth + 1);
                    }
                }
                break;
            default: break;
            }
        }
    }
};

} // namespace

ExtentReadResult ReadTiffExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // The directories are measured on the bytes at hand and the read grows
    // only while a directory or list lies beyond them, up to 88 MiB: the
    // same answer as one 88 MiB read, without waiting for it.
    item.cursor = 0;
    uint64_t want = item.readLength;
    if (want == 0)
        want = item.start >= w ? (w + kBlockSectors - item.start) * 512 : kGrowBytes;
    if (want > kTiffRead)
        want = kTiffRead;
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, want, r);
        if (r != EXTENT_READ_OK)
            return r;
        TiffMeasure m;
        m.v = v;
        m.L = std::min<uint64_t>(kTiffRead, item.BytesToRegionEnd(0));
        if (kv::HasBytes(v, 0, "MM", 2))
            m.be = true;
        m.Chain(Read32(v, 4, m.be), 0);
        if (m.needMore && v.size() == want && want < m.L) {
            want = std::min(v.size() + kGrowBytes, m.L);
            continue;
        }
        if (m.largest == 0)
            return EXTENT_INVALID;
        item.size = m.largest;
        if (!m.texts.make.empty() || !m.texts.model.empty() || !m.texts.date.empty())
            SetMeta(item, m.texts);
        // Small files keep their TIFF type: camera raws are larger.
        if (m.largest >= kRawMinimum)
            item.type = m.texts.make.find(u"Canon") != WString::npos ? FT_CR2 : SetRawTypeByMaker(m.texts.make);
        return EXTENT_COMPLETE;
    }
}

ExtentReadResult ReadEpsExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 512, r);
    if (r != EXTENT_READ_OK)
        return r;
    if (!kv::Fits(v, 0, 32))
        return EXTENT_INVALID;
    const uint32_t mark = ReadLe32(v, 28);
    if (mark == 0x2125FFFF || mark == 0x0000FFFF)
        item.size = uint64_t(ReadLe32(v, 12)) + ReadLe32(v, 16) + ReadLe32(v, 20) + ReadLe32(v, 24);
    else if (mark == 0x4949FFFF)
        item.size = uint64_t(ReadLe32(v, 4)) + ReadLe32(v, 8);
    else
        return EXTENT_INVALID;
    return EXTENT_COMPLETE;
}

uint64_t IsDwgSectionTable(ByteSpan bytes)
{
    static const uint8_t kSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                          0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
    const uint32_t image = ReadLe32(bytes, 13), count = ReadLe32(bytes, 21);
    if (image == 0 || bytes.size() < 16 || image > bytes.size() - 16 || count < 1 || count > 100)
        return 0;
    if (!kv::HasBytes(bytes, image, kSentinel, 16) || !kv::Fits(bytes, 25, uint64_t(count) * 9))
        return 0;
    uint64_t bestPos = 0, end = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t pos = ReadLe32(bytes, 25 + i * 9 + 1), size = ReadLe32(bytes, 25 + i * 9 + 5);
        if (i == 0 || pos > bestPos) {
            bestPos = pos;
            end = pos + size;
        }
    }
    return end;
}

ExtentReadResult ReadDwgExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 65536, r);
    if (r != EXTENT_READ_OK)
        return r;
    item.size = 0;
    for (const char* version : {"AC1012", "AC1013", "AC1014", "AC1015"})
        if (kv::HasBytes(v, 0, version, 6) && kv::HasBytes(v, 6, "\0\0", 2))
            item.size = IsDwgSectionTable(v);
    // Other versions: the size is left for the estimate.
    return EXTENT_COMPLETE;
}
