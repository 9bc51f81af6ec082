// Little-endian field access and the NTFS constants shared by the decoders.
// Fields are read with the engine's one bounds-checked reader
// (Base/ByteOrder.h): every read takes a span and an offset and checks the
// bounds itself, so a decoder never touches a byte it has not proved is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Base/ByteOrder.h"

namespace kv::ntfs {

using Bytes = ByteSpan;

// The short names the NTFS decoders read fields by.
inline uint64_t LeN(Bytes b, size_t offset, size_t width) { return width > 8 ? 0 : ReadLeN(b, offset, unsigned(width)); }
inline uint8_t Le8(Bytes b, size_t o) { return ReadU8(b, o); }
inline uint16_t Le16(Bytes b, size_t o) { return ReadLe16(b, o); }
inline uint32_t Le32(Bytes b, size_t o) { return ReadLe32(b, o); }
inline uint64_t Le64(Bytes b, size_t o) { return ReadLe64(b, o); }

// Magic numbers of the multi-sector structures, as read little-endian.
inline constexpr uint32_t kMagicFile = 0x454C4946; // "FILE"
inline constexpr uint32_t kMagicIndx = 0x58444E49; // "INDX"

// Attribute types acted on.
enum AttrType : uint32_t {
    ATTR_STANDARD_INFORMATION = 0x10,
    ATTR_ATTRIBUTE_LIST = 0x20,
    ATTR_FILE_NAME = 0x30,
    ATTR_VOLUME_NAME = 0x60,
    ATTR_DATA = 0x80,
    ATTR_INDEX_ROOT = 0x90,
    ATTR_INDEX_ALLOCATION = 0xA0,
    ATTR_END = 0xFFFFFFFF,
};

// Attribute header flags (u16 at +0x0C).
inline constexpr uint16_t kAttrCompressed = 0x0001;
inline constexpr uint16_t kAttrEncrypted = 0x4000;
inline constexpr uint16_t kAttrSparse = 0x8000;

// $FILE_NAME namespaces.
enum FileNameSpace : uint8_t { NS_POSIX = 0, NS_WIN32 = 1, NS_DOS = 2, NS_WIN32_DOS = 3 };

// Well-known record numbers.
inline constexpr uint32_t kRecMft = 0, kRecMftMirr = 1, kRecLogFile = 2, kRecVolume = 3, kRecBitmap = 6,
                          kRecRoot = 5;

// A sparse run is placed 2^44 clusters past the running position, where every
// sector read returns zeros.
inline constexpr uint64_t kSparseClusterOffset = 0x100000000000ull;

// The low 48 bits of a file reference are the record number.
inline uint64_t RefRecord(uint64_t ref) { return ref & 0xFFFFFFFFFFFFull; }

} // namespace kv::ntfs
