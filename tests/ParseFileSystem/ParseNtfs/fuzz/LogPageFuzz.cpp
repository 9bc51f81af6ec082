// Log pages as a damaged or hostile $LogFile might hold them: records of
// every decoded operation with arbitrary payloads, offsets and LSNs, page
// ends, garbage between records and bytes laid over the finished pages. The
// walk, the decoders and the replay onto a small tree must stay inside their
// bytes and end.
#include <cstring>
#include <stdexcept>
#include <vector>

#include "FuzzVolume.h"
#include "ParseFileSystem/ParseNtfs/LogReplay.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "support/NtfsLogWriter.h"

namespace {

using namespace kv::ntfs;
namespace nl = kvtest::ntfslog;

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    size_t Left() const { return m_size - m_pos; }
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
    std::vector<uint8_t> Take(size_t n)
    {
        n = std::min(n, Left());
        std::vector<uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

constexpr uint16_t kOps[] = {0x01, 0x02, 0x03, 0x07, 0x08, 0x09, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x15, 0x16, 0x1B};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    const uint8_t mode = in.Byte();
    nl::LogWriter w;
    uint64_t lsn = 0x1000, prev = 0;
    try {
        while (in.Left() > 8 && w.CurrentPage() < 6) {
            nl::ClientRecord c;
            c.redoOp = kOps[in.Byte() % (sizeof kOps / sizeof kOps[0])];
            c.undoOp = in.Byte();
            const size_t redoLen = in.Byte() % 160, undoLen = in.Byte() % 96;
            const uint8_t shape = in.Byte();
            lsn = (shape & 0x10) ? lsn - 8 : lsn + 8 * (1 + shape % 4);
            c.lsn = lsn;
            c.prevLsn = (shape & 0x20) ? prev : 0;
            prev = lsn;
            c.recordOffset = in.U16();
            c.attrOffset = in.U16();
            c.clusterBlockOffset = in.Byte();
            c.targetVcn = in.Byte();
            c.targetLcn = in.Byte();
            c.redo = in.Take(redoLen);
            c.undo = in.Take(undoLen);
            if (c.redoOp == 0x02 && (shape & 0x40) && c.redo.size() >= 0x38) {
                // Enough of a record header to reach the attribute walk.
                std::memcpy(c.redo.data(), "FILE", 4);
                c.redo[0x04] = 0x30;
                c.redo[0x14] = 0x38;
                c.redo[0x15] = 0;
            }
            if (shape & 0x80)
                w.AddGarbage(in.Take(8 * (shape % 8)));
            if ((shape & 0x0C) == 0x0C)
                w.NextPage();
            w.Add(c);
        }
    } catch (const std::length_error&) {
        // garbage that did not fit the page: write what there is
    }
    std::vector<uint8_t> log = w.Finish(8 * 4096, static_cast<uint16_t>(mode | 1));
    // Bytes laid over the pages: broken fix-ups, headers and carries.
    const std::vector<uint8_t> rest = in.Take(in.Left());
    if ((mode & 3) == 1 && !rest.empty())
        log[(rest[0] * 97 + rest.size()) % log.size()] ^= 0xFF;
    if ((mode & 3) == 2 && !rest.empty())
        std::memcpy(log.data() + 2 * 4096 + (mode >> 2) * 64, rest.data(), std::min<size_t>(rest.size(), 4096));

    PartInfo part = FuzzVolume({{5, 5, u".", NODE_DIR | NODE_IN_USE},
                                {64, 5, u"docs", NODE_DIR | NODE_IN_USE},
                                {65, 5, u"new.txt", NODE_IN_USE},
                                {66, 65, u"a.txt", 0},
                                {67, 64, u"b", NODE_DIR},
                                {68, 67, u"c.txt", 0}});
    LogContext ctx;
    ctx.clusterBytes = 4096;
    ctx.recordBytes = 1024;
    NtfsRun bitmap;
    bitmap.startSector = 800;
    bitmap.sectorCount = 16;
    ctx.bitmapRuns = {bitmap};
    ctx.volume = &part;
    std::vector<LsnRecord> records;
    LogWalkReport report;
    WalkLogFile(std::span<uint8_t>(log), ctx, records, report);
    std::atomic<int> run{0};
    LogReplayReport replay;
    ApplyLsnRecords(&run, part, std::move(records), {}, replay);
    part.InitNodeTable();
    part.RebuildTree(1);
    return 0;
}
