// Helpers of the scan tests: the current device over an image, a scripted
// host, and a scan run with a time-out. Planted sectors come from
// support/Bytes.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scan/core/ScanHost.h"
#include "scan/core/ScanState.h"
#include "scan/core/ScanTypes.h"
#include "support/Options.h"
#include "support/Settings.h"

namespace scantest {

// Loads each language key with itself as its text, so messages can be
// checked by their keys.
void LoadKeyTexts(kvtest::ScopedSettings& settings, std::initializer_list<const char16_t*> keys);

// Makes the record the one to scan and takes a run's snapshot of it and of
// g_DeepScanParams, as a scan start does.
ScanSnapshotPtr UseRecord(const PartInfo& record);
// The record the scan start takes its snapshot of (the window's choice in
// the program): UseRecord and UseImage set it, RunScan and ClassifyImage
// take it again as a scan start does.
PartInfo& Record();
// A record of that geometry (no path).
PartInfo Geometry(uint64_t deviceSectors, uint64_t first, uint64_t count);
// The whole image (or a region of it) with the default parameters.
ScanSnapshotPtr UseImage(const std::filesystem::path& image, uint64_t first = 0, uint64_t count = 0);

class ScriptedHost : public ScanHost {
public:
    ScriptedHost();
    ~ScriptedHost() override;
    void SendMainMessage(uint32_t message, ScanRunState& runState) override;
    int ShowMessage(const WString& text, const WString& first, const WString& second) override;

    std::vector<uint32_t> Messages();
    std::vector<std::string> Texts();
    // Called for WM_DEVICE_READ_ERROR after the scan was paused; return true
    // for Retry (the run resumes), false for Cancel.
    std::function<bool(int attempt)> onDeviceGone;
    // Called on the scan thread for every message once it is recorded, as
    // the main window would act while it handles it.
    std::function<void(uint32_t message, ScanRunState& runState)> onMessage;
    int answer = 0; // ShowMessage's answer

private:
    std::mutex m_lock;
    std::vector<uint32_t> m_messages;
    std::vector<std::string> m_texts;
    int m_goneCount = 0;
    ScanHost* m_previous;
};

// Runs a deep scan of the current target to its end; false on time-out.
bool RunScan(ScanRunState& runState, std::chrono::seconds limit = std::chrono::seconds(60),
             const std::function<void(ScanRunState&)>& during = {});

// The classification of every block of the current image, as the worker
// does it, with the extent engine live (no threads, no end-of-scan step).
void ClassifyImage(ScanRunState& runState);

// The volumes the end-of-scan steps give back after ClassifyImage of the
// image (the caller keeps a StoreCleanup).
PartInfoList DeepScan(const std::filesystem::path& image);

// A whole scan of the image as the program runs it (live volumes parsed),
// then the volumes its end step builds; the messages shown go to texts.
PartInfoList ScanToResults(const std::filesystem::path& image, std::vector<std::string>* texts = nullptr);

// The store's detail pointers sit unaligned inside packed records, where the
// leak checker cannot see them: free the store when a test ends.
struct StoreCleanup {
    ~StoreCleanup();
};

// Entries of one block of the store as (kind, sector) pairs.
std::vector<std::pair<int, uint64_t>> BlockEntries(uint32_t block);

} // namespace scantest
