// Starts the built program on a temporary program folder.
#include "app/SingleRun.h"
#include "config/CrashDump.h"
#include "config/ReportChannel.h"
#include "support/LoopbackServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string BinDir()
{
    const char* dir = std::getenv("KV_BIN_DIR");
    return dir ? dir : "";
}

// The environment of one start: every folder inside the scratch folder, the
// window on Qt's offscreen platform unless `display` says otherwise.
std::string Env(const fs::path& root, const fs::path& programDir, const std::string& extra = {},
                const std::string& display = "QT_QPA_PLATFORM=offscreen")
{
    return "env " + display + " KV_NONINTERACTIVE=1 KV_TRACE_STARTUP=1 KV_PROGRAM_DIR=" +
           kvtest::Quote(programDir.string()) + " KV_RUNTIME_DIR=" + kvtest::Quote((root / "run").string()) +
           " KV_CONFIG_DIR=" + kvtest::Quote((root / "cfg").string()) + " KV_DATA_DIR=" +
           kvtest::Quote((root / "data").string()) + " XDG_RUNTIME_DIR=" + kvtest::Quote((root / "run").string()) +
           " " + extra + " ";
}

// A process started with its arguments (found on PATH), stdout and stderr
// into a file when one is given; it inherits the descriptors not marked
// close-on-exec. 0 when it did not start.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& output = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status of a child, or -1 when it has not ended by the deadline
// (it is killed then, so that a failed test leaves nothing running).
int WaitForExit(pid_t pid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_program = fs::path(BinDir()) / "korvane";
        if (!fs::exists(m_program) || !fs::exists(fs::path(BinDir()) / "Recovery.dat"))
            GTEST_SKIP() << "the program or its Recovery.dat is not built in " << BinDir();
        fs::create_directories(m_dir.path() / "prog");
        // Qt takes a runtime folder only when it is its owner's alone; it
        // would make one of its own in the temporary folder otherwise.
        fs::create_directories(m_dir.path() / "run");
        fs::permissions(m_dir.path() / "run", fs::perms::owner_all);
        fs::copy_file(fs::path(BinDir()) / "Base.dat", m_dir.path() / "prog" / "Base.dat");
        fs::copy_file(fs::path(BinDir()) / "Recovery.dat", m_dir.path() / "prog" / "Recovery.dat");
    }
    kvtest::TempDir m_dir{"prog"};
    fs::path m_program;
};

} // namespace

TEST_F(ProgramRun, SecondStartSaysSoftRunningAndLeaves)
{
    const fs::path root = m_dir.path();
    const std::string firstLog = (root / "first.log").string();
    // The first instance closes its main window by itself after a while.
    const std::string first = Env(root, root / "prog", "KV_AUTOCLOSE_MS=3000") + kvtest::Quote(m_program.string()) +
                              " >" + kvtest::Quote(firstLog) + " 2>&1; echo $? >" +
                              kvtest::Quote((root / "first.rc").string());
    std::thread firstRun([first] { kvtest::Run(first); });

    // Wait until the first instance shows its main window (it holds the
    // edition's lock from before that). Probing the lock itself would race.
    bool shown = false;
    for (int i = 0; i < 400 && !shown; ++i) {
        shown = kvtest::Run("cat " + kvtest::Quote(firstLog)).output.find("main window shown") != std::string::npos;
        if (!shown)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!shown) {
        firstRun.join();
        FAIL() << kvtest::Run("cat " + kvtest::Quote(firstLog)).output;
    }

    const auto second = kvtest::Run(Env(root, root / "prog") + kvtest::Quote(m_program.string()));
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.output.find("Korvane Data Recovery is already running."), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("main window shown"), std::string::npos);

    firstRun.join();
    const std::string log = kvtest::Run("cat " + kvtest::Quote(firstLog)).output;
    EXPECT_EQ(kvtest::Run("cat " + kvtest::Quote((root / "first.rc").string())).output, "0\n") << log;
    // Start-up and shut-down in their order.
    const char* steps[] = {"configuration loaded",
                           "startup thread started",
                           "tables built",
                           "preview window created (hidden)",
                           "main window shown",
                           "main window closed",
                           "shutdown: preview window destroyed",
                           "shutdown: single-instance lock released",
                           "shutdown: stop flags raised",
                           "shutdown: workers joined",
                           "shutdown: stores freed",
                           "exit"};
    size_t at = 0;
    for (const char* step : steps) {
        const size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << log;
        at = found;
    }
    // The lock went with the first instance: a new start runs.
    const auto third = kvtest::Run(Env(root, root / "prog", "KV_AUTOCLOSE_MS=200") + kvtest::Quote(m_program.string()));
    EXPECT_EQ(third.exitCode, 0) << third.output;
}

TEST_F(ProgramRun, AnotherEditionRunsBesideIt)
{
    const fs::path root = m_dir.path();
    kv::SingleRunLock other;
    ASSERT_EQ(other.Acquire((root / "run" / kv::SingleRunLockName("KorvaneRecovery", "Pro")).string()),
              kv::SingleRunLock::State::Acquired);
    const auto run = kvtest::Run(Env(root, root / "prog", "KV_AUTOCLOSE_MS=200") + kvtest::Quote(m_program.string()));
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(ProgramRun, MissingBaseDatEndsWithTheConfigurationMessage)
{
    const fs::path root = m_dir.path();
    fs::remove(root / "prog" / "Base.dat");
    const auto run = kvtest::Run(Env(root, root / "prog", "LANG=C LC_ALL=C") + kvtest::Quote(m_program.string()));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("Get software configuration failed. Please setup software again!"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Get config failed! Ver: 1.0.0 Svn: 1000 OS: "), std::string::npos);
    EXPECT_NE(run.output.find("ReadBaseCfg err 1"), std::string::npos);
    EXPECT_EQ(run.output.find("main window shown"), std::string::npos);
}

TEST_F(ProgramRun, TheNextStartSendsACrashReportOnlyWithConsent)
{
    const fs::path root = m_dir.path();
    const fs::path data = root / "data";
    fs::create_directories(data);
    // A child process of this test crashes and leaves its report.
    EXPECT_EXIT(
        {
            InstallCrashHandler(data.string());
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile int*>(page) = 1;
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    const std::vector<std::string> reports = FindDumpFiles(data.string());
    ASSERT_EQ(reports.size(), 1u);
    const std::vector<uint8_t> report = kvtest::ReadAll(reports[0]);

    kvtest::LoopbackServer server;
    for (const bool joined : {false, true}) {
        SCOPED_TRACE(joined ? "joined the improvement programme" : "not joined");
        fs::create_directories(root / "cfg" / "Korvane");
        std::ofstream(root / "cfg" / "Korvane" / "Korvane.ini")
            << "[Values]\nJoinImproveSoft=" << (joined ? "1" : "0") << "\n";
        const auto run = kvtest::Run(Env(root, root / "prog", "KV_AUTOCLOSE_MS=1500 KV_REPORT_SERVER=" + server.address()) +
                                     kvtest::Quote(m_program.string()));
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::vector<kvtest::Bytes> dumps;
        for (int i = 0; i < 50 && dumps.empty(); ++i) {
            for (const auto& packet : server.Packets())
                if (packet.size() > 8 && packet[8] == REPORT_KIND_DUMP)
                    dumps.push_back(packet);
            if (!joined)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!joined) {
            EXPECT_TRUE(dumps.empty());
            EXPECT_TRUE(fs::exists(reports[0])) << "kept on the machine";
            continue;
        }
        ASSERT_EQ(dumps.size(), 1u);
        EXPECT_EQ(kvtest::Bytes(dumps[0].begin() + kDumpDataOffset, dumps[0].end()), report);
        EXPECT_FALSE(fs::exists(reports[0]));
    }
}

TEST_F(ProgramRun, RunsWithoutThePlayerPlugIn)
{
    // The program's file in a folder without libkvplayer.so beside it.
    const fs::path root = m_dir.path();
    const fs::path alone = root / "prog" / "korvane";
    std::error_code ec;
    fs::create_hard_link(m_program, alone, ec);
    if (ec)
        fs::copy_file(m_program, alone);
    ASSERT_FALSE(fs::exists(root / "prog" / "libkvplayer.so"));
    const auto run = kvtest::Run(Env(root, root / "prog", "KV_AUTOCLOSE_MS=500") + kvtest::Quote(alone.string()));
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("main window shown"), std::string::npos) << run.output;
}

TEST_F(ProgramRun, EditionsStartFromTheCommandLine)
{
    const fs::path root = m_dir.path();
    const std::string program = kvtest::Quote(m_program.string());
    // The edition named on the command line is the one loaded: with its
    // instance running already, a start names that edition. (Its window is
    // the in-process edition test's: it opens on the device page, whose
    // notice about unreadable disks would wait for a person here.)
    const struct {
        const char* name;
        const char* version;
        const char* running;
    } editions[] = {{"mov", "MovVideo", "Korvane MOV and MP4 Video Recovery is already running."},
                    {"mts", "MtsVideo", "Korvane MTS Video Recovery is already running."},
                    {"clone", "DiskClone", "Korvane Disk Clone is already running."}};
    for (const auto& e : editions) {
        SCOPED_TRACE(e.name);
        kv::SingleRunLock held;
        ASSERT_EQ(held.Acquire((root / "run" / kv::SingleRunLockName("KorvaneRecovery", e.version)).string()),
                  kv::SingleRunLock::State::Acquired);
        const auto run = kvtest::Run(Env(root, root / "prog") + program + " --edition " + e.name);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        EXPECT_NE(run.output.find(e.running), std::string::npos) << run.output;
    }
    // A name the program does not know starts nothing and lists the names.
    const auto bad = kvtest::Run(Env(root, root / "prog") + program + " --edition video");
    EXPECT_EQ(bad.exitCode, 3);
    EXPECT_NE(bad.output.find("unknown edition \"video\"; the editions are: standard, mov, mts, clone"),
              std::string::npos)
        << bad.output;
    EXPECT_EQ(bad.output.find("configuration loaded"), std::string::npos);
    const auto help = kvtest::Run(Env(root, root / "prog") + program + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("--edition NAME"), std::string::npos) << help.output;
}

// Without a display the command line still answers on the terminal, and a
// start that needs the window says why and ends with its code: no crash, no
// crash report.
TEST_F(ProgramRun, WithoutADisplayTheCommandLineAnswersAndAStartSaysWhy)
{
    const fs::path root = m_dir.path();
    const std::string none = "-u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM";
    const std::string usage = "usage: korvane [--edition NAME]";
    const struct {
        const char* args;
        std::string display;
        int exitCode;
        std::vector<std::string> says;
    } cases[] = {
        {"--help", none, 0, {usage}},
        {"--edition video", none, 3, {"unknown edition \"video\"", usage}},
        {"", none, 4, {"korvane: no display"}},
        {"--edition mov", none, 4, {"korvane: no display"}},
        // A platform Qt cannot start.
        {"", "-u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=nosuchplatform", 4, {"the display cannot be opened"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.args) + " with " + c.display);
        const auto run = kvtest::Run(Env(root, root / "prog", {}, c.display) + kvtest::Quote(m_program.string()) +
                                     " " + c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        for (const std::string& text : c.says)
            EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("configuration loaded"), std::string::npos) << run.output;
        EXPECT_TRUE(FindDumpFiles((root / "data").string()).empty()) << run.output;
    }
}

// The display goes away under the open window (a session that logs out, a
// remote display that drops): Qt ends the process through exit(), and the
// program ends as it does without a display: its code, a line that says
// why, no abort and no crash report.
TEST_F(ProgramRun, EndsCleanlyWhenItsDisplayGoesAway)
{
    if (!kvtest::HaveTool("Xvfb"))
        GTEST_SKIP() << "tool not installed: Xvfb";
    const fs::path root = m_dir.path();
    // An X server of its own: it names its display on the pipe once it
    // takes clients.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-nolisten", "tcp", "-screen", "0",
                              "1130x860x24"},
                             root / "xvfb.log");
    close(pipeFds[1]);
    ASSERT_NE(xvfb, 0);
    std::string display;
    pollfd ready{pipeFds[0], POLLIN, 0};
    char c = 0;
    while (poll(&ready, 1, 30000) == 1 && read(pipeFds[0], &c, 1) == 1 && c != '\n')
        display += c;
    close(pipeFds[0]);
    if (display.empty()) {
        kill(xvfb, SIGKILL);
        waitpid(xvfb, nullptr, 0);
        FAIL() << "Xvfb named no display: " << kvtest::Run("cat " + kvtest::Quote((root / "xvfb.log").string())).output;
    }

    const fs::path log = root / "korvane.log";
    const pid_t program =
        Spawn({"env", "-u", "QT_QPA_PLATFORM", "-u", "WAYLAND_DISPLAY", "DISPLAY=:" + display, "KV_NONINTERACTIVE=1",
               "KV_TRACE_STARTUP=1", "KV_PROGRAM_DIR=" + (root / "prog").string(),
               "KV_RUNTIME_DIR=" + (root / "run").string(), "KV_CONFIG_DIR=" + (root / "cfg").string(),
               "KV_DATA_DIR=" + (root / "data").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
               m_program.string()},
              log);
    ASSERT_NE(program, 0);
    bool shown = false;
    for (int i = 0; i < 2400 && !shown; ++i) {
        shown = kvtest::Run("cat " + kvtest::Quote(log.string())).output.find("main window shown") != std::string::npos;
        if (!shown)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(xvfb, SIGTERM);
    EXPECT_NE(WaitForExit(xvfb, std::chrono::seconds(30)), -1);
    const int status = WaitForExit(program, std::chrono::seconds(60));
    const std::string output = kvtest::Run("cat " + kvtest::Quote(log.string())).output;
    ASSERT_TRUE(shown) << output;
    ASSERT_NE(status, -1) << "the program did not end without its display\n" << output;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), 4) << output;
    EXPECT_NE(output.find("korvane: the display went away"), std::string::npos) << output;
    EXPECT_TRUE(FindDumpFiles((root / "data").string()).empty()) << output;
    EXPECT_TRUE(FindDumpFiles((root / "prog").string()).empty()) << output;
}
