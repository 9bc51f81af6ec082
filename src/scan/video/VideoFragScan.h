// The camera-video run modes. Instead of carving files, the MOV/MP4 mode
// records every piece a clip is made of (ftyp, moov with its sample offsets,
// mdat headers, and positions where a video sample may begin), and at the
// end of the scan puts each clip back together by finding its samples on
// the device at the spacing its moov gives. The MTS mode follows camcorder
// transport streams through the device, cuts them into fragments where the
// packet sync or the continuity counters break, and chains the fragments by
// their counters. Both register as the scan's video workers (InstallEngine);
// the brand settings MovFragRecovery / MtsFragRecovery choose the mode.
#pragma once

#include <cstdint>
#include <vector>

#include "config/EngineOptions.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanTypes.h"
#include "scan/core/VideoFrag.h"
#include "scan/video/VideoJoins.h"

// The worker of both video modes: drains the ring with hand, then, unless
// the run was stopped, builds the results with found while the run state
// reads "run" (the progress panel follows only then).
int RunVideoWorker(ScanRunState& runState, void (*hand)(ScanRunState&), bool (*found)(PartInfoList&));

// ---- MOV/MP4
int MovFragScanHandThread(ScanRunState* runState);
// Scans one 8 MiB block: its pieces become the block's entries in the store.
// live: the block's finished photos and movie headers join the live
// results (the scan's option to show results while scanning).
void ScanMovFragBlock(const ReadRingBlock& block, DeepScanProgress& progress, bool live = false);
// The live results of one block's entries: each photo and parsed movie
// header that completed, under its type folder of the found-file entry. They
// are replaced by the rebuilt clips when the scan ends.
void AddBlockPhotoFiles(const std::vector<SectorInfo>& entries);
// The end of the scan: the rebuilt clips and the camera photos in one result
// volume (appended when it holds a file).
bool HandFoundMovInfo(PartInfoList& out);
// The clips of the scan's pieces into result, reading the card (null: not
// at all) for what the scan's records do not keep; what it reads there
// stays within kRebuildReadsPerCardSector times the card. The live nodes of
// result.
constexpr uint64_t kRebuildReadsPerCardSector = 2;
uint32_t MatchMoovMdat(PartInfo& result, kv::SectorSource* card);

// The steps of the reassembly, on byte positions of the device (q: a clip's
// sample offsets in its file; Y: ascending candidate positions; s: the
// position found for each sample, 0 for none).
bool MatchSampleOffsets(const std::vector<uint64_t>& q, const std::vector<uint64_t>& Y, std::vector<uint64_t>& s);
bool ExtendMatchEnds(const std::vector<uint64_t>& q, std::vector<uint64_t>& s);
// "2021-05-01_1230_1B3C.mov": the creation time and the low 16 bits of the
// first sector; ".mp4" when the brand's LocalName holds "MP4" after its
// first character.
WString MakeVideoFileName(uint64_t firstSector, uint32_t packedTime, const kv::EngineOptions& options);

// The sample-length runs (203): from the first 16 MiB of the item's 65535
// sectors, chains of at least five records, each a big-endian 32-bit length
// (8 KiB to 2 MiB) and that many bytes; the detail lists each chain's record
// starts (bytes from the item's first sector).
constexpr uint32_t kMdatRunReadBytes = 0x1FFFE00;
constexpr uint64_t kMdatRunStarts = 0x1000000;
constexpr int32_t kMinSampleLength = 8192, kMaxSampleLength = 0x200000;
constexpr size_t kMinChainRecords = 5;
// The readers below, with the dispatcher (done once by the engine).
void RegisterVideoExtentReaders();
// The reader of a `moov` found by the video fragment scan (201): the item's
// cursor is the atom's offset in its first sector; on success the detail is
// a MoovRecord (VideoFrag.h).
ExtentReadResult ReadMoovExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                                uint64_t windowBytes);
ExtentReadResult ReadMdatRunExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                                   uint64_t windowBytes);
// Appends (up to cap values) the start of each record from p on while it and
// the next two records hold valid lengths; padded: records fill whole 8-byte
// steps. True when it appended one.
bool WalkSampleLenChain(const uint8_t* bytes, uint64_t size, uint64_t p, bool padded, std::vector<uint32_t>& chain,
                        size_t cap);

// ---- MTS
int MtsFragScanHandThread(ScanRunState* runState);
// The reader of the stream item (208): never completes; it stores each
// fragment it closes.
ExtentReadResult ReadMtsExtent(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                               uint64_t windowBytes);
bool HandFoundMtsInfo(PartInfoList& out);
// Chains fragments by their counters into files of the result volume. Each
// chain begins with the first fragment left that starts a recording (else
// the first left) and takes, one at a time, the first fragment left that
// continues it at either side. compared: how often a chain's end was
// compared with fragments (each group of fragments with the counters it
// asks for, and each fragment of such a group looked at).
void AssembleMtsFiles(std::vector<MtsFragRecord> records, PartInfo& result, uint64_t* compared = nullptr);

// The result volume of a video run: "VideoFile", file-system code 14, the
// scanned device's path.
PartInfo MakeVideoResultVolume();
// A rebuilt clip: a live file with its own extents under its type folder;
// firstOffset is where its data begins in the first sector.
bool InsertRebuiltVideo(PartInfo& result, int type, const std::vector<VideoExtent>& extents, uint64_t size,
                        uint32_t time, const WString& name, int32_t firstOffset = 0);
