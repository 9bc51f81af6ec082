#include "Base/WorkerRegistry.h"
#include "CkCtrl/QtTestApp.h"
#include "dialogs/ProgressDlg.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

TEST(ProgressDlg, EndsAbout200msAfterTheWorkerFinishes)
{
    kvtest::InstallTestSkin();
    for (int32_t result : {RUN_STATE_DONE, RUN_STATE_STOP}) {
        auto word = MakeRunState();
        ASSERT_EQ(CreateProgressDlg(word, nullptr), 1);
        EXPECT_EQ(CreateProgressDlg(word, nullptr), 0); // one at a time
        QElapsedTimer clock;
        clock.start();
        std::thread worker([word, result] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            word->store(result);
        });
        const int ok = RunProgressDlg();
        const qint64 ms = clock.elapsed();
        worker.join();
        EXPECT_EQ(ok, result == RUN_STATE_DONE ? 1 : 0);
        // The first tick after 150 ms comes at 200 ms; the end 200 ms later
        // (the upper bound only shows it does not wait on, also on a busy
        // machine).
        EXPECT_GE(ms, 350);
        EXPECT_LT(ms, 10000);
        EXPECT_EQ(g_ProgressDlg, nullptr);
    }
}

TEST(ProgressDlg, StopWritesTwoAndOutlivingWorkersWriteSafely)
{
    kvtest::InstallTestSkin();
    auto word = MakeRunState();
    ASSERT_EQ(CreateProgressDlg(word, nullptr), 1);
    ProgressInfo rec{};
    rec.phase = PHASE_COPY;
    ASSERT_EQ(PostProgress(rec), 1);
    g_ProgressDlg->OnTimer(); // arranges for the copy phase: Stop shows
    QTimer::singleShot(50, [] {
        ASSERT_TRUE(g_ProgressDlg);
        QTest::mouseClick(g_ProgressDlg->StopButton(), Qt::LeftButton);
        EXPECT_FALSE(g_ProgressDlg->StopButton()->isEnabled());
        EXPECT_FALSE(g_ProgressDlg->PauseButton()->isEnabled());
    });
    // A worker that ignores the stop and finishes late.
    std::thread late([word] {
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        word->store(RUN_STATE_DONE);
    });
    EXPECT_EQ(RunProgressDlg(), 0);
    word.reset(); // the caller is gone; the worker's reference keeps the word alive
    late.join();
}

TEST(ProgressDlg, RecordsByPhase)
{
    kvtest::InstallTestSkin();
    auto word = MakeRunState();
    CProgressDlg dlg(word);
    ProgressInfo copy{};
    copy.phase = PHASE_COPY;
    copy.copy.bytesTotal = 512 * 1024; // below 1 MB: the bar stays
    copy.copy.bytesDone = 256 * 1024;
    copy.copy.filesTotal = 3;
    copy.copy.filesDone = 1;
    const char16_t name[] = u"photo.jpg";
    std::memcpy(copy.copy.currentName, name, sizeof name);
    dlg.ShowRecord(copy);
    EXPECT_EQ(dlg.PhaseShown(), PHASE_COPY);
    EXPECT_TRUE(dlg.Bar()->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.Bar()->value(), 0);
    EXPECT_EQ(dlg.Line(0)->Text(), QStringLiteral("photo.jpg"));
    EXPECT_EQ(dlg.Line(1)->Text(), QStringLiteral("TotalCopyData(MB):  0 / 0"));
    EXPECT_EQ(dlg.Line(2)->Text(), QStringLiteral("NumberOfFiles:  1 / 3"));
    EXPECT_EQ(dlg.Caption(), QStringLiteral("WaitRecoverData"));
    EXPECT_EQ(dlg.Line(0)->geometry(), QRect(17, 70, 411, 20));

    ProgressInfo scan{};
    scan.phase = PHASE_DEEP_SCAN;
    scan.deepScan.sectorsTotal = 2048; // too small: the bar keeps its value
    scan.deepScan.sectorsDone = 4096;
    dlg.Bar()->setValue(7);
    dlg.ShowRecord(scan);
    EXPECT_EQ(dlg.Bar()->value(), 7);
    scan.deepScan.sectorsTotal = 2048 * 10;
    scan.deepScan.sectorsDone = 2048 * 15; // clamped to the total
    dlg.ShowRecord(scan);
    EXPECT_EQ(dlg.Bar()->value(), 100);

    ProgressInfo msg{};
    msg.phase = PHASE_MESSAGE;
    std::memcpy(msg.message.caption, u"Cap", 8);
    std::memcpy(msg.message.text, u"Text", 10);
    dlg.ShowRecord(msg);
    EXPECT_EQ(dlg.Caption(), QStringLiteral("WaitScanData")); // unchanged
    EXPECT_FALSE(dlg.Bar()->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.Line(1)->Text(), QStringLiteral("Text"));
    EXPECT_EQ(dlg.Line(2)->Text(), QString());
    EXPECT_EQ(dlg.TitleLabel()->Text(), QStringLiteral("Cap"));
    EXPECT_FALSE(dlg.TitleLabel()->isVisibleTo(&dlg));
    EXPECT_EQ(dlg.Line(0)->geometry(), QRect(17, 45, 411, 20));

    // Escape asks for a stop and does not end the dialog by itself.
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(word->load(), int32_t(RUN_STATE_STOP));
    EXPECT_TRUE(dlg.isVisible());
}
