#include "ParseFileSystem/ParseFat/FatDir.h"

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "Base/TextUtil.h"
#include "ParseFileSystem/FatDirEntry.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/FsParseCommon.h"
#include "ParseFileSystem/ParseFat/FatTable.h"
#include "nodestore/NodeRepair.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace {

namespace r = kv::fatraw;
constexpr size_t kEntry = r::kEntryBytes;
constexpr uint32_t kMaxDirClusters = 256;
constexpr uint16_t kTagDirBuffer = 2201;

thread_local const std::unordered_map<uint64_t, uint64_t>* t_dirExtents = nullptr;


void CutAtNul(WString& name)
{
    const size_t nul = name.find(u'\0');
    if (nul != WString::npos)
        name.resize(nul);
}

// The 13 characters of one long-name piece.
void AppendLfnChars(const uint8_t* e, WString& out)
{
    const kv::ByteSpan piece(e, kEntry);
    for (size_t off : r::kLfnCharOffsets)
        out.push_back(static_cast<char16_t>(kv::ReadLe16(piece, off)));
}

bool IsFirstDirSectorOk(const uint8_t* s)
{
    if (s[0] == r::kEndOfDir)
        return std::all_of(s, s + 512, [](uint8_t b) { return b == 0; });
    int kind = 0;
    return IsFatDirSector(std::span<const uint8_t>(s, 512), kind) != 0;
}

// Every folder but the root starts with its "." entry, which names the
// folder's own first cluster.
bool StartsWithOwnDot(const uint8_t* s, uint64_t cluster, bool fat16)
{
    const FatDirEntry d = DecodeFatDirEntry(s);
    return std::memcmp(s, ".          ", 11) == 0 && d.IsDir() && !d.IsLongName() && d.Cluster(fat16) == cluster;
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
        const FatDirEntry d = DecodeFatDirEntry(e);
        bool cut = false;
        if (d.IsEnd()) {
            cut = true;
        } else if (d.IsLabel()) {
            cut = !IsValidLabelEntry(e);
        } else if (!IsValidShortEntry(e)) {
            cut = !(d.IsLongName() && (d.IsDeleted() || d.first <= 0x0F));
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
    kv::ParseFinds* finds;
    std::unordered_set<uint64_t>& visited; // directory sectors read: this walk's own, or shared by several
    uint8_t* buffer = nullptr;
    size_t bufferBytes = 0;
};

// own: the volume's own live entries lead here (its root, or a live folder
// of a folder they lead to). Such a folder is read as the volume's driver
// reads it, also when its first sector fails the directory test (entries a
// tool wrote with odd times, bytes left after the end mark): only a folder
// reached otherwise (deleted, found by the scan, on a rebuilt volume) must
// pass it, as its clusters may hold other data by now.
uint32_t ReadFatDirClusters(FatWalk& w, uint32_t firstCluster, bool own, bool root)
{
    const FatGeometry& g = w.g;
    const NodeTable* tree = w.part.TreeIfAny();
    const size_t clusterBytes = g.ClusterBytes();
    uint64_t b = firstCluster;
    uint32_t count = 0;
    uint64_t contiguous = 0;
    while (g.IsCluster(b) && count < kMaxDirClusters) {
        const uint64_t sector = g.ClusterSector(b);
        w.readList.push_back(sector);
        if (!w.visited.insert(sector).second)
            break; // a chain into a directory cluster already read
        if (w.finds)
            w.finds->MarkFatSector(sector);
        uint8_t* dst = w.buffer + count * clusterBytes;
        w.dev.Read(sector, g.spc, dst);
        kv::AddWork(kv::Work::DirSectorsRead, g.spc);
        if (kv::IsStopRequested(w.runState))
            break;
        if (count == 0 && !IsFirstDirSectorOk(dst)) {
            const bool ownFolder = own && (root || StartsWithOwnDot(dst, b, g.IsFat16()));
            if (!ownFolder && !(b == 2 && TrimFoundDirSector(dst, clusterBytes)))
                return 0;
        }
        bool present = false;
        const uint32_t next = tree ? FatCopyEntry(tree->fatCopy, tree->fatBytes, g, b, present) : 0;
        ++count;
        if (count == 1 && (!present || next == 0) && t_dirExtents) {
            // No chain (no FAT, or a freed cluster): the directory reaches as
            // far as the scan saw its sectors run.
            auto it = t_dirExtents->find(sector);
            if (it != t_dirExtents->end())
                contiguous = (it->second + g.spc - 1) / g.spc;
        }
        if (count < contiguous) {
            ++b;
            continue;
        }
        if (!present || g.IsEndOfChain(next))
            break;
        b = next;
    }
    return count;
}

size_t ReadFatDirData(FatWalk& w, uint32_t& cluster, bool own)
{
    const FatGeometry& g = w.g;
    size_t bytes = 0;
    if (cluster == 0 && g.IsFat16()) {
        const uint64_t sector = g.RootDirStart();
        if (!w.visited.insert(sector).second)
            return 0;
        if (w.finds)
            w.finds->MarkFatSector(sector);
        uint64_t sectors = g.rootDirSectors;
        sectors = std::min<uint64_t>(sectors, w.bufferBytes / 512);
        w.dev.Read(sector, static_cast<uint32_t>(sectors), w.buffer);
        kv::AddWork(kv::Work::DirSectorsRead, sectors);
        bytes = static_cast<size_t>(sectors) * 512;
    } else {
        const bool root = cluster == 0;
        if (root)
            cluster = g.rootCluster;
        bytes = static_cast<size_t>(ReadFatDirClusters(w, cluster, own, root)) * g.ClusterBytes();
    }
    return kv::IsStopRequested(w.runState) ? 0 : bytes;
}

void AddEntries(PartInfo& part, const FatGeometry& g, std::span<const uint8_t> buffer, uint32_t parentId, int link)
{
    const uint8_t* p = buffer.data();
    const size_t n = buffer.size() / kEntry;
    size_t i = 0;
    auto at = [&](size_t k) { return DecodeFatDirEntry(p + k * kEntry); };
    while (i < n) {
        const uint8_t* e = p + i * kEntry;
        const FatDirEntry d = at(i);
        if (d.IsEnd())
            break;
        if (d.attr == r::kAttrLabel) {
            ++i;
            continue;
        }
        WString name;
        bool have = false;
        if (d.IsLongName() && d.IsDeleted()) {
            // A deleted long name: its pieces lost their ordinals, so take
            // them in order up to the deleted short entry that follows.
            size_t j = i + 1;
            while (j < n && at(j).IsDeleted() && at(j).IsLongName())
                ++j;
            if (j >= n || !at(j).IsDeleted()) {
                // Orphan pieces: drop them and go on with the entry after.
                i = j;
                continue;
            }
            // At most the 20 pieces of a 255-character name; what lies
            // beyond them belongs to no name.
            for (size_t k = j; k-- > i;) {
                if (name.size() >= size_t(r::kLfnMaxPieces) * r::kLfnCharsPerPiece)
                    break;
                AppendLfnChars(p + k * kEntry, name);
            }
            CutAtNul(name);
            have = !name.empty();
            i = j;
        } else if (d.IsLongName()) {
            uint32_t count = 1;
            const int ok = ReadFatLongName(buffer, i, name, count);
            i += count;
            if (!ok) {
                // A long name that does not belong to the short entry after it
                // (a checksum mismatch): the short entry still names a file.
                name.clear();
                if (i < n && !at(i).IsLongName() && !at(i).IsEnd())
                    have = MakeFatShortName(p + i * kEntry, name) != 0;
            } else {
                have = true;
            }
        } else {
            have = MakeFatShortName(e, name) != 0;
        }
        if (i >= n)
            break;
        const FatDirEntry s = at(i);
        if (s.IsEnd())
            break;
        if (have && !s.IsLongName() && s.attr != r::kAttrLabel && !name.empty() && name != u"." && name != u"..")
            MakeFatFileNode(part, g, name, parentId, p + i * kEntry, link);
        ++i;
    }
}

} // namespace

const std::unordered_map<uint64_t, uint64_t>* SetFatDirExtents(const std::unordered_map<uint64_t, uint64_t>* extents)
{
    return std::exchange(t_dirExtents, extents);
}

int ParseFatDirTree(std::atomic<int>* runState, kv::SectorSource& dev, FatRelocState* reloc, PartInfo& part,
                    uint32_t firstCluster, uint32_t parentId, int link, int deletedFiles,
                    std::vector<uint64_t>& readList, kv::ParseFinds* finds, std::unordered_set<uint64_t>* visited)
{
    std::unordered_set<uint64_t> own;
    FatWalk w{runState, dev, part, FatGeometry{}, readList, finds, visited ? *visited : own, nullptr, 0};
    if (!GetFatGeometry(part, w.g))
        return 0;
    w.bufferBytes = static_cast<size_t>(w.g.spc) * 512 * kMaxDirClusters;
    w.buffer = static_cast<uint8_t*>(AllocMem(w.bufferBytes, kTagDirBuffer));

    // Depth first, as a loop: the depth of a tree on disk is not ours to trust.
    struct Pending {
        uint32_t cluster;
        uint32_t parent;
        bool own; // reached through the volume's own live entries
    };
    // The root of a volume read from its boot sector is the volume's own; a
    // rebuilt volume's root and a lost folder are guesses from the scan.
    const bool ownRoot = firstCluster == 0 && link == 0 && part.fileSystem != FS_FAT32_REBUILT;
    std::vector<Pending> stack{{firstCluster, parentId, ownRoot}};
    int result = 0;
    bool first = true;
    while (!stack.empty() && !kv::IsStopRequested(runState)) {
        Pending dir = stack.back();
        stack.pop_back();
        uint32_t cluster = dir.cluster;
        const size_t bytes = ReadFatDirData(w, cluster, dir.own);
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
        MoveDirsFirst(part.Tree(), before, after);
        RelocateFatFiles(reloc, runState, dev, part, before, after, deletedFiles);
        for (uint32_t id = after; id-- > before;) {
            const FileNode* node = part.GetNode(id);
            // Cluster 0 would name the root again; below 2 is no directory.
            if (node && node->IsDir() && w.g.IsCluster(node->runInfo))
                stack.push_back({node->runInfo, id, dir.own && (node->flags & NODE_IN_USE) != 0});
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
    const FatDirEntry head = DecodeFatDirEntry(e);
    // The ordinal without the last-piece bit (0x80 is not part of it either).
    const uint8_t ordinal = head.first & 0xBF;
    if (!head.IsLongName() || !(head.first & r::kLfnLast) || ordinal < 1 || ordinal > r::kLfnMaxPieces)
        return 0;
    const uint8_t checksum = head.checksum;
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
        const FatDirEntry piece = DecodeFatDirEntry(q);
        if (!piece.IsLongName() || (piece.first & 0xBF) != k || piece.checksum != checksum)
            return 0;
        place(q, k);
        ++count;
    }
    const size_t shortIdx = first + ordinal;
    if (shortIdx >= n)
        return 0;
    const uint8_t* s = p + shortIdx * kEntry;
    const FatDirEntry owner = DecodeFatDirEntry(s);
    if (owner.IsLongName() || owner.IsEnd() || owner.IsDeleted() || (owner.attr & r::kAttrLabel))
        return 0;
    CutAtNul(chars);
    name = chars;
    return FatShortNameChecksum(s) == checksum ? 1 : 0;
}

int MakeFatShortName(const uint8_t* entry, WString& name)
{
    name.clear();
    std::string base, ext;
    const FatDirEntry d = DecodeFatDirEntry(entry);
    for (size_t i = r::kName; i < r::kExt && entry[i] != ' '; ++i)
        base.push_back(static_cast<char>(i == 0 && d.first == r::kEscapedE5 ? r::kDeleted : entry[i]));
    for (size_t i = r::kExt; i < r::kAttr && entry[i] != ' '; ++i)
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
    if (d.caseFlags & r::kLowerBase)
        lower(wbase);
    if (d.caseFlags & r::kLowerExt)
        lower(wext);
    name = wbase;
    if (!wext.empty())
        name += u"." + wext;
    if (name.empty())
        return 0;
    if (d.IsDeleted())
        name[0] = u'!';
    return 1;
}

int MakeFatFileNode(PartInfo& part, const FatGeometry& g, WStringView name, uint32_t parentId, const uint8_t* e,
                    int link)
{
    const FatDirEntry d = DecodeFatDirEntry(e);
    FileNode n;
    std::memset(static_cast<void*>(&n), 0, sizeof n);
    n.parentId = parentId;
    // A size beyond the data area is impossible; keep what the volume can hold.
    n.size = std::min<uint64_t>(d.size, g.clusterCount * g.ClusterBytes());
    n.createTime = FatDateTime(d.createDate, d.createTime);
    n.modifyTime = FatDateTime(d.modifyDate, d.modifyTime);
    const uint32_t cluster = d.Cluster(g.IsFat16());
    n.runInfo = cluster;
    n.dataStart = g.IsCluster(cluster) ? g.ClusterSector(cluster) : 0;
    uint16_t flags = 0;
    if (!d.IsDeleted())
        flags |= NODE_IN_USE;
    if (d.IsDir())
        flags |= NODE_DIR;
    n.flags = flags;
    // Folders carry the FAT-directory kind, files no type yet.
    n.type = (flags & NODE_DIR) ? uint8_t{STRUCT_FAT_DIR} : kNoFileType;
    n.SetName(name);
    if (part.InsertNode(n, link) == 0)
        FreeMem(n.name);
    kv::CountFoundNode(flags);
    return 1;
}
