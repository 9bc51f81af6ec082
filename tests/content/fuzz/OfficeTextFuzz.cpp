// Hostile documents and archives through the compound-file reader, the
// Office text and property readers and the listings: every read must stay
// inside the bytes, and no text may pass its limit.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Base/MemAlloc.h"
#include "content/ArchiveList.h"
#include "content/OfficeText.h"
#include "content/OleFile.h"
#include "results/FoundFileMeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes(data + 1, data + size);
    const uint8_t pick = data[0];
    static const uint8_t kOle[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if ((pick & 3) == 0 && bytes.size() >= 8)
        std::memcpy(bytes.data(), kOle, 8);
    const kv::ByteSpan b(bytes);
    WString text;
    for (int type : {36, 37, 61, 62, 87})
        if (ReadDocDetail(type, b, text) && text.size() > 0x4000)
            std::abort();
    int docType = 0;
    uint64_t end = 0;
    GetOleFileEnd(b, docType, end);
    for (int type : {36, 37, 87})
        FreeMem(ReadDocumentMeta(type, b));
    return 0;
}
