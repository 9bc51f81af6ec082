#include "app/KorvaneApp.h"
#include "app/QtUiHooks.h"
#include "app/SingleRun.h"
#include "CkCtrl/QtTestApp.h"
#include "dialogs/MessageDlg.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(App, RunInfoDigit)
{
    struct Case {
        const char16_t* current; // null: missing
        uint32_t n;
        const char16_t* want;
    };
    const Case cases[] = {
        {nullptr, 1, u"1"}, {u"", 1, u"1"}, {u"2", 1, u"3"}, {u"9", 1, u"9"},
        {u"7", 0, u"0"},    {u"12", 1, u"1"}, {u"12", 0, u"0"},
    };
    for (const Case& c : cases) {
        const WString current = c.current ? WString(c.current) : WString();
        EXPECT_EQ(NextRunInfo(c.current ? &current : nullptr, c.n), WString(c.want));
    }
}

TEST(App, TextsFromSettingsAreNotFormats)
{
    EXPECT_EQ(kv::FormatSoftRunning(u"%s is already running.", u"Korvane"), u"Korvane is already running.");
    EXPECT_EQ(kv::FormatSoftRunning(u"%s %n %s", u"K"), u"K %n %s");
    EXPECT_EQ(kv::ConfigFailedText(0x0409), u"Get software configuration failed. Please setup software again!");
    EXPECT_NE(kv::ConfigFailedText(0x0804), kv::ConfigFailedText(0x0409));
}

TEST(App, SingleRunLockNamesAndExclusion)
{
    EXPECT_EQ(kv::SingleRunLockName("KorvaneRecovery", "Std"), "KorvaneRecovery-Std.lock");
    EXPECT_EQ(kv::SingleRunLockName("../../etc/x", "1/2"), "_._.._etc_x-1_2.lock");
    kvtest::TempDir dir("lock");
    const std::string path = (dir / "a.lock").string();
    kv::SingleRunLock first, second;
    EXPECT_EQ(first.Acquire(path), kv::SingleRunLock::State::Acquired);
    EXPECT_EQ(second.Acquire(path), kv::SingleRunLock::State::HeldElsewhere);
    first.Release();
    EXPECT_EQ(second.Acquire(path), kv::SingleRunLock::State::Acquired);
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
    QObject::connect(&clicker, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget()))
            QTest::mouseClick(box->FirstButton(), Qt::LeftButton);
    });
    clicker.start(30);
    std::thread worker([&] {
        answer = ShowMessageDlg(u"Retry reading?", u"Retry", u"Cancel");
        done = true;
    });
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
