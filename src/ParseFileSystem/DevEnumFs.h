// The file-system half of the device enumeration: what the enumeration in
// device/ cannot do itself because partition tables and boot sectors are
// read here, above it.
#pragma once

#include "device/PartInfo.h"

// Reads the file system of a volume larger than 64 MiB from its own boot
// sectors: code, label, name ("NTFS", "FAT16", "FAT32", "exFat") and serial.
void ReadPartFsInfo(DevHandle& volume, PartInfo& record);

// Installs ReadPartFsInfo and ReadPartitionTable into the enumeration
// (SetDevEnumFsHooks); called once at start-up, before the first refresh.
void InstallDevEnumFsHooks();
