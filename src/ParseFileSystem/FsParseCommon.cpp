#include "ParseFileSystem/ParseFat/FsParseCommon.h"

#include "results/FileRun.h"

#include "Base/BaseServices.h"
#include "Base/MemAlloc.h"
#include "config/CfgTable.h"

#include <algorithm>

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

int GetStoredFragRuns(const FileNode& node, std::vector<FileRun>& out)
{
    const uint8_t* frags = node.fragments;
    uint32_t count = node.runInfo;
    // Only own-run nodes hold 16-byte fragments (NTFS run lists count bytes);
    // never read past the tracked block whatever the count says.
    if (!(node.flags & NODE_OWN_RUNS) || !frags || count == 0)
        return 0;
    count = std::min<uint32_t>(count, GetMemSize(frags) / 16);
    out.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* f = frags + static_cast<size_t>(i) * 16;
        out.push_back(FileRun{0, 0, kv::Le64(f), kv::Le64(f + 8)});
    }
    return out.empty() ? 0 : 1;
}
