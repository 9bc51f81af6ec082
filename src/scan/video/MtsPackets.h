// The packet walk of camcorder transport streams (192-byte packets: a 4-byte
// time-stamp prefix, then a 188-byte transport packet with its sync byte
// 0x47). Four streams are followed by their continuity counters: the
// program association table and the video, audio and graphics streams of a
// recording (PIDs 0x0000, 0x1011, 0x1100, 0x1200). Every check reads only
// inside the span it is given.
#pragma once

#include <cstdint>

#include "Base/ByteOrder.h"

namespace kv::mts {

constexpr uint32_t kPacketBytes = 192;
constexpr uint32_t kWindowPackets = 2048;
constexpr uint32_t kWindowBytes = kPacketBytes * kWindowPackets; // 0x60000
constexpr int kTrackedStreams = 4;

// 0-3 for a tracked PID, else -1.
int TrackedStream(uint16_t pid);
// Counter b follows a (an unseen a, -1, is followed by 0).
inline bool Follows(int32_t a, int32_t b) { return b == (a + 1) % 16; }

// A recording's first window: the prefix starts with 0 or 1, the first
// packet is the table (47 40 00 10), and every tracked stream starts at
// counter 0 and runs on without a gap through 2048 packets. last gets the
// counters after it (-1 for a stream not seen).
bool CheckStreamStart(ByteSpan window, int32_t last[kTrackedStreams]);
// 2048 packets from the start of packets with sync bytes and unbroken
// counters; first and last get each stream's first and last counter.
bool CheckContinuity(ByteSpan packets, int32_t first[kTrackedStreams], int32_t last[kTrackedStreams]);
// An open fragment going on: the bytes of whole packets from the start that
// keep the sync and continue the counters in last (which it moves on; a
// stream seen for the first time sets first too). kWindowBytes when the
// whole window continues; fewer packets when the span is shorter.
uint32_t ContinuePackets(ByteSpan packets, int32_t first[kTrackedStreams], int32_t last[kTrackedStreams]);
// The first sector (index from the span's start, at or after fromSector)
// where three sync bytes lie 192 bytes apart from byte 4, 68 or 132; -1
// when none does. Bytes past the span never count.
int64_t FindSyncSector(ByteSpan bytes, uint64_t fromSector);

} // namespace kv::mts
