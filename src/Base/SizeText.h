// Sizes as the windows show them, formatted into a fixed buffer: the
// allocator reports its own failure with them, so they must not allocate
// (and the allocator needs nothing else of the text helpers).
#pragma once

#include <cstdint>

#include "platform/Utf.h"

// An ASCII size text of at most kMaxChars characters, held by value.
class SizeText {
public:
    static constexpr size_t kMaxChars = 31;
    // Longer texts are cut.
    explicit SizeText(const char* ascii);
    WStringView View() const { return {m_text, m_length}; }
    operator WStringView() const { return View(); }
    operator WString() const { return WString(View()); }

private:
    char16_t m_text[kMaxChars + 1] = {};
    uint8_t m_length = 0;
};

// For building messages: these are where a copy is made.
WString operator+(WString text, const SizeText& size);
WString operator+(const char16_t* text, const SizeText& size);

// "1023(B)", "1.00(KB)", "12.50(MB)", "1.00(GB)", "1.00(TB)".
SizeText FormatByteSize(uint64_t bytes);
// A count of 512-byte sectors in whole MiB: "1023.00(MB)", "1.00(GB)", ...
SizeText FormatSectorSize(uint64_t sectors);
