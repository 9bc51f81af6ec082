// Hostile bytes as MFT records found by the scan: the key build (which must
// never write into the scanned block), then the run search, the cluster-size
// estimate, the early-read grouping and the volume-start vote over hits that
// carry those keys.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/MemAlloc.h"
#include "scan/rebuild/LostNtfs.h"
#include "scan/rebuild/MftHits.h"

namespace {
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v)
{
    std::memcpy(&b[at], &v, sizeof v);
}

// A usable record ($STANDARD_INFORMATION, a named $FILE_NAME, a non-resident
// $DATA, an $INDEX_ALLOCATION), so that mutations reach every step.
std::vector<uint8_t> TemplateRecord()
{
    std::vector<uint8_t> r(1024, 0);
    std::memcpy(r.data(), "FILE", 4);
    Put<uint16_t>(r, 0x14, 0x38);
    Put<uint16_t>(r, 0x16, 3);
    Put<uint32_t>(r, 0x38, 0x10);
    Put<uint32_t>(r, 0x3C, 0x60);
    Put<uint32_t>(r, 0x48, 0x48);
    Put<uint16_t>(r, 0x4C, 0x18);
    size_t at = 0x98;
    Put<uint32_t>(r, at, 0x30);
    Put<uint32_t>(r, at + 4, 0x68);
    Put<uint32_t>(r, at + 0x10, 0x4A);
    Put<uint16_t>(r, at + 0x14, 0x18);
    Put<uint64_t>(r, at + 0x18, 5);
    r[at + 0x58] = 4;
    r[at + 0x59] = 1;
    std::memcpy(&r[at + 0x5A], u"name", 8);
    at += 0x68;
    Put<uint32_t>(r, at, 0x80);
    Put<uint32_t>(r, at + 4, 0x48);
    r[at + 8] = 1;
    Put<uint16_t>(r, at + 0x20, 0x40);
    Put<uint64_t>(r, at + 0x28, 8192);
    Put<uint64_t>(r, at + 0x30, 5000);
    const uint8_t pairs[] = {0x21, 0x02, 0x34, 0x12};
    std::memcpy(&r[at + 0x40], pairs, sizeof pairs);
    at += 0x48;
    Put<uint32_t>(r, at, 0xA0);
    Put<uint32_t>(r, at + 4, 0x48);
    r[at + 8] = 1;
    Put<uint16_t>(r, at + 0x20, 0x40);
    Put<uint32_t>(r, at + 0x48, 0xFFFFFFFF);
    return r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    // Up to 4 records of 1024 bytes; the block they lie in is the input.
    std::vector<uint8_t> block(data + 8, data + size);
    block.resize(std::max<size_t>(1024, (block.size() + 1023) / 1024 * 1024));
    if (data[4] & 2) {
        // The input overlays template records from an offset it chooses.
        static const std::vector<uint8_t> tmpl = TemplateRecord();
        const size_t from = (size_t(data[5]) | size_t(data[6]) << 8) % 1024;
        std::vector<uint8_t> records;
        for (size_t off = 0; off < block.size(); off += 1024)
            records.insert(records.end(), tmpl.begin(), tmpl.end());
        for (size_t i = 0; i + from < records.size() && 8 + i < size; ++i)
            records[from + i] = data[8 + i];
        block.swap(records);
    }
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
