// Random entry-set runs as the root directory of a small exFAT volume whose
// FAT comes from the same bytes; half the inputs get their set checksums
// repaired so the walk reaches the nodes, folders and chains behind them.
#include "ParseFileSystem/ParseExfat/ExfatParser.h"

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t kSectors = 160;
    std::vector<uint8_t> img(kSectors * 512, 0);
    uint8_t* b = img.data();
    const uint64_t length = kSectors;
    std::memcpy(b + 72, &length, 8);
    b[80] = 8;   // FAT offset
    b[84] = 1;   // FAT length
    b[88] = 16;  // heap offset
    b[92] = 140; // clusters
    b[96] = 2;   // root cluster
    b[108] = 9;
    b[109] = static_cast<uint8_t>(size % 3);
    // The input is the heap from the root directory on, and also the FAT, so
    // short inputs reach the walk and their bytes drive the chains.
    std::memcpy(b + 16 * 512, data, std::min<size_t>(size, img.size() - 16 * 512));
    std::memcpy(b + 8 * 512, data, std::min<size_t>(size, 512));
    if (size % 2 == 0) {
        for (size_t off = 16 * 512; off + 32 <= img.size(); off += 32) {
            uint8_t* e = img.data() + off;
            if ((e[0] & 0x7F) == 0x05 && off + (e[1] + 1u) * 32 <= img.size()) {
                const uint16_t sum = ExfatSetChecksum(e, e[1]);
                e[2] = static_cast<uint8_t>(sum);
                e[3] = static_cast<uint8_t>(sum >> 8);
            }
        }
    }
    for (size_t off = 0; off + 512 <= size; off += 512)
        for (int slot = 0; slot < 17; slot += 3)
            CheckExfatEntrySets(data + off, slot);

    kv::MemorySectorSource src(img);
    PartInfo part;
    std::memcpy(part.bootSector, b, 512);
    part.sectorCount = kSectors;
    part.fileSystem = FS_EXFAT;
    part.InitNodeTable();
    std::atomic<int> run{0};
    kv::ParseFinds finds;
    ParseExfatVolume(&run, src, part, kv::ParseEnv::From(kv::EngineOptions{}, &finds));
    std::vector<FileRun> runs;
    for (uint32_t id = NODE_ID_FIRST; id < part.NodeCount(); ++id)
        GetExfatFileRuns(part, id, runs);
    // Rebuild mode over the same heap as a loose directory.
    PartInfo loose = part;
    loose.tree = std::make_shared<NodeTable>();
    loose.InitNodeTable();
    WalkExfatDir(&run, src, loose, std::span<const uint8_t>(img.data() + 16 * 512, 4096), NODE_ID_ROOT,
                 EXFAT_REBUILD_MODE, &finds);
    ReadExfatLabel(src, part);
    CheckExfatBootAt(src, {b, 512}, 0);
    return 0;
}
