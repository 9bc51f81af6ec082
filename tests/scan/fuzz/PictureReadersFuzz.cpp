// Hostile bytes through the BMP, JPEG, TIFF, EPS and DWG readers.
#include "../ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const readerfuzz::Target kTargets[] = {
        {48, "BM", 2},
        {46, "\xFF\xD8\xFF\xE1", 4},
        {46, "\xFF\xD8\xFF\xDB", 4},
        {51, "II*\x00\x08\x00\x00\x00", 8},
        {51, "MM\x00*\x00\x00\x00\x08", 8},
        {146, "\xC5\xD0\xD3\xC6\x20\x00\x00\x00", 8},
        {75, "AC1015\x00\x00", 8},
    };
    readerfuzz::RunReader(kTargets, sizeof kTargets / sizeof kTargets[0], data, size);
    return 0;
}
