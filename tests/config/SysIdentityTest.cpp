/*
 * Checks the machine-identity helpers and an ini-backed soft registry: disk serial text cleanup,
 * brand checks read from the global base table, values stored under a temporary KV_CONFIG_DIR,
 * serve codes, machine id and OS version text. The RegistryValues fixture points KV_CONFIG_DIR at
 * a fresh folder and fills Default-Company and Default-LocalName, which the tests expect to place
 * the ini file at Acme/Finder.ini. Global config state is reset before and after each fixture
 * test, so values set by one test never reach the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <unistd.h>

#include "ConfigFixture.h"
#include "config/CfgTable.h"
#include "config/SysIdentity.h"

namespace fs = std::filesystem;
using kvtest::TempDir;

namespace {

TEST(SysIdentity, FixDiskSerialText)
{
    const struct {
        std::string raw;
        std::string expected;
    } rows[] = {
        {"41422d4344", "BAC-"},   // hexadecimal text; the odd last character is lost
        {"S1Z2 ", "1S2Z"},        // plain text, pair-swapped
        {"3132 3334", "13233 33"}, // odd count: not read as hexadecimal
        {"\x01\x02", ""},         // unprintable
        {"", ""},
    };
    for (const auto& r : rows) {
        // The two leading bytes are padding that FixDiskSerialText must skip, because the offset
        // argument is 2.
        std::vector<uint8_t> bytes{0xAA, 0xBB}; // the serial starts at offset 2
        bytes.insert(bytes.end(), r.raw.begin(), r.raw.end());
        // A NUL ends each row's serial text. The unterminated case below shows that the buffer
        // size also bounds the read.
        bytes.push_back(0);
        EXPECT_EQ(FixDiskSerialText(bytes.data(), bytes.size(), 2), r.expected) << r.raw;
    }
    const uint8_t unterminated[] = {'A', 'B', 'C', 'D'};
    // With no NUL, reading stops at the buffer's end, and the four characters still come back
    // pair-swapped. An offset past the end, such as 9 in a 4-byte buffer, gives empty text.
    EXPECT_EQ(FixDiskSerialText(unterminated, sizeof unterminated, 0), "BADC");
    EXPECT_EQ(FixDiskSerialText(unterminated, sizeof unterminated, 9), "");
}

TEST(SysIdentity, BrandPredicates)
{
    const struct {
        const char16_t* brand;
        int pomrel, tavrel, drevik;
    } rows[] = {
        {u"Pomrel", 1, 0, 0}, {u"Nesdral", 1, 0, 0}, {u"Ulvaran", 1, 0, 0}, {u"Istrak", 1, 0, 0},
        {u"Tavrel", 0, 1, 0}, {u"Quinsor", 0, 1, 0}, {u"Drevik", 0, 0, 1},  {u"drevik", 0, 0, 0},
        {u"Korvane", 0, 0, 0}, {u"", 0, 0, 0},
    };
    for (const auto& r : rows) {
        // Reset per row so the previous row's brand cannot decide this one.
        kv::ResetConfigState();
        g_BaseCfgTable.Set(u"Brand:", r.brand);
        EXPECT_EQ(IsPomrelGroupBrand(), r.pomrel) << kv::U8(r.brand);
        EXPECT_EQ(IsTavrelGroupBrand(), r.tavrel) << kv::U8(r.brand);
        // The "drevik" row expects 0, so the brand match is case-sensitive.
        EXPECT_EQ(IsDrevikBrand(), r.drevik) << kv::U8(r.brand);
    }
    kv::ResetConfigState();
}

struct RegistryValues : ::testing::Test {
    TempDir dir{"cfgreg"};
    void SetUp() override
    {
        // The 1 argument overwrites any KV_CONFIG_DIR already set in the environment.
        setenv("KV_CONFIG_DIR", dir.path().c_str(), 1);
        kv::ResetConfigState();
        g_SoftCfgTable.Set(u"Default-Company:", u"Acme");
        g_SoftCfgTable.Set(u"Default-LocalName:", u"Finder");
        g_SoftCfgLoaded = 1;
    }
    void TearDown() override
    {
        unsetenv("KV_CONFIG_DIR");
        kv::ResetConfigState();
    }
};

TEST_F(RegistryValues, RoundTripsThroughTheIniFile)
{
    WString v;
    // Before anything is written, there is no file, and the read reports the value as missing with
    // 0.
    EXPECT_EQ(GetSoftRegValue(u"RunNum", v), 0);
    EXPECT_EQ(IncRunNum(), 1u); // creates the file
    EXPECT_TRUE(fs::exists(dir / "Acme/Finder.ini"));
    EXPECT_EQ(IncRunNum(), 2u);
    ASSERT_EQ(GetSoftRegValue(u"RunNum", v), 1);
    EXPECT_EQ(v, u"2");

    // A non-numeric run count is stored as given. The increment below still returns a number, but
    // leaves the stored text as "~x".
    ASSERT_EQ(SetSoftRegValue(u"RunNum", u"~x"), 1);
    EXPECT_EQ(IncRunNum(), 79u);
    GetSoftRegValue(u"RunNum", v);
    EXPECT_EQ(v, u"~x");

    const struct {
        const char16_t* stored;
        const char16_t* detail;
    } details[] = {{u"abc-1", u"0"}, {u"Ab12", u"Ab12"}, {u"", u"0"}};
    for (const auto& d : details) {
        SetSoftRegValue(u"Detail", d.stored);
        GetDetailValue(v);
        EXPECT_EQ(v, WString(d.detail));
    }

    EXPECT_EQ(IsJoinImproveSoft(), 0);
    SetSoftRegValue(u"JoinImproveSoft", u"1");
    EXPECT_EQ(IsJoinImproveSoft(), 1);

    // A value longer than the read buffer reads as missing.
    SetSoftRegValue(u"Long", WString(131, u'x'));
    // 131 characters read as missing, while 130 read back, so 130 is the longest value that
    // GetSoftRegValue returns.
    EXPECT_EQ(GetSoftRegValue(u"Long", v), 0);
    SetSoftRegValue(u"Long", WString(130, u'x'));
    EXPECT_EQ(GetSoftRegValue(u"Long", v), 1);
    // A line break cannot smuggle a second value into the file.
    SetSoftRegValue(u"Detail", u"a\nRunNum=5");
    GetSoftRegValue(u"RunNum", v);
    // RunNum keeps "~x", so the newline inside the Detail value did not create a RunNum line of
    // its own.
    EXPECT_EQ(v, u"~x");
}

// The file is replaced through a fresh file of its own: links planted at its
// name, or at the name a temporary file once had, are never written through.
TEST_F(RegistryValues, SavingNeverWritesThroughALink)
{
    ASSERT_EQ(SetSoftRegValue(u"RunNum", u"1"), 1);
    const fs::path ini = dir / "Acme/Finder.ini";
    const fs::path victim = dir / "victim";
    kvtest::WriteAll(victim, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    fs::remove(ini);
    fs::create_symlink(victim, ini);
    // The temporary name is the ini path plus ".tmp" and the process id, so the save would meet
    // this link if it reused that name.
    fs::create_symlink(victim, ini.string() + ".tmp" + std::to_string(getpid()));
    ASSERT_EQ(SetSoftRegValue(u"RunNum", u"7"), 1);
    EXPECT_EQ(kvtest::ReadAll(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // symlink_status looks at the ini path itself, so the link there must have been replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ini)));
    WString v;
    ASSERT_EQ(GetSoftRegValue(u"RunNum", v), 1);
    EXPECT_EQ(v, u"7");
    // Nothing is left beside it but the planted link.
    size_t entries = 0;
    // Counts every entry except the ini. The one expected is the planted .tmp link, so no
    // temporary file is left behind.
    for (const auto& e : fs::directory_iterator(dir / "Acme"))
        entries += e.path() != ini;
    EXPECT_EQ(entries, 1u);
}

TEST_F(RegistryValues, ServeCodeIsMadeOnceAndChecksItself)
{
    WString first, second;
    GetServeCode(first);
    GetServeCode(second);
    EXPECT_EQ(first, second);
    // Fifty fresh codes each have to pass the format and check-digit test.
    for (int i = 0; i < 50; ++i) {
        WString code;
        MakeServeCode(code);
        ASSERT_TRUE(std::regex_match(kv::U8(code), std::regex("[0-9]{4}-[0-9]{4}")));
        int sum = 0;
        // Positions 0 to 3 and 5 to 7 are summed, skipping the dash at 4. For example, 1234-567x
        // gives 1+2+3+4+5+6+7 = 28, so x must be 8.
        for (int pos : {0, 1, 2, 3, 5, 6, 7})
            sum += code[pos] - u'0';
        EXPECT_EQ(code[8] - u'0', sum % 10);
    }
}

TEST_F(RegistryValues, UnsafeNamesNeverLeaveTheFolder)
{
    // A company name of "..", "a/b", empty or "." must not produce a file path, so both writes and
    // reads fail.
    for (const char16_t* company : {u"..", u"a/b", u"", u"."}) {
        g_SoftCfgTable.Set(u"Default-Company:", company);
        WString v;
        EXPECT_EQ(SetSoftRegValue(u"RunNum", u"1"), 0) << kv::U8(company);
        EXPECT_EQ(GetSoftRegValue(u"RunNum", v), 0);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Only a SOFTWARE key with exactly two parts below it maps to a file. A third level or another
    // root gives an empty path.
    EXPECT_EQ(kv::RegistryIniPath(u"SOFTWARE\\A\\B"), dir.path().string() + "/A/B.ini");
    EXPECT_EQ(kv::RegistryIniPath(u"SOFTWARE\\A\\B\\C"), "");
    EXPECT_EQ(kv::RegistryIniPath(u"SYSTEM\\A\\B"), "");
}

TEST(SysIdentity, MachineIdAndSystemText)
{
    WString id;
    ASSERT_EQ(GetMachineId(id), 1);
    EXPECT_LE(id.size(), 64u);
    // Sixteen hex digits, then "-_-", then 32 hex digits when a machine part was found.
    EXPECT_TRUE(std::regex_match(kv::U8(id), std::regex("[0-9A-F]{16}-_-([0-9A-F]{32})?"))) << kv::U8(id);
    WString again;
    GetMachineId(again);
    EXPECT_EQ(id, again);

    TempDir dir("cfgid");
    const std::string mid = (dir / "machine-id").string(), dmi = (dir / "uuid").string();
    // Neither file exists yet, so there is no machine part.
    EXPECT_EQ(kv::MachinePartFrom(mid, dmi), u"");
    kvtest::WriteAll(dir / "uuid", "1234\n", 5);
    const WString fromDmi = kv::MachinePartFrom(mid, dmi);
    EXPECT_EQ(fromDmi.size(), 32u);
    kvtest::WriteAll(dir / "machine-id", "0123456789abcdef0123456789abcdef\n", 33);
    const WString fromMid = kv::MachinePartFrom(mid, dmi);
    EXPECT_EQ(fromMid.size(), 32u);
    // Once machine-id exists it is used in place of the DMI uuid, since the result changes.
    EXPECT_NE(fromMid, fromDmi);
    EXPECT_EQ(kv::U8(fromMid).find("0123456789"), std::string::npos); // never the raw id

    // Only the leading major and minor numbers are kept, and ".64" is appended. "12" gets minor 0,
    // and a release with no leading number gives empty text.
    EXPECT_EQ(kv::OsTextFromRelease("6.1.0-18-amd64"), u"6.1.64");
    EXPECT_EQ(kv::OsTextFromRelease("12"), u"12.0.64");
    EXPECT_EQ(kv::OsTextFromRelease("rolling"), u"");
    WString os;
    GetOsVersionText(os);
    EXPECT_TRUE(std::regex_match(kv::U8(os), std::regex("[0-9]+\\.[0-9]+\\.64"))) << kv::U8(os);
}

} // namespace
