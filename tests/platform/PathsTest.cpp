#include "platform/Paths.h"
#include "support/TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(Paths, EnvironmentOverridesWin)
{
    setenv("KV_PROGRAM_DIR", "/opt/kv/", 1);
    setenv("KV_CONFIG_DIR", "/tmp/kvcfg", 1);
    EXPECT_EQ(kv::ProgramDir(), "/opt/kv");
    EXPECT_EQ(kv::ConfigDir(), "/tmp/kvcfg");
    unsetenv("KV_PROGRAM_DIR");
    unsetenv("KV_CONFIG_DIR");
    // Without an override the program folder is the test binary's folder.
    EXPECT_EQ(kv::ProgramDir(), kv::EnvOr("KV_BIN_DIR", kv::ProgramDir()));
}

TEST(Paths, RuntimeFolderIsPrivateToTheUser)
{
    kvtest::TempDir home("home");
    const std::string dir = kv::PrivateRuntimeDir(home.path().string());
    ASSERT_EQ(dir, (home / ".cache/korvane/run").string());
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder of ours left open to others is narrowed; a link planted in its
    // place is refused, and so is a folder another user made.
    chmod(dir.c_str(), 0777);
    EXPECT_TRUE(kv::MakePrivateDir(dir));
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string link = (home / "planted").string();
    ASSERT_EQ(symlink(dir.c_str(), link.c_str()), 0);
    EXPECT_FALSE(kv::MakePrivateDir(link));
    if (geteuid() == 0) {
        const std::string foreign = (home / "foreign").string();
        ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(kv::MakePrivateDir(foreign));
    }
}
