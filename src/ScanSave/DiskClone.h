// The disk clone: in the clone edition the scan's reader fills the read ring
// as in a deep scan and this worker writes each 8 MiB block into a raw image
// file at the block's position (LBA x 512), instead of classifying it. The
// image has no header and can be opened later as a disk image source.
//
// A block holds every sector that could be read, zeros only where a sector
// could not be (a block that could not be read at all is zeros); it is
// written all the same (every later block keeps its place), and its
// unreadable sectors are counted and reported. The image ends where the
// cloned region ends.
#pragma once

#include <cstdint>
#include <string>

#include "Base/WorkerRegistry.h"
#include "platform/Utf.h"
#include "scan/core/ScanTypes.h"

class PartInfo;

// The image the next clone writes (set once its path passed the checks).
void SetCloneTargetPath(const std::string& path);
std::string CloneTargetPath();

// "ClonePath.txt" in the user's data folder: the last image path, UTF-16LE
// without byte-order mark or terminator. Load gives true only for a
// plausible path (3 to 518 bytes, absolute).
bool SaveLastClonePath(const WString& path);
bool LoadLastClonePath(WString& path);

// Free space the image's volume keeps beside the image.
constexpr uint64_t kCloneSpareBytes = 0x1F400000; // 500 MiB

enum CloneTargetCheck {
    CLONE_TARGET_OK = 0,
    CLONE_TARGET_CANNOT_CREATE, // "CloneCreateFailed"
    CLONE_TARGET_ON_SOURCE,     // "CloneOnSource": the image would land on the device cloned
    CLONE_TARGET_NO_SPACE,      // "CloneNoSpace"
};
// The checks of a chosen image path: not on the source (the copy-out's
// storage check, and not the source image itself), writable (four blanks
// are written to it), and room for the image and the spare space.
CloneTargetCheck CheckCloneTarget(const std::string& path, uint64_t imageBytes, const PartInfo& source);
WString CloneTargetCheckText(CloneTargetCheck check);

// "CloneSummary" (image size, imaged, unreadable, rate), in sectors of the
// cloned region: its size; of the sectors on the image, those read (neither
// unreadable nor untried) and those that could not be read; the rate:
// imaged against imaged and unreadable (the reads made), below 100 while a
// sector was not read (the untried ones, or sectorsNotRead when more: the
// rest of the device when the device stopped), 0 when nothing was imaged.
struct CloneOutcome;
WString FormatCloneSummary(const CloneOutcome& outcome);
// The progress record of the outcome: its blocks, and its sectors as the
// summary counts them. The live line words the record the summary words.
ProgressClone CloneProgressRecord(const CloneOutcome& outcome);
// The summary's read success in percent, of a record.
uint32_t CloneReadSuccess(const ProgressClone& record);
// "CloneStatus", the live line: imaged, unreadable, in all, read success.
WString FormatCloneStatus(const ProgressClone& record);

// Written bytes the image may lack at most while the clone runs: each block
// is handed to the target as soon as it is written, and once more than this
// waits the writer waits until the target holds all of it. The progress
// counts only blocks known to be on the target, and the flush at the end is
// short.
constexpr uint64_t kCloneUnsyncedBytes = 4 * kBlockBytes;

// How the last clone ended.
struct CloneOutcome {
    // Blocks on the target (imaged or failed), in order up to the first
    // failed write-back, and the total.
    ProgressClone progress{};
    bool writeFailed = false;
    int writeError = 0;       // errno of the failed write
    // Sectors on the target that could not be read (zeros there): those of
    // blocks read in part, and every sector of blocks not read at all.
    uint64_t sectorsUnread = 0;
    // Sectors on the target (zeros there) that were not read because the
    // read stopped before trying them: the image is not complete.
    uint64_t sectorsUntried = 0;
    // Of them, those the user's stop kept from being read (no failure of
    // the device).
    uint64_t sectorsStopped = 0;
    // The run ended because the device was lost (ScanRunData::endedByDevice,
    // and why, as the end text words it): the sectors not read because of
    // it, those untried and the rest of the region, are sectorsNotRead.
    uint32_t deviceError = 0;
    WString deviceStop;
    uint64_t sectorsTaken = 0; // sectors of the blocks on the target
    uint64_t sectorsOnImage = 0; // of them, those counted on the target
    uint64_t sectorsTotal = 0;   // sectors of the cloned region
    uint64_t sectorsNotRead = 0;
    // The most bytes written but not counted as on the target whenever the
    // progress was posted.
    uint64_t maxUnsyncedBytes = 0;
};
// Every block of the device was imaged or counted as failed; with the
// outcome, also no sector of them left untried.
bool IsCloneComplete(const ProgressClone& progress);
bool IsCloneComplete(const CloneOutcome& outcome);
// The writing loop: until the reader has delivered every block, or after a
// stop until it has handed on every block it read. A write that fails stops
// the run.
CloneOutcome WriteCloneImage(ScanRunState& runState);
// Once the reader is done: whether the device ended the run, and what it
// kept from being read.
void NoteCloneDeviceStop(CloneOutcome& outcome);
// What the user is told at the end ("CloneDone" only for a complete image),
// with the summary and the advice.
WString CloneResultText(const CloneOutcome& outcome, int finalRunState);
// The clone worker: writes, closes the run and tells the user how it went.
int DiskCloneHandThread(ScanRunState* runState);
// The outcome of the clone that ended last (for the harness).
CloneOutcome LastCloneOutcome();
