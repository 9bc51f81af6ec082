/*
 * Holds the device page's rules that need no window: choosing a device-list kind and a scan
 * operation, spotting refused sizes and encrypted volumes, sizing the window for long lists, and
 * parsing the typed deep-scan ranges. The functions stand alone, except that ReadScanRanges parses
 * each field through ParseSectorField.
 */
#include "dialogs/ScanStartRules.h"

#include "device/DevEnum.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int DevListKindForMode(int mode, const WString& brand, bool showUsbDev)
{
    if (showUsbDev)
        return DEV_LIST_REMOVABLE;
    if (brand == u"Tavrel" || brand == u"Quinsor" || brand == u"Belvark")
        return DEV_LIST_ALL;
    // With no USB setting and no listed brand, the mode picks the list; RECOVERY_MODE_ALL_DEVICES
    // and unknown modes fall to DEV_LIST_ALL.
    switch (mode) {
    case RECOVERY_MODE_DEEP: return DEV_LIST_LETTERED_AND_DISKS;
    case RECOVERY_MODE_DELETED:
    case RECOVERY_MODE_FORMATTED:
    case RECOVERY_MODE_RECYCLE_BIN: return DEV_LIST_LETTERED;
    case RECOVERY_MODE_USB_CARD: return DEV_LIST_REMOVABLE;
    case RECOVERY_MODE_LOST_PARTITION: return DEV_LIST_UNLETTERED;
    default: return DEV_LIST_ALL;
    }
}

bool IsFileSystemUsable(const PartInfo& record)
{
    switch (record.fileSystem) {
    case FS_NTFS:
    case FS_FAT16:
    case FS_FAT32: return record.bootSector[13] != 0;
    case FS_EXFAT: return record.bootSector[109] != 0;
    default: return false;
    }
}

int ScanOperationFor(const PartInfo& record, int mode)
{
    if (record.kind == PART_KIND_IMAGE_FILE)
        return RECOVERY_MODE_DEEP;
    // Only volumes in the deleted-files and recycle-bin modes fall back to a deep scan; for
    // example, a volume in formatted mode keeps 3 whatever its file system.
    if (record.kind == PART_KIND_VOLUME && (mode == RECOVERY_MODE_DELETED || mode == RECOVERY_MODE_RECYCLE_BIN))
        return IsFileSystemUsable(record) ? mode : RECOVERY_MODE_DEEP;
    return mode;
}

bool IsImplausibleDeviceSize(const PartInfo& record)
{
    return record.deviceSectors == 0 || record.sectorCount == 0 ||
           (record.deviceSectors & ~uint64_t{0x3FFFFFFF}) > 0x2000000000000ull;
}

LockedVolume DetectLockedVolume(std::span<const uint8_t> s)
{
    static const uint8_t luks[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
    if (s.size() >= 11 && std::memcmp(s.data() + 3, "-FVE-FS-", 8) == 0)
        return LockedVolume::BitLocker;
    if (s.size() >= 6 && std::memcmp(s.data(), luks, 6) == 0)
        return LockedVolume::Luks;
    return LockedVolume::None;
}

LockedVolume CheckLockedVolume(const PartInfo& record, const RunState* stop)
{
    if (!record.isVolume)
        return LockedVolume::None;
    // A device that cannot be opened, or a failed read, gives None, so a volume is never refused
    // just because its first sector was unreadable.
    DevHandle dev;
    if (!record.OpenDevice(dev))
        return LockedVolume::None;
    dev.stop = stop;
    uint8_t sector[kSectorBytes];
    const int ok = dev.ReadSectors(sector, record.firstSector, 1);
    // The handle is closed before detection, which looks only at the copied sector.
    dev.Close();
    return ok ? DetectLockedVolume(sector) : LockedVolume::None;
}

DeviceFit FitDeviceRows(int disks, int partitions, int volumes, int width, int height)
{
    // Example: width 1200 gives 4 per row, so 5 disks, 2 partitions and 9 volumes take 2 + 1 + 3 =
    // 6 rows. That exceeds the 5 allowed below height 820, so the window is enlarged; more than 10
    // rows always maximises it.
    const int perRow = width >= 1312 ? 5 : width >= 1130 ? 4 : 3;
    const auto rowsOf = [perRow](int n) { return (n + perRow - 1) / perRow; };
    DeviceFit fit;
    fit.rows = rowsOf(disks) + rowsOf(partitions) + rowsOf(volumes);
    if (fit.rows > 10)
        fit.action = DeviceFit::Maximise;
    else if (fit.rows > (height >= 820 ? 6 : 5))
        fit.action = DeviceFit::Enlarge;
    return fit;
}

bool ParseSectorField(const std::u16string& text, uint64_t& value, std::u16string& unitText)
{
    value = 0;
    // value is zeroed first, so a refused field leaves 0, and empty text passes the digit test and
    // gives 0 with "0(GB)". Twelve digits cannot overflow uint64_t.
    if (text.size() > 12 || !std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return false;
    for (char16_t c : text)
        value = value * 10 + uint64_t(c - u'0');
    char buf[32];
    // Example: "4194304" gives 4194304 >> 21 = 2, so the unit text is "2(GB)".
    std::snprintf(buf, sizeof buf, "%u(GB)", text.size() <= 3 ? 0u : unsigned(value >> 21));
    unitText.assign(buf, buf + std::strlen(buf));
    return true;
}

const char* ScanRangeErrorKey(ScanRangeError error)
{
    switch (error) {
    case ScanRangeError::ScanStart: return "ScanLbaErr";
    case ScanRangeError::ScanSize: return "ScanSizeErr";
    case ScanRangeError::PriorityStart: return "PriorityLbaErr";
    case ScanRangeError::PrioritySize: return "PrioritySizeErr";
    default: return "";
    }
}

ScanRangeError ReadScanRanges(const ScanRangeInput& in, uint64_t deviceSectors, DeepScanParams& params)
{
    uint64_t s = 0, n = 0, p = 0, l = 0;
    std::u16string unit;
    if (!ParseSectorField(in.scanStart, s, unit))
        return ScanRangeError::ScanStart;
    // The scan size also needs at least five characters, so a valid but shorter number is refused
    // as ScanSize.
    if (!ParseSectorField(in.scanSize, n, unit) || in.scanSize.size() < 5)
        return ScanRangeError::ScanSize;
    if (!ParseSectorField(in.priorityStart, p, unit))
        return ScanRangeError::PriorityStart;
    if (!ParseSectorField(in.prioritySize, l, unit))
        return ScanRangeError::PrioritySize;
    // Reads past the device's end would fail as if the device had gone.
    if (deviceSectors != 0 && deviceSectors < kOpenEndedSectors) {
        if (s >= deviceSectors)
            return ScanRangeError::ScanStart;
        n = std::min(n, deviceSectors - s);
    }
    // Example with 1000 device sectors: start 900 and size 500 become size 100 with end 1000.
    // Priority start 50 is then raised to 900 and length 300 is cut to 100.
    const uint64_t e = s + n;
    p = std::clamp(p, s, e);
    l = std::min(l, e - p);
    params.scanFirstSector = s;
    params.scanSectorCount = n;
    params.priorityFirstSector = p;
    params.priorityLength = l;
    return ScanRangeError::None;
}
