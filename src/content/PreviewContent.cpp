/*
 * Turns a file's bytes into preview or thumbnail content. MakePreview keeps the bytes in its block
 * and picks a decoded picture, document text, decoded text or a hex view; MakeThumbContent keeps
 * no bytes and returns a JPEG thumbnail or text, or null when it has neither. Both first cut the
 * bytes to request.size. Pictures go through DecodePicture with the type's format and then with
 * the bytes' own, and text blocks are built by MakePreviewContentStr, which trims and caps the
 * text.
 */
#include "content/PreviewContent.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "Base/ByteOrder.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"
#include "content/OfficeText.h"
#include "content/PreviewLoader.h"
#include "content/PreviewTypes.h"

namespace {

// Largest thumbnail JPEG kept.
constexpr size_t kMaxThumbJpegBytes = 0x4000000;
constexpr int kThumbQuality = 90;

// Reads 16-bit units in the given order until a zero unit or the end; an odd last byte is ignored,
// so 7 bytes give at most 3 units.
WString UnitsUntilZero(std::span<const uint8_t> bytes, bool bigEndian)
{
    WString out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t u = char16_t(kv::Read16(bytes, i, bigEndian));
        if (u == 0)
            break;
        out.push_back(u);
    }
    return out;
}

std::string_view AsChars(std::span<const uint8_t> bytes)
{
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Every sequence is a lead byte and its continuation bytes, up to four
// bytes (emoji and other characters beyond 16 bits included); a sequence cut by
// the end of the bytes (a read that stopped mid-character) still counts.
bool IsUtf8(std::span<const uint8_t> b)
{
    // Lead bytes are classed by range alone (0x80-0xBF and 0xF5-0xFF fail); the only other test is
    // that each following byte has the form 10xxxxxx.
    for (size_t i = 0; i < b.size();) {
        const uint8_t c = b[i];
        size_t follow;
        if (c < 0x80)
            follow = 0;
        else if (c >= 0xC0 && c <= 0xDF)
            follow = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            follow = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            follow = 3;
        else
            return false;
        // A sequence running past the end finishes the check with true, e.g. E2 82 as the last two
        // bytes: even its present continuation byte is not tested.
        if (i + follow >= b.size() && follow > 0)
            return true;
        for (size_t k = 1; k <= follow; ++k)
            if ((b[i + k] & 0xC0) != 0x80)
                return false;
        i += follow + 1;
    }
    return true;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\r' || c == u'\n'; }

// The text of a document or the listing of an archive, when there is one.
bool DocumentText(int typeId, std::span<const uint8_t> bytes, WString& text)
{
    return ReadDocDetail(typeId, bytes, text) && !text.empty();
}

} // namespace

// Leading spaces and line breaks are stripped only from texts of 10 or more units; the text is
// then cut to kMaxPreviewTextUnits.
std::shared_ptr<PreviewContent> MakePreviewContentStr(uint8_t kind, std::vector<uint8_t> data, WStringView text)
{
    auto block = std::make_shared<PreviewContent>();
    block->kind = kind;
    block->data = std::move(data);
    if (text.size() >= 10) {
        size_t skip = 0;
        while (skip < text.size() && IsBlank(text[skip]))
            ++skip;
        text.remove_prefix(skip);
    }
    size_t keep = std::min(text.size(), kMaxPreviewTextUnits);
    // Applies only when cutting: if the last kept unit is a high surrogate, the cut moves back one
    // unit.
    if (keep < text.size() && keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
        --keep; // never half a surrogate pair
    block->text.assign(text.substr(0, keep));
    return block;
}

// A byte-order mark chooses UTF-8 or UTF-16 in either byte order; without one, bytes that pass
// IsUtf8 are read as UTF-8 and the rest as ANSI.
WString DecodeText(std::span<const uint8_t> b)
{
    if (b.size() > 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        return Utf8ToWide(AsChars(b.subspan(3)));
    if (b.size() > 2 && b[0] == 0xFF && b[1] == 0xFE)
        return UnitsUntilZero(b.subspan(2), false);
    if (b.size() > 2 && b[0] == 0xFE && b[1] == 0xFF)
        return UnitsUntilZero(b.subspan(2), true);
    return IsUtf8(b) ? Utf8ToWide(AsChars(b)) : AnsiToWide(AsChars(b));
}

// Pictures within kThumbSide keep their size; otherwise the longer side becomes kThumbSide and the
// other scales by x = h / w, truncated. With a side of 200, 4000 by 3000 gives x 0.75, so 200 by
// 150.
void ThumbSize(int w, int h, int& tw, int& th)
{
    tw = w;
    th = h;
    if (w <= kThumbSide && h <= kThumbSide)
        return;
    const float x = float(h) / float(w);
    if (x > 1) {
        tw = int(kThumbSide / x);
        th = kThumbSide;
    } else {
        tw = kThumbSide;
        th = int(x * kThumbSide);
    }
    // A very thin picture would get a side of 0, and the whole picture would
    // then be kept as its "thumbnail".
    tw = std::max(tw, 1);
    th = std::max(th, 1);
}

// The target comes from the source size when the decoder recorded one, because the decoded picture
// may already be reduced; a picture already at the target size is copied instead of resampled.
std::vector<uint8_t> ScaleToThumb(const kv::Picture& picture)
{
    if (picture.Empty())
        return {};
    int tw, th;
    ThumbSize(picture.sourceWidth ? picture.sourceWidth : picture.width,
              picture.sourceHeight ? picture.sourceHeight : picture.height, tw, th);
    kv::Picture thumb;
    if (tw == picture.width && th == picture.height)
        thumb = picture;
    else if (!kv::ResamplePicture(picture, tw, th, thumb))
        return {};
    kv::ToOpaqueColour(thumb);
    std::vector<uint8_t> jpeg;
    if (!kv::EncodeJpeg(thumb, kThumbQuality, jpeg) || jpeg.size() > kMaxThumbJpegBytes)
        return {};
    return jpeg;
}

std::vector<uint8_t> DecodeThumbImage(int typeId, std::span<const uint8_t> bytes)
{
    kv::DecodeLimits limits;
    limits.fitSide = kThumbSide;
    kv::Picture picture;
    const int format = GetCxImageFormat(typeId);
    // A file typed by its name may hold another format: the bytes decide then.
    if (!kv::DecodePicture(bytes, format, limits, picture) &&
        (format == kv::PIC_NONE || !kv::DecodePicture(bytes, kv::PIC_NONE, limits, picture)))
        return {};
    return ScaleToThumb(picture);
}

PreviewContentPtr MakePreview(bool readComplete, const PreviewRequest& request, std::vector<uint8_t> data)
{
    if (data.size() > request.size)
        data.resize(size_t(request.size));
    const std::span<const uint8_t> bytes(data);
    const size_t n = bytes.size();
    // A failed read shows a localised message as text; the bytes still go into the block.
    if (!readComplete)
        return MakePreviewContentStr(PREVIEW_TEXT, std::move(data), GetLangText(u"ReadDataFailed"));
    const int type = request.typeId;
    if (IsPictureType(type)) {
        kv::Picture picture;
        kv::DecodeLimits limits;
        limits.fitSide = kPreviewPictureSide;
        const int format = GetCxImageFormat(type);
        // The second try runs only when the first failed with a known format; if it fails too, the
        // block carries an empty picture.
        if (!kv::DecodePicture(bytes, format, limits, picture) && format != kv::PIC_NONE)
            kv::DecodePicture(bytes, kv::PIC_NONE, limits, picture);
        kv::FitPicture(picture, kPreviewPictureSide);
        auto block = MakePreviewContentStr(uint8_t(type), std::move(data), {});
        block->picture = std::move(picture);
        return block;
    }
    WString text;
    if (n >= 1024 && DocumentText(type, bytes, text))
        return MakePreviewContentStr(PREVIEW_TEXT, std::move(data), text);
    // Declared text types decode as text; otherwise ANSI text under 128 KiB, then a UTF-16LE file
    // of at most 1279 bytes with its mark, and anything else is shown as hex.
    if (IsTextType(type))
        text = DecodeText(bytes);
    else if (n < 0x20000 && IsAnsiText(bytes.data(), uint32_t(n)))
        text = AnsiToWide(AsChars(bytes));
    else if (n >= 3 && n <= 1279 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // Units are copied into their own char16_t buffer before IsWideText; n = 7 gives 2 units
        // and drops the odd byte.
        std::vector<char16_t> units((n - 2) / 2);
        std::memcpy(units.data(), bytes.data() + 2, units.size() * 2);
        if (!IsWideText(units.data(), uint32_t(units.size())))
            return MakePreviewContentStr(PREVIEW_HEX, std::move(data), {});
        text = UnitsUntilZero(bytes.subspan(2), false);
    } else {
        return MakePreviewContentStr(PREVIEW_HEX, std::move(data), {});
    }
    return MakePreviewContentStr(PREVIEW_TEXT, std::move(data), text);
}

// Returns null whenever there is no thumbnail; blocks made here never carry the file's bytes.
PreviewContentPtr MakeThumbContent(const PreviewRequest& request, std::span<const uint8_t> bytes)
{
    const size_t n = std::min<size_t>(bytes.size(), request.size);
    bytes = bytes.first(n);
    const int type = request.typeId;
    WString text;
    if (IsPictureType(type)) {
        if (!IsImageHeader(bytes.data(), uint32_t(n)))
            return nullptr;
        std::vector<uint8_t> jpeg = DecodeThumbImage(type, bytes);
        if (jpeg.empty())
            return nullptr;
        auto block = std::make_shared<PreviewContent>();
        block->kind = PREVIEW_IMAGE;
        block->data = std::move(jpeg);
        return block;
    }
    if (IsDocumentType(type)) {
        static const uint32_t kSignatures[] = {0x04034B50, 0x06054B50, 0x30304B50, 0xE011CFD0};
        const uint32_t head = kv::ReadLe32(bytes, 0);
        // Documents need 1024 bytes and a first little-endian 32-bit word from the list before any
        // text is extracted.
        if (n < 1024 || std::find(std::begin(kSignatures), std::end(kSignatures), head) == std::end(kSignatures) ||
            !DocumentText(type, bytes, text))
            return nullptr;
        return MakePreviewContentStr(PREVIEW_TEXT, {}, text);
    }
    if (IsTextType(type))
        return MakePreviewContentStr(PREVIEW_TEXT, {}, DecodeText(bytes));
    // ZIP and RAR files show their listing, with no size minimum.
    if ((type == FT_ZIP || type == FT_RAR) && DocumentText(type, bytes, text))
        return MakePreviewContentStr(PREVIEW_TEXT, {}, text);
    return nullptr;
}
