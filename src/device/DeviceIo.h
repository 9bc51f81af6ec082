// The read side of one device, shared by every handle open on it (a disk and
// its partitions, or an image file): one read of the device at a time, tries
// that give up after kReadTimeoutMs, and the sectors known to be unreadable.
//
// A try that does not come back in time is abandoned, not waited for: it
// runs on a reader thread of the device's own into a buffer the try owns, so
// nothing is written into the caller's buffer once the try has returned. The
// device then takes a fresh thread; while kMaxHungReads of its tries hang,
// further tries fail at once.
//
// Block devices are read unbuffered (O_DIRECT) through aligned buffers: the
// page cache's read-ahead would turn one read across a bad sector into
// several device tries. Image files keep the page cache; their reads that
// the cache answers, and reads of files in memory (tmpfs), go straight into
// the caller's buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Base/SectorRange.h"
#include "device/ReadAhead.h"
#include "platform/Utf.h"

namespace kv {

constexpr int kReadTimeoutMs = 8000;
// Tries of one device that may hang at the same time.
constexpr int kMaxHungReads = 4;
// Ranges of known-bad sectors kept per device; bad sectors found beyond that
// are not remembered (later reads try them again).
constexpr size_t kMaxBadRanges = 1 << 16;

// What one try gave: the bytes that arrived from the start, and the errno
// when fewer than asked arrived (0 with got < bytes: the data ended).
struct IoTry {
    uint32_t got = 0;
    int error = 0;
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
    // the test hook. Never blocks longer than kReadTimeoutMs.
    IoTry Read(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes);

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

    // Reader threads of this device stuck in a try nobody waits for.
    int HungReads() const;

    DeviceIo() = default;
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    struct Worker;

private:
    IoTry TimedRead(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes);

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
    std::shared_ptr<Worker> m_worker;            // the thread new tries go to
    std::shared_ptr<std::atomic<int>> m_hung = std::make_shared<std::atomic<int>>(0);

    friend struct DeviceSetup;
};

// Stands between the handles and every device for tests: called before each
// try that reaches a device (on the device's reader thread), with the path
// the handle opened and the byte range. 0 lets the try go ahead; an errno
// fails it; a hook that blocks makes the try hang.
class ReadFaultHook {
public:
    virtual ~ReadFaultHook() = default;
    virtual int BeforeRead(const std::string& path, uint64_t byteOffset, uint32_t byteCount) = 0;
};
void SetReadFaultHook(ReadFaultHook* hook);

} // namespace kv
