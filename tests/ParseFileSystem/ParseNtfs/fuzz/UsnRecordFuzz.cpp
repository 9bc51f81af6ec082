// Change-journal pages as a damaged disk might hold them: raw bytes, and
// records whose fields come from the input. The parser must stay inside the
// pages, and the deletions it keeps must merge into log facts and replay
// onto a small tree without loops.
#include <cstring>
#include <vector>

#include "FuzzVolume.h"
#include "ParseFileSystem/ParseNtfs/LogReplay.h"
#include "ParseFileSystem/ParseNtfs/UsnJournal.h"
#include "support/NtfsLogWriter.h"

using namespace kv::ntfs;
namespace nl = kvtest::ntfslog;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<UsnEntry> entries;
    // The input as journal pages, from its start and from an odd offset.
    ParseUsnRecords(Bytes(data, size), entries);
    if (size > 1)
        ParseUsnRecords(Bytes(data + 1, size - 1), entries);
    // Records built from the input, small record numbers so that parents
    // meet one another.
    std::vector<std::vector<uint8_t>> recs;
    for (size_t p = 0; p + 8 <= size && recs.size() < 64; p += 8) {
        const uint8_t* b = data + p;
        std::u16string name(1 + b[5] % 6, char16_t(u'a' + b[6] % 26));
        if (b[7] & 1)
            name += u".txt";
        recs.push_back(nl::UsnRecord(16 + b[0] % 16, 5 + b[1] % 24, b[2] | b[3] << 8, (b[4] & 1) ? 0x200 : 0x100,
                                     name, (b[4] & 0x80) ? 3 : 2));
    }
    const std::vector<uint8_t> pages = nl::JournalPages(recs);
    ParseUsnRecords(Bytes(pages.data(), pages.size()), entries);

    // Journal writes of the log around the deletions' USNs.
    std::vector<LsnRecord> log;
    for (size_t i = 0; i < entries.size(); i += 3) {
        LsnRecord r;
        r.kind = LSN_USN;
        r.lsn = 0x100 + i * 4;
        r.usn = entries[i].usn + (i & 1);
        r.target = entries[i].record;
        log.push_back(r);
    }
    PartInfo part = FuzzVolume({{5, 5, u".", NODE_DIR | NODE_IN_USE},
                                {20, 5, u"x.txt", NODE_IN_USE},
                                {21, 20, u"y.txt", 0},
                                {22, 21, u"z", NODE_DIR}});
    std::atomic<int> run{0};
    LogReplayReport replay;
    ApplyLsnRecords(&run, part, std::move(log), std::move(entries), replay);
    part.InitNodeTable();
    part.RebuildTree(1);
    return 0;
}
