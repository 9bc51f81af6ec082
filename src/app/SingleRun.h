// One running instance per edition: an exclusive lock on a file in the
// runtime folder, named from the settings "SingleRunStr" and "Version".
#pragma once

#include <string>

namespace kv {

// "<SingleRunStr>-<Version>.lock" with every character outside [A-Za-z0-9._-]
// replaced, so a setting can never name a path outside the folder.
std::string SingleRunLockName(const std::string& singleRunStr, const std::string& version);

class SingleRunLock {
public:
    enum class State { Acquired, HeldElsewhere, Unavailable };
    SingleRunLock() = default;
    ~SingleRunLock() { Release(); }
    SingleRunLock(const SingleRunLock&) = delete;
    SingleRunLock& operator=(const SingleRunLock&) = delete;
    // Unavailable: the file cannot be opened (the run goes on unguarded).
    State Acquire(const std::string& path);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace kv
