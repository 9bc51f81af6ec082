// The read side of one device, shared by every handle open on it (a disk and
// its partitions, or an image file): one read of the device at a time, tries
// that give up after the try limit (8000 ms), and the sectors known to be
// unreadable.
//
// A try that does not come back in time is abandoned, not waited for: it
// runs on a reader thread of the device's own into a buffer the try owns, so
// nothing is written into the caller's buffer once the try has returned. It
// is a stall, not a verdict: whoever holds its LateTry may wait for the
// device's answer later and take what it read. While a try of the device
// hangs, further tries wait for it rather than queue behind it (a disk that
// retries a sector serves nothing else meanwhile, and a try queued there
// would time out without having been tried); the wait ends when the caller's
// run is stopped, or when the device has been silent past the silent limit:
// then reads fail at once (kDeviceSilentError) until the device answers.
//
// Block devices are read unbuffered (O_DIRECT) through aligned buffers: the
// page cache's read-ahead would turn one read across a bad sector into
// several device tries. Image files keep the page cache; their reads that
// the cache answers, and reads of files in memory (tmpfs), go straight into
// the caller's buffer.
#pragma once

#include <atomic>
#include <cerrno>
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

class DeviceIo {
public:
    // The device below an open descriptor: the same object for every
    // descriptor on the same disk (or the same unchanged image file) while
    // any handle holds it or it knows bad sectors. baseSector: where the
    // descriptor's sector 0 lies on the device (a partition's start).
    static std::shared_ptr<DeviceIo> For(int fd, uint64_t& baseSector);

    // Held around every read of this device.
    std::mutex& ReadLock() { return m_readLock; }

    // One try: bytes at offset of fd into buffer. path names the source for
    // the test hook. Waits first while a try of the device hangs (see above;
    // stop: the caller's run word, may be null); then gives the try the try
    // limit. A try that outlasts it fails with ETIMEDOUT and, when late is
    // given, is handed over there.
    IoTry Read(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
               const RunState* stop = nullptr, LateTry* late = nullptr);
    // Waits for the answer to a try that timed out and copies what it read
    // into buffer (the caller's buffer of that try). Stopped, or past the
    // silent limit, it fails without waiting longer and leaves late pending.
    IoTry Await(LateTry& late, void* buffer, const RunState* stop = nullptr);

    // The smallest piece the medium fails in, in sectors (a physical sector).
    uint32_t UnitSectors() const { return m_unitSectors; }
    bool Unbuffered() const { return m_direct; }
    // The read-ahead of an unbuffered device; null for others.
    ReadAhead* Ahead() { return m_ahead.get(); }

    // Known-bad sectors, numbered on the whole device.
    SectorRange FirstBadIn(SectorRange r) const;
    void MarkBad(SectorRange r);
    uint64_t BadSectorCount() const { return m_badCount.load(); }
    // Forgets them (the device went away and came back: the failures may have
    // been a loose contact), and what the read-ahead held.
    void ForgetBad();

    // Tries of this device that timed out and have not been answered yet.
    int HungReads() const;

    DeviceIo();
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    struct Hung;

private:
    IoTry TimedRead(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                    const RunState* stop, LateTry* late);
    // 0 once no try of the device hangs; else why a new try may not start.
    int WaitForHungTries(const RunState* stop);

    std::mutex m_readLock;
    bool m_direct = false;       // O_DIRECT: aligned offsets, lengths and buffers
    bool m_inMemory = false;     // tmpfs/ramfs: reads cannot hang
    std::atomic<bool> m_noWait{true}; // the file system answers RWF_NOWAIT
    uint32_t m_align = 1;        // bytes; the logical block size when unbuffered
    uint32_t m_unitSectors = 1;
    std::unique_ptr<ReadAhead> m_ahead;

    mutable std::mutex m_badLock;
    SectorRangeSet m_bad;
    std::atomic<uint64_t> m_badCount{0};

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
};
void SetReadFaultHook(ReadFaultHook* hook);

} // namespace kv
