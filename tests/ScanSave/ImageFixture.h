// Images made by the real tools for the saved-scan and clone tests, and the
// result set as lines and bytes to compare scans by.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/Utf.h"
#include "support/Options.h"
#include "support/Settings.h"
#include "support/TestSupport.h"

namespace savetest {

// The saved-scan folder of each test is its own; the scans list the file
// systems they find; the sector store is freed at the end.
struct DataDir {
    kvtest::TempDir dir{"scansave"};
    kvtest::ScopedSettings settings;
    kvtest::ScopedOptions options;
    DataDir();
    ~DataDir();
};

// A stick of one FAT partition made by plain mkfs.fat, files copied in and
// one deleted with mtools: the deleted document is found by the file system
// and carved.
struct FatImage {
    std::filesystem::path image;
    std::map<std::string, std::vector<uint8_t>> files;
    explicit FatImage(const std::filesystem::path& dir);
};

// Every file of the result set: its entry, path, size, start and kind, and
// (into contents) its bytes read through its runs.
std::vector<std::string> Listing(std::map<std::string, std::vector<uint8_t>>* contents = nullptr);

// The image as the device page makes it the current device, scanned in the
// deep mode.
void UseImage(const std::filesystem::path& image, const WString& savedScan = {});

} // namespace savetest
