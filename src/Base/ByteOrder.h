// Little- and big-endian fields read from a byte span. Every read checks its
// own bounds and gives 0 for a field that does not lie wholly inside the
// span, so a parser of untrusted bytes never touches a byte it has not
// proved is there; where 0 is a valid value, test Fits first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

using ByteSpan = std::span<const uint8_t>;

// Whether width bytes at offset lie inside the span (no overflow for any
// offset).
inline bool Fits(ByteSpan b, uint64_t offset, uint64_t width)
{
    return offset <= b.size() && width <= b.size() - offset;
}

inline uint64_t ReadLeN(ByteSpan b, uint64_t offset, unsigned width)
{
    if (width > 8 || !Fits(b, offset, width))
        return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v |= uint64_t(b[size_t(offset) + i]) << (8 * i);
    return v;
}

inline uint64_t ReadBeN(ByteSpan b, uint64_t offset, unsigned width)
{
    if (width > 8 || !Fits(b, offset, width))
        return 0;
    uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i)
        v = v << 8 | b[size_t(offset) + i];
    return v;
}

inline uint8_t ReadU8(ByteSpan b, uint64_t o) { return uint8_t(ReadLeN(b, o, 1)); }
inline uint16_t ReadLe16(ByteSpan b, uint64_t o) { return uint16_t(ReadLeN(b, o, 2)); }
inline uint32_t ReadLe32(ByteSpan b, uint64_t o) { return uint32_t(ReadLeN(b, o, 4)); }
inline uint64_t ReadLe64(ByteSpan b, uint64_t o) { return ReadLeN(b, o, 8); }
inline uint16_t ReadBe16(ByteSpan b, uint64_t o) { return uint16_t(ReadBeN(b, o, 2)); }
inline uint32_t ReadBe24(ByteSpan b, uint64_t o) { return uint32_t(ReadBeN(b, o, 3)); }
inline uint32_t ReadBe32(ByteSpan b, uint64_t o) { return uint32_t(ReadBeN(b, o, 4)); }
inline uint64_t ReadBe64(ByteSpan b, uint64_t o) { return ReadBeN(b, o, 8); }

// A field in the byte order a file states (TIFF "II"/"MM").
inline uint16_t Read16(ByteSpan b, uint64_t o, bool bigEndian) { return bigEndian ? ReadBe16(b, o) : ReadLe16(b, o); }
inline uint32_t Read32(ByteSpan b, uint64_t o, bool bigEndian) { return bigEndian ? ReadBe32(b, o) : ReadLe32(b, o); }

// The bytes at offset, when width of them lie inside the span; empty
// otherwise.
inline ByteSpan SubSpan(ByteSpan b, uint64_t offset, uint64_t width)
{
    return Fits(b, offset, width) ? b.subspan(size_t(offset), size_t(width)) : ByteSpan();
}

// Whether the bytes at offset equal n bytes of text (bounds checked).
inline bool HasBytes(ByteSpan b, uint64_t offset, const void* text, size_t n)
{
    if (!Fits(b, offset, n))
        return false;
    const auto* t = static_cast<const uint8_t*>(text);
    for (size_t i = 0; i < n; ++i)
        if (b[size_t(offset) + i] != t[i])
            return false;
    return true;
}

} // namespace kv
