// A whole NTFS volume from the fuzzer's first sectors: the table walk,
// extension records and attribute lists, the tree, every file's runs, the
// first bytes of its data, the label and the allocation bitmap.
#include <vector>

#include "ParseFileSystem/ParseNtfs/NtfsBitmap.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "fuzz/VolumeFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kv::ntfs;
    if (size < 512)
        return 0;
    kvfuzz::Volume v(data, size, FS_NTFS);
    kv::ParseFinds finds;
    ParseNtfsVolume(&v.run, v.part, v.image, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    std::vector<NtfsRun> runs;
    std::vector<uint8_t> head(65536);
    for (uint32_t id = 1; id < v.part.NodeCount(); ++id) {
        FileNode* n = v.part.GetNode(id, 1);
        if (!n || n->IsDir())
            continue;
        GetNtfsFileRuns(v.image, v.part, *n, runs);
        const uint64_t fileSize = n->size; // packed field: read by value
        const size_t want = size_t(std::min<uint64_t>(fileSize, head.size()));
        ReadNtfsStream(v.image, v.part, *n, 0, std::span<uint8_t>(head.data(), want));
    }
    ReadNtfsLabel(v.image, v.part);
    std::vector<uint8_t> bitmap;
    LoadNtfsBitmap(nullptr, v.image, v.part, bitmap);
    return 0;
}
