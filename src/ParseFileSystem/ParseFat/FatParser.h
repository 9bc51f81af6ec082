// The FAT16/FAT32 parser: lists the live and deleted entries of a volume into
// its record's node store, keeps the first FAT in the record for the extents
// of its files, and gives the label, the free space, the partition records of
// FAT volumes and the free-cluster test of the free-space scan.
//
// Sector numbers are absolute on the record's device (the record's first
// sector P is added). Everything read from the volume is hostile: cluster
// numbers are checked against the volume's cluster count, chains are walked
// with a visited set, directories are read once per parse.
//
// One structure per file: the boot sector and its layout (FatGeometry) in
// ParseFileSystem/BootSector.h, directory entries in
// ParseFileSystem/FatDirEntry.h, the table and chains in FatTable.h, the
// directory walk and names in FatDir.h; this header is the volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ParseFileSystem/ParseFat/FatDir.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

// The parse entry of the registration table: 0 unless env.parseFileSys, the
// device opens and S is not 0; else ParseFatVolume's result.
int ParseFatFileSys(std::atomic<int>* runState, PartInfo& part, const kv::ParseEnv& env);
// 0 when the volume is refused or the walk was stopped after the FAT loaded.
// The FAT copies and directory sectors read are marked in env.finds.
int ParseFatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const kv::ParseEnv& env);
// Keeps the earliest and latest file times and the data range in the record.
void SetPartTimeWindow(PartInfo& part);

// 1 when the root directory's first entry is a volume label.
int ReadFatLabel(kv::SectorSource& dev, PartInfo& part);
int ReadFatLabel(DevHandle& dev, PartInfo& part);
int FillFatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                    uint64_t count, PartInfo& out);
int MakeFatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out);

// Registers FAT16 and FAT32 with the file-system table (parse, label, fill).
void RegisterFatFileSys();
