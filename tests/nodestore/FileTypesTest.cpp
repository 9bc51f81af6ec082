// The file-type catalogue: its counts, lookups by name and the predicates.
#include "nodestore/FileTypes.h"
#include "config/CfgTable.h"
#include "support/Settings.h"

#include <gtest/gtest.h>

#include <set>

namespace {

class FileTypes : public ::testing::Test {
protected:
    void SetUp() override { InitFileFormats(); }
};

TEST_F(FileTypes, CategoriesHoldTheirRegisteredCodes)
{
    ASSERT_EQ(g_FileCategories.size(), 13u);
    ASSERT_EQ(g_FileTypes.size(), 177u);
    const size_t counts[] = {27, 15, 34, 13, 18, 7, 12};
    size_t total = 0;
    for (int id = 6; id <= 12; ++id) {
        EXPECT_EQ(g_FileCategories[id].typeIds.size(), counts[id - 6]) << id;
        EXPECT_EQ(g_FileCategories[id].id, id);
        total += g_FileCategories[id].typeIds.size();
        for (int32_t code : g_FileCategories[id].typeIds)
            EXPECT_EQ(g_FileTypes[code].category, id);
    }
    EXPECT_EQ(total, 126u);
    EXPECT_EQ(g_FileCategories[0].name, u"XXX");
    EXPECT_EQ(g_FileTypes[115].primaryExt, u"XXX");
    EXPECT_EQ(g_FileTypes[115].selected, 0);
    EXPECT_EQ(g_FileTypes[46].selected, 1);
    EXPECT_EQ(g_PhotoTypeIds, (std::vector<int32_t>{46, 51, 49, 52, 50, 144, 103, 104, 101, 92, 98, 102, 99, 100, 175}));
    EXPECT_EQ(g_VideoTypeIds.size(), 18u);
    EXPECT_EQ(g_VideoTypeIds.front(), 73);
    EXPECT_EQ(g_FileTypes[36].extList, u"doc;wps");
    EXPECT_EQ(g_FileTypes[44].extList, u"png");
}

TEST_F(FileTypes, ScanTypeNames)
{
    InitFileFormats(); // a second call changes nothing
    ASSERT_EQ(g_ScanTypeNames.size(), 233u);
    EXPECT_EQ(g_ScanTypeNames[0], u"XXX");
    EXPECT_EQ(g_ScanTypeNames[46], u"jpg");
    EXPECT_EQ(g_ScanTypeNames[175], u"相机照片");
    EXPECT_EQ(g_ScanTypeNames[115], u"***");
    EXPECT_EQ(g_ScanTypeNames[221], u"MBR");
    EXPECT_EQ(g_ScanTypeNames[228], u"FAT32 FAT Table");
    EXPECT_EQ(g_ScanTypeNames[229], u"***");
    EXPECT_EQ(g_ScanTypeNames[231], u"Exfat dir entry");
    EXPECT_EQ(g_ScanTypeNames[232], u"***");
}

TEST_F(FileTypes, TypeByFileName)
{
    struct Row {
        const char16_t* name;
        int32_t type;
    } rows[] = {
        {u"IMG_0001.JPG", 46}, {u"clip.Mp4", 72}, {u"ring.m4r", 234}, {u".jpg", 234},
        {u"noext", 234},       {u"ends.", 234},   {u"a.tar.gz", 234},  {u"raw.cr2", 49},
        {u"logo.ai", 83},      {u"a.xxx", 234},   {u"x.H", 165},       {u"dir.d/file", 234},
    };
    for (const Row& r : rows)
        EXPECT_EQ(GetTypeIdByFileName(r.name), r.type) << kv::U8(r.name);
    EXPECT_EQ(GetTypeIdByFileName(static_cast<const char16_t*>(nullptr)), 234);
    EXPECT_EQ(IsPhotoType(GetTypeIdByFileName(u"raw.cr2")), 1);
}

TEST_F(FileTypes, Predicates)
{
    EXPECT_EQ(IsPhotoType(46), 1);
    EXPECT_EQ(IsPhotoType(44), 0);
    EXPECT_EQ(IsHeaderCheckedType(172), 0);
    EXPECT_EQ(IsHeaderCheckedType(171), 1);
    EXPECT_EQ(IsHeaderCheckedType(40), 1);
    EXPECT_EQ(IsHeaderCheckedType(41), 0);
    // No product code or fragment mode loaded: every type is kept.
    EXPECT_EQ(IsFragModeType(44), 1);
    std::vector<FileFormatInfo> rows;
    CopyFileFormats(rows, 0);
    ASSERT_EQ(rows.size(), 141u);
    EXPECT_EQ(rows.front().typeId, 36);
    CopyFileFormats(rows, 1);
    EXPECT_EQ(rows.size(), 177u);
}

TEST_F(FileTypes, PhotoAndVideoEditionsKeepOnlyTheirTypes)
{
    kvtest::ScopedSettings settings;
    settings.Soft(u"Key", u"105");
    EXPECT_EQ(GetProductCode(), 105);
    EXPECT_EQ(IsFragModeType(44), 0);
    EXPECT_EQ(IsFragModeType(46), 1);
    EXPECT_EQ(IsFragModeType(72), 1);
    settings.Soft(u"Key", u"104");
    EXPECT_EQ(IsFragModeType(44), 1);
}

TEST_F(FileTypes, PrimaryExtensionsAreUnique)
{
    std::set<WString> seen;
    for (int code = 36; code <= 176; ++code) {
        if (g_FileTypes[code].typeId != 0 && code < 172) {
            EXPECT_TRUE(seen.insert(g_FileTypes[code].primaryExt).second) << code;
        }
    }
}

} // namespace
