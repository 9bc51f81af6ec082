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
    WString path;             // only while a hook is installed
    Clock::time_point postedAt;
    IoTry result;
    AlignedBuffer buffer;     // where the data lands: the try's, never the caller's
    std::shared_ptr<DeviceIo::Hung> hung;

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
        if (ReadFaultHook* hook = g_hook.load())
            if (const int e = hook->BeforeRead(Utf16ToUtf8(path), offset, length))
                return IoTry{0, e};
        IoTry t = PlainRead(fd, buffer.Data(), offset, length);
        // Of the aligned bytes, those that were asked for.
        t.got = t.got > skip ? std::min(t.got - skip, bytes) : 0;
        return t;
    }
};

DeviceIo::DeviceIo() : m_hung(std::make_shared<Hung>()) {}

IoTry DeviceIo::Read(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes, const RunState* stop,
                     LateTry* late)
{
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
                IoTry rest = TimedRead(fd, path, static_cast<uint8_t*>(buffer) + got, offset + got,
                                       bytes - static_cast<uint32_t>(got), stop, late);
                rest.got += static_cast<uint32_t>(got);
                if (late && late->Pending())
                    late->m_lead = static_cast<uint32_t>(got);
                return rest;
            }
            if (errno == EOPNOTSUPP || errno == EINVAL)
                m_noWait.store(false);
        }
    }
    return TimedRead(fd, path, buffer, offset, bytes, stop, late);
}

int DeviceIo::WaitForHungTries(const RunState* stop)
{
    std::unique_lock lock(m_hung->m);
    switch (WaitStoppable(
        lock, m_hung->cv, stop, [&] { return m_hung->since.empty(); },
        [&] {
            return *std::min_element(m_hung->since.begin(), m_hung->since.end()) +
                   std::chrono::milliseconds(g_silentMs.load());
        })) {
    case Waited::Done: return 0;
    case Waited::Stopped: return kReadStoppedError;
    case Waited::Late: break;
    }
    return kDeviceSilentError;
}

IoTry DeviceIo::TimedRead(int fd, const WString& path, void* buffer, uint64_t offset, uint32_t bytes,
                          const RunState* stop, LateTry* late)
{
    if (const int refused = WaitForHungTries(stop))
        return IoTry{0, refused};
    std::shared_ptr<DeviceIoWorker> w;
    {
        std::lock_guard lock(m_workerLock);
        if (!m_worker) {
            m_worker = std::make_shared<DeviceIoWorker>();
            m_worker->hung = m_hung;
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
    const Waited waited = WaitStoppable(lock, w->cv, stop, [&] { return w->done; }, [&] { return limit; });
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

IoTry DeviceIo::Await(LateTry& late, void* buffer, const RunState* stop)
{
    const std::shared_ptr<DeviceIoWorker> w = late.m_worker;
    if (!w)
        return IoTry{0, EINVAL};
    std::unique_lock lock(w->m);
    const Clock::time_point silentAt = w->postedAt + std::chrono::milliseconds(g_silentMs.load());
    switch (WaitStoppable(lock, w->cv, stop, [&] { return w->done; }, [&] { return silentAt; })) {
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
    if (m_badCount.load() == 0)
        return SectorRange{r.End(), 0};
    std::lock_guard lock(m_badLock);
    return m_bad.FirstHeldIn(r);
}

void DeviceIo::MarkBad(SectorRange r)
{
    std::lock_guard lock(m_badLock);
    // Memory stays bounded on a disk that fails everywhere; what is not
    // kept is tried again by later reads.
    if (m_bad.RangeCount() >= kMaxBadRanges && !m_bad.Overlaps(SectorRange{r.first ? r.first - 1 : 0, r.count + 2}))
        return;
    for (const SectorRange& gap : m_bad.Gaps(r))
        m_badCount.fetch_add(gap.count);
    m_bad.Add(r);
}

void DeviceIo::ForgetBad()
{
    std::lock_guard lock(m_badLock);
    m_bad.Clear();
    m_badCount.store(0);
    if (m_ahead)
        m_ahead->Forget();
}

// Opening: what identifies a device and how it is read.
struct DeviceSetup {
    // A disk (a partition counts as its disk) by its number and size; an
    // image file by its file, size and time of change, so that a file
    // written anew starts with nothing known about it.
    using Key = std::tuple<int, uint64_t, uint64_t, uint64_t, int64_t>;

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
            key = Key{1, disk, 0, size, 0};
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            key = Key{2, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                      int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
            return true;
        }
        key = Key{3, st.st_rdev, st.st_ino, 0, 0};
        return true;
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
    static auto* lock = new std::mutex;
    static auto* devices = new std::map<DeviceSetup::Key, std::shared_ptr<DeviceIo>>;
    std::lock_guard guard(*lock);
    // Devices nobody holds are forgotten unless they know bad sectors, or
    // sectors a read ahead of them has tried.
    for (auto it = devices->begin(); it != devices->end();) {
        DeviceIo& d = *it->second;
        if (it->second.use_count() == 1 && d.BadSectorCount() == 0 && d.HungReads() == 0 &&
            !(d.m_ahead && d.m_ahead->KnowsFailures()))
            it = devices->erase(it);
        else
            ++it;
    }
    std::shared_ptr<DeviceIo>& slot = (*devices)[key];
    if (!slot) {
        slot = std::make_shared<DeviceIo>();
        DeviceSetup::Describe(fd, st, *slot);
    } else if (slot->m_ahead) {
        // The medium below may have changed since the windows were read.
        slot->m_ahead->DropWindows();
    }
    return slot;
}

void SetReadFaultHook(ReadFaultHook* hook)
{
    g_hook.store(hook);
}

} // namespace kv
