// Random bytes as exFAT directory runs and as stored keys, through the key
// builder, the cluster-size and heap votes and the rebuild of volumes from
// the keys over the same bytes as a device. Half the inputs get their set
// checksums repaired so the sampled sets and the folder walks are reached.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ParseFileSystem/ParseExfat/ExfatDir.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "nodestore/NodeTable.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanState.h"
#include "scan/rebuild/ExfatKeyGeometry.h"
#include "scan/rebuild/ExfatKeys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        SetNodeInsertLimit(2000);
        return true;
    }();
    (void)once;
    std::vector<uint8_t> img(data, data + size);
    if (size % 2 == 0) {
        for (size_t off = 0; off + 32 <= img.size(); off += 32) {
            uint8_t* e = img.data() + off;
            if ((e[0] & 0x7F) == 0x05 && off + (e[1] + 1u) * 32 <= img.size()) {
                const uint16_t sum = ExfatSetChecksum(e, e[1]);
                e[2] = static_cast<uint8_t>(sum);
                e[3] = static_cast<uint8_t>(sum >> 8);
            }
        }
    }

    // A key per 512-byte run, at its own sector; stored keys from the tail.
    ExfatKeyList keys;
    for (size_t off = 0; off < img.size(); off += 512) {
        ExfatPartKey k;
        MakeExfatPartKey(std::span<const uint8_t>(img).subspan(off, std::min<size_t>(4096, img.size() - off)),
                         off / 512, k);
        keys.push_back(k);
    }
    if (size >= kExfatKeyBytes) {
        ExfatPartKey k;
        DecodeExfatPartKey(std::span<const uint8_t, kExfatKeyBytes>(data + size - kExfatKeyBytes, kExfatKeyBytes), k);
        keys.push_back(k);
        uint8_t again[kExfatKeyBytes];
        EncodeExfatPartKey(k, again);
    }
    // Carved headers from the input's words.
    std::vector<SectorInfo> hits;
    for (size_t off = 0; off + 12 <= size && hits.size() < 64; off += 12) {
        SectorInfo h;
        h.kind = (data[off] & 1) ? FT_JPG : FT_ZIP;
        h.subKind = EXTENT_COMPLETE;
        uint32_t value;
        std::memcpy(&value, data + off + 4, 4);
        h.value = value;
        uint32_t sector;
        std::memcpy(&sector, data + off + 8, 4);
        h.sector = sector % 4096;
        hits.push_back(h);
    }

    std::vector<DirSizeRange> ranges;
    std::vector<ExfatGroup> groups;
    if (SplitExfatKeysByDirSize(keys, ranges) && EstimateExfatHeapStarts(keys, ranges, CollectHeaderHits(hits), groups))
        FixExfatGroupBounds(keys, groups);

    g_ScanRun.finds.Clear();
    kv::MemorySectorSource dev(img);
    PartInfoList parts;
    RunState run{0};
    FindExfatPartsFromKeys(&run, dev, keys, hits, parts);
    g_ScanRun.finds.Clear();
    return 0;
}
