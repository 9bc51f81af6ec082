// The log analysis of an NTFS volume, run by the volume parser after its MFT
// pass and before the tree is built: reads $LogFile and the change journal
// through the volume's source, decodes them and replays the facts onto the
// node store. The journal is read whether or not the log gives anything;
// when neither does, a trace line says why and the tree stays as the MFT
// gave it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Base/RunState.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseNtfs/LogReplay.h"
#include "ParseFileSystem/SectorSource.h"

namespace kv::ntfs {

// Logs up to this size are read whole.
inline constexpr uint64_t kMaxLogFileBytes = 128ull << 20;
inline constexpr uint64_t kMinLogFileBytes = 16384;
// Journal data is read in pieces of this size.
inline constexpr uint64_t kJournalPieceBytes = 64ull << 20;

struct LogAnalysisReport {
    std::string skipped;      // why the log gave nothing; empty when it did
    uint64_t logBytes = 0;
    LogWalkReport walk;
    uint64_t journalBytes = 0; // allocated journal bytes read
    uint64_t journalEntries = 0;
    LogReplayReport replay;
};

// Does nothing when env.noParseLsn.
void AnalyseLogFile(RunState* runState, PartInfo& part, SectorSource& dev, const ParseEnv& env);
// The report of the last analysis of this thread.
const LogAnalysisReport& LastLogAnalysisReport();

// Reads $LogFile (record 2) and decodes it; false with the reason in
// `skipped` when there is no usable log or nothing was decoded.
bool ReadLogFileData(RunState* runState, PartInfo& part, SectorSource& dev, std::vector<LsnRecord>& out,
                     LogAnalysisReport& report, bool noMetaFiles = false);
// The $Bitmap runs (record 6), in sectors from the volume's start.
bool GetBitmapRunsForLog(PartInfo& part, SectorSource& dev, std::vector<NtfsRun>& runs);
// The deletions of the first "$UsnJrnl" larger than 1024 bytes: its $J
// stream, else its unnamed data.
bool ReadUsnJournal(RunState* runState, PartInfo& part, SectorSource& dev, std::vector<UsnEntry>& out,
                    LogAnalysisReport& report);
// The deletions of a journal stream of `size` bytes lying in `runs`. Holes
// are skipped unread (a journal's freed front is one); the allocated pages
// are parsed in pieces of kJournalPieceBytes.
void ReadJournalStream(RunState* runState, const PartInfo& part, SectorSource& dev,
                       const std::vector<NtfsRun>& runs, uint64_t size, std::vector<UsnEntry>& out,
                       LogAnalysisReport& report);

} // namespace kv::ntfs
