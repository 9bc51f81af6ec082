/*
 * Keeps three ASCII-case-insensitive key/value tables and answers lookups on them. SplitUtf16Lines
 * turns a little-endian UTF-16 file into lines without comments, which ParseLangText and
 * AddSoftCfgKey store with CfgTable::Set. The Get* helpers read them back through CfgTable::Get.
 * Language texts and brand settings answer empty until g_LangLoaded or g_SoftCfgLoaded is
 * non-zero.
 */
#include "config/CfgTable.h"

#include <mutex>

#include "Base/ByteOrder.h"
#include "config/ConfigIo.h"

CfgTable g_LangTable;
CfgTable g_BaseCfgTable;
CfgTable g_SoftCfgTable;
int32_t g_LangLoaded = 0;
int32_t g_SoftCfgLoaded = 0;
WString g_OwnerDetail;

namespace kv {

WString LowerAscii(WString text)
{
    for (char16_t& c : text)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return text;
}

WString UpperAscii(WString text)
{
    for (char16_t& c : text)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return text;
}

WString TrimBlanks(const WString& text)
{
    // Only blanks and tabs go; an all-blank text gives empty because e stops at b.
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t'))
        ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t'))
        --e;
    return text.substr(b, e - b);
}

} // namespace kv

namespace {

// Lookup form of a key: lower-cased, with one ':' appended unless already there, so "Version" and
// "version:" both become "version:".
WString TableKey(const WString& key)
{
    WString k = kv::LowerAscii(key);
    if (k.empty() || k.back() != u':')
        k.push_back(u':');
    return k;
}

} // namespace

// Only lower-cases the key and adds no ':', so a stored key must already end in ':' for Get or
// Remove to find it. An existing key keeps its place and takes the new value, so no key is stored
// twice.
void CfgTable::Set(const WString& key, const WString& value)
{
    const WString k = kv::LowerAscii(key);
    std::unique_lock lock(m_lock);
    for (auto& entry : m_entries) {
        if (entry.first == k) {
            entry.second = value;
            return;
        }
    }
    m_entries.emplace_back(k, value);
}

int32_t CfgTable::Get(const WString& key, WString& out) const
{
    // An empty key is never looked up, not even as ":".
    if (key.empty())
        return 0;
    const WString k = TableKey(key);
    std::shared_lock lock(m_lock);
    for (const auto& entry : m_entries) {
        if (entry.first == k) {
            out = entry.second;
            return 1;
        }
    }
    return 0;
}

int32_t CfgTable::Remove(const WString& key)
{
    const WString k = TableKey(key);
    std::unique_lock lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == k) {
            m_entries.erase(it);
            return 1;
        }
    }
    return 0;
}

size_t CfgTable::Size() const
{
    std::shared_lock lock(m_lock);
    return m_entries.size();
}

void CfgTable::Clear()
{
    std::unique_lock lock(m_lock);
    m_entries.clear();
}

WString GetLangText(const WString& key)
{
    WString out;
    if (g_LangLoaded == 0 || key.empty())
        return out;
    g_LangTable.Get(key, out);
    return out;
}

WString GetLangTextOr(const WString& key, const char16_t* fallback)
{
    WString text = GetLangText(key);
    return text.empty() ? WString(fallback) : text;
}

WString GetCountLangText(const WString& key, uint64_t count, const char16_t* fallback)
{
    // With count 1 the key plus "One" is tried first. For example "Sectors" looks up "sectorsone:"
    // and then "sectors:". The fallback replaces an empty text only when it is non-null.
    WString text = count == 1 ? GetLangText(key + u"One") : WString();
    if (text.empty())
        text = GetLangText(key);
    return text.empty() && fallback ? WString(fallback) : text;
}

WString GetBaseCfg(const WString& key)
{
    WString out;
    if (!key.empty())
        g_BaseCfgTable.Get(key, out);
    return out;
}

WString GetSoftCfg(const WString& key)
{
    WString out;
    if (g_SoftCfgLoaded == 0 || key.empty())
        return out;
    const WString k = TableKey(key);
    // For key "Key" and Version "Std" the lookups are "std-key:" and then "default-key:", because
    // Get lower-cases the whole string.
    const WString version = GetBaseCfg(u"Version");
    // An edition's own line wins even when its value is empty.
    if (g_SoftCfgTable.Get(version + u"-" + k, out))
        return out;
    if (g_SoftCfgTable.Get(u"Default-" + k, out))
        return out;
    kv::ConfigTrace(u"****** Get soft cfg failed: " + version + u" " + k);
    return out;
}

int32_t SplitUtf16Lines(const uint8_t* bytes, size_t units, std::vector<WString>& lines)
{
    // units counts 16-bit units, so bytes must hold 2*units bytes. Lines are appended to, never
    // cleared.
    if (bytes == nullptr || units == 0)
        return 0;
    // The first unit is taken as the byte-order mark without looking at it:
    // a file without one loses its first character, as the format says.
    size_t i = 1;
    const kv::ByteSpan text(bytes, 2 * units);
    auto unitAt = [text](size_t k) { return char16_t(kv::ReadLe16(text, 2 * k)); };
    size_t produced = 0;
    // Example with 5 units (mark, 'a', CR, LF, 'b'): the first pass stops end at 2 and yields "a",
    // and i becomes 4. The second pass runs end to 5, yields "b" and stops.
    while (i <= units) {
        // Find the next CR LF; a lone CR or LF stays in the line.
        size_t end = i;
        while (end < units && !(unitAt(end) == 0x000D && end + 1 < units && unitAt(end + 1) == 0x000A))
            ++end;
        WString line;
        for (size_t k = i; k < end; ++k) {
            const char16_t c = unitAt(k);
            // A NUL unit ends the line's text; the units after it up to the CR LF are dropped.
            if (c == 0)
                break;
            // Longer lines keep their first kMaxCfgLineUnits units, and the scan still goes on to
            // the CR LF.
            if (line.size() < kMaxCfgLineUnits)
                line.push_back(c);
        }
        StripCfgComment(line);
        if (!line.empty()) {
            lines.push_back(std::move(line));
            ++produced;
        }
        if (end >= units)
            break;
        i = end + 2;
    }
    // 1 only when at least one non-empty line was appended.
    return produced > 0 ? 1 : 0;
}

void StripCfgComment(WString& line)
{
    if (line.size() >= 2 && line[0] == u'/' && line[1] == u'/') {
        line.clear();
        return;
    }
    for (size_t pos = line.find(u"//", 1); pos != WString::npos; pos = line.find(u"//", pos + 1)) {
        const char16_t before = line[pos - 1];
        if (before == u' ' || before == u'\t') {
            line.resize(pos);
            return;
        }
    }
}

int32_t GetPrefixedValue(const WString& line, const WString& prefix, WString& out)
{
    // The prefix compare is case-sensitive, unlike table lookups; the rest of the line is trimmed
    // of blanks and tabs.
    if (line.size() < prefix.size() || line.compare(0, prefix.size(), prefix) != 0)
        return 0;
    out = kv::TrimBlanks(line.substr(prefix.size()));
    return 1;
}

void ParseLangText(const WString& line)
{
    const size_t colon = line.find(u':');
    // A line with no colon, or starting with one, is ignored. "Title: Hello " stores "title:" with
    // "Hello".
    if (colon == WString::npos || colon == 0)
        return;
    g_LangTable.Set(line.substr(0, colon + 1), kv::TrimBlanks(line.substr(colon + 1)));
}

int32_t AddSoftCfgKey(const WString& line, const WString& version, const WString& key)
{
    int32_t stored = 0;
    WString value;
    const WString defPrefix = u"Default-" + key;
    // A line can match both prefixes only when version is "Default"; either match reports 1.
    if (GetPrefixedValue(line, defPrefix, value)) {
        g_SoftCfgTable.Set(defPrefix, value);
        stored = 1;
    }
    const WString verPrefix = version + u"-" + key;
    if (GetPrefixedValue(line, verPrefix, value)) {
        g_SoftCfgTable.Set(verPrefix, value);
        stored = 1;
    }
    return stored;
}

int32_t GetProductCode()
{
    const WString text = GetSoftCfg(u"Key");
    size_t i = 0;
    // Skips leading white space, takes one optional sign and then decimal digits up to the first
    // other character. So "  -12abc" gives -12, and an empty or digit-less value gives 0.
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' ||
                               text[i] == u'\r' || text[i] == u'\v' || text[i] == u'\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + (text[i] - u'0');
        if (value > INT32_MAX) // saturate like the C library's conversion
            break;
    }
    // Past the 32-bit range the result saturates: "99999999999" gives INT32_MAX, and "-2147483648"
    // gives INT32_MIN because its magnitude already exceeds INT32_MAX.
    if (value > INT32_MAX)
        return negative ? INT32_MIN : INT32_MAX;
    return int32_t(negative ? -value : value);
}

void GetOwnerVersionTag(WString& out)
{
    // Owner "ab", Version "Std" and detail "x1" give "AB-STD-X1"; empty parts still keep their
    // '-'.
    out = kv::UpperAscii(GetBaseCfg(u"Owner") + u"-" + GetBaseCfg(u"Version") + u"-" + g_OwnerDetail);
}
