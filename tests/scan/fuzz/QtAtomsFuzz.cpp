// Hostile bytes through the QuickTime atom walks: the moov parse and the
// check that a moov holds together directly, and the carved-file and moov
// extent readers on a window.
#include "../ReaderFuzz.h"
#include "scan/core/QtAtoms.h"
#include "scan/core/VideoFrag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kv::qt::MoovInfo info;
    kv::qt::MoovHoldsTogether(kv::ByteSpan(data, size), size > 0 ? uint64_t(data[0]) << 16 : 0);
    if (kv::qt::ParseMoov(kv::ByteSpan(data, size), info)) {
        readerfuzz::Check(info.sampleOffsets.size() == info.sampleSizes.size());
        readerfuzz::Check(info.sampleOffsets.size() >= 5 && info.sampleOffsets.size() <= kv::qt::kMaxSamples);
    }
    static const readerfuzz::Target kTargets[] = {
        {67, "\x00\x00\x00\x18" "ftypqt  ", 12},
        {72, "\x00\x00\x00\x20" "ftypisom", 12},
        {VIDEO_MOOV, "", 0},
    };
    if (size > 0 && data[0] % 3 == 2) {
        // The moov reader frees its record with the entry's own free.
        static const bool wired = (InstallEngine(), true);
        (void)wired;
        std::vector<uint8_t> bytes(data + 1, data + size);
        bytes.resize((bytes.size() + 511) / 512 * 512);
        FileTagItem item;
        item.type = VIDEO_MOOV;
        item.start = 1000;
        if (item.ReadExtent(1000, bytes.data(), bytes.size()) == EXTENT_COMPLETE) {
            SectorInfo e;
            e.kind = VIDEO_MOOV;
            e.subKind = EXTENT_COMPLETE;
            e.detail = item.detail;
            FreeVideoFragDetail(e);
        }
        return 0;
    }
    readerfuzz::RunReader(kTargets, 2, data, size);
    return 0;
}
