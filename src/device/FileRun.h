// Data extents of found files. Whatever reads a found file's data (preview,
// copy-out, open-with, the media player, the recycle-bin names) asks for its
// extents as FileRun records and reads them in order; the last run may reach
// past the file's size and readers cut at the size. A run may end inside its
// last sector (an NTFS stream's initialized size): readers give zeros from
// there (ZeroPastRunData), whatever the disk holds.
//
// The runs belong with the device record that holds the tree. The extent
// readers of the file systems (NTFS, FAT, exFAT) live in the parser
// libraries above, so each parser registers its reader here with
// RegisterNodeRunsReader; GetNodeRuns dispatches by the tree's file system
// and answers 0 for a file system whose reader is not registered.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/PartInfo.h"

struct FileRun {
    int64_t clusterOffset;  // NTFS: relative to the previous run's start (the first is absolute); else 0
    uint64_t clusterCount;  // NTFS: run length in clusters; else 0
    uint64_t startSector;   // in the addressing of the tree's device path (volume start already added)
    uint64_t sectorCount;
    // Bytes of the run's last sector that hold the file's data; the rest of
    // that sector reads as zeros. 0: all of it.
    uint32_t lastSectorBytes = 0;
};
static_assert(sizeof(FileRun) == 40, "FileRun is a 40-byte record");

// Zeros what of `bytes` lies past the run's data: `bytes` holds the run's
// bytes from byte `into` of the run on, as read from its sectors.
void ZeroPastRunData(const FileRun& run, uint64_t into, std::span<uint8_t> bytes);

// The extent reader of one file system: empties out and fills it with the
// node's runs; 0 when the chain or run list cannot be read.
using NodeRunsReader = int (*)(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out);

// fileSys: FS_NTFS, FS_FAT16, FS_FAT32 (also used for FS_FAT32_REBUILT when
// the tree holds a FAT copy) or FS_EXFAT. Call before workers run.
void RegisterNodeRunsReader(int fileSys, NodeRunsReader reader);
NodeRunsReader GetNodeRunsReader(int fileSys);

// The runs of a node of this tree (the node must resolve; none for NTFS
// compressed or encrypted data, whose clusters are not its content): a node with
// NODE_OWN_RUNS takes its stored {start, count} fragments (an NTFS node whose
// initialized size follows them takes them through its reader); otherwise the
// reader of the tree's file system, or one signature run for signature-found
// files (14), rebuilt exFAT volumes (16) and rebuilt FAT32 volumes without a
// FAT copy. 0 when nothing resolves or there are no runs.
int GetNodeRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out);

// Bytes of the first run's first sector before the file's data begins: a
// rebuilt MTS clip whose first cluster is lost starts at its first whole
// packet, 0, 64 or 128 bytes in. 0 for every other file. Readers skip them,
// and the runs then cover skip + size bytes.
uint32_t FirstRunSkip(const FileNode& node);

// {0, 0, dataStart, ceil(size / 512)}; always 1 (a file of size 0 gets a run
// of 0 sectors).
int GetSignatureRun(const FileNode& node, std::vector<FileRun>& out);
