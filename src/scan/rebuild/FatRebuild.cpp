/*
 * Turns the scan's FAT directory-sector hits into folders. Each hit sector gets a key (kind, own
 * and parent clusters, entry counts, a time) kept as its detail. CollectFatDirHits chains keyed
 * sectors into runs. RebuildFatFromHits then works in this order: it hands runs to listed FAT32
 * volumes they fit, lets subdirectory runs vote on a data start and cluster size, rebuilds volumes
 * from root runs (checked against FAT tables the scan found) and from vote groups, and gives each
 * run still unread to a FAT volume whose range holds it. Every step shares the used-sector record
 * in g_ScanRun.finds and the extents set through SetFatDirExtents.
 */
#include "scan/rebuild/FatRebuild.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "Base/WorkCount.h"
#include "Base/WorkerRegistry.h"
#include "ParseFileSystem/BootSector.h"
#include "ParseFileSystem/FatDirEntry.h"
#include "ParseFileSystem/FatSectorCheck.h"
#include "ParseFileSystem/FsRegistry.h"
#include "ParseFileSystem/ParseFat/FatDir.h"
#include "ParseFileSystem/ParseFat/FatParser.h"
#include "ParseFileSystem/SectorSource.h"
#include "nodestore/FileTypeId.h"
#include "scan/core/ExtentEngine.h"
#include "scan/core/FileTagMatcher.h"
#include "scan/core/ScanClassify.h"
#include "scan/core/ScanState.h"
#include "scan/core/SectorInfoStore.h"

namespace {

namespace r = kv::fatraw;
// Sixteen of these fill each 512-byte sector in the loops below, which check a sector's first
// entry at every index divisible by 16.
constexpr size_t kEntry = r::kEntryBytes;
// Highest cluster number taken as data; an entry may hold 0x0FFFFFF0 up to 0x0FFFFFFF without
// naming a cluster.
constexpr uint32_t kMaxCluster = 0x0FFFFFEF;
// A FAT copy lies before its volume's root by less than this.
constexpr uint64_t kFatTableReach = 0x23000;
// Table hits longer than this (64 MiB) are not read.
constexpr uint64_t kMaxFatTableBytes = 0x4000000;

// The detail of a FAT directory hit holds the pointer BuildFatDirKey stored; null when none was
// stored.
const FatDirKey* KeyOf(const SectorInfo& e) { return reinterpret_cast<const FatDirKey*>(uintptr_t(e.detail)); }

// Only four bytes are compared, so the padded ".   " and "..  " match names that begin with one or
// two dots followed by spaces.
bool IsDotEntry(const uint8_t* e, const char* name)
{
    return std::memcmp(e, name, 4) == 0;
}

// The 256-slot table of first clusters by their low byte: two entries of one
// sector starting at the same cluster are no directory.
struct ClusterSlots {
    uint32_t value[256] = {};
    // False when the slot already holds c. A different cluster with the same low byte overwrites
    // the slot, so only a repeat with no such cluster between is caught: 0x105, 0x205, 0x105
    // passes. Callers never enter 0, which equals an empty slot.
    bool Enter(uint32_t c)
    {
        uint32_t& slot = value[c & 0xFF];
        if (slot == c)
            return false;
        slot = c;
        return true;
    }
};

// Adds one short entry to the sector's key and returns false when it rules out a directory sector.
// Deleted entries and empty files carry no cluster to check. A live one must name a cluster in
// 2..0x0FFFFFFF, and only clusters up to kMaxCluster raise highestCluster and are checked for
// repeats.
bool AddShortEntryToKey(const uint8_t* e, FatDirKey& key, ClusterSlots& slots)
{
    const FatDirEntry d = DecodeFatDirEntry(e);
    ++key.shortCount;
    if (d.IsDir())
        ++key.folderCount;
    // Every short entry overwrites the time, deleted ones included, so the key keeps the last
    // one's.
    key.time = FatDateTime(d.createDate, d.createTime);
    if (d.IsDeleted() || (!d.IsDir() && d.size == 0))
        return true;
    const uint32_t c = uint32_t{d.clusterHigh} << 16 | d.clusterLow;
    if (c < 2 || c > 0x0FFFFFFF)
        return false;
    if (c > kMaxCluster)
        return true;
    key.highestCluster = std::max(uint32_t{key.highestCluster}, c);
    return slots.Enter(c);
}

bool IsFull(const FatDirKey& k)
{
    // The dot pair of a subdirectory and the label of a root are not counted in shortCount, so
    // they are added back. A total of 16 means no end marker was met, and the directory may go on
    // in the next sector.
    const uint32_t dots = k.kind == FAT_KEY_SUBDIR ? 2 : (k.kind == FAT_KEY_ROOT ? 1 : 0);
    return uint32_t{k.shortCount} + k.longNameCount + dots == 16;
}

// ---- directory runs of one volume

// The sector -> run lookups of a pool (no scan over all runs per question).
std::unordered_set<uint64_t> SectorSet(const std::vector<uint64_t>& sectors)
{
    // Built once per pool so each membership test is a hash lookup.
    return std::unordered_set<uint64_t>(sectors.begin(), sectors.end());
}

void SubtractSectors(FatDirRuns& runs, const std::unordered_set<uint64_t>& sectors)
{
    std::erase_if(runs, [&](const FatDirRun& run) { return sectors.count(run.sector) != 0; });
}

// Takes the runs given to one volume out of the pool, matched by first sector, so no later volume
// gets them.
void SubtractHits(FatDirRuns& runs, const FatDirRuns& taken)
{
    std::unordered_set<uint64_t> sectors;
    sectors.reserve(taken.size());
    for (const FatDirRun& t : taken)
        sectors.insert(t.sector);
    SubtractSectors(runs, sectors);
}

// Keeps the runs whose first sector no parse has marked as used in g_ScanRun.finds; 1 when any is
// left.
int FilterUnparsedHits(const FatDirRuns& runs, FatDirRuns& out)
{
    // Each run is looked up: a copy of every marked sector per call would
    // cost the whole disk's directories for each rebuilt volume.
    out.clear();
    kv::AddWork(kv::Work::FatHitChecks, runs.size());
    for (const FatDirRun& run : runs)
        if (!g_ScanRun.finds.IsFatSectorUsed(run.sector))
            out.push_back(run);
    return out.empty() ? 0 : 1;
}

using LostDirList = std::vector<std::pair<uint64_t, uint32_t>>;
using RunExtents = std::unordered_map<uint64_t, uint64_t>;

// emplace keeps an entry already present, so an extent set by an outer caller for the same sector
// wins over this run's length.
void AddRunExtents(const FatDirRuns& runs, RunExtents& extents)
{
    for (const FatDirRun& run : runs)
        extents.emplace(run.sector, run.length);
}

// The runs of one volume as lost folders: those whose parent run is not among
// them are walked with their subfolders; the runs those walks did not reach
// are listed on their own.
void ParseFatDirHits(DevHandle& dev, PartInfo& part, const FatDirRuns& runs, LostDirList& folders)
{
    // Without a cluster size no run sector maps to a cluster, so nothing is added.
    FatGeometry g;
    if (!GetFatGeometry(part, g) || g.spc == 0)
        return;
    kv::DevSectorSource source(dev);
    // Index of each run's parent run, or -1 when its parent cluster names no run here.
    const std::vector<int64_t> parents = LinkDirHitParents(runs);
    FatRelocState* reloc = nullptr;
    BuildClusterTypeMap(reloc, part);
    // Nodes from this id on are the ones this call adds; only they are relocated at the end.
    const uint32_t firstId = part.NodeCount();
    std::vector<uint64_t> readList;
    // A lost folder's clusters are free in the FAT: its directory reaches as
    // far as its run does, or the entries after its first cluster are lost.
    const RunExtents* outerExtents = SetFatDirExtents(nullptr);
    // The caller's extents are copied, these runs are added, and the union is set for the walks.
    // BuildRebuiltFatVolume relies on its own extents coming back when it hands its leftovers
    // here.
    RunExtents extents;
    if (outerExtents)
        extents = *outerExtents;
    AddRunExtents(runs, extents);
    SetFatDirExtents(&extents);
    // One visited set for every walk: a folder that several lost folders
    // name is read and listed once, under the first walk that reaches it,
    // not once per lost folder.
    std::unordered_set<uint64_t> visited;
    auto walk = [&](const FatDirRun& run) {
        // A run before the data area maps to no cluster and is skipped.
        if (run.sector < g.dataStart)
            return;
        // Example: data start 1000, 8 sectors per cluster, run at 1016 gives 16 / 8 + 2 = cluster
        // 4; a sector inside a cluster rounds down.
        const uint64_t cluster = (run.sector - g.dataStart) / g.spc + 2;
        const uint32_t id = AddLostDir(part.Tree(), cluster, run.sector, part.fileSystem);
        // 0 means AddLostDir made no folder, so the run is neither listed nor walked.
        if (id == 0)
            return;
        folders.emplace_back(run.sector, id);
        // A cluster outside the volume keeps its lost folder entry but is not walked.
        if (g.IsCluster(cluster))
            ParseFatDirTree(nullptr, source, reloc, part, uint32_t(cluster), id, 1, 0, readList, &g_ScanRun.finds,
                            &visited);
    };
    // First pass: runs with no parent among these runs, the tops of the chains the parent links
    // form.
    for (size_t i = 0; i < runs.size(); ++i)
        if (parents[i] < 0)
            walk(runs[i]);
    const std::unordered_set<uint64_t> read = SectorSet(readList);
    // Second pass: a child run that the first walks already read would show twice, so only unread
    // ones get a lost folder of their own.
    for (size_t i = 0; i < runs.size(); ++i)
        if (parents[i] >= 0 && read.count(runs[i].sector) == 0)
            walk(runs[i]);
    RelocateFatFiles(reloc, nullptr, source, part, firstId, part.NodeCount(), 1);
    // The caller's extents are put back before the type map is freed.
    SetFatDirExtents(outerExtents);
    FreeClusterTypeMap(reloc);
}

void GiveRunsToVolume(DevHandle& dev, PartInfo& part, const FatDirRuns& runs)
{
    LostDirList folders;
    ParseFatDirHits(dev, part, runs, folders);
    // MergeLostDirs runs only when at least one lost folder was made.
    if (!folders.empty())
        MergeLostDirs(part.Tree(), folders);
}

// The live and deleted copies of one volume come in pairs; the deleted copy
// takes the lost folders.
bool IsLiveHalfOfPair(const PartInfoList& parts, size_t i, bool bySamePath)
{
    // Skipping the live half leaves the runs in the pool for the deleted copy that follows it.
    // Pairs are taken as adjacent, live first, and matched by volume path or by first sector.
    if (i + 1 >= parts.size() || parts[i].GetPickKind() != PICK_NORMAL || parts[i + 1].GetPickKind() != PICK_DELETED)
        return false;
    return bySamePath ? parts[i + 1].volumePath == parts[i].volumePath
                      : parts[i + 1].firstSector == parts[i].firstSector;
}

// Picks the runs that fit the volume's geometry as directory clusters; 1 when any did.
int SelectDirHitsForPart(const FatDirRuns& runs, const PartInfo& part, bool mounted, FatDirRuns& out)
{
    out.clear();
    FatGeometry g;
    if (!GetFatGeometry(part, g) || g.spc == 0)
        return 0;
    const uint64_t end = part.firstSector + part.sectorCount;
    for (const FatDirRun& run : runs) {
        const FatDirKey& k = run.key;
        const uint64_t s = run.sector;
        // Roots are left out, and a run must start on a cluster boundary inside the volume's data
        // area.
        if (k.kind == FAT_KEY_ROOT || s < g.dataStart || s >= end || (s - g.dataStart) % g.spc != 0)
            continue;
        // A run may not name a cluster past the volume's count or be older than its earliest file;
        // the upper time bound holds only for an unmounted volume.
        if (g.clusterCount < k.highestCluster || k.time < part.earliestFileTime)
            continue;
        if (!mounted && k.time > part.latestFileTime)
            continue;
        // A subdirectory must lie where its own '.' cluster says. Example: data start 2048, 8
        // sectors per cluster, own cluster 5 needs sector 2048 + 8 * 3 = 2072.
        if (k.kind == FAT_KEY_SUBDIR &&
            (k.ownCluster < 2 || s - g.dataStart != uint64_t{g.spc} * (k.ownCluster - 2)))
            continue;
        out.push_back(run);
    }
    return out.empty() ? 0 : 1;
}

void AddLostDirsToLiveFat(DevHandle& dev, FatDirRuns& pool, PartInfoList& parts)
{
    // Listed FAT32 volumes take runs in list order, and each run taken leaves the pool, so one run
    // goes to one volume. A zero byte 13 (sectors per cluster) rules a volume out, and a volume
    // with a path counts as mounted.
    for (size_t i = 0; i < parts.size() && !pool.empty(); ++i) {
        PartInfo& part = parts[i];
        if (part.fileSystem != FS_FAT32 || IsLiveHalfOfPair(parts, i, true) || part.bootSector[13] == 0)
            continue;
        FatDirRuns mine;
        if (!SelectDirHitsForPart(pool, part, !part.volumePath.empty(), mine))
            continue;
        SubtractHits(pool, mine);
        GiveRunsToVolume(dev, part, mine);
    }
}

void AddLostDirsToFatVolumes(DevHandle& dev, PartInfoList& parts, FatDirRuns& pool)
{
    // Any FAT32 volume, rebuilt ones included, takes the leftover runs between its first sector
    // and its data range end, with no geometry test.
    for (size_t i = 0; i < parts.size() && !pool.empty(); ++i) {
        PartInfo& part = parts[i];
        if ((part.fileSystem != FS_FAT32 && part.fileSystem != FS_FAT32_REBUILT) || IsLiveHalfOfPair(parts, i, false))
            continue;
        FatDirRuns mine;
        for (const FatDirRun& run : pool)
            if (run.sector >= part.firstSector && run.sector < part.dataRangeEnd)
                mine.push_back(run);
        if (mine.empty())
            continue;
        SubtractHits(pool, mine);
        GiveRunsToVolume(dev, part, mine);
    }
}

// ---- FAT tables found by the scan

void CollectFatTables(DevHandle& dev, const std::vector<SectorInfo>& hits, std::vector<FatTableHit>& out)
{
    // binary_search takes the used-sector list as sorted, as the other lookups here do.
    const std::vector<uint64_t> used = g_ScanRun.finds.FatSectors();
    for (const SectorInfo& e : hits) {
        // Only complete table extents of 1 byte to 64 MiB are tried.
        if (e.kind != STRUCT_FAT32_FAT_TABLE || e.subKind != EXTENT_COMPLETE || e.value == 0 ||
            e.value > kMaxFatTableBytes)
            continue;
        const uint64_t sector = e.sector; // a packed field: by value
        if (std::binary_search(used.begin(), used.end(), sector))
            continue;
        FatTableHit t;
        t.sector = sector;
        // Whole sectors only; a size under 512 bytes gives 0 and is skipped.
        t.sectors = uint32_t(e.value / 512);
        if (t.sectors == 0)
            continue;
        t.bytes.resize(size_t(t.sectors) * 512);
        // A table that cannot be read is dropped.
        if (dev.ReadSectors(t.bytes.data(), t.sector, t.sectors))
            out.push_back(std::move(t));
    }
}

// The first table in reach before the root decides; later ones are not tried.
int MatchFatTable(DevHandle& dev, const FatDirRuns& group, uint32_t spc, const std::vector<FatTableHit>& tables)
{
    const uint64_t root = group.front().sector;
    for (size_t i = 0; i < tables.size(); ++i) {
        if (tables[i].sector < root && root - tables[i].sector < kFatTableReach)
            return ScoreDirsAgainstFat(dev, group, spc, tables[i]) ? int(i) : -1;
    }
    return -1;
}

// ---- geometry votes

struct VoteEntry {
    // Data start implied by one run and one cluster size.
    uint64_t dataStart;
    // Index of the run that cast the vote.
    uint32_t run;
    uint8_t shift; // sectors per cluster = 1 << shift
};

// Votes with the runs that cast them, best first.
struct VoteTally {
    std::vector<FatGeometryVote> votes;
    std::vector<std::vector<uint32_t>> runs; // indices into the run vector, per vote
};

// Each subdirectory run votes for eight data starts, one for each cluster size from 1 to 128
// sectors: its sector minus size * (own cluster - 2). Example: a run at 10000 with own cluster 12
// votes 9990 for size 1 and 9920 for size 8.
void TallyVotes(const FatDirRuns& runs, VoteTally& tally)
{
    // Sorting the (start, size) pairs counts equal votes without a map of
    // every pair: the pool of a large disk is mostly single votes.
    size_t subdirs = 0;
    for (const FatDirRun& run : runs)
        subdirs += run.key.kind == FAT_KEY_SUBDIR ? 1 : 0;
    std::vector<VoteEntry> entries;
    // At most eight votes per subdirectory run.
    entries.reserve(subdirs * 8);
    for (size_t i = 0; i < runs.size(); ++i) {
        const FatDirKey& k = runs[i].key;
        if (k.kind != FAT_KEY_SUBDIR || k.ownCluster < 2 || k.ownCluster > kMaxCluster)
            continue;
        for (uint8_t shift = 0; shift < 8; ++shift) {
            const uint64_t offset = (uint64_t{1} << shift) * (k.ownCluster - 2);
            // A start that would fall below sector 0 is not cast.
            if (runs[i].sector >= offset)
                entries.push_back({runs[i].sector - offset, uint32_t(i), shift});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const VoteEntry& a, const VoteEntry& b) {
        return a.dataStart != b.dataStart ? a.dataStart < b.dataStart : a.shift < b.shift;
    });
    struct Group {
        FatGeometryVote vote;
        size_t begin;
    };
    std::vector<Group> groups;
    for (size_t i = 0; i < entries.size();) {
        size_t j = i;
        // Equal (start, size) pairs are adjacent after the sort, so each group is one stretch of
        // the list; only groups of four or more are kept.
        while (j < entries.size() && entries[j].dataStart == entries[i].dataStart && entries[j].shift == entries[i].shift)
            ++j;
        // Single votes can never stay; keep the list small.
        if (j - i >= 4)
            groups.push_back({{j - i, entries[i].dataStart, uint64_t{1} << entries[i].shift}, i});
        i = j;
    }
    // Most votes first, then the later data start, then the larger cluster size.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        if (a.vote.votes != b.vote.votes)
            return a.vote.votes > b.vote.votes;
        if (a.vote.dataStart != b.vote.dataStart)
            return a.vote.dataStart > b.vote.dataStart;
        return a.vote.spc > b.vote.spc;
    });
    // Groups of five votes or fewer are dropped from the tail while another remains. The result is
    // every group of six or more, or else the single best group.
    while (groups.size() > 1 && groups.back().vote.votes <= 5)
        groups.pop_back();
    if (groups.size() == 1 && groups.front().vote.votes <= 3)
        groups.clear();
    for (const Group& g : groups) {
        tally.votes.push_back(g.vote);
        std::vector<uint32_t> members;
        for (size_t k = g.begin; k < g.begin + g.vote.votes; ++k)
            members.push_back(entries[k].run);
        tally.runs.push_back(std::move(members));
    }
}

// The runs of a vote that are still in the pool, in run order.
FatDirRuns GroupOf(const FatDirRuns& runs, const std::vector<uint32_t>& members, const std::vector<char>& inPool,
                   uint64_t dataStart)
{
    // Sorting the indices puts the group in run order. The strict comparison leaves out a run
    // sitting at the data start itself.
    std::vector<uint32_t> sorted = members;
    std::sort(sorted.begin(), sorted.end());
    FatDirRuns group;
    for (uint32_t i : sorted)
        if (inPool[i] && runs[i].sector > dataStart)
            group.push_back(runs[i]);
    return group;
}

void BuildFatVolumesFromRoots(DevHandle& dev, const FatDirRuns& runs, const VoteTally& tally,
                              const std::vector<FatTableHit>& tables, PartInfoList& out)
{
    // Several votes may share a data start.
    std::unordered_multimap<uint64_t, size_t> votesByStart;
    for (size_t v = 0; v < tally.votes.size(); ++v)
        votesByStart.emplace(tally.votes[v].dataStart, v);
    // Nothing is taken out here, so one run may join several root-based groups.
    const std::vector<char> all(runs.size(), 1);
    for (const FatDirRun& root : runs) {
        // Any run that is not a subdirectory may be a root. It is used only when its sector is a
        // vote's data start, where cluster 2 lies.
        if (root.key.kind == FAT_KEY_SUBDIR)
            continue;
        auto [first, last] = votesByStart.equal_range(root.sector);
        std::vector<size_t> order;
        for (auto it = first; it != last; ++it)
            order.push_back(it->second);
        std::sort(order.begin(), order.end());
        // Votes for one start are tried best first, and each one may give its own volume.
        for (size_t v : order) {
            FatDirRuns group{root};
            const FatDirRuns subdirs = GroupOf(runs, tally.runs[v], all, tally.votes[v].dataStart);
            group.insert(group.end(), subdirs.begin(), subdirs.end());
            // The root plus at least two subdirectories are needed.
            if (group.size() <= 2)
                continue;
            const uint32_t spc = uint32_t(tally.votes[v].spc);
            // A matched table lets the rebuilt volume follow cluster chains; otherwise it gets
            // nullptr.
            const int match = MatchFatTable(dev, group, spc, tables);
            PartInfo part;
            if (BuildRebuiltFatVolume(dev, group, match >= 0 ? &tables[size_t(match)] : nullptr, root.sector, spc,
                                      part))
                out.push_back(std::move(part));
        }
    }
}

void BuildFatVolumesFromSubdirs(DevHandle& dev, const FatDirRuns& runs, const VoteTally& tally, PartInfoList& out)
{
    const std::vector<uint64_t> used = g_ScanRun.finds.FatSectors();
    std::vector<char> inPool(runs.size(), 0);
    // A run is in the pool when it is a subdirectory whose sector no parse has marked. This leaves
    // out what the root-built volumes already read.
    for (size_t i = 0; i < runs.size(); ++i)
        inPool[i] = runs[i].key.kind == FAT_KEY_SUBDIR && !std::binary_search(used.begin(), used.end(), runs[i].sector);
    // One pass in vote order: a vote's group only shrinks as others take
    // runs, so a vote passed over never gains enough later.
    for (size_t v = 0; v < tally.votes.size(); ++v) {
        FatDirRuns group = GroupOf(runs, tally.runs[v], inPool, tally.votes[v].dataStart);
        if (group.size() <= 2)
            continue;
        // Once a group is big enough, all of the vote's members leave the pool, including those
        // GroupOf dropped.
        for (uint32_t i : tally.runs[v])
            inPool[i] = 0;
        PartInfo part;
        if (BuildRebuiltFatVolume(dev, group, nullptr, tally.votes[v].dataStart, uint32_t(tally.votes[v].spc), part))
            out.push_back(std::move(part));
    }
}

} // namespace

// ---------------------------------------------------------------- keys

bool MakeFatDirKey(const uint8_t* sector, FatDirKey& key)
{
    // Reads the 16 entries of one 512-byte sector into a key; returns false when the sector cannot
    // be a FAT directory sector.
    key = FatDirKey{};
    key.kind = FAT_KEY_OTHER;
    ClusterSlots slots;
    bool dots = false;
    for (size_t i = 0; i < 16; ++i) {
        const uint8_t* e = sector + i * kEntry;
        // An end marker stops the read; entries after it are not looked at.
        if (e[0] == r::kEndOfDir)
            break;
        const FatDirEntry d = DecodeFatDirEntry(e);
        // A '.' then '..' pair at the start marks a subdirectory's first sector. '.' names its own
        // cluster and '..' its parent.
        if (i == 0 && IsDotEntry(e, ".   ") && IsDotEntry(sector + kEntry, "..  ")) {
            key.kind = FAT_KEY_SUBDIR;
            const FatDirEntry dd = DecodeFatDirEntry(sector + kEntry);
            key.ownCluster = uint32_t{d.clusterHigh} << 16 | d.clusterLow;
            key.parentCluster = uint32_t{dd.clusterHigh} << 16 | dd.clusterLow;
            for (uint32_t c : {key.ownCluster, key.parentCluster})
                if (c - 2 <= 0xFFFFFFEDu && !slots.Enter(c))
                    return false;
            dots = true;
            ++i; // the ".." entry
            continue;
        }
        if (d.IsLabel()) {
            // A label counts only as the first entry, never after a dot pair, and marks a root.
            if (i != 0 || dots)
                return false;
            key.kind = FAT_KEY_ROOT;
            continue;
        }
        if (d.IsLongName()) {
            ++key.longNameCount;
            continue;
        }
        if (!AddShortEntryToKey(e, key, slots))
            return false;
    }
    // A full sector without short entries lies inside a name of 16 to 20
    // pieces (196 to 255 characters); the sector test checked their order.
    return key.shortCount != 0 || IsFull(key);
}

bool BuildFatDirKey(SectorInfo& entry, const uint8_t* sector)
{
    FatDirKey key;
    // A rejected sector has its kind cleared to STRUCT_NONE, so later passes skip it.
    if (!MakeFatDirKey(sector, key)) {
        entry.kind = STRUCT_NONE;
        return false;
    }
    // The key's block address is kept in detail; FreeFatDirKey releases it.
    auto* block = static_cast<FatDirKey*>(AllocMem(sizeof(FatDirKey), kMemTagScanDetail));
    std::memcpy(static_cast<void*>(block), &key, sizeof key);
    entry.detail = reinterpret_cast<uintptr_t>(block);
    return true;
}

void FreeFatDirKey(void* key) { FreeMem(key); }

// ---------------------------------------------------------------- runs

void CollectFatDirHits(const std::vector<SectorInfo>& hits, FatDirRuns& runs)
{
    // Chains keyed hits into runs in hit order. A root or subdirectory key always starts a run.
    // After a full hit, another key extends the last run when it comes right after it, and starts
    // a run elsewhere. After a hit that was not full, it starts a run only if the next hit is the
    // adjacent sector; otherwise it is dropped.
    runs.clear();
    struct Hit {
        uint64_t sector;
        const FatDirKey* key;
    };
    std::vector<Hit> dirs;
    dirs.reserve(hits.size());
    for (const SectorInfo& e : hits)
        if (e.kind == STRUCT_FAT_DIR && KeyOf(e))
            dirs.push_back({e.sector, KeyOf(e)});
    // The reserve is only a guess.
    runs.reserve(dirs.size() / 2);
    bool previousFull = false;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const FatDirKey& k = *dirs[i].key;
        const uint64_t s = dirs[i].sector;
        auto start = [&] { runs.push_back({s, 1, k}); };
        if (k.kind == FAT_KEY_ROOT || k.kind == FAT_KEY_SUBDIR) {
            start();
        } else if (!previousFull) {
            if (i + 1 < dirs.size() && dirs[i + 1].sector == s + 1)
                start();
        } else if (runs.empty() || s != runs.back().sector + runs.back().length) {
            // A directory whose earlier clusters lie elsewhere (or are gone)
            // goes on here, also when no run was kept before it.
            start();
        } else {
            FatDirRun& run = runs.back();
            ++run.length;
            // The run keeps the earliest non-zero time, the highest cluster and the sum of its
            // folders.
            if (k.time != 0 && (run.key.time == 0 || k.time < run.key.time))
                run.key.time = k.time;
            run.key.highestCluster = std::max(uint32_t{run.key.highestCluster}, uint32_t{k.highestCluster});
            run.key.folderCount = uint8_t(run.key.folderCount + k.folderCount);
        }
        // Whether this hit was full decides how the next one is treated.
        previousFull = IsFull(k);
    }
    const std::vector<uint64_t> used = g_ScanRun.finds.FatSectors();
    // Runs whose first sector a parse has already read are dropped.
    std::erase_if(runs, [&](const FatDirRun& run) { return std::binary_search(used.begin(), used.end(), run.sector); });
}

void EstimateFatGeometries(const FatDirRuns& runs, std::vector<FatGeometryVote>& votes)
{
    VoteTally tally;
    TallyVotes(runs, tally);
    // Only the votes leave; their member lists are discarded.
    votes = std::move(tally.votes);
}

std::vector<int64_t> LinkDirHitParents(const FatDirRuns& runs)
{
    // Own cluster -> the last two runs that have it, so a run that names
    // itself as parent still finds another.
    std::unordered_map<uint32_t, std::pair<int64_t, int64_t>> byOwn;
    byOwn.reserve(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        const FatDirKey& k = runs[i].key;
        if (k.kind != FAT_KEY_SUBDIR || k.ownCluster == 0)
            continue;
        // A repeat shifts the older index into the second slot, so the pair holds the latest run
        // and the one before it.
        auto [it, added] = byOwn.try_emplace(uint32_t{k.ownCluster}, int64_t(i), int64_t(-1));
        if (!added)
            it->second = {int64_t(i), it->second.first};
    }
    std::vector<int64_t> parents(runs.size(), -1);
    for (size_t i = 0; i < runs.size(); ++i) {
        const FatDirKey& k = runs[i].key;
        if (k.kind != FAT_KEY_SUBDIR || k.parentCluster == 0)
            continue;
        auto it = byOwn.find(uint32_t{k.parentCluster});
        if (it == byOwn.end())
            continue;
        // Example: runs 3 and 7 both own cluster 40. Run 7 with parent 40 gets run 3; any other
        // run with parent 40 gets run 7.
        parents[i] = it->second.first != int64_t(i) ? it->second.first : it->second.second;
    }
    return parents;
}

// ---------------------------------------------------------------- tables

int ScoreDirsAgainstFat(DevHandle& dev, const FatDirRuns& group, uint32_t spc, const FatTableHit& table)
{
    // Returns 1 when 32 entries across the group's directories agree with the table, 0 when an
    // entry disagrees or the walk runs out of folders first.
    if (spc == 0 || group.empty())
        return 0;
    std::unordered_set<uint64_t> runStarts;
    for (const FatDirRun& run : group)
        runStarts.insert(run.sector);
    const uint64_t root = group.front().sector;
    // Entries in the table: 128 four-byte entries per 512-byte sector.
    const uint64_t m = uint64_t{table.sectors} * 128;
    // The FAT entry of cluster c.
    auto entry = [&](uint64_t c) { return kv::ReadLe32(kv::ByteSpan(table.bytes), c * 4); };
    const size_t clusterBytes = size_t(spc) * 512;
    uint32_t count = 0;

    // Depth first with a loop: a directory is scored, then its folders in
    // order; 0 from any directory that does not reach the count ends it all.
    struct Frame {
        std::vector<uint8_t> data;
        size_t next = 0; // the entry where the folder pass goes on
    };
    std::vector<Frame> stack;
    auto open = [&](uint64_t sector) -> int {
        // 1: nothing to score here; 2: a frame was pushed; 0: against.
        if (runStarts.count(sector) == 0)
            return 1;
        Frame f;
        f.data.resize(clusterBytes);
        if (!dev.ReadSectors(f.data.data(), sector, spc))
            return 1;
        const uint8_t* p = f.data.data();
        const size_t n = clusterBytes / kEntry;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* e = p + i * kEntry;
            if (i % 16 == 0) {
                const std::span<const uint8_t> s(e, 512);
                int kind = 0;
                // Each 512-byte sector of the cluster must pass the directory-sector test, or be
                // all zero when its first byte is 0; otherwise this cluster's entries end there.
                if (e[0] != 0 ? !IsFatDirSector(s, kind) : std::any_of(s.begin(), s.end(), [](uint8_t b) { return b; }))
                    break;
            }
            const FatDirEntry d = DecodeFatDirEntry(e);
            if (d.attr == r::kAttrLabel)
                continue;
            if (d.IsEnd())
                break;
            if (d.IsLongName() || d.IsDeleted() || (i < 2 && d.IsDir() && e[0] == '.'))
                continue;
            // Clusters outside the table cannot be checked and are skipped.
            const uint64_t c = d.Cluster32();
            if (c <= 1 || c >= m)
                continue;
            if (!d.IsDir() && d.size == 0)
                continue;
            // A start cluster must be neither another cluster's next link nor free in the table.
            if (entry(c - 1) == c || entry(c) == 0)
                return 0;
            if (!d.IsDir()) {
                // A file that fits in one cluster must end its chain there with 0x0FFFFFFF, and a
                // larger one must not. Example: 8 sectors give 4096 bytes, so a 5000-byte file
                // needs a second cluster.
                const bool oneCluster = uint64_t{spc} * 512 >= d.size;
                if (oneCluster != (entry(c) == 0x0FFFFFFF))
                    return 0;
            }
            // The count runs over every directory scored, and the 32nd agreeing entry settles the
            // match.
            if (++count > 31)
                return 3;
        }
        stack.push_back(std::move(f));
        return 2;
    };
    int result = open(root);
    if (result != 2)
        return result == 3 ? 1 : (result == 1 ? 1 : 0);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const size_t n = f.data.size() / kEntry;
        uint64_t child = 0;
        bool broken = false;
        // Frames are never popped. Once a subfolder that is a run start is opened, the walk goes
        // on inside it, and its parent's later entries are not read.
        while (f.next < n && child == 0) {
            const size_t i = f.next++;
            const uint8_t* e = f.data.data() + i * kEntry;
            // A sector that starts with 0 but is not all zero counts against the table.
            if (i % 16 == 0 && e[0] == 0 && std::any_of(e, e + 512, [](uint8_t b) { return b; }))
                return 0;
            const FatDirEntry d = DecodeFatDirEntry(e);
            if (d.IsEnd()) {
                broken = true;
                break;
            }
            if (!d.IsDir() || d.IsLongName() || d.attr == r::kAttrLabel || d.IsDeleted() || e[0] == '.')
                continue;
            const uint64_t c = d.Cluster32();
            if (c > 1 && c < m)
                child = root + uint64_t{spc} * (c - 2);
        }
        if (child == 0 || broken) {
            // This directory ended below the count.
            return 0;
        }
        // A child that is not a run start, or cannot be read, returns 1, and the search goes on in
        // the same directory.
        result = open(child);
        if (result == 3)
            return 1;
        if (result == 0)
            return 0;
    }
    return 0;
}

// ---------------------------------------------------------------- volumes

int BuildRebuiltFatVolume(DevHandle& dev, FatDirRuns& runs, const FatTableHit* table, uint64_t dataStart,
                          uint32_t spc, PartInfo& out)
{
    // Builds a FAT32_REBUILT volume that begins at the data start, parses it from the root and
    // lists the runs the parse missed as lost folders; returns 1 when anything beyond the root was
    // found.
    out = PartInfo{};
    // Cluster sizes above 128 sectors are refused.
    if (spc == 0 || spc > 128)
        return 0;
    out.fileSystem = FS_FAT32_REBUILT;
    out.fsName = FileSysName(FS_FAT32_REBUILT);
    out.firstSector = dataStart;
    // With a table, one cluster per 4-byte entry; without one, kMaxCluster clusters, which the
    // device end then trims.
    const uint64_t clusters = table && !table->bytes.empty() ? table->bytes.size() / 4 : kMaxCluster;
    uint64_t sectors = uint64_t{spc} * clusters;
    // The volume ends with the device at the latest.
    if (dev.lastSector >= dataStart)
        sectors = std::min(sectors, dev.lastSector + 1 - dataStart);
    out.sectorCount = sectors;
    // Bytes 13, 32 and 44 are the FAT32 boot-sector fields for sectors per cluster, total sectors
    // (capped to 32 bits) and root cluster.
    out.bootSector[13] = uint8_t(spc);
    const uint32_t total = uint32_t(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
    std::memcpy(out.bootSector + 32, &total, 4);
    const uint32_t rootCluster = 2;
    std::memcpy(out.bootSector + 44, &rootCluster, 4);
    out.devicePath = dev.devicePath;
    out.deviceSectors = dev.lastSector + 1;
    out.InitNodeTable();
    RunExtents extents;
    // A found table is copied into the tree so chains can be followed; without one, the run
    // extents let each directory reach as far as its run.
    if (table && !table->bytes.empty()) {
        NodeTable& t = out.Tree();
        t.fatCopy = static_cast<uint8_t*>(AllocMem(table->bytes.size(), kMemTagScanDetail));
        std::memcpy(t.fatCopy, table->bytes.data(), table->bytes.size());
        t.fatBytes = table->bytes.size();
    } else {
        AddRunExtents(runs, extents);
    }
    const RunExtents* outerExtents = SetFatDirExtents(&extents);
    kv::DevSectorSource source(dev);
    FatRelocState* reloc = nullptr;
    BuildClusterTypeMap(reloc, out);
    std::vector<uint64_t> readList;
    ParseFatDirTree(nullptr, source, reloc, out, 0, NODE_ID_ROOT, 0, 0, readList, &g_ScanRun.finds);
    FatDirRuns unparsed;
    // Group runs the root walk did not mark go into this volume as lost folders.
    if (FilterUnparsedHits(runs, unparsed))
        GiveRunsToVolume(dev, out, unparsed);
    RelocateFatFiles(reloc, nullptr, source, out, NODE_ID_ROOT, out.NodeCount(), 1);
    SetFatDirExtents(outerExtents);
    SetPartTimeWindow(out);
    out.RebuildTree(1);
    FreeClusterTypeMap(reloc);
    return out.NodeCount() >= NODE_ID_FIRST ? 1 : 0;
}

void RebuildFatFromHits(DevHandle& handle, std::vector<SectorInfo>& tags, PartInfoList& out)
{
    // Listed volumes take their runs before voting, so those runs cast no votes. Tables are read
    // only when a vote survives, root-built volumes come before subdirectory groups, and the last
    // step also sees the volumes rebuilt here.
    FatDirRuns runs;
    CollectFatDirHits(tags, runs);
    if (runs.empty())
        return;
    AddLostDirsToLiveFat(handle, runs, out);
    VoteTally tally;
    TallyVotes(runs, tally);
    std::vector<FatTableHit> tables;
    if (!tally.votes.empty()) {
        CollectFatTables(handle, tags, tables);
        BuildFatVolumesFromRoots(handle, runs, tally, tables, out);
        BuildFatVolumesFromSubdirs(handle, runs, tally, out);
    }
    // Only what no walk has read: the runs of the rebuilt volumes are listed
    // already, and listing them again as lost folders would show them twice.
    FatDirRuns left;
    if (FilterUnparsedHits(runs, left))
        AddLostDirsToFatVolumes(handle, out, left);
}

// ---------------------------------------------------------------- relocation hooks

namespace {

const SectorInfoList* BlockList(uint64_t sector)
{
    // The store holds one list per block of kBlockSectors sectors; a block past its end or never
    // filled gives null.
    const uint64_t block = sector / kBlockSectors;
    return block < g_ScanRun.sectorInfoStore.size() ? g_ScanRun.sectorInfoStore[size_t(block)].get() : nullptr;
}

// Calls fn with the sector and kind of each stored hit in first..last inclusive, block by block.
void ForEachStoreKind(uint64_t first, uint64_t last, const std::function<void(uint64_t, uint8_t)>& fn)
{
    if (last < first)
        return;
    const uint64_t end = std::min<uint64_t>(last / kBlockSectors + 1, g_ScanRun.sectorInfoStore.size());
    for (uint64_t b = first / kBlockSectors; b < end; ++b)
        if (const SectorInfoList* list = g_ScanRun.sectorInfoStore[size_t(b)].get())
            for (const SectorInfo& e : *list)
                if (e.sector >= first && e.sector <= last)
                    fn(e.sector, e.kind);
}

int ClassifyBySignature(const uint8_t* sector, uint64_t lba)
{
    // FILE_TYPE_UNKNOWN stays when no signature matches.
    int type = FILE_TYPE_UNKNOWN;
    MatchFileTag(sector, type, lba);
    return type;
}

bool FillValueAt(uint64_t sector, uint8_t& value)
{
    const SectorFillMap& map = g_ScanRun.sectorFillMap;
    // The fill map covers one range from firstSector; false outside it.
    if (sector < map.firstSector || sector - map.firstSector >= map.values.size())
        return false;
    value = map.values[size_t(sector - map.firstSector)];
    return true;
}

bool DirHitParentAt(uint64_t sector, uint32_t& parentCluster)
{
    const SectorInfoList* list = BlockList(sector);
    if (!list)
        return false;
    // The search takes the block's list as sorted by sector. Only a keyed FAT directory hit
    // exactly at the sector gives a parent cluster.
    auto it = std::lower_bound(list->begin(), list->end(), sector,
                               [](const SectorInfo& e, uint64_t s) { return e.sector < s; });
    if (it == list->end() || it->sector != sector || it->kind != STRUCT_FAT_DIR || !KeyOf(*it))
        return false;
    parentCluster = KeyOf(*it)->parentCluster;
    return true;
}

bool ScanCovers(const PartInfo& part)
{
    const ScanSnapshotPtr scan = CurrentScan();
    // The current scan covers a volume only when both name the same device path.
    return scan && !part.devicePath.empty() && scan->source.devicePath == part.devicePath;
}

} // namespace

void InstallFatRelocHooks()
{
    FatRelocHooks hooks;
    hooks.scanCovers = ScanCovers;
    hooks.forEachKind = ForEachStoreKind;
    hooks.classify = ClassifyBySignature;
    hooks.fileEndConfirmed = CheckFileEndBySectorFill;
    hooks.fillValue = FillValueAt;
    hooks.dirHitParent = DirHitParentAt;
    // The scan counts as active while any worker thread runs.
    hooks.scanActive = [] { return g_RunningThreadCount.load() > 0; };
    SetFatRelocHooks(hooks);
}
