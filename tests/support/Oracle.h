// The Sleuth Kit as the oracle: what fls lists, what icat reads and what
// mmls finds in the same image we parse. Each runs with TZ=UTC; offsetSectors
// is a volume's first sector in a disk image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

// One line of `fls -r -p`: the path below the root (an NTFS stream's
// ":name" cut off into `stream`), its marks and the metadata address that
// icat takes ("70-128-2"; `inode` is its first number).
struct FlsEntry {
    std::string path;
    std::string stream;
    bool dir = false;
    bool deleted = false;
    bool virtualEntry = false; // TSK's own "v/v" and "V/V" entries ($FAT1, $OrphanFiles)
    std::string address;
    uint64_t inode = 0;
};
std::vector<FlsEntry> FlsListing(const fs::path& image, uint64_t offsetSectors = 0);

// `icat` of one address: the file's bytes as The Sleuth Kit reads them.
std::vector<uint8_t> IcatBytes(const fs::path& image, const std::string& address, uint64_t offsetSectors = 0);
std::vector<uint8_t> IcatBytes(const fs::path& image, uint64_t inode, uint64_t offsetSectors = 0);

// One row of `mmls`: slot ("000:000", "Meta", "-------"), start and length in
// sectors, description.
struct MmlsRow {
    std::string slot;
    uint64_t start = 0;
    uint64_t length = 0;
    std::string description;
};
std::vector<MmlsRow> MmlsListing(const fs::path& image);

} // namespace kvtest
