// The saved-scan index: its validity rule, the shares it shows, deleting
// only inside the saved-scan folder, the newest saved scan of a device, and
// relabelled copies of data files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ScanFixture.h"
#include "ScanSave/ScanSaveIndex.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Points KV_DATA_DIR at a fresh temporary folder for the object's lifetime and unsets it on
// destruction; each test builds one before any index or data file is touched.
struct Folder {
    kvtest::TempDir dir{"index"};
    // The dir member is built before this body runs, so its path exists when it is exported; on
    // destruction the body unsets the variable before the folder goes.
    Folder() { ::setenv("KV_DATA_DIR", dir.path().c_str(), 1); }
    ~Folder() { ::unsetenv("KV_DATA_DIR"); }
};

PartInfo Device(const std::u16string& name, const std::u16string& path, uint64_t sectors)
{
    PartInfo d;
    d.name = name;
    d.diskName = u"USB stick";
    d.devicePath = path;
    // One count for both the device and its own sectors makes this a whole-disk description.
    d.deviceSectors = d.sectorCount = sectors;
    d.kind = PART_KIND_DISK;
    return d;
}

ScanSaveIdxEntry EntryOf(const PartInfo& d, const std::u16string& date, const std::string& dataFile)
{
    // Value-initialised, so any byte FillEntryFromDevice does not write stays zero and whole
    // entries can be compared bytewise.
    ScanSaveIdxEntry e{};
    FillEntryFromDevice(e, d, date, dataFile);
    return e;
}

// A data file of the saved-scan folder with some bytes.
std::string DataFile(const std::string& name)
{
    const std::string path = GetScanSaveDir() + "/" + name;
    kvtest::WriteAll(path, std::vector<uint8_t>{'K', 'V', 'D', '3', 2, 0, 0, 0, 'a', 0, 1, 2, 3});
    // The full path is what the entries store and what the delete and lookup tests compare
    // against.
    return path;
}

TEST(ScanSaveIndex, OnlyWholeEntriesMakeAValidIndex)
{
    Folder f;
    ScanSaveIdxEntries entries;
    EXPECT_FALSE(LoadScanSaveIdxEntries(entries)); // missing
    // A file holding only the 8-byte header is a valid, empty index; the repair test's size check
    // of 8 plus whole entries fixes that header length.
    kvtest::WriteAll(GetScanSaveIdxPath(), std::vector<uint8_t>{'K', 'V', 'I', 'D', 'X', '2', 0, 9});
    ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
    EXPECT_TRUE(entries.empty());
    // 2187 bytes: treated as missing, not appended to, not repaired.
    std::vector<uint8_t> odd(2187, 0);
    kvtest::WriteAll(GetScanSaveIdxPath(), odd);
    // 2187 minus the 8-byte header leaves 2179 bytes, one short of a 2180-byte entry, so the file
    // is no whole number of entries and is refused.
    EXPECT_FALSE(LoadScanSaveIdxEntries(entries));
    // Appending to an index that does not load fails, and the size check after it shows the file
    // was neither extended nor rewritten.
    EXPECT_FALSE(AppendScanSaveIdxEntry(EntryOf(Device(u"a", u"/dev/sdb", 100), u"2024-01-01 00:00:00", "x")));
    EXPECT_EQ(fs::file_size(GetScanSaveIdxPath()), 2187u);
}

TEST(ScanSaveIndex, ADamagedIndexIsWrittenAgainWithItsWholeEntries)
{
    Folder f;
    EXPECT_FALSE(RepairScanSaveIdxFile()); // missing: nothing to repair
    const PartInfo stick = Device(u"stick", u"/dev/sdb", 100);
    for (const char16_t* date : {u"2024-01-01 00:00:00", u"2024-02-01 00:00:00", u"2024-03-01 00:00:00"})
        ASSERT_TRUE(AppendScanSaveIdxEntry(EntryOf(stick, date, DataFile("Save_x.dat"))));
    // Repair returns true only when it rewrote the file, so a valid index gives false.
    EXPECT_FALSE(RepairScanSaveIdxFile()); // valid: left alone
    const std::vector<uint8_t> whole = kvtest::ReadAll(GetScanSaveIdxPath());
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t kept;
    };
    // Each case starts from the valid three-entry bytes: one byte cut breaks the last entry and
    // keeps 2, 100 extra bytes are less than an entry and keep all 3, and 5 bytes do not hold the
    // header, leaving 0.
    const Case cases[] = {
        {"one byte short", std::vector<uint8_t>(whole.begin(), whole.end() - 1), 2},
        {"bytes added", [&] {
             std::vector<uint8_t> b = whole;
             b.insert(b.end(), 100, 0xEE);
             return b;
         }(),
         3},
        {"shorter than its header", std::vector<uint8_t>(whole.begin(), whole.begin() + 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::WriteAll(GetScanSaveIdxPath(), c.bytes);
        ASSERT_TRUE(RepairScanSaveIdxFile());
        // The rewritten file is the header plus whole entries, e.g. 8 + 2 × 2180 = 4368 bytes in
        // the cut case.
        EXPECT_EQ(fs::file_size(GetScanSaveIdxPath()), 8 + c.kept * sizeof(ScanSaveIdxEntry));
        ScanSaveIdxEntries entries;
        ASSERT_TRUE(LoadScanSaveIdxEntries(entries));
        ASSERT_EQ(entries.size(), c.kept);
        if (c.kept) {
            // Kept entries are the leading ones in their original order, so the January entry
            // stays first.
            EXPECT_EQ(PackedText(entries[0].dateText, sizeof entries[0].dateText), u"2024-01-01 00:00:00");
        }
        EXPECT_FALSE(RepairScanSaveIdxFile()); // once
        // Appending works again once repaired; the next case overwrites the index with its own
        // bytes, so this entry does not carry over.
        EXPECT_TRUE(AppendScanSaveIdxEntry(EntryOf(stick, u"2024-04-01 00:00:00", "Save_y.dat")));
    }
}

TEST(ScanSaveIndex, ScannedShareAndReadRate)
{
    // Five block states; the cases show 2 counting as scanned while 1 and 0 do not, each state
    // covering 16384 of the start-to-end range.
    const uint8_t map[] = {2, 2, 2, 1, 0};
    struct Share {
        const uint8_t* map;
        uint64_t start, end;
        uint32_t percent;
    };
    for (const Share& s : {Share{map, 0, 3 * 16384, 100}, Share{map + 1, 0, 3 * 16384, 66},
                           Share{map, 16384, 16384, 0}, Share{nullptr, 0, 16384, 100}, Share{map, 0, 10 * 16384, 30}})
        EXPECT_EQ(FormatScannedPercent(s.map, s.map ? 5 - (s.map - map) : 0, s.start, s.end), s.percent);
    // A zero total gives 100 rather than a division by zero.
    EXPECT_EQ(ReadSuccessPercent(0, 0), 100u);
    EXPECT_EQ(ReadSuccessPercent(3, 1), 66u);
    EXPECT_EQ(ReadSuccessPercent(3, 4), 100u);
}

TEST(ScanSaveIndex, DeleteRemovesOnlyFilesOfTheSavedScanFolder)
{
    Folder f;
    kvtest::TempDir elsewhere("outside");
    const PartInfo d = Device(u"Stick", u"/dev/sdb", 1 << 20);
    const std::string a = DataFile("Save_20240101_000000.dat"), b = DataFile("Save_20240102_000000.dat");
    // An edited index naming a file outside the folder, and one naming a
    // file that is no saved scan.
    const std::string outside = (elsewhere / "Save_20240103_000000.dat").string();
    kvtest::WriteAll(outside, std::vector<uint8_t>{1});
    const std::string notSave = GetScanSaveDir() + "/notes.dat";
    kvtest::WriteAll(notSave, std::vector<uint8_t>{1});
    // Written in this order, so the indexes are 0 for a, 1 for b, 2 for outside and 3 for notes.
    ASSERT_TRUE(WriteScanSaveIdxFile({EntryOf(d, u"2024-01-01 00:00:00", a), EntryOf(d, u"2024-01-02 00:00:00", b),
                                      EntryOf(d, u"2024-01-03 00:00:00", outside),
                                      EntryOf(d, u"2024-01-04 00:00:00", notSave)}));

    // notes.dat lies in the folder but its name is no saved-scan name, so the entry is refused and
    // the file kept.
    EXPECT_FALSE(DeleteScanSaveIdxEntry(3));
    EXPECT_TRUE(fs::exists(notSave));
    // With four entries only 0 to 3 are valid.
    EXPECT_FALSE(DeleteScanSaveIdxEntry(4)); // no such entry
    // The outside entry's name is looked up inside the folder: the file
    // elsewhere stays.
    ASSERT_TRUE(DeleteScanSaveIdxEntry(2));
    EXPECT_TRUE(fs::exists(outside));
    // Removing entry 2 moved notes.dat to index 2, so index 0 still means a.
    ASSERT_TRUE(DeleteScanSaveIdxEntry(0));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    ScanSaveIdxEntries left;
    ASSERT_TRUE(LoadScanSaveIdxEntries(left));
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(PackedText(left[0].dateText, sizeof left[0].dateText), u"2024-01-02 00:00:00");
    // The header plus two 2180-byte entries.
    EXPECT_EQ(fs::file_size(GetScanSaveIdxPath()), 8u + 2 * 2180);
}

TEST(ScanSaveIndex, TheNewestSavedScanOfTheSameDeviceIsOffered)
{
    Folder f;
    const PartInfo stick = Device(u"Stick", u"/dev/sdb", 1 << 20);
    const std::string older = DataFile("Save_20240101_000000.dat"), newer = DataFile("Save_20240301_000000.dat"),
                      other = DataFile("Save_20240401_000000.dat");
    PartInfo sameNameOtherSize = stick;
    // Same name and path but twice the sectors, and the newest date of all; the lookup passes it
    // over as another device.
    sameNameOtherSize.deviceSectors = 1 << 21;
    ASSERT_TRUE(AppendScanSaveIdxEntry(EntryOf(stick, u"2024-01-01 00:00:00", older)));
    ASSERT_TRUE(AppendScanSaveIdxEntry(EntryOf(stick, u"2024-03-01 00:00:00", newer)));
    ASSERT_TRUE(AppendScanSaveIdxEntry(EntryOf(sameNameOtherSize, u"2024-04-01 00:00:00", other)));

    scantest::ScriptedHost host;
    // The scripted host answers yes to the UseSaveData question.
    host.answer = 1;
    kvtest::ScopedSettings settings;
    scantest::LoadKeyTexts(settings, {u"UseSaveData"});
    PartInfo probe = stick;
    probe.name = u"STICK"; // letter case is ignored
    std::string path;
    ASSERT_TRUE(FindScanSaveForDevice(probe, path));
    // Of the two matching entries the March one wins over January.
    EXPECT_EQ(path, newer);
    host.answer = 0;
    EXPECT_FALSE(FindScanSaveForDevice(probe, path));
    // A saved-scan source carries its own file: no question.
    probe.savedScanPath = u"/x/Save_1.dat";
    ASSERT_TRUE(FindScanSaveForDevice(probe, path));
    EXPECT_EQ(path, "/x/Save_1.dat");
    // Only the first two lookups asked; the one carrying its own path asked nothing.
    EXPECT_EQ(host.Texts().size(), 2u);
}

TEST(ScanSaveIndex, RelabelledCopyKeepsEverythingButTheDescription)
{
    Folder f;
    const std::string source = GetScanSaveDir() + "/Save_20240101_000000.dat";
    // 9,000,000 bytes follow the description, so the copy spans several pieces and must still
    // match byte for byte.
    const std::vector<uint8_t> rest = kvtest::PatternBytes(9000000, 3); // more than one copy piece
    std::vector<uint8_t> bytes;
    // The version stays: a file that must end with its checksum (here one
    // that lost it) still must.
    for (const uint8_t version : {'3', '4'}) {
        bytes = {'K', 'V', 'D', version, 4, 0, 0, 0, 'o', 0, 'l', 0};
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        kvtest::WriteAll(source, bytes);
        const std::string target = GetScanSaveDir() + "/Save_20240102_000000.dat";
        ASSERT_TRUE(RelabelScanSaveFile(source, target, u"new"));
        // Only the description and the field before it change, from 4 to 6, the byte lengths of
        // the two- and three-character UTF-16 texts; the version byte and the rest are copied as
        // they were.
        std::vector<uint8_t> expected = {'K', 'V', 'D', version, 6, 0, 0, 0, 'n', 0, 'e', 0, 'w', 0};
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(kvtest::ReadAll(target), expected) << version;
        // A relabel never modifies its source.
        EXPECT_EQ(kvtest::ReadAll(source), bytes);
    }

    // Refused before anything is written: another file, a description
    // beyond the file's end, the source itself as target.
    const std::string bad = GetScanSaveDir() + "/Save_bad.dat", out = GetScanSaveDir() + "/Save_out.dat";
    kvtest::WriteAll(bad, std::vector<uint8_t>{'P', 'K', 3, 4, 0, 0, 0, 0});
    EXPECT_FALSE(RelabelScanSaveFile(bad, out, u"x"));
    // A length of 200 with a single byte after it runs past the file's end.
    kvtest::WriteAll(bad, std::vector<uint8_t>{'K', 'V', 'D', '3', 200, 0, 0, 0, 1});
    EXPECT_FALSE(RelabelScanSaveFile(bad, out, u"x"));
    // Neither refusal created the target.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(RelabelScanSaveFile(source, source, u"x"));
    // The source still holds the bytes of the last loop pass, so the self-target call left it
    // untouched.
    EXPECT_EQ(kvtest::ReadAll(source), bytes);
}

} // namespace
