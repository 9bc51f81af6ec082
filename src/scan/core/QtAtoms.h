// QuickTime / ISO media atoms (MOV, MP4, M4V, 3GP, M4A): the headers that
// the carving walks to find where a file ends, and the parse of a `moov` atom
// down to the file offset of every video sample, the key by which the video
// fragment scan puts a camera clip back together.
//
// Every walk is bounded by its parent and the bytes given: an atom smaller
// than its header or larger than what holds it ends the level, nesting stops
// at kMaxAtomDepth, and table counts are checked against their atom (and
// capped) before anything is allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "Base/ByteOrder.h"

namespace kv::qt {

constexpr uint32_t kMaxAtomDepth = 16;
// A `moov` of this size or more is not parsed.
constexpr uint32_t kMaxMoovBytes = 0x2000000;
// No track keeps more samples than this (a day of 30 fps video is 2.6 M).
constexpr uint32_t kMaxSamples = 1u << 22;

constexpr uint32_t FourCc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint8_t(s[3]);
}

struct AtomHeader {
    uint64_t size = 0;        // whole atom, header included
    uint32_t type = 0;
    uint32_t headerBytes = 0; // 8, or 16 with a 64-bit size
};

// Four ASCII letters or digits.
bool IsKnownAtomType(uint32_t type);
// The header at the start of bytes (8 bytes, 16 for a 64-bit size): false
// when it cannot start an atom (size 0, a size below its header, a type
// that is not letters and digits, bytes missing).
bool ReadAtomHeader(ByteSpan bytes, AtomHeader& out);

// What a `moov` tells about its first video track.
struct MoovInfo {
    uint32_t creationTime = 0;     // seconds since 1904 (UTC); 0 = none
    uint32_t durationSeconds = 0;
    std::vector<uint32_t> sampleOffsets; // file offset of every video sample
    std::vector<uint32_t> sampleSizes;
};
// Parses a whole `moov` atom (header included). Tables are those of one
// track at a time: a sound track before the video track leaves nothing
// behind. True when a video track gave at least 5 sample offsets, one per
// sample size.
bool ParseMoov(ByteSpan moov, MoovInfo& out);

// Whether a moov read from one place holds together as a file of fileBytes
// bytes writes it: the atoms of every container (the tracks, their sample
// tables, the user data and its metadata list) fill it exactly and the
// sample tables are as long as their counts and agree on the samples, with
// chunk offsets rising inside the file, sample sizes and sync samples that
// fit. Bytes of another piece of the card, where the file broke inside its
// moov, fail this.
bool MoovHoldsTogether(ByteSpan moov, uint64_t fileBytes);

// The Unix time of a creation time (0 stays 0).
int64_t CreationTimeToUnix(uint32_t seconds1904);

} // namespace kv::qt
