// Helpers of the scan tests: small images with planted sectors, a scripted
// host, and a scan run with a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "scan/ScanHost.h"
#include "scan/ScanState.h"
#include "scan/ScanTypes.h"

namespace scantest {

// A zero-filled (sparse) image of that many sectors.
void MakeImage(const std::filesystem::path& image, uint64_t sectors);
// Writes 512 bytes at the sector (the rest of the sector zero).
void PlantSector(const std::filesystem::path& image, uint64_t lba, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Sector(std::initializer_list<uint8_t> head);
std::vector<uint8_t> SectorText(const std::string& head);
// Structure sectors as the formatting tools write them.
std::vector<uint8_t> NtfsBootSector();
std::vector<uint8_t> Fat32BootSector();
std::vector<uint8_t> MftRecord();
// A partition table with one NTFS entry of 131072 sectors at 2048.
std::vector<uint8_t> PartitionTable();

// Loads each language key with itself as its text, so messages can be
// checked by their keys.
void LoadKeyTexts(std::initializer_list<const char16_t*> keys);

// Makes the record the current device and takes a run's snapshot of it and
// of g_DeepScanParams, as a scan start does.
ScanSnapshotPtr UseRecord(const PartInfo& record);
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

// Entries of one block of the store as (kind, sector) pairs.
std::vector<std::pair<int, uint64_t>> BlockEntries(uint32_t block);

} // namespace scantest
