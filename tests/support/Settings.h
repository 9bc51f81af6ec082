// Settings and language texts a test sets for its own scope. On exit every
// key gets its old value back (or is removed again when it was not there)
// and the tables' loaded flags are restored, so no test leaks a setting into
// the next. The engine never reads these tables after start-up: tests that
// steer it set its options record (Options.h). For suites that link the
// config library.
#pragma once

#include <optional>
#include <vector>

#include "config/CfgTable.h"

namespace kvtest {

class ScopedSettings {
public:
    ScopedSettings() = default;
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;
    ~ScopedSettings()
    {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                it->table->Set(it->key, it->value);
            else
                it->table->Remove(it->key);
        }
        if (m_softLoaded)
            g_SoftCfgLoaded = *m_softLoaded;
        if (m_langLoaded)
            g_LangLoaded = *m_langLoaded;
    }

    // Keys as the tables hold them, with or without the closing ':'.
    // A brand setting as its "Default-" line (GetSoftCfg reads it); marks the
    // brand table loaded.
    ScopedSettings& Soft(const WString& key, const WString& value) { return SoftLine(u"Default-" + key, value); }
    // A brand-table line under its full key ("Std-NewMenu").
    ScopedSettings& SoftLine(const WString& key, const WString& value)
    {
        MarkLoaded(g_SoftCfgLoaded, m_softLoaded);
        return Put(g_SoftCfgTable, key, value);
    }
    ScopedSettings& Base(const WString& key, const WString& value) { return Put(g_BaseCfgTable, key, value); }
    // A language text; marks the language loaded.
    ScopedSettings& Lang(const WString& key, const WString& value)
    {
        MarkLoaded(g_LangLoaded, m_langLoaded);
        return Put(g_LangTable, key, value);
    }

private:
    struct Saved {
        CfgTable* table;
        WString key;
        bool had;
        WString value;
    };
    // A loaded flag set for the scope; its first value kept for the end.
    static void MarkLoaded(int32_t& flag, std::optional<int32_t>& before)
    {
        if (!before)
            before = flag;
        flag = 1;
    }
    ScopedSettings& Put(CfgTable& table, WString key, const WString& value)
    {
        if (key.empty() || key.back() != u':')
            key.push_back(u':');
        Saved s{&table, key, false, {}};
        s.had = table.Get(key, s.value) != 0;
        m_saved.push_back(std::move(s));
        table.Set(key, value);
        return *this;
    }

    std::vector<Saved> m_saved;
    std::optional<int32_t> m_softLoaded, m_langLoaded;
};

} // namespace kvtest
