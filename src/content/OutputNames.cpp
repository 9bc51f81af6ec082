#include "content/OutputNames.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

#include "Base/ByteOrder.h"
#include "Base/TextUtil.h"
#include "content/OutputGuard.h"

namespace kv {

namespace {

// The standard table as runs of units with one offset each: from, to (both
// mapped), the step between mapped units (2 where upper and lower case
// alternate), and what is added to each. Units in no run map to themselves.
// Among them: ASCII and Latin-1 letters (not ß; ÿ to Ÿ), Latin Extended
// pairs, Greek (ς as σ, to Σ), Cyrillic, Armenian, Greek Extended,
// Glagolitic, Coptic, Georgian's old small letters, full-width Latin. Not
// mapped: µ, ı, ſ, the titlecase digraphs (ǅ), the Kelvin sign, surrogates.
struct UpcaseRun {
    uint16_t from, to;
    uint8_t step;
    int16_t add;
};
constexpr UpcaseRun kStandardRuns[] = {
    {0x0061, 0x007A, 1, -32}, {0x00E0, 0x00F6, 1, -32}, {0x00F8, 0x00FE, 1, -32},
    {0x00FF, 0x00FF, 1, 121}, {0x0101, 0x012F, 2, -1}, {0x0133, 0x0137, 2, -1}, {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1}, {0x017A, 0x017E, 2, -1}, {0x0180, 0x0180, 1, 195}, {0x0183, 0x0185, 2, -1},
    {0x0188, 0x0188, 1, -1}, {0x018C, 0x018C, 1, -1}, {0x0192, 0x0192, 1, -1}, {0x0195, 0x0195, 1, 97},
    {0x0199, 0x0199, 1, -1}, {0x019A, 0x019A, 1, 163}, {0x019E, 0x019E, 1, 130}, {0x01A1, 0x01A5, 2, -1},
    {0x01A8, 0x01A8, 1, -1}, {0x01AD, 0x01AD, 1, -1}, {0x01B0, 0x01B0, 1, -1}, {0x01B4, 0x01B6, 2, -1},
    {0x01B9, 0x01B9, 1, -1}, {0x01BD, 0x01BD, 1, -1}, {0x01BF, 0x01BF, 1, 56}, {0x01C6, 0x01C6, 1, -2},
    {0x01C9, 0x01C9, 1, -2}, {0x01CC, 0x01CC, 1, -2}, {0x01CE, 0x01DC, 2, -1}, {0x01DD, 0x01DD, 1, -79},
    {0x01DF, 0x01EF, 2, -1}, {0x01F3, 0x01F3, 1, -2}, {0x01F5, 0x01F5, 1, -1}, {0x01F9, 0x021F, 2, -1},
    {0x0223, 0x0233, 2, -1}, {0x023A, 0x023A, 1, 10795}, {0x023C, 0x023C, 1, -1},
    {0x023E, 0x023E, 1, 10792}, {0x0242, 0x0242, 1, -1}, {0x0247, 0x024F, 2, -1},
    {0x0253, 0x0253, 1, -210}, {0x0254, 0x0254, 1, -206}, {0x0256, 0x0257, 1, -205},
    {0x0259, 0x0259, 1, -202}, {0x025B, 0x025B, 1, -203}, {0x0260, 0x0260, 1, -205},
    {0x0263, 0x0263, 1, -207}, {0x0268, 0x0268, 1, -209}, {0x0269, 0x0269, 1, -211},
    {0x026B, 0x026B, 1, 10743}, {0x026F, 0x026F, 1, -211}, {0x0272, 0x0272, 1, -213},
    {0x0275, 0x0275, 1, -214}, {0x027D, 0x027D, 1, 10727}, {0x0280, 0x0280, 1, -218},
    {0x0283, 0x0283, 1, -218}, {0x0288, 0x0288, 1, -218}, {0x0289, 0x0289, 1, -69},
    {0x028A, 0x028B, 1, -217}, {0x028C, 0x028C, 1, -71}, {0x0292, 0x0292, 1, -219},
    {0x037B, 0x037D, 1, 130}, {0x03AC, 0x03AC, 1, -38}, {0x03AD, 0x03AF, 1, -37},
    {0x03B1, 0x03C1, 1, -32}, {0x03C2, 0x03C2, 1, -31}, {0x03C3, 0x03CB, 1, -32},
    {0x03CC, 0x03CC, 1, -64}, {0x03CD, 0x03CE, 1, -63}, {0x03D9, 0x03EF, 2, -1}, {0x03F2, 0x03F2, 1, 7},
    {0x03F8, 0x03F8, 1, -1}, {0x03FB, 0x03FB, 1, -1}, {0x0430, 0x044F, 1, -32}, {0x0450, 0x045F, 1, -80},
    {0x0461, 0x0481, 2, -1}, {0x048B, 0x04BF, 2, -1}, {0x04C2, 0x04CE, 2, -1}, {0x04CF, 0x04CF, 1, -15},
    {0x04D1, 0x0513, 2, -1}, {0x0561, 0x0586, 1, -48}, {0x1D7D, 0x1D7D, 1, 3814},
    {0x1E01, 0x1E95, 2, -1}, {0x1EA1, 0x1EF9, 2, -1}, {0x1F00, 0x1F07, 1, 8}, {0x1F10, 0x1F15, 1, 8},
    {0x1F20, 0x1F27, 1, 8}, {0x1F30, 0x1F37, 1, 8}, {0x1F40, 0x1F45, 1, 8}, {0x1F51, 0x1F57, 2, 8},
    {0x1F60, 0x1F67, 1, 8}, {0x1F70, 0x1F71, 1, 74}, {0x1F72, 0x1F75, 1, 86}, {0x1F76, 0x1F77, 1, 100},
    {0x1F78, 0x1F79, 1, 128}, {0x1F7A, 0x1F7B, 1, 112}, {0x1F7C, 0x1F7D, 1, 126}, {0x1F80, 0x1F87, 1, 8},
    {0x1F90, 0x1F97, 1, 8}, {0x1FA0, 0x1FA7, 1, 8}, {0x1FB0, 0x1FB1, 1, 8}, {0x1FB3, 0x1FB3, 1, 9},
    {0x1FCC, 0x1FCC, 1, -9}, {0x1FD0, 0x1FD1, 1, 8}, {0x1FE0, 0x1FE1, 1, 8}, {0x1FE5, 0x1FE5, 1, 7},
    {0x1FFC, 0x1FFC, 1, -9}, {0x214E, 0x214E, 1, -28}, {0x2170, 0x217F, 1, -16}, {0x2184, 0x2184, 1, -1},
    {0x24D0, 0x24E9, 1, -26}, {0x2C30, 0x2C5E, 1, -48}, {0x2C61, 0x2C61, 1, -1}, {0x2C68, 0x2C6C, 2, -1},
    {0x2C76, 0x2C76, 1, -1}, {0x2C81, 0x2CE3, 2, -1}, {0x2D00, 0x2D25, 1, -7264},
    {0xFF41, 0xFF5A, 1, -32},
};

UpcaseTable MakeStandardTable()
{
    UpcaseTable table;
    for (uint32_t u = 0; u < table.size(); ++u)
        table[u] = char16_t(u);
    for (const UpcaseRun& r : kStandardRuns)
        for (uint32_t u = r.from; u <= r.to; u += r.step)
            table[u] = char16_t(int32_t(u) + r.add);
    return table;
}

std::shared_ptr<const UpcaseTable> SharedStandardTable()
{
    static const std::shared_ptr<const UpcaseTable> shared(&StandardUpcaseTable(), [](const UpcaseTable*) {});
    return shared;
}

bool ReadAt(int fd, uint64_t offset, uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// The geometry of an exFAT volume from its boot sector, and the walk of its
// cluster chains. Every value comes from the volume and is checked before
// it is used; walks are bounded by the caller's byte counts.
class ExfatVolume {
public:
    bool Open(int fd)
    {
        m_fd = fd;
        uint8_t boot[512];
        if (!ReadAt(fd, 0, boot, sizeof boot) || std::memcmp(boot + 3, "EXFAT   ", 8) != 0 || boot[510] != 0x55 ||
            boot[511] != 0xAA)
            return false;
        const ByteSpan b(boot, sizeof boot);
        const unsigned sectorShift = boot[108], clusterShift = boot[109];
        if (sectorShift < 9 || sectorShift > 12 || clusterShift > 25 - sectorShift)
            return false;
        const uint64_t sectorBytes = uint64_t(1) << sectorShift;
        m_clusterBytes = sectorBytes << clusterShift;
        m_fatStart = ReadLe32(b, 80) * sectorBytes;
        m_fatEntries = ReadLe32(b, 84) * sectorBytes / 4;
        m_heapStart = ReadLe32(b, 88) * sectorBytes;
        m_clusters = ReadLe32(b, 92);
        m_root = ReadLe32(b, 96);
        return Valid(m_root);
    }
    uint32_t Root() const { return m_root; }
    uint64_t ClusterBytes() const { return m_clusterBytes; }
    bool Valid(uint32_t cluster) const
    {
        return cluster >= 2 && cluster - 2 < m_clusters && cluster < m_fatEntries;
    }
    bool ReadCluster(uint32_t cluster, uint8_t* data, size_t size) const
    {
        return ReadAt(m_fd, m_heapStart + uint64_t(cluster - 2) * m_clusterBytes, data, size);
    }
    // The FAT entry of a cluster: the next cluster of its chain, when valid.
    bool Next(uint32_t cluster, uint32_t& next) const
    {
        uint8_t entry[4];
        if (!ReadAt(m_fd, m_fatStart + uint64_t(cluster) * 4, entry, sizeof entry))
            return false;
        next = ReadLe32(ByteSpan(entry, 4), 0);
        return true;
    }

private:
    int m_fd = -1;
    uint64_t m_clusterBytes = 0, m_fatStart = 0, m_fatEntries = 0, m_heapStart = 0;
    uint32_t m_clusters = 0, m_root = 0;
};

// Reads `size` bytes of the up-case table from its first cluster on. Its
// chain is followed; where the FAT names no next cluster before the data's
// end the next one on the volume follows, as the kernel reads the table (one
// contiguous run).
bool ReadTableData(const ExfatVolume& vol, uint32_t first, uint8_t* data, size_t size)
{
    uint32_t cluster = first;
    for (size_t done = 0; done < size;) {
        if (!vol.Valid(cluster))
            return false;
        const size_t part = size_t(std::min<uint64_t>(vol.ClusterBytes(), size - done));
        if (!vol.ReadCluster(cluster, data + done, part))
            return false;
        done += part;
        uint32_t next = 0;
        if (done < size && !vol.Next(cluster, next))
            return false;
        cluster = vol.Valid(next) ? next : cluster + 1;
    }
    return true;
}

// The stored table is the 65536 units at most, 0xFFFF pairs included.
constexpr uint64_t kMaxTableBytes = 256 * 1024;
// The up-case entry comes first in the root folder, after the label and the
// bitmap; no more of the folder is read than this.
constexpr uint64_t kRootBytesRead = 64 * 1024;

constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kFuseMagic = 0x65735546;

// The volume behind a mount, opened for reading: a block device or an
// image file, nothing else (a FUSE mount may name anything as its source).
int OpenMountSource(int folderFd)
{
    struct stat st;
    MountEntry mount;
    if (fstat(folderFd, &st) != 0 || !FindMount(st.st_dev, mount) || mount.source.empty() || mount.source[0] != '/')
        return -1;
    struct stat src;
    if (stat(mount.source.c_str(), &src) != 0 || !(S_ISBLK(src.st_mode) || S_ISREG(src.st_mode)))
        return -1;
    const int fd = open(mount.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && (fstat(fd, &src) != 0 || !(S_ISBLK(src.st_mode) || S_ISREG(src.st_mode)))) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

const UpcaseTable& StandardUpcaseTable()
{
    static const UpcaseTable table = MakeStandardTable();
    return table;
}

uint32_t UpcaseTableChecksum(const uint8_t* data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i)
        sum = ((sum & 1) ? 0x80000000u : 0u) + (sum >> 1) + data[i];
    return sum;
}

bool DecodeUpcaseTable(const uint8_t* data, size_t size, UpcaseTable& out)
{
    for (uint32_t u = 0; u < out.size(); ++u)
        out[u] = char16_t(u);
    uint32_t unit = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const char16_t value = char16_t(data[i] | data[i + 1] << 8);
        if (value == 0xFFFF && i + 3 < size) {
            unit += uint32_t(data[i + 2] | data[i + 3] << 8);
            i += 2;
        } else {
            if (unit >= out.size())
                return false;
            out[unit++] = value;
        }
        if (unit > out.size())
            return false;
    }
    return true;
}

bool ReadExfatUpcaseTable(int fd, UpcaseTable& out)
{
    ExfatVolume vol;
    if (!vol.Open(fd))
        return false;
    std::vector<uint8_t> cluster(size_t(vol.ClusterBytes()));
    uint32_t at = vol.Root();
    for (uint64_t read = 0; read < kRootBytesRead; read += cluster.size()) {
        if (!vol.ReadCluster(at, cluster.data(), cluster.size()))
            return false;
        for (size_t e = 0; e + 32 <= cluster.size(); e += 32) {
            const uint8_t type = cluster[e];
            if (type == 0x00)
                return false; // the folder's end
            if (type != 0x82)
                continue;
            const ByteSpan entry(cluster.data() + e, 32);
            const uint64_t size = ReadLe64(entry, 24);
            if (size < 2 || size > kMaxTableBytes)
                return false;
            std::vector<uint8_t> stored(size_t(size), 0);
            return ReadTableData(vol, ReadLe32(entry, 20), stored.data(), stored.size()) &&
                   UpcaseTableChecksum(stored.data(), stored.size()) == ReadLe32(entry, 4) &&
                   DecodeUpcaseTable(stored.data(), stored.size(), out);
        }
        if (!vol.Next(at, at) || !vol.Valid(at))
            return false;
    }
    return false;
}

NameRule NameRule::ByTable(std::shared_ptr<const UpcaseTable> table)
{
    NameRule rule;
    rule.m_table = std::move(table);
    return rule;
}

NameRule NameRule::Conservative()
{
    NameRule rule;
    rule.m_table = SharedStandardTable();
    rule.m_lower = true;
    return rule;
}

NameRule NameRule::OfFolder(int folderFd)
{
    struct statfs fs;
    if (fstatfs(folderFd, &fs) != 0 || (long(fs.f_type) != kExfatMagic && long(fs.f_type) != kFuseMagic))
        return Conservative();
    // The kernel's exFAT is exFAT whatever its device lets us read; a FUSE
    // volume is known by its boot sector.
    const bool exfat = long(fs.f_type) == kExfatMagic;
    const int fd = OpenMountSource(folderFd);
    auto table = std::make_shared<UpcaseTable>();
    const bool read = fd >= 0 && ReadExfatUpcaseTable(fd, *table);
    bool fuseExfat = false;
    if (!read && !exfat && fd >= 0) {
        uint8_t boot[11];
        fuseExfat = ReadAt(fd, 0, boot, sizeof boot) && std::memcmp(boot + 3, "EXFAT   ", 8) == 0;
    }
    if (fd >= 0)
        close(fd);
    if (read)
        return ByTable(std::move(table));
    return exfat || fuseExfat ? ByTable(SharedStandardTable()) : Conservative();
}

void NameRule::Keys(WStringView name, WString (&keys)[kMaxKeys], size_t& count) const
{
    keys[0].assign(name);
    for (char16_t& c : keys[0])
        c = (*m_table)[c];
    count = 1;
    if (m_lower)
        keys[count++] = LowerText(name);
}

} // namespace kv
