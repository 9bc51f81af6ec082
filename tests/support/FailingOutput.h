// An output volume that fails for the engine's tests: installed as the
// output layer's fault hook for its lifetime, it fails chosen calls (the
// n-th call of a kind and, when asked, every later one) with an errno, and
// can hold calls of a kind until released, as a slow or failing target
// does, whatever the kernel's write-back does meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "content/SafeOutput.h"

namespace kvtest {

class FailingOutput : public kv::OutputFaultHook {
public:
    FailingOutput() { kv::SetOutputFaultHook(this); }
    ~FailingOutput() override
    {
        kv::SetOutputFaultHook(nullptr);
        std::unique_lock lock(m_lock);
        m_held = false;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_inside == 0; });
    }
    FailingOutput(const FailingOutput&) = delete;
    FailingOutput& operator=(const FailingOutput&) = delete;

    // Calls of that kind from the nth on (1 is the first) fail with error:
    // `times` of them, or every one when times is 0.
    void Fail(kv::OutputCall call, uint32_t nth, int error, uint32_t times = 1)
    {
        std::lock_guard lock(m_lock);
        m_rules.push_back({call, nth, error, times});
    }
    // Calls of that kind wait (then go ahead) until Release, or until the
    // deadline, which ends a test that never releases them.
    void Hold(kv::OutputCall call, std::chrono::seconds deadline)
    {
        std::lock_guard lock(m_lock);
        m_held = true;
        m_holdCall = call;
        m_deadline = deadline;
    }
    void Release()
    {
        std::lock_guard lock(m_lock);
        m_held = false;
        m_cv.notify_all();
    }
    // Calls waiting in Hold now; whether a held call went on only because
    // the deadline passed.
    int Holding() const
    {
        std::lock_guard lock(m_lock);
        return m_inside;
    }
    bool TimedOut() const
    {
        std::lock_guard lock(m_lock);
        return m_timedOut;
    }
    uint32_t Calls(kv::OutputCall call) const
    {
        std::lock_guard lock(m_lock);
        const auto it = m_calls.find(call);
        return it == m_calls.end() ? 0 : it->second;
    }

    int BeforeOutput(kv::OutputCall call, int, uint64_t, uint64_t) override
    {
        std::unique_lock lock(m_lock);
        const uint32_t n = ++m_calls[call];
        if (m_held && call == m_holdCall) {
            ++m_inside;
            m_cv.notify_all();
            if (!m_cv.wait_for(lock, m_deadline, [&] { return !m_held; }))
                m_timedOut = true;
            --m_inside;
            m_cv.notify_all();
        }
        for (const Rule& r : m_rules)
            if (r.call == call && n >= r.nth && (r.times == 0 || n < r.nth + r.times))
                return r.error;
        return 0;
    }

private:
    struct Rule {
        kv::OutputCall call;
        uint32_t nth;
        int error;
        uint32_t times;
    };
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Rule> m_rules;
    std::map<kv::OutputCall, uint32_t> m_calls;
    bool m_held = false, m_timedOut = false;
    kv::OutputCall m_holdCall = kv::OutputCall::SyncFile;
    std::chrono::seconds m_deadline{0};
    int m_inside = 0;
};

} // namespace kvtest
