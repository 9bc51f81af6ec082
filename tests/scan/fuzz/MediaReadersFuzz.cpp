// Hostile bytes through the FLV, Matroska, MPEG program stream, RIFF,
// RealMedia, ASF and MP3 readers.
#include "../ReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const readerfuzz::Target kTargets[] = {
        {64, "FLV\x01\x05\x00\x00\x00\x09", 9},
        {86, "\x1A\x45\xDF\xA3", 4},
        {82, "\x00\x00\x01\xBA\x44\x00\x04\x00", 8},
        {147, "RIFF", 4},
        {66, ".RMF", 4},
        {108, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16},
        {54, "ID3\x03\x00\x00\x00\x00", 8},
    };
    readerfuzz::RunReader(kTargets, sizeof kTargets / sizeof kTargets[0], data, size);
    return 0;
}
