/*
 * Checks how the configuration tables are read and queried: language lines split from UTF-16 bytes
 * and parsed into g_LangTable, soft settings where the edition's line beats the Default one, the
 * splitter's rules for line ends, NUL units, long lines and comments, product code parsing, the
 * owner tag, and what the scoped settings override restores. The tests write the global tables and
 * loaded flags directly, so the fixture resets the shared configuration state before and after
 * each one.
 */
#include <gtest/gtest.h>

#include "ConfigFixture.h"
#include "config/CfgTable.h"
#include "config/ResourcePackage.h"
#include "support/Settings.h"

namespace {

struct CfgState : ::testing::Test {
    void SetUp() override { kv::ResetConfigState(); }
    void TearDown() override { kv::ResetConfigState(); }

    // Feeds text through the same path a language file takes: UTF-16LE bytes with a byte-order
    // mark, split into lines, then each line parsed. It then sets g_LangLoaded, because
    // GetLangText returns empty until that flag is set.
    static void LoadLang(const std::u16string& text)
    {
        const auto bytes = cfgtest::Utf16Bytes(text);
        std::vector<WString> lines;
        SplitUtf16Lines(bytes.data(), bytes.size() / 2, lines);
        for (const auto& l : lines)
            ParseLangText(l);
        g_LangLoaded = 1;
    }
};

TEST_F(CfgState, LanguageLinesTrimCommentsAndCase)
{
    // The lines cover trailing spaces, a " //" comment after the value, "//" inside or at the
    // start of a value, whole-line comments, an empty key, an escape, one key written twice in
    // different case and a value with several colons. The last line has no CRLF.
    LoadLang(u"SureQuit: Quit now?  \r\n"
             u"Link:see http://example.test/x  // trailing note\r\n"
             u"Glued:a//b\r\n"
             u"Colon://kept\r\n"
             u"// whole line comment\r\n"
             u" //x\r\n"
             u":NoKey\r\n"
             u"Escaped:one\\ntwo\r\n"
             u"Twice:first\r\n"
             u"twice:second\r\n"
             u"Multi:a:b:c");
    // Lookups ignore case and accept a trailing ':' on the key. A missing key and an empty key
    // both give an empty text.
    const struct {
        const char16_t* key;
        const char16_t* expected;
    } rows[] = {
        {u"surequit", u"Quit now?"},
        {u"SUREQUIT:", u"Quit now?"},
        {u"Link", u"see http://example.test/x"},
        {u"Glued", u"a//b"},
        {u"Colon", u"//kept"},
        {u"Escaped", u"one\\ntwo"}, // escapes stay as written
        {u"Twice", u"second"},
        {u"Multi", u"a:b:c"},
        {u"Missing", u""},
        {u"", u""},
    };
    // Seven keys are stored: SureQuit, Link, Glued, Colon, Escaped, Twice (the later "twice" line
    // replaces its value) and Multi. ":NoKey" and the comment lines store nothing.
    for (const auto& r : rows)
        EXPECT_EQ(GetLangText(r.key), WString(r.expected)) << kv::U8(r.key);
    // " //x" became a blank, then a line without ':' that adds nothing.
    EXPECT_EQ(g_LangTable.Size(), 7u);
}

TEST_F(CfgState, LangTextIsEmptyUntilLoaded)
{
    // Keys are stored with their trailing ':', as the parser stores them.
    g_LangTable.Set(u"OK:", u"OK");
    EXPECT_EQ(GetLangText(u"OK"), u"");
    g_LangLoaded = 1;
    EXPECT_EQ(GetLangText(u"OK"), u"OK");
}

TEST_F(CfgState, SoftSettingsPreferTheEdition)
{
    g_BaseCfgTable.Set(u"Version:", u"Std");
    std::vector<WString> keys;
    GetSoftCfgKeys(keys);
    // The key count is pinned, so adding or removing a soft key means changing this number.
    ASSERT_EQ(keys.size(), 76u);
    const WString lines[] = {
        u"Default-Splash:1", u"Std-Splash:0",   u"Default-ShowDev:1", u"Std-ShowDev:",
        u"default-Key:7",    u"Default-Web:w1", u"Default-WebParam:p",  u"Pro-Key:9",
        u"Default-HelpAndroid:x",
    };
    // Each line is offered to the keys in turn until one accepts it. The results show that only
    // the exact "Default-" prefix and the "Std-" edition prefix are taken.
    for (const auto& line : lines)
        for (const auto& key : keys)
            if (AddSoftCfgKey(line, u"Std", key))
                break;
    g_SoftCfgLoaded = 1;
    EXPECT_EQ(GetSoftCfg(u"Splash"), u"0");
    EXPECT_EQ(GetSoftCfg(u"ShowDev"), u""); // an empty edition value still wins
    EXPECT_EQ(GetSoftCfg(u"Key"), u"");     // lower-case "default-" and other editions are ignored
    EXPECT_EQ(GetSoftCfg(u"Web"), u"w1");   // "Web:" does not take the "WebParam:" line
    EXPECT_EQ(GetSoftCfg(u"WebParam"), u"p");
    EXPECT_EQ(GetSoftCfg(u"HelpAndroid"), u""); // not in the key list
    EXPECT_EQ(GetSoftCfg(u""), u"");

    // The lookup reads the edition again on each call. Under Pro there is no Pro-Splash line, so
    // it falls back to Default-Splash "1".
    g_BaseCfgTable.Set(u"Version:", u"Pro");
    EXPECT_EQ(GetSoftCfg(u"Splash"), u"1");
    g_SoftCfgLoaded = 0;
    EXPECT_EQ(GetSoftCfg(u"Splash"), u"");
}

TEST_F(CfgState, SplitterRules)
{
    std::vector<WString> lines;
    // LF-only line ends do not split, and the first unit is always taken
    // as the byte-order mark.
    auto lf = cfgtest::Utf16Bytes(u"A:1\nB:2\n", false);
    // Without CR LF the whole buffer, after the first unit, is one line.
    ASSERT_EQ(SplitUtf16Lines(lf.data(), lf.size() / 2, lines), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], u":1\nB:2\n");

    lines.clear();
    // These are 15 units, with a NUL after "A:1". The units from the NUL up to the CRLF are
    // dropped, and the empty line between the two CRLFs adds nothing.
    auto nul = cfgtest::Utf16Bytes(WString(u"A:1\0junk\r\n\r\nB:2", 15));
    ASSERT_EQ(SplitUtf16Lines(nul.data(), nul.size() / 2, lines), 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"A:1");
    EXPECT_EQ(lines[1], u"B:2");

    lines.clear();
    // A line of 5002 units is cut to kMaxCfgLineUnits.
    auto longLine = cfgtest::Utf16Bytes(u"K:" + WString(5000, u'x'));
    ASSERT_EQ(SplitUtf16Lines(longLine.data(), longLine.size() / 2, lines), 1);
    EXPECT_EQ(lines[0].size(), kMaxCfgLineUnits);

    lines.clear();
    auto onlyComments = cfgtest::Utf16Bytes(u"// a\r\n//b\r\n");
    EXPECT_EQ(SplitUtf16Lines(onlyComments.data(), onlyComments.size() / 2, lines), 0);
    // A count of 1 covers only the byte-order mark, so no lines are found.
    EXPECT_EQ(SplitUtf16Lines(onlyComments.data(), 1, lines), 0);
    EXPECT_EQ(SplitUtf16Lines(nullptr, 0, lines), 0);
}

TEST_F(CfgState, ProductCodeAndOwnerTag)
{
    // The rows show the parsing rules: leading spaces are skipped, digits stop at the first
    // non-digit, a minus sign is kept, text without digits gives 0, and an overflow clamps to
    // INT32_MAX.
    g_SoftCfgLoaded = 1;
    const struct {
        const char16_t* key;
        int32_t code;
    } rows[] = {{u"105", 105}, {u"  42abc", 42}, {u"-6", -6}, {u"abc", 0}, {u"", 0}, {u"99999999999", INT32_MAX}};
    for (const auto& r : rows) {
        g_SoftCfgTable.Set(u"Default-Key:", r.key);
        EXPECT_EQ(GetProductCode(), r.code) << kv::U8(r.key);
    }

    WString tag;
    g_BaseCfgTable.Set(u"Version:", u"Std");
    g_OwnerDetail = u"ab1";
    // The tag is Owner, edition and detail joined with '-' and in upper case.
    GetOwnerVersionTag(tag);
    EXPECT_EQ(tag, u"-STD-AB1"); // no Owner: the tag starts with '-'
    g_BaseCfgTable.Set(u"Owner:", u"kv");
    GetOwnerVersionTag(tag);
    EXPECT_EQ(tag, u"KV-STD-AB1");
    g_OwnerDetail.clear();
}

// What the tests' scoped override leaves behind: old values back, keys that
// were not there gone again (an empty edition line would still win), and
// the loaded flag as it was.
TEST_F(CfgState, ScopedSettingsPutBackValuesAndAbsences)
{
    g_BaseCfgTable.Set(u"Version:", u"Std");
    g_SoftCfgTable.Set(u"Default-Splash:", u"1");
    {
        kvtest::ScopedSettings settings;
        // The calls chain. The second Soft on "Splash" replaces the first value inside the same
        // scope.
        settings.Soft(u"Splash", u"0").SoftLine(u"Std-Splash", u"").Base(u"Version", u"Pro");
        settings.Soft(u"Splash", u"2");
        EXPECT_EQ(g_SoftCfgLoaded, 1);
        // Version is Pro inside the scope, so the empty Std-Splash line does not hide the value
        // set with Soft.
        EXPECT_EQ(GetSoftCfg(u"Splash"), u"2");
    }
    EXPECT_EQ(g_SoftCfgLoaded, 0);
    g_SoftCfgLoaded = 1;
    EXPECT_EQ(GetSoftCfg(u"Splash"), u"1");
    WString v;
    // Get returns 0 for a key that is absent.
    EXPECT_EQ(g_SoftCfgTable.Get(u"Std-Splash", v), 0);
    EXPECT_EQ(GetBaseCfg(u"Version"), u"Std");
    // The first Remove finds the restored Default-Splash and the second finds nothing, so exactly
    // one entry was put back.
    EXPECT_EQ(g_SoftCfgTable.Remove(u"Default-Splash"), 1);
    EXPECT_EQ(g_SoftCfgTable.Remove(u"Default-Splash"), 0);
}

} // namespace
