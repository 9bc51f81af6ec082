// The read-ahead ring between the scan's reader (the driver thread) and its
// worker: four 8 MiB block slots. Putting and taking swap buffer pointers
// under the ring lock instead of copying 8 MiB in and out; the copying take
// of the interface is kept for workers that want their own copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "device/DevHandle.h"
#include "scan/core/ScanTypes.h"

// One block of sectors and its trailer (first LBA, read-ok flag, what could
// not be read).
struct ReadRingBlock {
    uint8_t data[kBlockBytes]; // zero where nothing was read
    uint64_t firstLba;
    int32_t readOk;            // non-zero when the read succeeded
    // The read failed in places only: data holds every sector that could be
    // read, unreadSectors of them are zeros. Such a block is classified.
    int32_t salvaged;
    uint32_t unreadSectors;
    uint32_t untriedSectors; // of them, those the read stopped before trying
    uint32_t stoppedSectors; // of those, the ones the run's stop kept from being read
    uint8_t reserved[484];
};
static_assert(sizeof(ReadRingBlock) == kBlockBytes + 512, "a ring slot is 8 MiB + 512 bytes");

constexpr uint32_t kReadRingSlots = 4;
struct ReadRing {
    ReadRingBlock* blocks[kReadRingSlots] = {};
    uint32_t fillCount = 0;
    uint32_t writeIndex = 0; // slot of the newest block
    uint32_t readIndex = 0;  // slot of the oldest block
};

// A zeroed slot-sized buffer (page aligned).
ReadRingBlock* AllocReadRingBlock();
void FreeReadRingBlock(ReadRingBlock* block);
void CreateReadRing();
void FreeReadRing();

// Puts the filled buffer into the ring, handing back the slot's old buffer
// in its place. 0 when the ring is full or does not exist.
int PutReadRingBlock(ReadRingBlock*& buffer);
// Takes the oldest block by swapping buffers: afterwards buffer holds it and
// the ring keeps the caller's old buffer. 0 when empty or no ring.
int SwapReadRingBlock(ReadRingBlock*& buffer);
// Takes the oldest block by copying it into the destination.
int TakeReadRingBlock(ReadRingBlock* destination);
// Tests: called, outside the ring's lock, each time a take finds the ring
// empty, so that a test can put a block between that take and what follows.
void SetEmptyRingObserver(void (*observer)());

// Scan threads wait for each other (and for run-state changes made through
// the scan's own helpers) with these instead of sleeping blindly.
uint64_t ScanEventGeneration();
// Waits until the generation moves past seen, or for ms milliseconds.
void WaitForScanEvent(uint64_t seen, int ms);
void WakeScanThreads();

// The reader: reads every block of the run into the ring. 1 when read to the
// end or stopped. It reads as rescue tools do: a first pass over the blocks
// passes the stretches where every read fails, with growing skips (a block
// with such a stretch waits, keeping what was read of it while few wait),
// and after it the blocks that wait are read to the end; on a device that
// fails every read the first pass ends in the device-gone dialogue instead
// of trying the rest sector by sector.
int ReadDiskScanData(ScanRunState& runState);
// The run's region on its device: a handle whose last readable sector is
// the region's end. False when the device is gone or no longer reaches that
// end (it shrank). A region of no sectors opens nothing.
bool OpenScanRegion(const ScanSnapshot& scan, DevHandle& device);
// What the run's first pass left of a block, and what of the rest it could
// not read or did not try (ranges of sectors); stopped: the run's stop ended
// that read (what it did not try was not read because of the stop).
struct BlockLeft {
    std::vector<kv::SectorRange> passed, unread, untried;
    bool stopped = false;
};
// Blocks the first pass left that keep what it read while it goes on.
constexpr size_t kKeptPassedBlocks = 4;
// Reads one block into the slot, with the device-gone dialogue. With the
// run's first pass: false when the pass left sectors of it; the slot then
// holds what it read (zeros elsewhere), and left (when given) what it left.
// Without a pass but with left: the slot holds what the first pass read, and
// only what it left is read into it.
bool ReadScanBlock(ScanRunState& runState, const ScanSnapshot& scan, DevHandle& device, uint64_t firstLba,
                   ReadRingBlock* slot, kv::FirstPass* pass = nullptr, BlockLeft* left = nullptr);
// Whether a worker classifies the block: read whole, or read but for some
// unreadable sectors.
inline bool ReadRingBlockUsable(const ReadRingBlock& block) { return block.readOk || block.salvaged; }
// A language text that counts sectors ("%u sectors (%s)"): its form for one
// where the count is 1, filled with the count and its size; the fallback
// while the language file lacks the key.
WString SectorCountText(const WString& key, uint64_t sectors, const char16_t* fallback = nullptr);
// The sectors the end-of-reading notice counts: those the run could not
// read (with a device that did not end the run, those its reads stopped
// before too), and, when the device ended it, those it kept from being read.
// A run that read every sector has both 0; so has one the user stopped
// before any failed: what the stop kept from being read is no loss.
struct ScanReadLoss {
    uint64_t unread = 0;
    uint64_t notRead = 0;
};
ScanReadLoss ScanReadLossNow();
// The end-of-reading notice: the sectors the run could not read
// (g_ScanRun.unreadSectors, and those of them not tried), however few;
// without them, many failed block reads.
void ReportScanReadErrors();
