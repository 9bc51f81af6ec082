#include "ParseFileSystem/ParseNtfs/LogReplay.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "Base/MemAlloc.h"
#include "ParseFileSystem/ParseNtfs/ParseNtfs.h"
#include "nodestore/FileTypes.h"

namespace kv::ntfs {
namespace {

constexpr uint16_t kTagLogPairs = 2105;
constexpr uint16_t kKindBits = NODE_IN_USE | NODE_DIR;
constexpr PackedDateTime kFirstKnownTime = 0x1000000;
constexpr uint16_t kPairsInAttribute = 0x40; // mapping pairs of an unnamed, uncompressed $DATA
constexpr size_t kMaxPairBytes = 1023;
constexpr uint32_t kNoGuessBelowRecord = 20;
constexpr uint32_t kNeighbourReach = 15;
constexpr uint64_t kFallbackOffset = 128; // sectors past the volume's start

bool SameName(const FileNode* n, const std::u16string& name) { return n && n->Name() == WStringView(name); }

void TakeKnownTimes(LsnRecord& e, const LsnRecord& r)
{
    if (r.createTime >= kFirstKnownTime)
        e.createTime = r.createTime;
    if (r.modifyTime >= kFirstKnownTime)
        e.modifyTime = r.modifyTime;
}

class Replay {
public:
    Replay(RunState* runState, PartInfo& part, const NtfsVolume& vol, LogReplayReport& rep)
        : m_runState(runState), m_tree(part.Tree()), m_vol(vol), m_rep(rep)
    {
    }

    void BuildChains(std::vector<LsnRecord>& records)
    {
        if (records.size() > kMaxJournalEntries)
            records.resize(kMaxJournalEntries);
        std::stable_sort(records.begin(), records.end(), [](const LsnRecord& a, const LsnRecord& b) {
            return a.target != b.target ? a.target < b.target : a.lsn < b.lsn;
        });
        // The volume's own metadata records and facts without a record.
        size_t i = 0;
        while (i < records.size() && records[i].target <= NODE_ID_ROOT)
            ++i;
        m_rep.facts = records.size() - i;
        while (i < records.size()) {
            size_t end = i;
            while (end < records.size() && records[end].target == records[i].target)
                ++end;
            const size_t first = m_chain.size();
            ReplayRecordChain(records, i, end);
            if (m_chain.size() > first)
                m_first[records[i].target] = first;
            i = end;
        }
        m_rep.chainEntries = m_chain.size();
        IndexFolderEntries();
    }

    void FillMissingSizes()
    {
        const uint32_t count = m_tree.nodeCount;
        for (uint32_t id = NODE_ID_ROOT; id < count && !kv::IsStopRequested(m_runState); ++id) {
            FileNode* n = m_tree.GetNode(id, 0);
            if (!n || n->Kind() != NODE_KIND_DELETED_FILE || n->size != 0 || !m_first.count(id))
                continue;
            uint64_t size = 0;
            const std::vector<uint8_t>* pairs = nullptr;
            for (size_t k = m_first[id]; k < m_chain.size() && m_chain[k].target == id; ++k) {
                if (m_chain[k].size)
                    size = m_chain[k].size;
                if (!m_chain[k].pairs.empty() && m_chain[k].pairs.size() <= kMaxPairBytes)
                    pairs = &m_chain[k].pairs;
            }
            if (!size)
                continue;
            n->size = size;
            ++m_rep.sizesFilled;
            if (pairs)
                SetNodePairs(*n, *pairs);
        }
    }

    void ReattachParents()
    {
        const uint32_t count = m_tree.nodeCount;
        for (uint32_t id = 1; id < count && !kv::IsStopRequested(m_runState); ++id) {
            const FileNode* n = m_tree.GetNode(id, 0);
            if (!n || n->IsLive())
                continue;
            // Only a parent that is gone or now holds a file is replaced; a
            // file in a folder that exists (the recycle bin too) stays.
            const uint32_t parent = n->parentId;
            const FileNode* p = m_tree.GetNode(parent, 0);
            if (p && p->IsDir())
                continue;
            uint32_t now = ResolveParent(parent, FindChainEntry(id, parent, std::u16string(n->Name())));
            if (now == parent)
                continue;
            if (ReachesNode(now, id))
                now = NODE_ID_LOST;
            m_tree.GetNode(id, 0)->parentId = now;
            ++m_rep.parentsMoved;
        }
    }

    void AddLogOnlyFiles()
    {
        m_tree.RebuildTree(0);
        for (size_t k = 0; k < m_chain.size() && !kv::IsStopRequested(m_runState); ++k) {
            const LsnRecord& e = m_chain[k];
            if (e.IsFolder() || e.journalMark || SameName(m_tree.GetNode(e.target, 0), e.name) || IsAmongSiblings(e))
                continue;
            FileNode node{};
            node.SetName(e.name);
            node.size = e.size;
            node.createTime = e.createTime;
            node.modifyTime = e.modifyTime;
            node.flags = e.flags & ~kKindBits;
            node.type = static_cast<uint8_t>(GetTypeIdByFileName(node.Name()));
            if (e.pairs.empty() || (node.flags & NODE_RESIDENT) || !SetNodePairs(node, e.pairs))
                EstimateDataLocation(node, e.target);
            node.flags &= ~NODE_RESIDENT;
            node.parentId = ResolveFolderRecord(e.parent, e.lsn);
            const uint32_t id = m_tree.InsertNode(node, 0, FS_NTFS);
            if (!id) {
                ClearFileNode(&node);
                continue;
            }
            if (FileNode* p = m_tree.GetNode(node.parentId, 0)) {
                p->AddChild(id);
                if (auto known = m_siblings.find(uint32_t{node.parentId}); known != m_siblings.end())
                    known->second.emplace(e.name, id);
            }
            ++m_rep.filesAdded;
            if (node.flags & NODE_LOG_GUESS)
                ++m_rep.guessed;
        }
    }

private:
    // --- chain entries -------------------------------------------------------

    void ReplayRecordChain(const std::vector<LsnRecord>& records, size_t begin, size_t end)
    {
        const uint32_t target = records[begin].target;
        LsnRecord e;
        e.target = target;
        for (size_t i = begin; i < end; ++i) {
            const LsnRecord& r = records[i];
            if (r.kind == LSN_JOURNAL_DELETE) {
                m_chain.push_back(r);
                m_chain.back().journalMark = true;
                continue;
            }
            // The record was given to a new file.
            if (r.kind == LSN_RECORD_ALLOCATED && !e.name.empty())
                Flush(e);
            switch (r.kind) {
            case LSN_NODE_IMAGE:
                if (!e.name.empty() && r.name == e.name) {
                    if (e.pairs.empty())
                        MergeRunsInto(r, e);
                    break;
                }
                if (!e.name.empty())
                    Flush(e);
                if (!r.name.empty()) {
                    e.parent = r.parent;
                    e.name = r.name;
                    e.size = r.size;
                    e.dataStart = r.dataStart;
                    e.createTime = r.createTime;
                    e.modifyTime = r.modifyTime;
                    e.flags = r.flags;
                    e.pairs.clear();
                    e.nameSpace = 0;
                    MergeRunsInto(r, e);
                }
                break;
            case LSN_RUNS:
            case LSN_CLUSTERS_SET:
            case LSN_CLUSTERS_CLEARED:
                MergeRunsInto(r, e);
                break;
            case LSN_INDEX_ADD:
            case LSN_INDEX_DELETE:
                if (e.parent == 0)
                    e.parent = r.parent;
                else if (r.kind == LSN_INDEX_ADD && !r.name.empty() && r.name[0] == u'$')
                    e.secondParent = r.parent;
                if (!r.name.empty()) {
                    // A long (Win32) name wins over a short one; a file that
                    // has no name yet takes any but a DOS name.
                    const bool better = !(e.nameSpace & NS_WIN32) && (r.nameSpace & NS_WIN32);
                    const bool first = e.name.empty() && r.nameSpace != NS_DOS;
                    if (r.name != e.name && (better || first)) {
                        e.name = r.name;
                        e.nameSpace = r.nameSpace;
                    }
                    if (r.size)
                        e.size = r.size;
                    e.flags = static_cast<uint16_t>((e.flags & ~kKindBits) | (r.flags & kKindBits));
                }
                TakeKnownTimes(e, r);
                break;
            case LSN_TIMES:
                TakeKnownTimes(e, r);
                break;
            case LSN_SIZES:
                e.size = r.size;
                break;
            case LSN_USN:
                e.usn = r.usn;
                break;
            default:
                break;
            }
            e.lsn = r.lsn;
        }
        if (!e.name.empty())
            Flush(e);
    }

    // Mapping pairs of a fact into the entry's. An update of the pairs
    // lands where it stands in the attribute; a record image or a cluster
    // range carries a whole list.
    static void MergeRunsInto(const LsnRecord& r, LsnRecord& e)
    {
        if (r.pairs.empty())
            return;
        size_t at = 0;
        if (r.kind == LSN_RUNS) {
            if (r.attrOffset < kPairsInAttribute)
                return;
            at = r.attrOffset - kPairsInAttribute;
        }
        if (at + r.pairs.size() > kMaxPairBytes)
            return;
        if (e.pairs.size() < at + r.pairs.size())
            e.pairs.resize(at + r.pairs.size(), 0);
        std::copy(r.pairs.begin(), r.pairs.end(), e.pairs.begin() + at);
        if (r.dataStart)
            e.dataStart = r.dataStart;
    }

    void Flush(LsnRecord& e)
    {
        Emit(e);
        if (e.secondParent) {
            e.parent = e.secondParent;
            e.secondParent = 0;
            Emit(e);
        }
        const uint32_t target = e.target;
        e = LsnRecord();
        e.target = target;
    }

    // The live listing already has the file: nothing to add. The entries of
    // a file the MFT still lists as deleted stay: they hold the size and
    // runs its record may have lost.
    void Emit(const LsnRecord& e)
    {
        const FileNode* n = m_tree.GetNode(e.target, 0);
        if (!(n && n->IsLive() && SameName(n, e.name)))
            m_chain.push_back(e);
    }

    // --- look-ups --------------------------------------------------------------

    bool Marked(uint32_t record) const { return m_first.count(record) != 0; }

    template <class Fn>
    void ForEntries(uint32_t record, Fn fn) const
    {
        auto it = m_first.find(record);
        if (it == m_first.end())
            return;
        for (size_t k = it->second; k < m_chain.size() && m_chain[k].target == record; ++k)
            if (!fn(k))
                return;
    }

    std::optional<size_t> FindChainEntry(uint32_t record, uint32_t parent, const std::u16string& name) const
    {
        std::optional<size_t> found;
        ForEntries(record, [&](size_t k) {
            if (m_chain[k].parent == parent && m_chain[k].name == name)
                found = k;
            return !found;
        });
        return found;
    }

    // Whether `id` is among the ancestors of `from` (or is it).
    bool ReachesNode(uint32_t from, uint32_t id) const
    {
        uint32_t cur = from;
        for (uint32_t steps = 0; steps <= m_tree.nodeCount; ++steps) {
            if (cur == id)
                return true;
            const FileNode* n = m_tree.GetNode(cur, 0);
            if (!n || n->parentId == cur)
                return false;
            cur = n->parentId;
        }
        return true;
    }

    uint32_t ResolveParent(uint32_t parent, std::optional<size_t> x)
    {
        if (parent < NODE_ID_FIRST || !Marked(parent))
            return parent;
        return Materialise(parent, PickFolderEntry(parent, x));
    }

    // The folder entries of each record in chain order, with the highest LSN
    // among the first i of them: that never falls as i grows, so the first
    // folder entry past an LSN is found by halving, however many times the
    // record held a folder (a journal may delete one from it thousands of
    // times).
    void IndexFolderEntries()
    {
        for (size_t k = 0; k < m_chain.size(); ++k) {
            if (!m_chain[k].IsFolder())
                continue;
            const uint32_t record = m_chain[k].target;
            auto [span, made] = m_folders.try_emplace(record, FolderSpan{m_folderEntries.size(), 0});
            // A record's entries lie together: its span is the tail so far.
            const uint64_t before = made ? 0 : m_folderMaxLsn.back();
            m_folderEntries.push_back(k);
            m_folderMaxLsn.push_back(std::max(before, m_chain[k].lsn));
            span->second.end = m_folderEntries.size();
        }
    }

    // The record's first folder entry (in chain order) whose LSN is above
    // `lsn`, or from `lsn` on.
    std::optional<size_t> FirstFolderPast(uint32_t record, uint64_t lsn, bool orEqual)
    {
        const auto it = m_folders.find(record);
        ++m_rep.folderEntrySteps;
        if (it == m_folders.end())
            return std::nullopt;
        size_t lo = it->second.begin, hi = it->second.end;
        while (lo < hi) {
            ++m_rep.folderEntrySteps;
            const size_t mid = lo + (hi - lo) / 2;
            if (orEqual ? m_folderMaxLsn[mid] >= lsn : m_folderMaxLsn[mid] > lsn)
                hi = mid;
            else
                lo = mid + 1;
        }
        if (lo == it->second.end)
            return std::nullopt;
        return m_folderEntries[lo];
    }

    // The first folder entry after the file's own entry, else the last
    // folder entry, else the record's first entry.
    size_t PickFolderEntry(uint32_t record, std::optional<size_t> x)
    {
        if (x)
            if (auto after = FirstFolderPast(record, m_chain[*x].lsn, false))
                return *after;
        ++m_rep.folderEntrySteps;
        if (const auto it = m_folders.find(record); it != m_folders.end())
            return m_folderEntries[it->second.end - 1];
        return m_first.at(record);
    }

    // The record's first folder entry from `lsn` on.
    std::optional<size_t> FolderEntryFrom(uint32_t record, uint64_t lsn) { return FirstFolderPast(record, lsn, true); }

    uint32_t ResolveFolderRecord(uint32_t record, uint64_t lsn)
    {
        if (record <= NODE_ID_ROOT)
            return record;
        if (auto entry = FolderEntryFrom(record, lsn))
            return Materialise(record, *entry);
        return ExistingFolderOrLost(record);
    }

    // A free id that no listed file and no log entry names as a record or
    // a parent: a folder rebuilt from the log takes it. The next free id
    // will not do when records at the top of the MFT were unreadable: files
    // listed from the records before them still name those as their parents.
    uint32_t UnnamedId()
    {
        if (!m_namedKnown) {
            m_namedKnown = true;
            auto named = [&](uint32_t record) {
                if (record >= m_tree.nodeCount)
                    m_named.insert(record);
            };
            for (uint32_t id = NODE_ID_ROOT; id < m_tree.nodeCount; ++id)
                if (const FileNode* n = m_tree.GetNode(id, 0))
                    named(n->parentId);
            for (const LsnRecord& e : m_chain) {
                named(e.target);
                named(e.parent);
                named(e.secondParent);
            }
        }
        uint32_t id = m_tree.nodeCount;
        while (m_named.count(id))
            ++id;
        return id;
    }

    uint32_t ExistingFolderOrLost(uint32_t record) const
    {
        const FileNode* n = m_tree.GetNode(record, 0);
        return n && n->IsDir() ? record : uint32_t(NODE_ID_LOST);
    }

    // The folder node of chain entry `entry` of `record`: the live folder
    // when it still bears the entry's name, the node made from the entry
    // before, or a new deleted folder, whose own parent is resolved the same
    // way up the log's chain of folders. A chain that comes back to an entry
    // of this walk ends in the lost-files folder.
    uint32_t Materialise(uint32_t record, size_t entry)
    {
        std::vector<size_t> made;
        std::unordered_set<size_t> inWalk;
        uint32_t top;
        for (;;) {
            const LsnRecord& y = m_chain[entry];
            if (!y.IsFolder()) {
                top = NODE_ID_LOST;
                break;
            }
            if (SameName(m_tree.GetNode(record, 0), y.name)) {
                top = record;
                break;
            }
            if (y.createdFolder) {
                top = inWalk.count(entry) ? uint32_t(NODE_ID_LOST) : y.createdFolder;
                break;
            }
            FileNode folder{};
            folder.SetName(y.name);
            folder.parentId = NODE_ID_LOST;
            folder.flags = NODE_DIR; // a folder whose record now holds something else is gone
            folder.type = kNoFileType;
            folder.createTime = y.createTime;
            folder.modifyTime = y.modifyTime;
            folder.id = UnnamedId();
            uint32_t id = m_tree.InsertNode(folder, 0, FS_NTFS);
            if (!id) {
                folder.id = 0;
                id = m_tree.InsertNode(folder, 0, FS_NTFS);
            }
            if (!id) {
                ClearFileNode(&folder);
                top = NODE_ID_LOST;
                break;
            }
            m_chain[entry].createdFolder = id;
            made.push_back(entry);
            inWalk.insert(entry);
            ++m_rep.foldersMade;
            const uint32_t up = m_chain[entry].parent;
            if (up <= NODE_ID_ROOT) {
                top = up;
                break;
            }
            const auto next = FolderEntryFrom(up, m_chain[entry].lsn);
            if (!next) {
                top = ExistingFolderOrLost(up);
                break;
            }
            record = up;
            entry = *next;
        }
        for (size_t i = 0; i < made.size(); ++i) {
            const uint32_t parent = i + 1 < made.size() ? m_chain[made[i + 1]].createdFolder : top;
            m_tree.GetNode(m_chain[made[i]].createdFolder, 0)->parentId = parent;
        }
        return made.empty() ? top : m_chain[made.front()].createdFolder;
    }

    // A folder's children by name, made on the first look into the folder
    // and kept as files are added to it: a file of the log is compared with
    // the siblings of its own name only.
    bool IsAmongSiblings(const LsnRecord& e)
    {
        const FileNode* p = m_tree.GetNode(e.parent, 0);
        if (!p || !p->children)
            return false;
        auto [known, made] = m_siblings.try_emplace(e.parent);
        if (made) {
            for (uint32_t i = 0; i < p->childCount; ++i) {
                ++m_rep.siblingSteps;
                if (const FileNode* c = m_tree.GetNode(p->children[i], 0))
                    known->second.emplace(std::u16string(c->Name()), p->children[i]);
            }
        }
        const auto [from, to] = known->second.equal_range(e.name);
        for (auto it = from; it != to; ++it) {
            ++m_rep.siblingSteps;
            const FileNode* c = m_tree.GetNode(it->second, 0);
            if (!SameName(c, e.name))
                continue;
            if (e.pairs.empty() ||
                (c->fragments && c->FragmentBytes() == e.pairs.size() &&
                 std::memcmp(c->fragments, e.pairs.data(), e.pairs.size()) == 0))
                return true;
        }
        return false;
    }

    // --- data places -------------------------------------------------------------

    // The node's run list becomes `pairs` when they decode inside the volume.
    bool SetNodePairs(FileNode& n, const std::vector<uint8_t>& pairs) const
    {
        std::vector<NtfsRun> runs;
        if (pairs.empty() || !DecodeRunList(Bytes(pairs.data(), pairs.size()), m_vol.Geo(), runs))
            return false;
        FreeMem(n.fragments);
        n.fragments = static_cast<uint8_t*>(AllocMem(pairs.size(), kTagLogPairs));
        std::memcpy(n.fragments, pairs.data(), pairs.size());
        n.runInfo = static_cast<uint32_t>(pairs.size());
        n.flags &= ~(NODE_OWN_RUNS | NODE_ATTR_LIST | NODE_LIST_DATA | NODE_RESIDENT | NODE_NTFS_SHORT_INIT);
        n.dataStart = runs.front().startSector;
        return true;
    }

    // A file the log knows without runs. Its resident data went with its
    // record; other data is placed after the previous record's file (or
    // before the next one's), which is only a guess.
    void EstimateDataLocation(FileNode& n, uint32_t record)
    {
        bool guessed = false;
        if ((n.flags & NODE_RESIDENT) && n.size < 1024) {
            n.dataStart = 0;
            guessed = true;
        } else if (n.size > 0 && !n.fragments) {
            guessed = true;
            if (EstimateFromNeighbours(n, record)) {
                std::vector<uint8_t> pair;
                if (n.dataStart >= m_vol.firstSector &&
                    EncodeMappingPair(m_vol.firstSector, m_vol.boot.sectorsPerCluster, n.dataStart, n.size, pair))
                    SetNodePairs(n, pair);
            }
        }
        n.flags &= ~NODE_RESIDENT;
        if (guessed)
            n.flags |= NODE_LOG_GUESS;
    }

    bool EstimateFromNeighbours(FileNode& n, uint32_t record) const
    {
        if (record < kNoGuessBelowRecord)
            return false;
        const uint64_t spc = m_vol.boot.sectorsPerCluster, cb = m_vol.boot.ClusterBytes();
        auto sectorsOf = [&](uint64_t size) { return spc * ((size + cb - 1) / cb); };
        std::optional<uint64_t> start;
        for (uint32_t i = 1; i <= kNeighbourReach && !start; ++i) {
            const FileNode* before = m_tree.GetNode(record - i, 0);
            const FileNode* after = m_tree.GetNode(record + i, 0);
            if (before && !(before->flags & NODE_RESIDENT))
                start = before->dataStart + sectorsOf(before->size);
            else if (after && !(after->flags & NODE_RESIDENT))
                start = after->dataStart >= sectorsOf(n.size) ? after->dataStart - sectorsOf(n.size) : 0;
        }
        n.dataStart = start && *start > m_vol.firstSector ? *start : m_vol.firstSector + kFallbackOffset;
        return true;
    }

    RunState* m_runState;
    NodeTable& m_tree;
    const NtfsVolume& m_vol;
    LogReplayReport& m_rep;
    std::vector<LsnRecord> m_chain;
    std::unordered_map<uint32_t, size_t> m_first; // record -> its first chain entry
    struct FolderSpan {
        size_t begin = 0, end = 0; // of m_folderEntries
    };
    std::unordered_map<uint32_t, FolderSpan> m_folders;
    std::vector<size_t> m_folderEntries;  // chain entries that are folders, by record
    std::vector<uint64_t> m_folderMaxLsn; // highest LSN of the record's folder entries so far
    std::unordered_map<uint32_t, std::unordered_multimap<std::u16string, uint32_t>> m_siblings;
    // Records at or past the node count that a node or a log entry names.
    std::unordered_set<uint32_t> m_named;
    bool m_namedKnown = false;
};

} // namespace

void ApplyLsnRecords(RunState* runState, PartInfo& part, std::vector<LsnRecord> records,
                     std::vector<UsnEntry> journal, LogReplayReport& report)
{
    NtfsVolume vol;
    if (!VolumeFromPart(part, vol) || !part.TreeIfAny())
        return;
    if (!journal.empty()) {
        SortUsnEntries(journal);
        MarkUsnFolders(journal);
        MergeUsnIntoLsn(journal, records);
    }
    Replay replay(runState, part, vol, report);
    replay.BuildChains(records);
    records.clear();
    if (kv::IsStopRequested(runState))
        return;
    replay.FillMissingSizes();
    replay.ReattachParents();
    replay.AddLogOnlyFiles();
}

} // namespace kv::ntfs
