/*
 * Tests the text helpers: language-text substitution, file-name cleaning and repair, short-name
 * and text-kind checks, case-insensitive comparison, editing, tracked copies, packed fields and
 * code-page conversions. Several helpers return text in tracked blocks. The tests check those by
 * the tag in the header 8 bytes before the text and free them with FreeMem.
 */
#include "Base/BaseServices.h"
#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {
std::string U8(WStringView w) { return kv::U8(w); }
}

TEST(TextUtil, LanguageTextArgumentsAreSubstitutedNotFormatted)
{
    // Each specifier takes the next argument in turn: %u takes "3" and %s the size text. %%
    // becomes %, and %d, with no argument left, becomes nothing.
    EXPECT_EQ(kv::U8(FormatLangText(kv::W("Failed %u blocks (%s) 100%% %d"), {u"3", u"24.00(MB)"})),
              "Failed 3 blocks (24.00(MB)) 100% ");
    // Inserted arguments are not scanned again, and %n is no placeholder, so both stay literal.
    EXPECT_EQ(FormatLangText(u"%s and %n", {u"%s%d"}), u"%s%d and %n");
}

TEST(TextUtil, NameCleaningNeverYieldsAPathOrADotName)
{
    const struct {
        WString in;
        WString out;
    } cases[] = {
        {u"report.docx", u"report.docx"},
        {u"a/b", u"a_b"},
        {u"..\\..\\etc\\passwd", u".._.._etc_passwd"},
        {u"../x", u".._x"},
        {u"/", u"_"},
        {u".", u"_"},
        {u"..", u"__"},
        {u"", u"_"},
        {u"...", u"..."},
        {u".hidden", u".hidden"},
        {WString(u"a\0b", 3), u"a_b"},
        {u"con:x?*<>|\"", u"con_x______"},
        {u"\x01\x1f tab\t", u"__ tab_"},
        {u"\u65e5\u672c\u8a9e.jpg", u"\u65e5\u672c\u8a9e.jpg"},
        {u"caf\u00e9", u"caf\u00e9"},
    };
    // Separators, controls, NUL and reserved characters become '_'. A name of one or two dots
    // becomes that many underscores, and empty becomes "_". Longer dotted names and non-ASCII
    // letters stay.
    for (const auto& c : cases) {
        const WString cleaned = kv::CleanFileName(c.in);
        EXPECT_EQ(cleaned, c.out) << U8(c.in);

        // MakeSafeFileName returns the same text in a new block tagged 574, which the caller
        // frees. A null source gives "_".
        char16_t* tracked = nullptr;
        ASSERT_EQ(MakeSafeFileName(tracked, c.in.data(), static_cast<uint32_t>(c.in.size())), 1);
        EXPECT_EQ(WString(tracked), c.out);
        EXPECT_EQ(reinterpret_cast<const MemBlockHeader*>(reinterpret_cast<uint8_t*>(tracked) - 8)->tag, 574);
        FreeMem(tracked);
    }
    char16_t* fromNull = nullptr;
    MakeSafeFileName(fromNull, nullptr, 0);
    EXPECT_EQ(WString(fromNull), u"_");
    FreeMem(fromNull);
}

TEST(TextUtil, FixFileNameCharsRepairsOnlyTheLastComponent)
{
    // Each replaced character only has to be some digit, not a particular one.
    const auto digitsAt = [](const WString& s, std::initializer_list<size_t> at) {
        for (size_t i : at)
            if (s[i] < u'0' || s[i] > u'9')
                return false;
        return true;
    };
    WString p = u"/out/dir/a:b?";
    ASSERT_EQ(FixFileNameChars(p), 1);
    EXPECT_EQ(p.substr(0, 10), u"/out/dir/a");
    EXPECT_EQ(p[11], u'b');
    EXPECT_TRUE(digitsAt(p, {10, 12})) << U8(p);

    p = u"/out/caf\u00e9\u4e2d";
    ASSERT_EQ(FixFileNameChars(p), 1);
    EXPECT_TRUE(digitsAt(p, {8})) << U8(p); // outside the kept CJK block
    EXPECT_EQ(p.back(), u'\u4e2d');

    p = u"/out/name/";
    ASSERT_EQ(FixFileNameChars(p), 1);
    EXPECT_EQ(p, u"/out/name"); // one trailing separator dropped

    for (const char16_t* dots : {u"/out/..", u"/out/."}) {
        p = dots;
        ASSERT_EQ(FixFileNameChars(p), 1);
        EXPECT_TRUE(p == u"/out/__" || p == u"/out/_") << U8(p);
    }
    // Inputs that need no repair return 0 and are left as given.
    for (const char16_t* left : {u"abc", u"/ab", u"noslash", u"a/bc"}) {
        p = left;
        EXPECT_EQ(FixFileNameChars(p), 0) << U8(left);
        EXPECT_EQ(p, left);
    }
}

TEST(TextUtil, ShortNameTests)
{
    const struct {
        const char* bytes;
        int name;
    } names[] = {
        {"README  ", 1}, {" README ", 0}, {"\xE5" "EADME  ", 1}, {"AB\x05" "DEF  ", 0},
        {"A*B     ", 0}, {"A\xB0\x05" "B    ", 1}, // a double-byte pair hides its second byte
        {"A|B     ", 0}, {"A.B     ", 1},
    };
    // Names are 8 bytes. A leading space, a control byte, '*' or '|' is refused, but a control
    // byte right after 0xB0 passes as the second half of a pair.
    for (const auto& n : names)
        EXPECT_EQ(IsValidShortName(reinterpret_cast<const uint8_t*>(n.bytes), 8), n.name) << n.bytes;
    EXPECT_EQ(IsValidShortName(reinterpret_cast<const uint8_t*>("X"), 0), 0);

    const struct {
        const char* ext;
        int ok;
    } exts[] = {{"TXT", 1}, {"   ", 1}, {"T?T", 0}, {"\xFFXT", 0}, {"\x19XT", 0}, {"\xE9XT", 1}};
    // Extensions are 3 bytes. Spaces pass, while '?', 0xFF and control bytes are refused.
    for (const auto& e : exts)
        EXPECT_EQ(IsValidExtChars(reinterpret_cast<const uint8_t*>(e.ext)), e.ok) << e.ext;
}

TEST(TextUtil, AnsiAndWideTextTests)
{
    const auto ansi = [](const std::string& s) {
        return IsAnsiText(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
    };
    // Only the first 1024 bytes are examined, and any lead byte needs an in-range follower inside
    // them.
    EXPECT_EQ(ansi("Hello, world.\r\nSecond line\tTab\r\n"), 1);
    EXPECT_EQ(ansi("\xB0\xA1"), 1);
    EXPECT_EQ(ansi("ab\x80"), 0);
    EXPECT_EQ(ansi("ab\xB0"), 0);        // a lead byte with nothing after it
    EXPECT_EQ(ansi("ab\xB0\x41"), 0);    // a lead byte whose follower is not in range
    EXPECT_EQ(ansi(std::string(1023, 'a') + "\xB0\xA1"), 0); // the pair straddles the examined end
    EXPECT_EQ(ansi(std::string(1024, 'a') + "\x01"), 1);     // beyond the examined bytes
    EXPECT_EQ(ansi(""), 1);

    const auto wide = [](const WString& s) { return IsWideText(s.data(), static_cast<uint32_t>(s.size())); };
    EXPECT_EQ(wide(WString(1, u'\x01')), 1);
    EXPECT_EQ(wide(u"Hello\r\nWorld"), 1);
    EXPECT_EQ(wide(u"Hello\x01World"), 0);
    WString longText(200, u'a');
    for (int i = 0; i < 10; ++i)
        longText[static_cast<size_t>(i) * 7] = u'\x02';
    // Ten control units in 200 is exactly one in twenty and passes; an eleventh fails.
    EXPECT_EQ(wide(longText), 1); // one in twenty may be other
    longText[199] = u'\x02';
    EXPECT_EQ(wide(longText), 0);
}

TEST(TextUtil, CaseInsensitiveComparison)
{
    const struct {
        WString a, b;
        uint32_t n;
        int expect;
    } cases[] = {
        {u"abc", u"ABC", 3, 0},  {u"abd", u"ABC", 3, 1},  {u"ABC", u"abd", 3, -1},
        {u"A", u"_", 1, -1},     {u"a", u"_", 1, 1},      // only letter pairs fold
        {u"abcX", u"abcY", 3, 0}, {u"ab", u"abc", 3, -1}, {u"", u"", 5, 0},
    };
    // 'A' (0x41) and 'a' (0x61) are compared with '_' (0x5F) by raw value, giving -1 and 1. A text
    // that ends within n compares lower.
    for (const auto& c : cases)
        EXPECT_EQ(CompareNoCaseN(c.a, c.b, c.n), c.expect) << U8(c.a) << " " << U8(c.b);

    EXPECT_EQ(ContainsNoCase(u"Hello World", u"WORLD"), 1);
    EXPECT_EQ(ContainsNoCase(u"Hello World", u"worlds"), 0);
    EXPECT_EQ(ContainsNoCase(u"abc", u"abcd"), 0);
    // An empty needle is found in any text.
    EXPECT_EQ(ContainsNoCase(u"abc", u""), 1);

    // Folding also covers non-ASCII letters, here Latin-1 and Cyrillic.
    EXPECT_EQ(IsSameTextNoCase(u"\u00c4BC\u0416", u"\u00e4bc\u0436"), 1);
    EXPECT_EQ(IsSameTextNoCase(u"abc", u"abd"), 0);
    EXPECT_EQ(IsSameTextNoCase(u"abc", u"ab"), 0);
}

TEST(TextUtil, Editing)
{
    WString t = u" \t a b \t ";
    TrimBlanks(t);
    EXPECT_EQ(t, u"a b");

    const struct {
        WString in, out;
    } colons[] = {{u"C:\\a:b", u"C:\\a b"}, {u":ab", u" ab"}, {u"x:", u"x:"}, {u"a::", u"a: "}};
    // Only a colon at index 1 survives; every other colon becomes a space.
    for (const auto& c : colons) {
        WString s = c.in;
        ReplaceExtraColons(s);
        EXPECT_EQ(s, c.out) << U8(c.in);
    }

    const struct {
        WString in, first, rest;
    } stars[] = {{u"100*Text*http://x", u"100", u"Text*http://x"}, {u"*ab", u"*ab", u""}, {u"ab", u"ab", u""},
                 {u"ab*", u"ab", u""}};
    // The split happens at the first '*' past index 0. With no such star, or only one at index 0,
    // all the text goes to first and rest is emptied.
    for (const auto& s : stars) {
        WString first = u"old", rest = u"old";
        EXPECT_EQ(SplitAtStar(s.in, first, rest), 1);
        EXPECT_EQ(first, s.first);
        EXPECT_EQ(rest, s.rest);
    }

    char16_t text[12] = u"\r\n  abc";
    // The size is in bytes. 12 units are 24 bytes and get leading CR, LF and spaces removed; 9
    // units are 18 bytes, under the 20-byte minimum.
    TrimLeadingBlanks(text, sizeof text);
    EXPECT_EQ(WString(text), u"abc");
    char16_t small[9] = u"  ab";
    TrimLeadingBlanks(small, sizeof small); // below 20 bytes: left alone
    EXPECT_EQ(WString(small), u"  ab");
}

TEST(TextUtil, TrackedStringCopy)
{
    const uint64_t base = GetMemInUse();
    char16_t* s = nullptr;
    // An empty source returns 0 and leaves the pointer as it was, whether null or holding earlier
    // text.
    EXPECT_EQ(CopyToTrackedString(u"", s), 0);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(CopyToTrackedString(u"first", s), 1);
    EXPECT_EQ(WString(s), u"first");
    EXPECT_EQ(reinterpret_cast<const MemBlockHeader*>(reinterpret_cast<uint8_t*>(s) - 8)->tag, 616);
    EXPECT_EQ(CopyToTrackedString(u"", s), 0);
    EXPECT_EQ(WString(s), u"first");
    ASSERT_EQ(CopyToTrackedString(u"xy", s), 1);
    EXPECT_EQ(WString(s), u"xy");
    FreeMem(s);
    // A single FreeMem brings the total back to base, so copying "xy" released the block that held
    // "first".
    EXPECT_EQ(GetMemInUse(), base);
}

// A text field of a packed record may sit at an odd address; the bytes
// around it stay as they were.
TEST(TextUtil, PackedTextFieldAtAnOddAddress)
{
    uint8_t bytes[1 + 8 + 1];
    std::memset(bytes, 0xAB, sizeof bytes);
    void* field = bytes + 1; // four units
    // The 8-byte field holds 4 units, one reserved for the terminator. "abcdef" keeps 3 units, and
    // a surrogate pair after "ab" would need 2, so it is dropped whole.
    SetPackedText(field, 8, u"ab\U0001F600"); // the pair would not fit whole
    EXPECT_EQ(PackedText(field, 8), u"ab");
    SetPackedText(field, 8, u"abcdef");
    EXPECT_EQ(PackedText(field, 8), u"abc");
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[9], 0xAB);
    std::memset(field, 'x', 8); // no terminator: the field's end ends the text
    EXPECT_EQ(PackedText(field, 8), WString(4, char16_t(0x7878)));
}

TEST(TextUtil, Conversions)
{
    char buf[8];
    // Code page 0 gives UTF-8 bytes here. Text that does not fit returns null and leaves an empty
    // string in the buffer.
    ASSERT_EQ(WideToMultiByte(buf, u"caf\u00e9", sizeof buf, 0), buf);
    EXPECT_STREQ(buf, "caf\xC3\xA9");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(WideToMultiByte(buf, u"too long text", sizeof buf, 65001), nullptr);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(WideToMultiByte(nullptr, u"a", 4, 0), nullptr);

    // Decoding stops at an embedded NUL; a null pointer gives empty text.
    EXPECT_EQ(Utf8ToWide(std::string_view("a\xC3\xA9\0tail", 8)), u"a\u00e9");
    EXPECT_EQ(Utf8ToWide(static_cast<const char*>(nullptr)), u"");

    // 8-bit names from disks: CP437 unless a setting says otherwise.
    EXPECT_EQ(AnsiToWide("\x82t\x82"), u"\u00e9t\u00e9");
    // The legacy code page is process-wide, so the test ends by setting CP437 back.
    kv::SetLegacyCodePage("CP1252");
    EXPECT_EQ(AnsiToWide("\x80"), u"\u20ac");
    kv::SetLegacyCodePage("NO-SUCH-CODEPAGE");
    // With an unknown code page, ASCII stays and a high byte becomes U+FFFD.
    EXPECT_EQ(AnsiToWide("ab\x80"), u"ab\ufffd");
    kv::SetLegacyCodePage("CP437");
}

TEST(TextUtil, AnsiInRangeStopsAtTheBufferEnd)
{
    // Heap copy so a sanitizer sees any read past the end.
    const std::vector<uint8_t> src{'x', 'N', 'A', 'M', 'E'};
    auto* buf = new uint8_t[src.size()];
    std::memcpy(buf, src.data(), src.size());
    // Reading stops at the buffer end, a zero byte or the maximum count, whichever comes first. A
    // start at or past the end, or before the buffer, gives empty text.
    EXPECT_EQ(AnsiToWideInRange(buf, 5, buf + 1, 100), u"NAME"); // no terminator inside
    EXPECT_EQ(AnsiToWideInRange(buf, 5, buf + 1, 2), u"NA");
    EXPECT_EQ(AnsiToWideInRange(buf, 5, buf + 5, 100), u"");     // just past the end
    EXPECT_EQ(AnsiToWideInRange(buf, 5, buf - 1, 100), u"");
    buf[3] = 0;
    EXPECT_EQ(AnsiToWideInRange(buf, 5, buf + 1, 100), u"NA");
    delete[] buf;
}
