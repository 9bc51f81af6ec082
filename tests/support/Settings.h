// Settings and language texts a test sets for its own scope. On exit every
// key gets its old value back (or is removed again when it was not there)
// and the tables' loaded flags are restored, so no test leaks a setting into
// the next. The engine never reads these tables after start-up: tests that
// steer it set its options record (Options.h), or load a whole program
// folder (ScopedProgramFolder). For suites that link the config library.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/ResourcePackage.h"
#include "support/TestSupport.h"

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

// A program folder for the scope, loaded as the program loads its own at
// start-up (ReadBaseCfg, then InitSoftCfg, which fills the options record):
// the shipped package and Base.dat from beside the test, Base.dat with the
// given lines added to its [Setting] section. On exit the folder variable
// comes back and the configuration is emptied again.
class ScopedProgramFolder {
public:
    explicit ScopedProgramFolder(const std::string& baseDatLines)
    {
        const std::string shipped = kv::ConfigProgramDir();
        std::vector<uint8_t> base;
        kv::ReadConfigFile(kv::JoinConfigPath(shipped, "Base.dat"), base);
        base.push_back('\n');
        base.insert(base.end(), baseDatLines.begin(), baseDatLines.end());
        WriteAll(m_dir / "Base.dat", base);
        fs::copy_file(kv::JoinConfigPath(shipped, "Recovery.dat"), m_dir / "Recovery.dat");
        if (const char* old = std::getenv("KV_PROGRAM_DIR"))
            m_old = old;
        setenv("KV_PROGRAM_DIR", m_dir.path().c_str(), 1);
        kv::ResetConfigState();
        WString error;
        if (!ReadBaseCfg(error) || !InitSoftCfg(error))
            m_error = kv::U8(error);
    }
    ScopedProgramFolder(const ScopedProgramFolder&) = delete;
    ScopedProgramFolder& operator=(const ScopedProgramFolder&) = delete;
    ~ScopedProgramFolder()
    {
        if (m_old)
            setenv("KV_PROGRAM_DIR", m_old->c_str(), 1);
        else
            unsetenv("KV_PROGRAM_DIR");
        kv::ResetConfigState();
    }

    // Empty when the configuration loaded, else the loader's error.
    const std::string& Error() const { return m_error; }

private:
    TempDir m_dir{"progdir"};
    std::optional<std::string> m_old;
    std::string m_error;
};

} // namespace kvtest
