// The 8-bit type code space shared by found files, carved files and the
// structure sectors of a deep scan. File types, video-fragment kinds and
// structure kinds never overlap, so one byte in a node or a sector record
// says what it is, and one name table (g_ScanTypeNames) names them all.
#pragma once

#include <cstdint>

// The type code of a found file: a catalogue code 36-176 or FILE_TYPE_UNKNOWN.
using FileTypeId = uint8_t;

enum : int {
    FILE_TYPE_FIRST = 36,
    FILE_TYPE_LAST = 176,
    FILE_TYPE_COUNT = 177,    // rows of g_FileTypes, indexed by code
    FILE_TYPE_UNKNOWN = 234,
};

// What a classified sector of a deep scan is. Lives beside the file types
// (not in ParseFileSystem, which defines the recognisers) because the
// scan-type name table of the catalogue names these codes too.
enum StructKind : int {
    STRUCT_MBR = 221,             // partition table at sector 0
    STRUCT_EBR = 222,             // partition table elsewhere
    STRUCT_NTFS_DBR = 223,
    STRUCT_FILE_RECORD = 224,     // NTFS MFT record
    STRUCT_DIR_ENTRY = 225,       // NTFS index buffer "INDX"
    STRUCT_FAT16_DBR = 226,
    STRUCT_FAT32_DBR = 227,
    STRUCT_FAT32_FAT_TABLE = 228, // first sector of a FAT32 FAT
    STRUCT_FAT_DIR = 229,         // FAT directory sector
    STRUCT_EXFAT_DBR = 230,
    STRUCT_EXFAT_DIR_ENTRY = 231, // exFAT directory sector
    STRUCT_GPT_HEADER = 232,      // "EFI PART" at sector 1
    STRUCT_NONE = 234,
};

enum : int { SCAN_TYPE_NAME_COUNT = 233 };
