// The small type tests of the preview: which found files are pictures,
// documents or texts, which picture format their bytes show, and which names
// are texts by their extension.
#pragma once

#include <cstdint>

#include "platform/Utf.h"

// File types of the preview's block kinds.
constexpr int kTypeHexView = 151;  // PREVIEW_HEX
constexpr int kTypeTextView = 161; // PREVIEW_TEXT
constexpr int kTypeTextByName = 165; // an untyped file whose name is a text

// Picture types 44-48, 76, 85, 132, 162 and every photo type.
int IsPictureType(int typeId);
// Word, the Office Open XML documents and Excel: 36, 37, 38, 87, 89.
int IsDocumentType(int typeId);
// 79, 161, 163 and 165-171.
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
