#include "ParseFileSystem/ParseFat/FatParser.h"

#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseFat/FatStructTest.h"
#include "ParseFileSystem/ParseFat/FsParseCommon.h"

#include "Base/DateTime.h"
#include "Base/MemAlloc.h"
#include "Base/TextUtil.h"
#include "config/CfgTable.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>

using kv::Le16;
using kv::Le32;

namespace {

constexpr size_t kEntry = 32;
constexpr uint32_t kMaxDirClusters = 256;
constexpr uint32_t kMaxFatLoadSectors = 0x40000;
constexpr uint8_t kFolderType = 229;
constexpr uint16_t kTagDirBuffer = 2201;
constexpr uint16_t kTagFatTable = 2202;

std::mutex g_usedLock;
std::vector<uint64_t> g_FatDirLbaSet; // ascending, no duplicates

bool IsFatCode(int fs) { return fs == FS_FAT16 || fs == FS_FAT32 || fs == FS_FAT32_REBUILT; }

PackedDateTime FatTime(uint16_t date, uint16_t time)
{
    if (date == 0)
        return 0;
    return PackDateTime(1980 + (date >> 9), (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63,
                        (time & 31) * 2);
}

char16_t* TrackedName(WStringView name)
{
    auto* out = static_cast<char16_t*>(AllocMem((name.size() + 1) * sizeof(char16_t), TAG_NODE_NAME));
    if (!name.empty())
        std::memcpy(out, name.data(), name.size() * sizeof(char16_t));
    return out;
}

void CutAtNul(WString& name)
{
    const size_t nul = name.find(u'\0');
    if (nul != WString::npos)
        name.resize(nul);
}

// The 13 characters of one long-name piece.
void AppendLfnChars(const uint8_t* e, WString& out)
{
    static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int off : kOffsets)
        out.push_back(static_cast<char16_t>(Le16(e + off)));
}

uint8_t ShortNameChecksum(const uint8_t* e)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

bool IsFirstDirSectorOk(const uint8_t* s)
{
    if (s[0] == 0)
        return std::all_of(s, s + 512, [](uint8_t b) { return b == 0; });
    int kind = 0;
    return IsFatDirSector(std::span<const uint8_t>(s, 512), kind) != 0;
}

// A cluster-2 directory that chkdsk's FOUND.000 folder left: keep the
// entries up to the first that is not a sound entry.
int TrimFoundDirSector(uint8_t* buf, size_t bytes)
{
    const size_t n = bytes / kEntry;
    size_t found = n;
    for (size_t i = 0; i < 2 && i < n; ++i) {
        const uint8_t* e = buf + i * kEntry;
        if (std::memcmp(e, "FOUND", 5) == 0 && e[8] == '0' && e[9] == '0' && IsValidShortEntry(e)) {
            found = i;
            break;
        }
    }
    if (found == n)
        return 0;
    for (size_t i = found + 1; i < n; ++i) {
        uint8_t* e = buf + i * kEntry;
        const bool empty = std::all_of(e, e + kEntry, [](uint8_t b) { return b == 0; });
        if (empty)
            continue;
        bool cut = false;
        if (e[0] == 0) {
            cut = true;
        } else if (e[11] == 0x08 || e[11] == 0x28) {
            cut = !IsValidLabelEntry(e);
        } else if (!IsValidShortEntry(e)) {
            cut = !(e[11] == 0x0F && (e[0] == 0xE5 || e[0] <= 0x0F));
        }
        if (cut) {
            std::memset(e, 0, bytes - i * kEntry);
            return 1;
        }
    }
    return 1;
}

// One parse's walk over directories.
struct FatWalk {
    std::atomic<int>* runState;
    kv::SectorSource& dev;
    PartInfo& part;
    FatGeometry g;
    std::vector<uint64_t>& readList;
    std::unordered_set<uint64_t> visited; // directory sectors this walk read
    uint8_t* buffer = nullptr;
    size_t bufferBytes = 0;
};

uint32_t ReadFatDirClusters(FatWalk& w, uint32_t firstCluster)
{
    const FatGeometry& g = w.g;
    const NodeTable* tree = w.part.TreeIfAny();
    const size_t clusterBytes = g.ClusterBytes();
    uint64_t b = firstCluster;
    uint32_t count = 0;
    while (g.IsCluster(b) && count < kMaxDirClusters) {
        const uint64_t sector = g.ClusterSector(b);
        w.readList.push_back(sector);
        if (!w.visited.insert(sector).second)
            break; // a chain into a directory cluster already read
        MarkFatSectorUsed(sector);
        uint8_t* dst = w.buffer + count * clusterBytes;
        w.dev.Read(sector, g.spc, dst);
        if (kv::IsStopRequested(w.runState))
            break;
        if (count == 0 && !IsFirstDirSectorOk(dst)) {
            if (!(b == 2 && TrimFoundDirSector(dst, clusterBytes)))
                return 0;
        }
        bool present = false;
        const uint32_t next = tree ? FatCopyEntry(tree->fatCopy, tree->fatBytes, g, b, present) : 0;
        ++count;
        if (!present || g.IsEndOfChain(next))
            break;
        b = next;
    }
    return count;
}

size_t ReadFatDirData(FatWalk& w, uint32_t& cluster)
{
    const FatGeometry& g = w.g;
    size_t bytes = 0;
    if (cluster == 0 && g.IsFat16()) {
        const uint64_t sector = g.RootDirStart();
        if (!w.visited.insert(sector).second)
            return 0;
        MarkFatSectorUsed(sector);
        uint64_t sectors = g.rootDirSectors;
        sectors = std::min<uint64_t>(sectors, w.bufferBytes / 512);
        w.dev.Read(sector, static_cast<uint32_t>(sectors), w.buffer);
        bytes = static_cast<size_t>(sectors) * 512;
    } else {
        if (cluster == 0)
            cluster = g.rootCluster;
        bytes = static_cast<size_t>(ReadFatDirClusters(w, cluster)) * g.ClusterBytes();
    }
    return kv::IsStopRequested(w.runState) ? 0 : bytes;
}

void AddEntries(PartInfo& part, const FatGeometry& g, std::span<const uint8_t> buffer, uint32_t parentId, int link)
{
    const uint8_t* p = buffer.data();
    const size_t n = buffer.size() / kEntry;
    size_t i = 0;
    while (i < n) {
        const uint8_t* e = p + i * kEntry;
        if (e[0] == 0)
            break;
        const uint8_t attr = e[11];
        if (attr == 0x08) {
            ++i;
            continue;
        }
        WString name;
        bool have = false;
        if (attr == 0x0F && e[0] == 0xE5) {
            // A deleted long name: its pieces lost their ordinals, so take
            // them in order up to the deleted short entry that follows.
            size_t j = i + 1;
            while (j < n && p[j * kEntry] == 0xE5 && p[j * kEntry + 11] == 0x0F)
                ++j;
            if (j >= n || p[j * kEntry] != 0xE5) {
                // Orphan pieces: drop them and go on with the entry after.
                i = j;
                continue;
            }
            for (size_t k = j; k-- > i;) {
                if (name.size() >= 247)
                    break;
                AppendLfnChars(p + k * kEntry, name);
            }
            CutAtNul(name);
            have = !name.empty();
            i = j;
        } else if (attr == 0x0F) {
            uint32_t count = 1;
            const int ok = ReadFatLongName(buffer, i, name, count);
            i += count;
            if (!ok) {
                // A long name that does not belong to the short entry after it
                // (a checksum mismatch): the short entry still names a file.
                name.clear();
                if (i < n && p[i * kEntry + 11] != 0x0F && p[i * kEntry] != 0)
                    have = MakeFatShortName(p + i * kEntry, name) != 0;
            } else {
                have = true;
            }
        } else {
            have = MakeFatShortName(e, name) != 0;
        }
        if (i >= n)
            break;
        const uint8_t* s = p + i * kEntry;
        if (s[0] == 0)
            break;
        if (have && s[11] != 0x0F && s[11] != 0x08 && !name.empty() && name != u"." && name != u"..")
            MakeFatFileNode(part, g, name, parentId, s, link);
        ++i;
    }
}

} // namespace

// ---------------------------------------------------------------------------

int GetFatGeometry(std::span<const uint8_t> boot, uint64_t first, uint64_t sectorLimit, int fileSys,
                   FatGeometry& out)
{
    out = FatGeometry{};
    if (boot.size() < 512)
        return 0;
    const uint8_t* b = boot.data();
    FatGeometry g;
    g.first = first;
    g.spc = b[13];
    g.reserved = Le16(b + 14);
    g.fatCount = b[16];
    g.rootEntries = Le16(b + 17);
    g.fatSectors = Le16(b + 22) ? Le16(b + 22) : Le32(b + 36);
    g.totalSectors = Le32(b + 32) ? Le32(b + 32) : Le16(b + 19);
    g.rootCluster = Le32(b + 44);
    g.fileSys = IsFatCode(fileSys) ? fileSys : (g.rootEntries == 0 ? FS_FAT32 : FS_FAT16);
    if (sectorLimit != 0 && sectorLimit < g.totalSectors)
        g.totalSectors = sectorLimit;
    g.rootDirSectors = g.IsFat16() ? (static_cast<uint64_t>(g.rootEntries) * 32 + 511) / 512 : 0;
    if (g.spc == 0 || g.fatCount == 0 || g.fatSectors == 0 || g.totalSectors == 0)
        return 0;
    const uint64_t meta = g.reserved + static_cast<uint64_t>(g.fatCount) * g.fatSectors + g.rootDirSectors;
    if (meta >= g.totalSectors)
        return 0; // the FATs or the root directory reach outside the volume
    g.dataStart = first + meta;
    g.clusterCount = (g.totalSectors - meta) / g.spc;
    // Cluster numbers beyond the format's range would read as chain marks.
    g.clusterCount = std::min<uint64_t>(g.clusterCount, g.IsFat16() ? 0xFFF5 : 0x0FFFFFF5);
    if (g.clusterCount == 0)
        return 0;
    out = g;
    return 1;
}

int GetFatGeometry(const PartInfo& part, FatGeometry& out)
{
    const uint64_t limit = part.sectorCount >= kOpenEndedSectors ? 0 : part.sectorCount;
    return GetFatGeometry(part.bootSector, part.firstSector, limit, part.fileSystem, out);
}

uint32_t FatCopyEntry(const uint8_t* fat, size_t fatBytes, const FatGeometry& g, uint64_t c, bool& present)
{
    present = false;
    if (!fat)
        return 0;
    if (g.IsFat16()) {
        if (c * 2 + 2 > fatBytes)
            return 0;
        present = true;
        return Le16(fat + c * 2);
    }
    if (c * 4 + 4 > fatBytes)
        return 0;
    present = true;
    return Le32(fat + c * 4) & 0x0FFFFFFF;
}

void MarkFatSectorUsed(uint64_t sector)
{
    std::lock_guard<std::mutex> guard(g_usedLock);
    auto it = std::lower_bound(g_FatDirLbaSet.begin(), g_FatDirLbaSet.end(), sector);
    if (it == g_FatDirLbaSet.end() || *it != sector)
        g_FatDirLbaSet.insert(it, sector);
}

bool IsFatSectorUsed(uint64_t sector)
{
    std::lock_guard<std::mutex> guard(g_usedLock);
    return std::binary_search(g_FatDirLbaSet.begin(), g_FatDirLbaSet.end(), sector);
}

void ClearFatDirLbaSet()
{
    std::lock_guard<std::mutex> guard(g_usedLock);
    g_FatDirLbaSet.clear();
}

std::vector<uint64_t> GetFatDirLbaSet()
{
    std::lock_guard<std::mutex> guard(g_usedLock);
    return g_FatDirLbaSet;
}

// ---------------------------------------------------------------------------

int LoadFatCopy(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part, const FatGeometry& g)
{
    NodeTable& tree = part.Tree();
    FreeMem(tree.fatCopy);
    tree.fatCopy = nullptr;
    tree.fatBytes = 0;

    uint64_t n = g.fatSectors;
    if (n > kMaxFatLoadSectors)
        n = std::min<uint64_t>({n, (g.totalSectors / g.spc) / 8, kMaxFatLoadSectors});
    if (n == 0)
        return kv::IsStopRequested(runState) ? 0 : 1;
    const uint32_t sectors = static_cast<uint32_t>(n);
    const size_t bytes = static_cast<size_t>(n) * 512;
    auto passes = [&](const uint8_t* fat) { return g.IsFat16() || IsFat32FatSector({fat, 512}); };

    auto* fat = static_cast<uint8_t*>(AllocMem(bytes, TAG_NODE_FAT_COPY));
    const int firstRead = dev.Read(g.FatStart(), sectors, fat);
    if (!(firstRead && passes(fat)) && g.fatCount >= 2) {
        // The second copy in a buffer of its own: the first stays usable when
        // the second turns out no better.
        auto* second = static_cast<uint8_t*>(AllocMem(bytes, TAG_NODE_FAT_COPY));
        const int secondRead = dev.Read(g.FatStart() + g.fatSectors, sectors, second);
        if ((secondRead && passes(second)) || (secondRead && !firstRead)) {
            std::swap(fat, second);
            FreeMem(second);
        } else if (!secondRead && !firstRead) {
            FreeMem(second);
            for (uint32_t k = 0; k < sectors && !kv::IsStopRequested(runState); ++k) {
                uint8_t* dst = fat + static_cast<size_t>(k) * 512;
                if (!dev.Read(g.FatStart() + k, 1, dst))
                    dev.Read(g.FatStart() + g.fatSectors + k, 1, dst);
            }
        } else {
            FreeMem(second);
        }
    } else if (!firstRead) {
        for (uint32_t k = 0; k < sectors && !kv::IsStopRequested(runState); ++k)
            dev.Read(g.FatStart() + k, 1, fat + static_cast<size_t>(k) * 512);
    }
    if (passes(fat)) {
        MarkFatSectorUsed(g.FatStart());
        if (g.fatCount >= 2)
            MarkFatSectorUsed(g.FatStart() + g.fatSectors);
    }
    tree.fatCopy = fat;
    tree.fatBytes = bytes;
    return kv::IsStopRequested(runState) ? 0 : 1;
}

int ParseFatDirTree(std::atomic<int>* runState, kv::SectorSource& dev, FatRelocState* reloc, PartInfo& part,
                    uint32_t firstCluster, uint32_t parentId, int link, int deletedFiles,
                    std::vector<uint64_t>& readList)
{
    FatWalk w{runState, dev, part, FatGeometry{}, readList, {}, nullptr, 0};
    if (!GetFatGeometry(part, w.g))
        return 0;
    w.bufferBytes = static_cast<size_t>(w.g.spc) * 512 * kMaxDirClusters;
    w.buffer = static_cast<uint8_t*>(AllocMem(w.bufferBytes, kTagDirBuffer));

    // Depth first, as a loop: the depth of a tree on disk is not ours to trust.
    struct Pending {
        uint32_t cluster;
        uint32_t parent;
    };
    std::vector<Pending> stack{{firstCluster, parentId}};
    int result = 0;
    bool first = true;
    while (!stack.empty() && !kv::IsStopRequested(runState)) {
        Pending dir = stack.back();
        stack.pop_back();
        uint32_t cluster = dir.cluster;
        const size_t bytes = ReadFatDirData(w, cluster);
        if (first) {
            first = false;
            if (bytes == 0)
                break;
            result = 1;
        }
        if (bytes == 0)
            continue;
        const uint32_t before = part.NodeCount();
        AddEntries(part, w.g, {w.buffer, bytes}, dir.parent, link);
        const uint32_t after = part.NodeCount();
        RelocateFatFiles(reloc, runState ? runState->load() : 0, dev, part, before, after, deletedFiles);
        for (uint32_t id = after; id-- > before;) {
            const FileNode* node = part.GetNode(id);
            // Cluster 0 would name the root again; below 2 is no directory.
            if (node && node->IsDir() && w.g.IsCluster(node->runInfo))
                stack.push_back({node->runInfo, id});
        }
    }
    FreeMem(w.buffer);
    return result;
}

void AddFatDirEntries(PartInfo& part, std::span<const uint8_t> buffer, uint32_t parentId, int link)
{
    FatGeometry g;
    if (GetFatGeometry(part, g))
        AddEntries(part, g, buffer, parentId, link);
}

int ReadFatLongName(std::span<const uint8_t> buffer, size_t first, WString& name, uint32_t& count)
{
    count = 1;
    name.clear();
    const uint8_t* p = buffer.data();
    const size_t n = buffer.size() / kEntry;
    if (first >= n)
        return 0;
    const uint8_t* e = p + first * kEntry;
    const uint8_t ordinal = e[0] & 0xBF;
    if (e[11] != 0x0F || !(e[0] & 0x40) || ordinal < 1 || ordinal > 20)
        return 0;
    const uint8_t checksum = e[13];
    WString chars(static_cast<size_t>(ordinal) * 13, u'\0');
    auto place = [&](const uint8_t* piece, uint8_t ord) {
        WString part;
        AppendLfnChars(piece, part);
        std::copy(part.begin(), part.end(), chars.begin() + static_cast<std::ptrdiff_t>((ord - 1) * 13));
    };
    place(e, ordinal);
    for (uint8_t k = static_cast<uint8_t>(ordinal - 1); k >= 1; --k) {
        const size_t idx = first + (ordinal - k);
        if (idx >= n)
            return 0;
        const uint8_t* q = p + idx * kEntry;
        if (q[11] != 0x0F || (q[0] & 0xBF) != k || q[13] != checksum)
            return 0;
        place(q, k);
        ++count;
    }
    const size_t shortIdx = first + ordinal;
    if (shortIdx >= n)
        return 0;
    const uint8_t* s = p + shortIdx * kEntry;
    if (s[11] == 0x0F || s[0] == 0 || s[0] == 0xE5 || (s[11] & 0x08))
        return 0;
    CutAtNul(chars);
    name = chars;
    return ShortNameChecksum(s) == checksum ? 1 : 0;
}

int MakeFatShortName(const uint8_t* entry, WString& name)
{
    name.clear();
    std::string base, ext;
    for (int i = 0; i < 8 && entry[i] != ' '; ++i)
        base.push_back(static_cast<char>(i == 0 && entry[0] == 0x05 ? 0xE5 : entry[i]));
    for (int i = 8; i < 11 && entry[i] != ' '; ++i)
        ext.push_back(static_cast<char>(entry[i]));
    if (base.empty())
        return 0;
    auto lower = [](WString& s) {
        for (char16_t& c : s)
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c + 32);
    };
    WString wbase = AnsiToWide(std::string_view(base));
    WString wext = AnsiToWide(std::string_view(ext));
    if (entry[12] & 0x08)
        lower(wbase);
    if (entry[12] & 0x10)
        lower(wext);
    name = wbase;
    if (!wext.empty())
        name += u"." + wext;
    if (name.empty())
        return 0;
    if (entry[0] == 0xE5)
        name[0] = u'!';
    return 1;
}

int MakeFatFileNode(PartInfo& part, const FatGeometry& g, WStringView name, uint32_t parentId, const uint8_t* e,
                    int link)
{
    FileNode n;
    std::memset(static_cast<void*>(&n), 0, sizeof n);
    n.parentId = parentId;
    uint64_t size = Le32(e + 28);
    // A size beyond the data area is impossible; keep what the volume can hold.
    size = std::min<uint64_t>(size, g.clusterCount * g.ClusterBytes());
    n.size = size;
    n.createTime = FatTime(Le16(e + 16), Le16(e + 14));
    n.modifyTime = FatTime(Le16(e + 24), Le16(e + 22));
    uint32_t cluster = Le16(e + 26);
    if (!g.IsFat16())
        cluster |= (static_cast<uint32_t>(Le16(e + 20)) << 16) & 0x0FFFFFFF;
    n.runInfo = cluster;
    n.dataStart = g.IsCluster(cluster) ? g.ClusterSector(cluster) : 0;
    uint16_t flags = 0;
    if (e[0] != 0xE5)
        flags |= NODE_IN_USE;
    if (e[11] & 0x10)
        flags |= NODE_DIR;
    n.flags = flags;
    n.type = (flags & NODE_DIR) ? kFolderType : kNoFileType;
    n.name = TrackedName(name);
    if (part.InsertNode(n, link) == 0)
        FreeMem(n.name);
    kv::CountFoundNode(flags);
    return 1;
}

void SetPartTimeWindow(PartInfo& part)
{
    uint32_t earliest = 0, latest = 0;
    uint64_t lastStart = 0;
    const uint32_t count = part.NodeCount();
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* node = part.GetNode(id);
        if (!node || (node->flags & (NODE_IN_USE | NODE_DIR)) != NODE_IN_USE)
            continue;
        const uint32_t created = node->createTime, modified = node->modifyTime;
        if (created != 0 && (earliest == 0 || created < earliest))
            earliest = created;
        latest = std::max({latest, created, modified});
        const uint64_t start = node->dataStart; // packed field: read by value
        lastStart = std::max(lastStart, start);
    }
    part.earliestFileTime = earliest;
    part.latestFileTime = latest;
    part.dataRangeStart = part.firstSector;
    part.dataRangeEnd = part.fileSystem == FS_FAT32 ? part.firstSector + part.sectorCount : lastStart;
}

int ParseFatVolume(std::atomic<int>* runState, kv::SectorSource& dev, PartInfo& part)
{
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    // A fresh tree: copies of the record made before keep the one they hold.
    part.tree = std::make_shared<NodeTable>();
    if (!LoadFatCopy(runState, dev, part, g))
        return 0;
    part.InitNodeTable();
    FatRelocState* reloc = nullptr;
    BuildClusterTypeMap(reloc, part);
    std::vector<uint64_t> readList;
    if (!kv::IsStopRequested(runState))
        ParseFatDirTree(runState, dev, reloc, part, 0, NODE_ID_ROOT, 0, 0, readList);
    RelocateFatFiles(reloc, runState ? runState->load() : 0, dev, part, NODE_ID_ROOT, part.NodeCount(), 1);
    SetPartTimeWindow(part);
    part.RebuildTree(1);
    FreeClusterTypeMap(reloc);
    return 1;
}

int ParseFatFileSys(std::atomic<int>* runState, PartInfo& part)
{
    if (!kv::FileSysParsingEnabled())
        return 0;
    kv::ApplyCodePageSetting();
    if (part.bootSector[13] == 0)
        return 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = ParseFatVolume(runState, source, part);
    dev.Close();
    return result;
}

// ---------------------------------------------------------------------------

int GetFatFileRuns(const PartInfo& part, const FileNode& node, std::vector<FileRun>& out)
{
    out.clear();
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    const uint64_t clusterBytes = g.ClusterBytes();
    const uint64_t nodeSize = node.size; // packed field: read by value
    const uint64_t size = std::min(nodeSize, g.clusterCount * clusterBytes);
    uint64_t b = node.runInfo;
    if ((node.flags & (NODE_DIR | NODE_IN_USE)) == NODE_DIR) {
        // A deleted folder: its chain is gone, its size says how far it went.
        const uint64_t sectors = (size + 511) / 512;
        if (g.IsCluster(b) && sectors > 0)
            out.push_back(FileRun{0, 0, g.ClusterSector(b), sectors});
        return out.empty() ? 0 : 1;
    }
    const NodeTable* tree = part.TreeIfAny();
    const uint8_t* fat = tree ? tree->fatCopy : nullptr;
    const size_t fatBytes = tree ? tree->fatBytes : 0;
    kv::ClusterIntervalSet seen;
    uint64_t total = 0;
    while (g.IsCluster(b) && !seen.Contains(b)) {
        seen.Add(b);
        const uint64_t sector = g.ClusterSector(b);
        if (!out.empty() && out.back().startSector + out.back().sectorCount == sector)
            out.back().sectorCount += g.spc;
        else
            out.push_back(FileRun{0, 0, sector, g.spc});
        total += clusterBytes;
        if (total >= size)
            break;
        bool present = false;
        const uint32_t e = FatCopyEntry(fat, fatBytes, g, b, present);
        // A cleared entry (a deleted file), an early end of chain or a link
        // into reserved clusters: the data most likely goes on contiguously.
        if (!present || e == 0 || g.IsEndOfChain(e) || !g.IsCluster(e))
            b = b + 1;
        else
            b = e;
    }
    return out.empty() ? 0 : 1;
}

int GetFatFileRuns(const PartInfo& part, uint32_t id, std::vector<FileRun>& out)
{
    out.clear();
    const FileNode* node = part.GetNode(id);
    return node ? GetFatFileRuns(part, *node, out) : 0;
}

int FatRangeHasFreeCluster(const PartInfo& part, const uint8_t* fat, size_t fatBytes, uint64_t first, uint64_t last)
{
    const uint64_t p = part.firstSector;
    const uint64_t v = p + part.sectorCount - 1;
    if (last < p || first > v)
        return 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 1;
    if (first <= g.dataStart || last >= v)
        return 1;
    const uint64_t c1 = (first - g.dataStart) / g.spc + 2;
    const uint64_t c2 = (last - g.dataStart) / g.spc + 2;
    for (uint64_t c = c1; c <= c2; ++c) {
        bool present = false;
        const uint32_t e = FatCopyEntry(fat, fatBytes, g, c, present);
        if (!present)
            break;
        if (e == 0)
            return 1;
    }
    return 0;
}

int ReadFatTable(const PartInfo& part, kv::SectorSource& dev, uint8_t*& out, size_t& length)
{
    out = nullptr;
    length = 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    const uint32_t sectors = std::min<uint32_t>(g.fatSectors, kMaxFatLoadSectors);
    const size_t bytes = static_cast<size_t>(sectors) * 512;
    auto* fat = static_cast<uint8_t*>(AllocMem(bytes + 4, kTagFatTable));
    if (!dev.Read(g.FatStart(), sectors, fat)) {
        FreeMem(fat);
        return 0;
    }
    out = fat;
    length = bytes;
    return 1;
}

int ReadFatTable(const PartInfo& part, uint8_t*& out, size_t& length)
{
    out = nullptr;
    length = 0;
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = ReadFatTable(part, source, out, length);
    dev.Close();
    return result;
}

int CountFatFreeSectors(PartInfo& part, kv::SectorSource& dev)
{
    uint8_t* fat = nullptr;
    size_t length = 0;
    FatGeometry g;
    if (!GetFatGeometry(part, g) || !ReadFatTable(part, dev, fat, length))
        return 0;
    uint64_t used = 0;
    for (uint64_t c = 2; c <= g.clusterCount + 1; ++c) {
        bool present = false;
        const uint32_t e = FatCopyEntry(fat, length, g, c, present);
        if (!present)
            break;
        if (e != 0)
            ++used;
    }
    FreeMem(fat);
    const uint64_t usedSectors = used * g.spc;
    part.freeSectors = part.sectorCount > usedSectors ? part.sectorCount - usedSectors : 0;
    return 1;
}

int CountFatFreeSectors(PartInfo& part)
{
    DevHandle dev;
    if (!part.OpenDevice(dev))
        return 0;
    kv::DevSectorSource source(dev);
    const int result = CountFatFreeSectors(part, source);
    dev.Close();
    return result;
}

int ReadFatLabel(kv::SectorSource& dev, PartInfo& part)
{
    kv::ApplyCodePageSetting();
    FatGeometry g;
    if (!GetFatGeometry(part, g))
        return 0;
    uint64_t sector = g.RootDirStart();
    if (!g.IsFat16()) {
        if (!g.IsCluster(g.rootCluster))
            return 0;
        sector = g.ClusterSector(g.rootCluster);
    }
    uint8_t s[512];
    if (!dev.Read(sector, 1, s))
        return 0;
    // A label, not a long-name piece (0x0F carries the label bit too), a
    // folder or a deleted entry.
    const uint8_t attr = s[11];
    if (!(attr & 0x08) || attr == 0x0F || (attr & 0x10) || s[0] == 0 || s[0] == 0xE5)
        return 0;
    size_t len = 11;
    while (len > 0 && s[len - 1] == ' ')
        --len;
    part.label = AnsiToWide(std::string_view(reinterpret_cast<const char*>(s), len));
    return 1;
}

int ReadFatLabel(DevHandle& dev, PartInfo& part)
{
    kv::DevSectorSource source(dev);
    return ReadFatLabel(source, part);
}

int FillFatPartInfo(const PartInfo& tmpl, kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first,
                    uint64_t count, PartInfo& out)
{
    out = tmpl;
    out.tree.reset();
    FatGeometry g;
    const int usable = GetFatGeometry(boot, first, 0, FS_NONE, g);
    const uint8_t* b = boot.data();
    const uint64_t total = boot.size() >= 512 ? (Le32(b + 32) ? Le32(b + 32) : Le16(b + 19)) : 0;
    out.firstSector = first;
    out.sectorCount = std::min<uint64_t>(total, count);
    if (boot.size() >= 512)
        std::memcpy(out.bootSector, b, 512);
    out.fileSystem = boot.size() >= 512 && Le16(b + 17) == 0 ? FS_FAT32 : FS_FAT16;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    out.kind = PART_KIND_PARTITION;
    out.fsName = FileSysName(out.fileSystem);
    out.serial = BootSectorSerial(out.fileSystem, boot);
    out.label.clear();
    if (usable)
        ReadFatLabel(dev, out);
    out.name = out.label.empty() ? GetLangText(u"LocalDisk") : out.label;
    if (!usable || !CountFatFreeSectors(out, dev))
        out.freeSectors = 0;
    return 1;
}

int MakeFatPartInfo(kv::SectorSource& dev, std::span<const uint8_t> boot, uint64_t first, PartInfo& out)
{
    out = PartInfo{};
    if (boot.size() < 512)
        return 1;
    const uint8_t* b = boot.data();
    out.firstSector = first;
    out.sectorCount = Le32(b + 32) ? Le32(b + 32) : Le16(b + 19);
    std::memcpy(out.bootSector, b, 512);
    out.fileSystem = Le16(b + 17) == 0 ? FS_FAT32 : FS_FAT16;
    if (DevHandle* handle = dev.Handle())
        out.devicePath = handle->devicePath;
    ReadFatLabel(dev, out);
    return 1;
}

void RegisterFatFileSys()
{
    FileSysOps ops;
    ops.parse = ParseFatFileSys;
    ops.readLabel = [](DevHandle& dev, PartInfo& part) { ReadFatLabel(dev, part); };
    ops.fillPartInfo = FillFatPartInfo;
    RegisterFileSysOps(FS_FAT16, ops);
    RegisterFileSysOps(FS_FAT32, ops);
    // Previews, copy-out and the player reach a file's clusters through this.
    RegisterNodeRunsReader(FS_FAT16, GetFatFileRuns);
    RegisterNodeRunsReader(FS_FAT32, GetFatFileRuns);
}
