// A failing disk for the engine's tests: installed as the device layer's
// fault hook for its lifetime, it fails every device try that covers one of
// its bad sectors of one image file (or device) with EIO, as a damaged disk
// does, counts the tries, and can make tries hang until they are released;
// sectors may fail only their first try (weak), tries may fail at random,
// the disk may die or go down for a while, and reads of a file may stop
// short. Everything else is read from the image itself.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/DeviceIo.h"

namespace kvtest {

class FailingSectors : public kv::ReadFaultHook {
public:
    explicit FailingSectors(std::string path, std::set<uint64_t> bad = {})
        : m_path(std::move(path)), m_bad(std::move(bad))
    {
        struct stat st {};
        m_block = ::stat(m_path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
        kv::SetReadFaultHook(this);
    }
    ~FailingSectors() override
    {
        kv::SetReadFaultHook(nullptr);
        std::unique_lock lock(m_lock);
        m_ended = true;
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
    // Tries that cover the sector do not come back until Release: the first
    // ones only, or every one (a sector the disk retries at each request).
    // Then they fail with EIO, the sector being bad, or read it.
    void Hang(uint64_t sector, bool everyTry = false, bool thenFails = true)
    {
        std::lock_guard lock(m_lock);
        m_hang = sector;
        m_hangEveryTry = everyTry;
        m_hangs = true;
        if (thenFails)
            m_bad.insert(sector);
    }
    // Lets the tries that hang now go on.
    void Release()
    {
        std::lock_guard lock(m_lock);
        ++m_releases;
        if (!m_hangEveryTry)
            m_hangs = false;
        m_cv.notify_all();
    }
    // A disk that serves one request at a time: a try that comes while
    // another hangs waits behind it.
    void OneAtATime()
    {
        std::lock_guard lock(m_lock);
        m_oneAtATime = true;
    }
    // Tries that are hanging now; tries that ever covered the hanging
    // sector; tries that came while another hung.
    int Hanging() const { return Locked(m_inside); }
    // Times a reader began to wait for a try of a device that hangs (any
    // device's: the device layer does not say which).
    uint32_t HungWaits() const { return Locked(m_hungWaits); }
    void WaitsForHungTry() override
    {
        std::lock_guard lock(m_lock);
        ++m_hungWaits;
    }
    uint32_t HangTries() const { return Locked(m_hangTries); }
    uint32_t Queued() const { return Locked(m_queued); }

    // A try of a block device fails whole (by default every sector of it is
    // tried; with StopShort only up to its first sector that fails, as a
    // disk stops there). The kernel reads a file in parts of 128 KiB one
    // after another and stops at the first that fails: the parts before it
    // arrive, those after it are not tried.
    int BeforeRead(const std::string& path, uint64_t byteOffset, uint32_t byteCount, uint32_t& arrive) override
    {
        if (path != m_path)
            return 0;
        const uint64_t first = byteOffset / 512, end = (byteOffset + byteCount + 511) / 512;
        std::unique_lock lock(m_lock);
        ++m_tries;
        m_dead = m_dead || (m_dieAt < end);
        if (m_oneAtATime && m_inside != 0) {
            ++m_queued;
            m_cv.wait(lock, [&] { return m_inside == 0 || m_ended; });
        }
        if (m_hang >= first && m_hang < end) {
            ++m_hangTries;
            if (m_hangs && !m_ended) {
                ++m_inside;
                const uint64_t at = m_releases;
                m_cv.wait(lock, [&] { return m_releases != at || m_ended; });
                --m_inside;
                m_cv.notify_all();
            }
        }
        // The part that fails: the first that holds a sector failing now;
        // the first, when every part fails (dead, down, or at random).
        const bool all = m_dead || Down() || (m_random > 0 && m_rng() % 1000000 < uint32_t(m_random * 1000000));
        uint64_t from = first, to = end;
        const auto failingIn = [&](uint64_t a, uint64_t b) {
            const auto bad = m_bad.lower_bound(a);
            const auto weak = std::find_if(m_weak.lower_bound(a), m_weak.end(),
                                           [&](const auto& w) { return w.first >= b || w.second != 0; });
            return std::min(bad != m_bad.end() ? *bad : UINT64_MAX,
                            weak != m_weak.end() ? weak->first : UINT64_MAX);
        };
        if (!m_block) {
            if (const uint64_t s = all ? first : failingIn(first, end); s < end) {
                from = first + (s - first) / kFilePart * kFilePart;
                to = std::min(end, from + kFilePart);
                // A read that stops short tries only the sector it stops at.
                if (m_stopShort && !all) {
                    from = s;
                    to = s + 1;
                }
            }
        } else if (m_stopShort && !all) {
            if (const uint64_t s = failingIn(first, end); s < end) {
                from = s;
                to = s + 1;
            }
        }
        m_log.push_back(kv::SectorRange::FromEnd(first, to));
        bool failed = all;
        for (auto it = m_bad.lower_bound(from); it != m_bad.end() && *it < to; ++it) {
            ++m_badTries[*it];
            failed = true;
        }
        for (auto it = m_weak.lower_bound(from); it != m_weak.end() && it->first < to; ++it)
            if (it->second != 0) {
                --it->second;
                ++m_weakTries[it->first];
                failed = true;
            }
        m_failedTries += failed ? 1 : 0;
        if (failed) {
            arrive = m_block ? 0 : uint32_t((from - first) * 512);
            for (uint64_t s = from; s < to; ++s)
                m_mostFailed = std::max(m_mostFailed, ++m_failedOf[s]);
        } else if (!m_failedOf.empty()) {
            for (uint64_t s = first; s < end; ++s)
                m_failedOf.erase(s);
        }
        return failed && (m_block || !((m_stopShort || m_shortAtParts) && !all && from > first)) ? m_error : 0;
    }

    // Sectors that fail their first `times` tries and read after, as weak
    // sectors of a failing disk do.
    void SetWeak(const std::set<uint64_t>& weak, uint32_t times = 1)
    {
        std::lock_guard lock(m_lock);
        for (uint64_t s : weak)
            m_weak[s] = times;
    }
    // Failed tries of each weak sector (those that still failed).
    std::map<uint64_t, uint32_t> WeakTries() const
    {
        std::lock_guard lock(m_lock);
        return m_weakTries;
    }
    // Each try fails with probability p (a bad cable or bridge): every sector
    // is readable, but any request may fail. Seeded, so a run repeats.
    void FailAtRandom(double p, uint32_t seed)
    {
        std::lock_guard lock(m_lock);
        m_random = p;
        m_rng.seed(seed);
    }

    // The disk dies at the first try that reaches the sector: that try and
    // every later one fail, whatever they read (a stick that dies, a disk
    // pulled behind a hub that keeps its node).
    void DieAt(uint64_t sector)
    {
        std::lock_guard lock(m_lock);
        m_dieAt = sector;
    }
    bool Dead() const { return Locked(m_dead); }
    // From the next try on, every try fails (whatever it reads) until so
    // many have failed, or for so long from the first of them (monotonic):
    // a loose cable, a bridge or bus reset. Then the disk reads again.
    void DownFor(uint32_t tries)
    {
        std::lock_guard lock(m_lock);
        m_downTries = tries;
    }
    void DownFor(std::chrono::milliseconds time)
    {
        std::lock_guard lock(m_lock);
        m_downFor = time;
        m_downSince.reset();
    }
    // Failed tries of a disk that went down, and when the last of them was
    // made after the first (0 when it never went down).
    uint32_t DownTries() const { return Locked(m_downFailed); }
    std::chrono::steady_clock::duration DownLasted() const
    {
        std::lock_guard lock(m_lock);
        return m_downFirst && m_downLast ? *m_downLast - *m_downFirst : std::chrono::steady_clock::duration{};
    }
    // A read of the file that meets a failing sector stops short there with
    // no error, or fails (nothing came) when it is the first, as an image
    // file on a failing disk reads: only that sector was tried. A try of a
    // block device that meets one stops there too, and fails whole.
    void StopShort()
    {
        std::lock_guard lock(m_lock);
        m_stopShort = true;
    }
    // A file's read whose later part fails gives what came before it and
    // no error, as the kernel's read of a FUSE file does (the part was
    // tried whole).
    void ShortAtParts()
    {
        std::lock_guard lock(m_lock);
        m_shortAtParts = true;
    }
    // Every device try so far, in order, as the sectors it covered.
    std::vector<kv::SectorRange> Log() const
    {
        std::lock_guard lock(m_lock);
        return m_log;
    }

    // Tries that cover a bad sector fail with this errno instead of EIO.
    void FailWith(int error)
    {
        std::lock_guard lock(m_lock);
        m_error = error;
    }

    // Device tries (of this image), and those that failed.
    uint64_t Tries() const { return Locked(m_tries); }
    uint64_t FailedTries() const { return Locked(m_failedTries); }
    // For each bad sector that was in a failed try: in how many.
    std::map<uint64_t, uint32_t> BadTries() const
    {
        std::lock_guard lock(m_lock);
        return m_badTries;
    }
    // The most failed tries in a row (no try that read it between) that
    // covered one sector: bad, weak or any sector of a disk that died or
    // fails at random.
    uint32_t MostFailedTriesOfASector() const { return Locked(m_mostFailed); }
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
        m_weakTries.clear();
        m_failedOf.clear();
        m_mostFailed = 0;
        m_log.clear();
    }

private:
    // Under m_lock: the disk is down for this try.
    bool Down()
    {
        const auto now = std::chrono::steady_clock::now();
        bool down = false;
        if (m_downTries != 0) {
            --m_downTries;
            down = true;
        } else if (m_downFor.count() != 0) {
            if (!m_downSince)
                m_downSince = now;
            down = now - *m_downSince < m_downFor;
        }
        if (down) {
            ++m_downFailed;
            if (!m_downFirst)
                m_downFirst = now;
            m_downLast = now;
        }
        return down;
    }
    template <typename T> T Locked(const T& field) const
    {
        std::lock_guard lock(m_lock);
        return field;
    }
    static constexpr uint64_t kFilePart = 256; // sectors: 128 KiB
    const std::string m_path;
    bool m_block = false;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::set<uint64_t> m_bad;
    uint64_t m_hang = UINT64_MAX;
    bool m_hangs = false, m_hangEveryTry = false, m_oneAtATime = false, m_ended = false;
    uint64_t m_releases = 0;
    int m_inside = 0;
    int m_error = EIO;
    uint32_t m_hangTries = 0, m_queued = 0, m_hungWaits = 0;
    uint64_t m_tries = 0, m_failedTries = 0;
    std::map<uint64_t, uint32_t> m_badTries, m_weakTries;
    std::map<uint64_t, uint32_t> m_weak; // failures left
    std::unordered_map<uint64_t, uint32_t> m_failedOf;
    uint32_t m_mostFailed = 0;
    double m_random = 0;
    std::mt19937 m_rng;
    uint64_t m_dieAt = UINT64_MAX;
    bool m_dead = false;
    uint32_t m_downTries = 0, m_downFailed = 0;
    std::chrono::milliseconds m_downFor{0};
    std::optional<std::chrono::steady_clock::time_point> m_downSince, m_downFirst, m_downLast;
    bool m_stopShort = false;
    bool m_shortAtParts = false;
    std::vector<kv::SectorRange> m_log;
};

// Shorter waits for a device that hangs, for the life of the object.
class ShortReadLimits {
public:
    explicit ShortReadLimits(kv::ReadLimits limits) { kv::SetReadLimits(limits); }
    ~ShortReadLimits() { kv::SetReadLimits({}); }
    ShortReadLimits(const ShortReadLimits&) = delete;
    ShortReadLimits& operator=(const ShortReadLimits&) = delete;
};

} // namespace kvtest
