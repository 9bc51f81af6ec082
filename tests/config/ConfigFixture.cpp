/*
 * Implements the configuration tests' helpers: text turned into UTF-16LE bytes, the packing tool
 * run as a child process with its printed check values read back, and two scoped setups.
 * ScopedProgramDir points KV_PROGRAM_DIR at a folder, shortens the base data retry delay and
 * resets the configuration state at both ends. ReportFixture clears the report channel and
 * KV_REPORT_SERVER around each test and resets the base services afterwards.
 */
#include "ConfigFixture.h"

#include <cstdio>

#include "Base/BaseServices.h"
#include "config/CfgTable.h"
#include "config/ReportChannel.h"

namespace cfgtest {

std::vector<uint8_t> Utf16Bytes(const std::u16string& text, bool bom)
{
    std::vector<uint8_t> out;
    if (bom)
        out = {0xFF, 0xFE};
    // The low byte comes first, so u'A' (0x41) becomes 41 00.
    for (char16_t c : text) {
        out.push_back(uint8_t(c & 0xFF));
        out.push_back(uint8_t(c >> 8));
    }
    return out;
}

bool MakePackage(const kvtest::fs::path& src, const kvtest::fs::path& out, kv::PackageCheck& check,
                 std::string& log, const std::string& extraArgs)
{
    // The tool is built beside the test executables.
    const std::string tool = kvtest::fs::read_symlink("/proc/self/exe").parent_path().string() + "/kv_mkpackage";
    const auto r = kvtest::Run(kvtest::Quote(tool) + " --src " + kvtest::Quote(src.string()) + " --out " +
                               kvtest::Quote(out.string()) + " --mask A55A " + extraArgs);
    log = r.output;
    if (r.exitCode != 0)
        return false;
    unsigned mask = 0, size = 0;
    char md5[64] = {};
    const size_t at = log.find("mask=");
    // All three values must be found after "mask=", or the call fails while the tool's output
    // stays in log. %40s reads at most 40 characters into the 64-byte buffer.
    if (at == std::string::npos || std::sscanf(log.c_str() + at, "mask=0x%x size=%u md5=%40s", &mask, &size, md5) != 3)
        return false;
    check = kv::PackageCheck{uint16_t(mask), size, md5};
    return true;
}

ScopedProgramDir::ScopedProgramDir(const kvtest::fs::path& dir)
{
    if (const char* old = std::getenv("KV_PROGRAM_DIR")) {
        m_hadProgram = true;
        m_oldProgram = old;
    }
    setenv("KV_PROGRAM_DIR", dir.c_str(), 1);
    kv::ResetConfigState();
    // The delay is 1 inside the scope. The destructor sets it to 1000, not to whatever it was
    // before.
    kv::SetBaseDatRetryDelay(1);
}

ScopedProgramDir::~ScopedProgramDir()
{
    if (m_hadProgram)
        setenv("KV_PROGRAM_DIR", m_oldProgram.c_str(), 1);
    else
        unsetenv("KV_PROGRAM_DIR");
    kv::ResetConfigState();
    kv::SetBaseDatRetryDelay(1000);
}

void ReportFixture::SetUp()
{
    kv::ResetReportChannelForTest();
    unsetenv("KV_REPORT_SERVER");
}

void ReportFixture::TearDown()
{
    kv::ResetReportChannelForTest();
    unsetenv("KV_REPORT_SERVER");
    // Resetting the base services keeps services one test installs out of later tests.
    SetBaseServices(BaseServices{});
}

void ReportFixture::UseServer(const std::string& address) { setenv("KV_REPORT_SERVER", address.c_str(), 1); }

} // namespace cfgtest
