// A whole FAT16 or FAT32 volume from the fuzzer's first sectors: the FAT,
// the directory tree with long and deleted names, the runs of the first
// files, the label and the free space.
#include <vector>

#include "ParseFileSystem/ParseFat/FatParser.h"
#include "fuzz/VolumeFuzz.h"

namespace {

// 4 MiB. The seeds' FATs and directories lie in their first 320 KiB; the
// rest of the volumes they describe reads as zeros, and a larger image only
// lengthens the walks over those zeros (a free-space count, a deleted file's
// run, a FAT the boot sector makes huge) without reaching other code.
constexpr uint64_t kFatImageSectors = 8192;
// Every node's runs go through the same walk: the first ones reach its
// paths, more only add time.
constexpr uint32_t kRunNodes = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    // The root-entry count tells the two apart, as detection does.
    const int fs = data[17] == 0 && data[18] == 0 ? FS_FAT32 : FS_FAT16;
    kvfuzz::Volume v(data, size, fs, kFatImageSectors);
    kv::ParseFinds finds;
    ParseFatVolume(&v.run, v.image, v.part, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    std::vector<FileRun> runs;
    for (uint32_t id = 1, read = 0; id < v.part.NodeCount() && read < kRunNodes; ++id)
        if (const FileNode* n = v.part.GetNode(id)) {
            GetFatFileRuns(v.part, *n, runs);
            ++read;
        }
    ReadFatLabel(v.image, v.part);
    CountFatFreeSectors(v.part, v.image);
    return 0;
}
