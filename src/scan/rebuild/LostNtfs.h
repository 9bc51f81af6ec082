// NTFS volumes rebuilt from the MFT-record hits of a deep scan: runs of
// records lying one after another as in a table, the volume's start and
// cluster size worked out from the records and the index buffers they own,
// and a tree made from every record of the run. Runs at the end of the scan
// (FindFileByFragFileSys) and, for large runs, while it goes on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Base/SectorRange.h"
#include "device/DeletedData.h"
#include "device/DevHandle.h"
#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

// The next run of more than `moreThan` FILE-record hits (sector distance
// twice the record distance from the run's head) from the cursor; false at
// the end.
bool NextMftRun(const std::vector<SectorInfo>& hits, std::vector<SectorInfo>& run, uint32_t& cursor,
                uint32_t moreThan = 50);

// Sectors per cluster from the run's in-use files: their allocated sizes
// over the clusters their runs count, else their slack.
bool EstimateClusterSize(const std::vector<SectorInfo>& run, uint32_t& sectorsPerCluster);

// The vote on a volume's first sector among the candidates the folders give.
class VolumeStartVote {
public:
    // True when the candidate (written back) is decided.
    bool Add(uint64_t& candidate);
    uint32_t Calls() const { return m_calls; }
    // The candidate with the most votes; false before any, and on a tie.
    bool Leader(uint64_t& candidate) { return Best(candidate, 0); }

private:
    bool Best(uint64_t& candidate, uint64_t minVotes);
    uint32_t m_calls = 0;
    std::vector<std::pair<uint64_t, uint64_t>> m_list; // votes, candidate
};

// The record numbers of an index buffer's entries (and its block's VCN);
// false when the sectors do not hold one.
bool ReadIndxRecordNumbers(DevHandle& handle, uint32_t sectors, uint64_t sector, std::vector<uint32_t>& out,
                           uint64_t* vcn = nullptr);
// An index buffer's entry: record number and name (DOS names left out).
struct IndxEntry {
    uint32_t record = 0;
    std::u16string name;
};
bool ReadIndxEntries(DevHandle& handle, uint32_t sectors, uint64_t sector, std::vector<IndxEntry>& out,
                     uint64_t* vcn = nullptr);
// A file of a volume the device lists that lost volumes lie in (a disk
// image kept there): where its sectors lie on the device, and their place
// in the file.
struct ImageFile {
    struct Piece {
        uint64_t first = 0, count = 0, offset = 0; // sectors on the device, the first one's place in the file
    };
    std::vector<Piece> pieces; // by sector on the device
    uint64_t sectors = 0;      // the file's size
    // The sector's place in the file; false when the file does not hold it.
    bool Offset(uint64_t sector, uint64_t& offset) const;
    // Where `sector` of the file lies when it is read as the piece holding
    // `at` lays it out (the image's volumes read it as one piece); false
    // when the file does not hold both, or that place would lie before the
    // device's start.
    bool Seen(uint64_t at, uint64_t sector, uint64_t& seen) const;
};

// The volumes the scan reads beside the lost ones. An index buffer inside
// one is that volume's where its own records reach it: its folders' index
// runs, or clusters its allocation holds in use. A buffer in its free space
// may be an older volume's (a disk partitioned anew and formatted: the old
// table in one new partition, the old folders' buffers in the next).
class LiveVolumes {
public:
    // Allocation maps are read through handle when first needed.
    explicit LiveVolumes(DevHandle* handle = nullptr) : m_handle(handle) {}
    // A parsed volume (its allocation read when first asked); `current`:
    // one the device lists now, newer than every lost volume it holds.
    void Add(const PartInfo& volume, bool current = false);
    // A volume whose allocation is known: cluster firstCluster at dataStart,
    // the sectors before dataStart its own structures; `files`: its tree,
    // where known.
    void Add(kv::SectorRange extent, kv::VolumeUseMap used, uint64_t dataStart, uint64_t firstCluster = 0,
             bool current = false, const PartInfo* files = nullptr);
    // The parsed volumes of the list (with a file system and a size), the
    // first `current` of them current.
    void AddParsed(const PartInfoList& volumes, size_t current = 0);
    // Index runs the parse of the volumes read.
    void AddIndexRuns(std::span<const kv::SectorRange> runs);
    // Whether the buffer at `sector` is that of a live volume that does not
    // hold `runSector`.
    bool Owns(uint64_t sector, uint64_t runSector);
    // The first sector and cluster size of a parsed NTFS volume among them
    // whose own table would hold record `record` at `sector` (an older
    // table at its place goes on past its end); false when none would.
    bool TableAt(uint64_t sector, uint32_t record, uint64_t& first, uint32_t& spc) const;
    // Whether a current volume holds any of `sectors` in use, unless the
    // lost volume whose table lies at `table` lies inside that volume's data
    // (a disk image stored as a file on it: then its map says nothing of
    // the lost volume's files), or that volume is one of `older` (places
    // Find gave: made before the lost volume, or written on in turn with
    // it, where the files' own times decide).
    bool CurrentInUse(kv::SectorRange sectors, uint64_t table, std::span<const int> older = {});
    // The files of current volumes that hold any of `sectors` as their data
    // (disk images kept there): a live file of 1 MiB and more that holds it
    // in use; where none does and `written` is given, the deleted file of
    // an NTFS volume, of 1 MiB and more, last written in or after the
    // second written[i] that names it (the one written last). For each
    // sector its image in `images`, or -1. One walk of each volume's files.
    std::vector<int> FindImages(const std::vector<uint64_t>& sectors, std::vector<ImageFile>& images,
                                const std::vector<uint32_t>* written = nullptr);
    // Where a lost volume whose table lies at tables[i] and that starts at
    // firsts[i] inside a disk image kept as a file of a current volume reads
    // its own sectors: the stretches of that file laid out as the piece
    // holding the table (an image kept in pieces has its other parts
    // elsewhere; the volume's start lies as that piece lays it out), sorted;
    // empty where no file holds the table, or the file does not hold the
    // volume's first sector. Deleted files count as FindImages says, written
    // after latest[i].
    std::vector<std::vector<kv::SectorRange>> ImagePlaces(const std::vector<uint64_t>& tables,
                                                          const std::vector<uint64_t>& firsts,
                                                          const std::vector<uint32_t>& latest);
    // The volume of that extent among them (its place in the list), or -1.
    int Find(kv::SectorRange extent) const;
    // Whether the volume Find gave holds any of `sectors` in use (false when
    // its allocation is not known).
    bool InUse(int volume, kv::SectorRange sectors);
    // Appends the stretches of `sectors` inside the volume Find gave that
    // its map holds in use (`used`), or leaves free; its structures before
    // its clusters are in use. False when its allocation is not known.
    bool Stretches(int volume, kv::SectorRange sectors, bool used, std::vector<kv::SectorRange>& out);
    // Appends the index blocks of the live folders of the NTFS volume Find
    // gave, each with when its folder was last written (as WrittenTime);
    // those of a folder whose record does not tell them alone are left out.
    void FolderIndexes(int volume, std::vector<std::pair<kv::SectorRange, uint32_t>>& out);

private:
    struct Volume {
        kv::SectorRange extent;
        PartInfo part;
        PartInfo deleted; // its deleted-files view, where the list keeps one
        bool current = false;
        int state = 0; // 0: allocation not read yet, 1: known, 2: not to be had
        kv::VolumeUseMap used;
        uint64_t dataStart = 0;
        uint64_t firstCluster = 0;
    };
    bool Holds(Volume& v, uint64_t sector);
    // Whether its allocation is known (read now when not tried yet).
    bool Known(Volume& v);
    // Its structures, or a cluster it holds in use.
    static bool InUse(const Volume& v, uint64_t sector);
    static bool AnyInUse(const Volume& v, kv::SectorRange sectors);
    void Load(Volume& v);
    DevHandle* m_handle = nullptr;
    std::vector<Volume> m_volumes;
    kv::SectorRangeSet m_indexRuns;
};

// First sector and cluster size of the volume a run belongs to: the vote of
// its folders (entries of their index buffers matched by number and name),
// those of 3 to 30 children first, then, when they decide nothing, every
// indexed folder; each for the start most of its buffers give, those that
// can lie nearest the run read first. Buffers a live volume owns do not
// vote for a run outside it. A run inside a disk image kept as a live file
// is placed by the buffers that lie as the image's piece holding it lays
// the image out; failing those, by the image's other buffers, read where
// that piece lays them out.
bool PlaceNtfsVolume(DevHandle& handle, uint64_t& firstSector, uint32_t& sectorsPerCluster,
                     const std::vector<SectorInfo>& indxHits, const std::vector<SectorInfo>& run,
                     LiveVolumes* live = nullptr);
// The cluster bytes a file record's own allocation gives (allocated size
// over the clusters its runs count), deleted records too; 0 when it tells
// none.
uint32_t RecordClusterBytes(const SectorInfo& hit);
// The run cut where its records' cluster sizes change for good (two
// formats of other cluster sizes at one place); records whose size few
// neighbours share are left out (counted in leftOut).
std::vector<std::vector<SectorInfo>> SplitByClusterSize(const std::vector<SectorInfo>& run, size_t& leftOut);
// While the scan runs: volumes from runs of more than 255 records of tables
// laid out as Windows does (first sector and clusters assumed); stops past
// `limit` volumes. True when any was built.
bool BuildNtfsPartsFromMftRuns(const WString& devicePath, PartInfoList& out, const std::vector<SectorInfo>& hits,
                               uint32_t limit);

// Where a rebuilt volume's table lies: record n at table + 2n, its records
// there ending at tableEnd; firstHit the sector of its first record found.
struct LostTableSpot {
    size_t volume = 0; // its index in the volume list
    uint64_t table = 0, tableEnd = 0, firstHit = 0;
    std::vector<kv::SectorRange> indexSectors; // its folders' index blocks
};

// The end-of-scan rebuild of lost NTFS volumes from the MFT-record hits.
// `live`: the volumes of out, when the caller keeps them (else made here);
// `spots` gets where each volume appended has its table.
void FindFileByFragFileSys(DevHandle& handle, const WString& devicePath, PartInfoList& out,
                           std::vector<SectorInfo>& tags, LiveVolumes* live = nullptr,
                           std::vector<LostTableSpot>* spots = nullptr);
