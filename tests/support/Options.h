// The engine's options record for a test's scope: the fields a test sets
// come back as they were on exit, so no test leaks a setting into the next.
#pragma once

#include <memory>

#include "config/EngineOptions.h"

namespace kvtest {

class ScopedOptions {
public:
    ScopedOptions() : m_saved(kv::EngineOptionsNow()) {}
    ScopedOptions(const ScopedOptions&) = delete;
    ScopedOptions& operator=(const ScopedOptions&) = delete;
    ~ScopedOptions() { kv::SetEngineOptions(*m_saved); }

    // options.Set(&kv::EngineOptions::parseFileSys, true)
    template <class T, class V>
    ScopedOptions& Set(T kv::EngineOptions::*field, V value)
    {
        kv::EngineOptions o = *kv::EngineOptionsNow();
        o.*field = value;
        kv::SetEngineOptions(o);
        return *this;
    }

private:
    std::shared_ptr<const kv::EngineOptions> m_saved;
};

} // namespace kvtest
