// The exFAT parser: lists the live and deleted entry sets of a volume into
// its record's node store, keeps the FAT and the allocation bitmap in the
// record, gives the extents of found files, the label and the partition
// records, and holds the validators of exFAT directory sectors that the
// deep scan shares.
//
// Node data starts are relative to the volume (heap offset + cluster); the
// runs are absolute on the record's device. Entry sets count only when their
// checksum holds; cluster numbers are checked against the heap, chains are
// walked with a visited set, and every directory is read once per parse.
//
// One structure per file: the boot sector and its layout (ExfatGeometry) in
// ParseFileSystem/BootSector.h, entries and entry sets in ExfatEntrySet.h
// (layout in ExfatRaw.h), the FAT, bitmap and cluster chains in
// ExfatChain.h, the directory walk in ExfatDir.h; this header is the volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ParseFileSystem/ParseExfat/ExfatChain.h"
#include "ParseFileSystem/ParseExfat/ExfatDir.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

// 0 unless env.parseFileSys; the directory sectors read go to env.finds.
int ParseExfatFileSys(std::atomic<int>* runState, PartInfo& part, const kv::ParseEnv& env);
int ParseExfatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const kv::ParseEnv& env);
void SetExfatPartSummary(PartInfo& part);

int ReadExfatLabel(kv::SectorSource& dev, PartInfo& part);
int ReadExfatLabel(DevHandle& dev, PartInfo& part);
int MakeExfatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out);
int FillExfatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                      uint64_t sectorLimit, PartInfo& out);
// Whether an exFAT volume starts at `first`: its root starts with the label,
// bitmap and up-case entries and its FAT with the media entry.
int CheckExfatBootAt(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first);

void RegisterExfatFileSys();
