// LZNT1, the compression of NTFS compressed attributes: a compression unit
// (16 clusters) is a string of chunks that each expand to at most 4096 bytes.
// A chunk is a 16-bit header (bits 0-11 the chunk's length - 3, bits 12-14
// the signature 3, bit 15 set when the body is compressed) and a body of
// tagged groups: a tag byte, then per bit a literal byte (0) or a 16-bit
// back reference (1) whose split between distance and length depends on how
// far into the chunk it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

// Expands the chunks of `in` into `out`, each chunk at the next 4096-byte
// boundary; what the chunks do not fill is zero. The chunks end at a zero
// header, at the end of `in` or when out is full. Returns the bytes the
// chunks gave (the end of the last one); false in *ok when a chunk is
// damaged, with the reason in *why: a header without the signature, a chunk
// reaching past `in`, a back reference before the chunk's start, a chunk
// expanding past 4096 bytes. What came before the damage is kept.
size_t Lznt1Decompress(Bytes in, std::span<uint8_t> out, bool* ok = nullptr, const char** why = nullptr);

// One compression unit's allocated clusters into out (the unit's size), as
// the content readers expand it: null when it expands, else why not; the
// bytes the chunks gave in expanded. Clusters that hold no chunk at all are
// damage (a unit of zeros is stored as a hole).
const char* Lznt1ExpandUnit(std::span<const uint8_t> packed, std::span<uint8_t> out, size_t& expanded);

} // namespace kv::ntfs
