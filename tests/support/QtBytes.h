// QuickTime / ISO media atoms for tests and fuzz targets that need a moov
// with chosen sample tables: big-endian writers, atoms, full boxes and a
// track of one handler with its sample-to-chunk, size and chunk tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kvtest::atoms {

using Bytes = std::vector<uint8_t>;

inline void Be(Bytes& v, uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        v.push_back(uint8_t(value >> (8 * i)));
}
// One atom: size, type, payload.
inline Bytes Box(const char* type, const Bytes& payload = {})
{
    Bytes b;
    Be(b, payload.size() + 8, 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes v;
    for (const Bytes& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}
// A full box: version and flags, then 32-bit values.
inline Bytes Full(const char* type, std::initializer_list<uint32_t> values)
{
    Bytes p(4, 0);
    for (uint32_t x : values)
        Be(p, x, 4);
    return Box(type, p);
}
inline Bytes Hdlr(const char* kind)
{
    Bytes p(8, 0);
    p.insert(p.end(), kind, kind + 4);
    p.resize(24, 0);
    return Box("hdlr", p);
}
struct Stsc {
    uint32_t first, perChunk;
};
// extra: more atoms of the sample table, in front.
inline Bytes Track(const char* kind, std::vector<Stsc> stsc, std::vector<uint32_t> sizes,
                   std::vector<uint32_t> chunks, const Bytes& extra = {})
{
    std::vector<uint32_t> v = {uint32_t(stsc.size())};
    for (const Stsc& e : stsc)
        v.insert(v.end(), {e.first, e.perChunk, 1});
    Bytes stscBox(4, 0), stszBox(4, 0), stcoBox(4, 0);
    for (uint32_t x : v)
        Be(stscBox, x, 4);
    Be(stszBox, 0, 4);
    Be(stszBox, sizes.size(), 4);
    for (uint32_t x : sizes)
        Be(stszBox, x, 4);
    Be(stcoBox, chunks.size(), 4);
    for (uint32_t x : chunks)
        Be(stcoBox, x, 4);
    const Bytes stbl = Box("stbl", Cat({extra, Box("stsc", stscBox), Box("stsz", stszBox), Box("stco", stcoBox)}));
    return Box("trak", Box("mdia", Cat({Hdlr(kind), Box("minf", stbl)})));
}
// mvhd version 0: creation time, time scale, duration.
inline Bytes Mvhd(uint32_t created, uint32_t scale, uint32_t duration)
{
    return Full("mvhd", {created, 0, scale, duration, 0});
}
// A camera's moov: its header and one video track whose samples (of these
// sizes) lie in one chunk from `firstSample`.
inline Bytes VideoMoov(const std::vector<uint32_t>& sizes, uint32_t firstSample)
{
    return Box("moov", Cat({Mvhd(0, 1000, 1000), Track("vide", {{1, uint32_t(sizes.size())}}, sizes, {firstSample})}));
}
// One H.264 sample as a single NAL unit: its length, a slice header byte and
// a payload without zeros.
inline Bytes NalSample(size_t size, uint8_t seed)
{
    Bytes v;
    Be(v, size - 4, 4);
    v.push_back(0x41);
    for (size_t k = 5; k < size; ++k)
        v.push_back(uint8_t((seed * 31 + k) % 255 + 1));
    return v;
}

} // namespace kvtest::atoms
