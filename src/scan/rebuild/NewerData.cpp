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
    uint32_t written = 0; // when its writer last wrote (PackedDateTime), 0 = not known
    // Whether it names what it meets: a listed volume's deleted file names
    // only as its volume's deleted records do.
    bool writes = true;
    kv::SectorRange Data() const { return {sectors.first, std::min(data, sectors.count)}; }
};

void AddClaims(const kv::NodePlace& place, uint64_t size, uint32_t owner, std::vector<Claim>& out,
               uint32_t written = 0)
{
    const FileKey file = kv::WrittenOver::KeyOf(place, size);
    const size_t from = out.size();
    uint64_t data = place.dataSectors;
    for (const kv::SectorRange& r : place.sectors) {
        out.push_back({r, data, owner, file, written});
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

// The part of a claim that `part` (inside it) holds, with what of the
// file's own data lies there.
Claim PartOf(const Claim& c, kv::SectorRange part)
{
    Claim out = c;
    out.sectors = part;
    const uint64_t into = part.first - c.sectors.first;
    out.data = c.data > into ? std::min(c.data - into, part.count) : 0;
    return out;
}

// Appends the parts of `c` that the sorted, disjoint stretches hold.
void AddPartsIn(const Claim& c, const std::vector<kv::SectorRange>& stretches, std::vector<Claim>& out)
{
    auto it = std::upper_bound(stretches.begin(), stretches.end(), c.sectors.first,
                               [](uint64_t s, const kv::SectorRange& r) { return s < r.first; });
    if (it != stretches.begin())
        --it;
    for (; it != stretches.end() && it->first < c.sectors.End(); ++it)
        if (const kv::SectorRange part = c.sectors.Intersect(*it); !part.Empty())
            out.push_back(PartOf(c, part));
}

// A volume's claims: inside a disk image, only where the image lies as the
// volume reads it (what it would read elsewhere is none of its own).
void AddOwnClaims(const std::vector<Claim>& own, const std::vector<kv::SectorRange>& image, std::vector<Claim>& out)
{
    if (image.empty())
        out.insert(out.end(), own.begin(), own.end());
    else
        for (const Claim& c : own)
            AddPartsIn(c, image, out);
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

// Whether each of two volumes holds files both older and newer than the
// other's (written on in turn): neither is newer as a whole, and where
// they meet the files' own times decide. Two tables at one place are
// ordered by their places.
bool Interleaved(const LostVolume& x, const LostVolume& y)
{
    return x.table != y.table && x.earliest != 0 && y.earliest != 0 && x.earliest < y.latest &&
           y.earliest < x.latest;
}

// Whether x's writer wrote after y's, by their own times.
bool Later(const Claim& x, const Claim& y) { return x.written != 0 && y.written != 0 && x.written > y.written; }

// A volume's own structures ($MFT, $LogFile, ... and those of $Extend):
// written whenever the volume is used, whatever their times say.
bool Structure(const PartInfo& p, const FileNode& n)
{
    if (!n.Name().starts_with(u'$'))
        return false;
    const FileNode* parent = n.parentId == NODE_ID_ROOT ? nullptr : p.GetNode(n.parentId, 0);
    return !parent || parent->Name() == u"$Extend";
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

// Of one volume's deleted records' claims (each last written at a known
// time), the parts no record written later names: that one wrote there
// after (two written in one second both keep theirs). Those of `writesOnly`
// write, and claim nothing themselves. At most kMaxOpenClaims are weighed
// at one place; one past them keeps all it names.
void KeepLatest(const std::vector<Claim>& claims, const std::vector<char>& writesOnly, std::vector<Claim>& out)
{
    struct Edge {
        uint64_t at = 0;
        uint32_t claim = 0;
        bool opens = false;
    };
    std::vector<Edge> edges;
    edges.reserve(claims.size() * 2);
    for (uint32_t i = 0; i < claims.size(); ++i) {
        edges.push_back({claims[i].sectors.first, i, true});
        edges.push_back({claims[i].sectors.End(), i, false});
    }
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) {
        return a.at != b.at ? a.at < b.at : a.opens < b.opens; // a run that ends lets go first
    });
    std::vector<uint32_t> open;
    std::vector<size_t> last(claims.size(), SIZE_MAX); // each claim's last part in out
    uint64_t from = 0;
    for (size_t e = 0; e < edges.size();) {
        const uint64_t at = edges[e].at;
        uint32_t latest = 0;
        for (uint32_t c : open)
            latest = std::max(latest, claims[c].written);
        for (uint32_t c : open) {
            if (at <= from || writesOnly[c] || claims[c].written < latest)
                continue;
            if (last[c] != SIZE_MAX && out[last[c]].sectors.End() == from) {
                out[last[c]].sectors.count += at - from;
                out[last[c]].data = PartOf(claims[c], out[last[c]].sectors).data;
            } else {
                last[c] = out.size();
                out.push_back(PartOf(claims[c], kv::SectorRange::FromEnd(from, at)));
            }
        }
        for (; e < edges.size() && edges[e].at == at; ++e) {
            const uint32_t c = edges[e].claim;
            if (!edges[e].opens)
                std::erase(open, c);
            else if (open.size() < kMaxOpenClaims)
                open.push_back(c);
            else if (!writesOnly[c])
                out.push_back(claims[c]);
        }
        from = at;
    }
}

// The deleted records of the NTFS volumes the device lists: files written
// on them since their format and deleted again, so after every lost volume
// they hold. Their clusters are free in the volume's map, yet hold their
// bytes. A record claims only what no later writer holds: clusters its
// volume now holds in use (its live files came later), and those a deleted
// record written later names. A record whose data holds a lost volume's
// table is a disk image stored there and deleted: that volume lies in it,
// not under it, and the record claims nothing.
void AddListedDeletedClaims(const PartInfoList& volumes, size_t current, const std::vector<LostVolume>& lost,
                            uint32_t owner, LiveVolumes& live, std::vector<Claim>& out)
{
    std::vector<uint64_t> tables;
    for (const LostVolume& v : lost)
        tables.push_back(v.firstHit);
    std::sort(tables.begin(), tables.end());
    const auto holdsTable = [&](const Claim& c) {
        const auto it = std::lower_bound(tables.begin(), tables.end(), c.sectors.first);
        return it != tables.end() && c.sectors.Contains(*it);
    };
    std::vector<Claim> own, all, kept;
    std::vector<char> image;
    std::vector<kv::SectorRange> free;
    kv::NodePlace place;
    for (size_t i = 0; i < current && i < volumes.size(); ++i) {
        const PartInfo& p = volumes[i];
        if (p.fileSystem != FS_NTFS)
            continue;
        all.clear();
        image.clear();
        for (uint32_t id = 1; id < p.NodeCount(); ++id) {
            const FileNode* n = p.GetNode(id, 0);
            if (!n || n->IsLive() || n->IsDir() || kv::WrittenTime(*n) == 0 || !kv::NodeDataPlace(p, id, place))
                continue;
            own.clear();
            AddClaims(place, n->size, owner, own, kv::WrittenTime(*n));
            image.insert(image.end(), own.size(), std::any_of(own.begin(), own.end(), holdsTable));
            all.insert(all.end(), own.begin(), own.end());
        }
        kept.clear();
        KeepLatest(all, image, kept);
        const int scanned = live.Find(Extent(p));
        for (const Claim& c : kept) {
            free.clear();
            if (live.Stretches(scanned, c.sectors, false, free))
                AddPartsIn(c, free, out);
            else
                out.push_back(c);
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
    // written back after a newer volume was made inside it), or that was
    // written on in turn with one: that one's map says nothing of the lost
    // volume's files, and its own files meet the lost one's as a lost
    // volume's would.
    const size_t lostCount = lost.size();
    std::vector<std::vector<int>> notByMap(lostCount);
    // Whether x lies in y's data (a disk image kept on it).
    const auto insideData = [&](const LostVolume& x, const LostVolume& y) {
        return y.scanned >= 0 && live.InUse(y.scanned, {x.firstHit, 1});
    };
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
        // (A lost volume inside its data lies in a disk image kept there.)
        bool meets = false;
        for (size_t o = 0; o < lostCount; ++o)
            if (inside(lost[o]) && (Newer(lost[o], l) || (Interleaved(lost[o], l) && !insideData(lost[o], l)))) {
                notByMap[o].push_back(l.scanned);
                meets = true;
            }
        if (!meets)
            continue;
        l.records.push_back(i);
        if (volumes[i].writtenOver)
            l.over = *volumes[i].writtenOver;
        lost.push_back(std::move(l));
    }
    // A lost volume inside a disk image kept as a listed volume's file reads
    // its own sectors only where that file's runs lie as it reads them.
    std::vector<uint64_t> tables, firsts;
    std::vector<uint32_t> latest;
    for (const LostVolume& v : lost) {
        tables.push_back(v.listed ? UINT64_MAX : v.firstHit);
        firsts.push_back(v.first);
        latest.push_back(v.latest);
    }
    const std::vector<std::vector<kv::SectorRange>> images = live.ImagePlaces(tables, firsts, latest);
    // Volumes written on in turn (neither inside the other's data, as in a
    // disk image kept there): where they meet, the files' own times decide.
    std::vector<std::vector<char>> turns(lost.size(), std::vector<char>(lost.size()));
    for (size_t x = 0; x < lost.size(); ++x)
        for (size_t y = 0; y < lost.size(); ++y)
            turns[x][y] = x != y && Interleaved(lost[x], lost[y]) && !insideData(lost[x], lost[y]) &&
                          !insideData(lost[y], lost[x]);
    std::vector<Claim> claims, own;
    const uint32_t listedDeleted = uint32_t(lost.size());
    AddListedDeletedClaims(volumes, current, lost, listedDeleted, live, claims);
    // Every file's data: against the volumes the device lists now, then
    // against the other lost volumes' files and folders and the listed
    // volumes' deleted records (claims kept only when there are any). What
    // a volume inside an image would read outside it is none of its own:
    // that file is named, and claims nothing there.
    const bool others = lost.size() > 1 || !claims.empty();
    size_t nodes = 0;
    for (const LostVolume& v : lost)
        for (size_t index : v.records)
            nodes += volumes[index].NodeCount();
    if (others)
        claims.reserve(claims.size() + nodes);
    std::vector<std::pair<size_t, size_t>> owned(lost.size()); // each owner's claims [from, to)
    kv::NodePlace place;
    for (uint32_t owner = 0; owner < lost.size(); ++owner) {
        LostVolume& v = lost[owner];
        owned[owner].first = claims.size();
        for (size_t index : v.records) {
            const PartInfo& p = volumes[index];
            for (uint32_t id = 1; id < p.NodeCount(); ++id) {
                const FileNode* n = p.GetNode(id, 0);
                if (!n || n->IsDir() || !kv::NodeDataPlace(p, id, place))
                    continue;
                own.clear();
                AddClaims(place, n->size, owner, own, Structure(p, *n) ? v.latest : kv::WrittenTime(*n));
                if (v.listed && !n->IsLive())
                    for (Claim& c : own)
                        c.writes = false;
                if (!v.listed && std::any_of(own.begin(), own.end(), [&](const Claim& c) {
                        return live.CurrentInUse(c.Data(), v.firstHit, notByMap[owner]) ||
                               (!images[owner].empty() && !InImage(images[owner], c.Data()));
                    }))
                    v.over.Add(own.front().file);
                if (others)
                    AddOwnClaims(own, images[owner], claims);
            }
        }
        if (v.indexSectors && others) {
            own.clear();
            AddIndexClaims(*v.indexSectors, owner, own);
            AddOwnClaims(own, images[owner], claims);
        }
        owned[owner].second = claims.size();
    }
    if (!others)
        return Keep(lost, volumes);
    // A volume whose map is known that meets one it was written on in turn
    // with: its folders' index blocks were written as they were, and the
    // other clusters it holds in use that none of its files claims (its
    // other structures) at times not known.
    std::vector<kv::SectorRange> used, mine;
    std::vector<std::pair<kv::SectorRange, uint32_t>> folders;
    std::vector<Claim> structures;
    for (uint32_t x = 0; x < lost.size(); ++x) {
        bool meets = false;
        for (uint32_t y = 0; y < lost.size(); ++y)
            meets = meets || (turns[x][y] && Extent(volumes[lost[x].records.front()])
                                                 .Overlaps(Extent(volumes[lost[y].records.front()])));
        used.clear();
        if (lost[x].scanned < 0 || !meets ||
            !live.Stretches(lost[x].scanned, Extent(volumes[lost[x].records.front()]), true, used))
            continue;
        mine.clear();
        for (size_t c = owned[x].first; c < owned[x].second; ++c)
            mine.push_back(claims[c].sectors);
        folders.clear();
        structures.clear();
        live.FolderIndexes(lost[x].scanned, folders);
        for (const auto& [sectors, written] : folders) {
            structures.push_back({sectors, 0, x, {}, written});
            mine.push_back(sectors);
        }
        std::sort(mine.begin(), mine.end(),
                  [](const kv::SectorRange& a, const kv::SectorRange& b) { return a.first < b.first; });
        auto m = mine.begin();
        for (kv::SectorRange r : used) {
            for (; m != mine.end() && m->End() <= r.first; ++m) {
            }
            uint64_t at = r.first;
            for (auto k = m; k != mine.end() && k->first < r.End(); ++k) {
                if (k->first > at)
                    structures.push_back({kv::SectorRange::FromEnd(at, k->first), 0, x, {}});
                at = std::max(at, k->End());
            }
            if (at < r.End())
                structures.push_back({kv::SectorRange::FromEnd(at, r.End()), 0, x, {}});
        }
        AddOwnClaims(structures, images[x], claims);
    }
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
        } else if (Newer(lost[a.owner], lost[b.owner])) {
            if (a.writes && WroteOver(a, b))
                lost[b.owner].over.Add(b.file);
        } else if (Newer(lost[b.owner], lost[a.owner])) {
            if (b.writes && WroteOver(b, a))
                lost[a.owner].over.Add(a.file);
        } else if (turns[a.owner][b.owner] && a.file != b.file) {
            // The later writer's; where times do not order them, whichever
            // file's data lies there. (One file both list is no meeting.)
            if (a.writes && !Later(b, a) && WroteOver(a, b))
                lost[b.owner].over.Add(b.file);
            if (b.writes && !Later(a, b) && WroteOver(b, a))
                lost[a.owner].over.Add(a.file);
        }
    });
    Keep(lost, volumes);
}
