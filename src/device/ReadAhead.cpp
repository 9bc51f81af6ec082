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
// A walk's next window is this many times larger, up to kReadAheadMaxSectors.
constexpr uint32_t kWindowGrowth = 4;
// Windows asked for ahead and not read yet.
constexpr size_t kMaxJobs = 8;
// The read-ahead's thread ends after this long without a window to read.
constexpr auto kThreadIdle = std::chrono::seconds(2);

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

bool ReadAhead::CopyHeld(DevHandle& dev, uint64_t at, uint32_t count, uint8_t* out, uint64_t& missing)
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
    for (size_t i = 0; i < n; ++i) {
        Window& w = *parts[i];
        const uint64_t from = std::max(at, w.first), to = std::min(end, w.End());
        std::memcpy(out + (from - at) * kSectorBytes, w.data.get() + (from - w.first) * kSectorBytes,
                    size_t(to - from) * kSectorBytes);
        // A second read that goes on after the first: a walk.
        if (w.readTo > w.first && from >= w.readTo)
            w.walk = true;
        w.readTo = std::max(w.readTo, to);
        w.lastUse = ++m_clock;
    }
    // Windows that end where this read's first window starts, or in it
    // before the read, are behind their walk: they make room first.
    for (Window& w : m_windows)
        if (w.count != 0 && w.End() >= parts[0]->first && w.End() <= at)
            w.lastUse = 0;
    MaybeReadAfter(dev, *parts[n - 1], end);
    return true;
}

void ReadAhead::MaybeReadAfter(DevHandle& dev, Window& w, uint64_t readEnd)
{
    if (!w.walk || w.followed || readEnd < w.first + w.count / 2 || dev.fd < 0 || !dev.io)
        return;
    const uint64_t next = w.End(), limit = LimitOf(dev);
    if (next >= limit || m_jobs.size() >= kMaxJobs)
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
    job.planned = std::min(kReadAheadMaxSectors, w.planned * kWindowGrowth);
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
        if (!m_jobReady.wait_for(lock, kThreadIdle, [&] { return !m_jobs.empty(); })) {
            m_threadAlive = false;
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        {
            DeviceTurn turn(keep.get(), nullptr);
            ReadJob(keep, turn, job);
        }
        lock.lock();
    }
}

void ReadAhead::ReadJob(const std::shared_ptr<DeviceIo>& io, DeviceTurn& turn, Job& job)
{
    std::unique_ptr<uint8_t[]> data;
    {
        std::lock_guard lock(m_lock);
        // A try of the device hangs: a read ahead would only wait for it.
        if (job.generation != m_generation || Off(*io) || Holding(job.first) || io->HungReads() != 0)
            return;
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
        Failed(*io, job.first, job.first + job.count, error, got);
    else if (job.generation == m_generation && !Off(*io))
        Install(data, job.first, job.count, job.planned, true, {});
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

bool ReadAhead::Install(std::unique_ptr<uint8_t[]>& data, uint64_t first, uint32_t count, uint32_t planned, bool walk,
                        SectorRange keep)
{
    Window* pick = nullptr;
    for (Window& w : m_windows) {
        if (w.count == 0) {
            pick = &w;
            break;
        }
        if (!keep.Overlaps({w.first, w.count}) && (!pick || w.lastUse < pick->lastUse))
            pick = &w;
    }
    if (!pick)
        return false;
    std::swap(pick->data, data);
    pick->first = first;
    pick->count = count;
    pick->planned = planned;
    pick->walk = walk;
    pick->readTo = first;
    pick->followed = false;
    pick->lastUse = ++m_clock;
    return true;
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
    const uint64_t at = first + dev.ioBase, end = at + count;
    std::unique_lock lock(m_lock);
    uint64_t missing = at;
    if (Off(*dev.io))
        return false;
    if (CopyHeld(dev, at, count, out, missing))
        return true;

    // The window starts at the physical sector of the first sector no
    // window holds. A read at or shortly after a window goes on with that
    // window's walk: the gap up to it costs less than another request.
    const uint64_t unit = dev.io->UnitSectors();
    uint64_t from = missing / unit * unit;
    if (from < dev.ioBase)
        from = missing;
    uint32_t sectors = 0;
    bool walk = false;
    for (const Window& w : m_windows)
        if (w.count != 0 && from >= w.first && from <= w.End() + kReadAheadMaxSectors) {
            sectors = std::min(kReadAheadMaxSectors, w.planned * kWindowGrowth);
            walk = true;
            break;
        }
    if (!walk)
        sectors = std::clamp(uint32_t(end - from) * kWindowGrowth, kFirstWindowSectors, kReadAheadMaxSectors);
    const uint64_t asked = (end - from + unit - 1) / unit * unit;
    const uint64_t to =
        std::min({from + std::max<uint64_t>(sectors, asked), LimitOf(dev), from + kReadAheadMaxSectors});
    if (to < end)
        return false;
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
        Failed(*dev.io, from, to, error, got);
        KeepBuffer(std::move(data));
        return false;
    }
    // Windows dropped meanwhile (the device may have changed, or failed
    // while this read waited without the turn): the caller reads for itself.
    const bool installed =
        generation == m_generation && !Off(*dev.io) && Install(data, from, n, sectors, walk, {at, count});
    KeepBuffer(std::move(data));
    return installed && CopyHeld(dev, at, count, out, missing);
}

void ReadAhead::Failed(DeviceIo& io, uint64_t from, uint64_t to, uint32_t error, uint32_t got)
{
    // A failure of the medium: the window tried the sectors that did not
    // arrive, and the read-ahead is off from now on. Any other failure
    // leaves it as it was, but for a device that went away.
    if (!SaysNothingOfTheMedium(error)) {
        io.TriedOnce(SectorRange::FromEnd(from + got / kSectorBytes, to));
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
    for (Window& w : m_windows) {
        w.count = 0;
        w.lastUse = 0;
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

} // namespace kv
