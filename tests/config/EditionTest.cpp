// The editions: the command line that names one, and the shipped package
// that must carry each one's settings and banner.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "config/CfgTable.h"
#include "config/Edition.h"
#include "config/ResourcePackage.h"
#include "config/SkinImages.h"
#include "config/EngineOptions.h"

namespace {

using Action = kv::StartArgs::Action;

TEST(Edition, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        Action action;
        const char16_t* version; // of the edition picked; null for none
        const char* error;       // a part of the error text; null: no error
    };
    const Case cases[] = {
        {{}, Action::Run, nullptr, nullptr},
        {{"--edition", "mov"}, Action::Run, u"MovVideo", nullptr},
        {{"--edition=MTS"}, Action::Run, u"MtsVideo", nullptr},
        {{"--edition", "Clone"}, Action::Run, u"DiskClone", nullptr},
        {{"--edition", "standard"}, Action::Run, u"Std", nullptr},
        {{"--help"}, Action::Help, nullptr, nullptr},
        {{"--edition", "mov", "-h"}, Action::Help, nullptr, nullptr},
        {{"--edition"}, Action::Error, nullptr, "needs a name"},
        {{"--edition="}, Action::Error, nullptr, "unknown edition \"\""},
        // An edition is a name from the list, never a version text or a path.
        {{"--edition", "MovVideo"}, Action::Error, nullptr, "standard, mov, mts, clone"},
        {{"--edition", "../../tmp/x"}, Action::Error, nullptr, "unknown edition"},
        {{"--edition", "mov", "--edition", "mts"}, Action::Error, nullptr, "twice"},
        {{"--editon", "mov"}, Action::Error, nullptr, "unknown argument \"--editon\""},
        {{"card.img"}, Action::Error, nullptr, "unknown argument"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"korvane"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const kv::StartArgs got = kv::ParseStartArgs(args);
        const std::string tag = args.size() > 1 ? args[1] : "(none)";
        EXPECT_EQ(got.action, c.action) << tag;
        if (c.action == Action::Run) {
            EXPECT_EQ(got.edition ? WString(got.edition->version) : WString(), WString(c.version ? c.version : u""))
                << tag;
        }
        if (c.error)
            EXPECT_NE(got.error.find(c.error), std::string::npos) << tag << ": " << got.error;
        else
            EXPECT_EQ(got.error, "") << tag;
    }
    for (const kv::Edition& e : kv::KnownEditions())
        EXPECT_NE(kv::StartUsageText().find(std::string("  ") + e.name), std::string::npos) << e.name;
}

TEST(Edition, ShippedPackageCarriesEveryEdition)
{
    struct Want {
        const char16_t* version;
        int32_t mov, mts, product;
        const char16_t* showDev;
    };
    const Want wants[] = {
        {u"Std", 0, 0, 0, u"0"},
        {u"MovVideo", 1, 0, 0, u"1"},
        {u"MtsVideo", 0, 1, 0, u"1"},
        {u"DiskClone", 0, 0, 96, u"1"},
    };
    ASSERT_EQ(kv::KnownEditions().size(), std::size(wants));
    std::set<WString> names, banners;
    for (size_t i = 0; i < std::size(wants); ++i) {
        const Want& w = wants[i];
        const std::string tag = kv::U8(w.version);
        kv::ResetConfigState();
        kv::SetEditionVersion(kv::KnownEditions()[i].version);
        WString error;
        ASSERT_EQ(ReadBaseCfg(error), 1) << kv::U8(error); // Base.dat beside the test says Std
        ASSERT_EQ(InitSoftCfg(error), 1) << kv::U8(error);
        EXPECT_EQ(GetBaseCfg(u"Version"), w.version);
        EXPECT_EQ(kv::EngineOptionsNow()->movFragRecovery, w.mov) << tag;
        EXPECT_EQ(kv::EngineOptionsNow()->mtsFragRecovery, w.mts) << tag;
        EXPECT_EQ(GetProductCode() % 100, w.product) << tag;
        // The scan takes the brand's number and name from the options record.
        EXPECT_EQ(kv::EngineOptionsNow()->productCode, GetProductCode()) << tag;
        EXPECT_EQ(kv::EngineOptionsNow()->localName, GetSoftCfg(u"LocalName")) << tag;
        EXPECT_EQ(GetSoftCfg(u"ShowDev"), w.showDev) << tag;
        // Only photos and videos in the video editions.
        EXPECT_EQ(GetSoftCfg(u"ShowAllFile"), w.mov || w.mts ? u"0" : u"1") << tag;
        names.insert(GetSoftCfg(u"NormalName"));
        // The remembered values' file is named by LocalName.
        EXPECT_EQ(GetSoftCfg(u"LocalName").find_first_of(u"/\\"), WString::npos) << tag;
        const SkinImage* banner = GetSkinImage(kv::BannerImageName());
        ASSERT_NE(banner, nullptr) << tag;
        EXPECT_EQ(std::memcmp(banner->data, "BM", 2), 0) << tag;
        banners.insert(WString(reinterpret_cast<const char16_t*>(banner->data), banner->size / 2));
    }
    // Each edition names itself in the "already running" message and shows
    // its own banner.
    EXPECT_EQ(names.size(), std::size(wants));
    EXPECT_EQ(banners.size(), std::size(wants));
    kv::ResetConfigState();
}

} // namespace
