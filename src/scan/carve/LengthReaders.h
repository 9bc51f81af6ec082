// The length readers of the carved-file formats: each finds where a file
// that starts at its item's header ends, from the file's own structure, and
// follows the reader protocol of ExtentEngine.h. They read the window in
// place (FileTagItem::ViewWindowBytes) and bound every field they use by the
// bytes they were given, so hostile bytes end a walk, never the scan.
#pragma once

#include <cstdint>
#include <cstring>

#include "Base/ByteOrder.h"
#include "nodestore/FileTypeId.h"
#include "platform/Utf.h"
#include "scan/core/ExtentEngine.h"

// Registers every reader below with the dispatcher (done once by the engine).
void RegisterFormatExtentReaders();

#define KV_EXTENT_READER(name) \
    ExtentReadResult name(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes)

// Archives and documents.
KV_EXTENT_READER(ReadZipExtent); // 37, 38, 61, 89, 118
KV_EXTENT_READER(ReadRarExtent); // 62
KV_EXTENT_READER(ReadChmExtent); // 39
KV_EXTENT_READER(ReadHlpExtent); // 41
KV_EXTENT_READER(ReadOleExtent); // 36
// Pictures, camera raw and drawings.
KV_EXTENT_READER(ReadBmpExtent);  // 48
KV_EXTENT_READER(ReadJpegExtent); // 46
KV_EXTENT_READER(ReadTiffExtent); // 51, retyped to a camera-raw type
KV_EXTENT_READER(ReadEpsExtent);  // 146
KV_EXTENT_READER(ReadDwgExtent);  // 75
// Audio and video.
KV_EXTENT_READER(ReadFlvExtent);    // 64
KV_EXTENT_READER(ReadMkvExtent);    // 86
KV_EXTENT_READER(ReadMpegPsExtent); // 82
KV_EXTENT_READER(ReadRiffExtent);   // 147, retyped to wav, avi, ani or cdr
KV_EXTENT_READER(ReadRmExtent);     // 66
KV_EXTENT_READER(ReadAsfExtent);    // 108
KV_EXTENT_READER(ReadMp3Extent);    // 54

#undef KV_EXTENT_READER

// The extent reader of the carved QuickTime family (67-69, 71, 72, 150):
// walks the top-level atoms until one cannot continue the file (size 0, a
// type that is not letters and digits, a second `moov` or `mdat`); the file
// is whole when it held a `moov` and an `mdat`.
ExtentReadResult ReadQtExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                              uint64_t windowBytes);

// The byte length of the MPEG audio frame whose header is the 4 bytes given
// (0 when the header is not valid).
uint32_t GetMp3FrameSize(const uint8_t header[4]);
// The end of a DWG drawing's sections from its first bytes, 0 when its
// section table is not valid.
uint64_t IsDwgSectionTable(kv::ByteSpan bytes);
// The camera-raw type of a TIFF-based file by its maker text.
int SetRawTypeByMaker(const WString& make);
// The details of a document carved complete (author, date, first words), as
// the item's detail; bytes are the file's from its first byte on. Other
// types are left alone.
void ReadFoundFileMeta(FileTagItem& item, kv::ByteSpan bytes);

// Reader state kept in FileTagItem::readerState.
template <class T>
T LoadReaderState(const FileTagItem& item)
{
    static_assert(sizeof(T) <= sizeof(item.readerState));
    T t;
    std::memcpy(&t, item.readerState, sizeof t);
    return t;
}
template <class T>
void SaveReaderState(FileTagItem& item, const T& t)
{
    static_assert(sizeof(T) <= sizeof(item.readerState));
    std::memcpy(item.readerState, &t, sizeof t);
}
