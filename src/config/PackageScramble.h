// The resource package is stored with every whole little-endian 16-bit unit
// combined by exclusive-or with one mask; a last odd byte stays plain. The
// same operation scrambles and descrambles. Shared with the packing tool.
// This only hides the archive from casual tools; the size and MD5 checks are
// what detect damage.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline void ScramblePackage(uint8_t* data, size_t size, uint16_t mask)
{
    const uint8_t lo = uint8_t(mask & 0xFF);
    const uint8_t hi = uint8_t(mask >> 8);
    for (size_t i = 0; i + 1 < size; i += 2) {
        data[i] ^= lo;
        data[i + 1] ^= hi;
    }
}

} // namespace kv
