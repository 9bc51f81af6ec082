/*
 * Builds NTFS bytes for the tests by hand: a little-endian field writer, a partition whose boot
 * sector describes a small volume, and a record builder that lays out a 1024-byte FILE record. A
 * RecordBuilder is constructed with its header, takes attributes through Attr in the order they
 * should appear, and then Finish closes the list and applies the update sequence. Resident,
 * NonResident, FileNameValue and StdInfoValue make the pieces that Attr takes. FlsList reads an
 * fls listing of an image into paths, inode numbers and deleted marks for comparison.
 */
#include "NtfsFixture.h"

#include <sstream>

#include "support/TestSupport.h"

namespace ntfstest {

// Writes the low width bytes of value, least significant first, growing b when the field ends past
// it. Traced: PutLe(b, 4, 0x30, 2) puts 0x30 at 4 and 0 at 5.
void PutLe(std::vector<uint8_t>& b, size_t offset, uint64_t value, size_t width)
{
    if (b.size() < offset + width)
        b.resize(offset + width);
    for (size_t i = 0; i < width; ++i)
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

PartInfo MemoryVolume(uint64_t firstSector, uint32_t spc, uint64_t totalSectors)
{
    PartInfo p;
    p.firstSector = firstSector;
    p.sectorCount = totalSectors;
    p.fileSystem = FS_NTFS;
    // The fields follow the NTFS boot sector layout: OEM name at 3, bytes per sector at 0x0B,
    // sectors per cluster at 0x0D and total sectors at 0x28. 0xF6 at 0x40 is -10 as a signed byte,
    // meaning records of 2^10 bytes.
    std::memcpy(p.bootSector + 3, "NTFS    ", 8);
    p.bootSector[0x0B] = 0x00;
    p.bootSector[0x0C] = 0x02; // 512 bytes per sector
    p.bootSector[0x0D] = static_cast<uint8_t>(spc);
    for (int i = 0; i < 8; ++i)
        p.bootSector[0x28 + i] = static_cast<uint8_t>(totalSectors >> (8 * i));
    p.bootSector[0x30] = 4;    // $MFT cluster
    p.bootSector[0x38] = 8;    // $MFTMirr cluster
    p.bootSector[0x40] = 0xF6; // 1024-byte records
    p.bootSector[0x44] = 1;
    p.Tree();
    return p;
}

// m_pos starts at 0x38, past the header and its 6-byte update-sequence array at 0x30. The header
// holds sequence number 1 and link count 1 at 0x10 and 0x12, the first attribute offset at 0x14,
// flags at 0x16, the allocated size at 0x1C, the base record at 0x20 and the record number at
// 0x2C, which decoding checks against the number it is given.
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

// Callers keep the attributes, plus the 8 bytes Finish adds, within the 1024-byte record.
RecordBuilder& RecordBuilder::Attr(const std::vector<uint8_t>& a)
{
    std::memcpy(m_rec.data() + m_pos, a.data(), a.size());
    m_pos += a.size();
    return *this;
}

// Closes the attribute list with 0xFFFFFFFF and sets the used size to m_pos + 8. It then saves the
// last two bytes of each 512-byte stride (510 and 1022) into the array at 0x32 and stamps seq
// there, which ApplyFixup checks and undoes.
std::vector<uint8_t> RecordBuilder::Finish(uint16_t seq)
{
    PutLe(m_rec, m_pos, 0xFFFFFFFF, 4);
    PutLe(m_rec, 0x18, m_pos + 8, 4);
    PutLe(m_rec, 0x30, seq, 2);
    for (int i = 0; i < 2; ++i) {
        const size_t end = size_t(i) * 512 + 510;
        m_rec[0x32 + 2 * i] = m_rec[end];
        m_rec[0x33 + 2 * i] = m_rec[end + 1];
        PutLe(m_rec, end, seq, 2);
    }
    return m_rec;
}

std::vector<uint8_t> RecordBuilder::Resident(uint32_t type, const std::vector<uint8_t>& value,
                                             const std::u16string& name, uint16_t flags)
{
    const size_t nameOff = 0x18;
    // The name sits at 0x18 and the value after it at an 8-byte boundary, and the length rounds up
    // to 8. Traced: no name and a 2-byte value give a value offset of 0x18 and a length of 32.
    // Byte 8, the non-resident flag, stays 0.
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
    std::memcpy(a.data() + valOff, value.data(), value.size());
    return a;
}

std::vector<uint8_t> RecordBuilder::NonResident(uint32_t type, const std::vector<uint8_t>& pairs, uint64_t dataSize,
                                                uint64_t startVcn, uint64_t lastVcn, uint16_t flags,
                                                const std::u16string& name)
{
    const size_t nameOff = 0x40;
    // The name sits at 0x40 and the mapping pairs after it at an 8-byte boundary, with one extra
    // byte left zero to end the pairs. Traced: three pair bytes and no name give 0x40 + 4, rounded
    // to 0x48.
    const size_t mpOff = (nameOff + name.size() * 2 + 7) & ~size_t(7);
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
    // dataSize goes into all three sizes at 0x28, 0x30 and 0x38, which tests rewrite when they
    // vary one of them.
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
    // Parent reference at 0, name length in characters at 0x40, namespace at 0x41 and the UTF-16
    // name at 0x42; times and sizes stay zero. The length byte keeps only the low 8 bits of the
    // count.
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
    // Creation time at 0 and modification time at 8 in a zeroed 0x48-byte value.
    std::vector<uint8_t> v(0x48, 0);
    PutLe(v, 0, created, 8);
    PutLe(v, 8, modified, 8);
    return v;
}

std::vector<Listed> FlsList(const std::filesystem::path& image)
{
    std::vector<Listed> out;
    // Runs fls recursively with full paths in UTC and discards its error output; the loop then
    // drops lines without a tab, V/V virtual entries and orphan files.
    const auto r = kvtest::Run("TZ=UTC fls -r -p " + kvtest::Quote(image.string()) + " 2>/dev/null");
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos || line.rfind("V/V", 0) == 0)
            continue;
        std::string head = line.substr(0, tab), path = line.substr(tab + 1);
        if (path.rfind("$OrphanFiles/OrphanFile-", 0) == 0)
            continue;
        const size_t slash = path.rfind('/');
        // A colon after the last slash starts a stream name; cutting it lists a stream under its
        // file.
        const size_t colon = path.find(':', slash == std::string::npos ? 0 : slash);
        if (colon != std::string::npos)
            path.resize(colon);
        Listed l;
        l.path = path;
        l.deleted = head.find('*') != std::string::npos;
        std::istringstream h(head);
        std::string kind, tok;
        h >> kind >> tok;
        // Traced: the head "r/r * 70-128-2:" gives kind r/r, then *, then 70-128-2:, from which
        // stoull reads 70 and stops at the dash.
        if (tok == "*")
            h >> tok;
        l.inode = std::stoull(tok);
        out.push_back(l);
    }
    return out;
}

} // namespace ntfstest
