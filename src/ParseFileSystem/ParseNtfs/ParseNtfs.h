// The NTFS volume parser: lists every record of the master file table
// (live and deleted files and folders) into the volume's node store, merges
// extension records into their base record, and fills the partition record
// of an NTFS volume (label, free space).
//
// Sector numbers are relative to the source the volume is read through: the
// volume's first sector (PartInfo::firstSector) is added to every cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "Base/RunState.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseNtfs/MftParse.h"
#include "ParseFileSystem/ParseNtfs/NtfsBoot.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"
#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

namespace kv::ntfs {

// What the parser knows of a volume: where it starts and its boot geometry.
struct NtfsVolume {
    uint64_t firstSector = 0;
    NtfsBootInfo boot;
    RunGeometry Geo() const { return {firstSector, boot.sectorsPerCluster, boot.TotalClusters()}; }
    uint32_t RecordSectors() const { return boot.recordBytes / 512; }
};
// From the record's boot-sector copy and first sector; the boot sector's
// total is cut to the record's sector count.
bool VolumeFromPart(const PartInfo& part, NtfsVolume& out);
// Cuts the volume's total to what the source holds.
void ClipVolumeToSource(const SectorSource& dev, NtfsVolume& vol);

// Counts of one parse, for the caller's report: nothing is dropped without
// being counted here.
struct NtfsParseReport {
    uint64_t records = 0;          // records looked at
    uint64_t files = 0, folders = 0, deletedFiles = 0, deletedFolders = 0;
    uint64_t extensionRecords = 0;
    uint64_t tornRecords = 0;      // fix-up failed
    uint64_t damagedRecords = 0;   // attribute walk stopped early, or misplaced
    uint64_t unreadRecords = 0;    // the sectors could not be read
    uint64_t overLimit = 0;        // beyond the node store's id limit
    uint64_t cutRunLists = 0;      // run lists cut at a run outside the volume
    uint64_t compressed = 0, encrypted = 0;
    // Work of the look-ups: $MFT runs looked at to place records, and
    // attribute-list entries compared to take an extension record's part.
    uint64_t mftRunSteps = 0;
    uint64_t listEntrySteps = 0;
    bool mftFromMirror = false;
    bool stopped = false;
};

// Where the sectors of the $MFT lie: its runs with the table sector each one
// begins at. A fragmented table has a run per cluster or so, and every record
// is placed through them: a look-up searches the runs by halves, and one in
// table order (the parse's) steps on from the run of the look-up before.
class MftRunMap {
public:
    MftRunMap() = default;
    explicit MftRunMap(std::span<const NtfsRun> runs);

    // The run holding sector `tableSector` of the table and the sector's
    // place in it; null past the end.
    const NtfsRun* Find(uint64_t tableSector, uint64_t& within) const;
    // Sector of a whole record; false when outside the runs, in a hole or
    // cut by a run's end.
    bool RecordSector(uint64_t record, uint32_t recordBytes, uint64_t& sector) const;
    std::span<const NtfsRun> Runs() const { return m_runs; }
    // Runs looked at by every look-up so far.
    uint64_t Steps() const { return m_steps; }

private:
    std::vector<NtfsRun> m_runs;
    std::vector<uint64_t> m_starts; // table sector of each run's first sector
    mutable size_t m_last = 0;
    mutable uint64_t m_steps = 0;
};

// Sector of MFT record `record` through the $MFT runs; false when outside.
bool MftRecordSector(std::span<const NtfsRun> mftRuns, uint64_t record, uint32_t recordBytes, uint64_t& sector);
// Reads and fixes up one record through the $MFT runs (each 512-byte stride
// mapped on its own, so a record may straddle runs).
FixupResult ReadMftRecordAt(SectorSource& dev, const NtfsVolume& vol, const MftRunMap& mft, uint64_t record,
                            std::vector<uint8_t>& buf, bool* readFailed = nullptr);
FixupResult ReadMftRecordAt(SectorSource& dev, const NtfsVolume& vol, std::span<const NtfsRun> mftRuns,
                            uint64_t record, std::vector<uint8_t>& buf, bool* readFailed = nullptr);
// The runs of the $MFT itself from record 0 at `sector` (with its
// attribute-list extents, when the table is that fragmented); *dataSize is
// the table's size in bytes.
bool ReadMftRecordRuns(SectorSource& dev, const NtfsVolume& vol, uint64_t sector, std::vector<NtfsRun>& runs,
                       uint64_t* dataSize = nullptr);
// The $MFT runs through the $MFT cluster, else the $MFTMirr cluster.
bool FindMftRuns(SectorSource& dev, const NtfsVolume& vol, std::vector<NtfsRun>& runs, uint64_t* dataSize = nullptr,
                 bool* fromMirror = nullptr);

// Unnamed $DATA extents of a file in VCN order, joined into sector runs; the
// join stops at a gap between extents. False when there is nothing to read.
bool JoinDataExtents(const NtfsVolume& vol, std::vector<DataExtent> extents, std::vector<NtfsRun>& runs,
                     uint64_t& dataSize, bool* cut = nullptr);

// Reads the attribute list of a base record (resident bytes, or its runs up
// to 64 MiB); false when it cannot be read whole.
bool ReadAttributeList(SectorSource& dev, const NtfsVolume& vol, const MftRecordInfo& base, std::vector<uint8_t>& out);

// The extension records of a table read record by record, without its
// volume's $MFT runs (the lost-volume rebuild): recordsOf gives fixed-up
// records that may have `base` as their base record; an attribute list that
// is not resident is read through dev.
struct ExtensionRecords {
    SectorSource* dev = nullptr;
    std::function<void(uint32_t base, std::vector<std::vector<uint8_t>>& records)> recordsOf;
};

// The whole parse through an open source; the entry below opens
// the record's own device. Returns 1 on success, 0 when stopped or nothing
// could be listed.
int ParseNtfsVolume(RunState* runState, PartInfo& part, SectorSource& dev, const kv::ParseEnv& env,
                    NtfsParseReport* report = nullptr);

// Registers parse, label and part-info fill for FS_NTFS, the extent reader
// of GetNodeRuns (which gives no runs for compressed or encrypted data:
// NODE_NTFS_COMPRESSED, NODE_NTFS_ENCRYPTED) and the layout reader of
// compressed data.
void RegisterNtfsParser();

// Observer of every $MFT extent added to a parse's finds (the scan drops its
// FILE-record hits inside it); null by default.
using MftExtentAddedFn = void (*)(uint64_t firstSector, uint64_t sectorCount);
void SetMftExtentAddedHook(MftExtentAddedFn fn);
MftExtentAddedFn GetMftExtentAddedHook();

} // namespace kv::ntfs

// Lists the volume into part's tree through the record's own device. The
// $MFT and $MFTMirr extents of the volume and the first sectors of every
// $INDEX_ALLOCATION run met go to env.finds.
int ParseNtfsFileSys(RunState* runState, PartInfo& part, const kv::ParseEnv& env);
// One fixed-up record into a node (id = the header's record number). An
// extension record carrying unnamed $DATA becomes a hidden node whose parent
// is its base record. False when the record gives no node.
// noMetaFiles (NoNtfsMateFile) leaves the metadata files ($...) out. With
// extensions, a base record whose attribute list names other records takes
// their names and runs as the volume's parse does.
bool ParseMftRecord(const PartInfo& part, std::span<const uint8_t> record, FileNode& node, bool noMetaFiles,
                    const kv::ntfs::ExtensionRecords* extensions = nullptr);
// Adds the extents to finds (when none of them is there yet) and tells the
// observer.
void AddMftExtents(kv::ParseFinds* finds, const std::vector<kv::ntfs::NtfsRun>& runs);
bool ReadNtfsLabel(kv::SectorSource& dev, PartInfo& part);
bool GetNtfsFreeSpace(kv::SectorSource& dev, PartInfo& part);
int FillNtfsPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                     uint64_t count, PartInfo& out);
int MakeNtfsPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out);
