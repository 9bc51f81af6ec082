// Every byte taken from a disk, a partition or an image file goes through a
// DevHandle: a read-only descriptor with the names of what it reads and the
// last sector that may be read. Reads of one device are serialised (each
// device has its own turn, so a device that hangs holds up no other), cut
// into pieces (256 sectors for small removable media, else 2048),
// zero-filled beyond the end and counted for the read success rate. A piece
// that fails is read again down to the device's units, so that only the
// sectors that fail come back as zeros; the device remembers them
// (DeviceIo.h). Nothing here ever opens a descriptor for writing.
//
// A sector is 512 bytes; sector numbers are 64-bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Base/RunState.h"
#include "Base/SectorRange.h"
#include "platform/Utf.h"

namespace kv {
class DeviceIo;
class DeviceTurn;

// A rescue's first pass over a run of requests (a scan's blocks, in order),
// as rescue tools make it: where every try of a stretch fails, the stretch
// is passed with growing skips, and what would cost the device a try per
// unit (what trimming left of the failed pieces, and the skipped stretches)
// is passed too, for a read of the request without a pass after the run.
// The skipping goes on into the next request when that starts where the
// last one ended.
struct FirstPass {
    // What the last request passed (ascending): zeros, neither read nor
    // known to be unreadable.
    std::vector<SectorRange> passed;
    // Carried from request to request.
    uint64_t nextFirst = UINT64_MAX; // where the last request ended
    uint64_t failuresInRow = 0;
    uint64_t skip = 0;               // the next skip; 0: the first
    uint64_t skipEnd = 0;            // where the skip under way ends
};

// What ended reads of one run: the error of the last of its reads that the
// device ended (it went away, fell silent or was given up:
// IsDeviceGoneError), for that run's own end message. The reads of other
// runs, threads and devices leave it alone.
class DeviceStopNote {
public:
    void Note(uint32_t error) { m_error.store(error); }
    void Clear() { m_error.store(0); }
    uint32_t Error() const { return m_error.load(); }

private:
    std::atomic<uint32_t> m_error{0};
};
} // namespace kv

constexpr uint32_t kSectorBytes = 512;
// A sector count that stands for "size unknown" in device records, and the
// last readable sector of a handle whose record carries no size.
constexpr uint64_t kOpenEndedSectors = 0x1000000000000ull; // 2^48
// Reads that start above this sector return zeros and success without I/O
// (sparse NTFS runs are placed at 2^44 to read as zeros).
constexpr uint64_t kZeroReadFirstSector = 0xFFFFFFFFFFFull;
// The deep scan's block (8 MiB): a read of exactly this many sectors (after
// clipping) is a block read.
constexpr uint32_t kBlockSectors = 16384;
constexpr uint32_t kSmallReadPiece = 256;
constexpr uint32_t kLargeReadPiece = 2048;
// After a piece failed or timed out, and near sectors known to be bad, the
// request goes on in pieces of this size (bad sectors come in groups); each
// failed piece costs one try of every sector in it.
constexpr uint32_t kRescueReadPiece = 16;
// 1: pieces of 256 sectors; 0: pieces of 2048 (set when a record becomes current).
extern std::atomic<int> g_SmallReadChunks;
// errno of the last read that did not deliver all its bytes (a success leaves it).
extern std::atomic<uint32_t> g_LastReadError;
// Reads of exactly 16384 sectors and their failures; reads of other lengths.
extern std::atomic<uint32_t> g_BlockReadCount, g_BlockReadFailures;
extern std::atomic<uint32_t> g_OtherReadCount, g_OtherReadFailures;
// Sectors the device tries delivered, and sectors that failed a try and
// have not been read since (each counted once however often it is tried):
// what a run's read success is told from while its reads go on. Whoever
// shows it sets both to 0 when the run starts.
extern std::atomic<uint64_t> g_SectorsRead;
extern std::atomic<int64_t> g_SectorsFailing;

// The errors that mean the device has gone away (errno values: ENODEV, ENXIO,
// ENOMEDIUM, ENOENT), or has stopped answering (ETIME: it has been silent past
// kv::kDeviceSilentMs; ENOTRECOVERABLE: it fails every read, also of sectors
// it read before, kv::kDeviceFailingError; EHOSTDOWN: the same of a device
// that has read nothing, kv::kDeviceDeadError). A failed read stores ENXIO when
// the source ended early (detached loop device, truncated image) and ENODEV
// for EIO on a device whose sysfs node is gone.
bool IsDeviceGoneError(uint32_t error);
// A failure that says nothing of the medium's quality, and tried none of the
// sectors it did not deliver: the device went away or fell silent, the
// caller's run was stopped, the read ran past the end of the source
// (EINVAL), or the try could not be made (EBADF: no descriptor; ENOMEM: no
// buffer for it). Any other failure was a try of every sector that did not
// arrive. The one rule for the rescue (such a failure ends the read, and its
// sectors are untried, not unreadable), the read counters (not counted) and
// the read-ahead (it stays on).
bool SaysNothingOfTheMedium(uint32_t error);

class PartInfo;

class DevHandle {
public:
    static constexpr int kNoFd = -1;

    int fd = kNoFd;                 // read-only descriptor; kNoFd when not open
    WString displayName;            // the record's name, or the path when opened by name
    WString devicePath;             // the path that was opened
    uint64_t lastSector = 0;        // inclusive last readable sector
    uint64_t sizeBytes = 0;         // set by OpenFileAsDevice
    int failed = 0;                 // the user refused to retry: retrying reads fail at once
    // The device's read state (its lock, its reader threads, its known-bad
    // sectors), set by the open and shared with every handle on the device;
    // ioBase: where this path's sector 0 lies on the device.
    std::shared_ptr<kv::DeviceIo> io;
    uint64_t ioBase = 0;
    // The run this handle reads for; null: the run of the thread that reads
    // (kv::ThreadReadsFor), if any. While the device hangs, reads wait for
    // it until the run is stopped.
    const RunState* stop = nullptr;
    // Where a read the device ended notes it; null: the note of the thread
    // that reads (kv::ThreadNotesStops), if any.
    kv::DeviceStopNote* stopNote = nullptr;

    // Copies share the descriptor; only the opener closes it.
    bool IsOpen() const { return fd >= 0; }
    void Close();

    // One try at a byte offset by the holder of the device's turn (taken
    // again when it was given up). 1 when every byte arrived; otherwise 0
    // with the error in g_LastReadError and *error (ETIMEDOUT: the device
    // did not answer within 8000 ms; the try can no longer write into
    // buffer; ETIME: the device is silent and was not tried; ECANCELED: the
    // run was stopped while the try waited). *got: the bytes that arrived.
    int ReadAt(kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount,
               uint32_t* error = nullptr, uint32_t* got = nullptr);
    // ReadAt whose try, when it times out, is waited for (until the run is
    // stopped or the device falls silent) and taken as if it had come in
    // time: its failure is a try of the bytes, not a stall.
    int ReadAtAwaited(kv::DeviceTurn& turn, void* buffer, uint64_t byteOffset, uint32_t byteCount,
                      uint32_t* error = nullptr, uint32_t* got = nullptr);
    // The run this handle's reads stop with: its own, else its thread's.
    const RunState* RunStop() const;
    // Where its reads note a stop: its own note, else its thread's.
    kv::DeviceStopNote* StopNote() const;
    // Reads count sectors into buffer (count x 512 bytes). 1 when every sector
    // that exists was read; sectors past the end stay zero. 0 when first lies
    // beyond the last readable sector, or some sectors could not be read:
    // those are zero, the rest of the buffer holds the data, and *unread
    // lists them (ascending, merged). *untried lists those of them that were
    // not tried to the end, because the read stopped (the device went away
    // or fell silent, or was given up for failing every read, its data
    // ended, the run was stopped): they are not known to be unreadable.
    // Every unit (physical sector) that fails gets a second try and none a
    // third, counted over every handle of the device; units known to be bad
    // are not tried again. A try that times out is not a verdict: its
    // answer is awaited after the rest. *error
    // receives this read's own error (0 on success). With a first pass,
    // what it passes is neither read nor listed as unread: 0, and
    // pass->passed lists it.
    int ReadSectors(void* buffer, uint64_t first, uint32_t count, uint32_t* error = nullptr,
                    std::vector<kv::SectorRange>* unread = nullptr,
                    std::vector<kv::SectorRange>* untried = nullptr, kv::FirstPass* pass = nullptr);
    // ReadSectors that asks "<name> UsbNeedRetry" (Retry/Cancel) when the device
    // has gone, reopening this handle's own path on Retry. Cancel sets failed.
    int ReadSectorsRetry(void* buffer, uint64_t first, uint32_t count,
                         std::vector<kv::SectorRange>* unread = nullptr,
                         std::vector<kv::SectorRange>* untried = nullptr);

    // Sectors of this handle's device known to be unreadable.
    uint64_t KnownBadSectors() const;
    bool IsKnownBad(uint64_t sector) const;

    // Size in bytes of a path: block device size, file size, or seek to end; 0
    // when every method fails.
    static uint64_t GetSize(const WString& path);
    uint64_t GetFileSizeOf() const;
    uint64_t GetSizeBySeek() const;

    // "Vendor Product" of the disk below this handle from sysfs (vendor "ATA"
    // and blank vendors left out); 0 when the device has no model (image files,
    // loop and device-mapper nodes), and the caller uses the path instead.
    int GetModelName(WString& out) const;
    int IsUsb() const;
    // The block device's logical sector size in bytes (BLKSSZGET): the unit
    // of its partition tables, 4096 on many large USB disks. 0 for an image
    // file, which has none.
    uint32_t LogicalSectorBytes() const;
};

// Opens a path (disk, partition or image) read-only and measures it. The
// read-only argument is kept for callers; the descriptor is read-only always.
// A block device is read unbuffered (O_DIRECT). 0 when the open fails or the
// source is shorter than one sector.
int OpenFileAsDevice(const WString& path, DevHandle& out, int readOnly = 1);

// 1 when the device below the descriptor discards (queue/discard_max_bytes).
int IsTrimEnabled(int fd);
// Free bytes available to the user on the file system of a folder; 0 on failure.
uint64_t GetDiskFreeBytes(const WString& folder);

namespace kv {

// The run the calling thread reads for, while this lives: reads of handles
// that carry no run word of their own stop with it. The owner of a thread
// that reads devices for a run (the scan's threads, the preview loader, the
// device listing) sets it for the thread's life, so that every handle the
// thread opens, however deep in a parser, stops when the run is stopped.
class ThreadReadsFor {
public:
    explicit ThreadReadsFor(const RunState* run);
    ~ThreadReadsFor();
    ThreadReadsFor(const ThreadReadsFor&) = delete;
    ThreadReadsFor& operator=(const ThreadReadsFor&) = delete;

private:
    const RunState* m_previous;
};

// The note the calling thread's reads make of a stop (those of handles that
// carry no note of their own), while this lives.
class ThreadNotesStops {
public:
    explicit ThreadNotesStops(DeviceStopNote* note);
    ~ThreadNotesStops();
    ThreadNotesStops(const ThreadNotesStops&) = delete;
    ThreadNotesStops& operator=(const ThreadNotesStops&) = delete;
    // The calling thread's note now; null when none.
    static DeviceStopNote* Current();

private:
    DeviceStopNote* m_previous;
};

// Bytes of the source below a descriptor (a block device's size, a file's
// length, else its end by seeking); 0 when unknown.
uint64_t SizeOfSource(int fd);

// Joins vendor and product as the model name: trailing blanks of each part
// removed, one blank between, leading blanks kept; an empty or all-blank
// vendor gives the product alone.
std::string JoinModelName(std::string vendor, std::string product);

// The model name of a sysfs block-device folder (its device/vendor and
// device/model, or device/name for memory cards); 0 when it has none.
int ModelNameFromSysfs(const std::string& blockDir, WString& out);

// sysfs root used by the device queries ("/sys").
const std::string& SysfsRoot();
// The block device numbered rdev is there with a medium: its sysfs node
// exists and gives a size above 0. False once it was removed, or its medium
// taken out.
bool BlockDevicePresent(dev_t rdev);
// The sysfs folder of the block device below a descriptor (the disk for a
// partition when wholeDisk is set); empty when it is not a block device.
std::string SysfsBlockDir(int fd, bool wholeDisk);
// The first line of a sysfs file; false when it cannot be opened.
bool ReadSysfsLine(const std::string& file, std::string& out);

// Observer of every ReadAt (byte offset, byte count), for tests of the piece
// sizes; null by default.
using ReadPieceObserver = void (*)(uint64_t byteOffset, uint32_t byteCount);
void SetReadPieceObserver(ReadPieceObserver observer);

} // namespace kv
