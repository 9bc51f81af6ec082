#include "device/DeletedData.h"

#include <algorithm>
#include <atomic>
#include <string>

namespace kv {

namespace {

constexpr int kOpsSlots = 32;
std::atomic<bool (*)(const PartInfo&, DevHandle&, VolumeUseMap&)> g_useMap[kOpsSlots];
std::atomic<bool (*)(const PartInfo&, DevHandle&, const FileNode&, DeletedPlace&)> g_place[kOpsSlots];
std::atomic<bool (*)(const PartInfo&, DevHandle&, const FileNode&)> g_pastEnd[kOpsSlots];

// Claims of other owners met by one claim at a time: past this many at one
// place nobody can tell who wrote last, and the newcomer counts as
// overwritten (a cluster rewritten by hundreds of deleted files is no
// file's own any more but the last's, and that one cannot be told).
constexpr size_t kMaxActive = 256;

} // namespace

void RegisterDeletedDataOps(int fileSys, const DeletedDataOps& ops)
{
    if (fileSys < 0 || fileSys >= kOpsSlots)
        return;
    g_useMap[fileSys].store(ops.useMap);
    g_place[fileSys].store(ops.place);
    g_pastEnd[fileSys].store(ops.dataPastEnd);
}

DeletedDataOps GetDeletedDataOps(int fileSys)
{
    DeletedDataOps ops;
    if (fileSys >= 0 && fileSys < kOpsSlots) {
        ops.useMap = g_useMap[fileSys].load();
        ops.place = g_place[fileSys].load();
        ops.dataPastEnd = g_pastEnd[fileSys].load();
    }
    return ops;
}

uint32_t WrittenTime(const FileNode& node)
{
    const uint32_t created = node.createTime, modified = node.modifyTime;
    return std::max(created, modified);
}

bool SectorHoldsDataFrom(DevHandle& dev, uint64_t sector, uint32_t bytes)
{
    uint8_t s[512];
    return bytes < sizeof s && dev.ReadSectors(s, sector, 1) &&
           std::any_of(s + bytes, s + sizeof s, [](uint8_t b) { return b != 0; });
}

uint64_t VolumeUseMap::FirstUsed(uint64_t first, uint64_t end) const
{
    const uint64_t limit = std::min<uint64_t>(end, uint64_t(used.size()) * 64);
    uint64_t c = first;
    while (c < limit) {
        const uint64_t word = used[c / 64] >> (c % 64);
        if (word != 0)
            return std::min<uint64_t>(c + uint64_t(__builtin_ctzll(word)), end);
        c = (c / 64 + 1) * 64;
    }
    return end;
}

DeletedDataCheck::DeletedDataCheck(const PartInfo& vol, DevHandle& dev)
{
    const DeletedDataOps ops = GetDeletedDataOps(vol.fileSystem);
    const NodeTable* tree = vol.TreeIfAny();
    if (!ops.useMap || !ops.place || !tree || !ops.useMap(vol, dev, m_map) || m_map.clusterBytes == 0)
        return;
    m_known = true;
    const uint32_t count = tree->nodeCount;
    m_ownerOf.assign(count, 0);
    // Every deleted node's place, split where its certain part ends; the
    // pieces of one owner are kept in file order (pieceOf).
    struct Piece {
        uint64_t first, end;
        uint32_t owner;
        bool certain;
        uint64_t offset; // clusters of the owner before this piece
    };
    std::vector<Piece> pieces;
    DeletedPlace place;
    for (uint32_t id = NODE_ID_FIRST; id < count; ++id) {
        const FileNode* n = tree->GetNode(id);
        if (!n || n->IsLive())
            continue;
        place = DeletedPlace{};
        if (!ops.place(vol, dev, *n, place) || place.spans.empty())
            continue;
        const uint32_t owner = uint32_t(m_owners.size());
        m_owners.push_back({id, place.written, place.restUnknown, place.spans.front().first});
        m_ownerOf[id] = owner + 1;
        uint64_t offset = 0;
        for (const ClusterSpan& s : place.spans) {
            uint64_t first = s.first;
            const uint64_t end = s.first + s.count;
            if (offset < place.certain && first < end) {
                const uint64_t cut = std::min(end, first + (place.certain - offset));
                pieces.push_back({first, cut, owner, true, offset});
                offset += cut - first;
                first = cut;
            }
            if (first < end) {
                pieces.push_back({first, end, owner, false, offset});
                offset += end - first;
            }
        }
    }
    m_overwritten.assign(m_owners.size(), 0);
    m_unlocated.assign(m_owners.size(), UINT64_MAX);
    // Per owner: the cluster where its located data ends, else ~0.
    std::vector<uint64_t> cutAt(m_owners.size(), UINT64_MAX);
    auto unlocatedAt = [&](uint32_t owner, uint64_t offset, uint64_t cluster) {
        m_unlocated[owner] = std::min(m_unlocated[owner], offset);
        cutAt[owner] = std::min(cutAt[owner], cluster);
    };

    // Certain against certain: the one written later holds the clusters;
    // where the times do not tell, neither does.
    std::vector<Piece> certain, guesses;
    for (const Piece& p : pieces)
        (p.certain ? certain : guesses).push_back(p);
    auto byFirst = [](const Piece& a, const Piece& b) { return a.first < b.first; };
    std::sort(certain.begin(), certain.end(), byFirst);
    {
        std::vector<const Piece*> active;
        for (const Piece& p : certain) {
            std::erase_if(active, [&](const Piece* a) { return a->end <= p.first; });
            if (active.size() > kMaxActive) {
                m_overwritten[p.owner] = 1;
                continue;
            }
            const uint32_t mine = m_owners[p.owner].written;
            for (const Piece* a : active) {
                if (a->owner == p.owner)
                    continue;
                const uint32_t theirs = m_owners[a->owner].written;
                if (mine == 0 || theirs == 0 || mine == theirs) {
                    m_overwritten[p.owner] = m_overwritten[a->owner] = 1;
                } else if (mine < theirs) {
                    m_overwritten[p.owner] = 1;
                } else {
                    m_overwritten[a->owner] = 1;
                }
            }
            active.push_back(&p);
        }
    }
    // Where the certain pieces reach: for the guess pieces, the first
    // cluster another owner names with certainty. The two largest ends so
    // far (of different owners) let a piece ignore its own owner.
    struct Reach {
        uint64_t end = 0;
        uint32_t owner = UINT32_MAX;
        uint64_t otherEnd = 0; // the largest end of any other owner
    };
    std::vector<Reach> reach(certain.size());
    Reach r;
    for (size_t i = 0; i < certain.size(); ++i) {
        const Piece& p = certain[i];
        if (p.owner == r.owner) {
            r.end = std::max(r.end, p.end);
        } else if (p.end > r.end) {
            r.otherEnd = r.end;
            r.end = p.end;
            r.owner = p.owner;
        } else {
            r.otherEnd = std::max(r.otherEnd, p.end);
        }
        reach[i] = r;
    }
    // The first cluster of [first, end) another owner names with certainty.
    auto certainCover = [&](uint64_t first, uint64_t end, uint32_t owner) {
        // A certain piece of another owner that began before first and
        // reaches past it covers first itself.
        auto it = std::upper_bound(certain.begin(), certain.end(), first,
                                   [](uint64_t c, const Piece& p) { return c < p.first; });
        if (it != certain.begin()) {
            const Reach& before = reach[size_t(it - certain.begin()) - 1];
            const uint64_t e = before.owner == owner ? before.otherEnd : before.end;
            if (e > first)
                return first;
        }
        for (; it != certain.end() && it->first < end; ++it)
            if (it->owner != owner)
                return it->first;
        return end;
    };
    // A guess ends at the first cluster in use, or named by another owner
    // with certainty.
    for (Piece& g : guesses) {
        const uint64_t cut = std::min(m_map.FirstUsed(g.first, g.end), certainCover(g.first, g.end, g.owner));
        if (cut < g.end) {
            unlocatedAt(g.owner, g.offset + (cut - g.first), cut);
            g.end = cut;
        }
    }
    // Two guesses over one cluster: neither is evidence, and neither is
    // located from there on.
    std::sort(guesses.begin(), guesses.end(), byFirst);
    {
        std::vector<Piece*> active;
        for (Piece& g : guesses) {
            if (g.first >= g.end)
                continue;
            std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
            bool met = false;
            for (Piece* a : active) {
                if (a->owner == g.owner)
                    continue;
                unlocatedAt(a->owner, a->offset + (g.first - a->first), g.first);
                a->end = g.first;
                met = true;
            }
            if (met)
                unlocatedAt(g.owner, g.offset, g.first);
            std::erase_if(active, [&](const Piece* a) { return a->end <= g.first; });
            if (!met)
                active.push_back(&g);
        }
    }
    // Clusters the volume uses now where the file's place is certain: they
    // were written over.
    for (const Piece& p : certain)
        if (m_map.FirstUsed(p.first, p.end) < p.end)
            m_overwritten[p.owner] = 1;
    // The entry says the rest is not where the walk assumes it.
    for (const Piece& g : guesses)
        if (m_owners[g.owner].restUnknown)
            unlocatedAt(g.owner, g.offset, g.first);
    // Where the data of a file written later than each went on unlocated:
    // the earliest such cluster of the owners written strictly later.
    std::vector<uint32_t> byTime(m_owners.size());
    for (uint32_t i = 0; i < byTime.size(); ++i)
        byTime[i] = i;
    std::sort(byTime.begin(), byTime.end(),
              [&](uint32_t a, uint32_t b) { return m_owners[a].written > m_owners[b].written; });
    m_laterCut.assign(m_owners.size(), UINT64_MAX);
    uint64_t cut = UINT64_MAX;
    for (size_t i = 0, later = 0; i < byTime.size(); ++i) {
        const uint32_t written = m_owners[byTime[i]].written;
        for (; later < i && m_owners[byTime[later]].written > written; ++later)
            if (m_owners[byTime[later]].written != 0)
                cut = std::min(cut, cutAt[byTime[later]]);
        if (written != 0)
            m_laterCut[byTime[i]] = cut;
    }
}

WString DeletedDataCheck::Verdict(uint32_t id) const
{
    if (!m_known || id >= m_ownerOf.size() || m_ownerOf[id] == 0)
        return {};
    const uint32_t owner = m_ownerOf[id] - 1;
    if (m_overwritten[owner])
        return u"overwritten in part by another file";
    if (m_unlocated[owner] == UINT64_MAX)
        return {};
    const uint64_t kb = m_unlocated[owner] * m_map.clusterBytes / 1024;
    if (kb == 0)
        return u"its data could not be located";
    const std::string n = std::to_string(kb);
    return u"its data after " + WString(n.begin(), n.end()) + u" KB could not be located";
}

WString DeletedDataCheck::Verdict(uint32_t id, const PartInfo& vol, DevHandle& dev) const
{
    WString verdict = Verdict(id);
    if (!verdict.empty() || !m_known || id >= m_ownerOf.size() || m_ownerOf[id] == 0)
        return verdict;
    const uint32_t owner = m_ownerOf[id] - 1;
    const DeletedDataOps ops = GetDeletedDataOps(vol.fileSystem);
    const NodeTable* tree = vol.TreeIfAny();
    const FileNode* node = tree ? tree->GetNode(id) : nullptr;
    if (m_laterCut[owner] < m_owners[owner].first && ops.dataPastEnd && node && ops.dataPastEnd(vol, dev, *node))
        return u"overwritten in part by another file";
    return verdict;
}

} // namespace kv
