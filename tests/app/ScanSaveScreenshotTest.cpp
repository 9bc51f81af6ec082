// The saved-scan manager and the device fix dialog with the real skin, over
// an index of two saved scans in a scratch data folder, as PNG files.
#include "RealSkin.h"

#include "ScanSave/ScanSaveIndex.h"
#include "dialogs/DialogTestSupport.h"
#include "dialogs/DlgText.h"
#include "dialogs/MessageDlg.h"
#include "dialogs/ScanSaveDlg.h"
#include "CkCtrl/QtTestApp.h"
#include "support/TestSupport.h"

#include <QItemSelectionModel>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Saved scans of a USB stick, in a scratch data folder.
struct SavedScanScene {
    SavedScanScene()
    {
        env.Set("KV_DATA_DIR", data.path().string());
        stick.kind = PART_KIND_DISK;
        stick.name = u"SanDisk Cruzer Blade";
        stick.diskName = u"USB stick";
        stick.devicePath = u"/dev/sdb";
        stick.deviceSectors = stick.sectorCount = 30031872;
    }
    kvtest::TempDir data{"shots"};
    kvtest::ScopedEnv env;
    PartInfo stick;
};

} // namespace

TEST(Screenshots, SavedScanManagerAndFixDialog)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    SavedScanScene scene;
    const PartInfo& stick = scene.stick;
    PartInfo volume = stick;
    volume.kind = PART_KIND_VOLUME;
    volume.name = u"PHOTOS (sdb1 FAT32)";
    volume.devicePath = volume.volumePath = u"/dev/sdb1";
    volume.firstSector = 2048;
    volume.sectorCount = 30029824;
    struct Saved {
        const char16_t* date;
        const char* file;
        int scanOp;
        const char16_t *share, *rate;
    };
    for (const Saved& s : {Saved{u"2024-05-02 18:40:12", "Save_20240502_184012.dat", 1, u"42%", u"100%"},
                           Saved{u"2024-05-03 09:15:55", "Save_20240503_091555.dat", 4, u"100%", u"97%"}}) {
        ScanSaveIdxEntry e{};
        FillEntryFromDevice(e, stick, s.date, GetScanSaveDir() + "/" + s.file);
        e.scanOp = s.scanOp;
        e.partKind = PART_KIND_DISK;
        SetPackedText(e.scannedShare, sizeof e.scannedShare, s.share);
        SetPackedText(e.readRate, sizeof e.readRate, s.rate);
        kvtest::WriteAll(GetScanSaveDir() + "/" + s.file, std::vector<uint8_t>{'K', 'V', 'D', '3', 0, 0, 0, 0});
        ASSERT_TRUE(AppendScanSaveIdxEntry(e));
    }
    CScanSaveDlg manager({stick, volume}, nullptr);
    manager.show();
    manager.List()->selectionModel()->select(manager.List()->model()->index(1, 0),
                                             QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_TRUE(manager.grab().toImage().save(ShotDir() + QStringLiteral("/saved-scan-manager.png")));

    ScanSaveIdxEntries entries;
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    CFixSaveDataDlg fix(entries[0], {volume, stick}, nullptr);
    fix.show();
    EXPECT_TRUE(fix.grab().toImage().save(ShotDir() + QStringLiteral("/saved-scan-fix.png")));
}

// The manager opened as the program opens it, modal, over an index one byte
// short: the notice that it was repaired comes up over it with the real
// skin, a screen reader can read it, and Enter on its focused button, then
// Esc on the manager, close both.
TEST(Screenshots, RepairedSavedScanListIsSaidOverTheManager)
{
    if (!LoadRealSkin())
        GTEST_SKIP() << "no built Recovery.dat in KV_BIN_DIR";
    SavedScanScene scene;
    const PartInfo& stick = scene.stick;
    for (const char* file : {"Save_20240502_184012.dat", "Save_20240503_091555.dat"}) {
        ScanSaveIdxEntry e{};
        FillEntryFromDevice(e, stick, u"2024-05-02 18:40:12", GetScanSaveDir() + "/" + file);
        kvtest::WriteAll(GetScanSaveDir() + "/" + file, std::vector<uint8_t>{'K', 'V', 'D', '3', 0, 0, 0, 0});
        ASSERT_TRUE(AppendScanSaveIdxEntry(e));
    }
    std::filesystem::resize_file(GetScanSaveIdxPath(), std::filesystem::file_size(GetScanSaveIdxPath()) - 1);

    QString notice, missing, unnamed;
    bool buttonFocused = false;
    int rows = -1;
    kvtest::KeyDriver driver([&](QDialog* dlg) {
        if (auto* box = qobject_cast<CMessageDlg*>(dlg)) {
            notice = box->Text();
            buttonFocused = box->focusWidget() == box->SecondButton(); // a notice's one button
            missing = QString::fromStdString(kvtest::TextsMissingFromAccessibleTree(box));
            unnamed = QString::fromStdString(kvtest::UnnamedControls(box));
            EXPECT_TRUE(box->grab().toImage().save(ShotDir() + QStringLiteral("/saved-scan-list-repaired.png")));
            kvtest::WindowKey(box, Qt::Key_Return);
        } else if (auto* manager = qobject_cast<CScanSaveDlg*>(dlg)) {
            rows = manager->RowCount();
            kvtest::WindowKey(manager, Qt::Key_Escape);
        } else {
            dlg->reject();
        }
    });
    CScanSaveDlg manager({stick}, nullptr);
    EXPECT_EQ(manager.exec(), QDialog::Rejected);
    EXPECT_FALSE(driver.timedOut);
    EXPECT_EQ(driver.seen.join(QLatin1Char(' ')).toStdString(), "CMessageDlg CScanSaveDlg");
    EXPECT_EQ(notice, kv::Lang("ScanSaveIdxRepaired"));
    EXPECT_TRUE(buttonFocused);
    EXPECT_EQ(missing, QString());
    EXPECT_EQ(unnamed, QString());
    EXPECT_EQ(rows, 1);
}
