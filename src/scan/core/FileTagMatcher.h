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

// MatchFileTag in two steps, so that the sectors of a block can be tested on
// several threads and the hits taken in sector order on one. The first step
// reads only the sector: a type (Type), the first sector of an exFAT root
// directory (ExfatRoot), or a sector of exFAT directory entries (ExfatSet),
// whose hit depends on the sector before. The second step keeps the
// remembered sector of the run and gives what MatchFileTag gives.
enum class TagMatch : uint8_t { None, Type, ExfatRoot, ExfatSet };
TagMatch MatchFileTagAlone(const uint8_t* sector, int& type);
int TakeTagMatch(TagMatch match, int matchedType, uint64_t lba, int& type);
} // namespace kv::scan
