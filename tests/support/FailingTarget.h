// An output volume whose disk fails writes, as users' worn sticks do: an
// ext4 volume made by mkfs.ext4 with its defaults, on an image that
// support/failing_target.py serves with direct I/O under a loop device. The
// disk fails every write request after a byte count (EIO), or those that
// meet its data area (ENODATA, a medium error: everything but the first
// 16 MiB, where mkfs puts the tables, and the journal). Reopen() takes the
// failing disk away and mounts the image as the disk kept it, on a disk that
// takes writes again (its journal replayed), to see what really reached it.
#pragma once

#include <cstdint>
#include <string>

#include "support/TestSupport.h"

namespace kvtest {

class FailingExt4 {
public:
    struct Faults {
        uint64_t failAfterBytes = 0; // 0: the byte count never runs out
        bool badDataArea = false;
        std::string mountOptions;    // e.g. "errors=remount-ro"
    };
    FailingExt4(uint64_t bytes, const Faults& faults);
    ~FailingExt4();
    FailingExt4(const FailingExt4&) = delete;
    FailingExt4& operator=(const FailingExt4&) = delete;

    // Why the volume cannot be made here ("" when it can): root, the tools.
    static std::string SkipReason();
    bool ok() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    // The mounted volume.
    const fs::path& dir() const { return m_mnt; }
    // Write requests the disk failed so far.
    uint64_t FailedWrites() const;
    bool IsReadOnly() const;
    // Unmounts the volume and the failing disk, then mounts the image itself
    // at dir().
    bool Reopen();

private:
    void TearDown();

    TempDir m_tmp{"failing-ext4"};
    fs::path m_image, m_fuse, m_mnt;
    std::unique_ptr<LoopDevice> m_loop;
    bool m_fuseMounted = false, m_mounted = false;
    std::string m_error;
};

} // namespace kvtest
