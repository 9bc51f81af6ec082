// exFAT directories: the walk over a volume's folders (iterative; folders
// that overlap are cut where they reach a cluster already read) and the
// nodes made from the entry sets, and the set of directory sectors a parse
// has read that the deep scan shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseExfat/ExfatEntrySet.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

constexpr int EXFAT_REBUILD_MODE = 1;

// Reads the directory at firstCluster (up to byteLimit bytes) and walks it.
// The first sector of every directory read goes to finds (when given), which
// the scan shares; rebuild mode skips a directory whose sector is there.
int ParseExfatDirAtCluster(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part,
                           uint32_t firstCluster, uint64_t byteLimit, uint32_t parentId, int mode,
                           kv::ParseFinds* finds);
// Walks the entry sets of a directory buffer and of every folder below it.
// 0 only when rebuild mode refuses the first sector.
int WalkExfatDir(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, std::span<const uint8_t> entries,
                 uint32_t parentId, int mode, kv::ParseFinds* finds);
