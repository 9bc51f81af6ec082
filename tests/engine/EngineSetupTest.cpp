// The one wiring: after InstallEngine every hook and registry the engine
// reads is filled, whatever was there before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Base/BaseServices.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "content/CopyOut.h"
#include "device/DevEnum.h"
#include "device/FileRun.h"
#include "engine/EngineSetup.h"
#include "nodestore/FileTypes.h"
#include "nodestore/NodeTable.h"
#include "results/ResultSet.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/ScanHooks.h"

namespace {

// The base-services check compares osText with this function's address, so InstallEngine(&OsText)
// passes only if it stores the very pointer it is given.
WString OsText() { return u"os"; }

TEST(EngineSetup, EveryRegistryTheEngineReadsIsFilled)
{
    // Each entry pairs a way to empty one hook or registry with a test that it is set again; the
    // name labels the failure message.
    struct Hook {
        std::string name;
        std::function<void()> clear;
        std::function<bool()> filled;
    };
    // Each of these four file systems gets two entries below, one for its ops and one for its run
    // reader.
    const int fileSystems[] = {FS_NTFS, FS_FAT16, FS_FAT32, FS_EXFAT};
    std::vector<Hook> hooks = {
        {"base services", [] { SetBaseServices({}); },
         [] {
             const BaseServices s = GetBaseServices();
             // Other members need only be non-null, but osText must match by identity, which ties
             // it to the argument of InstallEngine.
             return s.langText && s.eventReport && s.partListText && s.osText == &OsText;
         }},
        {"recycle-bin names", [] { SetRecycleBinFixHook(nullptr); }, [] { return GetRecycleBinFixHook() != nullptr; }},
        {"recycle-bin quick scan", [] { SetQuickScanWorker(nullptr); }, [] { return GetQuickScanWorker() != nullptr; }},
        {"resident data", [] { SetResidentDataReader(nullptr); }, [] { return GetResidentDataReader() != nullptr; }},
        {"enumeration", [] { SetDevEnumFsHooks({}); },
         [] {
             const DevEnumFsHooks h = GetDevEnumFsHooks();
             return h.readPartFsInfo && h.readPartitionTable;
         }},
        {"found-node counter", [] { kv::SetFoundNodeCounter(nullptr); },
         [] { return kv::GetFoundNodeCounter() != nullptr; }},
        {"$MFT extents", [] { kv::ntfs::SetMftExtentAddedHook(nullptr); },
         [] { return kv::ntfs::GetMftExtentAddedHook() != nullptr; }},
        {"carved-file inserter", [] { g_ResultSet.SetFoundFileInserter(nullptr); },
         [] { return g_ResultSet.GetFoundFileInserter() != nullptr; }},
        {"scan parts", [] { SetScanParts({}); },
         [] {
             const ScanParts& p = GetScanParts();
             // A member missing from this conjunction goes unchecked, so a new scan part needs
             // adding here to be covered.
             return p.newMftRecordKey && p.freeMftRecordKey && p.buildFatDirKey && p.freeFatDirKey &&
                    p.buildExfatPartKey && p.freeExfatPartKey && p.addMftHitRegion && p.checkMftRunBefore &&
                    p.checkMftRunAfter && p.haveMftCandidateRegions && p.addNtfsPartsFromMftHits &&
                    p.queueBootBlockFromMft && p.queueBootSectorNeighbours && p.clearMftHitRegions &&
                    p.addPartFromBootSector && p.addBlockFinds && p.addFoundItem && p.assembleVolumes &&
                    p.carvedFilesVolume;
         }},
        {"saved scans", [] { SetScanSaveHooks({}); },
         [] {
             const ScanSaveHooks& h = GetScanSaveHooks();
             return h.find && h.load && h.save;
         }},
    };
    // The enum value's integer goes into the name, which is the only way to tell the two video
    // entries apart in a failure.
    for (ScanRunMode mode : {ScanRunMode::MovFragRecovery, ScanRunMode::MtsFragRecovery})
        hooks.push_back({"video worker " + std::to_string(int(mode)), [mode] { SetScanWorker(mode, nullptr); },
                         [mode] { return GetScanWorker(mode) != nullptr; }});
    for (int fs : fileSystems) {
        hooks.push_back({"file-system ops " + std::to_string(fs), [fs] { RegisterFileSysOps(fs, {}); },
                         [fs] {
                             const FileSysOps* ops = GetFileSysOps(fs);
                             // GetFileSysOps may return null for a file system with no entry, so
                             // the pointer is checked before its members.
                             return ops && ops->parse && ops->readLabel && ops->fillPartInfo;
                         }});
        hooks.push_back({"run reader " + std::to_string(fs), [fs] { RegisterNodeRunsReader(fs, nullptr); },
                         [fs] { return GetNodeRunsReader(fs) != nullptr; }});
    }
    // The structure kinds and every format with a length reader.
    for (int type : {int(STRUCT_FAT32_FAT_TABLE), int(STRUCT_EXFAT_DIR_ENTRY), int(FT_DOC), int(FT_DOCX), int(FT_XLSX),
                     int(FT_CHM), int(FT_HLP), int(FT_JPG), int(FT_BMP), int(FT_TIF), int(FT_MP3), int(FT_ZIP),
                     int(FT_RAR), int(FT_FLV), int(FT_RMVB), int(FT_MOV), int(FT_3GP), int(FT_M4A), int(FT_M4V),
                     int(FT_MP4), int(FT_DWG), int(FT_MPG), int(FT_MKV), int(FT_PPTX), int(FT_WMV), int(FT_CDR),
                     int(FT_EPS), int(FT_RIFF), int(FT_QT_UNLISTED), int(VIDEO_MOOV), int(VIDEO_MDAT_RUN),
                     int(VIDEO_MTS_FRAG)})
        hooks.push_back({"extent reader " + std::to_string(type), [type] { RegisterExtentReader(type, nullptr); },
                         [type] { return GetExtentReader(type) != nullptr; }});

    // Every entry is cleared before the install, so a filled entry proves InstallEngine set it and
    // that it was not left over from an earlier test in the same process.
    for (const Hook& h : hooks)
        h.clear();
    // 52 entries are checked: 10 fixed ones, 2 video workers, 8 for the four file systems and 32
    // extent readers.
    InstallEngine(&OsText);
    for (const Hook& h : hooks)
        EXPECT_TRUE(h.filled()) << h.name;
    // A second install without OsText, which by the rule under test fills every registry again
    // whatever this test left in it.
    InstallEngine();
}

} // namespace
