/*
 * Tests application-level pieces through their public calls: the run-info digit, texts taken from
 * settings, the single-run lock, message boxes raised from a worker thread, and start-up steps
 * that set the owner tag, the default file filter and the NTFS resident reader. The last test
 * checks that shutdown stops the run but frees the scan data and the result set only once no
 * registered worker remains. Tests that change the configuration tables reset them at their end.
 * The message-box test puts the previous UI hooks back.
 */
#include "app/KorvaneApp.h"
#include "Base/WorkerRegistry.h"
#include "CkCtrl/QtTestApp.h"
#include "ParseFileSystem/FsDetect.h"
#include "app/QtUiHooks.h"
#include "app/SingleRun.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ResourcePackage.h"
#include "config/SysIdentity.h"
#include "content/PartListSource.h"
#include "dialogs/KorvaneDlg.h"
#include "dialogs/MessageDlg.h"
#include "results/FileFilter.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/SectorInfoStore.h"
#include "support/Images.h"
#include "support/Options.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

TEST(App, RunInfoDigit)
{
    struct Case {
        const char16_t* current; // null: missing
        uint32_t n;
        const char16_t* want;
    };
    // Missing or empty values start at n; a single digit grows by n but stops at 9; a longer value
    // restarts at n; n of 0 gives "0" in each case shown.
    const Case cases[] = {
        {nullptr, 1, u"1"}, {u"", 1, u"1"}, {u"2", 1, u"3"}, {u"9", 1, u"9"},
        {u"7", 0, u"0"},    {u"12", 1, u"1"}, {u"12", 0, u"0"},
    };
    for (const Case& c : cases) {
        const WString current = c.current ? WString(c.current) : WString();
        // A pointer is passed only when a value exists, so missing and empty are distinct inputs.
        EXPECT_EQ(NextRunInfo(c.current ? &current : nullptr, c.n), WString(c.want));
    }
}

TEST(App, TextsFromSettingsAreNotFormats)
{
    EXPECT_EQ(kv::FormatSoftRunning(u"%s is already running.", u"Korvane"), u"Korvane is already running.");
    // Only the first %s takes the name; the rest of the settings text stays literal, so a stray %n
    // is never read as a format.
    EXPECT_EQ(kv::FormatSoftRunning(u"%s %n %s", u"K"), u"K %n %s");
    // Language 0x0409 gives this fixed text and 0x0804 a different one.
    EXPECT_EQ(kv::ConfigFailedText(0x0409), u"Get software configuration failed. Please setup software again!");
    EXPECT_NE(kv::ConfigFailedText(0x0804), kv::ConfigFailedText(0x0409));
}

TEST(App, SingleRunLockNamesAndExclusion)
{
    EXPECT_EQ(kv::SingleRunLockName("KorvaneRecovery", "Std"), "KorvaneRecovery-Std.lock");
    // Each slash and the leading dot become underscores, so both parts yield one file name with no
    // directory separators.
    EXPECT_EQ(kv::SingleRunLockName("../../etc/x", "1/2"), "_._.._etc_x-1_2.lock");
    kvtest::TempDir dir("lock");
    const std::string path = (dir / "a.lock").string();
    kv::SingleRunLock first, second;
    EXPECT_EQ(first.Acquire(path), kv::SingleRunLock::State::Acquired);
    // A second lock object on the same path is refused while the first holds it, even within one
    // process.
    EXPECT_EQ(second.Acquire(path), kv::SingleRunLock::State::HeldElsewhere);
    first.Release();
    EXPECT_EQ(second.Acquire(path), kv::SingleRunLock::State::Acquired);
    // A path whose folder is missing gives Unavailable, kept apart from a lock held elsewhere.
    EXPECT_EQ(first.Acquire((dir / "no" / "x.lock").string()), kv::SingleRunLock::State::Unavailable);
}

TEST(App, WorkerMessageBoxRunsOnTheGuiThreadAndWaits)
{
    kvtest::InstallTestSkin();
    QtUiHooks hooks;
    UiHooks* previous = SetUiHooks(&hooks);
    std::atomic<int> answer{-1};
    std::atomic<bool> done{false};
    QTimer clicker;
    // Every 30 ms the first button of any active message dialog is clicked, answering the worker's
    // question.
    QObject::connect(&clicker, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget()))
            QTest::mouseClick(box->FirstButton(), Qt::LeftButton);
    });
    clicker.start(30);
    std::thread worker([&] {
        // From a worker thread the call blocks until the dialog, shown through the hooks, is
        // answered; the first button returns 1.
        answer = ShowMessageDlg(u"Retry reading?", u"Retry", u"Cancel");
        done = true;
    });
    // The GUI thread must keep handling events for the dialog to appear; the loop quits once the
    // worker is done, or after 5 seconds so a lost dialog cannot hang the test.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done)
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    worker.join();
    clicker.stop();
    EXPECT_EQ(answer.load(), 1);
    // On the GUI thread the call is direct.
    QTimer::singleShot(30, [] {
        if (auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget()))
            QTest::mouseClick(box->SecondButton(), Qt::LeftButton);
    });
    EXPECT_EQ(ShowMessageDlg(u"Quit?", u"Exit", u"Cancel"), 0);
    SetUiHooks(previous);
}

// The start-up's own steps, run as the program runs them.

TEST(AppStartup, DetailEndsTheOwnerVersionTag)
{
    kvtest::TempDir dir("detail");
    kvtest::ScopedEnv env;
    env.Set("KV_CONFIG_DIR", dir.path().string());
    // Cleared here and again at the end, so the values set below do not reach other tests.
    kv::ResetConfigState();
    g_SoftCfgTable.Set(u"Default-Company:", u"Acme");
    g_SoftCfgTable.Set(u"Default-LocalName:", u"Finder");
    g_SoftCfgLoaded = 1;
    g_BaseCfgTable.Set(u"Owner:", u"kv");
    g_BaseCfgTable.Set(u"Version:", u"Std");
    ASSERT_EQ(SetSoftRegValue(u"Detail", u"Ab12"), 1);
    CKorvaneApp app;
    app.ReadRememberedValues();
    WString tag;
    GetOwnerVersionTag(tag);
    // Owner, version and the remembered Detail value, upper-cased and joined with dashes: kv, Std
    // and Ab12 give KV-STD-AB12.
    EXPECT_EQ(tag, u"KV-STD-AB12");
    kv::ResetConfigState();
}

TEST(AppStartup, TablesSetTheDefaultFilter)
{
    CKorvaneApp app;
    app.InitTables();
    FileFilter f;
    CopyFileFilterTo(&f);
    EXPECT_EQ(f.SizeMaxKb, 0x8000000u);
    EXPECT_EQ(f.CreateMin, 0x420000u);
    EXPECT_EQ(f.FixMin, 0x420000u);
    // Today at 23:59:59: not before the year this test was written.
    EXPECT_GE(f.CreateMax >> 26, 2024u - 1980u);
    EXPECT_EQ(f.FixMax, f.CreateMax);
}

TEST(AppStartup, SmallNtfsFilesInTheirRecordCanBeCopied)
{
    kvtest::TempDir dir("resident");
    const auto img = dir / "ntfs.img";
    KV_ASSERT_MADE(kvtest::MakeNtfsImage(img, 16));
    // 300 bytes, small enough for NTFS to keep inside the file record, as the flag check below
    // confirms.
    const std::vector<uint8_t> small = kvtest::PatternBytes(300, 9);
    {
        kvtest::VolumeMount m(img, kvtest::MountFs::Ntfs);
        KV_ASSERT_MADE(m.made());
        kvtest::WriteAll(m.dir() / "small.txt", small);
    }
    kvtest::ScopedOptions options;
    options.Set(&kv::EngineOptions::parseFileSys, true);
    CKorvaneApp app;
    app.InitEngine();

    PartInfo part;
    part.devicePath = kv::W(img.string());
    // 16 MiB over 512-byte sectors: 32768 sectors.
    part.sectorCount = (16u << 20) / 512;
    DevHandle dev;
    ASSERT_TRUE(part.OpenDevice(dev));
    int fs = 0;
    ASSERT_EQ(DetectPartFileSys(dev, part, fs), 1);
    part.fileSystem = fs;
    std::atomic<int> run{0};
    ASSERT_EQ(ParseFileSysByType(&run, part, kv::ParseEnv::From(*kv::EngineOptionsNow(), nullptr)), 1);
    uint32_t id = 0;
    // Ids are searched from NODE_ID_FIRST up to the first node named small.txt.
    for (uint32_t i = NODE_ID_FIRST; i < part.NodeCount() && !id; ++i)
        if (const FileNode* n = part.GetNode(i, 0); n && n->Name() == u"small.txt")
            id = i;
    ASSERT_NE(id, 0u);
    // Without the resident flag the copy below would not take the resident path this test is
    // about.
    ASSERT_TRUE(part.GetNode(id, 0)->flags & NODE_RESIDENT);

    // The copy-out engine takes resident values through the reader the
    // start-up installed.
    PartListSource source;
    source.entries.push_back(part);
    std::vector<uint8_t> got(kResidentBufferBytes);
    uint32_t count = 0;
    EXPECT_EQ(source.ReadResident(dev, 0, id, got.data(), uint32_t(got.size()), count), 1);
    // count holds the bytes copied, so the buffer is cut to it before comparing.
    got.resize(count);
    EXPECT_EQ(got, small);
    dev.Close();
}

TEST(AppStartup, ShutdownFreesTheScanDataOnlyAfterTheWorkersLeft)
{
    CKorvaneApp app;
    const auto leaveAScan = [] {
        PartInfo t;
        // Four blocks of 16384 sectors, which the block count check later expects as 4.
        t.deviceSectors = t.sectorCount = 16384 * 4;
        TakeScanSnapshot(t);
        CreateSectorInfoStore();
        std::atomic<int> run{RUN_STATE_RUN};
        g_ResultSet.Reset(&run, 0);
    };
    ScanRunState state{RUN_STATE_RUN};

    // A worker that does not leave keeps what it may still read.
    leaveAScan();
    // A registered worker that never ends: shutdown stops the run yet keeps the scan data and
    // results.
    ThreadBegin(u"StuckWorker");
    app.Shutdown(state);
    EXPECT_EQ(state.load(), RUN_STATE_STOP);
    EXPECT_EQ(g_ScanRun.sectorInfoBlockCount, 4u);
    EXPECT_GT(g_ResultSet.EntryCount(), 0u);
    // Deregistered so it does not hold up the second half.
    ThreadEnd(u"StuckWorker");

    // One that leaves within the second, once told to stop: everything goes.
    leaveAScan();
    // Shutdown left the state at stop, so it is set running again for the worker to wait on.
    state = RUN_STATE_RUN;
    ThreadBegin(u"LeavingWorker");
    std::thread worker([&state] {
        // The worker leaves only after shutdown signals stop, so shutdown must see it go before
        // the data is freed.
        while (state.load() != RUN_STATE_STOP)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ThreadEnd(u"LeavingWorker");
    });
    app.Shutdown(state);
    worker.join();
    EXPECT_EQ(g_ScanRun.sectorInfoBlockCount, 0u);
    EXPECT_EQ(g_ResultSet.EntryCount(), 0u);
}
