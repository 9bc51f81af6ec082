// A whole exFAT volume from the fuzzer's first sectors: the FAT, the bitmap,
// the directory tree of entry sets, every file's runs and the label.
#include <vector>

#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "fuzz/VolumeFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 512)
        return 0;
    SetNodeInsertLimit(kvfuzz::kNodeLimit);
    kvfuzz::PaddedImage image(data, size);
    PartInfo part = kvfuzz::VolumeOf(data, size, FS_EXFAT);
    std::atomic<int> run{0};
    ParseExfatVolume(&run, image, part);
    part.RebuildTree(1);
    std::vector<FileRun> runs;
    for (uint32_t id = 1; id < part.NodeCount(); ++id)
        if (const FileNode* n = part.GetNode(id))
            GetExfatFileRuns(part, *n, runs);
    ReadExfatLabel(image, part);
    ClearExfatDirLbaSet();
    return 0;
}
