// The file filter: name tokens, size and date ranges, folder marking.
#include <gtest/gtest.h>

#include "results/FileFilter.h"
#include "results/ResultFixture.h"

using namespace kvtest;

namespace {

// InitFileFilter resets the global filter, and its defaults are copied out. Each case edits this
// copy and installs it with SetFileFilter.
FileFilter Defaults()
{
    InitFileFilter();
    FileFilter f;
    CopyFileFilterTo(&f);
    return f;
}

TEST(FileFilterTest, NameKeysBecomeTokensThatMustAllBeContained)
{
    struct Case {
        const char16_t* key;
        const char16_t* name;
        int match;
    } cases[] = {
        {u"*.jpg", u"a.JPG.bak", 1},
        {u"*.jpg", u"a.png", 0},
        {u"holiday 2019", u"Holiday_2019.jpg", 1},
        {u"holiday 2019", u"holiday.jpg", 0},
        {u"*.jpg;*.png", u"x.jpg", 0},
        {u"*.jpg;*.png", u"x.jpg.png", 1},
        {u"", u"anything", 1},
        {u" *?; ", u"anything", 1},
        {u"a  b", u"ab", 1},          // runs of blanks give no empty token
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0}, // only ASCII letters fold
    };
    for (const Case& c : cases) {
        FileFilter f = Defaults();
        f.NameKey = c.key;
        SetFileFilter(&f);
        EXPECT_EQ(MatchFilterName(c.name), c.match) << kv::U8(c.key) << " / " << kv::U8(c.name);
    }
    std::vector<WString> tokens;
    // Only spaces split. A tab stays inside its token, and leading, trailing and repeated spaces
    // give no tokens.
    SplitAtBlanks(u"  a\tb  c ", tokens);
    EXPECT_EQ(tokens, (std::vector<WString>{u"a\tb", u"c"}));
}

TEST(FileFilterTest, SizeAndDateRules)
{
    const uint32_t mid = Date(2010, 6, 1);
    struct Case {
        uint64_t size;
        uint32_t ctime, mtime;
        uint32_t minKb, maxKb;
        int pass;
    } cases[] = {
        {1023, mid, mid, 0, 0x8000000, 1},                       // 0 KiB passes a minimum of 0
        {1024, mid, mid, 2, 0x8000000, 0},
        {(128ull << 30) + 1024, mid, mid, 0, 0x8000000, 0},      // 128 GiB + 1 KiB is too big
        {(4ull << 40) + 1024, mid, mid, 0, 10, 0},               // no 32-bit wrap into the range
        {10, 0, Date(2043, 1, 1), 0, 10, 1},                     // no creation time: dates not tested
        {10, mid, Date(2040, 1, 1), 0, 10, 0},                   // both ranges count
    };
    for (const Case& c : cases) {
        FileFilter f = Defaults();
        f.SizeMinKb = c.minKb;
        f.SizeMaxKb = c.maxKb;
        SetFileFilter(&f);
        FileNode n{};
        n.SetName(u"x.bin");
        n.flags = NODE_IN_USE;
        n.size = c.size;
        n.createTime = c.ctime;
        n.modifyTime = c.mtime;
        ApplyFileFilter(&n);
        EXPECT_EQ((n.flags & NODE_FILTER_PASS) != 0, c.pass != 0) << "size " << c.size;
        ClearFileNode(&n);
    }
}

TEST(FileFilterTest, FoldersPassOnlyOnTheWayToPassingFiles)
{
    ScopedSettings settings;
    ScopedOptions options;
    SetUpResultConfig(settings, options);
    // Only the NTFS tree holds a file ending in .jpg. The FAT32 tree has nothing that can pass.
    TreeBuilder b(FS_NTFS, u"V");
    const uint32_t a = b.Dir(NODE_ID_ROOT, u"a");
    const uint32_t inner = b.Dir(a, u"inner");
    b.File(inner, u"hit.jpg", 10, 44);
    const uint32_t other = b.Dir(NODE_ID_ROOT, u"other");
    b.File(other, u"miss.txt", 10);
    TreeBuilder none(FS_FAT32, u"W");
    none.File(NODE_ID_ROOT, u"miss2.txt", 10);

    ResultSet set;
    set.Reset(nullptr, 0);
    set.AddPartResultChecked(nullptr, b.part(), 0);
    set.AddPartResultChecked(nullptr, none.part(), 0);
    std::vector<std::string> log;
    RecordingView view("v", log);
    set.RegisterView(&view);

    FileFilter f = Defaults();
    f.NameKey = u"*.jpg";
    SetFileFilter(&f);
    ASSERT_EQ(set.ApplyFilterToAll(), 1);
    set.SetMode(RESULT_MODE_FILTERED);
    // In filtered mode, the folders on the way to hit.jpg stay reachable, while "other", which
    // holds only a failing file, is hidden.
    EXPECT_NE(set.GetNode(4, a), nullptr);
    EXPECT_NE(set.GetNode(4, inner), nullptr);
    EXPECT_EQ(set.GetNode(4, other), nullptr);
    std::vector<uint32_t> parts;
    // Only the first partition has a passing file, so it alone is listed.
    EXPECT_EQ(set.GetFilteredParts(parts), 1);
    EXPECT_EQ(parts, (std::vector<uint32_t>{4}));
    EXPECT_EQ(set.ShowFilterResult(), 1);
    // The registered view receives exactly one FILTER notification.
    EXPECT_EQ(log, (std::vector<std::string>{"v:FILTER(4,0)"}));

    // Only signature finds pass: applied, but no partition to show.
    set.SetMode(RESULT_MODE_PATH);
    set.AddScanFind(77, 10, 44, nullptr);
    f.NameKey = u"4d.";
    SetFileFilter(&f);
    EXPECT_EQ(set.ApplyFilterToAll(), 1);
    // The filter was applied, but with no partition holding a passing node, there is nothing to
    // show and the result is 0.
    EXPECT_EQ(set.ShowFilterResult(), 0);
    set.UnregisterView(&view);
    FileFilter reset = Defaults();
    // Defaults are restored so that later tests see the unedited global filter.
    SetFileFilter(&reset);
}

} // namespace
