// Failing disks served through FUSE (support/failing_disk.py) for the
// window's tests.
//
// HangingDisk: a disk whose chosen sector hangs, as a failing disk that
// retries it for minutes: the failing FUSE disk over an image, a read-only
// loop device over it, and the nodes of its partitions made by `partx -a`
// (no udev probes them). A request that covers the sector gets no answer
// until Release(), or until the object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

class HangingDisk {
public:
    HangingDisk(const fs::path& image, uint64_t hangSector);
    ~HangingDisk();
    HangingDisk(const HangingDisk&) = delete;
    HangingDisk& operator=(const HangingDisk&) = delete;

    // Why the disk cannot be made here ("" when it can): root, the tools.
    static std::string SkipReason();
    bool ok() const { return m_ok; }
    const std::string& error() const { return m_error; }
    const std::string& device() const { return m_loop->device(); } // "/dev/loopN"
    std::string Name() const;                                       // "loopN"
    std::string Partition(int n) const;                             // "/dev/loopNpK"
    // Requests of the sector so far (the ones that hang, and after Release
    // the ones that failed at once).
    uint32_t HungRequests() const;
    // Answers the requests that hang, and every later one of the sector,
    // with EIO.
    void Release();
    // Releases the disk from a thread of its own once the limit has passed:
    // the bound of a test whose window thread may be caught in a read of it
    // (a failing test then fails instead of hanging).
    void ReleaseAfter(std::chrono::seconds limit);

private:
    std::unique_ptr<Mount> m_fuse;
    std::unique_ptr<LoopDevice> m_loop;
    bool m_ok = false;
    std::string m_error;
    mutable uint32_t m_hung = 0;
    std::mutex m_watchLock;
    std::condition_variable m_watchWake;
    bool m_watchEnd = false;
    std::thread m_watch;
};

// DyingDisk: the failing FUSE disk over an image (MOUNT/disk.img, read with
// direct I/O) that dies at the first request of one of the sectors in dieAt:
// that request and every later one fail with EIO after failMs, also of
// sectors it read before, as a stick that dies or a disk pulled behind a hub
// does while the kernel keeps its node. The same SkipReason as HangingDisk.
class DyingDisk {
public:
    DyingDisk(const fs::path& image, const std::vector<uint64_t>& dieAt, int failMs);
    bool ok() const { return m_fuse->ok(); }
    const std::string& error() const { return m_fuse->error(); }
    fs::path Disk() const { return m_fuse->dir() / "disk.img"; }
    // Requests the disk has served so far, and those of them that failed.
    uint64_t Reads();
    uint64_t Failed();

private:
    void Look();
    std::unique_ptr<Mount> m_fuse;
    uint64_t m_reads = 0, m_failed = 0;
};

} // namespace kvtest
