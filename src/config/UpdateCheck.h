// The update-notice check of the start-up thread. When the brand settings
// name a page (WebParam), it is fetched once over https; its paragraphs
// "<p>...</p>" are brand-setting lines that may set the update notices and the
// links (NeedUpdate, MustUpdate, Link1-5) for the rest of the run and nothing
// else, the link lines of the end-of-recovery dialog are loaded, and a
// "MustUpdate"/"NeedUpdate" entry announcing a newer build becomes the stored
// notice (ReportChannel.h: GetUpdateNotice) that the main window shows.
// Nothing the page says ends the program: the window shows the notice and
// opens its link only on a click.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "config/ReportChannel.h"
#include "platform/Utf.h"

enum UpdateLevel : int32_t {
    UPDATE_LEVEL_NONE = 0,
    UPDATE_LEVEL_NEED = 2,
    UPDATE_LEVEL_MUST = 3,
};

// One line of the end-of-recovery dialog's link list.
struct LinkEntry {
    WString text;
    WString link; // may be empty
};

struct UpdateCheckOptions {
    int attempts = 5;                          // tries while no page came
    std::chrono::milliseconds retryWait{1000}; // between tries
    WebFetchOptions fetch;                     // https only, time-out, size cap, stop flag
};

// The options of a run: https only, 30 s per try, a 64 KiB page; the
// certificates of KV_UPDATE_CA_FILE when set (tests), else the system's.
UpdateCheckOptions DefaultUpdateCheckOptions();

// The whole step. Does nothing when WebParam is empty; returns how the last
// try ended (Ok when a page was read and applied; Refused for an address
// that is not https).
WebFetchResult CheckOnlineUpdate(const UpdateCheckOptions& options = DefaultUpdateCheckOptions());

// Applies a page: its settings, the link list, the notice.
void ParseUpdateNotice(const WString& page, const WString& version);
// The page's paragraphs into the brand table: the notice and link keys only.
void LoadUpdateText(const WString& page, const WString& version);
// The texts between "<p>" and the next "</p>", in page order.
void SplitParagraphs(const WString& text, std::vector<WString>& out);
// "build*text*link": 1 with the text and the link when the build is above
// this program's and text and link are both present. The build is an
// unsigned decimal number; a sign other than '+' refuses the entry.
int32_t ParseUpdateValue(const WString& value, WString& text, WString& link);
// Fills the link list once from the settings Link1 to Link5 ("text*link").
void LoadLinks();
// A copy of the link list.
std::vector<LinkEntry> GetLinkList();

namespace kv {
// For tests: empties the link list so that it can be loaded again.
void ResetLinkListForTest();
} // namespace kv
