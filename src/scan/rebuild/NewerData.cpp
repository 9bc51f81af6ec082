#include "scan/rebuild/NewerData.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "device/DeletedData.h"
#include "device/WrittenOver.h"

namespace {

using FileKey = kv::WrittenOver::FileKey;

// Claims open at one place at most: past that, a sector claimed by more
// files is compared with the first ones only (the work stays linear; in
// use, files of one volume never share one).
constexpr size_t kMaxOpenClaims = 64;

// A run of a file (or of a folder's index) of `owner`, a file or a volume:
// all its sectors, a writer's, and how many of them from its first hold
// the file's own data.
struct Claim {
    kv::SectorRange sectors;
    uint64_t data = 0;
    uint32_t owner = 0;
    FileKey file;
    uint32_t written = 0; // a listed volume's deleted record: when it was last written
    kv::SectorRange Data() const { return {sectors.first, std::min(data, sectors.count)}; }
};

void AddClaims(const kv::NodePlace& place, uint64_t size, uint32_t owner, std::vector<Claim>& out)
{
    const FileKey file = kv::WrittenOver::KeyOf(place, size);
    const size_t from = out.size();
    uint64_t data = place.dataSectors;
    for (const kv::SectorRange& r : place.sectors) {
        out.push_back({r, data, owner, file});
        data -= std::min(data, r.count);
    }
    // A run list that goes back over its own clusters claims them once.
    if (out.size() - from < 2)
        return;
    const auto mine = out.begin() + ptrdiff_t(from);
    std::sort(mine, out.end(), [](const Claim& a, const Claim& b) {
        return a.sectors.first != b.sectors.first ? a.sectors.first < b.sectors.first : a.sectors.count < b.sectors.count;
    });
    auto kept = mine;
    for (auto it = mine + 1; it != out.end(); ++it) {
        if (it->sectors == kept->sectors)
            kept->data = std::max(kept->data, it->data);
        else
            *++kept = *it;
    }
    out.erase(kept + 1, out.end());
}

// Index blocks: no data of a file of their own.
void AddIndexClaims(const std::vector<kv::SectorRange>& sectors, uint32_t owner, std::vector<Claim>& out)
{
    for (const kv::SectorRange& r : sectors)
        out.push_back({r, 0, owner, {}});
}

// Calls meet(a, b) for each two claims of other owners that overlap.
template <class Meet>
void ForEachOverlap(std::vector<Claim>& claims, Meet&& meet)
{
    std::sort(claims.begin(), claims.end(),
              [](const Claim& a, const Claim& b) { return a.sectors.first < b.sectors.first; });
    std::vector<const Claim*> open;
    for (const Claim& c : claims) {
        std::erase_if(open, [&](const Claim* a) { return a->sectors.End() <= c.sectors.first; });
        for (const Claim* a : open)
            if (a->owner != c.owner)
                meet(*a, c);
        if (open.size() < kMaxOpenClaims)
            open.push_back(&c);
    }
}

// Whether `newer`, written after `older`, wrote over its data.
bool WroteOver(const Claim& newer, const Claim& older) { return newer.sectors.Overlaps(older.Data()); }

// A lost volume: its records in the list (a volume's deleted files may
// have one of their own), where its table lies, when its files were
// written.
struct LostVolume {
    std::vector<size_t> records;
    uint64_t first = 0;
    uint32_t spc = 0;
    uint64_t table = 0, tableEnd = 0, firstHit = 0;
    uint32_t earliest = 0, latest = 0; // PackedDateTime: first creation, last writing
    const std::vector<kv::SectorRange>* indexSectors = nullptr; // its folders' index blocks, where known
    int scanned = -1; // a found volume: its place among the volumes the scan reads (their maps)
    bool listed = false; // one the device lists, made before a lost volume it holds
    kv::WrittenOver over;
};

// Whether x was made after y was lost. Two tables at one place: the later
// format's records overwrote the earlier one's from its first, so it ends
// first (a listed volume's table is the one read there). Else by time:
// every file of x made after the last writing of y.
bool Newer(const LostVolume& x, const LostVolume& y)
{
    if (x.table == y.table)
        return x.listed != y.listed ? x.listed : x.tableEnd < y.tableEnd;
    return x.earliest != 0 && y.latest != 0 && x.earliest > y.latest;
}

// When the volume's files were made and last written.
void TakeTimes(const PartInfo& p, LostVolume& v)
{
    for (uint32_t id = 1; id < p.NodeCount(); ++id) {
        const FileNode* n = p.GetNode(id, 0);
        if (!n)
            continue;
        const uint32_t created = n->createTime;
        if (created != 0 && (v.earliest == 0 || created < v.earliest))
            v.earliest = created;
        v.latest = std::max(v.latest, kv::WrittenTime(*n));
    }
}

kv::SectorRange Extent(const PartInfo& p) { return {p.firstSector, p.sectorCount}; }

// Whether the sectors lie in one of the stretches (sorted) a disk image
// holds where its volume reads them.
bool InImage(const std::vector<kv::SectorRange>& image, kv::SectorRange sectors)
{
    auto it = std::upper_bound(image.begin(), image.end(), sectors.first,
                               [](uint64_t s, const kv::SectorRange& r) { return s < r.first; });
    return sectors.Empty() || (it != image.begin() && std::prev(it)->Contains(sectors));
}

// Where a parsed NTFS volume keeps its table: the $MFT extent at its
// place.
bool FoundTable(const PartInfo& p, LostVolume& out)
{
    kv::ntfs::NtfsVolume vol;
    const NodeTable* tree = p.TreeIfAny();
    if (!tree || !kv::ntfs::VolumeFromPart(p, vol) ||
        vol.boot.mftCluster > (UINT64_MAX >> 20) / vol.boot.sectorsPerCluster)
        return false;
    out.first = p.firstSector;
    out.spc = vol.boot.sectorsPerCluster;
    out.table = out.firstHit = p.firstSector + vol.boot.mftCluster * vol.boot.sectorsPerCluster;
    out.tableEnd = out.table;
    for (uint32_t i = 0; tree->mftExtents && i < tree->mftExtentCount; ++i) {
        const kv::SectorRange e{tree->mftExtents[2 * i], tree->mftExtents[2 * i + 1]};
        if (e.Contains(out.table))
            out.tableEnd = e.End();
    }
    return true;
}

// The deleted records of the NTFS volumes the device lists: files written
// on them since their format and deleted again, so after every lost volume
// they hold. Their clusters are free in the volume's map, yet hold their
// bytes. A record whose data holds a lost volume's table is a disk image
// stored there and deleted: that volume lies in it, not under it.
void AddListedDeletedClaims(const PartInfoList& volumes, size_t current, const std::vector<LostVolume>& lost,
                            uint32_t owner, std::vector<Claim>& out)
{
    std::vector<uint64_t> tables;
    for (const LostVolume& v : lost)
        tables.push_back(v.firstHit);
    std::sort(tables.begin(), tables.end());
    const auto holdsTable = [&](const Claim& c) {
        const auto it = std::lower_bound(tables.begin(), tables.end(), c.sectors.first);
        return it != tables.end() && c.sectors.Contains(*it);
    };
    std::vector<Claim> own;
    kv::NodePlace place;
    for (size_t i = 0; i < current && i < volumes.size(); ++i) {
        const PartInfo& p = volumes[i];
        if (p.fileSystem != FS_NTFS)
            continue;
        for (uint32_t id = 1; id < p.NodeCount(); ++id) {
            const FileNode* n = p.GetNode(id, 0);
            if (!n || n->IsLive() || n->IsDir() || !kv::NodeDataPlace(p, id, place))
                continue;
            own.clear();
            AddClaims(place, n->size, owner, own);
            if (std::any_of(own.begin(), own.end(), holdsTable))
                continue;
            for (Claim& c : own)
                c.written = kv::WrittenTime(*n);
            out.insert(out.end(), own.begin(), own.end());
        }
    }
}

// Whether a listed volume's deleted record was written after the lost
// volume's last writing (a second alike counts: a stale copy of one of its
// own records names that file itself, which the caller leaves out).
bool WrittenSince(const Claim& deleted, const LostVolume& v)
{
    return deleted.written != 0 && deleted.written >= v.latest;
}

// Each lost volume's records keep what newer data took.
void Keep(std::vector<LostVolume>& lost, PartInfoList& volumes)
{
    for (LostVolume& v : lost) {
        if (v.over.Empty())
            continue;
        const auto over = std::make_shared<const kv::WrittenOver>(std::move(v.over));
        for (size_t index : v.records)
            volumes[index].writtenOver = over;
    }
}

} // namespace

void HoldNewerFilesOfTable(PartInfo& volume, const std::vector<FolderIndex>& folders)
{
    std::vector<Claim> claims;
    claims.reserve(volume.NodeCount());
    kv::NodePlace place;
    for (uint32_t id = 1; id < volume.NodeCount(); ++id) {
        const FileNode* n = volume.GetNode(id, 0);
        if (n && (n->flags & NODE_IN_USE) && !n->IsDir() && kv::NodeDataPlace(volume, id, place))
            AddClaims(place, n->size, id, claims);
    }
    for (const FolderIndex& f : folders)
        AddIndexClaims(f.sectors, f.record, claims);
    kv::WrittenOver over = volume.writtenOver ? *volume.writtenOver : kv::WrittenOver();
    ForEachOverlap(claims, [&](const Claim& a, const Claim& b) {
        const Claim& newer = a.owner < b.owner ? a : b;
        const Claim& older = a.owner < b.owner ? b : a;
        if (WroteOver(newer, older))
            over.Add(older.file);
    });
    if (!over.Empty())
        volume.writtenOver = std::make_shared<const kv::WrittenOver>(std::move(over));
}

void MarkWrittenOver(PartInfoList& volumes, size_t current, const std::vector<LostTableSpot>& spots,
                     LiveVolumes& live)
{
    std::vector<LostVolume> lost;
    std::unordered_set<size_t> rebuilt;
    for (const LostTableSpot& s : spots) {
        if (s.volume < current || s.volume >= volumes.size() || volumes[s.volume].fileSystem != FS_NTFS)
            continue;
        LostVolume v;
        v.records.push_back(s.volume);
        v.first = volumes[s.volume].firstSector;
        v.table = s.table;
        v.tableEnd = s.tableEnd;
        v.firstHit = s.firstHit;
        v.indexSectors = &s.indexSectors;
        if (volumes[s.volume].writtenOver)
            v.over = *volumes[s.volume].writtenOver;
        lost.push_back(std::move(v));
        rebuilt.insert(s.volume);
    }
    // Found volumes: each one's live and deleted files are one volume.
    for (size_t i = current; i < volumes.size(); ++i) {
        LostVolume v;
        if (rebuilt.count(i) || volumes[i].fileSystem != FS_NTFS || !FoundTable(volumes[i], v))
            continue;
        auto same = std::find_if(lost.begin(), lost.end(), [&](const LostVolume& l) {
            return l.first == v.first && l.spc == v.spc && l.table == v.table && !rebuilt.count(l.records.front());
        });
        if (same != lost.end()) {
            same->records.push_back(i);
            continue;
        }
        v.records.push_back(i);
        v.scanned = live.Find({volumes[i].firstSector, volumes[i].sectorCount});
        lost.push_back(std::move(v));
    }
    if (lost.empty())
        return;
    for (LostVolume& v : lost)
        for (size_t index : v.records)
            TakeTimes(volumes[index], v);
    // A listed volume that a lost one made after it overlaps (its table
    // written back after a newer volume was made inside it): that one's map
    // says nothing of the lost volume's files, and its own files meet the
    // lost one's as an older lost volume's would.
    const size_t lostCount = lost.size();
    std::vector<std::vector<int>> olderListed(lostCount);
    for (size_t i = 0; i < current && i < volumes.size(); ++i) {
        const kv::SectorRange extent = Extent(volumes[i]);
        const auto inside = [&](const LostVolume& v) { return Extent(volumes[v.records.front()]).Overlaps(extent); };
        LostVolume l;
        if (volumes[i].fileSystem != FS_NTFS || std::none_of(lost.begin(), lost.end(), inside) ||
            !FoundTable(volumes[i], l))
            continue;
        l.listed = true;
        TakeTimes(volumes[i], l);
        l.scanned = live.Find(extent);
        bool older = false;
        for (size_t o = 0; o < lostCount; ++o)
            if (inside(lost[o]) && Newer(lost[o], l)) {
                olderListed[o].push_back(l.scanned);
                older = true;
            }
        if (!older)
            continue;
        l.records.push_back(i);
        if (volumes[i].writtenOver)
            l.over = *volumes[i].writtenOver;
        lost.push_back(std::move(l));
    }
    // A lost volume inside a disk image kept as a listed volume's file reads
    // its own sectors only where that file's runs lie as it reads them.
    std::vector<uint64_t> tables;
    for (const LostVolume& v : lost)
        tables.push_back(v.listed ? UINT64_MAX : v.firstHit);
    std::vector<std::vector<kv::SectorRange>> images = live.ImagePlaces(tables);
    // A file that holds the table but not the volume's start is no image
    // of it (clusters allocated that an older table still fills).
    for (size_t i = 0; i < lost.size(); ++i)
        if (!InImage(images[i], {lost[i].first, 1}))
            images[i].clear();
    std::vector<Claim> claims, own;
    const uint32_t listedDeleted = uint32_t(lost.size());
    AddListedDeletedClaims(volumes, current, lost, listedDeleted, claims);
    // Every file's data: against the volumes the device lists now, then
    // against the other lost volumes' files and folders and the listed
    // volumes' deleted records (claims kept only when there are any).
    const bool others = lost.size() > 1 || !claims.empty();
    size_t nodes = 0;
    for (const LostVolume& v : lost)
        for (size_t index : v.records)
            nodes += volumes[index].NodeCount();
    if (others)
        claims.reserve(claims.size() + nodes);
    kv::NodePlace place;
    for (uint32_t owner = 0; owner < lost.size(); ++owner) {
        LostVolume& v = lost[owner];
        for (size_t index : v.records) {
            const PartInfo& p = volumes[index];
            for (uint32_t id = 1; id < p.NodeCount(); ++id) {
                const FileNode* n = p.GetNode(id, 0);
                if (!n || n->IsDir() || !kv::NodeDataPlace(p, id, place))
                    continue;
                own.clear();
                AddClaims(place, n->size, owner, own);
                if (!v.listed && std::any_of(own.begin(), own.end(), [&](const Claim& c) {
                        return live.CurrentInUse(c.Data(), v.firstHit, olderListed[owner]) ||
                               (!images[owner].empty() && !InImage(images[owner], c.Data()));
                    }))
                    v.over.Add(own.front().file);
                if (others)
                    claims.insert(claims.end(), own.begin(), own.end());
            }
        }
        if (v.indexSectors && others)
            AddIndexClaims(*v.indexSectors, owner, claims);
    }
    if (!others)
        return Keep(lost, volumes);
    // A newer found volume's map holds its folders and its own structures
    // besides its files (unless the older one lies inside its data).
    std::vector<std::vector<uint32_t>> newerFound(lost.size() + 1);
    for (uint32_t older = 0; older < lost.size(); ++older)
        for (uint32_t newer = 0; newer < lost.size(); ++newer)
            if (newer != older && lost[newer].scanned >= 0 && Newer(lost[newer], lost[older]) &&
                !live.InUse(lost[newer].scanned, {lost[older].firstHit, 1}))
                newerFound[older].push_back(newer);
    for (const Claim& c : claims)
        for (uint32_t newer : newerFound[c.owner])
            if (live.InUse(lost[newer].scanned, c.Data())) {
                lost[c.owner].over.Add(c.file);
                break;
            }
    ForEachOverlap(claims, [&](const Claim& a, const Claim& b) {
        if (a.owner == listedDeleted || b.owner == listedDeleted) {
            const Claim& newer = a.owner == listedDeleted ? a : b;
            const Claim& older = a.owner == listedDeleted ? b : a;
            if (WrittenSince(newer, lost[older.owner]) && newer.file != older.file && WroteOver(newer, older))
                lost[older.owner].over.Add(older.file);
        } else if (Newer(lost[a.owner], lost[b.owner]) && WroteOver(a, b)) {
            lost[b.owner].over.Add(b.file);
        } else if (Newer(lost[b.owner], lost[a.owner]) && WroteOver(b, a)) {
            lost[a.owner].over.Add(a.file);
        }
    });
    Keep(lost, volumes);
}

