// LZNT1, the compression of NTFS compressed attributes: a compression unit
// (16 clusters) is a string of chunks that each expand to at most 4096 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ParseFileSystem/ParseNtfs/NtfsLayout.h"

namespace kv::ntfs {

// Expands the chunks of `in` into `out` (zero-filled first). A chunk that
// expands to less than 4096 bytes is followed by zeros up to the next 4096
// boundary. Returns the bytes produced; false in *ok when a chunk is damaged
// (its header or a back reference points outside what was produced), and
// what came before it is kept.
size_t Lznt1Decompress(Bytes in, std::span<uint8_t> out, bool* ok = nullptr);

} // namespace kv::ntfs
