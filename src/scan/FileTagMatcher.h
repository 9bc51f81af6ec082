// The header-signature matcher: from the first bytes of one 512-byte sector,
// the type of a file that begins there, or a FAT32 table / exFAT directory
// sector whose extent the scan measures.
#pragma once

#include <cstdint>

// sector: 512 bytes. type: preset to FILE_TYPE_UNKNOWN by the caller, written
// only on a match. Returns 1 exactly when a type was written.
int MatchFileTag(const uint8_t* sector, int& type, uint64_t lba);
// 1 when the eight bytes are one of the DWG version tags.
int IsDwgVersionTag(const uint8_t* eight);

namespace kv::scan {
// The file-header tests alone (no structure tests): a type or
// FILE_TYPE_UNKNOWN. MatchHeaderTable evaluates the table row by row in its
// order; MatchHeaderFast dispatches on the first byte and gives the same
// answer for every sector.
int MatchHeaderTable(const uint8_t* sector);
int MatchHeaderFast(const uint8_t* sector);
// A run of consecutive exFAT directory sectors gives one hit; a new scan
// starts without a remembered sector.
void ResetFileTagMatcher();
} // namespace kv::scan
