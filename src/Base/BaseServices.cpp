/*
 * Keeps the functions that the layers above install for Base, each in its own atomic, and the
 * legacy code page behind a mutex. SetBaseServices stores all four pointers at once, a null field
 * putting that service back on its default, and GetBaseServices reads them back. Each kv:: wrapper
 * loads its pointer once and falls back to the default text or does nothing when it is null.
 */
#include "Base/BaseServices.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<WString (*)(WStringView)> g_langText{nullptr};
std::atomic<void (*)(int, const WString&)> g_eventReport{nullptr};
std::atomic<WString (*)()> g_partListText{nullptr};
std::atomic<WString (*)()> g_osText{nullptr};

std::mutex g_codePageLock;
std::string g_codePage = "CP437";
} // namespace

void SetBaseServices(const BaseServices& services)
{
    g_langText = services.langText;
    g_eventReport = services.eventReport;
    g_partListText = services.partListText;
    g_osText = services.osText;
}

BaseServices GetBaseServices()
{
    BaseServices s;
    s.langText = g_langText.load();
    s.eventReport = g_eventReport.load();
    s.partListText = g_partListText.load();
    s.osText = g_osText.load();
    return s;
}

namespace kv {

WString BaseLangText(WStringView key)
{
    // Loading into a local reads the pointer once, so a SetBaseServices running at the same time
    // cannot clear it between the null test and the call.
    if (auto f = g_langText.load())
        return f(key);
    return WString(key);
}

void BaseEventReport(int code, const WString& text)
{
    if (auto f = g_eventReport.load())
        f(code, text);
}

WString BasePartListText()
{
    if (auto f = g_partListText.load())
        return f();
    return {};
}

WString BaseOsText()
{
    if (auto f = g_osText.load())
        return f();
    return {};
}

void SetLegacyCodePage(const std::string& iconvName)
{
    std::lock_guard lock(g_codePageLock);
    // An empty name puts the code page back to CP437 rather than storing an empty iconv name.
    g_codePage = iconvName.empty() ? std::string("CP437") : iconvName;
}

std::string LegacyCodePage()
{
    std::lock_guard lock(g_codePageLock);
    // The string is returned by value while the lock is held, so the caller never shares storage
    // with a later SetLegacyCodePage.
    return g_codePage;
}

} // namespace kv
