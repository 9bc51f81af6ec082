// Hostile bytes through the transport-stream packet walk: every check on
// the input as it is (shorter than a window, too) and at the packet offsets
// a fragment may start at.
#include <cstdlib>

#include "scan/video/MtsPackets.h"

using namespace kv::mts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const kv::ByteSpan all(data, size);
    int32_t first[kTrackedStreams], last[kTrackedStreams];
    CheckStreamStart(all, last);
    for (uint64_t off : {0u, 64u, 128u})
        if (off <= size)
            CheckContinuity(all.subspan(size_t(off)), first, last);
    for (int i = 0; i < kTrackedStreams; ++i)
        first[i] = last[i] = -1;
    const uint32_t ok = ContinuePackets(all, first, last);
    if (ok % kPacketBytes != 0 || ok > size)
        std::abort();
    for (int i = 0; i < kTrackedStreams; ++i)
        if (last[i] < -1 || last[i] > 15)
            std::abort();
    const int64_t s = FindSyncSector(all, size > 0 ? data[0] % 4 : 0);
    if (s >= 0 && uint64_t(s) * 512 + 4 + 2 * kPacketBytes >= size)
        std::abort();
    return 0;
}
