// Names of carved files built from their details.
#include <gtest/gtest.h>

#include "Base/MemAlloc.h"
#include "nodestore/FileTypes.h"
#include "results/FoundFileMeta.h"

namespace {

// Lets MetaPtr release a record from MakeFileMetaInfo through FreeMem.
struct MetaFree {
    void operator()(FoundFileMeta* m) const { FreeMem(m); }
};
using MetaPtr = std::unique_ptr<FoundFileMeta, MetaFree>;

} // namespace

// A name joins the primary text, the date's first word, the detail and the sector in hex with
// "__", and leaves out empty parts. Example: sector 4096 becomes "1000". With no record the name
// is just the hex sector, and "_truncated" goes before the extension when the file is cut short.
TEST(FoundFileName, NamesFromTheFilesDetails)
{
    // Extensions come from the registered formats, so these are set up before any naming.
    InitFileFormats();
    const WString cjk = u"\u62A5\u544A";
    const WString longText(200, u'a');
    const struct {
        int type;
        uint64_t sector;
        const char16_t* primary;
        const char16_t* detail;
        const char16_t* date;
        bool truncated;
        WString expected;
    } cases[] = {
        {46, 1000, nullptr, nullptr, nullptr, false, u"3e8.jpg"},
        {36, 4096, u"Ann", u"Quarterly report", u"2019-05-04 10:00:00", false,
         u"Ann__2019-05-04__Quarterly report__1000.doc"},
        {36, 16, u"", u"", u"2020-01-02", false, u"2020-01-02__10.doc"},
        {36, 16, u"a:b?c", u"x  \u00e9  y", u"", false, u"a_b_c__x _ y__10.doc"},
        {36, 16, cjk.c_str(), u"", u"", false, cjk + u"__10.doc"},
        {36, 16, u"A", longText.c_str(), u"", false, u"A__" + WString(48, u'a') + u"__10.doc"},
        {61, 16, u"Ann", u"", u"", false, u"10.zip"}, // zip archives carry no details
        {46, 255, nullptr, nullptr, nullptr, true, u"ff_truncated.jpg"},
    };
    for (const auto& c : cases) {
        MetaPtr meta;
        if (c.primary) {
            WString detail = c.detail;
            // 49 slots hold at most 48 characters and a terminator, which is why the 200-character
            // detail shows up as 48 'a's.
            char16_t part[49] = {};
            // An empty detail leaves the buffer all zeros.
            if (!detail.empty())
                MakeSafeNamePart(detail, part);
            meta.reset(MakeFileMetaInfo(c.primary, WString(), part, c.date));
        }
        WString name;
        NameFoundFile(c.type, c.sector, meta.get(), name, c.truncated);
        EXPECT_EQ(kv::U8(name), kv::U8(c.expected));
    }
}

// The call trims each text, returns no record when every text is blank, uses the second text when
// the primary is empty, cuts the detail to 63 characters and keeps only the date's first word.
TEST(FoundFileName, MetaRecordTrimsCutsAndMovesTheSecondText)
{
    EXPECT_EQ(MakeFileMetaInfo(u" \t", u"", u"", u""), nullptr);
    MetaPtr m(MakeFileMetaInfo(u"", u"  Nikon D90 ", WString(80, u'x'), u"2019:05:04 10:00:00"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WString(m->primary), u"Nikon D90");
    EXPECT_EQ(WString(m->detail).size(), 63u);
    EXPECT_EQ(WString(m->date), u"2019:05:04");
}
