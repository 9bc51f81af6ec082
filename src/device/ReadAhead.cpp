#include "device/ReadAhead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "device/DevHandle.h"
#include "device/DeviceIo.h"

namespace kv {

namespace {

// The first window of a read elsewhere: a few times what it asks, at least this.
constexpr uint32_t kFirstWindowSectors = 32;
// A walk's next window is this many times larger, up to MostSectors().
constexpr uint32_t kWindowGrowth = 4;
// A read this far past a window at most goes on with its walk: the gap costs
// less than another request.
constexpr uint32_t kWalkGapSectors = 256;
// A window no read has come to in this many reads is given up to a read
// ahead (a walk in turn with as many others as there are windows comes back
// in half that).
constexpr uint64_t kIdleReads = 2 * kReadAheadWindows;
// Windows asked for ahead and not read yet.
constexpr size_t kMaxJobs = 8;
// The read-ahead's thread ends after this long without a window to read.
constexpr auto kThreadIdle = std::chrono::seconds(2);

// The most a window holds. 512 KiB is about what one request of a disk
// carries (fewer windows cost fewer requests and waits, larger ones read more
// past where their walk ends); small removable media are read in their own
// smaller pieces.
uint32_t MostSectors()
{
    return g_SmallReadChunks.load() ? std::min(kReadAheadMaxSectors, kSmallReadPiece) : kReadAheadMaxSectors;
}

// One past the last device sector the handle may read.
uint64_t LimitOf(const DevHandle& dev)
{
    uint64_t limit = dev.lastSector + 1;
    if (dev.sizeBytes != 0)
        limit = std::min(limit, dev.sizeBytes / kSectorBytes);
    return limit + dev.ioBase;
}

} // namespace

ReadAhead::OwnedFd::~OwnedFd()
{
    if (fd >= 0)
        ::close(fd);
}

ReadAhead::Window* ReadAhead::Holding(uint64_t sector)
{
    for (Window& w : m_windows)
        if (w.count != 0 && sector >= w.first && sector < w.End())
            return &w;
    return nullptr;
}

uint64_t ReadAhead::NextHeldFrom(uint64_t from, uint64_t to) const
{
    for (const Window& w : m_windows)
        if (w.count != 0 && w.first >= from && w.first < to)
            to = w.first;
    return to;
}

bool ReadAhead::Awaited(uint64_t first) const
{
    // The walk's own read of the window's sectors marks the window it asked
    // from passed; the window's place may be taken since.
    for (const Window& w : m_windows)
        if (w.count != 0 && w.End() == first && w.followed && !w.passed)
            return true;
    return false;
}

bool ReadAhead::Spent(const Window& w) const
{
    // A window read ahead that no read has come to yet is still ahead of its
    // walk, however long that takes.
    return w.count == 0 || w.passed || (w.readTo > w.first && m_clock - w.lastUse > kIdleReads);
}

size_t ReadAhead::SpentWindows() const
{
    return size_t(std::count_if(m_windows.begin(), m_windows.end(), [&](const Window& w) { return Spent(w); }));
}

bool ReadAhead::CopyHeld(DevHandle& dev, uint64_t at, uint32_t count, uint8_t* out, uint64_t& missing, bool readAfter)
{
    const uint64_t end = at + count;
    std::array<Window*, 4> parts{};
    size_t n = 0;
    for (uint64_t s = at; s < end; s = parts[n - 1]->End()) {
        Window* w = n < parts.size() ? Holding(s) : nullptr;
        if (!w) {
            missing = s;
            return false;
        }
        parts[n++] = w;
    }
    // One tick a read (the part a window held before its window was read is
    // the same read).
    if (readAfter)
        ++m_clock;
    for (size_t i = 0; i < n; ++i) {
        Window& w = *parts[i];
        const uint64_t from = std::max(at, w.first), to = std::min(end, w.End());
        std::memcpy(out + (from - at) * kSectorBytes, w.data.get() + (from - w.first) * kSectorBytes,
                    size_t(to - from) * kSectorBytes);
        // A second read that goes on after the first: a walk.
        if (w.readTo > w.first && from >= w.readTo)
            w.walk = true;
        w.readTo = std::max(w.readTo, to);
        w.lastUse = m_clock;
    }
    // Windows that end where this read's first window starts, or in it
    // before the read, are behind their walk: they make room first.
    for (Window& w : m_windows)
        if (w.count != 0 && w.End() >= parts[0]->first && w.End() <= at)
            w.passed = true;
    if (readAfter)
        MaybeReadAfter(dev, *parts[n - 1], end);
    return true;
}

void ReadAhead::MaybeReadAfter(DevHandle& dev, Window& w, uint64_t readEnd)
{
    if (!w.walk || w.followed || readEnd < w.first + w.count / 2 || dev.fd < 0 || !dev.io)
        return;
    const uint64_t next = w.End(), limit = LimitOf(dev);
    // No room for it but a window another walk is in: the walk reads its
    // next window when it gets there (asked again at its next read here).
    if (next >= limit || m_jobs.size() >= kMaxJobs || SpentWindows() <= m_jobs.size())
        return;
    w.followed = true;
    if (Holding(next))
        return;
    Job job;
    job.fd.fd = ::fcntl(dev.fd, F_DUPFD_CLOEXEC, 0);
    if (job.fd.fd < 0)
        return;
    job.path = dev.devicePath;
    job.ioBase = dev.ioBase;
    job.sizeBytes = dev.sizeBytes;
    job.lastSector = dev.lastSector;
    job.first = next;
    job.planned = std::min(MostSectors(), w.planned * kWindowGrowth);
    job.count = uint32_t(std::min<uint64_t>(next + job.planned, limit) - next);
    job.generation = m_generation;
    m_jobs.push_back(std::move(job));
    if (m_threadAlive) {
        m_jobReady.notify_one();
        return;
    }
    try {
        std::thread(&ReadAhead::RunJobs, this, dev.io).detach();
        m_threadAlive = true;
    } catch (const std::system_error&) {
        m_jobs.clear();
    }
}

void ReadAhead::RunJobs(std::shared_ptr<DeviceIo> keep)
{
    std::unique_lock lock(m_lock);
    for (;;) {
        if (!m_jobReady.wait_for(lock, kThreadIdle, [&] { return !m_jobs.empty() && !m_held; })) {
            if (!m_jobs.empty())
                continue; // held: what is asked for waits for the thread
            m_threadAlive = false;
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_reading = true;
        lock.unlock();
        {
            DeviceTurn turn(keep.get(), nullptr);
            ReadJob(keep, turn, job);
        }
        lock.lock();
        m_reading = false;
        m_settled.notify_all();
    }
}

void ReadAhead::HoldJobs(bool hold)
{
    std::lock_guard lock(m_lock);
    m_held = hold;
    m_jobReady.notify_one();
}

void ReadAhead::Settle()
{
    std::unique_lock lock(m_lock);
    m_settled.wait(lock, [&] { return m_jobs.empty() && !m_reading; });
}

void ReadAhead::ReadJob(const std::shared_ptr<DeviceIo>& io, DeviceTurn& turn, Job& job)
{
    std::unique_ptr<uint8_t[]> data;
    {
        std::lock_guard lock(m_lock);
        // A try of the device hangs: a read ahead would only wait for it.
        if (job.generation != m_generation || Off(*io) || Holding(job.first) || !Awaited(job.first) ||
            io->HungReads() != 0)
            return;
        // The walk's own read may have got there first, or another walk's
        // window lies ahead: what a window holds is not read again.
        job.count = uint32_t(NextHeldFrom(job.first, job.first + job.count) - job.first);
        // Its place is taken now, so that a read served from a window
        // meanwhile cannot make the last spent one busy again. (A walk's own
        // read may still take it while this read waits for a hung try
        // without the turn; the window then goes where Install puts it.)
        Window* place = Victim(true);
        if (!place)
            return;
        place->count = 0;
        data = TakeBuffer();
    }
    DevHandle h;
    h.fd = job.fd.fd;
    h.devicePath = job.path;
    h.io = io;
    h.ioBase = job.ioBase;
    h.sizeBytes = job.sizeBytes;
    h.lastSector = job.lastSector;
    uint32_t error = 0, got = 0;
    // A window that hangs is waited for (without the turn, so no reader
    // waits on this thread's wait): answered late but right, it is a window
    // like any other.
    const bool ok = h.ReadAtAwaited(turn, data.get(), (job.first - job.ioBase) * kSectorBytes,
                                    job.count * kSectorBytes, &error, &got);
    std::lock_guard lock(m_lock);
    if (!ok)
        Failed(*io, error);
    else if (job.generation == m_generation && !Off(*io))
        Install(data, job.first, job.count, job.planned, true);
    KeepBuffer(std::move(data));
}

std::unique_ptr<uint8_t[]> ReadAhead::TakeBuffer()
{
    if (m_spare)
        return std::move(m_spare);
    return std::make_unique_for_overwrite<uint8_t[]>(size_t(kReadAheadMaxSectors) * kSectorBytes);
}

void ReadAhead::KeepBuffer(std::unique_ptr<uint8_t[]> data)
{
    if (!m_spare)
        m_spare = std::move(data);
}

ReadAhead::Window* ReadAhead::Victim(bool spentOnly)
{
    // An empty window, else the one passed longest ago, else the one used
    // longest ago.
    Window* pick = nullptr;
    for (Window& w : m_windows) {
        if (w.count == 0)
            return &w;
        if (spentOnly && !Spent(w))
            continue;
        if (!pick || std::pair(!w.passed, w.lastUse) < std::pair(!pick->passed, pick->lastUse))
            pick = &w;
    }
    return pick;
}

void ReadAhead::Install(std::unique_ptr<uint8_t[]>& data, uint64_t first, uint32_t count, uint32_t planned, bool walk)
{
    Window* pick = Victim(false);
    std::swap(pick->data, data);
    pick->first = first;
    pick->count = count;
    pick->planned = planned;
    pick->walk = walk;
    pick->readTo = first;
    pick->passed = false;
    pick->followed = false;
    pick->lastUse = m_clock;
}

bool ReadAhead::ServeHeld(DevHandle& dev, uint8_t* out, uint64_t first, uint32_t count)
{
    if (count == 0 || count > kReadAheadMaxAsk)
        return false;
    std::lock_guard lock(m_lock);
    uint64_t missing = 0;
    return !Off(*dev.io) && CopyHeld(dev, first + dev.ioBase, count, out, missing);
}

bool ReadAhead::Serve(DevHandle& dev, DeviceTurn& turn, uint8_t* out, uint64_t first, uint32_t count)
{
    if (count == 0 || count > kReadAheadMaxAsk || dev.fd < 0 || !dev.io)
        return false;
    // The window is chosen knowing every try made so far: one that hangs
    // counts once it answers (its failure turns the read-ahead off).
    if (dev.io->WaitForHungTries(turn) != 0)
        return false;
    const uint64_t at = first + dev.ioBase, end = at + count;
    std::unique_lock lock(m_lock);
    uint64_t missing = at;
    if (Off(*dev.io))
        return false;
    if (CopyHeld(dev, at, count, out, missing))
        return true;
    // What windows hold of the read is taken now, so that the new window may
    // take the place of the one the walk leaves.
    if (missing > at && !CopyHeld(dev, at, uint32_t(missing - at), out, missing, false))
        return false;

    // The window starts at the physical sector of the first sector no
    // window holds. A read at or shortly after a window goes on with that
    // window's walk: the gap up to it costs less than another request.
    const uint64_t unit = dev.io->UnitSectors();
    uint64_t from = missing / unit * unit;
    if (from < dev.ioBase)
        from = missing;
    const uint32_t most = MostSectors();
    uint32_t sectors = 0;
    bool walk = false;
    for (Window& w : m_windows)
        if (w.count != 0 && from >= w.first && from <= w.End() + kWalkGapSectors) {
            sectors = std::min(most, w.planned * kWindowGrowth);
            walk = true;
            // The walk leaves it: its place is the first to take.
            if (missing >= w.End())
                w.passed = true;
            break;
        }
    if (!walk)
        sectors = std::clamp(uint32_t(end - from) * kWindowGrowth, kFirstWindowSectors, most);
    const uint64_t asked = (end - from + unit - 1) / unit * unit;
    uint64_t to = std::min({from + std::max<uint64_t>(sectors, asked), LimitOf(dev), from + most});
    if (to < end)
        return false;
    // Up to the next window past the asked sectors, which holds the rest.
    to = NextHeldFrom(end, to);
    const uint64_t generation = m_generation;
    std::unique_ptr<uint8_t[]> data = TakeBuffer();
    lock.unlock();

    const uint32_t n = uint32_t(to - from);
    uint32_t error = 0, got = 0;
    // A window that hangs is waited for, as any read is: its answer, late or
    // not, is a try of its sectors.
    const bool ok =
        dev.ReadAtAwaited(turn, data.get(), (from - dev.ioBase) * kSectorBytes, n * kSectorBytes, &error, &got);
    lock.lock();
    if (!ok) {
        Failed(*dev.io, error);
        KeepBuffer(std::move(data));
        return false;
    }
    // Windows dropped meanwhile (the device may have changed, or failed
    // while this read waited without the turn): the caller reads for itself.
    if (generation != m_generation || Off(*dev.io)) {
        KeepBuffer(std::move(data));
        return false;
    }
    Install(data, from, n, sectors, walk);
    KeepBuffer(std::move(data));
    const uint64_t rest = missing;
    return CopyHeld(dev, rest, uint32_t(end - rest), out + (rest - at) * kSectorBytes, missing);
}

void ReadAhead::Failed(DeviceIo& io, uint32_t error)
{
    // A failure of the medium (the device counted it as the window's try of
    // the sectors that did not arrive): the read-ahead is off from now on.
    // Any other failure leaves it as it was, but for a device that went away.
    if (!SaysNothingOfTheMedium(error)) {
        Off(io);
    } else if (IsDeviceGoneError(error)) {
        Clear(false);
    }
}

bool ReadAhead::Off(const DeviceIo& io)
{
    if (!io.MediumFailed())
        return false;
    Clear(true);
    return true;
}

void ReadAhead::ReadFailed(uint32_t error)
{
    std::lock_guard lock(m_lock);
    if (IsDeviceGoneError(error))
        Clear(false);
}

void ReadAhead::Clear(bool freeMemory)
{
    ++m_generation;
    m_jobs.clear();
    m_settled.notify_all();
    for (Window& w : m_windows) {
        w.count = 0;
        w.lastUse = 0;
        w.passed = false;
        if (freeMemory)
            w.data.reset();
    }
    if (freeMemory)
        m_spare.reset();
}

void ReadAhead::DropWindows()
{
    std::lock_guard lock(m_lock);
    Clear(false);
}

void ReadAhead::FreeWindows()
{
    std::lock_guard lock(m_lock);
    Clear(true);
}

} // namespace kv
