// Raw bytes through the attribute walk and the value decoders that follow
// it: attribute lists, mapping pairs, LZNT1 chunks and index buffers.
#include <vector>

#include "ParseFileSystem/ParseNtfs/IndexBuffer.h"
#include "ParseFileSystem/ParseNtfs/Lznt1.h"
#include "ParseFileSystem/ParseNtfs/NtfsAttr.h"
#include "ParseFileSystem/ParseNtfs/NtfsRuns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kv::ntfs;
    const Bytes in(data, size);
    // Starting offset from the first two bytes read little-endian, modulo 1100; bytes 0x10,0x04
    // give 1040, and inputs under two bytes start at 0.
    const uint32_t first = size >= 2 ? (data[0] | (data[1] << 8)) % 1100 : 0;
    AttrWalker walk(in, first);
    AttrView a;
    RunGeometry geo{63, 8, size * 4};
    std::vector<NtfsRun> runs;
    // The guard stops the loop after 4096 attributes, even if the walker keeps returning true.
    for (int guard = 0; guard < 4096 && walk.Next(a); ++guard) {
        FileNameValue fn;
        StdInfoValue si;
        if (a.valueOk) {
            DecodeFileName(a.value, fn);
            DecodeStdInfo(a.value, si);
            AttrListWalker list(a.value);
            AttrListEntry e;
            // Entries are only pulled to drive the list walker; the empty body discards them.
            while (list.Next(e)) {
            }
        }
        DecodeRunList(a.mappingPairs, geo, runs);
    }
    // The whole input is also decoded as mapping pairs directly.
    DecodeRunList(in, geo, runs);
    std::vector<uint8_t> out(65536);
    Lznt1Decompress(in, out);
    std::vector<uint8_t> buf(data, data + std::min<size_t>(size, 4096));
    // Pads to whole 512-byte blocks with zeros: 700 bytes become 1024, and empty input becomes
    // 512.
    buf.resize(buf.empty() ? 512 : (buf.size() + 511) / 512 * 512, 0);
    IndexBufferInfo info;
    DecodeIndexBuffer(std::span<uint8_t>(buf.data(), buf.size()), info);
    return 0;
}
