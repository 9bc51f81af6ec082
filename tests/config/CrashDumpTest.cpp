/*
 * Tests crash reports end to end. It checks how dump file names are built and which names count as
 * the program's own, and that a real crash in a death-test child leaves a private, size-bounded
 * text report with version, signal and backtrace, or none while the program is closing. It also
 * checks how leftover reports are uploaded and pruned at the next start. Uploads go to a local
 * loopback server: consent comes from the second argument of SetReportIdentity and the address
 * from KV_REPORT_SERVER, which ReportFixture clears around each test. File times set through utime
 * decide which reports count as oldest.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utime.h>

#include "ConfigFixture.h"
#include "config/CrashDump.h"
#include "config/ReportChannel.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using kvtest::Bytes;

std::string ReadText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes a file with the given age in seconds (older files sort first).
void MakeFile(const fs::path& file, const std::string& text, int ageSeconds)
{
    std::ofstream(file, std::ios::binary) << text;
    // Both the access time and the modification time are set to now minus the age.
    const time_t when = time(nullptr) - ageSeconds;
    utimbuf times{when, when};
    utime(file.c_str(), &times);
}

void WriteToAPageWithoutAccess()
{
    // The page has no access rights, so the write raises SIGSEGV.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

void ThrowOnAnotherThread()
{
    // An exception leaving a thread's function calls std::terminate, which aborts with SIGABRT.
    std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
}

TEST(CrashDump, NamesAreOursAndFitThePacket)
{
    // The stem is the build "1000", the brand ("P" when the flag is true, the full name
    // otherwise), "6_0_" and the machine id.
    EXPECT_EQ(MakeDumpFileStem(u"Pomrel", true, u"ABC123"), "1000P6_0_ABC123");
    EXPECT_EQ(MakeDumpFileStem(u"Tavrel", false, u"ABC123"), "1000Tavrel6_0_ABC123");
    const std::string cut = MakeDumpFileStem(u"a/b", false, WString(64, u'F'));
    // The prefix "1000a_b6_0_" has 11 characters and '/' became '_'. The stem is cut at 54
    // characters, which leaves 43 'F's.
    EXPECT_EQ(cut, "1000a_b6_0_" + std::string(54 - 11, 'F'));

    const struct {
        std::string name;
        bool ours;
    } rows[] = {
        {"1000P6_0_ABC123_0905.dmp", true},
        {"10006_0__2359.dmp", true}, // before the configuration named brand and machine
        {"999Old6_0_X_0000.dmp", true},
        {"notes.dmp", false},
        {"1000P6_0_ABC123_09x5.dmp", false},
        {"1000P6_0_ABC123_0905.txt", false},
        {"1000P_ABC123_0905.dmp", false},
        {"1000" + std::string(60, 'x') + "6_0__0905.dmp", false}, // longer than the packet's field
    };
    for (const auto& r : rows)
        EXPECT_EQ(IsDumpFileName(r.name), r.ours) << r.name;
}

TEST(CrashDump, ACrashWritesItsReportAndTheNextStartFindsIt)
{
    const struct {
        const char* what;
        void (*crash)();
        int signal;
        bool closing;
    } rows[] = {
        {"a write to a page without access", WriteToAPageWithoutAccess, SIGSEGV, false},
        {"an exception nobody catches, on another thread", ThrowOnAnotherThread, SIGABRT, false},
        {"a crash while the program closes", WriteToAPageWithoutAccess, SIGSEGV, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        kvtest::TempDir dir("crash");
        const std::string folder = dir.path().string();
        // The block runs in a forked child, so the handler and the signal end only the child, and
        // the parent then inspects the folder. The flag is static so the pointer handed to
        // SetCrashExitingFlag stays valid when the handler reads it.
        EXPECT_EXIT(
            {
                InstallCrashHandler(folder);
                SetCrashReportName(MakeDumpFileStem(u"Pomrel", true, u"ABC123"));
                static std::atomic<int32_t> closing{0};
                closing = r.closing ? 1 : 0;
                SetCrashExitingFlag(&closing);
                r.crash();
            },
            ::testing::KilledBySignal(r.signal), "");

        const std::vector<std::string> found = FindDumpFiles(folder);
        // With the closing flag set, the crash leaves no report.
        if (r.closing) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        const fs::path report = found[0];
        EXPECT_EQ(report.filename().string().rfind("1000P6_0_ABC123_", 0), 0u) << report;
        struct stat st {};
        ASSERT_EQ(stat(report.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "a crash report is the user's own";
        EXPECT_LT(uint64_t(st.st_size), kMaxDumpBytes);
        const std::string text = ReadText(report);
        EXPECT_NE(text.find("Version: 1.0.0  Build: 1000"), std::string::npos) << text;
        EXPECT_NE(text.find("Signal: " + std::to_string(r.signal)), std::string::npos) << text;
        const size_t trace = text.find("Backtrace:\n");
        ASSERT_NE(trace, std::string::npos) << text;
        // "config_tests" is looked for only after the backtrace header, so the match comes from a
        // frame name.
        EXPECT_NE(text.find("config_tests", trace), std::string::npos) << "frames of the crashing program\n" << text;
    }
}

class CrashUpload : public cfgtest::ReportFixture {
protected:
    kvtest::TempDir m_dir{"dumps"};
    fs::path Path(const std::string& name) const { return m_dir.path() / name; }
};

TEST_F(CrashUpload, NothingIsSentWithoutConsentAndAServer)
{
    kvtest::LoopbackServer server;
    MakeFile(Path("1000P6_0_ID_0100.dmp"), "report one", 20);
    MakeFile(Path("1000P6_0_ID_0200.dmp"), "report two", 10);
    const struct {
        const char* what;
        int32_t joined;
        bool server;
    } rows[] = {
        {"no consent", 0, true},
        {"consent, no server", 1, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        SetReportIdentity(u"ID", r.joined);
        if (r.server)
            UseServer(server.address());
        else
            unsetenv("KV_REPORT_SERVER");
        UploadLeftoverDumps(m_dir.path().string());
        // Both rows keep the reports for a later start.
        EXPECT_EQ(FindDumpFiles(m_dir.path().string()).size(), 2u) << "kept for a later start";
    }
    // The wait gives any late packet time to arrive before the check that none came.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.Packets().empty());
}

TEST_F(CrashUpload, OneReportPerStartOnlyOursAndOnlyOnceSent)
{
    kvtest::LoopbackServer server;
    UseServer(server.address());
    SetReportIdentity(u"ID", 1);
    const std::string first = "Korvane crash report\nfirst";
    MakeFile(Path("1000P6_0_ID_0100.dmp"), first, 20);
    MakeFile(Path("1000P6_0_ID_0200.dmp"), "second", 10);
    MakeFile(Path("notes.dmp"), "not ours", 30);
    fs::create_symlink(Path("notes.dmp"), Path("1000P6_0_ID_0000.dmp"));

    // One start sends only the oldest of the program's own reports, here 0100. The symlink with an
    // own name and the foreign notes.dmp are neither sent nor removed.
    UploadLeftoverDumps(m_dir.path().string());
    const auto packets = server.WaitFor(2);
    ASSERT_EQ(packets.size(), 2u);
    // The expected packet is the "QVX " tag, the total size as a host-order uint32, the kind byte,
    // the file name at kDumpNameOffset and the report's bytes at kDumpDataOffset.
    Bytes expected(kDumpDataOffset + first.size(), 0);
    const uint32_t total = uint32_t(expected.size());
    std::memcpy(expected.data(), "QVX ", 4);
    std::memcpy(expected.data() + 4, &total, 4);
    expected[8] = REPORT_KIND_DUMP;
    expected[9] = 1;
    const std::string name = "1000P6_0_ID_0100.dmp";
    std::memcpy(expected.data() + kDumpNameOffset, name.data(), name.size());
    std::memcpy(expected.data() + kDumpDataOffset, first.data(), first.size());
    EXPECT_EQ(packets[0], expected);
    // The crash itself is reported as the event of the lost run.
    ASSERT_EQ(packets[1].size(), kEventReportSize);
    EXPECT_EQ(packets[1][kEventCodeOffset], EVT_ACTION);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packets[1].data()) + kEventTextOffset), "Exit exception --1.0.0");

    EXPECT_FALSE(fs::exists(Path(name)));
    EXPECT_TRUE(fs::exists(Path("1000P6_0_ID_0200.dmp")));
    EXPECT_TRUE(fs::exists(Path("notes.dmp")));
    EXPECT_TRUE(fs::is_symlink(Path("1000P6_0_ID_0000.dmp")));

    // The second start sends 0200 and its crash event, so four packets have arrived in total.
    UploadLeftoverDumps(m_dir.path().string());
    EXPECT_EQ(server.WaitFor(4).size(), 4u);
    EXPECT_FALSE(fs::exists(Path("1000P6_0_ID_0200.dmp")));
}

TEST_F(CrashUpload, ReportsAreBoundedInCountAndSize)
{
    // Files 0000 to 0007 get ages of 100 down to 93 seconds. A front file of 0003 means the five
    // newest, 0003 to 0007, remain.
    for (int i = 0; i < 8; ++i)
        MakeFile(Path("1000P6_0_ID_000" + std::to_string(i) + ".dmp"), "r", 100 - i);
    UploadLeftoverDumps(m_dir.path().string()); // no consent: only the pruning
    const auto kept = FindDumpFiles(m_dir.path().string());
    ASSERT_EQ(kept.size(), kMaxKeptDumps);
    EXPECT_EQ(fs::path(kept.front()).filename(), "1000P6_0_ID_0003.dmp") << "the newest stay";

    // Reports that could never be sent go without a packet.
    kvtest::LoopbackServer server;
    UseServer(server.address());
    SetReportIdentity(u"ID", 1);
    MakeFile(Path("1000P6_0_ID_1000.dmp"), "", 0);
    // A file of exactly kMaxDumpBytes is already too big, and so is an empty one. Both are
    // deleted, and no packet is sent for either.
    MakeFile(Path("1000P6_0_ID_1001.dmp"), std::string(kMaxDumpBytes, 'x'), 0);
    EXPECT_EQ(UploadDumpFile(Path("1000P6_0_ID_1000.dmp")), 0);
    EXPECT_EQ(UploadDumpFile(Path("1000P6_0_ID_1001.dmp")), 0);
    EXPECT_FALSE(fs::exists(Path("1000P6_0_ID_1000.dmp")));
    EXPECT_FALSE(fs::exists(Path("1000P6_0_ID_1001.dmp")));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(server.Packets().empty());
}

} // namespace
