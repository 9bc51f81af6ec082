// The small type tests of the preview: which found files are pictures,
// documents or texts, which picture format their bytes show, and which names
// are texts by their extension.
#pragma once

#include <cstdint>

#include "nodestore/FileTypeId.h"
#include "platform/Utf.h"
#include "nodestore/FileTypes.h" // IsPictureType

// File types of the preview's block kinds.
constexpr int kTypeHexView = FT_HEX_VIEW; // PREVIEW_HEX
constexpr int kTypeTextView = FT_TXT;    // PREVIEW_TEXT
constexpr int kTypeTextByName = FT_H;    // an untyped file whose name is a text

// Word, the Office Open XML documents and Excel (not PowerPoint's binary).
int IsDocumentType(int typeId);
// html, txt, xml and the source-code types h to css.
int IsTextType(int typeId);
// The types the preview pane shows as text: documents, archives and texts.
int HasTextPreview(int typeId);
// The picture format of a type id (kv::PictureFormat), 0 for none.
int GetCxImageFormat(int typeId);
// The picture format the first bytes show; 0 when none. Bytes past length
// count as not matching.
int SniffImageFormat(const uint8_t* bytes, uint32_t length);
// 1 when the first bytes are a picture header the thumbnails accept.
int IsImageHeader(const uint8_t* bytes, uint32_t length);
// 1 when the extension (after the last '.', not the first character) is one
// of the text extensions.
int IsTextFileName(WStringView name);
