// The three key/value tables behind every language text and setting: the
// language texts, the base settings (Base.dat) and the brand settings
// (VerCfg.txt, later amended by the update page).
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Utf.h"

// Ordered (key, value) pairs; keys are stored lower-cased and end in ':'.
// The update check amends the brand table on its own thread while the window
// thread reads it, so every access takes the table's lock.
class CfgTable {
public:
    void Set(const WString& key, const WString& value);
    // 1 and the value when found; 0 and `out` untouched otherwise.
    int32_t Get(const WString& key, WString& out) const;
    // 1 when the key was there.
    int32_t Remove(const WString& key);
    size_t Size() const;
    void Clear();

private:
    mutable std::shared_mutex m_lock;
    std::vector<std::pair<WString, WString>> m_entries;
};

extern CfgTable g_LangTable;
extern CfgTable g_BaseCfgTable;
extern CfgTable g_SoftCfgTable;
extern int32_t g_LangLoaded;
extern int32_t g_SoftCfgLoaded;
// The application's "Detail" value (its m_strDetail), last field of the
// owner-version tag; the start-up step sets it.
extern WString g_OwnerDetail;

WString GetLangText(const WString& key);
// The language text of a key, or the given English text while the language
// file lacks the key (texts added after the language files were made).
WString GetLangTextOr(const WString& key, const char16_t* fallback);
// The language text of a key that counts something: its form for one (the
// key followed by "One": "1 sector", not "1 sectors") when the count is 1
// and the language file has it; the fallback while the file lacks the key.
WString GetCountLangText(const WString& key, uint64_t count, const char16_t* fallback = nullptr);
WString GetBaseCfg(const WString& key);
WString GetSoftCfg(const WString& key);

// Lines longer than this many units are cut to it.
inline constexpr size_t kMaxCfgLineUnits = 1023;

int32_t SplitUtf16Lines(const uint8_t* bytes, size_t units, std::vector<WString>& lines);
void StripCfgComment(WString& line);
int32_t GetPrefixedValue(const WString& line, const WString& prefix, WString& out);
void ParseLangText(const WString& line);
int32_t AddSoftCfgKey(const WString& line, const WString& version, const WString& key);
int32_t GetProductCode();
void GetOwnerVersionTag(WString& out);

namespace kv {

// ASCII-only case mapping: keys are ASCII, and a locale-dependent mapping
// (the Turkish dotless i) must not change which key matches.
WString LowerAscii(WString text);
WString UpperAscii(WString text);
// Trims blanks and tabs at both ends.
WString TrimBlanks(const WString& text);

} // namespace kv
