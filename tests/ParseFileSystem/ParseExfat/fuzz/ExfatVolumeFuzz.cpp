// A whole exFAT volume from the fuzzer's first sectors: the FAT, the bitmap,
// the directory tree of entry sets, every file's runs and the label.
#include <vector>

#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "fuzz/VolumeFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    kvfuzz::Volume v(data, size, FS_EXFAT);
    kv::ParseFinds finds;
    ParseExfatVolume(&v.run, v.image, v.part, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    v.part.RebuildTree(1);
    std::vector<FileRun> runs;
    for (uint32_t id = 1; id < v.part.NodeCount(); ++id)
        if (const FileNode* n = v.part.GetNode(id))
            GetExfatFileRuns(v.part, *n, runs);
    ReadExfatLabel(v.image, v.part);
    return 0;
}
