/*
 * Checks the UTF-8 and UTF-16 converters. Valid text, including a four-byte character that becomes
 * a surrogate pair, round-trips both ways. Unpaired surrogates, invalid bytes, overlong sequences
 * and truncated sequences each turn into U+FFFD instead of being dropped.
 */
#include "platform/Utf.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
    std::string utf8;
    std::u16string utf16;
};

TEST(Utf, RoundTripsValidText)
{
    const Utf8Case cases[] = {
        {"", u""},
        {"abc.txt", u"abc.txt"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"\xE6\x96\x87\xE4\xBB\xB6", u"\u6587\u4EF6"},
        {"\xF0\x9F\x93\xB7", u"\U0001F4F7"}, // astral: a surrogate pair
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(kv::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    }
}

TEST(Utf, ReplacesBrokenInputInsteadOfDroppingIt)
{
    // Unpaired surrogates come from damaged on-disk names.
    EXPECT_EQ(kv::Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(kv::Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
    EXPECT_EQ(kv::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
    // Each byte of the rejected pair gets its own U+FFFD.
    EXPECT_EQ(kv::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong '/'
    EXPECT_EQ(kv::Utf8ToUtf16("\xE6\x96"), u"\uFFFD\uFFFD"); // truncated
}

} // namespace
