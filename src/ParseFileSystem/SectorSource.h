// Where the partition-table reader and the file-system detection take their
// sectors from: an open DevHandle in the program, bytes in memory in tests
// and fuzzing. Reads follow the DevHandle rules: sectors past the last
// readable one read as zeros, a read starting beyond it fails.
#pragma once

#include "device/DevHandle.h"

#include <cstdint>
#include <cstring>
#include <span>

namespace kv {

class SectorSource {
public:
    virtual ~SectorSource() = default;
    // Reads count sectors into buffer (count x 512 bytes, zeroed first);
    // 1 when every sector that exists was read.
    virtual int Read(uint64_t first, uint32_t count, uint8_t* buffer) = 0;
    // Inclusive number of the last readable sector.
    virtual uint64_t LastSector() const = 0;
    // The handle below, when there is one (parsers that read on their own).
    virtual DevHandle* Handle() { return nullptr; }
    // The logical sector size the device below reports (the unit of its
    // partition tables); 0 when it reports none, as an image file.
    virtual uint32_t LogicalSectorBytes() { return 0; }
};

class DevSectorSource final : public SectorSource {
public:
    explicit DevSectorSource(DevHandle& dev) : m_dev(dev) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        return m_dev.ReadSectors(buffer, first, count);
    }
    uint64_t LastSector() const override { return m_dev.lastSector; }
    DevHandle* Handle() override { return &m_dev; }
    uint32_t LogicalSectorBytes() override { return m_dev.LogicalSectorBytes(); }

private:
    DevHandle& m_dev;
};

// Whole sectors of a byte buffer; a trailing partial sector reads as zeros
// past the data.
class MemorySectorSource final : public SectorSource {
public:
    explicit MemorySectorSource(std::span<const uint8_t> bytes) : m_bytes(bytes) {}
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        std::memset(buffer, 0, static_cast<size_t>(count) * 512);
        if (m_bytes.empty() || first > LastSector())
            return 0;
        const uint64_t offset = first * 512;
        const uint64_t want = static_cast<uint64_t>(count) * 512;
        const uint64_t have = m_bytes.size() - offset;
        std::memcpy(buffer, m_bytes.data() + offset, static_cast<size_t>(want < have ? want : have));
        return 1;
    }
    uint64_t LastSector() const override
    {
        return m_bytes.empty() ? 0 : (m_bytes.size() - 1) / 512;
    }

private:
    std::span<const uint8_t> m_bytes;
};

} // namespace kv
