// Helpers of the configuration tests: UTF-16 text members, packages made
// with the packing tool, and a scratch program folder.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/ResourcePackage.h"
#include "support/TestSupport.h"

namespace cfgtest {

// UTF-16LE bytes of the text, with a byte-order mark when asked.
std::vector<uint8_t> Utf16Bytes(const std::u16string& text, bool bom = true);

// Runs kv_mkpackage on a folder; false with the tool's output in `log`.
bool MakePackage(const kvtest::fs::path& src, const kvtest::fs::path& out, kv::PackageCheck& check,
                 std::string& log, const std::string& extraArgs = "--raw");

// Sets KV_PROGRAM_DIR (and KV_CONFIG_DIR) for the life of the object and
// empties the configuration state before and after.
class ScopedProgramDir {
public:
    explicit ScopedProgramDir(const kvtest::fs::path& dir);
    ~ScopedProgramDir();

private:
    std::string m_oldProgram;
    bool m_hadProgram = false;
};

// Empties the report channel and drops the server setting before and after
// each test.
class ReportFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static void UseServer(const std::string& address);
};

} // namespace cfgtest
