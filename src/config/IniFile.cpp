/*
 * Reads and writes small INI files held as an ordered list of sections, each an ordered list of
 * key/value entries. Parse turns decoded text into that list, Load and Save wrap it with a file
 * read and a whole-file replacement, and Get and Set look names up without regard to ASCII case.
 * Sections and keys keep the order of their first appearance, which ToUtf8 reproduces when
 * writing.
 */
#include "config/IniFile.h"

#include <filesystem>

#include "Base/ByteOrder.h"
#include "Base/FileUtil.h"
#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "platform/Paths.h"

namespace kv {

namespace {

bool SameNoCase(const WString& a, const WString& b)
{
    return a.size() == b.size() && LowerAscii(a) == LowerAscii(b);
}

WString TrimSpace(const WString& text)
{
    size_t b = 0, e = text.size();
    auto space = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    while (b < e && space(text[b]))
        ++b;
    while (e > b && space(text[e - 1]))
        --e;
    // Text of blanks only gives an empty string, since b runs up to e.
    return text.substr(b, e - b);
}

} // namespace

WString DecodeTextBytes(const uint8_t* data, size_t size)
{
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        WString out;
        out.reserve((size - 2) / 2);
        const kv::ByteSpan text(data, size);
        // Each unit is two bytes read little-endian after the mark; with an odd size the last byte
        // is left out, e.g. 7 bytes give the units at offsets 2 and 4.
        for (size_t i = 2; i + 1 < size; i += 2)
            out.push_back(char16_t(kv::ReadLe16(text, i)));
        return out;
    }
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        data += 3;
        size -= 3;
    }
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
}

IniFile IniFile::Parse(const uint8_t* data, size_t size)
{
    IniFile ini;
    const WString text = DecodeTextBytes(data, size);
    Section* current = nullptr;
    size_t pos = 0;
    // Using <= gives the text after the last line break one more pass, so a final line without a
    // newline is still read; the CR of a CR LF end goes in TrimSpace.
    while (pos <= text.size()) {
        size_t nl = text.find(u'\n', pos);
        if (nl == WString::npos)
            nl = text.size();
        const WString line = TrimSpace(text.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line[0] == u';' || line[0] == u'#')
            continue;
        if (line[0] == u'[') {
            const size_t close = line.find(u']');
            // A header without a closing bracket is ignored, and the keys after it go on into the
            // section before it.
            if (close == WString::npos)
                continue;
            const WString name = TrimSpace(line.substr(1, close - 1));
            current = nullptr;
            // A repeated header reopens the earlier section, so its keys merge there instead of
            // forming a second section.
            for (auto& s : ini.m_sections)
                if (SameNoCase(s.name, name))
                    current = &s;
            if (current == nullptr) {
                ini.m_sections.push_back({name, {}});
                // A push_back can move the sections, so current is taken from back() afterwards;
                // no other Section pointer is held across it.
                current = &ini.m_sections.back();
            }
            continue;
        }
        const size_t eq = line.find(u'=');
        // Lines without '=' and keys before any header are dropped; the split is at the first '=',
        // so "Path=a=b" gives the value "a=b".
        if (eq == WString::npos || current == nullptr)
            continue;
        const WString key = TrimSpace(line.substr(0, eq));
        if (key.empty())
            continue;
        bool seen = false;
        for (const auto& e : current->entries)
            seen = seen || SameNoCase(e.key, key);
        // A repeated key keeps its first value, matching the first-match lookup of Get and Set.
        if (!seen)
            current->entries.push_back({key, TrimSpace(line.substr(eq + 1))});
    }
    return ini;
}

bool IniFile::Load(const std::string& path)
{
    m_sections.clear();
    std::vector<uint8_t> bytes;
    if (!ReadConfigFile(path, bytes))
        return false;
    *this = Parse(bytes.data(), bytes.size());
    return true;
}

bool IniFile::Get(const WString& section, const WString& key, WString& value) const
{
    for (const auto& s : m_sections) {
        if (!SameNoCase(s.name, section))
            continue;
        for (const auto& e : s.entries) {
            if (SameNoCase(e.key, key)) {
                value = e.value;
                return true;
            }
        }
    }
    return false;
}

void IniFile::Set(const WString& section, const WString& key, const WString& value)
{
    Section* target = nullptr;
    for (auto& s : m_sections)
        if (target == nullptr && SameNoCase(s.name, section))
            target = &s;
    if (target == nullptr) {
        m_sections.push_back({section, {}});
        target = &m_sections.back();
    }
    for (auto& e : target->entries) {
        if (SameNoCase(e.key, key)) {
            e.value = value;
            return;
        }
    }
    target->entries.push_back({key, value});
}

std::string IniFile::ToUtf8() const
{
    // Line breaks inside a value would split it into new keys on reading.
    auto oneLine = [](WString text) {
        for (char16_t& c : text)
            if (c == u'\r' || c == u'\n')
                c = u' ';
        return U8(text);
    };
    std::string out;
    for (const auto& s : m_sections) {
        out += "[" + oneLine(s.name) + "]\n";
        for (const auto& e : s.entries)
            out += oneLine(e.key) + "=" + oneLine(e.value) + "\n";
    }
    return out;
}

bool IniFile::Save(const std::string& path) const
{
    const std::filesystem::path target(path);
    // The parent folder is created first; a bare file name has none and skips that step.
    if (target.has_parent_path() && !MakeDirs(target.parent_path().string()))
        return false;
    const std::string text = ToUtf8();
    return ReplaceFileContents(path, text.data(), text.size()) == 1;
}

} // namespace kv
