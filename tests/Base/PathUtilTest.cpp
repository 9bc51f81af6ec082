/*
 * Tests path joining and splitting, program-folder lookup through the KV_PROGRAM_DIR variable, and
 * folder creation under a kvtest::TempDir.
 */
#include "Base/PathUtil.h"

#include "support/TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {
std::string U8(WStringView w) { return kv::U8(w); }
}

TEST(PathUtil, JoinPath)
{
    const struct {
        WString folder, name, out;
    } cases[] = {
        {u"/out/", u"a.txt", u"/out/a.txt"},
        {u"/out", u"a.txt", u"/out/a.txt"},
        {u"", u"a.txt", u"a.txt"},
        {u"C:\\out\\", u"a.txt", u"C:\\out\\a.txt"},
        {u"/out", u"", u"/out/"},
    };
    // JoinPath adds '/' only when the folder does not already end in '/' or '\'. An empty folder
    // gives the name alone, and an empty name still gets the separator.
    for (const auto& c : cases)
        EXPECT_EQ(JoinPath(c.folder, c.name), c.out) << U8(c.folder) << " + " << U8(c.name);
}

TEST(PathUtil, SplitPath)
{
    const struct {
        WString path;
        std::vector<WString> parts;
        int result;
    } cases[] = {
        {u"C:\\dir\\sub\\file.txt", {u"dir", u"sub", u"file.txt"}, 1},
        {u"C:\\dir\\sub\\", {u"dir", u"sub"}, 0},
        {u"  C:\\x  ", {u"x"}, 1},
        {u"C:\\a\\\\b", {u"a", u"b"}, 1},
        {u"/home/u/f", {u"home", u"u", u"f"}, 1},
        {u"\\x\\a:bc\\d", {u"bc", u"d"}, 1}, // everything up to the first ':' goes
        {u"\\x\\a:b", {}, 0},
        {u"C:", {}, 0},
        {u"", {}, 0},
    };
    // SplitPath drops surrounding blanks and everything up to the first ':', and skips empty parts
    // between doubled separators. It returns 0 for a trailing separator, a bare drive or empty
    // input.
    for (const auto& c : cases) {
        std::vector<WString> parts;
        EXPECT_EQ(SplitPath(c.path, parts), c.result) << U8(c.path);
        EXPECT_EQ(parts, c.parts) << U8(c.path);
    }
}

TEST(PathUtil, ProgramDirEndsWithSeparator)
{
    // A trailing '/' is added to the variable's value. Unsetting the variable then tests the
    // fallback, which must also end in '/' and name an existing folder.
    setenv("KV_PROGRAM_DIR", "/opt/korvane", 1);
    EXPECT_EQ(GetProgramDir(), u"/opt/korvane/");
    EXPECT_EQ(JoinPath(GetProgramDir(), u"Base.dat"), u"/opt/korvane/Base.dat");
    unsetenv("KV_PROGRAM_DIR");
    const WString dir = GetProgramDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), u'/');
    EXPECT_EQ(IsPathExist(dir), 1);
}

TEST(PathUtil, FoldersExistOrAreCreated)
{
    kvtest::TempDir tmp("pathutil");
    const WString root = kv::W(tmp.path().string());
    EXPECT_EQ(IsPathExist(root), 1);
    EXPECT_EQ(IsPathExist(JoinPath(root, u"missing")), 0);
    EXPECT_EQ(IsPathExist(u""), 0);

    WString existing = root;
    EXPECT_EQ(MakeSureDirExists(existing), 1);
    EXPECT_EQ(existing, root);

    // A non-ASCII leaf must be created and then found again by the same wide path, which the call
    // leaves unchanged.
    WString leaf = JoinPath(root, u"Recovered \u00e9");
    EXPECT_EQ(MakeSureDirExists(leaf), 1);
    EXPECT_EQ(leaf, JoinPath(root, u"Recovered \u00e9"));
    EXPECT_EQ(IsPathExist(leaf), 1);

    WString deep = JoinPath(root, u"no/such/parent");
    EXPECT_EQ(MakeSureDirExists(deep), 0); // only the last level is created
    EXPECT_EQ(IsPathExist(JoinPath(root, u"no")), 0);
}
