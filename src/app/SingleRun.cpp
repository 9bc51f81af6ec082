/*
 * Builds a lock file name from two settings and holds an exclusive, non-blocking flock on that
 * file while the object keeps the descriptor open. Acquire first drops any lock already held.
 */
#include "app/SingleRun.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kv {

std::string SingleRunLockName(const std::string& singleRunStr, const std::string& version)
{
    std::string name = singleRunStr + "-" + version;
    for (char& c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok)
            c = '_';
    }
    // Only a SingleRunStr starting with '.' can give a leading dot, so "..-1" becomes "_.-1" and
    // the lock file is never hidden.
    if (!name.empty() && name[0] == '.')
        name[0] = '_';
    return name + ".lock";
}

SingleRunLock::State SingleRunLock::Acquire(const std::string& path)
{
    Release();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return State::Unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        // EWOULDBLOCK means another descriptor holds the lock; any other flock error counts as
        // Unavailable.
        return err == EWOULDBLOCK ? State::HeldElsewhere : State::Unavailable;
    }
    m_fd = fd; // the lock lives as long as the descriptor (and dies with the process)
    return State::Acquired;
}

void SingleRunLock::Release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kv
