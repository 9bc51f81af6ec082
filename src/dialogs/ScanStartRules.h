// The decisions of the device page that need no window: which devices a
// recovery mode lists, which scan operation a chosen source gets, which
// sizes are refused, whether a volume is locked by encryption, how the
// main window grows for long lists, and the scan range a user typed.
#pragma once

#include "device/PartInfo.h"
#include "scan/core/ScanTypes.h"

#include <cstdint>
#include <span>
#include <string>

// The mode chosen on a menu page; the device page keeps it.
enum RecoveryMode : int {
    RECOVERY_MODE_DEEP = 1,
    RECOVERY_MODE_DELETED = 2,
    RECOVERY_MODE_FORMATTED = 3,
    RECOVERY_MODE_USB_CARD = 4,
    RECOVERY_MODE_RECYCLE_BIN = 5,
    RECOVERY_MODE_LOST_PARTITION = 6,
    RECOVERY_MODE_ALL_DEVICES = 7,
};

// The device-list kind (FilterDevList) of a mode. Three brands list every
// device; the setting ShowUsbDev "1" lists removable devices in every mode
// and wins over the brands.
int DevListKindForMode(int mode, const WString& brand, bool showUsbDev);

// A volume's file system is usable when its boot-sector copy says how large
// its clusters are (byte 13 of NTFS, FAT16 and FAT32, byte 109 of exFAT).
bool IsFileSystemUsable(const PartInfo& record);

// The scan operation a picked source gets in a mode: an image file is
// always scanned whole (1); a volume in the deleted-files and recycle-bin
// modes keeps the mode only when its file system is usable.
int ScanOperationFor(const PartInfo& record, int mode);

// Zero sectors, or a disk size (low 30 bits cleared) above 2^49 sectors.
bool IsImplausibleDeviceSize(const PartInfo& record);

// Encryption whose sectors cannot be recovered from while locked. Linux
// reads a locked volume without an error (it returns the cipher text), so
// the volume's first sector tells: BitLocker's "-FVE-FS-" at offset 3, the
// LUKS magic at offset 0.
enum class LockedVolume { None, BitLocker, Luks };
LockedVolume DetectLockedVolume(std::span<const uint8_t> firstSector);
// Reads the first sector of a volume record (read-only) and detects it;
// None for other records and when the sector cannot be read. stop: the
// run the read is for (may be null).
LockedVolume CheckLockedVolume(const PartInfo& record, const RunState* stop = nullptr);

// How the main window grows for a long device list.
struct DeviceFit {
    int rows = 0;
    enum Action { Keep, Enlarge, Maximise } action = Keep;
};
// Counts of usable disks, partitions with free regions, and volumes, in a
// main window of width x height.
DeviceFit FitDeviceRows(int disks, int partitions, int volumes, int width, int height);

// A sector field of the deep-scan settings: at most 12 decimal digits.
// Valid fields give their unit text ("%u(GB)" of the value shifted right by
// 21, "0(GB)" for three characters or fewer).
bool ParseSectorField(const std::u16string& text, uint64_t& value, std::u16string& unitText);

// The typed scan range and priority range, checked in the dialog's order.
// The scan region is cut to the device (deviceSectors, 0 = unknown): a start
// at or past its end is refused; a size reaching beyond it is shortened. The
// priority region is moved and cut into the scan region.
struct ScanRangeInput {
    std::u16string scanStart, scanSize, priorityStart, prioritySize;
};
enum class ScanRangeError { None, ScanStart, ScanSize, PriorityStart, PrioritySize };
// The language key of each error ("ScanLbaErr", "ScanSizeErr", ...).
const char* ScanRangeErrorKey(ScanRangeError error);
ScanRangeError ReadScanRanges(const ScanRangeInput& input, uint64_t deviceSectors, DeepScanParams& params);
