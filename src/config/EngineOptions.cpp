/*
 * Builds the engine's typed settings record from the base and brand tables and publishes it as one
 * immutable shared snapshot. ReadEngineOptions fills a fresh record, LoadEngineOptions carries the
 * current video switches into it, and SetEngineOptions swaps the snapshot under a mutex and then
 * applies the code page. A reader's shared_ptr keeps its record alive and unchanged after later
 * swaps.
 */
#include "config/EngineOptions.h"

#include <mutex>

#include "Base/BaseServices.h"
#include "config/CfgTable.h"

namespace kv {

namespace {

std::mutex g_optionsLock;
// Starts as a default record, so EngineOptionsNow has something to return before the first load.
std::shared_ptr<const EngineOptions> g_options = std::make_shared<const EngineOptions>();

// Only the exact text "1" turns a switch on; "true", "01" or an empty value all read as off.
bool BaseOn(const char16_t* key) { return GetBaseCfg(key) == u"1"; }
bool SoftOn(const char16_t* key) { return GetSoftCfg(key) == u"1"; }

} // namespace

EngineOptions ReadEngineOptions()
{
    EngineOptions o;
    o.codePage = GetBaseCfg(u"CodePage");
    o.noParseLsn = BaseOn(u"NoParseLsn");
    o.noNtfsMateFile = BaseOn(u"NoNtfsMateFile");
    o.noPickFile = BaseOn(u"NoPickFile");
    o.noFixRecycle = BaseOn(u"NoFixRecycle");
    o.diskCloneEdition = GetBaseCfg(u"Version") == u"DiskClone";
    o.parseFileSys = SoftOn(u"ParseFileSys");
    o.showAllFile = SoftOn(u"ShowAllFile");
    o.classifyFile = SoftOn(u"ClassifyFile");
    o.mustScanEnd = SoftOn(u"MustScanEnd");
    o.saveDir = GetSoftCfg(u"SaveDir");
    o.productCode = GetProductCode();
    o.localName = GetSoftCfg(u"LocalName");
    return o;
}

void LoadEngineOptions()
{
    EngineOptions o = ReadEngineOptions();
    const std::shared_ptr<const EngineOptions> now = EngineOptionsNow();
    o.movFragRecovery = now->movFragRecovery;
    o.mtsFragRecovery = now->mtsFragRecovery;
    o.videoSampleSize = now->videoSampleSize;
    o.videoSample01 = now->videoSample01;
    o.videoSample02 = now->videoSample02;
    o.videoSample20 = now->videoSample20;
    SetEngineOptions(o);
}

std::shared_ptr<const EngineOptions> EngineOptionsNow()
{
    std::lock_guard lock(g_optionsLock);
    return g_options;
}

void SetEngineOptions(const EngineOptions& options)
{
    // Allocated before locking, so the lock is held only for the pointer swap.
    auto next = std::make_shared<const EngineOptions>(options);
    {
        std::lock_guard lock(g_optionsLock);
        g_options = std::move(next);
    }
    ApplyCodePageSetting(options.codePage);
}

void ApplyCodePageSetting(const WString& page)
{
    // An empty page is the default, so a record without one also undoes
    // the page of an earlier record.
    const std::string name = page.empty() ? std::string("CP437") : U8(page);
    // The call is skipped when the page is already in effect.
    if (name != LegacyCodePage())
        SetLegacyCodePage(name);
}

} // namespace kv
