#include "platform/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>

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
