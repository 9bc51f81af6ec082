// Random sectors through the signature matcher and the per-sector classifier.
// The dispatch on byte 0 must give the table's answer for every input, and
// classifying a block that ends in the input's sectors must stay inside the
// block (ASan) and keep its entries in sector order.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/EngineSetup.h"
#include "scan/ScanRun.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/SectorInfoStore.h"

namespace {
// Signature starts that random bytes would rarely hit, laid over the input.
const char* const kHeads[] = {"%PDF-1.", "GIF89a", "MThd", "MZ", "From:", "ISc(", "IIRO", "ID3\x03", "<?xml",
                              "l ve", "Micr", "RIFF", "Rar!\x1A\x07", ".RMF", "FLV\x01", "AC1015", "8BPS",
                              "BM", "\xFF\xD8\xFF\xE0", "\xEF\xBB\xBF", "\r\n<html", "FILE0", "INDX(",
                              "\xEB\x52\x90NTFS    ", "\x85\x02", "\x83\x01", "\xF8\xFF\xFF\x0F\xFF\xFF\xFF\x0F",
                              "EFI PART"};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ReadRingBlock* block = [] {
        InstallEngine();
        ReadRingBlock* b = AllocReadRingBlock();
        b->firstLba = 16384;
        return b;
    }();
    uint8_t sector[512] = {};
    std::memcpy(sector, data, size < 512 ? size : 512);
    if (size > 0 && data[0] < sizeof kHeads / sizeof kHeads[0] * 4 && data[0] % 4 == 0) {
        const char* h = kHeads[data[0] / 4];
        std::memcpy(sector, h, std::strlen(h));
    }
    if (kv::scan::MatchHeaderFast(sector) != kv::scan::MatchHeaderTable(sector))
        std::abort();
    int type = FILE_TYPE_UNKNOWN;
    const int r = MatchFileTag(sector, type, size);
    if ((r == 1) != (type != FILE_TYPE_UNKNOWN))
        std::abort();

    // The input's sectors at the end of the block (the first one patched).
    const size_t sectors = size / 512 > 8 ? 8 : (size / 512 ? size / 512 : 1);
    uint8_t* tail = block->data + kBlockBytes - sectors * 512;
    std::memcpy(tail, sector, 512);
    if (sectors > 1)
        std::memcpy(tail + 512, data + 512, (sectors - 1) * 512);
    DeepScanProgress progress;
    std::vector<SectorInfo> entries;
    int mftHits = 0;
    ScanRunState rs{RUN_STATE_RUN};
    static const ScanSnapshot scan;
    HandNewReadData(rs, progress, scan, *block, entries, mftHits);
    for (size_t i = 1; i < entries.size(); ++i)
        if (entries[i].sector <= entries[i - 1].sector)
            std::abort();
    for (SectorInfo& e : entries)
        FreeSectorInfo(e);
    std::memset(tail, 0, sectors * 512);
    return 0;
}
