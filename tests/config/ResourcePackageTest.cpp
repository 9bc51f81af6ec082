/*
 * Checks loading of the configuration: ReadBaseCfg reads Base.dat for brand, version and language,
 * then InitSoftCfg opens Recovery.dat and checks it against a PackageCheck. From the package it
 * reads the brand's VerCfg.txt, the language file and the skin pictures. Package builds a test
 * package from a source folder with cfgtest::MakePackage and writes Base.dat beside it, and
 * ScopedProgramDir makes that folder the program directory. LoadAll runs both steps in order and
 * stops if the first one fails. Further tests cover the error codes, the Base.dat rules, the zlib
 * callbacks over a memory block and ReadZipMember.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "Base/MemAlloc.h"
#include "ConfigFixture.h"
#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/ResourcePackage.h"
#include "config/SkinImages.h"
#include "config/EngineOptions.h"

namespace fs = std::filesystem;
using kvtest::TempDir;
using kvtest::WriteAll;

namespace {

// Brand=Acme picks the Acme folder in the package, and language=en picks Lang/en.txt.
const char kBaseDat[] = "[Setting]\nBrand=Acme\nVersion=Std\nlanguage=en\nOwner=KV\n";

// A package folder with a brand settings file, a language file and two
// pictures, every text already UTF-16 as the program reads it.
void WriteGoodPackageSource(const fs::path& src)
{
    // In VerCfg.txt a "Default-" line applies to every edition and an edition-prefixed line
    // applies only to that edition. Base.dat here says Std, so Std-MtsFragRecovery turns on MTS
    // recovery.
    fs::create_directories(src / "Acme/Dlg");
    fs::create_directories(src / "Acme/Dev");
    fs::create_directories(src / "Lang");
    WriteAll(src / "Acme/VerCfg.txt",
             cfgtest::Utf16Bytes(u"// brand\r\nDefault-Key:105\r\nDefault-MovFragRecovery:1\r\n"
                                 u"Std-MtsFragRecovery:1\r\nDefault-VideoSample01:yes\r\n"
                                 u"Default-Company:Acme\r\nDefault-Company:Acme2\r\n"));
    WriteAll(src / "Lang/en.txt", cfgtest::Utf16Bytes(u"OK:Okay\r\nSureQuit:Really quit?\r\n"));
    WriteAll(src / "Acme/Dlg/MainDlg.bmp", std::vector<uint8_t>{'B', 'M', 1, 2, 3});
    WriteAll(src / "Acme/Dev/DiskIco.png", std::vector<uint8_t>{0x89, 'P', 'N', 'G'});
}

// check receives the size, digest and mask the tool reports for the built package, and loading is
// verified against them.
struct Package {
    TempDir dir{"cfgpkg"};
    kv::PackageCheck check;
    fs::path src() const { return dir / "src"; }
    fs::path file() const { return dir / "Recovery.dat"; }

    // The default "--raw" goes with the UTF-16 sources. The UTF-8 case passes nothing, so the tool
    // converts the text.
    void Build(const std::string& extra = "--raw")
    {
        std::string log;
        ASSERT_TRUE(cfgtest::MakePackage(src(), file(), check, log, extra)) << log;
        // sizeof counts the array's terminating zero, so one byte is taken off.
        WriteAll(dir / "Base.dat", kBaseDat, sizeof kBaseDat - 1);
    }
};

// Uses the overload of InitSoftCfg that takes a check, so a test package can be verified against
// its own constants.
int32_t LoadAll(WString& error, const kv::PackageCheck& check)
{
    error.clear();
    if (!ReadBaseCfg(error))
        return 0;
    return kv::InitSoftCfg(error, check);
}

// Reads the package and Base.dat shipped beside the test binary. The shipped Std edition turns
// every video option off.
TEST(ResourcePackage, ShippedPackageLoads)
{
    kv::ResetConfigState();
    WString error;
    ASSERT_EQ(ReadBaseCfg(error), 1) << kv::U8(error); // Base.dat beside the test
    ASSERT_EQ(InitSoftCfg(error), 1) << kv::U8(error);
    EXPECT_EQ(g_LangLoaded, 1);
    EXPECT_EQ(g_SoftCfgLoaded, 1);
    EXPECT_EQ(GetBaseCfg(u"Brand"), u"Korvane");
    EXPECT_EQ(GetSoftCfg(u"ParseFileSys"), u"1");
    EXPECT_EQ(GetSoftCfg(u"ClassifyFile"), u"1");
    EXPECT_EQ(GetSoftCfg(u"WebParam"), u"");
    EXPECT_EQ(GetProductCode(), 100);
    const auto options = kv::EngineOptionsNow();
    EXPECT_EQ(options->movFragRecovery + options->mtsFragRecovery + options->videoSampleSize +
                  options->videoSample01 + options->videoSample02 + options->videoSample20,
              0);
    EXPECT_EQ(GetLangText(u"SureQuit"), u"Do you really want to quit?");
    EXPECT_EQ(GetLangText(u"SoftRunning"), u"%s is already running.");
    // The language text keeps \n as two characters, a backslash and an n.
    EXPECT_EQ(GetLangText(u"UsbNeedRetry"),
              u"The device cannot be read. It may have been removed.\\nReconnect it and press Retry.");
    // Every listed picture and the edition's banner are there.
    EXPECT_EQ(g_SkinImages.size(), 105u);
    const SkinImage* banner = GetSkinImage(kv::BannerImageName());
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(std::memcmp(banner->data, "BM", 2), 0);
    const SkinImage* icon = GetSkinImage(u"dev/partico.png");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(std::memcmp(icon->data, "\x89PNG", 4), 0);
    kv::ResetConfigState();
}

// Lookups ignore case: "ok" finds the key OK, and "dlg/maindlg.BMP" finds Acme/Dlg/MainDlg.bmp.
TEST(ResourcePackage, LoadsATestPackage)
{
    Package p;
    WriteGoodPackageSource(p.src());
    p.Build();
    cfgtest::ScopedProgramDir scope(p.dir.path());
    WString error;
    ASSERT_EQ(LoadAll(error, p.check), 1) << kv::U8(error);
    EXPECT_EQ(GetLangText(u"ok"), u"Okay");
    EXPECT_EQ(GetProductCode(), 105);
    EXPECT_EQ(GetSoftCfg(u"Company"), u"Acme2"); // a repeated key: the later line wins
    EXPECT_EQ(kv::EngineOptionsNow()->movFragRecovery, 1);
    EXPECT_EQ(kv::EngineOptionsNow()->mtsFragRecovery, 1);
    // "yes" does not turn an option on.
    EXPECT_EQ(kv::EngineOptionsNow()->videoSample01, 0); // only exactly "1" is on
    // The banner is missing: the other pictures load all the same.
    EXPECT_EQ(g_SkinImages.size(), 2u);
    EXPECT_EQ(GetSkinImage(kv::BannerImageName()), nullptr);
    const SkinImage* dlg = GetSkinImage(u"dlg/maindlg.BMP");
    ASSERT_NE(dlg, nullptr);
    EXPECT_EQ(dlg->size, 5u);
    EXPECT_EQ(GetSkinImage(u"Dlg/Unknown.bmp"), nullptr);
}

// Each row builds a fresh package, damaging either the source before the build or the built file
// after it. Error 1: the file is absent or empty. Error 3: size or digest disagree. Error 4:
// VerCfg.txt cannot be had. Error 5: there is no file for the language. kNoKey fails with no text
// because Pro-Key does not apply to Std.
TEST(ResourcePackage, ErrorCodes)
{
    enum Damage { kNone, kNoPackage, kEmptyPackage, kLonger, kByteChanged, kTruncatedButMatching, kNoVerCfg,
                  kCommentsOnly, kNoLang, kNoKey, kOtherCase, kUtf8Text };
    const struct {
        Damage damage;
        int32_t result;
        const char16_t* error;
    } rows[] = {
        {kNone, 1, u""},
        {kNoPackage, 0, u"GetSoftCfgFromFile err 1"},
        {kEmptyPackage, 0, u"GetSoftCfgFromFile err 1"},
        {kLonger, 0, u"GetSoftCfgFromFile err 3"},
        {kByteChanged, 0, u"GetSoftCfgFromFile err 3"},
        {kTruncatedButMatching, 0, u"GetSoftCfgFromFile err 4"},
        {kNoVerCfg, 0, u"GetSoftCfgFromFile err 4"},
        {kCommentsOnly, 0, u"GetSoftCfgFromFile err 4"},
        {kNoLang, 0, u"GetSoftCfgFromFile err 5"},
        {kNoKey, 0, u""},
        {kOtherCase, 1, u""},
        {kUtf8Text, 1, u""}, // the tool stores authored UTF-8 as UTF-16
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(int(r.damage));
        Package p;
        WriteGoodPackageSource(p.src());
        std::string extra = "--raw";
        switch (r.damage) {
        case kNoVerCfg:
            fs::remove(p.src() / "Acme/VerCfg.txt");
            break;
        case kCommentsOnly:
            WriteAll(p.src() / "Acme/VerCfg.txt", cfgtest::Utf16Bytes(u"// nothing\r\n\r\n"));
            break;
        case kNoLang:
            fs::rename(p.src() / "Lang/en.txt", p.src() / "Lang/de.txt");
            break;
        case kNoKey:
            WriteAll(p.src() / "Acme/VerCfg.txt", cfgtest::Utf16Bytes(u"Default-Splash:1\r\nPro-Key:5\r\n"));
            break;
        case kOtherCase:
            fs::rename(p.src() / "Acme", p.src() / "ACME");
            fs::rename(p.src() / "ACME/VerCfg.txt", p.src() / "ACME/vercfg.TXT");
            break;
        case kUtf8Text: {
            const std::string text = "Default-Key:7\nDefault-Splash:1\n";
            WriteAll(p.src() / "Acme/VerCfg.txt", text.data(), text.size());
            extra = "";
            break;
        }
        default:
            break;
        }
        p.Build(extra);
        auto bytes = kvtest::ReadAll(p.file());
        switch (r.damage) {
        case kNoPackage:
            fs::remove(p.file());
            break;
        case kEmptyPackage:
            WriteAll(p.file(), "", 0);
            break;
        case kLonger:
            bytes.push_back(0);
            WriteAll(p.file(), bytes);
            break;
        case kByteChanged:
            // Flipping the lowest bit of the middle byte keeps the size but changes the digest.
            bytes[bytes.size() / 2] ^= 0x01;
            WriteAll(p.file(), bytes);
            break;
        case kTruncatedButMatching: {
            // A package cut short whose constants were made to match: the
            // archive then fails to open instead of crashing the reader.
            bytes.resize(bytes.size() - 30);
            WriteAll(p.file(), bytes);
            // The check is set to the shortened bytes, so size and digest pass and the failure has
            // to come from opening the archive.
            p.check.size = uint32_t(bytes.size());
            p.check.digest = kv::U8(kv::Md5HexText(bytes.data(), bytes.size()));
            break;
        }
        default:
            break;
        }
        cfgtest::ScopedProgramDir scope(p.dir.path());
        WString error;
        EXPECT_EQ(LoadAll(error, p.check), r.result);
        EXPECT_EQ(error, WString(r.error));
    }
}

// Only keys in [Setting] count, so language in another section gives err 3. An empty Brand counts
// like an absent file.
TEST(ResourcePackage, BaseDatRules)
{
    TempDir dir("cfgbase");
    cfgtest::ScopedProgramDir scope(dir.path());
    WString error;
    const struct {
        std::string text;
        const char16_t* error;
    } failing[] = {
        {"", u"ReadBaseCfg err 1"},
        {"[Setting]\nBrand=\nVersion=Std\nlanguage=en\n", u"ReadBaseCfg err 1"},
        {"[Setting]\nBrand=A\nlanguage=en\n", u"ReadBaseCfg err 2"},
        {"[Other]\nlanguage=en\n[Setting]\nBrand=A\nVersion=S\n", u"ReadBaseCfg err 3"},
    };
    for (const auto& f : failing) {
        kv::ResetConfigState();
        WriteAll(dir / "Base.dat", f.text.data(), f.text.size());
        EXPECT_EQ(ReadBaseCfg(error), 0);
        EXPECT_EQ(error, WString(f.error));
    }
    fs::remove(dir / "Base.dat");
    EXPECT_EQ(ReadBaseCfg(error), 0);
    EXPECT_EQ(error, u"ReadBaseCfg err 1");

    // UTF-16 with a mark, names in any case, the first of a repeated key,
    // long values cut to 259 characters, the optional switches kept.
    kv::ResetConfigState();
    // In Base.dat the first of a repeated key wins, while in VerCfg.txt the later line wins. 300
    // characters are cut to 259.
    const std::u16string text = u"; comment\r\n[setting]\r\nBRAND = Acme\r\nbrand=Other\r\nVersion=" +
                                std::u16string(300, u'v') +
                                u"\r\nLanguage=en\r\nNoPickFile=1\r\nNoParseLsn=0\r\n";
    WriteAll(dir / "Base.dat", cfgtest::Utf16Bytes(text));
    ASSERT_EQ(ReadBaseCfg(error), 1);
    EXPECT_EQ(GetBaseCfg(u"Brand"), u"Acme");
    EXPECT_EQ(GetBaseCfg(u"Version").size(), 259u);
    EXPECT_EQ(GetBaseCfg(u"Owner"), u"");
    EXPECT_EQ(GetBaseCfg(u"NoPickFile"), u"1");
    EXPECT_EQ(GetBaseCfg(u"NoParseLsn"), u"0");
    EXPECT_EQ(GetBaseCfg(u"NoNtfsMateFile"), u"");
}

// Over a 10-byte block, a read at the end gives 0 bytes, and a read of 16 at offset 8 gives the
// last two. Seeks past the end or with an unknown origin return -1 and leave the position at 10. A
// write returns 0 and changes nothing.
TEST(ResourcePackage, MemoryFileStaysInsideTheBlock)
{
    uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    MemZipFile file;
    file.size = sizeof data;
    file.data = data;
    zlib_filefunc64_def f;
    FillMemZipFuncs(&f);
    void* s = f.zopen64_file(nullptr, &file, ZLIB_FILEFUNC_MODE_READ);
    ASSERT_EQ(s, &file);
    uint8_t buf[16];
    EXPECT_EQ(f.zseek64_file(nullptr, s, 0, ZLIB_FILEFUNC_SEEK_END), 0);
    EXPECT_EQ(f.ztell64_file(nullptr, s), 10u);
    EXPECT_EQ(f.zread_file(nullptr, s, buf, 4), 0u);
    EXPECT_EQ(f.zseek64_file(nullptr, s, 8, ZLIB_FILEFUNC_SEEK_SET), 0);
    EXPECT_EQ(f.zread_file(nullptr, s, buf, 16), 2u);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(f.zseek64_file(nullptr, s, 11, ZLIB_FILEFUNC_SEEK_SET), -1);
    EXPECT_EQ(f.zseek64_file(nullptr, s, 11, ZLIB_FILEFUNC_SEEK_END), -1);
    EXPECT_EQ(f.zseek64_file(nullptr, s, 0, 7), -1);
    EXPECT_EQ(f.ztell64_file(nullptr, s), 10u);
    EXPECT_EQ(f.zwrite_file(nullptr, s, buf, 4), 0u);
    EXPECT_EQ(data[0], 0);
    // A MemZipFile with no block set cannot be opened.
    MemZipFile empty;
    EXPECT_EQ(f.zopen64_file(nullptr, &empty, ZLIB_FILEFUNC_MODE_READ), nullptr);

    // Not an archive at all: no member, no buffer.
    uint8_t* out = reinterpret_cast<uint8_t*>(&file);
    uint32_t size = 0;
    EXPECT_EQ(ReadZipMember(&file, &f, u"a.txt", &out, &size), 0);
    EXPECT_EQ(out, nullptr);
}

TEST(ResourcePackage, ReadZipMemberFromAPackage)
{
    Package p;
    WriteGoodPackageSource(p.src());
    p.Build();
    auto bytes = kvtest::ReadAll(p.file());
    // XORs each two-byte pair with the mask, low byte first, which gives an archive ReadZipMember
    // can open. An odd last byte is left as is.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        bytes[i] ^= uint8_t(p.check.mask);
        bytes[i + 1] ^= uint8_t(p.check.mask >> 8);
    }
    MemZipFile file;
    file.size = int32_t(bytes.size());
    file.data = bytes.data();
    zlib_filefunc64_def f;
    FillMemZipFuncs(&f);
    uint8_t* out = nullptr;
    uint32_t size = 0;
    // Member names match in any case, and the buffer returned must be released with FreeMem.
    ASSERT_EQ(ReadZipMember(&file, &f, u"acme/dlg/MAINDLG.bmp", &out, &size), 1);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(out[4], 3);
    FreeMem(out);
    EXPECT_EQ(ReadZipMember(&file, &f, u"Acme/none.bmp", &out, &size), 0);
    // A 300-character name is refused like an absent member, and out is left null.
    EXPECT_EQ(ReadZipMember(&file, &f, WString(300, u'a'), &out, &size), 0);
    EXPECT_EQ(out, nullptr);
}

} // namespace
