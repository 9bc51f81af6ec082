#include "device/DeviceIo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

#include "device/DevHandle.h"

namespace kv {

namespace {

std::atomic<ReadFaultHook*> g_hook{nullptr};

// An idle reader thread ends after this; the next try starts another.
constexpr auto kWorkerIdle = std::chrono::seconds(2);

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};

// A page-aligned buffer that grows as tries ask for more.
class AlignedBuffer {
public:
    uint8_t* Reserve(size_t bytes)
    {
        if (bytes > m_size) {
            void* p = nullptr;
            if (::posix_memalign(&p, 4096, bytes) != 0)
                return nullptr;
            m_data.reset(static_cast<uint8_t*>(p));
            m_size = bytes;
        }
        return m_data.get();
    }
    uint8_t* Data() const { return m_data.get(); }

private:
    std::unique_ptr<uint8_t, FreeDeleter> m_data;
    size_t m_size = 0;
};

// pread until the bytes are in, the data end or an error: one try (a short
// read is not read again, so that a failing part is not tried twice).
IoTry PlainRead(int fd, void* buffer, uint64_t offset, uint32_t bytes)
{
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, bytes, static_cast<off_t>(offset));
        if (got >= 0)
            return IoTry{static_cast<uint32_t>(got), 0};
        if (errno != EINTR)
            return IoTry{0, errno};
    }
}

using Clock = std::chrono::steady_clock;

std::atomic<int> g_tryMs{kReadTimeoutMs};
std::atomic<int> g_silentMs{kDeviceSilentMs};

// How often a wait looks at the caller's run word.
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// Re-reads of witnesses in a doubt made one after another before the rest
// are spaced out (DeviceIo::Doubt).
constexpr uint32_t kQuickWitnessReads = 16;
static_assert(kQuickWitnessReads < kWitnessesForVerdict);

enum class Waited { Done, Stopped, Late };

// Waits on cv (lock holds its mutex) until done() holds, the caller's run is
// stopped (looked at every kStopPoll), or deadline() has passed.
template <class Done, class Deadline>
Waited WaitStoppable(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const RunState* stop,
                     Done done, Deadline deadline)
{
    while (!done()) {
        if (IsStopRequested(stop))
            return Waited::Stopped;
        const Clock::time_point at = deadline(), now = Clock::now();
        if (now >= at)
            return Waited::Late;
        cv.wait_until(lock, stop ? std::min(at, now + kStopPoll) : at);
    }
    return Waited::Done;
}

} // namespace

void SetReadLimits(ReadLimits limits)
{
    g_tryMs.store(limits.tryMs);
    g_silentMs.store(limits.silentMs);
}

// The tries of a device that timed out and still run: when each was posted.
struct DeviceIo::Hung {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Clock::time_point> since;

    void Add(Clock::time_point t)
    {
        std::lock_guard lock(m);
        since.push_back(t);
    }
    void Remove(Clock::time_point t)
    {
        {
            std::lock_guard lock(m);
            since.erase(std::find(since.begin(), since.end(), t));
        }
        cv.notify_all();
    }
};

// What the device knows of its medium (see DeviceIo.h), by units.
struct DeviceIo::Known {
    mutable std::mutex m;
    SectorRangeSet bad, triedOnce, stopped;
    std::atomic<uint64_t> badCount{0};
    std::atomic<bool> failed{false};
    uint64_t unit = 1;

    // How a file fails, once it has shown it: it stops at the first sector
    // that fails (a short read ended where none of the kernel's parts ends),
    // so that a try of it that failed tried only that sector; or it fails
    // whole parts (a read that failed where the sector before it had just
    // read). Until then a failed try is charged to the part it may have
    // tried, and the units of it past the first that failed are "maybe"
    // tried: their charge is taken back once the file shows it stops at
    // the sector (see StopsAtSector). A block device never shows it: its
    // maybe-tried units are taken back one by one (TakeBack).
    enum FailsBy : int { kUnknown, kAtSector, kByParts };
    std::atomic<int> failsBy{kUnknown};
    SectorRangeSet maybe;

    // Sectors a failed try t tried from where it stopped delivering (span:
    // DeviceIo::FailedSpan): one that failed on a source that stops at its
    // first failing sector tried only that sector; so did one that stopped
    // short without an error inside one of a file's parts. A file's read
    // that stopped short at a part's end got no answer to the next part,
    // which the kernel sent whole (it gives what came before a part that
    // fails, and no error): that part was tried.
    uint64_t TriedFrom(const IoTry& t, uint64_t span) const
    {
        if (failsBy.load(std::memory_order_relaxed) == kAtSector)
            return 1;
        if (t.error != 0)
            return span;
        return span != UINT64_MAX && t.got % (span * kSectorBytes) == 0 ? span : 1;
    }

    SectorRange Units(SectorRange r) const
    {
        return SectorRange::FromEnd(r.first / unit * unit, (r.End() + unit - 1) / unit * unit);
    }
    // Under m. Memory stays bounded on a disk that fails everywhere: what
    // is not kept is tried again by later reads.
    static bool Keeps(const SectorRangeSet& set, SectorRange r)
    {
        return set.RangeCount() < kMaxBadRanges || set.Overlaps(SectorRange{r.first ? r.first - 1 : 0, r.count + 2});
    }
    // Under m: sectors of r that neither failed alone nor wait for a try
    // alone, nor failed in a run the device failed; they are failing from
    // now on (g_SectorsFailing).
    uint64_t NewlyFailing(SectorRange r) const
    {
        uint64_t n = 0;
        for (const SectorRange& gap : bad.Gaps(r))
            for (const SectorRange& once : triedOnce.Gaps(gap))
                for (const SectorRange& fresh : stopped.Gaps(once))
                    n += fresh.count;
        return n;
    }
    // Under m.
    void AddBad(SectorRange r)
    {
        if (!Keeps(bad, r))
            return;
        for (const SectorRange& gap : bad.Gaps(r))
            badCount.fetch_add(gap.count);
        bad.Add(r);
    }
    static std::vector<SectorRange> Held(const SectorRangeSet& set, SectorRange r)
    {
        std::vector<SectorRange> held;
        for (SectorRange h = set.FirstHeldIn(r); !h.Empty(); h = set.FirstHeldIn(SectorRange::FromEnd(h.End(), r.End())))
            held.push_back(h);
        return held;
    }
    // One failed try of the units of r: the second makes a unit bad.
    void Failed(SectorRange r)
    {
        r = Units(r);
        std::lock_guard lock(m);
        failed.store(true);
        g_SectorsFailing.fetch_add(int64_t(NewlyFailing(r)));
        stopped.Subtract(r);
        for (const SectorRange& twice : Held(triedOnce, r)) {
            triedOnce.Subtract(twice);
            AddBad(twice);
        }
        for (const SectorRange& gap : bad.Gaps(r))
            if (Keeps(triedOnce, gap))
                triedOnce.Add(gap);
    }
    // A failed try charged to tried (of a file, a part from its first unit
    // that failed, while the file has not shown how it fails; of a block
    // device, all it asked for): the units past the first of each request
    // it was sent in may not have been tried. Those requests are of
    // requestSectors at most, one after another from requestStart (the
    // kernel splits a try larger than the device takes at once; each part
    // reaches the device).
    void MaybeTried(SectorRange tried, uint64_t requestStart, uint64_t requestSectors)
    {
        tried = Units(tried);
        if (tried.count <= unit || failsBy.load() != kUnknown)
            return;
        std::lock_guard lock(m);
        for (uint64_t at = tried.first; at < tried.End();) {
            const uint64_t left = requestSectors - (at - std::min(at, requestStart)) % requestSectors;
            const uint64_t end = tried.End() - at > left ? at + left : tried.End();
            const SectorRange rest = Units(SectorRange::FromEnd(std::min((at / unit + 1) * unit, end), end));
            if (!rest.Empty() && Keeps(maybe, rest))
                maybe.Add(rest);
            at = end;
        }
    }
    // Under m: units of h, charged in doubt, were not tried by the tries
    // that charged them so. A unit tried once so is untried, one that
    // failed a try of its own since is tried once.
    void NotTried(SectorRange h)
    {
        for (const SectorRange& once : Held(triedOnce, h)) {
            triedOnce.Subtract(once);
            g_SectorsFailing.fetch_sub(int64_t(once.count));
        }
        for (const SectorRange& twice : Held(bad, h)) {
            bad.Subtract(twice);
            badCount.fetch_sub(twice.count);
            triedOnce.Add(twice);
        }
    }
    // The file stops at the sector that fails: what its failed tries were
    // charged past their first unit was not tried.
    void StopsAtSector()
    {
        if (failsBy.exchange(kAtSector) == kAtSector)
            return;
        std::lock_guard lock(m);
        for (const SectorRange& h : maybe.Ranges())
            NotTried(h);
        maybe.Clear();
    }
    // The file fails whole parts: the charges stand.
    void FailsByParts()
    {
        int unknown = kUnknown;
        if (!failsBy.compare_exchange_strong(unknown, kByParts))
            return;
        std::lock_guard lock(m);
        maybe.Clear();
    }
    // The units of r were not tried by the failed tries that charged them
    // in doubt.
    void TakeBack(SectorRange r)
    {
        r = Units(r);
        std::lock_guard lock(m);
        for (const SectorRange& h : Held(maybe, r))
            NotTried(h);
        maybe.Subtract(r);
    }
    bool MaybeTriedIn(SectorRange r) const
    {
        if (failsBy.load() != kUnknown)
            return false;
        std::lock_guard lock(m);
        return !maybe.FirstHeldIn(Units(r)).Empty();
    }
    void Delivered(SectorRange r)
    {
        if (!failed.load())
            return;
        r = Units(r);
        std::lock_guard lock(m);
        int64_t waited = 0;
        for (const SectorRangeSet* set : {&triedOnce, &stopped})
            for (const SectorRange& h : Held(*set, r))
                waited += int64_t(h.count);
        g_SectorsFailing.fetch_sub(waited);
        triedOnce.Subtract(r);
        stopped.Subtract(r);
        maybe.Subtract(r);
    }
    // The failures of r were the device's: no try of a medium that reads.
    void Stopped(SectorRange r)
    {
        r = Units(r);
        std::lock_guard lock(m);
        for (const SectorRange& h : Held(bad, r))
            badCount.fetch_sub(h.count);
        bad.Subtract(r);
        triedOnce.Subtract(r);
        maybe.Subtract(r);
        if (Keeps(stopped, r))
            stopped.Add(r);
    }
};

// The reader thread of a device and the one try it is given at a time.
struct DeviceIoWorker {
    std::mutex m;
    std::condition_variable cv;
    bool threadAlive = false;
    bool posted = false;
    bool done = false;
    bool abandoned = false; // the caller gave up waiting: the thread ends after its try
    // the try
    int fd = -1;
    bool ownsFd = false;      // fd is the try's own copy of the caller's descriptor
    uint64_t offset = 0;      // aligned
    uint32_t length = 0;      // aligned
    uint32_t skip = 0;        // bytes before the data asked for
    uint32_t bytes = 0;       // asked for
    uint64_t base = 0;        // sector of the device where fd's sector 0 lies
    uint64_t span = UINT64_MAX; // what a failed try tried from where it stopped (DeviceIo::FailedSpan)
    uint64_t request = UINT64_MAX; // sectors the device takes in one request
    WString path;             // only while a hook is installed
    Clock::time_point postedAt;
    IoTry result;
    bool mediumFailed = false; // the try failed on the medium, not because it could not be made
    AlignedBuffer buffer;     // where the data lands: the try's, never the caller's
    std::shared_ptr<DeviceIo::Hung> hung;
    std::shared_ptr<DeviceIo::Known> known;

    static void Loop(std::shared_ptr<DeviceIoWorker> w)
    {
        // Signals go to the program's own threads; a try is never cut short.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(w->m);
        for (;;) {
            if (!w->cv.wait_for(lock, kWorkerIdle, [&] { return w->posted; })) {
                w->threadAlive = false;
                return;
            }
            w->posted = false;
            lock.unlock();
            const IoTry r = w->Try();
            if (w->ownsFd)
                ::close(w->fd);
            lock.lock();
            w->result = r;
            w->done = true;
            // An answer its caller gave up waiting for is recorded here,
            // before any reader waiting for the device can try again: whoever
            // takes it later (or no one) finds the device knowing it.
            if (w->abandoned)
                w->RecordAnswer();
            w->cv.notify_all();
            if (w->abandoned) {
                w->hung->Remove(w->postedAt);
                w->threadAlive = false;
                return;
            }
        }
    }

    IoTry Try()
    {
        IoTry t{0, 0};
        ReadFaultHook* hook = g_hook.load();
        uint32_t arrive = length;
        if (const int e = hook ? hook->BeforeRead(Utf16ToUtf8(path), offset, length, arrive) : 0) {
            if (arrive != 0)
                t = PlainRead(fd, buffer.Data(), offset, std::min(arrive, length));
            t.error = e;
        } else {
            t = PlainRead(fd, buffer.Data(), offset, std::min(arrive, length));
        }
        // Of the aligned bytes, those that were asked for.
        t.got = t.got > skip ? std::min(t.got - skip, bytes) : 0;
        // A short read without an error is the source's end, or a failed
        // part of the read (the kernel stops at it).
        mediumFailed = t.error ? !SaysNothingOfTheMedium(uint32_t(t.error))
                               : t.got < bytes && offset + skip + t.got < SizeOfSource(fd);
        return t;
    }

    // Under m: a failure of the medium is a try of the sectors that did not
    // arrive (as far as it tried them), as the rescue counts tries.
    void RecordAnswer()
    {
        if (!mediumFailed)
            return;
        const uint64_t end = (offset + skip + bytes + 511) / 512;
        const uint64_t failedFrom = (offset + skip + result.got) / 512;
        if (failedFrom >= end)
            return;
        const uint64_t tried = known->TriedFrom(result, span);
        const uint64_t triedEnd = end - failedFrom > tried ? failedFrom + tried : end;
        const SectorRange charged = SectorRange::FromEnd(base + failedFrom, base + triedEnd);
        known->Failed(charged);
        known->MaybeTried(charged, base + offset / 512, request);
    }
};

DeviceIo::DeviceIo() : m_known(std::make_shared<Known>()), m_hung(std::make_shared<Hung>()) {}

DeviceTurn::DeviceTurn(DeviceIo* io, const RunState* stop) : m_io(io), m_stop(stop)
{
    if (m_io)
        Take();
    else
        m_held = true;
}

DeviceTurn::~DeviceTurn()
{
    Give();
}

bool DeviceTurn::Take()
{
    if (m_held || !m_io)
        return true;
    std::unique_lock lock(m_io->m_turnLock);
    while (m_io->m_turnTaken) {
        if (IsStopRequested(m_stop))
            return false;
        if (m_stop)
            m_io->m_turnFree.wait_for(lock, kStopPoll);
        else
            m_io->m_turnFree.wait(lock);
    }
    m_io->m_turnTaken = true;
    m_held = true;
    return true;
}

void DeviceTurn::Give()
{
    if (!m_held || !m_io)
        return;
    {
        std::lock_guard lock(m_io->m_turnLock);
        m_io->m_turnTaken = false;
    }
    m_held = false;
    m_io->m_turnFree.notify_one();
}

IoTry DeviceIo::Read(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                     DeviceTurn& turn, LateTry* late)
{
    if (m_failsAll.load())
        return IoTry{0, turn.Take() ? VerdictError() : kReadStoppedError};
    const IoTry t = Attempt(fd, base, path, buffer, offset, bytes, turn, late);
    g_SectorsRead.fetch_add(t.got / kSectorBytes);
    if (t.got >= kSectorBytes && !m_everRead.load(std::memory_order_relaxed))
        m_everRead.store(true);
    if (t.got == bytes) {
        ReadOk(base + offset / kSectorBytes, base + (offset + bytes - 1) / kSectorBytes);
    } else if (t.error ? !SaysNothingOfTheMedium(uint32_t(t.error)) && t.error != ETIMEDOUT
                       : offset + t.got < SizeOfSource(fd)) {
        // A file read that stopped short where none of the kernel's parts
        // ends (kFilePartSectors from the read's start) stopped at the
        // sector that failed: its source stops there. (One that fails by
        // pages is read unit by unit there all the same.)
        if (!m_block && t.error == 0 && t.got % (kFilePartSectors * kSectorBytes) != 0)
            m_known->StopsAtSector();
        const uint64_t from = base + (offset + t.got) / kSectorBytes;
        const uint64_t end = base + (offset + bytes + kSectorBytes - 1) / kSectorBytes;
        const uint64_t span = TriedFrom(t);
        const SectorRange tried = SectorRange::FromEnd(from, end - from > span ? from + span : end);
        m_known->Failed(tried);
        m_known->MaybeTried(tried, m_block ? base + offset / m_align * m_align / kSectorBytes : from,
                            RequestSectors());
        Judge(fd, base, path, turn, tried);
    }
    return t;
}

void DeviceIo::ReadOk(uint64_t first, uint64_t last)
{
    KeepWitness(first, last);
    if (m_failStreak.load(std::memory_order_relaxed) != 0) {
        std::lock_guard lock(m_runLock);
        EndRun();
        m_checkEvery = kFailuresBeforeCheck;
    }
}

void DeviceIo::KeepWitness(uint64_t first, uint64_t last)
{
    // Kept +1, so that 0 says none. The latest in slot 0, the first in slot
    // 1, then the latest others, and others spread over what read, far
    // apart, so that a stretch going bad around the latest leaves some.
    const auto keep = [&](size_t slot) {
        m_witness[slot].first.store(first + 1, std::memory_order_relaxed);
        m_witness[slot].last.store(last + 1, std::memory_order_relaxed);
    };
    const auto kept = [&](size_t slot) { return m_witness[slot].first.load(std::memory_order_relaxed); };
    if (kept(0) != first + 1) {
        const uint32_t r = m_nextRecent.load(std::memory_order_relaxed);
        keep(2 + r % kRecentWitnesses);
        m_nextRecent.store(r + 1, std::memory_order_relaxed);
    }
    keep(0);
    if (kept(1) == 0)
        keep(1);
    const uint32_t n = m_nextWitness.load(std::memory_order_relaxed);
    const size_t spread = 2 + kRecentWitnesses;
    const size_t spreadSlots = kWitnesses - spread;
    const uint64_t lastSpread = kept(spread + (n + spreadSlots - 1) % spreadSlots);
    if (lastSpread == 0 ||
        (lastSpread > first + 1 ? lastSpread - first - 1 : first + 1 - lastSpread) >= kWitnessSpacing) {
        keep(spread + n % spreadSlots);
        m_nextWitness.store(n + 1, std::memory_order_relaxed);
    }
}

void DeviceIo::EndRun()
{
    m_failStreak.store(0);
    m_sinceCheck = 0;
    m_runFailed.clear();
    ++m_runNumber;
}

uint64_t DeviceIo::NextWitness(uint64_t base, uint64_t sectors)
{
    // In turn from each slot's units, the next: a run meets many that read
    // before, each at most twice while others are left; when every one has
    // failed twice (a process that read little before its disk died), they
    // are read again in turn (they read before: no bad sector is tried).
    for (const bool anyUnit : {false, true})
        for (size_t k = 0; k < kWitnesses; ++k) {
            const size_t slot = (m_checkAt + k) % kWitnesses;
            const uint64_t first = m_witness[slot].first.load(), last = m_witness[slot].last.load();
            if (first == 0 || last < first)
                continue;
            const uint64_t s = first - 1 + m_witnessNext[slot]++ * m_unitSectors % (last - first + 1);
            if (s < base || s - base >= sectors || (!anyUnit && !FirstBadIn(SectorRange{s, 1}).Empty()))
                continue;
            m_checkAt = uint32_t(slot + 1);
            return s + 1;
        }
    return sectors ? StandIn(base, sectors) : 0;
}

uint64_t DeviceIo::StandIn(uint64_t base, uint64_t sectors)
{
    // Nothing that fd reaches has read yet (a device dead or in an outage
    // from its first request): sectors spread over it stand in, as many as
    // a verdict takes re-reads, so that none is tried more than its two
    // tries. They are read far apart in turn (the first and the last
    // sector, then each from one half and the other, finer and finer), so
    // that a bad area anywhere leaves some that read among the first; they
    // lie at different units of their stretch, so that a bad pattern does
    // not hold them all.
    static_assert(kStandIns == 64);
    const auto reversed = [](uint32_t k) {
        uint32_t r = 0;
        for (int b = 0; b < 6; ++b)
            r |= ((k >> b) & 1u) << (5 - b);
        return r;
    };
    // A unit the run's failures tried once is passed over while others are
    // left: read as a stand-in, it would get its second try inside the
    // outage that failed its first (the first sector read is the first
    // stand-in), and an outage that ends before the doubt has failed enough
    // re-reads to take the run's failures back would cost it.
    for (const int pass : {0, 1, 2})
        for (size_t k = 0; k < kStandIns; ++k) {
            const uint32_t at = uint32_t((m_standInAt + k) % kStandIns);
            const uint32_t i = at % 2 ? kStandIns - 1 - reversed(at - 1) : reversed(at);
            uint64_t s = (sectors - 1) * i / (kStandIns - 1);
            if (i != 0 && i != kStandIns - 1)
                s = std::min(s / m_unitSectors * m_unitSectors + uint64_t(i) * m_unitSectors, sectors - 1);
            const SectorRange unit{base + s, 1};
            if ((pass < 2 && !FirstBadIn(unit).Empty()) || (pass < 1 && !FirstTriedOnceIn(unit).Empty()))
                continue;
            m_standInAt = uint32_t((m_standInAt + k + 1) % kStandIns);
            return base + s + 1;
        }
    return 0;
}

DeviceIo::Witnessed DeviceIo::CheckWitness(int fd, uint64_t base, const WString& path, DeviceTurn& turn,
                                           std::unique_lock<std::mutex>& lock)
{
    // The witnesses are the tries that read, which change only under the
    // turn: chosen without it, a witness could be half of one try and half
    // of another.
    if (!turn.Held()) {
        lock.unlock();
        const bool held = turn.Take();
        lock.lock();
        if (!held)
            return Witnessed::None;
    }
    const uint64_t good = NextWitness(base, SizeOfSource(fd) / kSectorBytes);
    if (good == 0)
        return Witnessed::None;
    // Read without the lock: the try may wait for hung tries, without the
    // turn.
    lock.unlock();
    uint8_t sector[kSectorBytes];
    const uint64_t at = (good - 1 - base) * kSectorBytes;
    const IoTry t = TimedRead(fd, base, path, sector, at, kSectorBytes, turn, nullptr);
    lock.lock();
    if (t.got == kSectorBytes) {
        g_SectorsRead.fetch_add(1);
        m_everRead.store(true);
        m_known->Delivered(SectorRange{good - 1, 1});
        // A stand-in that read is a witness from now on.
        KeepWitness(good - 1, good - 1);
        return Witnessed::Read;
    }
    // A stall, a stop, a silent device or the source's end is no evidence.
    if (t.error ? SaysNothingOfTheMedium(uint32_t(t.error)) || t.error == ETIMEDOUT
                : at + t.got >= SizeOfSource(fd))
        return Witnessed::None;
    m_known->Failed(SectorRange{good - 1, 1});
    m_failStreak.fetch_add(1);
    if (m_runFailed.size() < kMostRunFailures)
        m_runFailed.push_back(SectorRange{good - 1, 1});
    return Witnessed::Failed;
}

void DeviceIo::RunWasTheDevices()
{
    for (const SectorRange& r : m_runFailed)
        m_known->Stopped(r);
}

void DeviceIo::Doubt(int fd, uint64_t base, const WString& path, DeviceTurn& turn, std::unique_lock<std::mutex>& lock)
{
    Witnessed w = CheckWitness(fd, base, path, turn, lock);
    if (w == Witnessed::Read) {
        // The device reads: the failures were its medium's (a long bad
        // stretch is looked at less and less often).
        m_checkEvery = std::min(m_checkEvery * 2, kMostFailuresBetweenChecks);
        EndRun();
        return;
    }
    if (w == Witnessed::None)
        return;
    // A sector that read before failed: no other sector is tried until a
    // witness reads again or the verdict comes. The span is counted from
    // when the first failure had come back to when the last re-read was
    // sent, so that the device failed all of them within it, however late
    // this thread ran.
    // The first few come at once (a request that failed by chance is over
    // by the next), the others spread over the span.
    const uint64_t run = m_runNumber;
    const Clock::time_point firstFailed = Clock::now();
    constexpr uint32_t kSpaced = kWitnessesForVerdict - kQuickWitnessReads;
    const auto spacing = std::chrono::milliseconds((kVerdictSpanMs + kSpaced - 1) / kSpaced);
    Clock::time_point lastSent = firstFailed;
    for (uint32_t failed = 1;; ++failed) {
        if (failed >= kWitnessesForVerdict && lastSent - firstFailed >= std::chrono::milliseconds(kVerdictSpanMs)) {
            RunWasTheDevices();
            m_failsAll.store(true);
            lock.unlock();
            if (m_ahead)
                m_ahead->DropWindows();
            lock.lock();
            return;
        }
        // Spaced out, without the lock (the turn is kept: nobody tries the
        // device meanwhile); a stopped run ends the doubt undecided.
        const Clock::time_point next =
            failed < kQuickWitnessReads ? firstFailed : firstFailed + spacing * (failed - kQuickWitnessReads + 1);
        lock.unlock();
        for (Clock::time_point now = Clock::now(); now < next; now = Clock::now()) {
            if (IsStopRequested(turn.Stop())) {
                lock.lock();
                return;
            }
            std::this_thread::sleep_for(std::min<Clock::duration>(next - now, kStopPoll));
        }
        lock.lock();
        // Another reader read meanwhile (it had the turn while this one
        // waited for a hung try): the device reads.
        if (m_runNumber != run)
            return;
        lastSent = Clock::now();
        w = CheckWitness(fd, base, path, turn, lock);
        if (m_runNumber != run || w == Witnessed::None)
            return;
        if (w == Witnessed::Read) {
            // It reads again. After more than a request failing by chance
            // (the quick re-reads all failed), what failed in the run was
            // not tried on a medium that reads, and is read again.
            if (failed >= kQuickWitnessReads)
                RunWasTheDevices();
            m_checkEvery = kFailuresBeforeCheck;
            EndRun();
            return;
        }
    }
}

void DeviceIo::Judge(int fd, uint64_t base, const WString& path, DeviceTurn& turn, SectorRange failed)
{
    std::unique_lock lock(m_runLock);
    m_failStreak.fetch_add(1);
    if (m_runFailed.size() < kMostRunFailures)
        m_runFailed.push_back(failed);
    if (++m_sinceCheck < m_checkEvery)
        return;
    m_sinceCheck = 0;
    Doubt(fd, base, path, turn, lock);
}

void DeviceIo::Settle(int fd, uint64_t base, const WString& path, DeviceTurn& turn)
{
    // The turn first, then the lock: the holder of the turn takes the lock
    // when a try of it fails.
    if (m_failStreak.load() == 0 || !turn.Take())
        return;
    std::unique_lock lock(m_runLock);
    if (m_failStreak.load() != 0 && !m_failsAll.load())
        Doubt(fd, base, path, turn, lock);
}

void DeviceIo::LookAgain()
{
    std::lock_guard lock(m_runLock);
    EndRun();
    m_checkEvery = kFailuresBeforeCheck;
    m_failsAll.store(false);
}

IoTry DeviceIo::Attempt(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                        DeviceTurn& turn, LateTry* late)
{
    if (!turn.Take())
        return IoTry{0, kReadStoppedError};
    if (!g_hook.load()) {
        if (m_inMemory)
            return PlainRead(fd, buffer, offset, bytes);
        // What the page cache holds cannot hang: it goes straight into the
        // caller's buffer, and only the rest goes to the reader thread.
        if (!m_direct && m_noWait.load()) {
            iovec v{buffer, bytes};
            const ssize_t got = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
            if (got == static_cast<ssize_t>(bytes) || got == 0)
                return IoTry{static_cast<uint32_t>(got), 0};
            if (got > 0) {
                IoTry rest = TimedRead(fd, base, path, static_cast<uint8_t*>(buffer) + got, offset + got,
                                       bytes - static_cast<uint32_t>(got), turn, late);
                rest.got += static_cast<uint32_t>(got);
                if (late && late->Pending())
                    late->m_lead = static_cast<uint32_t>(got);
                return rest;
            }
            if (errno == EOPNOTSUPP || errno == EINVAL)
                m_noWait.store(false);
        }
    }
    return TimedRead(fd, base, path, buffer, offset, bytes, turn, late);
}

int DeviceIo::WaitForHungTries(DeviceTurn& turn)
{
    for (;;) {
        std::unique_lock lock(m_hung->m);
        if (!m_hung->since.empty()) {
            // No one tries the device while a try hangs, so the turn is of no
            // use meanwhile; a reader waiting for it waits on its own run's
            // terms, not on this one's.
            lock.unlock();
            if (ReadFaultHook* hook = g_hook.load())
                hook->WaitsForHungTry();
            turn.Give();
            lock.lock();
            switch (WaitStoppable(
                lock, m_hung->cv, turn.Stop(), [&] { return m_hung->since.empty(); },
                [&] {
                    return *std::min_element(m_hung->since.begin(), m_hung->since.end()) +
                           std::chrono::milliseconds(g_silentMs.load());
                })) {
            case Waited::Done: break;
            case Waited::Stopped: return kReadStoppedError;
            case Waited::Late: return kDeviceSilentError;
            }
        } else if (turn.Held()) {
            return 0;
        }
        lock.unlock();
        // Another reader may take the turn first and leave a try hanging
        // again: looked at once more.
        if (!turn.Take())
            return kReadStoppedError;
    }
}

IoTry DeviceIo::TimedRead(int fd, uint64_t base, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                          DeviceTurn& turn, LateTry* late)
{
    if (const int refused = WaitForHungTries(turn))
        return IoTry{0, refused};
    std::shared_ptr<DeviceIoWorker> w;
    {
        std::lock_guard lock(m_workerLock);
        if (!m_worker) {
            m_worker = std::make_shared<DeviceIoWorker>();
            m_worker->hung = m_hung;
            m_worker->known = m_known;
            m_worker->span = FailedSpan();
            m_worker->request = RequestSectors();
        }
        w = m_worker;
    }
    std::unique_lock lock(w->m);
    const uint64_t first = offset / m_align * m_align;
    const uint64_t end = (offset + bytes + m_align - 1) / m_align * m_align;
    if (!w->buffer.Reserve(static_cast<size_t>(end - first)))
        return IoTry{0, ENOMEM};
    // The try reads through a descriptor of its own: one abandoned to a
    // hanging device may go on after the caller has closed its descriptor,
    // whose number may by then name another file.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    w->fd = own >= 0 ? own : fd;
    w->ownsFd = own >= 0;
    w->offset = first;
    w->length = static_cast<uint32_t>(end - first);
    w->skip = static_cast<uint32_t>(offset - first);
    w->bytes = bytes;
    w->base = base;
    if (g_hook.load())
        w->path = path;
    w->done = false;
    w->posted = true;
    w->postedAt = Clock::now();
    if (!w->threadAlive) {
        w->threadAlive = true;
        std::thread(&DeviceIoWorker::Loop, w).detach();
    }
    w->cv.notify_all();
    const Clock::time_point limit = w->postedAt + std::chrono::milliseconds(g_tryMs.load());
    const Waited waited = WaitStoppable(lock, w->cv, turn.Stop(), [&] { return w->done; }, [&] { return limit; });
    if (waited != Waited::Done) {
        const bool stopped = waited == Waited::Stopped;
        // The thread keeps the try and its buffer until the device answers;
        // later tries go to a thread of their own, once it has answered.
        w->abandoned = true;
        m_hung->Add(w->postedAt);
        lock.unlock();
        {
            std::lock_guard wl(m_workerLock);
            if (m_worker == w)
                m_worker.reset();
        }
        if (late && !stopped) {
            late->m_worker = w;
            late->m_lead = 0;
        }
        return IoTry{0, stopped ? kReadStoppedError : ETIMEDOUT};
    }
    const IoTry r = w->result;
    std::memcpy(buffer, w->buffer.Data() + w->skip, r.got);
    return r;
}

IoTry DeviceIo::Await(LateTry& late, void* buffer, DeviceTurn& turn)
{
    const std::shared_ptr<DeviceIoWorker> w = late.m_worker;
    if (!w)
        return IoTry{0, EINVAL};
    std::unique_lock lock(w->m);
    if (!w->done) {
        // The answer is recorded when it comes (DeviceIoWorker): no other
        // reader can take its sectors for untried meanwhile.
        lock.unlock();
        turn.Give();
        lock.lock();
    }
    const Clock::time_point silentAt = w->postedAt + std::chrono::milliseconds(g_silentMs.load());
    switch (WaitStoppable(lock, w->cv, turn.Stop(), [&] { return w->done; }, [&] { return silentAt; })) {
    case Waited::Done: break;
    case Waited::Stopped: return IoTry{late.m_lead, kReadStoppedError};
    case Waited::Late: return IoTry{late.m_lead, kDeviceSilentError};
    }
    // The thread is done with its buffer: what it read goes where the try
    // was to put it.
    IoTry r = w->result;
    std::memcpy(static_cast<uint8_t*>(buffer) + late.m_lead, w->buffer.Data() + w->skip, r.got);
    r.got += late.m_lead;
    late.m_worker.reset();
    return r;
}

int DeviceIo::HungReads() const
{
    std::lock_guard lock(m_hung->m);
    return int(m_hung->since.size());
}

SectorRange DeviceIo::FirstBadIn(SectorRange r) const
{
    if (m_known->badCount.load() == 0)
        return SectorRange{r.End(), 0};
    std::lock_guard lock(m_known->m);
    return m_known->bad.FirstHeldIn(r);
}

uint64_t DeviceIo::BadSectorCount() const
{
    return m_known->badCount.load();
}

bool DeviceIo::MediumFailed() const
{
    return m_known->failed.load();
}

uint64_t DeviceIo::TriedFrom(const IoTry& t) const
{
    return m_known->TriedFrom(t, FailedSpan());
}

void DeviceIo::MarkBad(SectorRange r)
{
    m_known->Failed(r);
    m_known->Failed(r);
}

bool DeviceIo::AllBad(SectorRange r) const
{
    const SectorRange bad = FirstBadIn(r);
    return bad.first == r.first && bad.count == r.count;
}

void DeviceIo::Delivered(SectorRange r)
{
    m_known->Delivered(r);
}

bool DeviceIo::TriedInDoubt(SectorRange r) const
{
    return m_known->MaybeTriedIn(r);
}

void DeviceIo::FailsByParts()
{
    m_known->FailsByParts();
}

void DeviceIo::TakeBackDoubt(SectorRange r)
{
    m_known->TakeBack(r);
}

bool DeviceIo::FailedIn(SectorRange r) const
{
    return !FirstBadIn(r).Empty() || !FirstTriedOnceIn(r).Empty();
}

std::vector<SectorRange> DeviceIo::StoppedIn(SectorRange r) const
{
    std::lock_guard lock(m_known->m);
    return Known::Held(m_known->stopped, r);
}

std::vector<SectorRange> DeviceIo::TriedOnceIn(SectorRange r) const
{
    if (!m_known->failed.load())
        return {};
    std::lock_guard lock(m_known->m);
    return Known::Held(m_known->triedOnce, r);
}

SectorRange DeviceIo::FirstTriedOnceIn(SectorRange r) const
{
    if (!m_known->failed.load())
        return SectorRange{r.End(), 0};
    std::lock_guard lock(m_known->m);
    return m_known->triedOnce.FirstHeldIn(r);
}

void DeviceIo::ForgetBad()
{
    LookAgain();
    {
        std::lock_guard lock(m_known->m);
        m_known->bad.Clear();
        m_known->triedOnce.Clear();
        m_known->stopped.Clear();
        m_known->maybe.Clear();
        m_known->badCount.store(0);
        m_known->failed.store(false);
    }
    if (m_ahead)
        m_ahead->DropWindows();
}

// Opening: what identifies a device and how it is read.
struct DeviceSetup {
    // A disk (a partition counts as its disk) by its number, its medium and
    // its size; an image file by its file, size and time of change, so that
    // a file written anew starts with nothing known about it.
    using Key = std::tuple<int, uint64_t, uint64_t, uint64_t, int64_t>;
    enum Kind { kDisk = 1, kFile = 2, kOther = 3 };

    static bool KeyOf(int fd, const struct stat& st, Key& key, uint64_t& baseSector)
    {
        baseSector = 0;
        if (S_ISBLK(st.st_mode)) {
            dev_t disk = st.st_rdev;
            // A partition: its disk, the disk's size and its start on it, so
            // that the disk and its partitions share what is known about the
            // medium (the size: a disk put in under the number of one taken
            // out starts with nothing known).
            const std::string dir = SysfsBlockDir(fd, false);
            const std::string diskDir = dir.substr(0, dir.find_last_of('/'));
            uint64_t size = 0;
            std::string start, devText, diskSize;
            if (!dir.empty() && kv::ReadSysfsLine(dir + "/start", start) &&
                kv::ReadSysfsLine(diskDir + "/dev", devText) && kv::ReadSysfsLine(diskDir + "/size", diskSize)) {
                unsigned maj = 0, min = 0;
                if (std::sscanf(devText.c_str(), "%u:%u", &maj, &min) == 2) {
                    disk = makedev(maj, min);
                    baseSector = std::strtoull(start.c_str(), nullptr, 10);
                    size = std::strtoull(diskSize.c_str(), nullptr, 10) * 512; // sysfs counts 512-byte sectors
                }
            }
            if (disk == st.st_rdev)
                ::ioctl(fd, BLKGETSIZE64, &size);
            // The kernel numbers every medium a disk holds (a card put in, a
            // loop device attached to a file) anew, partitions answering
            // for their disk; before 5.15 there is no number, and a medium
            // of the same size under the same disk shares what the last one
            // left.
            uint64_t medium = 0;
            if (::ioctl(fd, BLKGETDISKSEQ, &medium) != 0)
                medium = 0;
            key = Key{kDisk, disk, medium, size, 0};
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            key = Key{kFile, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
            return true;
        }
        key = Key{kOther, st.st_rdev, st.st_ino, 0, 0};
        return true;
    }

    // The most sectors the kernel sends the disk in one request (its queue's
    // limit; a segment counted as one page, as an unaligned buffer's pages
    // are), in whole units; unlimited when the queue does not say.
    static uint64_t RequestLimit(int fd, uint32_t unitSectors)
    {
        const std::string queue = SysfsBlockDir(fd, true) + "/queue/";
        std::string kb, segments;
        uint64_t sectors = UINT64_MAX;
        if (ReadSysfsLine(queue + "max_sectors_kb", kb) && std::strtoull(kb.c_str(), nullptr, 10) != 0)
            sectors = std::strtoull(kb.c_str(), nullptr, 10) * 2;
        if (ReadSysfsLine(queue + "max_segments", segments) && std::strtoull(segments.c_str(), nullptr, 10) != 0)
            sectors = std::min<uint64_t>(sectors, std::strtoull(segments.c_str(), nullptr, 10) * 8);
        return sectors == UINT64_MAX ? sectors : std::max<uint64_t>(sectors / unitSectors, 1) * unitSectors;
    }

    // An earlier medium of the same disk, which no one can meet again.
    static bool EarlierMedium(const Key& device, const Key& now)
    {
        return std::get<0>(now) == kDisk && std::get<0>(device) == kDisk && std::get<1>(device) == std::get<1>(now) &&
               std::get<2>(now) != 0 && std::get<2>(device) != std::get<2>(now);
    }

    static void Describe(int fd, const struct stat& st, DeviceIo& io)
    {
        const int flags = ::fcntl(fd, F_GETFL);
        io.m_direct = flags >= 0 && (flags & O_DIRECT) != 0;
        if (S_ISBLK(st.st_mode)) {
            int logical = 0;
            unsigned int physical = 0;
            if (::ioctl(fd, BLKSSZGET, &logical) != 0 || logical < 512)
                logical = 512;
            if (::ioctl(fd, BLKPBSZGET, &physical) != 0 || physical < static_cast<unsigned>(logical))
                physical = static_cast<unsigned>(logical);
            io.m_align = io.m_direct ? static_cast<uint32_t>(logical) : 1;
            io.m_unitSectors = physical / 512;
            io.m_known->unit = io.m_unitSectors;
            io.m_block = true;
            io.m_requestSectors = RequestLimit(fd, io.m_unitSectors);
            if (io.m_direct)
                io.m_ahead = std::make_unique<ReadAhead>();
        }
        struct statfs fs {};
        if (S_ISREG(st.st_mode) && ::fstatfs(fd, &fs) == 0 &&
            (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC))
            io.m_inMemory = true;
    }
};

std::shared_ptr<DeviceIo> DeviceIo::For(int fd, uint64_t& baseSector)
{
    baseSector = 0;
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return nullptr;
    DeviceSetup::Key key;
    DeviceSetup::KeyOf(fd, st, key, baseSector);
    // Never freed: reader threads that hang may outlast everything else.
    struct Kept {
        std::shared_ptr<DeviceIo> io;
        uint64_t lastOpen = 0;
    };
    static auto* lock = new std::mutex;
    static auto* devices = new std::map<DeviceSetup::Key, Kept>;
    static uint64_t opens = 0;
    std::lock_guard guard(*lock);
    // A device no handle holds keeps what it knows for the next handle, but
    // not the windows read ahead (memory), nor an earlier medium of a disk
    // that has another now; of the others the ones opened last are kept.
    std::vector<std::map<DeviceSetup::Key, Kept>::iterator> unheld;
    for (auto it = devices->begin(); it != devices->end();) {
        DeviceIo& d = *it->second.io;
        const bool idle = it->second.io.use_count() == 1 && d.HungReads() == 0;
        if (idle && DeviceSetup::EarlierMedium(it->first, key)) {
            it = devices->erase(it);
            continue;
        }
        if (idle && it->first != key) {
            if (d.m_ahead)
                d.m_ahead->FreeWindows();
            unheld.push_back(it);
        }
        ++it;
    }
    if (unheld.size() > kKeptDevices) {
        std::sort(unheld.begin(), unheld.end(),
                  [](const auto& a, const auto& b) { return a->second.lastOpen < b->second.lastOpen; });
        for (size_t i = 0; i + kKeptDevices < unheld.size(); ++i)
            devices->erase(unheld[i]);
    }
    Kept& slot = (*devices)[key];
    slot.lastOpen = ++opens;
    if (!slot.io) {
        slot.io = std::make_shared<DeviceIo>();
        DeviceSetup::Describe(fd, st, *slot.io);
    } else if (slot.io->m_ahead) {
        // The medium below may have changed since the windows were read.
        slot.io->m_ahead->DropWindows();
    }
    return slot.io;
}

void SetReadFaultHook(ReadFaultHook* hook)
{
    g_hook.store(hook);
}

} // namespace kv
