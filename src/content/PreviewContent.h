// What the preview shows of a found file, decided from its bytes on the
// preview worker: the picture (decoded there, never on the interface
// thread), a document's text or an archive's listing, a plain text, or a hex
// dump; and the small JPEG picture or text snippet of the thumbnail list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "content/Picture.h"
#include "nodestore/FileTypeId.h"
#include "platform/Utf.h"

// Kinds of a content block besides the picture types themselves.
enum PreviewKind : uint8_t {
    PREVIEW_IMAGE = FT_JPG, // thumbnails: a JPEG
    PREVIEW_HEX = FT_HEX_VIEW,
    PREVIEW_TEXT = FT_TXT,
};

// At most 8192 text units are kept.
constexpr size_t kMaxPreviewTextUnits = 0x4000 / 2;
// The thumbnail's bound in each direction.
constexpr int kThumbSide = 118;
// The preview window never shows more pixels than this on a side; larger
// pictures are decoded reduced.
constexpr int kPreviewPictureSide = 4096;

// One block of content, written once on the worker and then only read.
struct PreviewContent {
    uint8_t kind = PREVIEW_HEX; // PreviewKind, or the file's picture type
    std::vector<uint8_t> data;  // the file's bytes (a thumbnail: its JPEG)
    WString text;
    kv::Picture picture;        // a previewed picture, decoded; empty when it did not decode
};
using PreviewContentPtr = std::shared_ptr<const PreviewContent>;

struct PreviewRequest;

// A block with the text trimmed (leading blanks and line ends of a text of
// ten or more units) and cut to kMaxPreviewTextUnits.
std::shared_ptr<PreviewContent> MakePreviewContentStr(uint8_t kind, std::vector<uint8_t> data, WStringView text);

// The content of a show request from its bytes (at most the request's size
// are kept).
PreviewContentPtr MakePreview(bool readComplete, const PreviewRequest& request, std::vector<uint8_t> bytes);
// The thumbnail content of a request's bytes; null when none can be made.
PreviewContentPtr MakeThumbContent(const PreviewRequest& request, std::span<const uint8_t> bytes);

// The text of a plain text file: UTF-8 or UTF-16 (either byte order) with
// a mark, UTF-8 without one when every sequence is valid, else the legacy
// code page.
WString DecodeText(std::span<const uint8_t> bytes);
// A thumbnail JPEG of picture bytes of the request's type; empty when the
// bytes do not decode.
std::vector<uint8_t> DecodeThumbImage(int typeId, std::span<const uint8_t> bytes);
// The thumbnail size of a picture of w x h (fits into 118 x 118, each side
// at least 1 pixel).
void ThumbSize(int w, int h, int& tw, int& th);
// Scales to the thumbnail size and encodes (grey stays grey) at quality 90.
std::vector<uint8_t> ScaleToThumb(const kv::Picture& picture);
