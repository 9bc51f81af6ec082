// A whole FAT16 or FAT32 volume from the fuzzer's first sectors: the FAT,
// the directory tree with long and deleted names, every file's runs, the
// label and the free space.
#include <vector>

#include "ParseFileSystem/ParseFat/FatParser.h"
#include "fuzz/VolumeFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    // The root-entry count tells the two apart, as detection does.
    const int fs = data[17] == 0 && data[18] == 0 ? FS_FAT32 : FS_FAT16;
    kvfuzz::Volume v(data, size, fs);
    kv::ParseFinds finds;
    ParseFatVolume(&v.run, v.image, v.part, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    std::vector<FileRun> runs;
    for (uint32_t id = 1; id < v.part.NodeCount(); ++id)
        if (const FileNode* n = v.part.GetNode(id))
            GetFatFileRuns(v.part, *n, runs);
    ReadFatLabel(v.image, v.part);
    CountFatFreeSectors(v.part, v.image);
    return 0;
}
