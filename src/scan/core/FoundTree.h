// The tree of a volume of found files (the carved files, the rebuilt
// videos): each file under its type folder, the type folder under its group
// folder, and the tidying after the last one. The carving, the partition
// assembly and the video rebuild build such volumes.
#pragma once

#include <cstdint>

#include "device/PartInfo.h"
#include "results/FoundFileMeta.h"

// A volume of files found without a file system (file-system code 14) on
// the scanned device.
PartInfo MakeFoundFilesVolume(const WString& name, const WString& devicePath);
// One file under its type folder; meta: the file's details or null;
// truncated: its structure broke off before its end.
void AddFoundFile(PartInfo& findFile, uint64_t startSector, uint64_t size, int type, const FoundFileMeta* meta,
                  bool truncated = false);
void EnsureTypeFolder(PartInfo& findFile, int type);
// Type folders left empty go; a group folder with no live type folder stays
// as a plain folder.
void PruneTypeFolders(PartInfo& findFile);
// The file-type catalogue is loaded (what the end-of-scan steps read of it).
bool FileCatalogueReady();
