// Shared body of the length-reader fuzz targets: the input (behind a header
// that the first byte picks, so random inputs reach past the magic) is the
// window; the item starts at its first sector. The reader runs once on the
// window and, when it asks for more, once more with the region ending where
// the input ends, as at the end of a device. Results must be protocol values,
// sizes must stay inside what was read or the region, and details must be
// freeable.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/MemAlloc.h"
#include "engine/EngineSetup.h"
#include "scan/carve/LengthReaders.h"

namespace readerfuzz {

struct Target {
    int type;
    const char* head;
    size_t headLength;
};

inline void Check(bool ok)
{
    if (!ok)
        std::abort();
}

inline void RunReader(const Target* targets, size_t count, const uint8_t* data, size_t size)
{
    static const bool wired = (InstallEngine(), true);
    (void)wired;
    if (size < 1)
        return;
    const Target& t = targets[data[0] % count];
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (bytes.size() < t.headLength)
        bytes.resize(t.headLength);
    std::memcpy(bytes.data(), t.head, t.headLength);
    // The window is whole sectors; its copy has exactly that size so that a
    // read past it is caught.
    const size_t windowBytes = (bytes.size() + 511) / 512 * 512;
    bytes.resize(windowBytes);
    const uint64_t w = 1000;
    for (int pass = 0; pass < 2; ++pass) {
        SetExtentRegionEnd(pass == 0 ? 0 : w + windowBytes / 512);
        FileTagItem item;
        item.type = t.type;
        item.start = w;
        ExtentReadResult r = item.ReadExtent(w, bytes.data(), windowBytes);
        Check(r == EXTENT_NO_READER || r == EXTENT_NEED_DATA || r == EXTENT_TRUNCATED || r == EXTENT_COMPLETE ||
              r == EXTENT_INVALID);
        if (r == EXTENT_NEED_DATA) {
            // Resumed with the same window: it must ask again, not read.
            r = item.ReadExtent(w, bytes.data(), windowBytes);
            Check(r != EXTENT_READ_OK && r != EXTENT_OUT_OF_WINDOW);
        }
        if (pass == 1 && (r == EXTENT_COMPLETE || r == EXTENT_TRUNCATED))
            Check(item.size <= windowBytes);
        FreeMem(reinterpret_cast<void*>(uintptr_t(item.detail)));
    }
    SetExtentRegionEnd(0);
}

} // namespace readerfuzz
