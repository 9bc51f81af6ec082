// A small INI file: "[Section]" headers and "Key=Value" lines, read from
// UTF-8 (with or without a byte-order mark) or UTF-16LE with a mark, CR LF or
// LF line ends, ';' and '#' comment lines. Section and key names compare
// without regard to ASCII case; the first occurrence of a key wins, as the
// Windows profile functions do. Written back as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Utf.h"

namespace kv {

class IniFile {
public:
    // Decodes INI text; never fails (unreadable lines are skipped).
    static IniFile Parse(const uint8_t* data, size_t size);
    // Reads a file; false when it cannot be read (the object is then empty).
    bool Load(const std::string& path);
    // Replaces the whole file (ReplaceFileContents: a fresh temporary file,
    // synced, renamed over it), creating the folder; false when any step
    // fails.
    bool Save(const std::string& path) const;

    // True and the value when the key exists in the section.
    bool Get(const WString& section, const WString& key, WString& value) const;
    // Replaces the first occurrence or appends, adding the section if needed.
    void Set(const WString& section, const WString& key, const WString& value);

    std::string ToUtf8() const;

private:
    struct Entry {
        WString key;
        WString value;
    };
    struct Section {
        WString name;
        std::vector<Entry> entries;
    };
    std::vector<Section> m_sections;
};

// Decodes text bytes: UTF-16LE when they start with FF FE, else UTF-8 (an
// EF BB BF mark is dropped).
WString DecodeTextBytes(const uint8_t* data, size_t size);

} // namespace kv
