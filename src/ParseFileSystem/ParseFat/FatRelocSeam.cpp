// The deleted-file relocation of FAT32 volumes is not built yet: the map is
// never made and every node keeps the first cluster its entry gave.
#include "ParseFileSystem/ParseFat/FatDir.h"

int BuildClusterTypeMap(FatRelocState*, PartInfo&) { return 0; }

void FreeClusterTypeMap(FatRelocState*) {}

int RelocateFatFiles(FatRelocState*, int, kv::SectorSource&, PartInfo&, uint32_t, uint32_t, int) { return 1; }
