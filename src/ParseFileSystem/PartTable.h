// Partition tables: the MBR, its chain of extended boot records and the GPT
// entry array of a disk, read inside given regions of the disk (the space
// no known volume covers). Partitions inside a region become records of
// their own (PART_KIND_PARTITION with a recognised boot sector, else
// PART_KIND_RAW_REGION), and what is left of the regions becomes raw-region
// records. A table entry counts from 102400 sectors on; a leftover piece or
// a gap only when larger than 102400 sectors.
#pragma once

#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

#include <cstdint>

inline constexpr uint64_t kMinGptPartSectorsDeep = 0x190000; // 800 MiB
inline constexpr int kMaxEbrCount = 128;

// Opens the disk record's device and reads its table inside the regions, in
// the disk's own units (see TableUnitOfDevice below).
// 1 when sector 0 holds a usable table: result gets the partitions and the
// rebuilt regions, and regions is rewritten; 0 leaves both lists untouched.
// A deep scan has a larger GPT minimum (800 MiB).
int ReadPartitionTable(const PartInfo& disk, bool deepScan, PartInfoList& regions, PartInfoList& result);
// The same over any sector source.
int ReadPartitionTable(const PartInfo& disk, kv::SectorSource& dev, bool deepScan, PartInfoList& regions,
                       PartInfoList& result);

// An image file is one region, the whole image: its partitions and leftover
// regions, in the image's own addressing. 0 when it has no usable table.
int ReadImagePartitions(const PartInfo& image, bool deepScan, PartInfoList& result);

// Tables count the disk's own sectors (logical blocks), which are 4096 bytes
// on many large USB disks; the records made from them count 512-byte
// sectors, as everything in the engine does. unit is 512-byte sectors per
// disk sector.
//
// The unit the device reports (its logical sector size), 0 when it reports
// none (an image file, memory).
uint32_t TableUnitOfDevice(kv::SectorSource& dev);

// The MBR's entries and the chains of EBRs its extended entries start. A
// chain that returns to an EBR already read, or runs beyond kMaxEbrCount,
// ends there. Every table path makes one record per first sector: entries
// that name a start again are merged before the boot sector is read.
void ReadMbrParts(const PartInfo& disk, kv::SectorSource& dev, PartInfoList& regions, PartInfoList& result,
                  std::span<const uint8_t> sector0, uint32_t unit = 1);
// The entry array from LBA 2; unit 0 (not known): the unit the GPT header's
// place gives. 0 when the device is too short or the array cannot be read.
int ReadGptParts(const PartInfo& disk, kv::SectorSource& dev, bool deepScan, PartInfoList& regions,
                 PartInfoList& result, uint32_t unit = 1);

// Reads the range's first sector and fills out as a partition of its file
// system (through the registered fill) or as a raw region. Always 1.
int MakePartInfoFromBoot(const PartInfo& tmpl, kv::SectorSource& dev, uint64_t first, uint64_t count,
                         PartInfo& out);

int IsRangeInsideRegions(const PartInfoList& regions, uint64_t first, uint64_t count);
void SubtractPartsFromRegions(const PartInfo& disk, PartInfoList& regions, const PartInfoList& parts);
// Stable exchange sort by first sector (equal starts keep their order).
void SortPartsByStart(PartInfoList& list);
