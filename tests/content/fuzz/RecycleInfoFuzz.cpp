// Recycle-bin info records come from the scanned device: any bytes must parse
// or be refused without reading outside them, and a parsed record names a
// file of 1 to 260 characters inside the path it gives.
#include "content/RecycleNames.h"

#include <cstdlib>
#include <vector>

static void Check(bool ok)
{
    if (!ok)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Odd first bytes plant a drive's ":\" at a place the second byte picks,
    // so that random input reaches the path and name rules.
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 8 && (data[0] & 1)) {
        const size_t at = 2 * (data[1] % (size / 2 - 1));
        bytes[at] = ':', bytes[at + 1] = 0, bytes[at + 2] = '\\', bytes[at + 3] = 0;
    }
    WString name, path;
    if (!ParseRecycleInfo(bytes, name, path))
        return 0;
    Check(size <= kMaxRecycleInfoBytes);
    Check(!name.empty() && name.size() <= kMaxRecycleNameChars);
    Check(path.size() >= name.size() + 1 && path.front() == u'\\');
    Check(path.compare(path.size() - name.size(), name.size(), name) == 0);
    Check(name.find(u'\\') == WString::npos && name.find(char16_t(0)) == WString::npos);
    return 0;
}
