#include "app/ProgramGlobals.h"

#include "Base/BaseServices.h"
#include "CkCtrl/SkinGlobals.h"
#include "config/CrashDump.h"
#include "config/SkinImages.h"
#include "device/DevEnum.h"
#include "device/PartInfo.h"
#include "dialogs/CurrentDevice.h"
#include "platform/Paths.h"

#include <csignal>
#include <mutex>

void StartProgramGlobals()
{
    // Everything else is constructed before main without side effects; the
    // handler is the first thing the run sets up, so that any crash from here
    // on leaves a report.
    InstallCrashHandler(kv::WritableDataDir());
    // libcurl leaves SIGPIPE alone when asked not to use signals (its
    // time-outs run on worker threads); a TLS write to a peer that hung up
    // must fail as an error, not end the program.
    std::signal(SIGPIPE, SIG_IGN);
}

void EndProgramGlobals()
{
    // Reports raised from here on are dropped: the channel has ended.
    SetBaseServices(BaseServices{});
    // The skin pictures and the providers that reach the settings tables.
    kv::ClearSkinPictureCache();
    kv::SetSkinImageProvider({});
    kv::SetLangTextProvider({});
    kv::ClearSkinImages();
    // The device records, whose trees go back to the tracked allocator while
    // it is whole (the shut-down freed the scan's stores and the results).
    g_CurrentDevice = PartInfo();
    std::lock_guard lock(g_DevListLock);
    g_DiskList.clear();
    g_VolumeList.clear();
}
