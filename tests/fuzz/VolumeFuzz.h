// What the volume-level fuzz targets share: the fuzzer's bytes are the first
// sectors of a small image whose remaining sectors read as zeros, parsed by a
// real parser through the in-memory sector source with a small node limit.
// Seeds are the first sectors of images made by the tools
// (make-volume-seeds.sh, run by CTest before the targets).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "ParseFileSystem/SectorSource.h"
#include "device/PartInfo.h"

namespace kvfuzz {

// 64 MiB: room for the volumes the seeds describe.
constexpr uint64_t kImageSectors = 131072;
// Enough for every seed's tree; a walk that makes more nodes is cut here.
constexpr uint32_t kNodeLimit = 5000;

// The input, then zeros up to the image's size (kImageSectors unless given).
class PaddedImage final : public kv::SectorSource {
public:
    PaddedImage(const uint8_t* data, size_t size, uint64_t sectors = kImageSectors)
        : m_data(data), m_size(size), m_sectors(sectors)
    {
    }
    int Read(uint64_t first, uint32_t count, uint8_t* buffer) override
    {
        std::memset(buffer, 0, size_t(count) * 512);
        if (first > LastSector())
            return 0;
        const uint64_t offset = first * 512;
        if (offset < m_size)
            std::memcpy(buffer, m_data + offset, size_t(std::min<uint64_t>(uint64_t(count) * 512, m_size - offset)));
        return 1;
    }
    uint64_t LastSector() const override { return m_sectors - 1; }

private:
    const uint8_t* m_data;
    size_t m_size;
    uint64_t m_sectors;
};

// One input: the image, a volume record of it (its boot sector and size, an
// empty tree) and a run state, with the node limit set.
struct Volume {
    Volume(const uint8_t* data, size_t size, int fileSystem, uint64_t sectors = kImageSectors)
        : image(data, size, sectors)
    {
        SetNodeInsertLimit(kNodeLimit);
        std::memcpy(part.bootSector, data, std::min<size_t>(size, sizeof part.bootSector));
        part.sectorCount = sectors;
        part.fileSystem = fileSystem;
        part.InitNodeTable();
    }
    PaddedImage image;
    PartInfo part;
    std::atomic<int> run{0};
};

} // namespace kvfuzz
