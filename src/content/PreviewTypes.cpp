/*
 * Sorts file type ids into document, text and text-preview groups, and maps picture types to the
 * decoder formats of kv::Picture. It also recognises picture formats from a file's leading bytes:
 * SniffImageFormat picks one format, while IsImageHeader gives a broader yes or no. IsTextFileName
 * decides by extension whether an untyped name is text.
 */
#include "content/PreviewTypes.h"

#include <cstring>

#include "Base/ByteOrder.h"
#include "Base/TextUtil.h"
#include "content/Picture.h"
#include "nodestore/FileTypes.h"

int IsDocumentType(int t)
{
    return t == FT_DOC || t == FT_DOCX || t == FT_XLSX || t == FT_XLS || t == FT_PPTX ? 1 : 0;
}

int IsTextType(int t)
{
    // Every id from FT_H through FT_CSS inclusive counts as text, as do the HTML, plain text and
    // XML types.
    return t == FT_HTML || t == FT_TXT || t == FT_XML || (t >= FT_H && t <= FT_CSS) ? 1 : 0;
}

int HasTextPreview(int t)
{
    // Documents, archives and the DSW and SLN types show text, as does every text type.
    return t == FT_DOC || t == FT_DOCX || t == FT_XLSX || t == FT_ZIP || t == FT_RAR || t == FT_HTML ||
                   t == FT_DSW || t == FT_SLN || t == FT_XLS || t == FT_PPTX || IsTextType(t)
               ? 1
               : 0;
}

int GetCxImageFormat(int t)
{
    switch (t) {
    case FT_PNG: return kv::PIC_PNG;
    case FT_GIF: return kv::PIC_GIF;
    case FT_JPG: return kv::PIC_JPEG;
    case FT_PSD: return kv::PIC_PSD;
    case FT_BMP: return kv::PIC_BMP;
    // All these raw camera types share one decoder format, and both metafile types map to PIC_WMF.
    // Any other type maps to PIC_NONE.
    case FT_CR2: case FT_RAW: case FT_DNG: case FT_NEF: case FT_PEF: case FT_CRW: case FT_X3F: case FT_SR2:
    case FT_MEF: case FT_ARW: case FT_ORF: case FT_RAF:
        return kv::PIC_RAW;
    case FT_TIF: return kv::PIC_TIFF;
    case FT_WMF: case FT_EMF: return kv::PIC_WMF;
    case FT_ICO: return kv::PIC_ICO;
    default: return kv::PIC_NONE;
    }
}

namespace {

bool At(const uint8_t* b, uint32_t n, uint32_t offset, const char* sig, uint32_t len)
{
    return kv::HasBytes(kv::ByteSpan(b, n), offset, sig, len);
}

bool IconHeader(const uint8_t* b, uint32_t n)
{
    // The first form needs byte 5 to be zero as well. The second form looks for the same four
    // bytes at offset 3.
    return (At(b, n, 0, "\0\0\1\0", 4) && n > 5 && b[5] == 0) || At(b, n, 3, "\0\0\1\0", 4);
}

bool MetafileHeader(const uint8_t* b, uint32_t n)
{
    // Any of three signatures at the start matches, or "EMF" at offset 41.
    return At(b, n, 0, "\xD7\xCD\xC6\x9A", 4) || At(b, n, 0, "\x01\0\x09\0", 4) || At(b, n, 0, "\x02\0\x09\0", 4) ||
           At(b, n, 41, "EMF", 3);
}

} // namespace

int SniffImageFormat(const uint8_t* b, uint32_t n)
{
    // The checks run in a fixed order and the first match wins. No check returns PIC_RAW, so raw
    // camera bytes yield PIC_NONE here.
    if (!b)
        return kv::PIC_NONE;
    if (At(b, n, 0, "\xFF\xD8", 2))
        return kv::PIC_JPEG;
    if (At(b, n, 0, "BM", 2))
        return kv::PIC_BMP;
    if (At(b, n, 0, "\x89PNG", 4))
        return kv::PIC_PNG;
    if (At(b, n, 0, "GIF8", 4))
        return kv::PIC_GIF;
    if (At(b, n, 0, "II*\0", 4) || At(b, n, 0, "MM\0*", 4))
        return kv::PIC_TIFF;
    if (IconHeader(b, n))
        return kv::PIC_ICO;
    if (At(b, n, 0, "8BPS", 4))
        return kv::PIC_PSD;
    if (MetafileHeader(b, n))
        return kv::PIC_WMF;
    return kv::PIC_NONE;
}

int IsImageHeader(const uint8_t* b, uint32_t n)
{
    if (!b)
        return 0;
    // This is looser than SniffImageFormat. It accepts "II" or "MM" alone without the TIFF marker,
    // "FUJI", RIFF with "anih" at offset 12, and a signature with "Mac " at offset 8.
    return At(b, n, 0, "\xFF\xD8", 2) || (At(b, n, 0, "\0\x05\x16\x07", 4) && At(b, n, 8, "Mac ", 4)) ||
                   At(b, n, 0, "BM", 2) || At(b, n, 0, "\x89PNG", 4) || At(b, n, 0, "GIF8", 4) ||
                   At(b, n, 0, "II", 2) || At(b, n, 0, "MM", 2) || At(b, n, 0, "FUJI", 4) || IconHeader(b, n) ||
                   At(b, n, 0, "8BPS", 4) || MetafileHeader(b, n) ||
                   (At(b, n, 0, "RIFF", 4) && At(b, n, 12, "anih", 4))
               ? 1
               : 0;
}

int IsTextFileName(WStringView name)
{
    static const char16_t* const kTextFileExts[] = {u"txt", u"h",   u"c",   u"cpp", u"cc",  u"cxx",
                                                    u"php", u"xml", u"wxml", u"htm", u"html", u"lua",
                                                    u"js",  u"css", u"inf", u"ini", u"json", u"log"};
    // The extension is the part after the last dot, compared without regard to case. "notes.TXT"
    // gives 1 and "a.b.cpp" gives 1, while ".log" has its dot at position 0 and gives 0.
    if (name.size() < 2)
        return 0;
    const size_t dot = name.rfind(u'.');
    if (dot == WStringView::npos || dot == 0)
        return 0;
    const WStringView ext = name.substr(dot + 1);
    for (const char16_t* e : kTextFileExts)
        if (IsSameTextNoCase(ext, e))
            return 1;
    return 0;
}
