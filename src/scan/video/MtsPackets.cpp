/*
 * Walks 192-byte packets, reading each one's PID and continuity counter after its 4-byte prefix,
 * and checks that the counters of the four tracked streams run on without a gap. CheckStreamStart
 * and CheckContinuity reset the counter arrays and judge one window. ContinuePackets carries on
 * from the caller's arrays, so those arrays hold state between calls. FindSyncSector finds where
 * packets begin.
 */
#include "scan/video/MtsPackets.h"

namespace kv::mts {

namespace {
constexpr uint8_t kSync = 0x47;

// The transport packet begins at at+4, so its PID is the low 13 bits of bytes 5-6 and its counter
// is the low nibble of byte 7.
uint16_t Pid(ByteSpan p, uint64_t at) { return uint16_t(ReadBe16(p, at + 5) & 0x1FFF); }
int32_t Counter(ByteSpan p, uint64_t at) { return ReadU8(p, at + 7) & 0x0F; }
bool HasSync(ByteSpan p, uint64_t at) { return Fits(p, at + 4, 1) && p[size_t(at + 4)] == kSync; }

void Unseen(int32_t c[kTrackedStreams])
{
    for (int i = 0; i < kTrackedStreams; ++i)
        c[i] = -1;
}
} // namespace

int TrackedStream(uint16_t pid)
{
    switch (pid) {
    case 0x0000: return 0;
    case 0x1011: return 1;
    case 0x1100: return 2;
    case 0x1200: return 3;
    default: return -1;
    }
}

bool CheckStreamStart(ByteSpan w, int32_t last[kTrackedStreams])
{
    if (!Fits(w, 0, kWindowBytes) || w[0] > 1 || ReadBe32(w, 4) != 0x47400010u)
        return false;
    Unseen(last);
    for (uint64_t at = 0; at < kWindowBytes; at += kPacketBytes) {
        if (!HasSync(w, at))
            return false;
        const int s = TrackedStream(Pid(w, at));
        if (s < 0)
            continue;
        const int32_t c = Counter(w, at);
        // A stream seen for the first time must start at counter 0; after that, 15 may only be
        // followed by 0.
        if (last[s] < 0 ? c != 0 : !Follows(last[s], c))
            return false;
        last[s] = c;
    }
    return true;
}

bool CheckContinuity(ByteSpan p, int32_t first[kTrackedStreams], int32_t last[kTrackedStreams])
{
    if (!Fits(p, 0, kWindowBytes) || !HasSync(p, 0) || !HasSync(p, kPacketBytes))
        return false;
    Unseen(first);
    Unseen(last);
    return ContinuePackets(p, first, last) == kWindowBytes;
}

uint32_t ContinuePackets(ByteSpan p, int32_t first[kTrackedStreams], int32_t last[kTrackedStreams])
{
    uint32_t at = 0;
    for (; at < kWindowBytes && Fits(p, at, kPacketBytes); at += kPacketBytes) {
        if (!HasSync(p, at))
            break;
        const int s = TrackedStream(Pid(p, at));
        if (s < 0)
            continue;
        const int32_t c = Counter(p, at);
        // Unlike the start check, a stream seen for the first time may begin at any counter.
        if (last[s] >= 0 && !Follows(last[s], c))
            break;
        if (first[s] < 0)
            first[s] = c;
        last[s] = c;
    }
    // at is the offset of the first packet rejected: a break in the third packet returns 384.
    return at;
}

int64_t FindSyncSector(ByteSpan b, uint64_t from)
{
    const uint64_t sectors = b.size() / 512;
    for (uint64_t s = from; s < sectors; ++s)
        for (uint64_t o : {4u, 68u, 132u}) {
            const uint64_t at = s * 512 + o;
            // The Fits check on the third sync byte also covers the other two, which lie lower.
            if (Fits(b, at + 2 * kPacketBytes, 1) && b[size_t(at)] == kSync && b[size_t(at + kPacketBytes)] == kSync &&
                b[size_t(at + 2 * kPacketBytes)] == kSync)
                return int64_t(s);
        }
    return -1;
}

} // namespace kv::mts
