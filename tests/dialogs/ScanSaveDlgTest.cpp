// The saved-scan manager and the device fix dialog over an index made in a
// scratch data folder: rows only for saved scans whose data file exists,
// deleting the entry a row shows, refusals that keep the dialog open, and
// binding a saved scan to another device.
#include "CkCtrl/QtTestApp.h"
#include "DialogTestSupport.h"
#include "ScanSave/ScanSaveIndex.h"
#include "dialogs/DlgText.h"
#include "dialogs/ScanSaveDlg.h"
#include "support/TestSupport.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Fixture that points KV_DATA_DIR at its own scratch folder, so the save directory and index the
// dialogs use resolve inside it. The TempDir member is built before the constructor body runs, so
// setenv gets a real path. The destructor unsets the variable before that member is destroyed.
struct SavedScans {
    kvtest::TempDir dir{"savedlg"};
    SavedScans()
    {
        ::setenv("KV_DATA_DIR", dir.path().c_str(), 1);
        // A QApplication has to exist before any dialog is built, so the fixture sets it up first,
        // together with the test skin.
        kvtest::EnsureQtApp();
        kvtest::InstallTestSkin();
    }
    ~SavedScans() { ::unsetenv("KV_DATA_DIR"); }

    // An entry of a device with a small data file (none when named "").
    ScanSaveIdxEntry Add(const PartInfo& d, const std::u16string& date, const std::string& file)
    {
        // Value-initialised, so every field that the filler and the two assignments below leave
        // alone is zero in the index record.
        ScanSaveIdxEntry e{};
        FillEntryFromDevice(e, d, date, GetScanSaveDir() + "/" + file);
        e.partKind = d.kind;
        SetPackedText(e.sourcePath, sizeof e.sourcePath, d.sourcePath);
        // No data file is written for an empty name or for a name containing "gone". That leaves
        // an index entry without its file: "Save_gone.dat" gets an entry but no file.
        if (!file.empty() && file.find("gone") == std::string::npos)
            kvtest::WriteAll(GetScanSaveDir() + "/" + file,
                             std::vector<uint8_t>{'K', 'V', 'D', '3', 2, 0, 0, 0, 'a', 0, 7, 7});
        // EXPECT rather than ASSERT: a failed append is reported, but the entry is still returned
        // and the test carries on.
        EXPECT_TRUE(AppendScanSaveIdxEntry(e));
        return e;
    }
};

// Builds a whole-disk record whose name takes the path from its sixth character on, so "/dev/sdb"
// gives "Disk sdb". The path needs at least five characters or substr throws std::out_of_range.
// Both size fields get the same sector count.
PartInfo Disk(const std::u16string& path, uint64_t sectors)
{
    PartInfo d;
    d.kind = PART_KIND_DISK;
    d.name = u"Disk " + path.substr(5);
    d.diskName = u"USB stick";
    d.devicePath = path;
    d.deviceSectors = d.sectorCount = sectors;
    return d;
}

// The same record as Disk, but marked as a volume and with the path also used as its volume path.
PartInfo Volume(const std::u16string& path, uint64_t sectors)
{
    PartInfo v = Disk(path, sectors);
    v.kind = PART_KIND_VOLUME;
    v.volumePath = path;
    return v;
}

void SelectRow(CSkinListCtrl* list, int row)
{
    // ClearAndSelect with Rows replaces any earlier selection by the whole given row, so the
    // handler under test sees exactly that row.
    list->selectionModel()->select(list->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Two entries are written, then one byte is cut from the end of the index, which breaks the second
// entry. The dialog lists only the intact entry and reports the repair exactly once.
TEST(ScanSaveDlg, ADamagedIndexShowsItsWholeEntriesAndSaysSo)
{
    SavedScans s;
    const PartInfo stick = Disk(u"/dev/sdb", 1 << 22);
    s.Add(stick, u"2024-02-01 10:00:00", "Save_20240201_100000.dat");
    s.Add(stick, u"2024-03-01 10:00:00", "Save_20240301_100000.dat");
    fs::resize_file(GetScanSaveIdxPath(), fs::file_size(GetScanSaveIdxPath()) - 1);
    QStringList texts;
    // Records the text of each modal message and closes it with button 1, so the dialog's own
    // message boxes never block the test.
    kvtest::ModalHandler h([&](QDialog* d) {
        texts << kvtest::MessageText(d);
        kvtest::Press(1)(d);
    });
    CScanSaveDlg dlg({stick}, nullptr);
    EXPECT_EQ(dlg.RowCount(), 1);
    // Polls for the repair message for up to 60000 ms rather than expecting it to be there as soon
    // as the constructor returns.
    EXPECT_TRUE(kvtest::WaitUntil([&] { return !texts.isEmpty(); }, 60000));
    QTest::qWait(300); // no second message
    EXPECT_EQ(texts, QStringList{kv::Lang("ScanSaveIdxRepaired")});
}

// The first entry has no data file, so only the other two become rows. A row's number therefore
// differs from its entry's position in the index: row 0 shows entry 1.
TEST(ScanSaveDlg, RowsActOnTheEntriesTheyShow)
{
    SavedScans s;
    const PartInfo stick = Disk(u"/dev/sdb", 1 << 22);
    s.Add(stick, u"2024-01-01 10:00:00", "Save_gone.dat"); // data file missing
    s.Add(stick, u"2024-02-01 10:00:00", "Save_20240201_100000.dat");
    s.Add(stick, u"2024-03-01 10:00:00", "Save_20240301_100000.dat");
    CScanSaveDlg dlg({stick}, nullptr);
    ASSERT_EQ(dlg.RowCount(), 2);
    EXPECT_EQ(dlg.EntryOfRow(0), 1);
    // Every control of the dialog must carry an object name; on failure the unnamed ones are
    // printed.
    EXPECT_TRUE(kvtest::UnnamedControls(&dlg).empty()) << kvtest::UnnamedControls(&dlg);

    // Nothing selected: a message, nothing else.
    {
        QStringList texts;
        kvtest::ModalHandler h([&](QDialog* d) {
            texts << kvtest::MessageText(d);
            kvtest::Press(1)(d);
        });
        // With no row selected, OnDelete only shows the SelScanSave message.
        dlg.OnDelete();
        EXPECT_EQ(texts, QStringList{kv::Lang("SelScanSave")});
    }
    // Deleting the first row removes the second entry and its file.
    SelectRow(dlg.List(), 0);
    {
        // Button 1 answers the delete confirmation.
        kvtest::ModalHandler h(kvtest::Press(1));
        dlg.OnDelete();
    }
    EXPECT_FALSE(fs::exists(GetScanSaveDir() + "/Save_20240201_100000.dat"));
    ScanSaveIdxEntries left;
    ASSERT_TRUE(LoadScanSaveIdxEntries(left));
    // The fileless entry stays in the index, so two entries remain and the March entry moves up to
    // position 1.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(PackedText(left[1].dateText, sizeof left[1].dateText), u"2024-03-01 10:00:00");
    ASSERT_EQ(dlg.RowCount(), 1);
    // The fileless entry at position 0 is still hidden, so the only remaining row still maps to
    // entry 1.
    EXPECT_EQ(dlg.EntryOfRow(0), 1);

    // Loading it asks, then the dialog ends with that entry.
    SelectRow(dlg.List(), 0);
    {
        kvtest::ModalHandler h(kvtest::Press(1));
        dlg.OnLoad();
    }
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(PackedText(dlg.ChosenEntry().dateText, sizeof dlg.ChosenEntry().dateText), u"2024-03-01 10:00:00");
}

// Neither saved scan can be loaded. The first came from an image file that doesn't exist; the
// second came from /dev/sdc, which is not among the devices the dialog is given (only /dev/sdb).
// Each refusal shows its own message and leaves the dialog open.
TEST(ScanSaveDlg, MissingImageOrDeviceKeepsTheDialogOpen)
{
    SavedScans s;
    PartInfo image = Disk(u"/nowhere/stick.img", 1 << 20);
    image.kind = PART_KIND_IMAGE_FILE;
    image.sourcePath = image.devicePath;
    s.Add(image, u"2024-01-01 10:00:00", "Save_20240101_100000.dat");
    s.Add(Disk(u"/dev/sdc", 1 << 20), u"2024-01-02 10:00:00", "Save_20240102_100000.dat");
    CScanSaveDlg dlg({Disk(u"/dev/sdb", 1 << 20)}, nullptr);
    // Shown so that the isVisible check below proves the refusal didn't close it.
    dlg.show();
    const struct {
        int row;
        QString text;
    } cases[] = {{0, kv::LabelValue("LoadSSFNoLocal", QStringLiteral("/nowhere/stick.img"))},
                 {1, kv::Lang("LoadSSFNoDev")}};
    for (const auto& c : cases) {
        SelectRow(dlg.List(), c.row);
        QStringList texts;
        kvtest::ModalHandler h([&](QDialog* d) {
            texts << kvtest::MessageText(d);
            kvtest::Press(1)(d);
        });
        dlg.OnLoad();
        EXPECT_EQ(texts, QStringList{c.text});
        EXPECT_TRUE(dlg.isVisible());
    }
}

// The scan was saved for /dev/sdb, but only /dev/sdd is present, and the fix hook picks /dev/sdd.
// Afterwards the index entry points at that device, its data sits in a new file, and the old file
// is kept.
TEST(ScanSaveDlg, FixBindsTheSavedScanToTheChosenDevice)
{
    SavedScans s;
    const PartInfo before = Disk(u"/dev/sdb", 1 << 22), after = Disk(u"/dev/sdd", 1 << 22);
    s.Add(before, u"2024-01-01 10:00:00", "Save_20240101_100000.dat");
    CScanSaveDlg dlg({after}, nullptr);
    // Replacing the hook stands in for the interactive device choice. It checks that it receives
    // the saved entry, writes the chosen device into its out parameter and returns true to go
    // ahead.
    dlg.runFixDialog = [&](const ScanSaveIdxEntry& saved, PartInfo& device) {
        EXPECT_EQ(PackedText(saved.symLink, sizeof saved.symLink), u"/dev/sdb");
        device = after;
        return true;
    };
    SelectRow(dlg.List(), 0);
    {
        kvtest::ModalHandler h(kvtest::Press(1));
        dlg.OnFix();
    }
    ScanSaveIdxEntries entries;
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(PackedText(entries[0].symLink, sizeof entries[0].symLink), u"/dev/sdd");
    const std::string now = ScanSaveDataPath(entries[0]);
    EXPECT_NE(now, GetScanSaveDir() + "/Save_20240101_100000.dat");
    EXPECT_TRUE(fs::exists(now));
    EXPECT_TRUE(fs::exists(GetScanSaveDir() + "/Save_20240101_100000.dat")); // the old file stays
    size_t pos = 0;
    // The rewritten entry is found again when matched against the new device.
    EXPECT_TRUE(MatchScanSaveIdxEntry(entries, after, pos));
}

// Of the five records, the volume of 0x3FFFFF sectors is left out, while the one of exactly
// 0x400000 sectors is listed first. The three disks follow, giving four rows, so row 3 is
// /dev/sde.
TEST(FixSaveDataDlg, OffersBigVolumesThenDisksAndNeedsASelection)
{
    SavedScans s;
    ScanSaveIdxEntry saved{};
    FillEntryFromDevice(saved, Disk(u"/dev/sdb", 1 << 22), u"2024-01-01 10:00:00", "Save_1.dat");
    const PartInfoList records = {Volume(u"/dev/sda1", 0x3FFFFF), Volume(u"/dev/sda2", 0x400000),
                                  Disk(u"/dev/sda", 1ull << 30), Disk(u"/dev/sdc", 1ull << 24),
                                  Disk(u"/dev/sde", 1ull << 23)};
    CFixSaveDataDlg dlg(saved, records, nullptr);
    dlg.show();
    const QAbstractItemModel* model = dlg.List()->model();
    ASSERT_EQ(model->rowCount(), 4);
    // Column 2 holds the device path.
    EXPECT_EQ(model->index(0, 2).data().toString(), QStringLiteral("/dev/sda2"));
    EXPECT_TRUE(kvtest::UnnamedControls(&dlg).empty()) << kvtest::UnnamedControls(&dlg);
    {
        QStringList texts;
        kvtest::ModalHandler h([&](QDialog* d) {
            texts << kvtest::MessageText(d);
            kvtest::Press(1)(d);
        });
        // Without a selection, OnModify only shows FixSelectDevice and keeps the dialog open.
        dlg.OnModify();
        EXPECT_EQ(texts, QStringList{kv::Lang("FixSelectDevice")});
        EXPECT_TRUE(dlg.isVisible());
    }
    // The third disk.
    SelectRow(dlg.List(), 3);
    {
        kvtest::ModalHandler h(kvtest::Press(1));
        dlg.OnModify();
    }
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.ChosenDevice().devicePath, u"/dev/sde");
}

} // namespace
