// The read side of one device, shared by every handle open on it (a disk and
// its partitions, or an image file): one try of the device at a time, tries
// that give up after the try limit (8000 ms), and what the device knows of
// its medium (the sectors known to be unreadable, those a failed try has
// tried once, whether the medium has failed at all).
//
// Tries are made by the holder of the device's turn (DeviceTurn): a read
// takes it for its whole request, so reads of a device do not interleave.
// A try that does not come back in time is abandoned, not waited for: it
// runs on a reader thread of the device's own into a buffer the try owns, so
// nothing is written into the caller's buffer once the try has returned. It
// is a stall, not a verdict: whoever holds its LateTry may wait for the
// device's answer later and take what it read, and an answer that comes to
// no one is recorded like any try's. While a try of the device hangs,
// further tries wait for it rather than queue behind it (a disk that retries
// a sector serves nothing else meanwhile, and a try queued there would time
// out without having been tried); whoever waits for a hung try gives the
// turn up meanwhile, so that every wait at a device ends when its own run is
// stopped, whatever another reader waits for. The wait also ends when the
// device has been silent past the silent limit: then reads fail at once
// (kDeviceSilentError) until the device answers.
//
// A device that answers every try with a failure, also of sectors it read
// before (a stick that died, a disk pulled behind a hub that keeps its node),
// is told apart from a medium that fails here: after failures in a row, a
// sector the device read before is read again. When that fails too, tries
// are refused at once (kDeviceFailingError) until the device is opened
// again, so that no reader goes on through the whole disk one failing
// request after another.
//
// Block devices are read unbuffered (O_DIRECT) through aligned buffers: the
// page cache's read-ahead would turn one read across a bad sector into
// several device tries. Image files keep the page cache; their reads that
// the cache answers, and reads of files in memory (tmpfs), go straight into
// the caller's buffer.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Base/RunState.h"
#include "Base/SectorRange.h"
#include "device/ReadAhead.h"
#include "platform/Utf.h"

namespace kv {

constexpr int kReadTimeoutMs = 8000;
// A device none of whose hung tries has answered for this long is taken for
// silent (a disk's own retries and resets take well under it).
constexpr int kDeviceSilentMs = 120000;
// errno of a try refused because the device is silent, and of one given up
// because the caller's run was stopped while it waited.
constexpr int kDeviceSilentError = ETIME;
constexpr int kReadStoppedError = ECANCELED;
// errno of a try refused because the device failed a read of a sector it
// had read before, after failing every try in a row (see above).
constexpr int kDeviceFailingError = ENOTRECOVERABLE;
// Failures of the medium in a row before a sector that read before is read
// again (then twice as many each time it still reads), and in a row with no
// such sector (nothing read since the device was opened) before the device
// is taken for failing every read.
constexpr uint32_t kFailuresBeforeCheck = 8;
constexpr uint32_t kFailuresWithoutWitness = 128;

// The try limit and the silent limit; tests shorten them.
struct ReadLimits {
    int tryMs = kReadTimeoutMs;
    int silentMs = kDeviceSilentMs;
};
void SetReadLimits(ReadLimits limits);

// Ranges of known-bad sectors kept per device; bad sectors found beyond that
// are not remembered (later reads try them again).
constexpr size_t kMaxBadRanges = 1 << 16;

// What one try gave: the bytes that arrived from the start, and the errno
// when fewer than asked arrived (0 with got < bytes: the data ended).
struct IoTry {
    uint32_t got = 0;
    int error = 0;
};

class DeviceIo;
struct DeviceIoWorker;

// A try that timed out (ETIMEDOUT) and goes on on its own thread.
class LateTry {
public:
    bool Pending() const { return m_worker != nullptr; }

private:
    friend class DeviceIo;
    std::shared_ptr<DeviceIoWorker> m_worker;
    uint32_t m_lead = 0; // bytes the caller had before the part that timed out
};

// A reader's turn at a device: only its holder tries the device. Waiting
// for the turn ends when the reader's run is stopped (stop may be null:
// never stopped). The holder gives the turn up while it waits for a try
// that hangs, and takes it again for its next try.
class DeviceTurn {
public:
    // Waits for the turn; io null (no device below the handle) needs none.
    DeviceTurn(DeviceIo* io, const RunState* stop);
    ~DeviceTurn();
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;

    // false: the run was stopped before the turn came.
    bool Held() const { return m_held; }
    const RunState* Stop() const { return m_stop; }

private:
    friend class DeviceIo;
    bool Take();
    void Give();

    DeviceIo* const m_io;
    const RunState* const m_stop;
    bool m_held = false;
};

class DeviceIo {
public:
    // The device below an open descriptor: the same object for every
    // descriptor on the same disk (or the same unchanged image file) while
    // any handle holds it or it knows bad sectors. baseSector: where the
    // descriptor's sector 0 lies on the device (a partition's start).
    static std::shared_ptr<DeviceIo> For(int fd, uint64_t& baseSector);

    // One try by the holder of turn (taken again first when it was given
    // up): bytes at offset of fd into buffer. base: where fd's sector 0
    // lies on the device; path names the source for the test hook. Waits
    // first while a try of the device hangs (see above); then gives the try
    // the try limit. A try that outlasts it fails with ETIMEDOUT and, when
    // late is given, is handed over there.
    IoTry Read(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
               DeviceTurn& turn, LateTry* late = nullptr);
    // Waits, without the turn, for the answer to a try that timed out and
    // copies what it read into buffer (the caller's buffer of that try).
    // Stopped, or past the silent limit, it fails without waiting longer
    // and leaves late pending.
    IoTry Await(LateTry& late, void* buffer, DeviceTurn& turn);

    // The smallest piece the medium fails in, in sectors (a physical sector).
    uint32_t UnitSectors() const { return m_unitSectors; }
    bool Unbuffered() const { return m_direct; }
    // The read-ahead of an unbuffered device; null for others.
    ReadAhead* Ahead() { return m_ahead.get(); }

    // What the device knows of its medium, in sectors numbered on the whole
    // device. Known-bad sectors failed a try of their unit alone; sectors
    // tried once failed a try of a larger piece and wait for their try
    // alone (every reader takes them straight to it, so that no unit costs
    // more than two tries, whichever readers make them).
    SectorRange FirstBadIn(SectorRange r) const;
    void MarkBad(SectorRange r);
    uint64_t BadSectorCount() const;
    SectorRange FirstTriedOnceIn(SectorRange r) const;
    void TriedOnce(SectorRange r);
    void TriedAlone(SectorRange r);
    // A try failed on the medium since its failures were last forgotten:
    // the read-ahead stays off, and the device is kept while no handle is
    // open on it.
    bool MediumFailed() const;
    // Forgets all that (the device went away and came back: the failures
    // may have been a loose contact), and what the read-ahead held.
    void ForgetBad();

    // Tries of this device that timed out and have not been answered yet.
    int HungReads() const;
    // Waits, without the turn, until no try of the device hangs, and takes
    // the turn again: 0, else why no try may start (the run was stopped, the
    // device is silent). What the device knows then counts every try made
    // so far (a hung try's answer is recorded before it stops hanging):
    // what a reader chooses to try after this, it chooses knowing them.
    int WaitForHungTries(DeviceTurn& turn);
    // The device failed a read of a sector it had read before, after
    // failures in a row: its tries are refused until it is opened again.
    bool FailsEverything() const { return m_failsAll.load(); }

    DeviceIo();
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    struct Hung;
    struct Known;

private:
    friend class DeviceTurn;
    IoTry Attempt(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                  DeviceTurn& turn, LateTry* late);
    // After a failure of the medium (the holder of the turn): whether the
    // device still reads at all.
    void Judge(int fd, uint64_t base, const WString& path, DeviceTurn& turn);
    IoTry TimedRead(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                    DeviceTurn& turn, LateTry* late);

    std::mutex m_turnLock;
    std::condition_variable m_turnFree;
    bool m_turnTaken = false;
    bool m_direct = false;       // O_DIRECT: aligned offsets, lengths and buffers
    bool m_inMemory = false;     // tmpfs/ramfs: reads cannot hang
    std::atomic<bool> m_noWait{true}; // the file system answers RWF_NOWAIT
    uint32_t m_align = 1;        // bytes; the logical block size when unbuffered
    uint32_t m_unitSectors = 1;
    std::unique_ptr<ReadAhead> m_ahead;

    std::shared_ptr<Known> m_known;           // shared with the threads of hung tries
    // What a failing device is judged by (the holder of the turn): sectors
    // of the device that read (+1; 0: none), the latest and the first, and
    // the failures of the medium since the last try that read.
    std::atomic<uint64_t> m_lastGood{0}, m_firstGood{0};
    std::atomic<uint32_t> m_failStreak{0}, m_nextCheck{kFailuresBeforeCheck};
    std::atomic<bool> m_failsAll{false};

    std::mutex m_workerLock;
    std::shared_ptr<DeviceIoWorker> m_worker; // the thread new tries go to
    std::shared_ptr<Hung> m_hung;             // shared with the threads of hung tries

    friend struct DeviceSetup;
};

// Stands between the handles and every device for tests: called before each
// try that reaches a device (on the device's reader thread), with the path
// the handle opened and the byte range the device reads (whole logical
// blocks when unbuffered). 0 lets the try go ahead; an errno fails it; a
// hook that blocks makes the try hang.
class ReadFaultHook {
public:
    virtual ~ReadFaultHook() = default;
    virtual int BeforeRead(const std::string& path, uint64_t byteOffset, uint32_t byteCount) = 0;
    // Called when a reader starts waiting for a try of a device that hangs.
    virtual void WaitsForHungTry() {}
};
void SetReadFaultHook(ReadFaultHook* hook);

} // namespace kv
