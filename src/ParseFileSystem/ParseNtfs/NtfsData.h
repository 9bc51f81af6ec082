// The data of NTFS files: their sector runs for preview and copy-out, and
// reads of their content through those runs (holes read as zeros, LZNT1
// compression expanded, resident values taken from the record). A read that
// could not deliver every byte says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "device/CompressedData.h"

namespace kv::ntfs {

enum class NtfsReadStatus {
    Ok,
    Short,     // some bytes could not be read or located (zeros in their place)
    NoData,    // no runs, or the record holding the value is unusable
    Encrypted, // the clusters are ciphertext
    Damaged,   // compressed data that does not expand
    Stopped,   // the run state asked to stop
};
struct NtfsReadResult {
    NtfsReadStatus status = NtfsReadStatus::NoData;
    uint64_t bytes = 0;         // bytes placed in the output (size-limited)
    uint64_t failedSectors = 0; // sectors whose read failed
};

// The node's runs. Holes are runs with sparse set (start past 2^44
// clusters). A node whose data lies in extension records behind a
// non-resident attribute list gets its runs gathered now (they become its
// fragments). False for compressed or encrypted data, whose clusters are not
// the content, and when no run can be found.
bool GetNtfsFileRuns(SectorSource& dev, const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs);
// The same through the record's own device (opened only when needed).
bool GetNtfsFileRuns(const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs);
// The runs of a compressed node (NODE_NTFS_COMPRESSED) as the content
// readers take them: its compression units of 16 clusters, LZNT1-expanded.
// False when they cannot be found, or the clusters are larger than NTFS
// compresses (4 KiB). Extension records are read through dev (null: the
// record's own device, opened only when needed).
bool GetNtfsCompressedLayout(SectorSource* dev, const PartInfo& part, FileNode& node, CompressedLayout& out);

// Reads out.size() bytes of the node's data from `offset` (cut at the
// file's size; the rest of out is zero).
NtfsReadResult ReadNtfsStream(SectorSource& dev, const PartInfo& part, FileNode& node, uint64_t offset,
                              std::span<uint8_t> out, RunState* runState = nullptr);
// The first maxBytes bytes (at most the size) of the node's data into out,
// through the record's own device. True only when every byte was read.
bool ReadNtfsFileData(RunState* runState, const PartInfo& part, FileNode& node, uint32_t maxBytes,
                      std::vector<uint8_t>& out);

// Bytes of the first unnamed resident $DATA value of the record at
// recordSector, from `offset`, at most max; 0 on any failure.
uint32_t ReadNtfsResidentData(SectorSource& dev, uint64_t recordSector, uint32_t recordBytes, uint64_t offset,
                              uint8_t* out, uint32_t max);
uint32_t ReadNtfsResidentData(DevHandle& dev, uint64_t recordSector, uint64_t offset, uint8_t* out, uint32_t max);
// The whole resident value of a node of the tree into buffer, for the
// copy-out engine (its resident-data reader): 1 when all of the node's size
// fitted and was read, with the count in got.
int ReadResidentNodeData(DevHandle& dev, const PartInfo& tree, uint32_t id, uint8_t* buffer, uint32_t capacity,
                         uint32_t& got);

// The volume's $MFT extents as the parse stored them in its tree.
std::vector<NtfsRun> MftExtentsOf(const PartInfo& part);

// The bytes of the node's data its writes reached from the start: the
// initialized size the node keeps after its run list (NODE_NTFS_SHORT_INIT),
// else its size. Past them the data reads as zeros whatever the clusters
// hold (space allocated ahead of writing: downloads, virtual disks).
uint64_t NodeWrittenBytes(const FileNode& node);
// Keeps `initialized` (below the node's size) after the node's mapping
// pairs, behind a terminator the decoders stop at; the pairs stay whole.
void KeepInitializedSize(FileNode& node, uint64_t initialized);
// Everything past the first `sectors` of the runs becomes holes (a run is
// split there): clusters a file allocated but never wrote are no content.
void HoleAfter(std::vector<NtfsRun>& runs, uint64_t sectors);
// The node's runs as the volume allocated them, clusters past its
// initialized size included (GetNtfsFileRuns gives holes there).
bool GetNtfsAllocatedRuns(const PartInfo& part, FileNode& node, std::vector<NtfsRun>& runs);

// The node's fragments become {u64 start sector, u64 sector count} per run
// (NODE_OWN_RUNS).
void SetNodeFragments(FileNode& node, const std::vector<NtfsRun>& runs);
// Gathers the runs of a NODE_ATTR_LIST node from its list and the extension
// records it names (through the volume's $MFT extents).
bool LoadAttributeListRuns(SectorSource& dev, const PartInfo& part, FileNode& node);

} // namespace kv::ntfs
