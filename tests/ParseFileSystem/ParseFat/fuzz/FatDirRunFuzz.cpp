// Random directory runs into the FAT entry walk, with the same bytes as the
// volume's FAT: names, nodes and chains must stay in bounds and terminate.
#include "ParseFileSystem/ParseFat/FatParser.h"

#include "Base/MemAlloc.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    PartInfo part;
    uint8_t* b = part.bootSector;
    const bool fat32 = size > 0 && (data[0] & 1);
    b[13] = 1;          // one sector per cluster
    b[14] = 1;          // reserved
    b[16] = 1;          // one FAT
    b[17] = fat32 ? 0 : 16;
    b[22] = 1;          // FAT sectors
    b[32] = 200;        // total sectors
    b[44] = 2;          // FAT32 root cluster
    part.sectorCount = 200;
    part.fileSystem = fat32 ? FS_FAT32 : FS_FAT16;
    part.InitNodeTable();
    NodeTable& tree = part.Tree();
    if (size > 0) {
        tree.fatCopy = static_cast<uint8_t*>(AllocMem(size, TAG_NODE_FAT_COPY));
        std::memcpy(tree.fatCopy, data, size);
        tree.fatBytes = size;
    }
    AddFatDirEntries(part, std::span<const uint8_t>(data, size), NODE_ID_ROOT, 1);
    std::vector<FileRun> runs;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        GetFatFileRuns(part, id, runs);
    WString name;
    uint32_t count = 0;
    for (size_t first = 0; first * 32 < size; ++first)
        ReadFatLongName(std::span<const uint8_t>(data, size), first, name, count);
    // The bytes as a whole small volume: boot sector, FAT, root, clusters.
    std::vector<uint8_t> volume(200 * 512, 0);
    std::memcpy(volume.data(), b, 512);
    std::memcpy(volume.data() + 512, data, std::min<size_t>(size, volume.size() - 512));
    kv::MemorySectorSource src(volume);
    PartInfo whole = part;
    std::atomic<int> run{0};
    kv::ParseFinds finds;
    ParseFatVolume(&run, src, whole, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    return 0;
}
