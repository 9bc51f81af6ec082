#include "ParseFileSystem/ParseNtfs/Lznt1.h"

#include <algorithm>
#include <cstring>

namespace kv::ntfs {
namespace {
constexpr size_t kChunk = 4096;

// Expands one compressed chunk body; returns false on a bad back reference.
bool ExpandChunk(Bytes src, std::span<uint8_t> dst, size_t& produced)
{
    size_t sp = 0, dp = 0;
    while (sp < src.size() && dp < dst.size()) {
        const uint8_t tags = src[sp++];
        for (int bit = 0; bit < 8 && sp < src.size() && dp < dst.size(); ++bit) {
            if (!(tags & (1u << bit))) {
                dst[dp++] = src[sp++];
                continue;
            }
            if (sp + 2 > src.size())
                return false;
            const uint16_t token = Le16(src, sp);
            sp += 2;
            unsigned lenBits = 12;
            for (size_t i = dp - 1; dp > 0 && i >= 0x10; i >>= 1)
                --lenBits;
            const size_t back = (token >> lenBits) + 1;
            size_t len = (token & ((1u << lenBits) - 1)) + 3;
            if (back > dp)
                return false;
            len = std::min(len, dst.size() - dp);
            for (size_t i = 0; i < len; ++i, ++dp)
                dst[dp] = dst[dp - back]; // overlapping copies repeat bytes
        }
    }
    produced = dp;
    return true;
}

} // namespace

size_t Lznt1Decompress(Bytes in, std::span<uint8_t> out, bool* ok)
{
    std::fill(out.begin(), out.end(), uint8_t{0});
    size_t ip = 0, op = 0;
    bool good = true;
    while (ip + 2 <= in.size() && op < out.size()) {
        const uint16_t h = Le16(in, ip);
        if (h == 0)
            break;
        const size_t len = (h & 0x0FFF) + 1;
        ip += 2;
        if (len > in.size() - ip) {
            good = false;
            break;
        }
        const Bytes body = in.subspan(ip, len);
        ip += len;
        std::span<uint8_t> dst = out.subspan(op, std::min(kChunk, out.size() - op));
        size_t produced = 0;
        if (h & 0x8000) {
            if (!ExpandChunk(body, dst, produced)) {
                good = false;
                break;
            }
        } else {
            produced = std::min(body.size(), dst.size());
            std::memcpy(dst.data(), body.data(), produced);
        }
        op += produced;
        if (ip + 2 <= in.size() && (in[ip] | in[ip + 1]) != 0 && op % kChunk)
            op = std::min(out.size(), op + (kChunk - op % kChunk));
    }
    if (ok)
        *ok = good;
    return op;
}

} // namespace kv::ntfs
