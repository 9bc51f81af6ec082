// kvprobe scan IMAGE OUTDIR [--list|--count] [--video mov|mov-runs|mts] [--save] [--resume]: the deep scan of an
// image as the program runs it after the user picks the image in the deep
// mode with the default parameters, then every found file (file-system trees and carved
// files) written below OUTDIR: OUTDIR/<volume index>/<path> for the volumes,
// OUTDIR/carved/<type folders>/<file> for the carved files. With --list
// nothing is written (OUTDIR is not made): the volumes and their files are
// printed as `kvprobe list` prints them, then one line per carved file,
// {"type":"carved","kind":EXT,"first_sector":N,"size":BYTES}.
// With --count nothing is written or listed but the last line, with the files
// counted (what a benchmark of the scan alone wants). Every way the last line
// is {"seconds":..,"bytes_scanned":..,"mb_per_s":..,
// "volumes":..,"files":..,"carved":..} (files: file-system files written or
// listed; carved: carved files written or listed; MB = 10^6 bytes).
//
// --video runs the camera-video mode of a brand that sets MovFragRecovery
// (mov) or MtsFragRecovery (mts); mov-runs is mov with the brand's
// VideoSampleSize on too. The rebuilt clips are carved files.
//
// Questions are answered as the options say: --save takes the offer to save
// the scan at its end (into the saved-scan folder of KV_DATA_DIR), --resume
// the offer of a saved scan of the image at its start; without them both are
// declined. The offer to save comes only after five minutes of scanning: with
// --save the scan's clock runs five minutes on at every look, so that a small
// test image is offered too. A device that goes away or stops answering
// stops the scan (Cancel), which exits with status 1 and a line naming why. So does a scan that could not
// read a sector (its notice counts them, also when no read counted a failure) or during which a read of the
// device failed.
//
// Ctrl-C (SIGINT, or SIGTERM) while the scan runs stops it as the window's
// Stop does: it exits with status 1, "it was stopped", and its notice counts
// only sectors that failed before the stop.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "KvProbe.h"
#include "config/CfgTable.h"
#include "config/EngineOptions.h"
#include "config/ResourcePackage.h"
#include "device/DevEnum.h"
#include "device/DeviceRetry.h"
#include "results/ResultSet.h"
#include "scan/ScanRun.h"
#include "scan/core/ReadRing.h"
#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"

namespace kvprobe {

namespace {

// The deep-scan mode's scan operation, which an image file always takes.
constexpr int kScanOpDeep = 1;

std::atomic<uint64_t> g_fastClockMs{0};
// Five minutes and a second pass at every look at the scan's clock.
uint64_t FastClock() { return g_fastClockMs += 301000; }

struct Counts {
    uint32_t volumes = 0;
    uint64_t files = 0;
    uint64_t carved = 0;
    uint64_t failed = 0;
};

// Writes every file of one result tree below OUTDIR/dirName.
bool WriteTree(const kv::OutputFolder& outDir, const std::string& dirName, const PartInfo& tree, uint64_t& written,
               uint64_t& failed)
{
    const std::vector<Entry> entries = WalkTree(tree);
    if (entries.empty())
        return true;
    kv::OutputFolder dir;
    if (!OpenOutputChild(outDir, dirName, dir))
        return false;
    Recoverer rec(dir, tree);
    const NodeTable* t = tree.TreeIfAny();
    std::vector<const Entry*> files;
    std::vector<uint32_t> ids;
    for (const Entry& e : entries) {
        const FileNode* n = t->GetNode(e.id, 0);
        if (!n || n->IsDir())
            continue;
        files.push_back(&e);
        ids.push_back(e.id);
    }
    const std::vector<Recoverer::Result> results = rec.RecoverAll(ids);
    for (size_t k = 0; k < files.size(); ++k) {
        if (results[k].ok) {
            ++written;
        } else {
            ++failed;
            std::fprintf(stderr, "kvprobe: could not write %s%s\n", dirName.c_str(),
                         TerminalText(files[k]->path).c_str());
        }
    }
    return true;
}

// Prints the scan's volumes and files instead of writing them.
void ListResults(const std::vector<PartInfo>& trees, Counts& c)
{
    std::vector<const PartInfo*> volumes;
    for (const PartInfo& t : trees)
        if (t.fileSystem != FS_FOUND_FILES)
            volumes.push_back(&t);
    for (size_t i = 0; i < volumes.size(); ++i)
        PrintVolume(i, *volumes[i]);
    for (size_t i = 0; i < volumes.size(); ++i) {
        const NodeTable* t = volumes[i]->TreeIfAny();
        for (const Entry& e : WalkTree(*volumes[i])) {
            const FileNode* n = t->GetNode(e.id, 0);
            PrintFile(i, e, n);
            c.files += n->IsDir() ? 0 : 1;
        }
    }
    c.volumes = uint32_t(volumes.size());
    for (const PartInfo& tree : trees) {
        if (tree.fileSystem != FS_FOUND_FILES)
            continue;
        const NodeTable* t = tree.TreeIfAny();
        for (const Entry& e : WalkTree(tree)) {
            const FileNode* n = t->GetNode(e.id, 0);
            if (n->IsDir())
                continue;
            // Carved files are named "<first sector in hex>.<extension>".
            const WStringView name = n->Name();
            const size_t dot = name.rfind(u'.');
            std::printf("{\"type\":\"carved\",\"kind\":%s,\"first_sector\":%llu,\"size\":%llu}\n",
                        Json(dot == WStringView::npos ? WStringView() : name.substr(dot + 1)).c_str(),
                        static_cast<unsigned long long>(n->dataStart), static_cast<unsigned long long>(n->size));
            ++c.carved;
        }
    }
}

// Counts the scan's volumes and files without walking their paths.
void CountResults(const std::vector<PartInfo>& trees, Counts& c)
{
    for (const PartInfo& t : trees) {
        const bool carved = t.fileSystem == FS_FOUND_FILES;
        c.volumes += carved ? 0 : 1;
        for (uint32_t id = NODE_ID_ROOT + 1; id < t.NodeCount(); ++id)
            if (const FileNode* n = t.GetNode(id, 0); n && !n->IsDir())
                ++(carved ? c.carved : c.files);
    }
}

} // namespace

void ProbeHost::SendMainMessage(uint32_t message, ScanRunState& runState)
{
    if (message != WM_DEVICE_READ_ERROR)
        return;
    // Cancel: with no one to resume a paused run, the run is stopped.
    deviceGone.store(true);
    StopScan(runState);
}

int ProbeHost::ShowMessage(const WString& text, const WString&, const WString&)
{
    if (!text.empty())
        std::fprintf(stderr, "kvprobe: %s\n", TerminalText(text).c_str());
    // The first button is Yes; notices have one button, whatever the
    // answer. The other question of a scan is the offer of a saved scan.
    return (text == GetLangText(u"IfSaveScanData") ? m_save : m_resume) ? 1 : 0;
}

void PrepareDeepScan(PartInfo& image)
{
    // The default parameters are filled without asking, and the image
    // becomes the run's source.
    image.scanOp = kScanOpDeep;
    g_AskDeepScanParams = 0;
    g_DeepScanParamsSet = 0;
    InitDeepScanParams(image);
    CheckLowMemoryMode(image);
    TakeScanSnapshot(image);
}

namespace {
// The run a Ctrl-C stops now; null outside the runs.
std::atomic<RunState*> g_interruptible{nullptr};
} // namespace

void StopRunsOnInterrupt()
{
    // Blocked in every thread (all are made after this), so that only the
    // watcher takes them: a stop from a signal handler could not take the
    // run's locks.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        for (;;) {
            int sig = 0;
            if (sigwait(&signals, &sig) != 0)
                continue;
            if (RunState* run = g_interruptible.load()) {
                StopScan(*run);
                continue;
            }
            // No run to stop: the signal ends kvprobe as it would by default.
            std::signal(sig, SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
            raise(sig);
        }
    }).detach();
}

double RunScanDriver(RunState& runState)
{
    const auto start = std::chrono::steady_clock::now();
    g_interruptible.store(&runState);
    std::thread driver = StartDiskScanThread(runState);
    driver.join();
    g_interruptible.store(nullptr);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int RunScan(const char* imagePath, const char* outPath, const ScanOptions& scanOptions)
{
    const bool listOnly = scanOptions.listOnly || scanOptions.countOnly;
    const std::string& video = scanOptions.video;
    SetUpEngine();
    kv::EngineOptions options = *kv::EngineOptionsNow();
    options.movFragRecovery = video == "mov" || video == "mov-runs";
    options.videoSampleSize = video == "mov-runs";
    options.mtsFragRecovery = video == "mts";
    kv::SetEngineOptions(options);
    PartInfo image;
    if (!MakeImageFilePartInfo(kv::W(imagePath), image)) {
        std::fprintf(stderr, "kvprobe: cannot open %s\n", TerminalText(imagePath).c_str());
        return 2;
    }
    kv::OutputFolder out;
    if (!listOnly && !OpenOutputRoot(outPath, image, out))
        return 2;

    PrepareDeepScan(image);
    ProbeHost host(scanOptions.save, scanOptions.resume);
    ScanHost* previous = SetScanHost(&host);
    if (scanOptions.save)
        SetClockForTest(&FastClock);
    ScanRunState runState{RUN_STATE_RUN};
    const double seconds = RunScanDriver(runState);
    SetClockForTest(nullptr);
    SetScanHost(previous);
    const uint64_t bytes = CurrentScan()->source.sectorCount * kSectorBytes;

    Counts c;
    bool outputOk = true;
    std::vector<PartInfo> trees;
    const uint32_t entries = g_ResultSet.EntryCount();
    for (uint32_t e = RESULT_ENTRY_FINDFILE; e < entries; ++e) {
        PartInfo tree;
        if (g_ResultSet.GetEntry(e, tree))
            trees.push_back(tree);
    }
    if (scanOptions.countOnly) {
        CountResults(trees, c);
    } else if (listOnly) {
        ListResults(trees, c);
    } else {
        for (const PartInfo& tree : trees) {
            if (tree.fileSystem == FS_FOUND_FILES) {
                outputOk &= WriteTree(out, "carved", tree, c.carved, c.failed);
            } else {
                outputOk &= WriteTree(out, std::to_string(c.volumes), tree, c.files, c.failed);
                ++c.volumes;
            }
        }
    }
    FreeSectorInfoStore();

    std::printf("{\"seconds\":%.3f,\"bytes_scanned\":%llu,\"mb_per_s\":%.1f,\"volumes\":%u,\"files\":%llu,"
                "\"carved\":%llu}\n",
                seconds, static_cast<unsigned long long>(bytes),
                seconds > 0 ? double(bytes) / 1e6 / seconds : 0.0, c.volumes,
                static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.carved));
    std::fflush(stdout);
    if (!outputOk) {
        std::fprintf(stderr, "kvprobe: cannot make folders in %s\n", TerminalText(outPath).c_str());
        return 2;
    }
    if (host.deviceGone.load() || runState.load() != RUN_STATE_DONE) {
        const uint32_t lost = g_ScanRun.endedByDevice.load() ? g_ScanRun.endedByDevice.load() : g_ScanRun.deviceError.load();
        std::fprintf(stderr, "kvprobe: the scan did not finish: %s\n",
                     lost ? TerminalText(DeviceStopCause(kv::W(imagePath), lost)).c_str() : "it was stopped");
        return 1;
    }
    // The sectors the closing notice named as not read fail the scan even
    // when no read counted a failure (the first pass's failures are not
    // counted).
    const ScanReadLoss loss = ScanReadLossNow();
    const bool readFailed = ReportReadFailures();
    return c.failed || readFailed || loss.unread || loss.notRead ? 1 : 0;
}

} // namespace kvprobe
