// The extent engine: one work item per carved-file candidate and the length
// readers that find where the file ends (LengthReaders.h lists the format
// readers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Base/ByteOrder.h"
#include "scan/core/ScanTypes.h"

// Result of a length reader (also the sub-kind of a file's SectorInfo).
enum ExtentReadResult : int32_t {
    EXTENT_NO_READER = 0,
    EXTENT_READ_OK = 1,
    EXTENT_OUT_OF_WINDOW = 2,
    EXTENT_NEED_DATA = 3,
    // The file's structure broke off (bytes that are not the format, or the
    // end of the scanned region) before its end: size is as far as it went.
    EXTENT_TRUNCATED = 4,
    EXTENT_COMPLETE = 5,
    EXTENT_INVALID = 6,
};

// One carved-file candidate, a plain record copied by value.
struct FileTagItem {
    int32_t type = 0;
    int32_t result = 0;
    uint64_t start = 0;      // LBA of the header sector
    uint64_t size = 0;       // file length in bytes once settled
    uint64_t cursor = 0;     // byte offset from start of the next read
    uint32_t readLength = 0; // bytes the reader wants at the cursor
    uint64_t firstNeeded = 0;
    uint64_t lastNeeded = 0;
    uint8_t readerState[44] = {};
    uint64_t detail = 0;     // owned detail record, handed to the SectorInfo

    // Runs the reader of the item's type on a window of bytes read by the
    // scan; stores the result in the item and returns it.
    ExtentReadResult ReadExtent(uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes);
    // Keeps a copy of the item until the sectors it needs have been read.
    void QueuePending() const;
    // Brings the outcome of a completed pending item into the store.
    void StoreSectorInfo() const;
    // The window read for the item's start, cursor and read length: 1 read,
    // 3 (with the needed range set) not there yet, 6 never readable.
    ExtentReadResult ReadWindowBytes(uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes,
                                     uint8_t* dest);
    // The same read without a copy: readLength = want bytes at the cursor, in
    // place. Fewer bytes only where the scanned region ends first (none at
    // or past it). r: READ_OK, NEED_DATA with the needed range set, or
    // INVALID (never readable).
    kv::ByteSpan ViewWindowBytes(uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes, uint64_t want,
                                 ExtentReadResult& r);
    // The file's bytes from its first one, as far as the window holds them
    // (at most n); empty when its start is not in the window.
    kv::ByteSpan WindowBytesFromStart(uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes,
                                      uint64_t n) const;
    // Bytes from offset (from the start) to the end of the scanned region;
    // UINT64_MAX when the region is not limited.
    uint64_t BytesToRegionEnd(uint64_t offset) const;
};

// The engine's part of a run's state (ScanRunData::extents): the window of
// consecutive blocks that pending items read from, and the pending list keyed
// by the first sector each item needs (a new item goes behind those with an
// equal key).
struct ExtentWindow {
    uint8_t* buffer = nullptr;
    uint64_t first = 0;
    uint64_t last = 0;
    uint32_t blocks = 0; // blocks held, at most kExtentWindowSlots
};
struct PendingTag {
    FileTagItem item;
    uint64_t feedEpoch = 0; // the feed in which it last ran
};
struct ExtentEngineState {
    ExtentWindow window;
    std::multimap<uint64_t, PendingTag> pending;
    uint64_t feedEpoch = 0;
    uint64_t regionEnd = 0; // first sector after the scanned region; 0 = no limit
};

// Scan start (from the run's snapshot) and end.
void InitExtentWindow();
void FreeExtentWindow();
// 1 when some pending item needs a sector of the block starting at blockLba.
int PrunePendingTags(uint64_t blockLba);
// Appends the block to the window and runs the pending items it serves.
void FeedExtentWindow(const uint8_t* block, uint64_t blockLba);

// ---- additions of the engine proper ----


// The window: twelve slots of one 8 MiB block each.
constexpr uint32_t kExtentWindowSlots = 12;
constexpr uint64_t kExtentWindowBytes = uint64_t(kExtentWindowSlots) * kBlockBytes; // 0x6000000
// The widest needed range an item may wait for (64 GiB in sectors).
constexpr uint64_t kMaxNeededSpan = 0x8000000;
// The pending list never holds more items than this; a further item is not
// queued and ends like a file whose end was not found.
constexpr size_t kMaxPendingTags = 200000;

// Copies length bytes found at byte offset from the item start out of the
// window: 1 copied, 2 refused (never readable in this window), 3 not wholly
// inside the window yet.
int ReadExtentWindow(uint64_t itemStart, uint64_t windowFirstLba, const uint8_t* window, uint64_t windowBytes,
                     uint64_t offset, uint64_t length, uint8_t* dest);
// The same test without the copy: the bytes in place, or null with the result
// in *result (1 when not null).
const uint8_t* ExtentWindowBytes(uint64_t itemStart, uint64_t windowFirstLba, const uint8_t* window,
                                 uint64_t windowBytes, uint64_t offset, uint64_t length, int* result);

// Puts one block (of the scan's grid) into the window.
void AppendExtentWindowBlock(const uint8_t* block, uint64_t blockLba);

// A length reader: (item, window first LBA, window bytes, window byte count).
using ExtentReaderFn = ExtentReadResult (*)(FileTagItem& item, uint64_t windowFirstLba, const uint8_t* window,
                                            uint64_t windowBytes);
// The dispatcher's table, filled at start-up (InstallEngine): the structure
// readers (ExtentReaders.h), the format readers (LengthReaders.h) and the
// video readers (VideoFragScan.h). A type without a reader ends at once.
void RegisterExtentReader(int type, ExtentReaderFn reader);
ExtentReaderFn GetExtentReader(int type);

// Items that need sectors at or beyond this LBA are never queued: the scan
// does not read there. 0 = no limit.
// InitExtentWindow sets it from the region of the run's snapshot.
void SetExtentRegionEnd(uint64_t endLba);

// What the window and the list hold (tests, benchmarks).
struct ExtentWindowInfo {
    uint64_t firstSector = 0;
    uint64_t lastSector = 0;
    uint32_t blocks = 0;
    const uint8_t* bytes = nullptr;
};
ExtentWindowInfo GetExtentWindowInfo();
size_t PendingTagCount();
std::vector<FileTagItem> GetPendingTags();
