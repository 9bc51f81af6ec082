// Services that the layers above Base provide to it. Base is the bottom
// library and cannot call the settings, the language table, the usage-report
// channel or the result set; config/app install these functions at start-up.
// Until then the defaults hold: a language key comes back as its own text,
// reports are dropped, the partition list and the system text are empty, and
// 8-bit names from disks decode as CP437.
#pragma once

#include "platform/Utf.h"

#include <string>

struct BaseServices {
    // The language text of a key (GetLangText). Default: the key itself.
    WString (*langText)(WStringView key) = nullptr;
    // Queues a usage report with its event code (SendEventReport, queued).
    // Default: dropped. May be called from any thread; may allocate.
    void (*eventReport)(int code, const WString& text) = nullptr;
    // The result set's partition list for the memory reports (GetPartListText).
    // Default: empty.
    WString (*partListText)() = nullptr;
    // The operating-system text of the application object. Default: empty.
    WString (*osText)() = nullptr;
};

// Installs the services (fields left null keep their defaults). Call before
// worker threads start; each field is read atomically.
void SetBaseServices(const BaseServices& services);
BaseServices GetBaseServices();

namespace kv {

// Used inside Base; never null.
WString BaseLangText(WStringView key);
void BaseEventReport(int code, const WString& text);
WString BasePartListText();
WString BaseOsText();

// The code page of 8-bit names read from disks (an iconv name, e.g. "CP437",
// "CP936", "CP1252"). A base setting chooses it; default "CP437".
void SetLegacyCodePage(const std::string& iconvName);
std::string LegacyCodePage();

} // namespace kv
