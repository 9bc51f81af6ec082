// A failing disk for the engine's tests: installed as the device layer's
// fault hook for its lifetime, it fails every device try that covers one of
// its bad sectors of one image file with EIO, as a damaged disk does, counts
// the tries, and can make a try hang until it is released. Everything else
// is read from the image itself.
#pragma once

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "device/DeviceIo.h"

namespace kvtest {

class FailingSectors : public kv::ReadFaultHook {
public:
    explicit FailingSectors(std::string path, std::set<uint64_t> bad = {})
        : m_path(std::move(path)), m_bad(std::move(bad))
    {
        kv::SetReadFaultHook(this);
    }
    ~FailingSectors() override
    {
        kv::SetReadFaultHook(nullptr);
        std::unique_lock lock(m_lock);
        m_released = true;
        m_cv.notify_all();
        // A try that hung may still be inside BeforeRead on its thread.
        m_cv.wait(lock, [&] { return m_inside == 0; });
    }
    FailingSectors(const FailingSectors&) = delete;
    FailingSectors& operator=(const FailingSectors&) = delete;

    void SetBad(std::set<uint64_t> bad)
    {
        std::lock_guard lock(m_lock);
        m_bad = std::move(bad);
    }
    // Tries that cover the sector never come back until Release.
    void Hang(uint64_t sector)
    {
        std::lock_guard lock(m_lock);
        m_hang = sector;
        m_released = false;
    }
    void Release()
    {
        std::lock_guard lock(m_lock);
        m_released = true;
        m_cv.notify_all();
    }
    // Tries that are hanging now.
    int Hanging() const
    {
        std::lock_guard lock(m_lock);
        return m_inside;
    }

    int BeforeRead(const std::string& path, uint64_t byteOffset, uint32_t byteCount) override
    {
        if (path != m_path)
            return 0;
        const uint64_t first = byteOffset / 512, end = (byteOffset + byteCount + 511) / 512;
        std::unique_lock lock(m_lock);
        ++m_tries;
        if (m_hang >= first && m_hang < end && !m_released) {
            ++m_inside;
            m_cv.wait(lock, [&] { return m_released; });
            --m_inside;
            m_cv.notify_all();
            return EIO;
        }
        bool failed = false;
        for (auto it = m_bad.lower_bound(first); it != m_bad.end() && *it < end; ++it) {
            ++m_badTries[*it];
            failed = true;
        }
        m_failedTries += failed ? 1 : 0;
        return failed ? EIO : 0;
    }

    // Device tries (of this image), and those that failed.
    uint64_t Tries() const
    {
        std::lock_guard lock(m_lock);
        return m_tries;
    }
    uint64_t FailedTries() const
    {
        std::lock_guard lock(m_lock);
        return m_failedTries;
    }
    // For each bad sector that was in a failed try: in how many.
    std::map<uint64_t, uint32_t> BadTries() const
    {
        std::lock_guard lock(m_lock);
        return m_badTries;
    }
    uint32_t MostTriesOfASector() const
    {
        uint32_t most = 0;
        for (const auto& [sector, n] : BadTries())
            most = std::max(most, n);
        return most;
    }
    // The average over the bad sectors that were tried at all.
    double TriesPerBadSector() const
    {
        const auto tries = BadTries();
        uint64_t sum = 0;
        for (const auto& [sector, n] : tries)
            sum += n;
        return tries.empty() ? 0.0 : double(sum) / double(tries.size());
    }
    void ResetCounts()
    {
        std::lock_guard lock(m_lock);
        m_tries = m_failedTries = 0;
        m_badTries.clear();
    }

private:
    const std::string m_path;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::set<uint64_t> m_bad;
    uint64_t m_hang = UINT64_MAX;
    bool m_released = true;
    int m_inside = 0;
    uint64_t m_tries = 0, m_failedTries = 0;
    std::map<uint64_t, uint32_t> m_badTries;
};

} // namespace kvtest
