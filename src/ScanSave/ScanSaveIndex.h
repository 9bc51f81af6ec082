// The saved-scan index "ScanSave.idx": which device each saved scan belongs
// to, when it was saved, how much was scanned and how well the device read,
// and its data file. Header "KVIDX2", 0, one byte readers ignore, then
// 2180-byte entries in the order they were added. An index whose length does
// not fit that layout is damaged: the readers and writers below treat it as
// missing, and RepairScanSaveIdxFile (which the scan start, the save and the
// saved-scan manager call first) rewrites it with its whole entries.
//
// Both the index and the data files live in the saved-scan folder of the
// user's data folder, never on a scanned device. Entries name their data
// file; only its file name is used, looked up inside that folder, so an
// edited index can neither load nor delete anything elsewhere.
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/TextUtil.h" // PackedText and SetPackedText read and set the entry's texts
#include "device/PartInfo.h"
#include "platform/Utf.h"

#pragma pack(push, 1)
struct ScanSaveIdxEntry {
    int32_t scanOp;          // the device's scan operation
    int32_t reserved;
    uint64_t rangeStart;     // LBA
    uint64_t rangeLength;    // sectors (range end - range start)
    uint64_t deviceSectors;  // the whole device
    char16_t readRate[10];   // "%u%%"
    char16_t scannedShare[10];
    char16_t dateText[20];   // "%04u-%02u-%02u %02u:%02u:%02u", local
    char16_t userDesc[128];  // the device's name
    char16_t deviceDesc[128];
    char16_t volumePath[128];
    char16_t symLink[128];   // the device path
    int32_t partKind;
    char16_t sourcePath[260];
    char16_t dataPath[260];
};
#pragma pack(pop)
static_assert(sizeof(ScanSaveIdxEntry) == 2180, "the index entry layout");
static_assert(std::endian::native == std::endian::little, "the index is stored as it lies in memory");

using ScanSaveIdxEntries = std::vector<ScanSaveIdxEntry>;
constexpr size_t kScanSaveIdxHeaderBytes = 8;

// The saved-scan folder (created when missing) and the index in it.
std::string GetScanSaveDir();
std::string GetScanSaveIdxPath();
// A new data-file name in the folder, "Save_YYYYMMDD_HHMMSS.dat" of the local
// time (with "_n" before ".dat" while that name is taken); dateText gets
// the same moment in the index's form.
std::string MakeScanSaveFileName(WString* dateText = nullptr);
// The path has more than 7 characters, "SAVE_" in it and the extension "dat".
bool IsScanSaveDataFile(const WString& path);
// The entry's data file inside the saved-scan folder, or "" when the entry
// names no data file.
std::string ScanSaveDataPath(const ScanSaveIdxEntry& entry);

// Scanned share of the blocks [rangeStart / 16384, rangeEnd / 16384): done
// blocks x 100 / blocks; 0 for an empty range, 100 without a map.
uint32_t FormatScannedPercent(const uint8_t* blockStates, uint64_t mapLength, uint64_t rangeStart,
                              uint64_t rangeEnd);
// (reads - failures) x 100 / reads; 100 without reads or with more failures
// than reads.
uint32_t ReadSuccessPercent(uint64_t reads, uint64_t failures);
// The entry's device fields (names, paths, kind, range and size) from a
// record, with the given date text and data file.
void FillEntryFromDevice(ScanSaveIdxEntry& entry, const PartInfo& device, const WString& dateText,
                         const std::string& dataPath);
// The entry of a scan being saved: the device fields, its scan operation,
// kind and source path, and the two shares.
void BuildScanSaveIdxEntry(ScanSaveIdxEntry& entry, const PartInfo& device, const WString& dateText,
                           const std::string& dataPath, uint32_t readRate, uint32_t scannedShare);

// A damaged index is written again with the entries it holds whole (those
// before the damage); true when it was damaged and written again, so that the
// caller tells the user ("ScanSaveIdxRepaired"). Nothing happens to a valid or missing index.
bool RepairScanSaveIdxFile();
// The same, telling the user through the scan host.
bool RepairScanSaveIdxFileAndSay();
// The whole index; false (entries untouched) when it is missing or invalid.
bool LoadScanSaveIdxEntries(ScanSaveIdxEntries& entries);
// Writes header and entries, whole or not at all.
bool WriteScanSaveIdxFile(const ScanSaveIdxEntries& entries);
// Appends one entry, creating the index when missing; false when the index
// is invalid or cannot be written.
bool AppendScanSaveIdxEntry(const ScanSaveIdxEntry& entry);
// Removes entry pos and its data file (only one inside the saved-scan
// folder); false, changing nothing, when that cannot be done.
bool DeleteScanSaveIdxEntry(size_t pos);
// Newest first (the date texts order by time).
void SortScanSaveIdxEntries(ScanSaveIdxEntries& entries);
// The first entry of the device: same name, description and device path
// (letter case ignored) and the same device size.
bool MatchScanSaveIdxEntry(const ScanSaveIdxEntries& entries, const PartInfo& device, size_t& pos);
// At scan start: the record's own saved scan, or the newest saved scan of
// the device when the user takes it ("UseSaveData").
bool FindScanSaveForDevice(const PartInfo& device, std::string& dataPath);
// A copy of a data file with a new description, written whole at target.
bool RelabelScanSaveFile(const std::string& source, const std::string& target, const WString& description);
// Binds entry pos to another device (the disk moved): a relabelled copy of
// its data file under a new name, then the entry rewritten to name the
// device and the copy. The old data file stays. False changes nothing.
bool RebindScanSaveEntry(size_t pos, const PartInfo& device);
