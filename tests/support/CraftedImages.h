// Images that drive one count of the scan high: files of one kind written
// back to back, or one header every few KiB, at any size. The scaling tests
// write them small and count the work; the carve benchmark writes them at
// three sizes and times the scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

enum class Crafted {
    AsfBackToBack,     // ASF files of 4 KiB: a header object and a data object each
    RmBackToBack,      // RealMedia files of 4 KiB: .RMF, PROP, DATA, INDX
    MpegBackToBack,    // MPEG program streams of 4 KiB without an end code
    RarBackToBack,     // RAR archives of 4 KiB without an end block
    JpegWithoutScan,   // a JPEG header every 32 KiB, then only 4-byte APP segments
    BmpOverlapping,    // a BMP header every 4 KiB, each declaring half the image
    TinyFat32Volumes,  // a FAT32 volume every 4 KiB: boot sector, one FAT sector, a root of four files
    // The same without the boot sectors' signatures: what the scan holds for
    // everything but the volumes (not among CraftedKinds()).
    TinyFat32WithoutBoot,
    // Every 8 KiB a partition table naming the tiny FAT32 volume right
    // behind it (not among CraftedKinds()).
    TinyFat32BehindTables,
};

struct CraftedKind {
    Crafted kind;
    const char* name;
    uint32_t fileBytes; // one file (or volume) every that many bytes
};
const std::vector<CraftedKind>& CraftedKinds();
uint32_t CraftedFileBytes(Crafted kind);

// The file of that kind that begins at byte `at` of an image of `total`
// bytes (only the BMP depends on them: it declares half the image, and the
// volumes carry their first sector).
std::vector<uint8_t> CraftedFile(Crafted kind, uint64_t at, uint64_t total);

// Writes an image of `bytes` (rounded down to whole files) of that kind;
// false when the file cannot be written.
bool WriteCraftedImage(const std::string& path, Crafted kind, uint64_t bytes);

} // namespace kvtest
