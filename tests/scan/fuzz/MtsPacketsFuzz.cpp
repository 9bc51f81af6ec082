// Hostile bytes through the transport-stream packet walk. The input is read
// twice: as it is (every check on spans shorter than a window, too), and as
// a recording it describes, one byte a packet: which stream the packet
// belongs to, whether its counter skips and whether its sync byte or time
// stamp is damaged. That recording is framed as the camcorder writes it
// (time stamp, sync byte, header) over a window and more, behind a few lead
// bytes, so the walks meet whole windows of packets in every run; where the
// input ends, the packets go on unbroken. A recording without damage must
// pass every check.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "scan/video/MtsPackets.h"

using kv::ByteSpan;
using namespace kv::mts;

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

constexpr uint16_t kPids[] = {0x0000, 0x1011, 0x1100, 0x1200};

struct Recording {
    std::vector<uint8_t> bytes;
    uint64_t lead = 0;
    bool damaged = false; // in the first window
};

// Descriptor bits: 0-1 the tracked stream, 2 another stream instead, 3 a
// counter that skips, 4-7 how far; a damaged sync byte when bits 4-7 are all
// set without a skip.
Recording Frame(const uint8_t* data, size_t size)
{
    Recording r;
    size_t at = 0;
    auto next = [&](uint8_t fallback) { return at < size ? data[at++] : fallback; };
    const uint8_t shape = next(0);
    r.lead = (shape % 3) * 64;
    const uint8_t firstStamp = next(0);
    const size_t packets = kWindowPackets + next(0) % 64;
    r.bytes.assign(r.lead + packets * kPacketBytes, 0);
    uint8_t payload[kPacketBytes - 8];
    for (size_t i = 0; i < sizeof payload; ++i)
        payload[i] = uint8_t(0xA5 ^ (i + 8));
    int counter[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < packets; ++k) {
        // The first packet is the table; where the input ends, the streams
        // take turns unbroken.
        const uint8_t d = k == 0 ? 0 : next(uint8_t(k % 4));
        uint8_t* p = r.bytes.data() + r.lead + k * kPacketBytes;
        p[0] = k == 0 ? firstStamp : uint8_t(k >> 16);
        p[1] = uint8_t(k >> 8);
        p[2] = uint8_t(k);
        const bool skip = d & 8;
        const bool badSync = !skip && (d >> 4) == 0xF;
        p[4] = badSync ? 0x46 : 0x47;
        int c = 0;
        uint16_t pid = 0;
        if (d & 4) {
            pid = uint16_t(0x0100 + (d >> 4));
        } else {
            const int s = d & 3;
            pid = kPids[s];
            counter[s] = (counter[s] + (skip ? 1 + (d >> 4) % 15 : 0)) % 16;
            c = counter[s];
            counter[s] = (counter[s] + 1) % 16;
        }
        p[5] = uint8_t((k == 0 ? 0x40 : 0) | pid >> 8);
        p[6] = uint8_t(pid);
        p[7] = uint8_t(0x10 | c);
        std::memcpy(p + 8, payload, sizeof payload);
        if (k < kWindowPackets && (skip || badSync || (k == 0 && firstStamp > 1)))
            r.damaged = true;
    }
    return r;
}

void Walk(ByteSpan all, bool whole)
{
    int32_t first[kTrackedStreams], last[kTrackedStreams];
    const bool start = CheckStreamStart(all, last);
    Check(!whole || start);
    for (uint64_t off : {0u, 64u, 128u})
        if (off <= all.size())
            CheckContinuity(all.subspan(size_t(off)), first, last);
    for (int i = 0; i < kTrackedStreams; ++i)
        first[i] = last[i] = -1;
    const uint32_t ok = ContinuePackets(all, first, last);
    Check(ok % kPacketBytes == 0 && ok <= all.size());
    Check(!whole || ok == kWindowBytes);
    for (int i = 0; i < kTrackedStreams; ++i)
        Check(last[i] >= -1 && last[i] <= 15);
    // A fragment going on from the first window's counters.
    if (start && all.size() > kWindowBytes)
        Check(ContinuePackets(all.subspan(kWindowBytes), first, last) <= all.size() - kWindowBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Walk(ByteSpan(data, size), false);
    const int64_t s = FindSyncSector(ByteSpan(data, size), size > 0 ? data[0] % 4 : 0);
    Check(s < 0 || uint64_t(s) * 512 + 4 + 2 * kPacketBytes < size);

    const Recording r = Frame(data, size);
    const ByteSpan framed(r.bytes);
    Walk(framed.subspan(size_t(r.lead)), !r.damaged);
    // The sync search from the card's sectors: the packets begin at byte
    // 4 + lead of the first.
    const int64_t sector = FindSyncSector(framed, size > 1 ? data[1] % 8 : 0);
    Check(sector < 0 || uint64_t(sector) * 512 + 4 + 2 * kPacketBytes < framed.size());
    if (!r.damaged && (size < 2 || data[1] % 8 == 0))
        Check(sector == 0);
    return 0;
}
