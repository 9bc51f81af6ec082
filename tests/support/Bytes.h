// Byte builders for tests that need a structure the tools do not write, or
// one field of it changed: little-endian writers, 512-byte sectors, boot
// sectors, partition tables and NTFS file records.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace kvtest {

// Writes the low `width` bytes of value little-endian at offset (the vector
// grows to hold them).
void PutLe(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width);
inline void PutLe(uint8_t* p, uint64_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
}
// The little-endian value of `width` bytes at offset (inside the vector).
inline uint64_t GetLe(const std::vector<uint8_t>& b, size_t offset, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v |= uint64_t(b.at(offset + i)) << (8 * i);
    return v;
}
inline void Put16(uint8_t* p, uint16_t v) { PutLe(p, v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { PutLe(p, v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { PutLe(p, v, 8); }

// A zero sector starting with these bytes, or with this text.
std::vector<uint8_t> Sector(std::initializer_list<uint8_t> head = {});
std::vector<uint8_t> SectorText(const std::string& head);
// The 55 AA signature at the end of a sector.
void Sign(uint8_t* sector);

// Boot sectors with the fields the recognisers and parsers read; the
// defaults are what mkntfs writes on a 64 MiB image file.
struct NtfsBoot {
    uint64_t sectors = 131071;
    uint8_t sectorsPerCluster = 8;
    uint64_t mftCluster = 4;
    uint64_t mirrorCluster = 8191;
    uint8_t recordSize = 0xF6; // 2^10 bytes
    uint8_t indexSize = 1;     // clusters per index buffer
};
std::vector<uint8_t> NtfsBootSector(const NtfsBoot& f = {});
// A FAT32 boot sector as a recogniser sees it: OEM name, geometry and type.
std::vector<uint8_t> Fat32BootSector();
struct ExfatBoot {
    uint64_t sectors = 0;
    uint32_t fatOffset = 32;
    uint32_t fatLength = 8;
    uint32_t heapOffset = 64;
    uint32_t clusters = 0;
    uint32_t rootCluster = 2;
    uint8_t sectorShift = 9;
    uint8_t clusterShift = 0;
};
std::vector<uint8_t> ExfatBootSector(const ExfatBoot& f);

// An exFAT directory sector: a file entry set (file, stream, one name),
// after the label, bitmap and up-case entries of a root directory's first
// sector when root.
std::vector<uint8_t> ExfatDirSector(bool root);

// Partition-table entries in a sector (446 + 16 x slot).
struct MbrEntry {
    int slot;
    uint8_t boot;
    uint8_t type;
    uint32_t first;
    uint32_t count;
};
void PutMbrEntry(uint8_t* sector, const MbrEntry& e);
// A signed table sector with these entries.
std::vector<uint8_t> MbrSector(std::initializer_list<MbrEntry> entries, std::initializer_list<uint8_t> head = {});

// The first sector of an NTFS "FILE" record as a structure recogniser sees
// it: attribute offset, bytes in use, 1024 allocated, the first attribute's
// type.
struct MftHead {
    uint16_t attrOffset = 56;
    uint32_t used = 0x1A0;
    uint32_t firstType = 0x10;
};
std::vector<uint8_t> MftRecordSector(const MftHead& f = {});

// A whole 1024-byte "FILE" record (NTFS 3.1 header, update-sequence array at
// 0x30) with attributes appended in order; Finish() writes the end marker
// and protects the strides with the update sequence.
class RecordBuilder {
public:
    explicit RecordBuilder(uint32_t recordNumber, uint16_t flags = 1, uint64_t baseRef = 0);
    // Appends raw attribute bytes (length taken from the bytes).
    RecordBuilder& Attr(const std::vector<uint8_t>& attr);
    std::vector<uint8_t> Finish(uint16_t sequence = 0x0102);
    size_t NextOffset() const { return m_pos; }

    static std::vector<uint8_t> Resident(uint32_t type, const std::vector<uint8_t>& value, const std::u16string& name = u"", uint16_t flags = 0);
    static std::vector<uint8_t> NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t dataSize, uint64_t startVcn = 0,
                             uint64_t lastVcn = 0, uint16_t flags = 0, const std::u16string& name = u"");
    static std::vector<uint8_t> FileNameValue(uint64_t parent, const std::u16string& name, uint8_t nameSpace);
    static std::vector<uint8_t> StdInfoValue(uint64_t created, uint64_t modified);

private:
    std::vector<uint8_t> m_rec;
    size_t m_pos;
};

// A whole in-use file record with a $STANDARD_INFORMATION and a Win32 name
// in the root folder: the least a scan hit keeps.
std::vector<uint8_t> NamedMftRecord(uint32_t recordNumber, const std::u16string& name = u"a.txt");

} // namespace kvtest
