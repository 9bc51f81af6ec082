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
// A device that stopped reading (a stick that died, a disk pulled behind a
// hub that keeps its node, a loose cable or a bridge reset for a few
// seconds) is told apart from a medium that fails here or now and then only
// by evidence: sectors the device read before (witnesses) read again.
// Failures of sectors that never read say nothing of it. Until something
// has read (a device dead or down from its first request), sectors spread
// over it stand in for witnesses: one that reads is a witness, and while
// none does, the failures are the device's as they would be with
// witnesses. Every few failures
// of the medium in a row a witness is read again; when it fails, the device
// is in doubt: no other sector is tried, and witnesses are read again (a
// few at once, the rest spaced out in time) until one reads (the reader
// goes on where it was; when more than the first few failed, the failures
// of the run were no tries of a medium that reads, and are taken back) or
// enough have failed in a row over long enough (kWitnessesForVerdict, kVerdictSpanMs) that neither a disk failing
// half its requests at random nor one that fails everything for a few
// seconds makes it. Then the verdict: tries are refused at once
// (kDeviceFailingError), by every handle of the device, until a user's retry
// looks at it again (LookAgain) or its failures are forgotten, so that no
// reader goes on through the whole disk one failing request after another.
// The failures of that run were the device's, not its medium's: its sectors
// are not called unreadable (StoppedIn).
//
// Every handle of one device in the process shares this object, and it
// outlives them (DeviceIo::For): what was read, what failed, the tries
// counted and the verdict hold for the next handle too, until another medium
// is put in.
//
// Block devices are read unbuffered (O_DIRECT) through aligned buffers: the
// page cache's read-ahead would turn one read across a bad sector into
// several device tries. Image files keep the page cache; their reads that
// the cache answers, and reads of files in memory (tmpfs), go straight into
// the caller's buffer.
#pragma once

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// The same verdict on a device of which nothing has read in the process (dead
// or down from its first request): no sector of it is known to have read.
constexpr int kDeviceDeadError = EHOSTDOWN;
inline bool IsVerdictError(uint32_t error)
{
    return error == uint32_t(kDeviceFailingError) || error == uint32_t(kDeviceDeadError);
}
// Failures of the medium in a row (since a try last read) before a witness
// is read again; each check that finds the device reading doubles it, up to
// kMostFailuresBetweenChecks (a long bad stretch), and a check that fails
// brings it back.
constexpr uint32_t kFailuresBeforeCheck = 8;
constexpr uint32_t kMostFailuresBetweenChecks = 32;
// The verdict: kWitnessesForVerdict re-reads of witnesses failed in a row,
// the last one started at least kVerdictSpanMs (monotonic) after the first
// one had failed; they are spaced so that both come together. Odds (see
// docs/porting.md): a disk that fails each request at random with
// probability p, bad areas anywhere, starts a doubt only at a check, and
// every check follows a failed request of its own: at most about 10^11 in a
// whole scan of a 16 TB disk. Each ends in the verdict with probability
// p^64: below 10^11 x 0.5^64 = 5.4e-9 for the whole scan at p = 0.5,
// 3.4e-15 at p = 0.4, 1.8e-34 at p = 0.2. A disk that fails everything for
// a few seconds and then reads again fails its witnesses over no more than
// that time, under 10 s: never given up. A dead disk is given up after at
// most kMostFailuresBetweenChecks + 64 = 96 failed requests (72 when its
// run starts as it dies), 10 s after its first witness failed when its
// requests fail at once. Stand-ins (a device that has read nothing yet)
// may be bad sectors: each of the 64 is re-read once, so a doubt ends in
// the verdict by chance with p^j, j the stand-ins that can read, and only
// while nothing has read (on a disk of no bad area at its start, after its
// first 8 requests all failed: p^8 more); the first that reads ends them.
constexpr uint32_t kWitnessesForVerdict = 64;
constexpr int kVerdictSpanMs = 10000;
// What a failed try of a file (not a block device) is known to have tried
// from where it stopped: the kernel serves a file's read in parts one after
// another and stops at the first that fails, whose size it does not tell
// (a FUSE file system is sent at most 128 KiB at once). A block device is
// charged all it did not deliver. A file that has stopped a read short (no
// error) where no part ends stops at the sector that fails: from then on a
// try of it that failed tried only the first sector it did not deliver.
// Until a file has shown which it does, and on a block device always (a
// disk stops a request at its first sector that fails and fails it whole,
// saying nowhere which sector that was), the charge past the first unit of
// a failed try is in doubt (DeviceIo::TriedInDoubt).
constexpr uint32_t kFilePartSectors = 256;

// The try limit and the silent limit; tests shorten them.
struct ReadLimits {
    int tryMs = kReadTimeoutMs;
    int silentMs = kDeviceSilentMs;
};
void SetReadLimits(ReadLimits limits);

// Ranges of known-bad sectors kept per device; bad sectors found beyond that
// are not remembered (later reads try them again).
constexpr size_t kMaxBadRanges = 1 << 16;
// Devices no handle holds whose memory is kept.
constexpr size_t kKeptDevices = 16;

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
    // descriptor on the same disk and medium (or the same unchanged image
    // file), also after every handle closed (the last kKeptDevices that no
    // one holds are kept; an earlier medium of a disk is dropped when
    // another is opened). baseSector: where the descriptor's sector 0 lies
    // on the device (a partition's start).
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
    // device, counted in units: a unit is tried at most twice. Known-bad
    // units failed two tries; units tried once failed one and wait for
    // their second, alone (every reader takes them straight to it, so that
    // no unit costs more than two tries, whichever readers make them).
    SectorRange FirstBadIn(SectorRange r) const;
    uint64_t BadSectorCount() const;
    SectorRange FirstTriedOnceIn(SectorRange r) const;
    std::vector<SectorRange> TriedOnceIn(SectorRange r) const;
    // Every sector of r is known to be bad. The device counts the tries
    // itself: a failure of the medium is a failed try of every unit it
    // tried (see FailedSpan), whichever reader made it and whenever it
    // answered; units tried once before are bad from then on.
    bool AllBad(SectorRange r) const;
    // Units of r known to be bad at once, as after two failed tries.
    void MarkBad(SectorRange r);
    // Units of r were read: they no longer wait for a second try.
    void Delivered(SectorRange r);
    // A failed try that may have stopped before them charged a try of units
    // of r (see kFilePartSectors). On a file a read of such a unit right
    // behind one that just read tells: a short read shows the file stops at
    // the sector that fails (and takes those charges back), a failure of
    // both that it fails by parts (FailsByParts: the charges stand). On a
    // block device nothing tells: the charge of a unit that then failed
    // alone is taken back (TakeBackDoubt) when the units beside it read.
    bool TriedInDoubt(SectorRange r) const;
    void FailsByParts();
    void TakeBackDoubt(SectorRange r);
    // A block device: its failed requests do not say where they stopped.
    bool BlockDevice() const { return m_block; }
    // Some unit of r failed a try (known bad, or tried once).
    bool FailedIn(SectorRange r) const;
    // Sectors of r that failed in a run the device failed (witnesses failed
    // too): they were not tried on a medium that reads. After the verdict
    // they are not read rather than unreadable; when the device read again,
    // they are to be read again.
    std::vector<SectorRange> StoppedIn(SectorRange r) const;
    // Sectors a failed try (not stopped) is known to have tried from where
    // it stopped delivering (see kFilePartSectors): the rest of the try was
    // not tried.
    uint64_t FailedSpan() const { return m_block ? UINT64_MAX : kFilePartSectors; }
    // Sectors a block device takes in one request (the kernel splits a
    // larger try, and each part reaches it); unlimited for a file.
    uint64_t RequestSectors() const { return m_requestSectors; }
    // Of them, those the failed try t tried: a try that stopped short
    // without an error inside a file's part (a file whose read stops at the
    // sector that fails) tried only the first sector it did not deliver;
    // one that stopped at a part's end tried the next part.
    uint64_t TriedFrom(const IoTry& t) const;
    // A try failed on the medium since its failures were last forgotten:
    // the read-ahead stays off.
    bool MediumFailed() const;
    // Forgets all that (the device went away and came back: the failures
    // may have been a loose contact), the verdict, and what the read-ahead
    // held.
    void ForgetBad();

    // Tries of this device that timed out and have not been answered yet.
    int HungReads() const;
    // Waits, without the turn, until no try of the device hangs, and takes
    // the turn again: 0, else why no try may start (the run was stopped, the
    // device is silent). What the device knows then counts every try made
    // so far (a hung try's answer is recorded before it stops hanging):
    // what a reader chooses to try after this, it chooses knowing them.
    int WaitForHungTries(DeviceTurn& turn);
    // The verdict: the device fails every read (see above); its tries are
    // refused until LookAgain, which a user's retry calls.
    bool FailsEverything() const { return m_failsAll.load(); }
    // The error its refused tries give: kDeviceDeadError while nothing of it
    // has read in the process, else kDeviceFailingError.
    int VerdictError() const { return m_everRead.load() ? kDeviceFailingError : kDeviceDeadError; }
    // A try has delivered a sector of the device in the process.
    bool EverRead() const { return m_everRead.load(); }
    void LookAgain();
    // After a read that ended in failures with none read since (turn is
    // taken first): a witness is read again, and the device is in doubt
    // while it fails, until one reads or the verdict comes, so that the read
    // knows which its failures were before it tells them: those of a run the
    // device failed are then StoppedIn (read again, or not read).
    void Settle(int fd, uint64_t base, const WString& path, DeviceTurn& turn);

    DeviceIo();
    DeviceIo(const DeviceIo&) = delete;
    DeviceIo& operator=(const DeviceIo&) = delete;

    struct Hung;
    struct Known;

private:
    friend class DeviceTurn;
    IoTry Attempt(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                  DeviceTurn& turn, LateTry* late);
    // After a failure of the medium of the device sectors failed (the
    // holder of the turn): whether the device still reads at all.
    void Judge(int fd, uint64_t base, const WString& path, DeviceTurn& turn, SectorRange failed);
    // A sector that read before, to read again (+1); 0 when there is none
    // (or none that fd reaches). Under m_runLock and the turn.
    uint64_t NextWitness(uint64_t base, uint64_t sectors);
    // Where no witness is: one of kStandIns sectors spread over fd's
    // sectors (+1), under m_runLock and the turn.
    uint64_t StandIn(uint64_t base, uint64_t sectors);
    enum class Witnessed { None, Read, Failed };
    // Reads such a sector again (lock: m_runLock, given up meanwhile; the
    // turn is taken first). None: no witness was read (none left, the run
    // was stopped, the device hangs or is silent).
    Witnessed CheckWitness(int fd, uint64_t base, const WString& path, DeviceTurn& turn,
                           std::unique_lock<std::mutex>& lock);
    // A witness is read again, and when it fails the device is in doubt:
    // only witnesses are read, spaced out, until one reads (the run's
    // failures are taken back) or the verdict comes.
    void Doubt(int fd, uint64_t base, const WString& path, DeviceTurn& turn, std::unique_lock<std::mutex>& lock);
    // The run's failures were the device's, not its medium's (StoppedIn).
    void RunWasTheDevices();
    void ReadOk(uint64_t first, uint64_t last);
    // A try of first..last read: kept among the witnesses (the turn's holder).
    void KeepWitness(uint64_t first, uint64_t last);
    void EndRun(); // under m_runLock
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

    bool m_block = false;        // a block device: a failed try is charged all of it
    uint64_t m_requestSectors = UINT64_MAX;

    std::shared_ptr<Known> m_known;           // shared with the threads of hung tries
    // What a failing device is judged by: tries that read (their first and
    // last sectors, +1; 0: none), kept and chosen by the holder of the
    // turn: the first, the latest and some since, far apart (the
    // witnesses); the failures of the medium in a row (the re-reads
    // included), and what they tried. The sectors of those tries are re-read
    // in turn, each until it failed twice.
    static constexpr size_t kRecentWitnesses = 16;
    static constexpr size_t kWitnesses = 2 + kRecentWitnesses + 14;
    static constexpr uint64_t kWitnessSpacing = 2048;
    std::mutex m_runLock;
    struct Witness {
        std::atomic<uint64_t> first{0}, last{0};
    };
    // 0: the latest try that read; 1: the first; from 2 the latest others;
    // from 2 + kRecentWitnesses others far apart.
    std::array<Witness, kWitnesses> m_witness;
    std::array<uint64_t, kWitnesses> m_witnessNext{}; // under m_runLock: the next of each to read again
    std::atomic<uint32_t> m_nextWitness{0}, m_nextRecent{0};
    uint32_t m_checkAt = 0; // the slot to read again next
    static constexpr uint32_t kStandIns = kWitnessesForVerdict;
    uint32_t m_standInAt = 0; // under m_runLock: the stand-in to read next
    std::atomic<uint32_t> m_failStreak{0};
    uint32_t m_sinceCheck = 0;
    uint32_t m_checkEvery = kFailuresBeforeCheck; // failures between checks, doubling while the device reads
    uint64_t m_runNumber = 0; // under m_runLock: counts the runs ended
    // What the run's failures tried (taken back when they were the
    // device's); a longer run leaves the rest counted.
    static constexpr size_t kMostRunFailures = 1024;
    std::vector<SectorRange> m_runFailed;
    std::atomic<bool> m_failsAll{false};
    std::atomic<bool> m_everRead{false}; // a try delivered a sector

    std::mutex m_workerLock;
    std::shared_ptr<DeviceIoWorker> m_worker; // the thread new tries go to
    std::shared_ptr<Hung> m_hung;             // shared with the threads of hung tries

    friend struct DeviceSetup;
};

// Stands between the handles and every device for tests: called before each
// try that reaches a device (on the device's reader thread), with the path
// the handle opened and the byte range the device reads (whole logical
// blocks when unbuffered). 0 lets the try go ahead, and with arrive below
// byteCount (it comes in as byteCount) makes it stop short there with no
// error, as a read of an image file may; an errno fails it, after the first
// arrive bytes (as the kernel's read of a file does, which stops at its
// first part that fails); a hook that blocks makes the try hang.
class ReadFaultHook {
public:
    virtual ~ReadFaultHook() = default;
    virtual int BeforeRead(const std::string& path, uint64_t byteOffset, uint32_t byteCount, uint32_t& arrive) = 0;
    // Called when a reader starts waiting for a try of a device that hangs.
    virtual void WaitsForHungTry() {}
};
void SetReadFaultHook(ReadFaultHook* hook);

} // namespace kv
