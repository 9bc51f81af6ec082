// The update page comes from the network: any bytes must parse without
// faults, and a stored notice must be one the page really announced.
#include "config/CfgTable.h"
#include "config/ProgramVersion.h"
#include "config/ResourcePackage.h"
#include "config/UpdateCheck.h"

#include <cstdlib>
#include <string>

static void Check(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kv::ResetConfigState();
    kv::ResetReportChannelForTest();
    kv::ResetLinkListForTest();
    g_BaseCfgTable.Set(u"Version:", u"Std");
    g_SoftCfgLoaded = 1;

    const WString page = kv::W(std::string(reinterpret_cast<const char*>(data), size));
    ParseUpdateNotice(page, u"Std");

    WString text, link;
    const int32_t level = GetUpdateNotice(text, link);
    Check(level == UPDATE_LEVEL_NONE || level == UPDATE_LEVEL_NEED || level == UPDATE_LEVEL_MUST);
    if (level != UPDATE_LEVEL_NONE) {
        Check(!text.empty() && !link.empty());
        Check(page.find(text) != WString::npos && page.find(link) != WString::npos);
    }
    Check(GetLinkList().size() <= 5);
    return 0;
}
