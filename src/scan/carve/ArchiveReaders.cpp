// Length readers of archives and documents: zip (and the formats built on
// it, which the member names tell apart), RAR 1.5-4, compiled HTML help,
// Windows help and compound files.
#include <cstring>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "content/OfficeText.h"
#include "content/OleFile.h"
#include "results/FoundFileMeta.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/ScanBlocks.h"

using kv::ByteSpan;
using kv::ReadLe16;
using kv::ReadLe32;

namespace {

constexpr uint32_t kZipRead = 4096;
constexpr uint32_t kGrowBytes = 0x800000;
constexpr int kZipDocMembers = 129;

struct ZipState {
    uint64_t descriptorFrom; // data start of a member whose sizes follow it (0: none)
    uint32_t members;        // local headers examined for the document kind
    uint8_t cdrContent, cdrList, links;
    uint8_t noMeta;          // the walk left the window's reach of the start
    uint8_t seenLocal;       // at least one local header walked
};

bool NameIs(ByteSpan header, const char* name)
{
    const size_t n = std::strlen(name);
    return ReadLe16(header, 26) == n && kv::HasBytes(header, 30, name, n);
}

// The document kind a member name tells (Office Open XML, CorelDRAW).
void GetZipDocKind(ByteSpan header, FileTagItem& item, ZipState& st)
{
    ++st.members;
    if (NameIs(header, "content/riffData.cdr") || NameIs(header, "content/dataFileList.dat")) {
        if (st.links)
            item.type = FT_CDR;
        else if (NameIs(header, "content/riffData.cdr"))
            st.cdrContent = 1;
        else
            st.cdrList = 1;
    } else if (NameIs(header, "links.xml") || NameIs(header, "META-INF/links.xml")) {
        if (st.cdrContent || st.cdrList)
            item.type = FT_CDR;
        else
            st.links = 1;
    }
    if (NameIs(header, "word/_rels/document.xml.rels"))
        item.type = FT_DOCX;
    else if (NameIs(header, "xl/_rels/workbook.xml.rels"))
        item.type = FT_XLSX;
    else if (NameIs(header, "ppt/_rels/presentation.xml.rels"))
        item.type = FT_PPTX;
}

bool PlausibleLocalHeader(ByteSpan h)
{
    const uint16_t method = ReadLe16(h, 8), nameLength = ReadLe16(h, 26);
    const bool known = method == 0 || method == 8 || method == 9 || method == 12 || method == 14 || method == 93 ||
                       method == 95 || method == 98 || method == 99;
    return known && nameLength >= 1 && nameLength <= 1024;
}

// Where a structure that began well breaks off: as far as it went, marked.
ExtentReadResult Truncated(FileTagItem& item, uint64_t size)
{
    item.size = size;
    return size ? EXTENT_TRUNCATED : EXTENT_INVALID;
}

// Searches for the data descriptor of a member whose sizes follow its data:
// "PK" 7 8, CRC, then the compressed size, which must equal the distance
// from the data start. 1 found (cursor past it), 0 not in these bytes.
int FindDataDescriptor(FileTagItem& item, ZipState& st, ByteSpan v)
{
    for (size_t i = 0; i + 16 <= v.size(); ++i) {
        if (v[i] != 'P' || v[i + 1] != 'K' || v[i + 2] != 7 || v[i + 3] != 8)
            continue;
        const uint64_t at = item.cursor + i;
        if (ReadLe32(v, i + 8) == at - st.descriptorFrom) {
            item.cursor = at + 16;
            st.descriptorFrom = 0;
            return 1;
        }
    }
    return 0;
}

ExtentReadResult WalkZipRecords(FileTagItem& item, ZipState& st, uint64_t w, const uint8_t* window, uint64_t b)
{
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, kZipRead, r);
        if (r != EXTENT_READ_OK)
            return r;
        if (st.descriptorFrom) {
            if (FindDataDescriptor(item, st, v))
                continue;
            if (v.size() < kZipRead) // the region ends first
                return Truncated(item, st.seenLocal ? item.cursor + v.size() : 0);
            item.cursor += v.size() - 15;
            continue;
        }
        const uint32_t sig = ReadLe32(v, 0);
        uint64_t step = 0;
        if (sig == 0x04034B50 && kv::Fits(v, 0, 30)) {
            // The first header must look like one (a known method, a name):
            // a chance "PK" 3 4 with random sizes is refused here, instead of
            // waiting for data gigabytes on or being listed as cut short.
            if (item.cursor == 0 && !PlausibleLocalHeader(v))
                return EXTENT_INVALID;
            if (item.type == FT_ZIP && st.members < kZipDocMembers)
                GetZipDocKind(v, item, st);
            const uint64_t head = 30ull + ReadLe16(v, 26) + ReadLe16(v, 28);
            const uint32_t packed = ReadLe32(v, 18);
            st.seenLocal = 1;
            if ((ReadLe16(v, 6) & 8) && packed == 0) {
                // Streamed member: its sizes are in a descriptor after the data.
                st.descriptorFrom = item.cursor + head;
                item.cursor += head;
                continue;
            }
            step = head + packed;
        } else if (sig == 0x02014B50 && kv::Fits(v, 0, 46)) {
            step = 46ull + ReadLe16(v, 28) + ReadLe16(v, 30) + ReadLe16(v, 32);
        } else if (sig == 0x06054B50 && kv::Fits(v, 0, 22)) {
            item.cursor += 22 + ReadLe16(v, 20);
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        } else {
            size_t pos = 0;
            bool found = false;
            for (; pos + 1 < v.size() && pos < kZipRead - 1; ++pos)
                if (v[pos] == 'P' && v[pos + 1] == 'K') {
                    found = true;
                    break;
                }
            if (!found)
                return st.seenLocal ? Truncated(item, item.cursor) : EXTENT_INVALID;
            step = pos > 0 ? pos : 4;
        }
        item.cursor += step;
    }
}

} // namespace

void ReadFoundFileMeta(FileTagItem& item, ByteSpan bytes)
{
    FoundFileMeta* meta = ReadDocumentMeta(item.type, bytes);
    if (!meta)
        return;
    FreeMem(reinterpret_cast<void*>(uintptr_t(item.detail)));
    item.detail = reinterpret_cast<uintptr_t>(meta);
}

ExtentReadResult ReadZipExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    ZipState st = LoadReaderState<ZipState>(item);
    const ExtentReadResult r = WalkZipRecords(item, st, w, window, b);
    if (r == EXTENT_NEED_DATA && !st.noMeta) {
        // Wait for the whole file from its first sector while the window can
        // hold it, so that a document's text can be read when it ends; past
        // that, only for the bytes at the cursor.
        const uint64_t last = item.lastNeeded;
        if (last - item.start < uint64_t(kExtentWindowSlots - 1) * kBlockSectors)
            item.firstNeeded = item.start;
        else
            st.noMeta = 1;
    }
    if (r == EXTENT_COMPLETE && !st.noMeta)
        ReadFoundFileMeta(item, item.WindowBytesFromStart(w, window, b, item.size));
    SaveReaderState(item, st);
    return r;
}

ExtentReadResult ReadRarExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    struct RarState {
        uint32_t files; // file blocks walked
    };
    RarState st = LoadReaderState<RarState>(item);
    kv::WorkTally steps(kv::Work::ReaderSteps);
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, 16, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        steps.Add();
        const uint8_t type = kv::ReadU8(v, 2);
        const uint16_t flags = ReadLe16(v, 3), headerSize = ReadLe16(v, 5);
        // The marker block opens an archive: past the first block it is the
        // next archive's.
        const bool known = v.size() >= 7 && ((type == 0x72 && item.cursor == 0) || type == 0x73 || type == 0x74 ||
                                             type == 0x7A || type == 0x7B);
        if (!known || headerSize == 0) {
            // Archives written without an end block end after their last
            // file: listed as far as their blocks go.
            return st.files ? Truncated(item, item.cursor) : EXTENT_INVALID;
        }
        if (type == 0x7B && headerSize == 7) {
            item.cursor += 7;
            item.size = item.cursor;
            return EXTENT_COMPLETE;
        }
        if (type == 0x74)
            ++st.files;
        if (flags & 0x8000)
            item.cursor += ReadLe32(v, 7);
        item.cursor += headerSize;
    }
}

ExtentReadResult ReadChmExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    static const uint8_t kGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                       0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    static const uint8_t kGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                       0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 256, r);
    if (r != EXTENT_READ_OK)
        return r;
    if (!kv::HasBytes(v, 24, kGuid1, 16) || !kv::HasBytes(v, 40, kGuid2, 16) || !kv::Fits(v, 104, 4))
        return EXTENT_INVALID;
    item.size = ReadLe32(v, 104);
    return EXTENT_COMPLETE;
}

ExtentReadResult ReadHlpExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    item.cursor = 0;
    ExtentReadResult r;
    const ByteSpan v = item.ViewWindowBytes(w, window, b, 256, r);
    if (r != EXTENT_READ_OK)
        return r;
    const uint32_t size = ReadLe32(v, 12), dirStart = ReadLe32(v, 4);
    if (!kv::Fits(v, 0, 16) || size < 512 || size < dirStart)
        return EXTENT_INVALID;
    item.size = size;
    return EXTENT_COMPLETE;
}

ExtentReadResult ReadOleExtent(FileTagItem& item, uint64_t w, const uint8_t* window, uint64_t b)
{
    // Reads from the file's start, growing by one block at a time until the
    // allocation tables and the directory are in and the end is known. The
    // tables are parsed again only once the bytes reach the sector the last
    // parse stopped at: each parse reads every table, and a file's tables
    // grow with it.
    struct OleState {
        uint64_t need; // bytes from the start the next parse needs
    };
    OleState st = LoadReaderState<OleState>(item);
    item.cursor = 0;
    uint64_t want = item.readLength;
    if (want == 0)
        want = item.start >= w ? (w + kBlockSectors - item.start) * 512 : kGrowBytes;
    for (;;) {
        ExtentReadResult r;
        const ByteSpan v = item.ViewWindowBytes(w, window, b, want, r);
        if (r != EXTENT_READ_OK) {
            SaveReaderState(item, st);
            return r;
        }
        int type = item.type;
        uint64_t end = 0;
        const bool regionEnd = v.size() < want;
        OleFileResult o = OLE_NEED_DATA;
        if (v.size() >= st.need || regionEnd)
            o = GetOleFileEnd(v, type, end, &st.need);
        if (o == OLE_INVALID)
            return EXTENT_INVALID;
        if (o == OLE_OK && v.size() < end)
            st.need = end; // the tables are read: only the last sector is awaited
        if (o == OLE_OK && v.size() >= end) {
            item.type = type;
            item.size = end;
            ReadFoundFileMeta(item, v.first(size_t(end)));
            return EXTENT_COMPLETE;
        }
        if (regionEnd) {
            // The device ends before the file does.
            item.type = o == OLE_OK ? type : item.type;
            return Truncated(item, v.size());
        }
        want = v.size() + kGrowBytes;
    }
}
