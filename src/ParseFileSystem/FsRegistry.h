// The per-file-system table through which detection, the partition-table
// reader and the scan reach the NTFS, FAT and exFAT parsers, which sit above
// this library. Each parser library registers its functions once at start-up
// (and in its tests) with RegisterFileSysOps; an unregistered file system has
// no parser, keeps its label as it was, and its table partitions get the
// generic fill (MakeGenericPartInfo).
#pragma once

#include "Base/RunState.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

#include <atomic>
#include <cstdint>
#include <span>

struct FileSysOps {
    // Lists the volume into the record's tree; ends when *runState reads 2.
    // The parser's result as it comes (0 = failed).
    int (*parse)(RunState* runState, PartInfo& part, const kv::ParseEnv& env) = nullptr;
    // Reads the volume label into part.label from the open volume.
    void (*readLabel)(DevHandle& dev, PartInfo& part) = nullptr;
    // Fills out as the partition of `count` sectors at `first` on the device
    // of tmpl, whose boot sector (already read and recognised) is `boot`.
    // The result is not looked at.
    int (*fillPartInfo)(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot,
                        uint64_t first, uint64_t count, PartInfo& out) = nullptr;
};

// fileSys: FS_NTFS, FS_FAT16, FS_FAT32 or FS_EXFAT (the FAT parser registers
// both FAT codes). Call before any worker runs; the functions replace the
// code's earlier ones, and empty ops leave the code without a parser.
void RegisterFileSysOps(int fileSys, const FileSysOps& ops);
// The registered functions of a code, or null.
const FileSysOps* GetFileSysOps(int fileSys);

// The partition record when no parser has registered a fill: a copy of the
// template with the range, kind PART_KIND_PARTITION, the file system, its
// name, the boot-sector copy and the serial number.
void MakeGenericPartInfo(const PartInfo& tmpl, int fileSys, std::span<const uint8_t> boot, uint64_t first,
                         uint64_t count, PartInfo& out);

// The text of a recognised file system: "NTFS", "FAT16", "FAT32", "exFat".
const char16_t* FileSysName(int fileSys);
