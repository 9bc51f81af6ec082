// One MFT record as it might come off a damaged disk: the fix-up, the record
// decoder and the node it turns into must stay inside the bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ParseFileSystem/ParseNtfs/MftParse.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/Bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kv::ntfs;
    static PartInfo part = [] {
        PartInfo p;
        const auto boot = kvtest::NtfsBootSector({.sectors = 65536});
        std::copy(boot.begin(), boot.end(), p.bootSector);
        return p;
    }();
    for (size_t len : {size_t(1024), size_t(512), size_t(4096)}) {
        std::vector<uint8_t> rec(len, 0);
        std::memcpy(rec.data(), data, std::min(size, len));
        if (size >= 4)
            std::memcpy(rec.data(), "FILE", 4);
        ApplyFixup(std::span<uint8_t>(rec.data(), rec.size()), kMagicFile);
        MftRecordInfo info;
        DecodeMftRecord(Bytes(rec.data(), rec.size()), size > 0x2C ? data[0x2C] : 0, info);
        FileNode node{};
        if (ParseMftRecord(part, Bytes(rec.data(), rec.size()), node, false)) {
            std::vector<NtfsRun> runs;
            kv::ntfs::GetNtfsFileRuns(part, node, runs);
        }
        ClearFileNode(&node);
    }
    return 0;
}
