/*
 * Presents a file scattered over a device's sectors as one seekable byte stream. Open checks each
 * extent against the device's size and records the file offset where each extent begins. Read maps
 * the current position to an extent through those offsets and issues positioned reads, so Seek
 * only has to move the position.
 */
#include "player/ExtentStream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/fs.h>

namespace {

constexpr uint64_t kSector = 512;

// For a block device the size comes from its ioctl, for a regular file from fstat. The result is 0
// when unknown, and then Open refuses every extent.
uint64_t DeviceBytes(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        return ::ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? bytes : 0;
    }
    return st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

} // namespace

ExtentStream::~ExtentStream()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ExtentStream::Open(const std::string& devicePath, std::vector<MediaExtent> extents, uint64_t dataSize)
{
    if (m_fd >= 0 || devicePath.empty() || extents.empty())
        return false;
    const int fd = ::open(devicePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const uint64_t deviceSectors = DeviceBytes(fd) / kSector;
    uint64_t total = 0;
    std::vector<uint64_t> starts;
    for (const MediaExtent& e : extents) {
        // A damaged run list must not make the reads wrap or run off the end.
        if (e.sectorCount == 0 || e.startSector >= deviceSectors || e.sectorCount > deviceSectors - e.startSector) {
            ::close(fd);
            return false;
        }
        // m_starts rises with each extent: extents of 8 and 4 sectors give starts 0 and 4096, for
        // a total of 6144.
        starts.push_back(total);
        total += e.sectorCount * kSector;
    }
    m_fd = fd;
    m_extents = std::move(extents);
    m_starts = std::move(starts);
    // dataSize can only shorten the stream: with a total of 6144, a dataSize of 5000 gives 5000,
    // while 0 or 9000 gives 6144.
    m_size = dataSize != 0 && dataSize < total ? dataSize : total;
    m_position = 0;
    return true;
}

int64_t ExtentStream::Read(void* buffer, uint64_t count)
{
    if (m_fd < 0)
        return -1;
    count = std::min(count, m_size - m_position);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < count) {
        // The extent holding the position: the last one starting at or before it.
        const size_t i = size_t(std::upper_bound(m_starts.begin(), m_starts.end(), m_position) - m_starts.begin()) - 1;
        const uint64_t into = m_position - m_starts[i];
        const uint64_t left = m_extents[i].sectorCount * kSector - into;
        // Each pread stays inside one extent and is capped at 16 MiB. A short read just loops and
        // continues from the new position.
        const uint64_t want = std::min<uint64_t>({count - done, left, 1u << 24});
        const ssize_t got = ::pread(m_fd, out + done, size_t(want), off_t(m_extents[i].startSector * kSector + into));
        if (got < 0 && errno == EINTR)
            continue;
        // An error or the device's end after some bytes have been read returns those bytes instead
        // of -1.
        if (got <= 0)
            return done > 0 ? int64_t(done) : -1;
        done += uint64_t(got);
        m_position += uint64_t(got);
    }
    return int64_t(done);
}

bool ExtentStream::Seek(uint64_t position)
{
    if (m_fd < 0 || position > m_size)
        return false;
    m_position = position;
    return true;
}
