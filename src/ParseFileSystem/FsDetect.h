// File-system detection of a volume (with its backup boot sectors), its
// label and serial number, and the dispatch to the parser of its file
// system.
#pragma once

#include "Base/RunState.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

#include <atomic>

// Sectors counted from the start of the volume: sector 0, then the NTFS
// backup at the record's last sector, the FAT backup at 6, the exFAT backup
// at 12, and the FAT backup of a volume of 1024-4096-byte sectors (its
// sector 6: 12, 24 or 48 here). 1 with fs set when one passes; its sector is
// copied into part.bootSector. 0 and fs = 0 otherwise (the copy untouched).
int DetectPartFileSys(kv::SectorSource& volume, PartInfo& part, int& fs);
int DetectPartFileSys(DevHandle& volume, PartInfo& part, int& fs);

// Reads the label of the record's file system through its parser; other
// codes, or a file system without a registered parser, leave it as it was.
void ReadPartLabel(DevHandle& volume, PartInfo& part);
// The serial number from the record's boot-sector copy (0 for other codes).
void SetPartSerialNumber(PartInfo& part);

// Both are 0 unless env.parseFileSys. The first returns the parser's result
// as it comes, the second 1 or 0.
int ParseFileSysByType(RunState* runState, PartInfo& part, const kv::ParseEnv& env);
int ParseFoundPartFileSys(RunState* runState, PartInfo& part, const kv::ParseEnv& env);

// Whether the FAT directory-sector test is worth its cost on this device:
// a FAT32 record, a named volume below 40 GiB, else a disk below 200 GiB.
int FatDirCheckFor(const PartInfo& device);
