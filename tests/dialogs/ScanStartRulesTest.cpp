// The device page's rules without windows: list kinds, scan operations,
// refused sizes, locked volumes, window growth, typed scan ranges, and the
// file-type choice with its partly checked groups.
#include "device/DevEnum.h"
#include "dialogs/FileFormatTree.h"
#include "dialogs/ScanStartRules.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds a 1000-sector record of the given kind and file system. It writes clusterByte into the
// boot sector at offset 109 for exFAT and at offset 13 otherwise. A clusterByte of 0 gives the "no
// cluster size" records used below.
PartInfo Record(int kind, int fs = FS_NONE, uint8_t clusterByte = 8)
{
    PartInfo p;
    p.kind = kind;
    p.fileSystem = fs;
    p.sectorCount = p.deviceSectors = 1000;
    p.bootSector[fs == FS_EXFAT ? 109 : 13] = clusterByte;
    return p;
}

} // namespace

// The brands "Tavrel" and "Belvark" widen the list to every device. The USB setting forces the
// removable list, even over such a brand. Brand names match exactly, so "tavrel" keeps the mode's
// own list.
TEST(ScanStartRules, ModeToListKindWithBrandAndUsbOverrides)
{
    struct Case {
        int mode;
        const char16_t* brand;
        bool usb;
        int kind;
    };
    const Case cases[] = {
        {RECOVERY_MODE_DEEP, u"Std", false, DEV_LIST_LETTERED_AND_DISKS},
        {RECOVERY_MODE_DELETED, u"Std", false, DEV_LIST_LETTERED},
        {RECOVERY_MODE_FORMATTED, u"Std", false, DEV_LIST_LETTERED},
        {RECOVERY_MODE_USB_CARD, u"Std", false, DEV_LIST_REMOVABLE},
        {RECOVERY_MODE_RECYCLE_BIN, u"Std", false, DEV_LIST_LETTERED},
        {RECOVERY_MODE_LOST_PARTITION, u"Std", false, DEV_LIST_UNLETTERED},
        {RECOVERY_MODE_ALL_DEVICES, u"Std", false, DEV_LIST_ALL},
        {RECOVERY_MODE_DELETED, u"Tavrel", false, DEV_LIST_ALL},
        {RECOVERY_MODE_LOST_PARTITION, u"Belvark", false, DEV_LIST_ALL},
        {RECOVERY_MODE_DEEP, u"Quinsor", true, DEV_LIST_REMOVABLE}, // the USB setting wins
        {RECOVERY_MODE_LOST_PARTITION, u"Std", true, DEV_LIST_REMOVABLE},
        {RECOVERY_MODE_DEEP, u"tavrel", false, DEV_LIST_LETTERED_AND_DISKS}, // exact brand only
    };
    for (const Case& c : cases)
        EXPECT_EQ(DevListKindForMode(c.mode, c.brand, c.usb), c.kind) << c.mode << " " << c.usb;
}

// Image files give operation 1 in both modes tried. A volume with a cluster size follows its file
// system and mode, but drops to 1 without one. A folder gives 7 regardless of cluster size. A
// volume without a file system gives 1 for deleted files but 3 for formatted ones.
TEST(ScanStartRules, ScanOperationOfAPickedSource)
{
    struct Case {
        PartInfo record;
        int mode, op;
    };
    const Case cases[] = {
        {Record(PART_KIND_IMAGE_FILE, FS_NTFS), RECOVERY_MODE_DELETED, 1},
        {Record(PART_KIND_IMAGE_FILE), RECOVERY_MODE_LOST_PARTITION, 1},
        {Record(PART_KIND_VOLUME, FS_NTFS), RECOVERY_MODE_DELETED, 2},
        {Record(PART_KIND_VOLUME, FS_FAT32), RECOVERY_MODE_RECYCLE_BIN, 5},
        {Record(PART_KIND_VOLUME, FS_EXFAT), RECOVERY_MODE_DELETED, 2},
        {Record(PART_KIND_VOLUME, FS_NTFS, 0), RECOVERY_MODE_DELETED, 1}, // no cluster size
        {Record(PART_KIND_VOLUME, FS_EXFAT, 0), RECOVERY_MODE_RECYCLE_BIN, 1},
        {Record(PART_KIND_VOLUME, FS_NONE), RECOVERY_MODE_DELETED, 1},
        {Record(PART_KIND_VOLUME, FS_NONE), RECOVERY_MODE_FORMATTED, 3},
        {Record(PART_KIND_PARTITION, FS_NONE), RECOVERY_MODE_DELETED, 2},
        {Record(PART_KIND_DISK), RECOVERY_MODE_USB_CARD, 4},
        {Record(PART_KIND_FOLDER, FS_NTFS, 0), RECOVERY_MODE_ALL_DEVICES, 7},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScanOperationFor(c.record, c.mode), c.op) << c.record.kind << " fs " << c.record.fileSystem;
}

TEST(ScanStartRules, ImplausibleSizes)
{
    PartInfo p = Record(PART_KIND_DISK);
    // The plain 1000-sector record passes; a zero in either sector count is refused.
    EXPECT_FALSE(IsImplausibleDeviceSize(p));
    p.sectorCount = 0;
    EXPECT_TRUE(IsImplausibleDeviceSize(p));
    p.sectorCount = 1000;
    p.deviceSectors = 0;
    EXPECT_TRUE(IsImplausibleDeviceSize(p));
    // Above 2^49 sectors once the low 30 bits are cleared; the unknown size
    // of 2^48 passes.
    p.deviceSectors = 0x2000000000000ull + 0x3FFFFFFF;
    // 0x2000000000000 is 2^49, and adding 0x3FFFFFFF touches only the low 30 bits. The cleared
    // value is exactly 2^49, which is not above the limit.
    EXPECT_FALSE(IsImplausibleDeviceSize(p));
    p.deviceSectors = 0x2000040000000ull;
    // 0x2000040000000 is 2^49 + 2^30. Bit 30 survives the clearing, so the value is above 2^49 and
    // refused.
    EXPECT_TRUE(IsImplausibleDeviceSize(p));
    p.deviceSectors = 0x1000000000000ull;
    EXPECT_FALSE(IsImplausibleDeviceSize(p));
}

TEST(ScanStartRules, LockedVolumesByTheirFirstSector)
{
    uint8_t s[512] = {};
    // An all-zero sector carries no mark.
    EXPECT_EQ(DetectLockedVolume(s), LockedVolume::None);
    // The BitLocker mark is looked for at offset 3.
    std::memcpy(s + 3, "-FVE-FS-", 8);
    EXPECT_EQ(DetectLockedVolume(s), LockedVolume::BitLocker);
    // Clearing the sector removes the BitLocker mark, so only the LUKS bytes at offset 0 remain.
    std::memset(s, 0, sizeof s);
    const uint8_t luks[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    std::memcpy(s, luks, 6);
    EXPECT_EQ(DetectLockedVolume(s), LockedVolume::Luks);
    // A 5-byte span is shorter than the 6-byte LUKS mark, so nothing is reported.
    EXPECT_EQ(DetectLockedVolume(std::span<const uint8_t>(s, 5)), LockedVolume::None); // too short to tell

    // Read from the volume's own first sector, read-only; only volumes.
    kvtest::TempDir dir{"locked"};
    const auto img = dir / "vol.img";
    std::vector<uint8_t> bytes(1 << 20, 0);
    // The mark goes at offset 3 of sector 4, counting 512-byte sectors.
    std::memcpy(bytes.data() + 4 * 512 + 3, "-FVE-FS-", 8);
    kvtest::WriteAll(img, bytes);
    PartInfo v = Record(PART_KIND_VOLUME);
    v.isVolume = 1;
    v.devicePath = kv::W(img.string());
    v.firstSector = 4;
    v.sectorCount = 100;
    // CheckLockedVolume reads the sector at firstSector from devicePath. Sector 4 has the mark,
    // while sector 0 is all zeros.
    EXPECT_EQ(CheckLockedVolume(v), LockedVolume::BitLocker);
    v.firstSector = 0;
    EXPECT_EQ(CheckLockedVolume(v), LockedVolume::None);
    v.firstSector = 4;
    v.isVolume = 0;
    // Records not flagged as volumes are not checked at all.
    EXPECT_EQ(CheckLockedVolume(v), LockedVolume::None);
    v.isVolume = 1;
    v.devicePath = kv::W((dir / "missing.img").string());
    // An unreadable path yields None rather than an error.
    EXPECT_EQ(CheckLockedVolume(v), LockedVolume::None);
}

// The expected rows equal the sum, over the groups, of each count divided by the devices per row
// and rounded up. For 4 disks, 10 partitions and 30 volumes at 3 per row, that is 2 + 4 + 10 = 16,
// which maximises. The same groups with 20 volumes at 4 per row give 1 + 3 + 5 = 9, which only
// enlarges.
TEST(ScanStartRules, MainWindowGrowsForLongLists)
{
    struct Case {
        int disks, partitions, volumes, w, h, rows;
        DeviceFit::Action action;
    };
    const Case cases[] = {
        {2, 0, 16, 1100, 700, 7, DeviceFit::Enlarge}, // 3 per row: 1 + 6 rows > 5
        {2, 0, 16, 1100, 820, 7, DeviceFit::Enlarge}, // > 6 at 820 high
        {2, 0, 12, 1100, 820, 5, DeviceFit::Keep},
        {2, 0, 16, 1130, 820, 5, DeviceFit::Keep},    // 4 per row
        {2, 0, 16, 1312, 700, 5, DeviceFit::Keep},    // 5 per row: 1 + 4 rows
        {4, 10, 20, 1130, 820, 9, DeviceFit::Enlarge},
        {4, 10, 30, 1100, 820, 16, DeviceFit::Maximise},
        {0, 0, 0, 800, 600, 0, DeviceFit::Keep},
    };
    for (const Case& c : cases) {
        const DeviceFit fit = FitDeviceRows(c.disks, c.partitions, c.volumes, c.w, c.h);
        EXPECT_EQ(fit.rows, c.rows) << c.volumes << " in " << c.w << "x" << c.h;
        EXPECT_EQ(fit.action, c.action) << c.volumes << " in " << c.w << "x" << c.h;
    }
}

// Empty text is valid and means 0. The unit text is the sector count divided by 2097152, rounded
// down: 4194304 gives 2 and 999999999999 gives 476837. Only digits are accepted, and at most 12 of
// them.
TEST(ScanStartRules, SectorFieldsAndUnitTexts)
{
    struct Case {
        const char16_t* text;
        bool valid;
        uint64_t value;
        const char16_t* unit;
    };
    const Case cases[] = {
        {u"", true, 0, u"0(GB)"},
        {u"999", true, 999, u"0(GB)"},
        {u"2097152", true, 2097152, u"1(GB)"},
        {u"4194304", true, 4194304, u"2(GB)"},
        {u"999999999999", true, 999999999999ull, u"476837(GB)"},
        {u"1000000000000", false, 0, u""}, // 13 characters
        {u"12a4", false, 0, u""},
        {u"-5", false, 0, u""},
        {u" 12", false, 0, u""},
    };
    for (const Case& c : cases) {
        // Preset to 7 so that the empty-text case proves 0 is written.
        uint64_t value = 7;
        std::u16string unit;
        EXPECT_EQ(ParseSectorField(c.text, value, unit), c.valid) << kv::U8(c.text);
        if (c.valid) {
            EXPECT_EQ(value, c.value) << kv::U8(c.text);
            EXPECT_EQ(unit, std::u16string(c.unit)) << kv::U8(c.text);
        }
    }
}

// Fields are read as scan start, scan size, priority start, then priority size, and the first bad
// one decides the error. The priority region is then moved into the scan region and cut to it. In
// the second case, 9000000 lies past the scan end 2097152 + 4194304 = 6291456, so it moves there
// with length 0. On a 200000-sector device, 150000 + 100000 is cut to 50000 sectors. With
// kOpenEndedSectors nothing is cut.
TEST(ScanStartRules, ScanRangesAreCheckedInOrderAndClamped)
{
    struct Case {
        ScanRangeInput in;
        uint64_t device;
        ScanRangeError error;
        uint64_t s, n, p, l;
    };
    const Case cases[] = {
        // The priority region moves and is cut into the scan region.
        {{u"2097152", u"4194304", u"0", u"10000000"}, 0, ScanRangeError::None, 2097152, 4194304, 2097152, 4194304},
        {{u"2097152", u"4194304", u"9000000", u"5"}, 0, ScanRangeError::None, 2097152, 4194304, 6291456, 0},
        {{u"0", u"10000", u"", u""}, 0, ScanRangeError::None, 0, 10000, 0, 0}, // empty priority: 0
        // Sizes of fewer than five characters are refused; five pass.
        {{u"0", u"9999", u"0", u"0"}, 0, ScanRangeError::ScanSize, 0, 0, 0, 0},
        {{u"0", u"", u"0", u"0"}, 0, ScanRangeError::ScanSize, 0, 0, 0, 0},
        {{u"x", u"9999", u"y", u"z"}, 0, ScanRangeError::ScanStart, 0, 0, 0, 0}, // the first failure counts
        {{u"0", u"10000", u"1e3", u"0"}, 0, ScanRangeError::PriorityStart, 0, 0, 0, 0},
        {{u"0", u"10000", u"0", u"1234567890123"}, 0, ScanRangeError::PrioritySize, 0, 0, 0, 0},
        // Against a device of 200000 sectors: the end is cut to the device,
        // a start at or past its end is refused.
        {{u"150000", u"100000", u"190000", u"50000"}, 200000, ScanRangeError::None, 150000, 50000, 190000, 10000},
        {{u"0", u"99999999", u"0", u"0"}, 200000, ScanRangeError::None, 0, 200000, 0, 0},
        {{u"200000", u"10000", u"0", u"0"}, 200000, ScanRangeError::ScanStart, 0, 0, 0, 0},
        {{u"199999", u"10000", u"0", u"0"}, 200000, ScanRangeError::None, 199999, 1, 199999, 0},
        {{u"0", u"99999999", u"0", u"0"}, kOpenEndedSectors, ScanRangeError::None, 0, 99999999, 0, 0},
    };
    for (const Case& c : cases) {
        DeepScanParams p;
        // Preset to 11 so that a refused input can be seen to leave the parameters untouched.
        p.scanFirstSector = 11;
        const ScanRangeError e = ReadScanRanges(c.in, c.device, p);
        EXPECT_EQ(e, c.error) << kv::U8(c.in.scanStart) << " " << kv::U8(c.in.scanSize);
        if (e != ScanRangeError::None) {
            EXPECT_EQ(uint64_t{p.scanFirstSector}, 11u); // nothing written
            continue;
        }
        EXPECT_EQ(uint64_t{p.scanFirstSector}, c.s);
        EXPECT_EQ(uint64_t{p.scanSectorCount}, c.n);
        EXPECT_EQ(uint64_t{p.priorityFirstSector}, c.p);
        EXPECT_EQ(uint64_t{p.priorityLength}, c.l);
    }
    // Each error maps to the language key of its message.
    EXPECT_STREQ(ScanRangeErrorKey(ScanRangeError::ScanStart), "ScanLbaErr");
    EXPECT_STREQ(ScanRangeErrorKey(ScanRangeError::ScanSize), "ScanSizeErr");
    EXPECT_STREQ(ScanRangeErrorKey(ScanRangeError::PriorityStart), "PriorityLbaErr");
    EXPECT_STREQ(ScanRangeErrorKey(ScanRangeError::PrioritySize), "PrioritySizeErr");
}

// FileTypeChoice works on its own copy of the selections: Load takes them from the global
// catalogue and Store writes them back. States are 0 unchecked, 1 checked, 2 partly checked, and
// -1 for an id outside the tables. Because Store changes the global catalogue, the test ends by
// checking the photo types and group again and storing them.
TEST(FileTypeChoice, GroupsFollowTheirTypes)
{
    InitFileFormats();
    FileTypeChoice c;
    c.Load();
    const int group = CATEGORY_PHOTO;
    const std::vector<int32_t> types = g_FileCategories[group].typeIds;
    ASSERT_GE(types.size(), 2u);
    // After InitFileFormats, the photo group starts fully checked.
    EXPECT_EQ(c.GroupState(group), 1);

    // Unchecking one type makes the group partly checked; checking the
    // partly checked group checks every type; checking a checked group
    // unchecks them all.
    c.ToggleType(types[0]);
    EXPECT_EQ(c.TypeState(types[0]), 0);
    EXPECT_EQ(c.GroupState(group), 2);
    c.ToggleGroup(group);
    EXPECT_EQ(c.GroupState(group), 1);
    EXPECT_EQ(c.TypeState(types[0]), 1);
    c.ToggleGroup(group);
    for (int32_t t : types)
        EXPECT_EQ(c.TypeState(t), 0);
    EXPECT_EQ(c.GroupState(group), 0);
    // One type of an unchecked group: partly; all of them: checked.
    c.ToggleType(types[1]);
    EXPECT_EQ(c.GroupState(group), 2);
    for (int32_t t : types)
        if (t != types[1])
            c.ToggleType(t);
    EXPECT_EQ(c.GroupState(group), 1);
    // Unchecking the last checked type of a group turns it unchecked.
    c.ToggleGroup(group);
    c.ToggleType(types[0]);
    c.ToggleType(types[0]);
    EXPECT_EQ(c.GroupState(group), 0);

    // Ids outside the tables are refused, never read.
    EXPECT_EQ(c.GroupState(5), -1);
    EXPECT_EQ(c.GroupState(13), -1);
    EXPECT_EQ(c.ComputeGroupState(-1), -1);
    EXPECT_EQ(c.TypeState(35), -1);
    EXPECT_EQ(c.TypeState(177), -1);
    EXPECT_FALSE(c.SetTypeState(200, 1));
    // These calls with unknown ids have to return without touching the tables.
    c.ToggleType(300);
    c.ToggleGroup(99);

    // A group without types counts as checked.
    FileTypeChoice empty;
    empty.Load();
    // Picks the last category from CATEGORY_DOCUMENT to CATEGORY_OTHER that has no types; if there
    // is none, the check is skipped.
    int emptyGroup = 0;
    for (int g = CATEGORY_DOCUMENT; g <= CATEGORY_OTHER; ++g)
        if (g_FileCategories[size_t(g)].typeIds.empty())
            emptyGroup = g;
    if (emptyGroup) {
        empty.SetGroupState(emptyGroup, 0);
        // The stored 0 is ignored when recomputing: with no types to look at, the group comes out
        // as checked.
        EXPECT_EQ(empty.ComputeGroupState(emptyGroup), 1);
    }

    // Nothing reaches the catalogue before Store.
    EXPECT_EQ(g_FileTypes[size_t(types[0])].selected.get(), 1);
    c.Store();
    // After Store, the catalogue holds c's final state: types[1] and the photo group are
    // unchecked.
    EXPECT_EQ(g_FileTypes[size_t(types[1])].selected.get(), 0);
    EXPECT_EQ(g_FileCategories[group].selected.get(), 0);
    // A fresh choice checks every photo type and the group again and stores them, returning the
    // catalogue to its starting state for later tests.
    FileTypeChoice back;
    back.Load();
    for (int32_t t : types)
        back.SetTypeState(t, 1);
    back.SetGroupState(group, 1);
    back.Store();
}
