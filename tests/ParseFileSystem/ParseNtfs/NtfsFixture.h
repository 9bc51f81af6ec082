// Shared helpers of the NTFS tests: a builder of synthetic MFT records and a
// volume made with mkntfs and populated through ntfs-3g.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/PartInfo.h"

namespace ntfstest {

// A 1024-byte "FILE" record (NTFS 3.1 header, update-sequence array at 0x30)
// with attributes appended in order; Finish() writes the end marker and
// protects the strides with the update sequence.
class RecordBuilder {
public:
    explicit RecordBuilder(uint32_t recordNumber, uint16_t flags = 1, uint64_t baseRef = 0);
    // Appends raw attribute bytes (length taken from the bytes).
    RecordBuilder& Attr(const std::vector<uint8_t>& attr);
    std::vector<uint8_t> Finish(uint16_t sequence = 0x0102);
    size_t NextOffset() const { return m_pos; }

    static std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value,
                                         const std::u16string& name = u"", uint16_t flags = 0);
    static std::vector<uint8_t> NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t dataSize,
                                            uint64_t startVcn = 0, uint64_t lastVcn = 0, uint16_t flags = 0,
                                            const std::u16string& name = u"");
    static std::vector<uint8_t> FileNameValue(uint64_t parent, const std::u16string& name, uint8_t nameSpace);
    static std::vector<uint8_t> StdInfoValue(uint64_t created, uint64_t modified);

private:
    std::vector<uint8_t> m_rec;
    size_t m_pos;
};

// A volume record with a boot sector (512-byte sectors, 1024-byte records)
// and an empty tree, for decoders and the replay that work without a device.
PartInfo MemoryVolume(uint64_t firstSector, uint32_t sectorsPerCluster, uint64_t totalSectors);

// Writes little-endian values into a byte vector.
void PutLe(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width);

// One listed entry: "path" relative to the root, deleted flag, inode.
struct Listed {
    std::string path;
    bool deleted = false;
    uint64_t inode = 0;
};

// `fls -r -p` of an image (TZ=UTC), without TSK's own entries ($OrphanFiles
// folder, OrphanFile-N) and with stream suffixes cut; orphans keep their
// "$OrphanFiles/" prefix.
std::vector<Listed> FlsList(const std::filesystem::path& image);

} // namespace ntfstest
