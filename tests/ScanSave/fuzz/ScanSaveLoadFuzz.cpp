// Random bytes as a saved-scan data file: the loader must end with a result
// for every input, read only bytes the input holds (ASan), allocate nothing
// the input does not pay for, and leave nothing behind.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ScanSave/ScanSaveFile.h"
#include "engine/EngineSetup.h"
#include "scan/core/SectorInfoStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The store frees the keys of structure hits through the parts the
    // wiring installs, as in the program.
    static const bool wired = (InstallEngine(), true);
    (void)wired;
    // Half the inputs get a well-formed header of one block, so that the
    // records behind it are reached.
    std::vector<uint8_t> bytes;
    if (size > 0 && data[0] % 2 == 0) {
        static const uint8_t header[] = {'K', 'V', 'D', '3', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        bytes.assign(header, header + sizeof header);
        ++data;
        --size;
    }
    bytes.insert(bytes.end(), data, data + size);
    ScanSaveReader in(bytes);
    ScanSaveHeader h;
    std::vector<SectorInfo> records;
    // The loader's own checks of each record and of what follows them.
    if (ReadScanSaveHeader(in, h) == SCAN_SAVE_LOADED && ReadSectorInfoTable(in, nullptr, records) == SCAN_SAVE_LOADED) {
        for (SectorInfo& e : records) {
            (void)CheckSectorInfoRecord(e, uint64_t(1) << 24);
            FreeSectorInfo(e);
        }
        (void)ReadScanSaveChecksum(in, h);
    }
    if (h.blockStates.size() > size + 64)
        __builtin_trap(); // a map the input did not hold
    return 0;
}
