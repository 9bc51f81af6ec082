// What the kvprobe subcommands share: the engine set-up, the tree walk, JSON
// text and the output of one found file into an output folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Base/RunState.h"
#include "content/PartListSource.h"
#include "content/SafeOutput.h"
#include "scan/core/ScanHost.h"
#include "device/PartInfo.h"
#include "platform/Utf.h"

namespace kvprobe {

// The settings a user of the full product has (file systems parsed, every
// file type kept), the program's language texts (they name the type folders
// of carved files) and the engine wired as the program wires it.
void SetUpEngine();

// A JSON string literal of the text (UTF-8, escaped). What a terminal would
// act on is escaped too: control characters and bidirectional overrides.
std::string Json(WStringView text);
// Text for a message on the terminal: control characters, bidirectional
// overrides and bytes that are no UTF-8 spelled out ("\x1b", "\u202e",
// "\xff"; a backslash doubled), everything else as it is.
std::string TerminalText(std::string_view utf8);
std::string TerminalText(WStringView text);

struct Entry {
    uint32_t id;
    WString path;
};
// Every visible file and folder below the root, parents before children.
std::vector<Entry> WalkTree(const PartInfo& part);

// OUTDIR, made when missing, opened through the program's output layer;
// false (with a message) when it cannot be, or when it lies on the source
// being recovered (the copy-out engine's check; nothing is made there).
bool OpenOutputRoot(const char* outDir, const PartInfo& source, kv::OutputFolder& root);
// A folder below it (made when missing); false with a message.
bool OpenOutputChild(const kv::OutputFolder& root, const std::string& name, kv::OutputFolder& out);

// Writes the files of one tree below an output folder as the window's
// copy-out does, in one run: the chosen files are checked, their folders
// partly checked, and the engine walks the tree, opening or making every
// folder once from its cleaned name (SafeOutput) and confirming the data in
// batches.
class Recoverer {
public:
    // readErrorPolicy: a ReadErrorPolicy of the copy-out engine.
    Recoverer(const kv::OutputFolder& volumeDir, const PartInfo& part, int32_t readErrorPolicy = 2)
        : m_root(volumeDir), m_part(part), m_policy(readErrorPolicy)
    {
        m_source.entries.push_back(part);
    }
    ~Recoverer() { m_dev.Close(); }
    Recoverer(const Recoverer&) = delete;
    Recoverer& operator=(const Recoverer&) = delete;

    struct Result {
        std::string outPath; // relative to the volume's folder; "" when nothing was kept
        bool ok = false;
        // Or "recovered", "partial" (read errors, a short device, a stop),
        // "not-whole" (kept, but known not to be wholly the file's own data:
        // overwritten, not located, not expandable), and "damaged": failed,
        // yet left at outPath as the output volume would not remove it.
        const char* status = "failed";
        WString reason; // why it is not recovered, as the end window says it
        bool renamed = false; // kept under a name other than its own
    };
    // Writes the files (ids of the tree; their folders are made as needed):
    // the result of ids[i] at i. Nothing is written when the device cannot
    // be opened.
    std::vector<Result> RecoverAll(const std::vector<uint32_t>& ids);
    // The folders of the last RecoverAll saved under a name other than their
    // own: id -> the path they got, relative to the volume's folder.
    const std::map<uint32_t, std::string>& RenamedFolders() const { return m_renamedFolders; }

private:
    const kv::OutputFolder& m_root;
    const PartInfo& m_part;
    const int32_t m_policy;
    PartListSource m_source;
    DevHandle m_dev;
    std::map<uint32_t, std::string> m_renamedFolders;
};

// Whether any read of a device failed in this run (some of its sectors
// could not be read); says so on the terminal.
bool ReportReadFailures();
// Whether a read ended because the device went away, fell silent or was
// given up for failing every read (error: what the run's note holds, 0 when
// none); says why on the terminal (one line).
bool ReportDeviceStop(const char* path, uint32_t error);

// The JSON lines of `kvprobe list`: a volume, and a file of volume `volume`.
void PrintVolume(size_t index, const PartInfo& volume);
void PrintFile(size_t volume, const Entry& entry, const FileNode* node);

struct ScanOptions {
    bool listOnly = false;
    bool countOnly = false;
    std::string video;   // "", "mov", "mov-runs" or "mts"
    bool save = false;   // Yes to the offer to save the scan at its end
    bool resume = false; // Yes when a saved scan of the device is offered
};
// The run's host: messages go to stderr; Yes to the offer to save the scan at
// its end when save is set, to every other question when resume is; a device
// that goes away stops the run.
class ProbeHost : public ScanHost {
public:
    ProbeHost(bool save, bool resume) : m_save(save), m_resume(resume) {}
    void SendMainMessage(uint32_t message, ScanRunState& runState) override;
    int ShowMessage(const WString& text, const WString&, const WString&) override;
    std::atomic<bool> deviceGone{false};

private:
    bool m_save, m_resume;
};

// The scan start of the driver for an image: a deep scan with the default
// parameters, taken without asking.
void PrepareDeepScan(PartInfo& image);
// Ctrl-C (SIGINT) or SIGTERM while a run of RunScanDriver goes on stops the
// run as the window's Stop does; at any other time it ends kvprobe as by
// default. Called before any thread is made.
void StopRunsOnInterrupt();
// Runs the driver to its end; the seconds it took.
double RunScanDriver(RunState& runState);
// kvprobe scan IMAGE OUTDIR [--list] ... (ProbeScan.cpp).
int RunScan(const char* image, const char* outDir, const ScanOptions& options);
// kvprobe clone IMAGE OUTFILE [--resume] (ProbeClone.cpp).
int RunClone(const char* image, const char* outFile, bool yesToAll);

} // namespace kvprobe
