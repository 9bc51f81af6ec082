#include "content/PreviewTypes.h"

#include <cstring>

#include "Base/ByteOrder.h"
#include "Base/TextUtil.h"
#include "content/Picture.h"
#include "results/FileTypes.h"

int IsPictureType(int t)
{
    switch (t) {
    case 44: case 45: case 46: case 47: case 48: case 76: case 85: case 132: case 162:
        return 1;
    default:
        return IsPhotoType(t) ? 1 : 0;
    }
}

int IsDocumentType(int t)
{
    return t == 36 || t == 37 || t == 38 || t == 87 || t == 89 ? 1 : 0;
}

int IsTextType(int t)
{
    return t == 79 || t == 161 || t == 163 || (t >= 165 && t <= 171) ? 1 : 0;
}

int HasTextPreview(int t)
{
    return (t >= 36 && t <= 38) || t == 61 || t == 62 || (t >= 79 && t <= 81) || t == 87 || t == 89 ||
                   IsTextType(t)
               ? 1
               : 0;
}

int GetCxImageFormat(int t)
{
    switch (t) {
    case 44: return kv::PIC_PNG;
    case 45: return kv::PIC_GIF;
    case 46: return kv::PIC_JPEG;
    case 47: return kv::PIC_PSD;
    case 48: return kv::PIC_BMP;
    case 49: case 50: case 52: case 92: case 98: case 99: case 100: case 101: case 102: case 103: case 104:
    case 144:
        return kv::PIC_RAW;
    case 51: return kv::PIC_TIFF;
    case 76: case 132: return kv::PIC_WMF;
    case 162: return kv::PIC_ICO;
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
    return (At(b, n, 0, "\0\0\1\0", 4) && n > 5 && b[5] == 0) || At(b, n, 3, "\0\0\1\0", 4);
}

bool MetafileHeader(const uint8_t* b, uint32_t n)
{
    return At(b, n, 0, "\xD7\xCD\xC6\x9A", 4) || At(b, n, 0, "\x01\0\x09\0", 4) || At(b, n, 0, "\x02\0\x09\0", 4) ||
           At(b, n, 41, "EMF", 3);
}

} // namespace

int SniffImageFormat(const uint8_t* b, uint32_t n)
{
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
