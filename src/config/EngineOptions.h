// The settings the engine acts on, read from the settings tables once into a
// typed record. The program fills it at start-up (InitSoftCfg) and again
// wherever it changes a setting; every scan takes a copy into its snapshot.
// Deep code gets the fields it needs as arguments or from the snapshot and
// never looks a setting up by name.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Utf.h"

namespace kv {

struct EngineOptions {
    // Base settings (Base.dat).
    WString codePage;            // CodePage: the code page of 8-bit names on disks; empty keeps the default
    bool noParseLsn = false;     // NoParseLsn: skip the NTFS log and change journal
    bool noNtfsMateFile = false; // NoNtfsMateFile: leave NTFS metadata files ($...) out of the trees
    bool noPickFile = false;     // NoPickFile: keep deleted files inside their volume's tree
    bool noFixRecycle = false;   // NoFixRecycle: keep the recycle bin's stored names
    bool diskCloneEdition = false; // Version DiskClone: the scan runs the disk clone
    // Brand settings (VerCfg.txt).
    bool parseFileSys = false;   // ParseFileSys: list what the file systems still describe
    bool showAllFile = false;    // ShowAllFile: every file type, not photos and videos only
    bool classifyFile = false;   // ClassifyFile: the result set's type classification
    bool mustScanEnd = false;    // MustScanEnd: no copy-out while a scan runs or is paused
    WString saveDir;             // SaveDir: the default output folder
    int32_t productCode = 0;     // Key: the brand's product number (GetProductCode); cameras differ by it
    WString localName;           // LocalName: the product's name; "MP4" after its first letter names clips .mp4
    // The brand's camera-video switches; taken once at start-up, when the
    // brand's key is present (InitSoftCfg), and kept by later reloads.
    bool movFragRecovery = false;
    bool mtsFragRecovery = false;
    bool videoSampleSize = false;
    bool videoSample01 = false;
    bool videoSample02 = false;
    bool videoSample20 = false;
};

// The record as the tables hold it now, the video switches off.
EngineOptions ReadEngineOptions();
// Makes the tables' record current, keeping the current video switches.
void LoadEngineOptions();
// The current record (never null); a reader keeps the copy it got.
std::shared_ptr<const EngineOptions> EngineOptionsNow();
// Makes the record current and takes its code page into the 8-bit name
// conversion (ApplyCodePageSetting).
void SetEngineOptions(const EngineOptions& options);

// Takes a CodePage value (an iconv name such as "CP437" or "CP936") into
// kv::SetLegacyCodePage; an empty value sets the default, CP437.
void ApplyCodePageSetting(const WString& page);

} // namespace kv
