#include "content/OleFile.h"

#include <algorithm>
#include <cstring>

#include "Base/WorkCount.h"
#include "nodestore/FileTypeId.h"

using kv::ByteSpan;
using kv::ReadLe16;
using kv::ReadLe32;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kMiniSector = 64;
// Offsets beyond 128 MiB are refused: no document this program names is that
// large, and it bounds every table below.
constexpr uint64_t kMaxSectorOffset = 0x8000000;
constexpr uint32_t kMaxTableEntries = 1024000;
constexpr uint32_t kMaxDifatSectors = kMaxTableEntries / 127 + 1;
constexpr uint32_t kMiniStreamCutoff = 4096;

int32_t Le32s(ByteSpan b, uint64_t o) { return int32_t(ReadLe32(b, o)); }

// Whether sector n of the file lies in the bytes: 1 yes, 0 beyond them, -1
// never (negative or past the size limit).
int SectorAt(ByteSpan bytes, int64_t n)
{
    if (n < 0 || uint64_t(n) * kSector > kMaxSectorOffset)
        return -1;
    return kv::Fits(bytes, (uint64_t(n) + 1) * kSector, kSector) ? 1 : 0;
}

// Notes the bytes a parse needs at hand before it can get past sector n.
OleFileResult NeedSector(int64_t n, uint64_t* need)
{
    if (need)
        *need = (uint64_t(n) + 2) * kSector;
    return OLE_NEED_DATA;
}

// Follows a chain through a table: the indices in order, stopping at the
// first negative value or after `most`. False on an index outside the table
// or a chain that comes round to itself.
bool CollectChain(const std::vector<int32_t>& table, int32_t first, uint32_t most, std::vector<uint32_t>& out)
{
    out.clear();
    if (first < 0 || uint32_t(first) >= table.size())
        return false;
    std::vector<bool> seen(table.size());
    int32_t n = first;
    while (n >= 0 && (most == 0 || out.size() < most)) {
        if (uint32_t(n) >= table.size() || seen[size_t(n)])
            return false;
        seen[size_t(n)] = true;
        out.push_back(uint32_t(n));
        n = table[size_t(n)];
    }
    return true;
}

// The entry's name units up to its terminator (at most 31).
size_t DirNameUnits(ByteSpan entry)
{
    size_t n = 0;
    while (n < 31 && ReadLe16(entry, n * 2) != 0)
        ++n;
    return n;
}

bool DirNameIs(ByteSpan entry, WStringView name)
{
    size_t n = DirNameUnits(entry);
    size_t from = 0;
    // "\5SummaryInformation": the leading control character marks a property
    // stream and is not part of its name.
    if (n > 0 && ReadLe16(entry, 0) < 0x20)
        from = 1;
    if (n - from != name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (ReadLe16(entry, (from + i) * 2) != name[i])
            return false;
    return true;
}

} // namespace

int CheckOleChain(const std::vector<int32_t>& values)
{
    if (values.empty())
        return 0;
    std::vector<bool> seen(values.size());
    for (int32_t v : values) {
        if (v < -4)
            return 0;
        if (v < 0)
            continue;
        // A sector follows at most one other, sector 0 too: otherwise chains
        // could meet and run round.
        if (uint32_t(v) >= values.size() || seen[size_t(v)])
            return 0;
        seen[size_t(v)] = true;
    }
    return 1;
}

OleFileResult ReadOleDifat(ByteSpan bytes, std::vector<int32_t>& list, uint64_t* need)
{
    list.clear();
    for (uint32_t i = 0; i < 109; ++i) {
        const int32_t v = Le32s(bytes, 76 + i * 4);
        if (v < 0)
            break;
        list.push_back(v);
    }
    const uint32_t count = ReadLe32(bytes, 72);
    if (count > kMaxDifatSectors)
        return OLE_INVALID;
    int32_t n = Le32s(bytes, 68);
    // DIFAT sectors read: a chain that comes round is refused.
    std::vector<bool> seen(count ? kMaxSectorOffset / kSector + 1 : 0);
    for (uint32_t k = 0; k < count; ++k) {
        const int at = SectorAt(bytes, n);
        if (at < 0 || seen[size_t(n)])
            return OLE_INVALID;
        if (at == 0)
            return NeedSector(n, need);
        seen[size_t(n)] = true;
        const uint64_t base = (uint64_t(n) + 1) * kSector;
        for (uint32_t i = 0; i < 127; ++i) {
            const int32_t v = Le32s(bytes, base + i * 4);
            if (v != -1)
                list.push_back(v);
        }
        if (list.size() > kMaxTableEntries - 1)
            return OLE_INVALID;
        n = Le32s(bytes, base + 127 * 4);
    }
    // A sector listed twice would be read as two FAT sectors (sorted copy:
    // the pairwise test would take minutes on a crafted list).
    std::vector<int32_t> sorted;
    for (int32_t v : list)
        if (v >= 0)
            sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        return OLE_INVALID;
    return OLE_OK;
}

OleFileResult ReadOleFat(ByteSpan bytes, const std::vector<int32_t>& list, std::vector<int32_t>& fat, uint64_t* need)
{
    fat.clear();
    if (list.size() != ReadLe32(bytes, 44) || list.size() * 128 > kMaxTableEntries)
        return OLE_INVALID;
    for (int32_t n : list) {
        const int at = SectorAt(bytes, n);
        if (at < 0)
            return OLE_INVALID;
        if (at == 0)
            return NeedSector(n, need);
    }
    kv::AddWork(kv::Work::ReaderSteps, list.size() * 128);
    fat.reserve(list.size() * 128);
    for (int32_t n : list) {
        const uint64_t base = (uint64_t(n) + 1) * kSector;
        for (uint32_t i = 0; i < 128; ++i)
            fat.push_back(Le32s(bytes, base + i * 4));
    }
    return CheckOleChain(fat) ? OLE_OK : OLE_INVALID;
}

OleFileResult ReadOleChain(ByteSpan bytes, const std::vector<int32_t>& fat, int32_t first, uint32_t most,
                           std::vector<uint8_t>& out)
{
    out.clear();
    std::vector<uint32_t> chain;
    if (!CollectChain(fat, first, most, chain))
        return OLE_INVALID;
    // Every sector must be there before anything is allocated: the copy is
    // never larger than the bytes at hand.
    for (uint32_t n : chain)
        if (SectorAt(bytes, n) != 1)
            return OLE_INVALID;
    out.resize(chain.size() * kSector);
    for (size_t i = 0; i < chain.size(); ++i)
        std::memcpy(out.data() + i * kSector, bytes.data() + (uint64_t(chain[i]) + 1) * kSector, kSector);
    return OLE_OK;
}

OleFileResult ReadOleMiniFat(ByteSpan bytes, const std::vector<int32_t>& fat, std::vector<int32_t>& miniFat)
{
    miniFat.clear();
    const uint32_t count = ReadLe32(bytes, 64);
    if (count == 0)
        return OLE_OK;
    std::vector<uint8_t> raw;
    if (ReadOleChain(bytes, fat, Le32s(bytes, 60), count, raw) != OLE_OK)
        return OLE_INVALID;
    const size_t entries = std::min<size_t>(raw.size() / 4, kMaxTableEntries);
    miniFat.resize(entries);
    for (size_t i = 0; i < entries; ++i)
        miniFat[i] = Le32s(raw, i * 4);
    return CheckOleChain(miniFat) ? OLE_OK : OLE_INVALID;
}

int ReadOleStreamData(ByteSpan area, int32_t first, uint32_t size, const std::vector<int32_t>& table,
                      uint32_t sectorSize, std::vector<uint8_t>& out)
{
    out.clear();
    const uint32_t most = size / sectorSize + (size % sectorSize ? 1 : 0);
    std::vector<uint32_t> chain;
    if (most == 0 || !CollectChain(table, first, most, chain))
        return 0;
    const uint64_t skip = sectorSize == kSector ? kSector : 0;
    for (uint32_t n : chain)
        if (!kv::Fits(area, skip + uint64_t(n) * sectorSize, sectorSize))
            return 0;
    out.resize(chain.size() * sectorSize);
    for (size_t i = 0; i < chain.size(); ++i)
        std::memcpy(out.data() + i * sectorSize, area.data() + skip + uint64_t(chain[i]) * sectorSize, sectorSize);
    if (out.size() > size)
        out.resize(size);
    return 1;
}

int IsValidOleDirName(ByteSpan entry)
{
    const uint16_t length = ReadLe16(entry, 64);
    if (length < 2 || length > 64 || !kv::Fits(entry, 0, 128))
        return 0;
    const size_t n = DirNameUnits(entry);
    if (length != (n + 1) * 2)
        return 0;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t c = ReadLe16(entry, i * 2);
        if (c != 0x05 && (c < 0x20 || c > 0x7E))
            return 0;
    }
    return 1;
}

int IsOleRootEntry(ByteSpan entry)
{
    return ReadLe16(entry, 64) == 22 && DirNameIs(entry, u"Root Entry") ? 1 : 0;
}

int ReadOleNamedStream(const OleFile& file, WStringView name, std::vector<uint8_t>& out)
{
    const ByteSpan dir(file.directory);
    if (!IsOleRootEntry(kv::SubSpan(dir, 0, 128)))
        return 0;
    for (uint64_t o = 128; o + 128 <= dir.size(); o += 128) {
        const ByteSpan e = dir.subspan(size_t(o), 128);
        if (!IsValidOleDirName(e) || !DirNameIs(e, name))
            continue;
        const int32_t first = int32_t(ReadLe32(e, 116));
        const uint32_t size = ReadLe32(e, 120);
        if (size >= kMiniStreamCutoff)
            return ReadOleStreamData(file.bytes, first, size, file.fat, kSector, out);
        return ReadOleStreamData(file.miniStream, first, size, file.miniFat, kMiniSector, out);
    }
    return 0;
}

int OpenOleFile(ByteSpan bytes, OleFile& file)
{
    file = OleFile{};
    file.bytes = bytes;
    if (!kv::HasBytes(bytes, 0, kOleSignature, 8) || bytes.size() < kSector)
        return 0;
    if (ReadOleDifat(bytes, file.fatSectors) != OLE_OK || ReadOleFat(bytes, file.fatSectors, file.fat) != OLE_OK ||
        ReadOleMiniFat(bytes, file.fat, file.miniFat) != OLE_OK)
        return 0;
    if (ReadOleChain(bytes, file.fat, Le32s(bytes, 48), 0, file.directory) != OLE_OK)
        return 0;
    const ByteSpan root = kv::SubSpan(file.directory, 0, 128);
    if (IsOleRootEntry(root)) {
        const int32_t first = Le32s(root, 116);
        const uint32_t size = ReadLe32(root, 120);
        // The mini stream's size is in bytes; its chain has that many
        // 512-byte sectors, rounded up.
        if (first != 0 && size != 0 &&
            ReadOleChain(bytes, file.fat, first, size / kSector + (size % kSector ? 1 : 0), file.miniStream) !=
                OLE_OK)
            return 0;
    }
    return 1;
}

int TypeFromOleStreamName(ByteSpan entry)
{
    static const struct {
        const char16_t* name;
        int type;
    } kNames[] = {{u"WordDocument", FT_DOC}, {u"Workbook", FT_XLS},      {u"Book", FT_XLS},
                  {u"Props", FT_MPP},        {u"VisioDocument", FT_VSD}, {u"PowerPoint Document", FT_PPT},
                  {u"Pictures", FT_PPT}};
    const size_t n = DirNameUnits(entry);
    for (const auto& k : kNames) {
        const WStringView name(k.name);
        if (name.size() != n)
            continue;
        bool same = true;
        for (size_t i = 0; i < n && same; ++i)
            same = ReadLe16(entry, i * 2) == name[i];
        if (same)
            return k.type;
    }
    return 0;
}

OleFileResult FindOleDocType(ByteSpan bytes, const std::vector<int32_t>& fat, int& type, uint64_t* need)
{
    std::vector<uint32_t> chain;
    if (!CollectChain(fat, Le32s(bytes, 48), 0, chain))
        return OLE_INVALID;
    // A directory further on than the bytes read so far is waited for, not
    // refused: writers often put it after the streams.
    for (uint32_t n : chain)
        if (SectorAt(bytes, n) == 0)
            return NeedSector(n, need);
    std::vector<uint8_t> dir;
    if (ReadOleChain(bytes, fat, Le32s(bytes, 48), 0, dir) != OLE_OK)
        return OLE_INVALID;
    if (!IsOleRootEntry(kv::SubSpan(dir, 0, 128)))
        return OLE_INVALID;
    for (uint64_t o = 0; o + 128 <= dir.size(); o += 128) {
        const ByteSpan e = ByteSpan(dir).subspan(size_t(o), 128);
        if (!IsValidOleDirName(e))
            continue;
        if (const int t = TypeFromOleStreamName(e)) {
            type = t;
            return OLE_OK;
        }
    }
    return OLE_INVALID;
}

OleFileResult GetOleFileEnd(ByteSpan bytes, int& type, uint64_t& end, uint64_t* need)
{
    if (bytes.size() < kSector || !kv::HasBytes(bytes, 0, kOleSignature, 8))
        return OLE_INVALID;
    std::vector<int32_t> list, fat;
    OleFileResult r = ReadOleDifat(bytes, list, need);
    if (r != OLE_OK)
        return r;
    r = ReadOleFat(bytes, list, fat, need);
    if (r != OLE_OK)
        return r;
    size_t k = 0;
    for (size_t i = fat.size(); i > 0; --i)
        if (fat[i - 1] != -1) {
            k = i;
            break;
        }
    // The header, then sectors 0 to the last one in use.
    end = (uint64_t(k) + 1) * kSector;
    return FindOleDocType(bytes, fat, type, need);
}
