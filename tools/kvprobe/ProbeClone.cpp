// kvprobe clone IMAGE OUTFILE [--resume]: the clone edition's run as the
// program starts it after the user picked IMAGE and the image file OUTFILE
// (which passes the same checks as in the program): the scan driver reads
// IMAGE block by block and the clone worker writes OUTFILE. The worker's
// closing message goes to standard error, and the last progress record worded
// as the window's live line words it ("kvprobe: progress: Copied: ..."); the
// last line on standard output
// is {"seconds":..,"bytes":..,"mb_per_s":..,"blocks_total":..,
// "blocks_imaged":..,"blocks_failed":..,"sectors_unread":..,
// "sectors_untried":..,"sectors_not_read":..,"complete":true|false} (blocks
// of 8 MiB that reached OUTFILE, imaged whole or but for unreadable sectors,
// or not read at all; sectors of them that are zeros in OUTFILE because they
// could not be read, and because the reads stopped before trying them; the
// sectors not read because the reads stopped: those, and when the device
// ended the run, the rest of IMAGE; MB = 10^6 bytes). A run the device ended
// says why in its closing message.
//
// --resume answers Yes to every question (a clone should ask none); without
// it every question is answered No. Ctrl-C (SIGINT, or SIGTERM) stops the
// clone as the window's Stop does: the image keeps every block read before
// the stop, and what the stop kept from being read is untried, not
// unreadable.
//
// Exit status: 0 when the image is complete and every sector was read, 1
// when it is not (stopped, a failed write, blocks missing, the device lost)
// or a sector of IMAGE could not be read (the image lacks it), 2 for an
// image that cannot be opened or an OUTFILE that fails the checks.
#include <cstdio>
#include <string>

#include "KvProbe.h"
#include "ScanSave/DiskClone.h"
#include "config/EngineOptions.h"
#include "device/DevEnum.h"
#include "scan/ScanRun.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"

namespace kvprobe {

int RunClone(const char* imagePath, const char* outFile, bool yesToAll)
{
    SetUpEngine();
    kv::EngineOptions options = *kv::EngineOptionsNow();
    options.diskCloneEdition = true;
    options.movFragRecovery = options.mtsFragRecovery = false;
    kv::SetEngineOptions(options);
    PartInfo image;
    if (!MakeImageFilePartInfo(kv::W(imagePath), image)) {
        std::fprintf(stderr, "kvprobe: cannot open %s\n", TerminalText(imagePath).c_str());
        return 2;
    }
    const CloneTargetCheck check = CheckCloneTarget(outFile, image.sectorCount * kSectorBytes, image);
    if (check != CLONE_TARGET_OK) {
        std::fprintf(stderr, "kvprobe: %s: %s\n", TerminalText(outFile).c_str(),
                     TerminalText(CloneTargetCheckText(check)).c_str());
        return 2;
    }
    SetCloneTargetPath(outFile);

    PrepareDeepScan(image);
    ProbeHost host(yesToAll, yesToAll);
    ScanHost* previous = SetScanHost(&host);
    ScanRunState runState{RUN_STATE_RUN};
    const double seconds = RunScanDriver(runState);
    SetScanHost(previous);

    const CloneOutcome outcome = LastCloneOutcome();
    // The live line as the window leaves it: its last record.
    ProgressInfo last{};
    PeekProgress(last);
    if (last.phase == PHASE_CLONE)
        std::fprintf(stderr, "kvprobe: progress: %s\n", TerminalText(FormatCloneStatus(last.clone)).c_str());
    const ProgressClone p = outcome.progress;
    const bool complete = !outcome.writeFailed && outcome.deviceError == 0 && runState.load() == RUN_STATE_DONE &&
                          IsCloneComplete(outcome);
    const uint64_t bytes = CurrentScan()->source.sectorCount * kSectorBytes;
    std::printf("{\"seconds\":%.3f,\"bytes\":%llu,\"mb_per_s\":%.1f,\"blocks_total\":%u,\"blocks_imaged\":%u,"
                "\"blocks_failed\":%u,\"sectors_unread\":%llu,\"sectors_untried\":%llu,\"sectors_not_read\":%llu,"
                "\"complete\":%s}\n",
                seconds, static_cast<unsigned long long>(bytes), seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0,
                unsigned(p.blocksTotal), unsigned(p.blocksCopied), unsigned(p.blocksFailed),
                static_cast<unsigned long long>(outcome.sectorsUnread),
                static_cast<unsigned long long>(outcome.sectorsUntried),
                static_cast<unsigned long long>(outcome.sectorsNotRead), complete ? "true" : "false");
    std::fflush(stdout);
    // Unreadable sectors make the clone fail even when no read counted a
    // failure (the first pass's failures are counted by the read after it).
    const bool readFailed = ReportReadFailures();
    return complete && !readFailed && outcome.sectorsUnread == 0 ? 0 : 1;
}

} // namespace kvprobe
