// Little-endian field access and the NTFS constants shared by the decoders.
// Every read takes a span and an offset and checks the bounds itself, so a
// decoder never touches a byte it has not proved is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kv::ntfs {

using Bytes = std::span<const uint8_t>;

inline bool Fits(Bytes b, size_t offset, size_t width)
{
    return offset <= b.size() && width <= b.size() - offset;
}
inline uint64_t LeN(Bytes b, size_t offset, size_t width)
{
    uint64_t v = 0;
    if (!Fits(b, offset, width))
        return 0;
    for (size_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
    return v;
}
inline uint8_t Le8(Bytes b, size_t o) { return static_cast<uint8_t>(LeN(b, o, 1)); }
inline uint16_t Le16(Bytes b, size_t o) { return static_cast<uint16_t>(LeN(b, o, 2)); }
inline uint32_t Le32(Bytes b, size_t o) { return static_cast<uint32_t>(LeN(b, o, 4)); }
inline uint64_t Le64(Bytes b, size_t o) { return LeN(b, o, 8); }
inline void PutLe16(std::span<uint8_t> b, size_t o, uint16_t v)
{
    if (o <= b.size() && b.size() - o >= 2) {
        b[o] = static_cast<uint8_t>(v);
        b[o + 1] = static_cast<uint8_t>(v >> 8);
    }
}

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
