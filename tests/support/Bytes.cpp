/*
 * Builds raw on-disk structures byte by byte for tests: little-endian writers that grow a vector,
 * zeroed 512-byte sectors signed with 55 AA, boot sectors for FAT32, NTFS and exFAT,
 * partition-table entries, exFAT directory entries and NTFS file records. The FAT32 and NTFS boot
 * builders start from one shared template and overwrite the fields each format reads.
 * RecordBuilder holds a 1024-byte record and appends attributes made by its static helpers at a
 * moving offset. Finish must come last, since it writes the end marker and the update-sequence
 * fixups over the finished bytes.
 */
#include "support/Bytes.h"

#include <algorithm>

namespace kvtest {

// The vector grows first so the pointer overload writes in bounds; bytes past offset + width are
// kept.
void PutLe(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width)
{
    if (b.size() < offset + width)
        b.resize(offset + width);
    PutLe(b.data() + offset, value, width);
}

std::vector<uint8_t> Sector(std::initializer_list<uint8_t> head)
{
    std::vector<uint8_t> s(512, 0);
    std::copy(head.begin(), head.end(), s.begin());
    return s;
}

std::vector<uint8_t> SectorText(const std::string& head)
{
    std::vector<uint8_t> s(512, 0);
    std::copy_n(head.begin(), std::min<size_t>(head.size(), 512), s.begin());
    return s;
}

void Sign(uint8_t* sector)
{
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

namespace {

// Jump, OEM name, 512-byte sectors and the 63/255 geometry of older tools.
std::vector<uint8_t> BootCommon(const char* oem, uint8_t jump)
{
    // BIOS parameter block fields: bytes per sector at 11, sectors per cluster at 13, FAT count at
    // 16, media byte at 21, sectors per track at 24 and heads at 26.
    auto s = Sector({0xEB, jump, 0x90});
    std::copy(oem, oem + 8, s.begin() + 3);
    Put16(&s[11], 512);
    s[13] = 8;
    s[16] = 2;
    s[21] = 0xF8;
    Put16(&s[24], 63);
    Put16(&s[26], 255);
    Sign(s.data());
    return s;
}

} // namespace

std::vector<uint8_t> NtfsBootSector(const NtfsBoot& f)
{
    // mkntfs on an image file writes no geometry.
    auto s = BootCommon("NTFS    ", 0x52);
    // NTFS keeps no FAT count, so the template's byte 16 and its geometry are cleared; total
    // sectors, the MFT and mirror clusters and the record and index sizes follow at 40 to 68.
    s[13] = f.sectorsPerCluster;
    s[16] = 0;
    Put16(&s[24], 0);
    Put16(&s[26], 0);
    Put64(&s[40], f.sectors);
    Put64(&s[48], f.mftCluster);
    Put64(&s[56], f.mirrorCluster);
    s[64] = f.recordSize;
    s[68] = f.indexSize;
    return s;
}

std::vector<uint8_t> Fat32BootSector()
{
    auto s = BootCommon("MSWIN4.1", 0x58);
    std::copy_n("FAT32   ", 8, s.begin() + 82);
    return s;
}

std::vector<uint8_t> ExfatBootSector(const ExfatBoot& f)
{
    // exFAT does not use the template: volume length at 72, FAT offset and length, heap offset,
    // cluster count and root cluster at 80 to 96, and the sector and cluster sizes as shifts at
    // 108 and 109.
    auto s = Sector({0xEB, 0x76, 0x90});
    std::copy_n("EXFAT   ", 8, s.begin() + 3);
    Put64(&s[72], f.sectors);
    Put32(&s[80], f.fatOffset);
    Put32(&s[84], f.fatLength);
    Put32(&s[88], f.heapOffset);
    Put32(&s[92], f.clusters);
    Put32(&s[96], f.rootCluster);
    s[108] = f.sectorShift;
    s[109] = f.clusterShift;
    Sign(s.data());
    return s;
}

void PutMbrEntry(uint8_t* sector, const MbrEntry& e)
{
    // The 16-byte entries start at 446; only the boot flag, the type and the 32-bit first sector
    // and count are written, so the CHS fields stay zero.
    uint8_t* p = sector + 446 + 16 * e.slot;
    p[0] = e.boot;
    p[4] = e.type;
    Put32(p + 8, e.first);
    Put32(p + 12, e.count);
}

std::vector<uint8_t> ExfatDirSector(bool root)
{
    std::vector<uint8_t> s(512, 0);
    int slot = 0;
    if (root) {
        s[0] = 0x83; // label "AB"
        s[1] = 2;
        s[2] = 'A';
        s[4] = 'B';
        s[32] = 0x81;
        s[64] = 0x82;
        slot = 3;
    }
    // A file entry that claims two secondary entries, then the stream entry and one name entry.
    s[slot * 32] = 0x85;
    s[slot * 32 + 1] = 2;
    s[(slot + 1) * 32] = 0xC0;
    s[(slot + 2) * 32] = 0xC1;
    return s;
}

std::vector<uint8_t> MbrSector(std::initializer_list<MbrEntry> entries, std::initializer_list<uint8_t> head)
{
    auto s = Sector(head);
    for (const MbrEntry& e : entries)
        PutMbrEntry(s.data(), e);
    Sign(s.data());
    return s;
}

std::vector<uint8_t> MftRecordSector(const MftHead& f)
{
    auto s = SectorText("FILE0");
    // The type written at 56 is the first attribute's only while attrOffset stays at its default
    // of 56.
    Put16(&s[4], 0x30);
    Put16(&s[20], f.attrOffset);
    Put32(&s[24], f.used);
    Put32(&s[28], 1024);
    Put32(&s[56], f.firstType);
    return s;
}

RecordBuilder::RecordBuilder(uint32_t recordNumber, uint16_t flags, uint64_t baseRef) : m_rec(1024, 0), m_pos(0x38)
{
    std::memcpy(m_rec.data(), "FILE", 4);
    PutLe(m_rec, 4, 0x30, 2); // update-sequence offset
    PutLe(m_rec, 6, 3, 2);    // 1 + two strides
    PutLe(m_rec, 0x10, 1, 2);
    PutLe(m_rec, 0x12, 1, 2);
    PutLe(m_rec, 0x14, 0x38, 2);
    PutLe(m_rec, 0x16, flags, 2);
    PutLe(m_rec, 0x1C, 1024, 4);
    PutLe(m_rec, 0x20, baseRef, 8);
    PutLe(m_rec, 0x2C, recordNumber, 4);
}

RecordBuilder& RecordBuilder::Attr(const std::vector<uint8_t>& a)
{
    // Attributes are laid end to end in call order; Resident and NonResident round their lengths
    // up to multiples of 8.
    std::memcpy(m_rec.data() + m_pos, a.data(), a.size());
    m_pos += a.size();
    return *this;
}

std::vector<uint8_t> RecordBuilder::Finish(uint16_t seq)
{
    PutLe(m_rec, m_pos, 0xFFFFFFFF, 4);
    PutLe(m_rec, 0x18, m_pos + 8, 4);
    PutLe(m_rec, 0x30, seq, 2);
    for (int i = 0; i < 2; ++i) {
        // For each 512-byte stride the last two bytes are saved into the array at 0x32 before seq
        // overwrites them; in the other order the saved bytes would be seq.
        const size_t end = size_t(i) * 512 + 510;
        m_rec[0x32 + 2 * i] = m_rec[end];
        m_rec[0x33 + 2 * i] = m_rec[end + 1];
        PutLe(m_rec, end, seq, 2);
    }
    return m_rec;
}

std::vector<uint8_t> NamedMftRecord(uint32_t recordNumber, const std::u16string& name)
{
    return RecordBuilder(recordNumber)
        .Attr(RecordBuilder::Resident(0x10, RecordBuilder::StdInfoValue(0, 0)))
        .Attr(RecordBuilder::Resident(0x30, RecordBuilder::FileNameValue(5, name, 1)))
        .Finish();
}

std::vector<uint8_t> RecordBuilder::Resident(uint32_t type, const std::vector<uint8_t>& value,
                                             const std::u16string& name, uint16_t flags)
{
    const size_t nameOff = 0x18;
    // Name at 0x18, value after it rounded up to 8: a two-character name ends at 0x1C, so the
    // value starts at 0x20.
    const size_t valOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    const size_t len = (valOff + value.size() + 7) & ~size_t(7);
    std::vector<uint8_t> a(len, 0);
    PutLe(a, 0, type, 4);
    PutLe(a, 4, len, 4);
    PutLe(a, 9, name.size(), 1);
    PutLe(a, 0x0A, nameOff, 2);
    PutLe(a, 0x0C, flags, 2);
    PutLe(a, 0x10, value.size(), 4);
    PutLe(a, 0x14, valOff, 2);
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(a, nameOff + 2 * i, name[i], 2);
    if (!value.empty())
        std::memcpy(a.data() + valOff, value.data(), value.size());
    return a;
}

std::vector<uint8_t> RecordBuilder::NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t dataSize,
                                                uint64_t startVcn, uint64_t lastVcn, uint16_t flags,
                                                const std::u16string& name)
{
    const size_t nameOff = 0x40;
    const size_t mpOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
    // The extra byte is the zero that ends the mapping pairs, left by the zero fill; byte 8 marks
    // the attribute non-resident.
    const size_t len = (mpOff + pairs.size() + 1 + 7) & ~size_t(7);
    std::vector<uint8_t> a(len, 0);
    PutLe(a, 0, type, 4);
    PutLe(a, 4, len, 4);
    a[8] = 1;
    PutLe(a, 9, name.size(), 1);
    PutLe(a, 0x0A, nameOff, 2);
    PutLe(a, 0x0C, flags, 2);
    PutLe(a, 0x10, startVcn, 8);
    PutLe(a, 0x18, lastVcn, 8);
    PutLe(a, 0x20, mpOff, 2);
    PutLe(a, 0x28, dataSize, 8);
    PutLe(a, 0x30, dataSize, 8);
    PutLe(a, 0x38, dataSize, 8);
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(a, nameOff + 2 * i, name[i], 2);
    std::memcpy(a.data() + mpOff, pairs.data(), pairs.size());
    return a;
}

std::vector<uint8_t> RecordBuilder::FileNameValue(uint64_t parent, const std::u16string& name, uint8_t ns)
{
    std::vector<uint8_t> v(0x42 + name.size() * 2, 0);
    PutLe(v, 0, parent, 8);
    v[0x40] = static_cast<uint8_t>(name.size());
    v[0x41] = ns;
    for (size_t i = 0; i < name.size(); ++i)
        PutLe(v, 0x42 + 2 * i, name[i], 2);
    return v;
}

std::vector<uint8_t> RecordBuilder::StdInfoValue(uint64_t created, uint64_t modified)
{
    std::vector<uint8_t> v(0x48, 0);
    PutLe(v, 0, created, 8);
    PutLe(v, 8, modified, 8);
    return v;
}

} // namespace kvtest
