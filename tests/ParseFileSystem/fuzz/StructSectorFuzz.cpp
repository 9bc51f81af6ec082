// Random sectors into the structure recognisers, and random disks into the
// partition-table reader: nothing may read out of bounds or loop.
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsDetect.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/PartTable.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every whole sector of the input through the per-sector recognisers.
    for (size_t off = 0; off + 512 <= size; off += 512) {
        std::span<const uint8_t> s(data + off, 512);
        int kind = 0;
        GetStructSectorKind(off / 512, s, kind, ((off / 512) & 1) != 0);
        IsFat32FatSector(s);
        IsFatDirSector(s, kind);
        GetBootSectorKind(s);
    }
    // Any span length, including short ones.
    int kind = 0;
    GetStructSectorKind(0, std::span<const uint8_t>(data, size), kind, false);
    CheckDirEntryRun(std::span<const uint8_t>(data, size));

    // The input as a small disk: sector 0 a table, the rest EBRs, GPT arrays
    // and boot sectors wherever the entries point.
    kv::MemorySectorSource disk(std::span<const uint8_t>(data, size));
    PartInfo record;
    record.sectorCount = record.deviceSectors = disk.LastSector() + 1;
    for (bool deep : {false, true}) {
        PartInfoList regions(1), result;
        regions[0].firstSector = 0;
        regions[0].sectorCount = 0xFFFFFFFFFFFFull;
        ReadPartitionTable(record, disk, deep, regions, result);
    }
    int fs = 0;
    DetectPartFileSys(disk, record, fs);
    return 0;
}
