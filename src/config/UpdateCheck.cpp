/*
 * Fetches the page named by the brand setting WebParam, retrying on failure, and feeds its
 * paragraphs to the brand table. It then builds the link list and may set the stored update
 * notice. CheckOnlineUpdate drives the fetch. ParseUpdateNotice then runs LoadUpdateText,
 * LoadLinks and ParseUpdateValue in that order, because the links and notices read settings the
 * page may just have changed. The link list is shared under g_LinkListLock and filled at most once
 * until ResetLinkListForTest clears it.
 */
#include "config/UpdateCheck.h"

#include <mutex>
#include <thread>

#include "config/CfgTable.h"
#include "config/ConfigIo.h"
#include "config/ProgramVersion.h"
#include "platform/Paths.h"

namespace {

constexpr size_t kMaxUpdatePageBytes = 64 * 1024;
constexpr long kUpdateTimeoutMs = 30000;

std::mutex g_LinkListLock;
// Guarded by g_LinkListLock, as is g_linkListLoaded; readers get copies through GetLinkList.
std::vector<LinkEntry> g_LinkList;
bool g_linkListLoaded = false;

// Waits, ending early when the stop flag turns true; false when stopped.
bool WaitUnlessStopped(std::chrono::milliseconds wait, const std::atomic<bool>* stop)
{
    // Polls the flag in steps of at most 50 ms, so a stop is seen within about that long; a null
    // flag means the full wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!(stop && stop->load())) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
    return false;
}

const char* ResultText(WebFetchResult r)
{
    switch (r) {
    case WebFetchResult::Ok: return "read";
    case WebFetchResult::Refused: return "refused";
    case WebFetchResult::Failed: return "not read";
    case WebFetchResult::TimedOut: return "timed out";
    case WebFetchResult::TooLarge: return "too large";
    case WebFetchResult::Stopped: return "stopped";
    }
    return "";
}

} // namespace

UpdateCheckOptions DefaultUpdateCheckOptions()
{
    UpdateCheckOptions options;
    options.fetch.httpsOnly = true;
    options.fetch.timeoutMs = kUpdateTimeoutMs;
    options.fetch.maxBytes = kMaxUpdatePageBytes;
    options.fetch.caFile = kv::EnvOr("KV_UPDATE_CA_FILE");
    return options;
}

WebFetchResult CheckOnlineUpdate(const UpdateCheckOptions& options)
{
    // No page named: nothing leaves the machine and nobody waits.
    const std::string address = kv::U8(GetSoftCfg(u"WebParam"));
    if (address.empty())
        return WebFetchResult::Refused;
    WebFetchResult result = WebFetchResult::Failed;
    std::string body;
    // With the defaults (five tries, one second apart), a page that never comes costs four waits
    // plus five timed fetches; zero attempts leaves the result Failed.
    for (int attempt = 0; attempt < options.attempts; ++attempt) {
        // No wait comes before the first try; a stop during a wait returns at once, before the
        // trace below.
        if (attempt > 0 && !WaitUnlessStopped(options.retryWait, options.fetch.stop))
            return WebFetchResult::Stopped;
        result = FetchWebText(address, options.fetch, body);
        if (result == WebFetchResult::Ok && !body.empty())
            break;
        // A refused address, an oversized page or a stop does not change
        // on a second try.
        if (result == WebFetchResult::Refused || result == WebFetchResult::TooLarge ||
            result == WebFetchResult::Stopped)
            break;
        // Turning an empty Ok into Failed makes the loop try again and keeps an empty last page
        // from being applied.
        if (result == WebFetchResult::Ok)
            result = WebFetchResult::Failed; // an empty page counts as none
    }
    kv::ConfigTrace(u"Update page " + kv::W(ResultText(result)));
    if (result == WebFetchResult::Ok)
        ParseUpdateNotice(kv::W(body), GetBaseCfg(u"Version"));
    return result;
}

void ParseUpdateNotice(const WString& page, const WString& version)
{
    LoadUpdateText(page, version);
    LoadLinks();
    WString text, link;
    // MustUpdate is tried first, so a valid MustUpdate entry hides any NeedUpdate one.
    if (ParseUpdateValue(GetSoftCfg(u"MustUpdate"), text, link))
        SetUpdateNotice(UPDATE_LEVEL_MUST, text, link);
    else if (ParseUpdateValue(GetSoftCfg(u"NeedUpdate"), text, link))
        SetUpdateNotice(UPDATE_LEVEL_NEED, text, link);
}

void LoadUpdateText(const WString& page, const WString& version)
{
    // A page is fetched from outside: it may change the notice and the links,
    // never the update address, the output folder or the edition's features.
    static const char16_t* const kPageKeys[] = {u"NeedUpdate:", u"MustUpdate:", u"Link1:", u"Link2:",
                                                u"Link3:",      u"Link4:",      u"Link5:"};
    std::vector<WString> paragraphs;
    SplitParagraphs(page, paragraphs);
    // Each paragraph goes to the keys in order and stops at the first that AddSoftCfgKey accepts,
    // so one paragraph sets at most one key.
    for (const WString& paragraph : paragraphs)
        for (const char16_t* key : kPageKeys)
            if (AddSoftCfgKey(paragraph, version, key))
                break;
}

void SplitParagraphs(const WString& text, std::vector<WString>& out)
{
    out.clear();
    size_t at = 0;
    for (;;) {
        const size_t open = text.find(u"<p>", at);
        if (open == WString::npos)
            return;
        const size_t begin = open + 3;
        const size_t close = text.find(u"</p>", begin);
        if (close == WString::npos)
            return;
        out.push_back(text.substr(begin, close - begin));
        // The next search starts at the "</p>" just found; an unclosed "<p>" ends the list.
        // Example: "<p>a</p>x<p>b</p>" gives "a" and "b".
        at = close;
    }
}

int32_t ParseUpdateValue(const WString& value, WString& text, WString& link)
{
    const size_t star = value.find(u'*');
    // On this early return, text and link keep whatever they held before.
    if (star == WString::npos || star == 0)
        return 0;
    size_t i = 0;
    while (i < star && (value[i] == u' ' || (value[i] >= u'\t' && value[i] <= u'\r')))
        ++i;
    if (i < star && value[i] == u'+')
        ++i;
    // Read without a sign: "-1" is no build above this one.
    uint64_t build = 0;
    // Reading stops at the first non-digit, and the value is capped at UINT32_MAX so a long number
    // cannot wrap. Example: " +1234*New*page" gives 1234, announced only when kProgramBuild is
    // below 1234. "-1*..." reads no digit and gives 0.
    for (; i < star && value[i] >= u'0' && value[i] <= u'9'; ++i)
        build = std::min<uint64_t>(build * 10 + (value[i] - u'0'), UINT32_MAX);
    if (build <= kProgramBuild)
        return 0;
    const WString rest = value.substr(star + 1);
    const size_t second = rest.find(u'*');
    // With no second '*', or one right after the first, all the rest becomes the text and the link
    // stays empty, so 0 is returned.
    if (second == WString::npos || second == 0) {
        text = rest;
        link.clear();
    } else {
        text = rest.substr(0, second);
        link = rest.substr(second + 1);
    }
    return !text.empty() && !link.empty() ? 1 : 0;
}

void LoadLinks()
{
    std::vector<LinkEntry> links;
    for (int n = 1; n <= 5; ++n) {
        const WString value = GetSoftCfg(u"link" + kv::W(std::to_string(n)) + u":");
        if (value.empty())
            continue;
        const size_t star = value.find(u'*');
        // A value without '*', or starting with one, becomes a line with the whole value as its
        // text and no link.
        if (star != WString::npos && star > 0)
            links.push_back({value.substr(0, star), value.substr(star + 1)});
        else
            links.push_back({value, {}});
    }
    // Published whole: the end-of-recovery dialog never sees a list being
    // filled.
    std::lock_guard lock(g_LinkListLock);
    // A list already published stays; a later call builds its own list and drops it.
    if (g_linkListLoaded)
        return;
    g_LinkList = std::move(links);
    g_linkListLoaded = true;
}

std::vector<LinkEntry> GetLinkList()
{
    std::lock_guard lock(g_LinkListLock);
    return g_LinkList;
}

namespace kv {

void ResetLinkListForTest()
{
    std::lock_guard lock(g_LinkListLock);
    g_LinkList.clear();
    g_linkListLoaded = false;
}

} // namespace kv
