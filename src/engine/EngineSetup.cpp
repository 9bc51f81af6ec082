/*
 * Installs every hook and registry the engine's libraries read, in one fixed order, with each call
 * relying only on services installed by the calls before it.
 */
#include "engine/EngineSetup.h"

#include "Base/BaseServices.h"
#include "ParseFileSystem/DevEnumFs.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseExfat/ExfatParser.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "ScanSave/ScanSaveRun.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ReportServices.h"
#include "content/CopyOut.h"
#include "content/RecycleNames.h"
#include "nodestore/FileTypes.h"
#include "nodestore/NodeTable.h"
#include "results/ResultSet.h"
#include "scan/QuickScan.h"
#include "scan/ScanParts.h"
#include "scan/ScanRun.h"
#include "scan/carve/CarvedResults.h"
#include "scan/carve/ExtentReaders.h"
#include "scan/carve/LengthReaders.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/SectorInfoStore.h"
#include "scan/rebuild/FatRebuild.h"
#include "scan/video/VideoFragScan.h"

void InstallEngine(WString (*osText)())
{
    BaseServices services;
    services.langText = [](WStringView key) { return GetLangText(WString(key)); };
    FillReportServices(services);
    // The lambda reads g_ResultSet each time the text is asked for, so it reflects the partitions
    // at that moment rather than at install time.
    services.partListText = [] { return g_ResultSet.PartListText(); };
    services.osText = osText;
    // Base receives its services in one call, once every field is filled; osText may be null for
    // tools.
    SetBaseServices(services);

    // The code page comes from the options in force at this call; a later change to the setting is
    // not applied here.
    kv::ApplyCodePageSetting(kv::EngineOptionsNow()->codePage);

    // The catalogue is built before the hooks and parsers that type files by name are installed.
    InitFileFormats();
    SetRecycleBinFixHook(&FixRecycleBinOfTree);

    kv::ntfs::RegisterNtfsParser();
    RegisterFatFileSys();
    RegisterExfatFileSys();
    SetResidentDataReader(kv::ntfs::ReadResidentNodeData);
    InstallDevEnumFsHooks();

    kv::SetFoundNodeCounter(&CountFoundNodeKind);
    kv::ntfs::SetMftExtentAddedHook(&AddKnownMftExtent);
    InstallFatRelocHooks();

    RegisterStructExtentReaders();
    RegisterFormatExtentReaders();
    RegisterVideoExtentReaders();
    InstallScanParts();
    // From here on, files carved during a scan go through InsertLiveFoundFile into the result set.
    g_ResultSet.SetFoundFileInserter(&InsertLiveFoundFile);
    // Each camera-video recovery mode gets its own worker; the run's mode decides which one runs.
    SetScanWorker(ScanRunMode::MovFragRecovery, &MovFragScanHandThread);
    SetScanWorker(ScanRunMode::MtsFragRecovery, &MtsFragScanHandThread);
    SetQuickScanWorker(&QuickScanThread);
    InstallScanSave();
}
