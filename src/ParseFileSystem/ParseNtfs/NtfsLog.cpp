/*
 * Analyses an NTFS volume's transaction log and change journal and replays what they record onto
 * the parsed tree. AnalyseLogFile first reads $LogFile (record 2) whole through ReadNtfsStream. It
 * passes those bytes, the volume's cluster and record sizes and the $Bitmap runs to WalkLogFile.
 * It then finds the $UsnJrnl node, gathers the runs of its $J stream and parses that stream piece
 * by piece into USN entries. Both lists go to ApplyLsnRecords when either source gave something,
 * and the counts of every step gather in one LogAnalysisReport, traced as a single line and kept
 * per thread.
 */
#include "ParseFileSystem/ParseNtfs/NtfsLog.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "Base/Trace.h"
#include "ParseFileSystem/ParseNtfs/NtfsData.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"

namespace kv::ntfs {
namespace {

// A journal stream of this many bytes or fewer is passed over.
constexpr uint64_t kMinJournalBytes = 1024;

// Each thread keeps the report of the last analysis it ran, so parses on different threads do not
// overwrite each other's.
thread_local LogAnalysisReport t_lastReport;

// The non-resident $DATA extents named `stream` in one record.
void CollectNamedStream(Bytes rec, const MftRecordHeader& h, uint32_t owner, std::u16string_view stream,
                        std::vector<DataExtent>& out)
{
    // bytesUsed is taken only when it covers the first attribute's type field (firstAttr + 4) and
    // fits the buffer. Otherwise the whole record is walked: with firstAttr 0x38 and bytesUsed
    // 0x30, all of rec is walked.
    uint32_t used = h.bytesUsed;
    if (used < h.firstAttr + 4u || used > rec.size())
        used = static_cast<uint32_t>(rec.size());
    AttrWalker walk(rec.first(used), h.firstAttr);
    AttrView a;
    DataExtent d;
    // Only $DATA attributes named exactly `stream` whose extent decodes and is non-resident are
    // kept; a resident value has no runs to join.
    while (walk.Next(a))
        if (a.type == ATTR_DATA && a.name == stream && DataExtentOf(a, owner, d) && !d.resident)
            out.push_back(std::move(d));
}

// The runs of the journal's $J stream, from the record and the extension
// records its attribute list names.
bool JournalStreamRuns(const PartInfo& part, SectorSource& dev, const NtfsVolume& vol, uint32_t record,
                       std::vector<NtfsRun>& runs, uint64_t& size)
{
    static constexpr std::u16string_view kStream = u"$J";
    // The $MFT extents locate the base record and every extension record by number; with none,
    // nothing can be read and the caller falls back to the node's own runs.
    const MftRunMap mft(MftExtentsOf(part));
    std::vector<uint8_t> buf;
    MftRecordInfo info;
    if (mft.Runs().empty() || ReadMftRecordAt(dev, vol, mft, record, buf) != FixupResult::Ok ||
        !DecodeMftRecord(Bytes(buf.data(), buf.size()), record, info))
        return false;
    std::vector<DataExtent> extents;
    CollectNamedStream(Bytes(buf.data(), buf.size()), info.header, record, kStream, extents);
    std::vector<uint8_t> list;
    if (info.hasAttrList && ReadAttributeList(dev, vol, info, list)) {
        std::unordered_set<uint64_t> seen;
        AttrListWalker walk(Bytes(list.data(), list.size()));
        AttrListEntry e;
        while (walk.Next(e)) {
            const uint64_t r = RefRecord(e.recordRef);
            // Entries pass only when they are $DATA with a name of the stream's length
            // (CollectNamedStream compares the characters), name another record that fits 32 bits,
            // and name a record not yet visited. A record holding several pieces is listed once
            // per piece but read once.
            if (e.type != ATTR_DATA || e.nameLength != kStream.size() || r == record || r > 0xFFFFFFFFull ||
                !seen.insert(r).second)
                continue;
            MftRecordInfo ext;
            if (ReadMftRecordAt(dev, vol, mft, r, buf) != FixupResult::Ok ||
                !DecodeMftRecord(Bytes(buf.data(), buf.size()), static_cast<uint32_t>(r), ext) ||
                RefRecord(ext.header.baseRef) != record)
                continue;
            CollectNamedStream(Bytes(buf.data(), buf.size()), ext.header, static_cast<uint32_t>(r), kStream, extents);
        }
    }
    // JoinDataExtents assembles the pieces into runs and the stream's size.
    return !extents.empty() && JoinDataExtents(vol, extents, runs, size);
}

void Trace(const LogAnalysisReport& r)
{
    char line[400];
    // Only the reason is traced when the journal gave nothing either. When the log was skipped but
    // the journal gave entries, the counts follow a "journal only" prefix.
    if (!r.skipped.empty() && r.journalEntries == 0) {
        snprintf(line, sizeof line, "NTFS log: skipped, %s", r.skipped.c_str());
    } else {
        const std::string journalOnly = r.skipped.empty() ? "" : "journal only (" + r.skipped + "), ";
        const LogPageReport& p = r.walk.pages;
        const LogReplayReport& x = r.replay;
        snprintf(line, sizeof line,
                 "NTFS log: %sbytes=%llu pages=%llu damagedPages=%llu searched=%llu kept=%llu decoded=%llu "
                 "rejected=%llu journalBytes=%llu journalDeletions=%llu facts=%llu entries=%llu sizes=%llu "
                 "moved=%llu folders=%llu added=%llu guessed=%llu",
                 journalOnly.c_str(), (unsigned long long)r.logBytes, (unsigned long long)p.pages,
                 (unsigned long long)p.damagedPages,
                 (unsigned long long)p.recordsSkipped, (unsigned long long)p.recordsKept,
                 (unsigned long long)r.walk.decoded, (unsigned long long)r.walk.rejected,
                 (unsigned long long)r.journalBytes, (unsigned long long)r.journalEntries,
                 (unsigned long long)x.facts, (unsigned long long)x.chainEntries, (unsigned long long)x.sizesFilled,
                 (unsigned long long)x.parentsMoved, (unsigned long long)x.foldersMade,
                 (unsigned long long)x.filesAdded, (unsigned long long)x.guessed);
    }
    TraceOut(kv::Utf8ToUtf16(line));
}

} // namespace

bool GetBitmapRunsForLog(PartInfo& part, SectorSource& dev, std::vector<NtfsRun>& runs)
{
    runs.clear();
    // Record 6 counts as the bitmap only when its name confirms it; a tree of seven nodes or fewer
    // has none.
    FileNode* bitmap = part.NodeCount() > kRecBitmap ? part.GetNode(kRecBitmap, 0) : nullptr;
    if (!bitmap || bitmap->Name() != u"$Bitmap" || !GetNtfsFileRuns(dev, part, *bitmap, runs))
        return false;
    // Starts are made relative to the partition: with firstSector 2048, a run at 10240 becomes
    // 8192. Starts at or below firstSector stay as they are.
    for (NtfsRun& r : runs)
        if (r.startSector > part.firstSector)
            r.startSector -= part.firstSector;
    return !runs.empty();
}

bool ReadLogFileData(RunState* runState, PartInfo& part, SectorSource& dev, std::vector<LsnRecord>& out,
                     LogAnalysisReport& report, bool noMetaFiles)
{
    NtfsVolume vol;
    FileNode* log = part.NodeCount() > kRecLogFile ? part.GetNode(kRecLogFile, 0) : nullptr;
    if (!VolumeFromPart(part, vol) || !log || log->Name() != u"$LogFile") {
        report.skipped = "no $LogFile record";
        return false;
    }
    // The bounds are checked before a buffer of log->size bytes is allocated.
    if (log->size < kMinLogFileBytes || log->size > kMaxLogFileBytes) {
        report.skipped = "$LogFile of " + std::to_string(log->size) + " bytes";
        return false;
    }
    std::vector<uint8_t> bytes(log->size);
    const NtfsReadResult read = ReadNtfsStream(dev, part, *log, 0, std::span<uint8_t>(bytes), runState);
    // Short counts as failure too: the log is walked only when every byte was read.
    if (read.status != NtfsReadStatus::Ok) {
        report.skipped = "$LogFile unreadable";
        return false;
    }
    report.logBytes = bytes.size();
    LogContext ctx;
    ctx.clusterBytes = vol.boot.ClusterBytes();
    ctx.recordBytes = vol.boot.recordBytes;
    ctx.firstSector = vol.firstSector;
    ctx.volume = &part;
    ctx.noMetaFiles = noMetaFiles;
    if (!GetBitmapRunsForLog(part, dev, ctx.bitmapRuns)) {
        report.skipped = "no $Bitmap runs";
        return false;
    }
    WalkLogFile(std::span<uint8_t>(bytes), ctx, out, report.walk, runState);
    if (out.empty())
        report.skipped = "no log records decoded";
    return !out.empty();
}

void ReadJournalStream(RunState* runState, const PartInfo& part, SectorSource& dev,
                       const std::vector<NtfsRun>& runs, uint64_t size, std::vector<UsnEntry>& out,
                       LogAnalysisReport& report)
{
    // Stretches of the stream that have clusters, whole journal pages.
    std::vector<std::pair<uint64_t, uint64_t>> stretches;
    uint64_t pos = 0;
    for (const NtfsRun& r : runs) {
        // pos is the byte offset of the run within the stream (sectors of 512 bytes). A run with
        // clusters widens to whole journal pages, its start rounded down and its end rounded up,
        // capped at size. With 4096-byte pages, bytes 5000 to 9000 become 4096 to 12288.
        const uint64_t end = pos + r.sectorCount * 512;
        if (!r.sparse) {
            const uint64_t a = pos / kJournalPageBytes * kJournalPageBytes;
            const uint64_t b = std::min(size, (end + kJournalPageBytes - 1) / kJournalPageBytes * kJournalPageBytes);
            // A stretch reaching the previous one is merged into it, so a page shared by two runs
            // is read once.
            if (!stretches.empty() && stretches.back().second >= a)
                stretches.back().second = std::max(stretches.back().second, b);
            else if (a < b)
                stretches.emplace_back(a, b);
        }
        pos = end;
    }
    // A temporary node whose own fragments are the runs lets ReadNtfsStream read the stream;
    // ClearFileNode releases them afterwards.
    FileNode stream{};
    SetNodeFragments(stream, runs);
    stream.flags = NODE_OWN_RUNS;
    stream.size = size;
    std::vector<uint8_t> piece;
    for (const auto& [from, to] : stretches) {
        // Each piece holds at most kJournalPieceBytes, the last one shorter. Reading ends at
        // kMaxJournalEntries entries or on a stop request.
        for (uint64_t off = from; off < to && out.size() < kMaxJournalEntries; off += kJournalPieceBytes) {
            if (kv::IsStopRequested(runState))
                break;
            piece.assign(std::min(kJournalPieceBytes, to - off), 0);
            ReadNtfsStream(dev, part, stream, off, std::span<uint8_t>(piece), runState);
            // journalBytes counts the bytes asked for, whatever the read delivered.
            report.journalBytes += piece.size();
            ParseUsnRecords(Bytes(piece.data(), piece.size()), out);
        }
    }
    ClearFileNode(&stream);
}

bool ReadUsnJournal(RunState* runState, PartInfo& part, SectorSource& dev, std::vector<UsnEntry>& out,
                    LogAnalysisReport& report)
{
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol))
        return false;
    // The first $UsnJrnl node with usable runs and size decides the result; later ones are never
    // looked at.
    for (uint32_t id = 1; id < part.NodeCount(); ++id) {
        FileNode* n = part.GetNode(id, 0);
        if (!n || n->Name() != u"$UsnJrnl")
            continue;
        std::vector<NtfsRun> runs;
        uint64_t size = 0;
        // When the $J stream cannot be gathered, the node's own size and runs stand in.
        if (!JournalStreamRuns(part, dev, vol, id, runs, size)) {
            size = n->size;
            if (size <= kMinJournalBytes || !GetNtfsFileRuns(dev, part, *n, runs))
                continue;
        }
        if (size <= kMinJournalBytes)
            continue;
        ReadJournalStream(runState, part, dev, runs, size, out, report);
        report.journalEntries = out.size();
        return !out.empty();
    }
    return false;
}

void AnalyseLogFile(RunState* runState, PartInfo& part, SectorSource& dev, const ParseEnv& env)
{
    LogAnalysisReport report;
    std::vector<LsnRecord> records;
    // With analysis switched off the report is still traced and stored.
    if (env.noParseLsn) {
        report.skipped = "switched off";
    } else {
        // The journal outlives the log: its deletions count when the log is
        // damaged or gave nothing.
        const bool logged = ReadLogFileData(runState, part, dev, records, report, env.noNtfsMateFile);
        std::vector<UsnEntry> journal;
        if (ReadUsnJournal(runState, part, dev, journal, report) || logged)
            ApplyLsnRecords(runState, part, std::move(records), std::move(journal), report.replay);
    }
    Trace(report);
    // Stored after tracing, replacing this thread's earlier report.
    t_lastReport = report;
}

// This is the calling thread's copy, default-constructed until that thread runs an analysis.
const LogAnalysisReport& LastLogAnalysisReport() { return t_lastReport; }

} // namespace kv::ntfs
