// Compound files (the container of Word, Excel and PowerPoint 97-2003
// documents) read wholly in memory: the header, the sector allocation table
// reached through the DIFAT, the mini table, the directory and the streams.
// Only 512-byte sectors. Every step is bounded by the bytes at hand and by
// table limits, and no chain is followed twice round: a damaged or hostile
// file makes a step fail, it is never read outside its bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "Base/ByteOrder.h"
#include "platform/Utf.h"

// The same numbers as the extent readers' results.
enum OleFileResult : int {
    OLE_NEED_DATA = 3, // a needed sector lies beyond the bytes at hand
    OLE_OK = 5,
    OLE_INVALID = 6,
};

// What a reader keeps while it reads one file.
struct OleFile {
    kv::ByteSpan bytes;
    std::vector<int32_t> fatSectors; // the DIFAT list
    std::vector<int32_t> fat;
    std::vector<int32_t> miniFat;
    std::vector<uint8_t> directory;  // the directory chain's sectors
    std::vector<uint8_t> miniStream; // the root entry's chain, or empty
};

inline constexpr uint8_t kOleSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// 1 when the table's successors are all valid allocation values below the
// table's size, each at most once.
int CheckOleChain(const std::vector<int32_t>& values);
// A parse that gives OLE_NEED_DATA notes in *need (when given) how many bytes
// from the file's start it needs before it can get further.
OleFileResult ReadOleDifat(kv::ByteSpan bytes, std::vector<int32_t>& list, uint64_t* need = nullptr);
OleFileResult ReadOleFat(kv::ByteSpan bytes, const std::vector<int32_t>& list, std::vector<int32_t>& fat,
                         uint64_t* need = nullptr);
OleFileResult ReadOleMiniFat(kv::ByteSpan bytes, const std::vector<int32_t>& fat, std::vector<int32_t>& miniFat);
// The sectors of the chain from first (at most `most`, 0 = no limit) copied
// in order; never OLE_NEED_DATA.
OleFileResult ReadOleChain(kv::ByteSpan bytes, const std::vector<int32_t>& fat, int32_t first, uint32_t most,
                           std::vector<uint8_t>& out);
// A stream's bytes through the FAT (512-byte sectors of the file) or the mini
// table (64-byte sectors of the mini stream), cut to its size. 1 when read.
int ReadOleStreamData(kv::ByteSpan area, int32_t first, uint32_t size, const std::vector<int32_t>& table,
                      uint32_t sectorSize, std::vector<uint8_t>& out);

int IsValidOleDirName(kv::ByteSpan entry);
int IsOleRootEntry(kv::ByteSpan entry);
// The stream named exactly so (a leading control character of the stored
// name is not part of it). 1 when found and read.
int ReadOleNamedStream(const OleFile& file, WStringView name, std::vector<uint8_t>& out);
// Opens the file for reading: DIFAT, FAT, mini table, directory and mini
// stream. 0 when any of them is missing or damaged.
int OpenOleFile(kv::ByteSpan bytes, OleFile& file);

// The document type a stream name stands for (Word 36, Excel 87, ...), 0
// for any other name.
int TypeFromOleStreamName(kv::ByteSpan entry);
// The type of the first directory entry that names a known stream.
OleFileResult FindOleDocType(kv::ByteSpan bytes, const std::vector<int32_t>& fat, int& type,
                             uint64_t* need = nullptr);
// Where a compound file ends (after its last allocated sector) and what
// kind of document it is; OLE_NEED_DATA when the tables lie beyond the bytes.
OleFileResult GetOleFileEnd(kv::ByteSpan bytes, int& type, uint64_t& end, uint64_t* need = nullptr);
