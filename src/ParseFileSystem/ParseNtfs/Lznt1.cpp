#include "ParseFileSystem/ParseNtfs/Lznt1.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kv::ntfs {
namespace {

constexpr size_t kChunk = 4096;
constexpr uint16_t kSignatureMask = 0x7000;
constexpr uint16_t kSignature = 0x3000;
constexpr uint16_t kCompressedChunk = 0x8000;

// Copies len bytes from distance back before d: a copy that overlaps what it
// writes repeats the last `back` bytes, so it goes in steps that each read
// only what is written already, doubling as the pattern grows.
inline void CopyBack(uint8_t* d, size_t back, size_t len)
{
    const uint8_t* s = d - back;
    if (back >= len) {
        std::memcpy(d, s, len);
    } else if (back == 1) {
        std::memset(d, s[0], len);
    } else {
        size_t done = 0;
        while (done < len) {
            const size_t n = std::min(done + back, len - done);
            std::memcpy(d + done, s, n);
            done += n;
        }
    }
}

// Expands one compressed chunk body [s, sEnd) into [dst, dEnd), at most
// 4096 bytes; the bytes written in produced. Null, or why the body is
// damaged. Copies may write up to 16 bytes past what they produce while
// outEnd leaves room: the caller zeroes what no chunk fills.
const char* ExpandChunk(const uint8_t* s, const uint8_t* sEnd, uint8_t* dst, uint8_t* dEnd, const uint8_t* outEnd,
                        size_t& produced)
{
    uint8_t* d = dst;
    const char* why = nullptr;
    while (s < sEnd) {
        unsigned tags = *s++;
        // Eight literals in a row are the common case of little redundancy.
        if (tags == 0 && sEnd - s >= 8 && dEnd - d >= 8) {
            std::memcpy(d, s, 8);
            s += 8;
            d += 8;
            continue;
        }
        for (unsigned bit = 0; bit < 8 && s < sEnd; ++bit, tags >>= 1) {
            if (!(tags & 1)) {
                if (d >= dEnd) {
                    why = "a chunk expands past 4096 bytes";
                    goto done;
                }
                *d++ = *s++;
                continue;
            }
            if (sEnd - s < 2) {
                why = "a chunk ends inside a back reference";
                goto done;
            }
            const unsigned token = unsigned(s[0]) | unsigned(s[1]) << 8;
            s += 2;
            // The distance takes as many bits as the position needs (at
            // least 4), the length the rest of the 16.
            const size_t pos = size_t(d - dst);
            const unsigned distBits = pos > 16 ? unsigned(std::bit_width(pos - 1)) : 4;
            const size_t back = (token >> (16 - distBits)) + 1;
            const size_t len = (token & (0xFFFFu >> distBits)) + 3;
            if (back > pos) {
                why = "a back reference points before the start of its chunk";
                goto done;
            }
            if (len > size_t(dEnd - d)) {
                why = "a chunk expands past 4096 bytes";
                goto done;
            }
            const uint8_t* m = d - back;
            uint8_t* const e = d + len;
            if (back >= 16 && size_t(outEnd - d) >= len + 16) {
                // Each piece reads only what is written already.
                do {
                    std::memcpy(d, m, 16);
                    d += 16;
                    m += 16;
                } while (d < e);
            } else {
                CopyBack(d, back, len);
            }
            d = e;
        }
    }
done:
    produced = size_t(d - dst);
    return why;
}

} // namespace

size_t Lznt1Decompress(Bytes in, std::span<uint8_t> out, bool* ok, const char** why)
{
    const char* damage = nullptr;
    size_t ip = 0, op = 0, end = 0;
    while (ip + 2 <= in.size() && op < out.size()) {
        const uint16_t h = Le16(in, ip);
        if (h == 0)
            break;
        if ((h & kSignatureMask) != kSignature) {
            damage = "a chunk header is damaged";
            break;
        }
        const size_t len = (h & 0x0FFF) + 1;
        ip += 2;
        if (len > in.size() - ip) {
            damage = "a chunk reaches past the unit's data";
            break;
        }
        const size_t room = std::min(kChunk, out.size() - op);
        size_t produced = 0;
        if (h & kCompressedChunk) {
            uint8_t* const dst = out.data() + op;
            damage = ExpandChunk(in.data() + ip, in.data() + ip + len, dst, dst + room, out.data() + out.size(),
                                 produced);
        } else {
            produced = std::min(len, room);
            std::memcpy(out.data() + op, in.data() + ip, produced);
        }
        ip += len;
        // A chunk that gives less than 4096 bytes is followed by zeros.
        std::memset(out.data() + op + produced, 0, room - produced);
        end = op + produced;
        op += room;
        if (damage)
            break;
    }
    std::memset(out.data() + std::min(op, out.size()), 0, out.size() - std::min(op, out.size()));
    if (ok)
        *ok = damage == nullptr;
    if (why)
        *why = damage;
    return end;
}

const char* Lznt1ExpandUnit(std::span<const uint8_t> packed, std::span<uint8_t> out, size_t& expanded)
{
    const char* why = nullptr;
    bool ok = true;
    expanded = Lznt1Decompress(Bytes(packed.data(), packed.size()), out, &ok, &why);
    if (!ok)
        return why;
    return expanded == 0 ? "its clusters hold no compressed data" : nullptr;
}

} // namespace kv::ntfs
