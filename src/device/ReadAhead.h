// What the page cache gives a buffered reader, for a device read unbuffered:
// small reads are served from windows read ahead of them, so that a walk over
// many small files near each other costs one device request per window
// instead of one per file. A file system may spread the files written one
// after another over the volume in turn (ntfs-3g does); each of those walks
// keeps windows of its own.
//
// A window starts small for a read elsewhere, so that scattered reads do not
// pay for much more than they ask. Reads that go on one after another (in a
// window, or just past it) make a walk: its next window is larger, up to
// what a disk serves in about one request, and once the walk reaches the
// second half of a window the one after it is read on a thread of the
// read-ahead while the caller works on what it has. Reads larger than
// kReadAheadMaxAsk (the scan's blocks, the chunks of big files) pass by.
//
// No window is read for sectors another window holds, and a window read
// ahead only takes the place of one its walk has passed, one no read has
// come to for long, or an empty one: with more walks in turn than the
// windows can hold two of, the walks that find no room read their next
// window when they get there, instead of each read ahead pushing out a
// window that another walk is still in. Nor is a window read ahead that its
// walk has read itself meanwhile: the thread may get no processor for a
// while, and the walk goes on without it.
//
// A failing disk is read as without it: once a try of the medium has failed
// (DeviceIo::MediumFailed) the read-ahead is off, its windows and what it
// had planned are dropped, until the device's failures are forgotten (it
// went away and came back). Failures that say nothing of the medium (a read
// past the end, a stopped read, a window that answered late but right)
// leave it on; a device that went away or fell silent only loses the
// windows. A window whose read failed has tried every sector in it once:
// the device keeps those sectors, so that a later read takes them straight
// to the sector-by-sector rescue and no bad sector costs more than two
// tries.
//
// Threads: the window fills and the reads ahead are device reads, made by
// the holder of the device's turn; each reads into a buffer of its own until
// the window is installed. Copying from a window needs only the
// read-ahead's own lock, so a read it holds never waits for a read ahead in
// progress.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "Base/SectorRange.h"
#include "platform/Utf.h"

class DevHandle;

namespace kv {

class DeviceIo;
class DeviceTurn;

// Windows kept per device and the most one holds: at most kReadAheadWindows x
// kReadAheadMaxSectors x 512 bytes (24 MiB), one spare and the windows being
// read. On small removable media no window is larger than their read piece
// (128 KiB).
constexpr uint32_t kReadAheadWindows = 48;
constexpr uint32_t kReadAheadMaxSectors = 1024;
// Reads larger than this are not read ahead.
constexpr uint32_t kReadAheadMaxAsk = 128;

class ReadAhead {
public:
    ReadAhead() = default;
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Copies sectors [first, first + count) of the handle into out when
    // windows hold them all; false otherwise. Needs no lock. count is
    // already clipped to the handle.
    bool ServeHeld(DevHandle& dev, uint8_t* out, uint64_t first, uint32_t count);
    // The same by the holder of the device's turn, reading a window first
    // when none holds the sectors. false when it does not serve the read
    // (too large, switched off, or the window's read failed): the caller
    // reads as without it.
    bool Serve(DevHandle& dev, DeviceTurn& turn, uint8_t* out, uint64_t first, uint32_t count);

    // A read of the device failed with error: the windows go when the device
    // went away or fell silent (it may hold another medium when it answers).
    void ReadFailed(uint32_t error);

    // From any thread: another descriptor was opened on the device (it may
    // hold another medium now), or the device's failures were forgotten.
    void DropWindows();
    // The same, and their memory is given back (no handle holds the device).
    void FreeWindows();

    // Tests: while held, the read-ahead's thread takes no window to read (as
    // on a machine too busy to give it a processor); Settle waits until no
    // window is asked for or being read ahead.
    void HoldJobs(bool hold);
    void Settle();

private:
    struct Window {
        uint64_t first = 0;   // device sector
        uint32_t count = 0;   // sectors held; 0: empty
        uint32_t planned = 0; // its walk's size (more than count at the end of the handle)
        uint64_t lastUse = 0; // the read that last came to it (or when it came in)
        uint64_t readTo = 0;  // the end of the furthest read served from it
        bool passed = false;  // its walk has gone on past it
        bool walk = false;    // read for a walk: reads went on from one to the next
        bool followed = false; // the window after it was asked for
        std::unique_ptr<uint8_t[]> data; // kReadAheadMaxSectors sectors
        uint64_t End() const { return first + count; }
    };
    // A descriptor closed with its holder.
    struct OwnedFd {
        int fd = -1;
        OwnedFd() = default;
        OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
        OwnedFd& operator=(OwnedFd&& o) noexcept
        {
            std::swap(fd, o.fd);
            return *this;
        }
        ~OwnedFd();
    };
    // A window to read on the read-ahead's thread, through a descriptor of
    // its own (the handle that asked may be closed meanwhile).
    struct Job {
        OwnedFd fd;
        WString path;
        uint64_t ioBase = 0, sizeBytes = 0, lastSector = 0; // of the handle that asked
        uint64_t first = 0;                                 // device sector
        uint32_t count = 0, planned = 0;
        uint64_t generation = 0;
    };

    Window* Holding(uint64_t sector);
    // The first window that starts in [from, to), or to.
    uint64_t NextHeldFrom(uint64_t from, uint64_t to) const;
    // Whether the walk that asked for the window at first still waits for
    // it: a read ahead that comes late would read its sectors again.
    bool Awaited(uint64_t first) const;
    // A window a read ahead may take the place of.
    bool Spent(const Window& w) const;
    size_t SpentWindows() const;
    // Copies [at, at + count) when windows hold it all; else the first sector
    // none holds in missing. readAfter: a walk there may have its next window
    // read ahead.
    bool CopyHeld(DevHandle& dev, uint64_t at, uint32_t count, uint8_t* out, uint64_t& missing, bool readAfter = true);
    void MaybeReadAfter(DevHandle& dev, Window& w, uint64_t readEnd);
    // Off since the medium failed: windows and plans dropped; under m_lock.
    bool Off(const DeviceIo& io);
    // A buffer to read a window into, and the one a window gave up; under
    // m_lock.
    std::unique_ptr<uint8_t[]> TakeBuffer();
    void KeepBuffer(std::unique_ptr<uint8_t[]> data);
    // The window a new one takes the place of; spentOnly: for a window read
    // ahead, none when no window is spent.
    Window* Victim(bool spentOnly);
    void Install(std::unique_ptr<uint8_t[]>& data, uint64_t first, uint32_t count, uint32_t planned, bool walk);
    void Failed(DeviceIo& io, uint32_t error);
    void Clear(bool freeMemory);
    void RunJobs(std::shared_ptr<DeviceIo> keep);
    void ReadJob(const std::shared_ptr<DeviceIo>& io, DeviceTurn& turn, Job& job);

    std::mutex m_lock; // all below
    std::array<Window, kReadAheadWindows> m_windows;
    uint64_t m_clock = 0; // reads served
    uint64_t m_generation = 0; // changes whenever the windows are dropped
    std::deque<Job> m_jobs;
    bool m_threadAlive = false;
    bool m_reading = false; // the thread reads a window ahead
    bool m_held = false;    // HoldJobs
    std::condition_variable m_jobReady, m_settled;
    // Where the next window is read.
    std::unique_ptr<uint8_t[]> m_spare;
};

} // namespace kv
