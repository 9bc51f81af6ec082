// Names and texts from a scanned device: cleaning must always give a plain
// name, and the text tests and converters must stay inside their buffers.
#include "Base/PathUtil.h"
#include "Base/TextUtil.h"

#include <cstdlib>
#include <cstring>
#include <vector>

static void Check(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Exact-size heap copies so overreads are caught.
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * 2);
    const WStringView name(units.data(), units.size());

    const WString clean = kv::CleanFileName(name);
    Check(!clean.empty() && clean != u"." && clean != u"..");
    Check(clean.find(u'/') == WString::npos && clean.find(u'\\') == WString::npos);
    Check(clean.find(char16_t(0)) == WString::npos);
    // On disk the name is UTF-8: still no separator after conversion.
    Check(kv::U8(clean).find('/') == std::string::npos);

    WString path = u"/out/" + WString(name);
    if (FixFileNameChars(path) == 1) {
        Check(path.rfind(u"/out/", 0) == 0);
        const WString last = path.substr(path.rfind(u'/') + 1);
        Check(last != u"." && last != u"..");
    }

    IsAnsiText(bytes.data(), static_cast<uint32_t>(bytes.size()));
    IsWideText(units.data(), static_cast<uint32_t>(units.size()));
    IsValidShortName(bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (size >= 3)
        IsValidExtChars(bytes.data());
    if (size > 0) {
        const size_t at = data[0] % size;
        const WString w = AnsiToWideInRange(bytes.data(), bytes.size(), bytes.data() + at, 64);
        Check(w.size() <= 64);
    }
    std::vector<WString> parts;
    SplitPath(name, parts);
    return 0;
}
