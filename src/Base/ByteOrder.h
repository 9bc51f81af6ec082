// Little- and big-endian fields read from (and written to) a byte span: the
// one byte-order reader of the engine. Every read checks its own bounds and
// gives 0 for a field that does not lie wholly inside the span, so a parser
// of untrusted bytes never touches a byte it has not proved is there; where 0
// is a valid value, test Fits first. A write outside the span does nothing.
// Fixed-width reads are one load; hot loops pass a span whose size the
// compiler can see (a whole sector), and the checks fold away.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace byteorder_detail {
// A fixed-width field as one load (memcpy is how the compiler is told the
// bytes may be unaligned), turned to the wanted order.
template <class T>
inline T Load(ByteSpan b, uint64_t offset, bool bigEndian)
{
    if (!Fits(b, offset, sizeof(T)))
        return 0;
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    if (bigEndian != (std::endian::native == std::endian::big)) {
        if constexpr (sizeof(T) == 2)
            v = __builtin_bswap16(v);
        else if constexpr (sizeof(T) == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
    }
    return v;
}
} // namespace byteorder_detail

inline uint8_t ReadU8(ByteSpan b, uint64_t o) { return o < b.size() ? b[size_t(o)] : 0; }
inline uint16_t ReadLe16(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint16_t>(b, o, false); }
inline uint32_t ReadLe32(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint32_t>(b, o, false); }
inline uint64_t ReadLe64(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint64_t>(b, o, false); }
inline uint16_t ReadBe16(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint16_t>(b, o, true); }
inline uint32_t ReadBe24(ByteSpan b, uint64_t o) { return uint32_t(ReadBeN(b, o, 3)); }
inline uint32_t ReadBe32(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint32_t>(b, o, true); }
inline uint64_t ReadBe64(ByteSpan b, uint64_t o) { return byteorder_detail::Load<uint64_t>(b, o, true); }

// A field in the byte order a file states (TIFF "II"/"MM").
inline uint16_t Read16(ByteSpan b, uint64_t o, bool bigEndian) { return bigEndian ? ReadBe16(b, o) : ReadLe16(b, o); }
inline uint32_t Read32(ByteSpan b, uint64_t o, bool bigEndian) { return bigEndian ? ReadBe32(b, o) : ReadLe32(b, o); }

inline void PutLeN(std::span<uint8_t> b, uint64_t offset, unsigned width, uint64_t v)
{
    if (width > 8 || !Fits(b, offset, width))
        return;
    for (unsigned i = 0; i < width; ++i)
        b[size_t(offset) + i] = uint8_t(v >> (8 * i));
}
inline void PutLe16(std::span<uint8_t> b, uint64_t o, uint16_t v) { PutLeN(b, o, 2, v); }
inline void PutLe32(std::span<uint8_t> b, uint64_t o, uint32_t v) { PutLeN(b, o, 4, v); }
inline void PutLe64(std::span<uint8_t> b, uint64_t o, uint64_t v) { PutLeN(b, o, 8, v); }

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
    return n == 0 || std::memcmp(b.data() + offset, text, n) == 0;
}

} // namespace kv
