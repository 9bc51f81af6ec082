// The text and the author and date properties of Office documents held in
// memory: Word and Excel 97-2003 through the compound-file reader, Office
// Open XML through the in-memory zip reader. Used by the preview (text of a
// found document) and by the naming of carved documents. Every text is
// bounded (at most 16384 characters) and every read stays inside the bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Base/ByteOrder.h"
#include "platform/Utf.h"

struct FoundFileMeta;

// The text a preview shows for a found file of this type: Word (36), Office
// Open XML (37, 38, 89), Excel (87), zip and RAR listings (61, 62). 1 with a
// text.
int ReadDocDetail(int typeId, kv::ByteSpan bytes, WString& text);

int ReadWordText(kv::ByteSpan bytes, WString& text);
// Sheet names and cell texts joined by " | ", until the text is longer than
// maxCharacters.
int ReadExcelText(kv::ByteSpan bytes, WString& text, uint32_t maxCharacters);
int ReadOoxmlText(int typeId, kv::ByteSpan bytes, WString& text);

struct DocProperties {
    WString author, created, lastAuthor, lastSaved;
};
// The summary properties of a compound file; 1 when the stream was found.
int ReadOleSummaryInfo(kv::ByteSpan bytes, DocProperties& props);
// docProps/core.xml of an Office Open XML file; 1 when the member was read.
int ReadOoxmlCoreProps(kv::ByteSpan bytes, DocProperties& props);

// The text runs between tags of the first 0x28000 bytes of XML, joined.
std::string ExtractXmlText(std::string_view xml);
// 5 when the bytes hold a whole zip (its central directory and end record),
// 3 when fewer than 512 bytes are at hand, 6 otherwise.
int CheckZipHeaders(kv::ByteSpan bytes);

// The metadata record of a document carved whole (types 36, 37, 38, 87, 89,
// 90): the last author (else the author), the first words of its text and
// the date of the last save (else of creation). Null when it tells nothing.
FoundFileMeta* ReadDocumentMeta(int typeId, kv::ByteSpan bytes);
