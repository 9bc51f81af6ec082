// Hostile bytes as MFT records found by the scan: the key build (which must
// never write into the scanned block), then the run search, the cluster-size
// estimate, the early-read grouping and the volume-start vote over hits that
// carry those keys.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/MemAlloc.h"
#include "scan/LostNtfs.h"
#include "scan/MftHits.h"
#include "scan/ScanSeams.h"

namespace {
void Check(bool ok)
{
    if (!ok)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    // Up to 4 records of 1024 bytes; the block they lie in is the input.
    std::vector<uint8_t> block(data + 8, data + size);
    block.resize(std::max<size_t>(1024, (block.size() + 1023) / 1024 * 1024));
    if (data[4] & 1)
        // Record headers, so that random inputs reach the attribute walk.
        for (size_t off = 0; off + 1024 <= block.size(); off += 1024) {
            std::memcpy(&block[off], "FILE\x30\x00\x03\x00", 8);
            block[off + 0x14] = 0x38;
            block[off + 0x15] = 0;
        }
    const std::vector<uint8_t> untouched = block;
    static const ScanSnapshot scan;
    std::vector<SectorInfo> keys;
    for (size_t off = 0; off + 1024 <= block.size() && keys.size() < 4; off += 1024) {
        SectorInfo e;
        e.kind = STRUCT_FILE_RECORD;
        e.sector = off / 512;
        e.detail = reinterpret_cast<uintptr_t>(AllocMem(kMftRecordKeyBytes, kMemTagScanDetail));
        if (BuildMftRecordKey(scan, e, int(off / 512), block.data() + off)) {
            MftKeyView k;
            Check(ReadMftKey(e, k));
            Check(k.nameChars <= 255 && k.pairBytes <= 1023);
            if (k.name)
                Check(k.name[k.nameChars] == 0);
            keys.push_back(e);
        } else {
            FreeMftRecordKey(reinterpret_cast<void*>(uintptr_t(e.detail)));
        }
    }
    Check(block == untouched);

    // Hits sharing those keys, at sectors the input's head spreads out.
    std::vector<SectorInfo> hits;
    if (!keys.empty()) {
        const size_t count = 40 + data[0] % 100;
        uint64_t sector = uint64_t(data[1]) << (data[2] % 40);
        for (size_t i = 0; i < count; ++i) {
            SectorInfo h = keys[i % keys.size()];
            h.sector = sector;
            sector += (data[3 + i % 5] & 3) ? 2 : 2 + (data[3 + i % 5] >> 2);
            hits.push_back(h);
        }
    }
    std::vector<SectorInfo> run;
    uint32_t cursor = 0;
    while (NextMftRun(hits, run, cursor)) {
        Check(run.size() > 50 && cursor <= hits.size());
        uint32_t spc = 0;
        if (EstimateClusterSize(run, spc))
            Check(spc != 0);
    }
    Check(cursor == hits.size());
    for (uint64_t s : BootSectorsFromMftHits(hits))
        (void)s;

    VolumeStartVote vote;
    for (size_t i = 0; i + 8 <= size && i < 15 * 8; i += 8) {
        uint64_t candidate;
        std::memcpy(&candidate, data + i, 8);
        candidate %= 4;
        const uint64_t given = candidate;
        if (vote.Add(candidate))
            Check(vote.Calls() >= 3 && (vote.Calls() >= 10 || candidate == given || vote.Calls() == 5));
    }
    for (SectorInfo& e : keys)
        FreeMftRecordKey(reinterpret_cast<void*>(uintptr_t(e.detail)));
    return 0;
}
