/*
 * Short size texts built as ASCII in a fixed buffer and widened to char16_t, appended to wide
 * strings through operator+.
 */
#include "Base/SizeText.h"

#include <cstdio>

SizeText::SizeText(const char* ascii)
{
    // Copies at most kMaxChars characters, stopping at the terminator.
    while (m_length < kMaxChars && ascii[m_length]) {
        m_text[m_length] = static_cast<unsigned char>(ascii[m_length]);
        ++m_length;
    }
}

WString operator+(WString text, const SizeText& size)
{
    text.append(size.View());
    return text;
}

WString operator+(const char16_t* text, const SizeText& size) { return WString(text) + size; }

SizeText FormatByteSize(uint64_t n)
{
    char buf[SizeText::kMaxChars + 1];
    // Single precision, from the whole number shifted to the unit below.
    if (n < 1024)
        std::snprintf(buf, sizeof buf, "%u(B)", static_cast<unsigned>(n));
    else if (n < 0x100000)
        std::snprintf(buf, sizeof buf, "%.2f(KB)", static_cast<double>(static_cast<float>(n) / 1024.0f));
    else if (n < 0x40000000)
        std::snprintf(buf, sizeof buf, "%.2f(MB)", static_cast<double>(static_cast<float>(n >> 10) / 1024.0f));
    else if (n < (1ull << 40))
        std::snprintf(buf, sizeof buf, "%.2f(GB)", static_cast<double>(static_cast<float>(n >> 20) / 1024.0f));
    else
        std::snprintf(buf, sizeof buf, "%.2f(TB)", static_cast<double>(static_cast<float>(n >> 30) / 1024.0f));
    return SizeText(buf);
}

SizeText FormatSectorSize(uint64_t s)
{
    char buf[SizeText::kMaxChars + 1];
    // s counts 512-byte sectors, so 2048 make one MiB, with the remainder dropped.
    const uint64_t m = s / 2048; // whole MiB
    // Below 0x200000 sectors (1 GiB) the whole MiB are shown, so 3000 sectors give "1.00(MB)";
    // from 0x80000000 sectors (1 TiB) on, s >> 21 gives whole GiB before the division.
    if (s < 0x200000)
        std::snprintf(buf, sizeof buf, "%0.2f(MB)", static_cast<double>(static_cast<float>(m)));
    else if (s < 0x80000000ull)
        std::snprintf(buf, sizeof buf, "%0.2f(GB)", static_cast<double>(static_cast<float>(m) / 1024.0f));
    else
        std::snprintf(buf, sizeof buf, "%0.2f(TB)", static_cast<double>(static_cast<float>(s >> 21) / 1024.0f));
    return SizeText(buf);
}
