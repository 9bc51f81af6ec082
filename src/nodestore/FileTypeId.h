// The 8-bit type code space shared by found files, carved files and the
// structure sectors of a deep scan, all named here. File types,
// video-fragment kinds (200-209) and structure kinds never overlap, so one byte
// in a node or a sector record says what it is, and one name table
// (g_ScanTypeNames) names them all.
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

// The catalogue's codes, named by primary extension. The catalogue table
// gives each its category, extensions and description.
enum FileType : int {
    FT_DOC = 36, FT_DOCX = 37, FT_XLSX = 38, FT_CHM = 39, FT_PDF = 40, FT_HLP = 41, FT_PUB = 42,
    FT_MHT = 43, FT_PNG = 44, FT_GIF = 45, FT_JPG = 46, FT_PSD = 47, FT_BMP = 48, FT_CR2 = 49,
    FT_RAW = 50, FT_TIF = 51, FT_DNG = 52, FT_WAV = 53, FT_MP3 = 54, FT_OGG = 55, FT_APE = 56,
    FT_MID = 57, FT_RA = 58, FT_WMA = 59, FT_7Z = 60, FT_ZIP = 61, FT_RAR = 62, FT_JAR = 63,
    FT_FLV = 64, FT_RAM = 65, FT_RMVB = 66, FT_MOV = 67, FT_3GP = 68, FT_M4A = 69, FT_AMR = 70,
    FT_M4V = 71, FT_MP4 = 72, FT_AVI = 73, FT_EXE = 74, FT_DWG = 75, FT_WMF = 76, FT_MDB = 77,
    FT_ACCDB = 78, FT_HTML = 79, FT_DSW = 80, FT_SLN = 81, FT_MPG = 82, FT_AI = 83, FT_CAB = 84,
    FT_ANI = 85, FT_MKV = 86, FT_XLS = 87, FT_MTS = 88, FT_PPTX = 89, FT_PPT = 90, FT_MPP = 91,
    FT_NEF = 92, FT_P65 = 93, FT_XPS = 94, FT_RPT = 95, FT_VSD = 96, FT_ONE = 97, FT_PEF = 98,
    FT_CRW = 99, FT_X3F = 100, FT_SR2 = 101, FT_MEF = 102, FT_ARW = 103, FT_ORF = 104, FT_AU = 105,
    FT_AIF = 106, FT_MMF = 107, FT_WMV = 108, FT_3G2 = 109, FT_WRF = 110, FT_SWI = 111,
    FT_FLA = 112, FT_WTV = 113, FT_MXF = 114, FT_ABR = 116, FT_MAX = 117, FT_CDR = 118,
    FT_DXF = 119, FT_MB = 120, FT_PSP = 121, FT_DGN = 122, FT_EXB = 123, FT_JNB = 124, FT_DCD = 125,
    FT_QCD = 126, FT_TCW = 127, FT_QXP = 128, FT_QPT = 129, FT_SDR = 130, FT_PZF = 131,
    FT_EMF = 132, FT_OCI = 133, FT_ICC = 134, FT_PCB = 135, FT_TPF = 136, FT_GJD = 137,
    FT_VFB = 138, FT_SLDPRT = 139, FT_TAR = 140, FT_ISO = 141, FT_GHO = 142, FT_M2T = 143,
    FT_RAF = 144, FT_MCB = 145, FT_EPS = 146, FT_CLASS = 148, FT_TXT = 161, FT_ICO = 162,
    FT_XML = 163, FT_RTF = 164, FT_H = 165, FT_C = 166, FT_CPP = 167, FT_JAVA = 168, FT_PHP = 169,
    FT_JS = 170, FT_CSS = 171,
    // Not a catalogue row: a RIFF container found by its header, which the
    // reader retypes to the format inside (wav, avi, ani, cdr).
    FT_RIFF = 147,
    // Not a catalogue row: a QuickTime-family code the carver still sizes.
    FT_QT_UNLISTED = 150,
    // Not a catalogue row: what the preview shows as a hex dump.
    FT_HEX_VIEW = 151,
    // The view folders the Office types gather in, and the camera photos.
    FT_WORD_GROUP = 172,
    FT_EXCEL_GROUP = 173,
    FT_PPT_GROUP = 174,
    FT_CAMERA_PHOTO = 175,
};

// The folder of the by-type view a file of this type is listed under: the
// Office types gather in their three group folders, every other type has a
// folder of its own code.
constexpr int TypeFolderOf(int type)
{
    switch (type) {
    case FT_DOC:
    case FT_DOCX: return FT_WORD_GROUP;
    case FT_XLSX:
    case FT_XLS: return FT_EXCEL_GROUP;
    case FT_PPTX:
    case FT_PPT: return FT_PPT_GROUP;
    default: return type;
    }
}

// The pieces of camera videos the video fragment scans record; their detail
// records are in scan/VideoFrag.h.
enum VideoFragKind : uint8_t {
    VIDEO_FTYP = 200,               // value: the box size (signed)
    VIDEO_MOOV = 201,               // detail: MoovRecord once parsed (sub-kind 5)
    VIDEO_MDAT = 202,               // detail: MdatRecord
    VIDEO_MDAT_RUN = 203,           // detail: chains of length-prefixed samples (FragEntryList)
    VIDEO_BOX_SIZE_OFFSETS = 204,   // detail: FragEntryList of one array of byte offsets in the block
    VIDEO_LEN2_OFFSETS = 205,
    VIDEO_START_CODE_OFFSETS = 206,
    VIDEO_MTS_HEAD = 207,           // detail: MtsFragRecord
    VIDEO_MTS_FRAG = 208,
    // Offsets in the block of a 32-bit length followed by an H.264/H.265 NAL
    // header: where a length-prefixed video sample may begin.
    VIDEO_NAL_LEN_OFFSETS = 209,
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

enum : int {
    KIND_CODE_LAST = STRUCT_GPT_HEADER, // the highest code that names a kind
    SCAN_TYPE_NAME_COUNT = KIND_CODE_LAST + 1,
};
static_assert(int(FILE_TYPE_LAST) < int(VIDEO_FTYP) && int(VIDEO_NAL_LEN_OFFSETS) < int(STRUCT_MBR),
              "the kinds never overlap");
