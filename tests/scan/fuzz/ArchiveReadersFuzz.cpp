// Hostile bytes through the zip, RAR, CHM, HLP and compound-file readers.
#include "../ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const readerfuzz::Target kTargets[] = {
        {61, "PK\x03\x04", 4},
        {37, "PK\x03\x04\x14\x00\x08\x00", 8},
        {62, "Rar!\x1A\x07\x00", 7},
        {39, "ITSF\x03\x00\x00\x00\x60\x00\x00\x00", 12},
        {41, "\x3F\x5F\x03\x00", 4},
        {36, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8},
    };
    readerfuzz::RunReader(kTargets, sizeof kTargets / sizeof kTargets[0], data, size);
    return 0;
}
