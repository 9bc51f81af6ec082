/*
 * Builds and reads the fixed-layout detail record of a carved file and turns it into a display
 * name. Text goes into the record's char16_t fields cut to fit and zero-terminated (CopyCut), and
 * comes back up to the first zero or the field's end (FieldText). NameFoundFile joins the fields
 * before the start-sector name, and calls InitFileFormats first because the extension comes from
 * g_ScanTypeNames.
 */
#include "results/FoundFileMeta.h"

#include <cstdio>

#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "nodestore/FileTypes.h"

namespace {

constexpr uint16_t kMemTagFoundFileMeta = 403;

// units must be at least 1. The text is cut to units-1 characters so the terminator always fits;
// the 11 given for date keeps at most 10.
void CopyCut(char16_t* field, size_t units, const WString& text)
{
    const size_t n = text.size() < units - 1 ? text.size() : units - 1;
    for (size_t i = 0; i < n; ++i)
        field[i] = text[i];
    field[n] = 0;
}

// A field with no zero is read to its last unit, so a full saved field cannot run past its array.
WString FieldText(const char16_t* field, size_t units)
{
    size_t n = 0;
    while (n < units && field[n] != 0)
        ++n;
    return WString(field, n);
}

} // namespace

bool CarriesFoundFileMeta(int type)
{
    switch (type) {
    case FT_DOC: case FT_DOCX: case FT_XLSX: case FT_XLS: case FT_PPTX: case FT_PPT: case FT_MP3:
        return true;
    default:
        return IsPhotoType(type) != 0;
    }
}

FoundFileMeta* MakeFileMetaInfo(WString primary, WString secondary, WString detail, WString date)
{
    TrimBlanks(primary);
    TrimBlanks(secondary);
    TrimBlanks(detail);
    TrimBlanks(date);
    // When primary is empty but other text is present, the secondary text is stored in both the
    // primary and secondary fields.
    if (primary.empty()) {
        if (secondary.empty() && detail.empty() && date.empty())
            return nullptr;
        primary = secondary;
    }
    auto* m = static_cast<FoundFileMeta*>(AllocMem(sizeof(FoundFileMeta), kMemTagFoundFileMeta));
    CopyCut(m->primary, 32, primary);
    CopyCut(m->secondary, 32, secondary);
    CopyCut(m->detail, 64, detail);
    CopyCut(m->date, 11, date);
    return m;
}

int MakeSafeNamePart(WString& text, char16_t out[49])
{
    // Example: "a  b" with two blanks yields "a b". A leading blank is still written once, because
    // the skip needs a character already in out.
    if (text.size() > 128)
        text.resize(128);
    for (char16_t& c : text)
        if (kv::IsUnsafeNameChar(c))
            c = u'_';
    size_t n = 0;
    for (size_t i = 0; i < text.size() && n < 48; ++i) {
        if (text[i] == u' ' && n > 0 && out[n - 1] == u' ')
            continue;
        out[n++] = text[i];
    }
    out[n] = 0;
    return n > 0 ? 1 : 0;
}

int NameFoundFile(int type, uint64_t startSector, const FoundFileMeta* meta, WString& name, bool truncated)
{
    char buf[40];
    // Forty bytes hold 16 hex digits, "_truncated." and the terminator.
    std::snprintf(buf, sizeof buf, truncated ? "%llx_truncated." : "%llx.",
                  static_cast<unsigned long long>(startSector));
    WString base = kv::W(buf);
    InitFileFormats();
    // A type code out of range leaves the base ending in the dot.
    if (type >= 0 && type <= FILE_TYPE_LAST && size_t(type) < g_ScanTypeNames.size())
        base += g_ScanTypeNames[size_t(type)];
    name.clear();
    // Parts appear in the order primary, secondary, date, detail, and only detail is trimmed here.
    // Example: primary "Ann", detail "Hello", type 46 at sector 0x1f40 gives
    // "Ann__Hello__1f40.jpg".
    if (meta && CarriesFoundFileMeta(type)) {
        WString detail = FieldText(meta->detail, 64);
        TrimBlanks(detail);
        for (const WString& part : {FieldText(meta->primary, 32), FieldText(meta->secondary, 32),
                                    FieldText(meta->date, 12), detail}) {
            if (part.empty())
                continue;
            name += part;
            name += u"__";
        }
        // Only the record part is made fit for a name; the hex and extension are appended after.
        for (char16_t& c : name)
            if (kv::IsUnsafeNameChar(c))
                c = u'_';
    }
    name += base;
    return 1;
}
