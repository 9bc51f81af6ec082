#include "ParseFileSystem/FsParseCommon.h"

#include "Base/BaseServices.h"
#include "config/CfgTable.h"

namespace kv {

namespace {
std::atomic<FoundNodeCounter> g_nodeCounter{nullptr};
}

bool FileSysParsingEnabled() { return GetSoftCfg(u"ParseFileSys") == u"1"; }

void ApplyCodePageSetting()
{
    const WString page = GetBaseCfg(u"CodePage");
    if (!page.empty() && U8(page) != LegacyCodePage())
        SetLegacyCodePage(U8(page));
}

void SetFoundNodeCounter(FoundNodeCounter counter) { g_nodeCounter.store(counter); }
FoundNodeCounter GetFoundNodeCounter() { return g_nodeCounter.load(); }

void CountFoundNode(uint16_t nodeFlags)
{
    if (FoundNodeCounter counter = g_nodeCounter.load())
        counter(nodeFlags);
}

} // namespace kv
